#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace glowmark {

// Finding and opening installed applications and the desktop's settings.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Opens the application installed under `identifier`; false when none is installed. A failure to
  // start an installed one is not reported.
  [[nodiscard]] virtual bool openApplication(std::string_view identifier) = 0;
  // The desktop environment's accessibility settings, when one is installed; otherwise nothing.
  virtual void openAccessibilitySettings() = 0;
  // The desktop environment's list of programs started at login, when one is installed.
  virtual void openLoginItemSettings() = 0;
};

}  // namespace glowmark
