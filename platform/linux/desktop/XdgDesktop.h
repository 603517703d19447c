#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/Desktop.h"

namespace glowmark {

// Applications are desktop entries "<desktop-file id>.desktop" in the "applications" folder of the XDG
// data folders, launched with GIO. A monitored identifier is reached through the desktop-file ids of
// the identity table (XdgDesktopIdentities.h).
class XdgDesktop final : public Desktop {
 public:
  explicit XdgDesktop(std::vector<std::filesystem::path> applicationFolders);

  // $XDG_DATA_HOME/applications, then each of $XDG_DATA_DIRS, with the standard fallbacks.
  static std::vector<std::filesystem::path> standardApplicationFolders();

  [[nodiscard]] bool openApplication(std::string_view identifier) override;
  void openAccessibilitySettings() override;
  void openLoginItemSettings() override;

  // The first of `identifiers` with an entry in the folders; empty when none has.
  std::filesystem::path findEntry(std::string_view identifier) const;

 private:
  bool openFirstOf(const std::vector<std::string_view>& identifiers);
  bool openEntry(std::string_view desktopId);

  std::vector<std::filesystem::path> folders_;
};

}  // namespace glowmark
