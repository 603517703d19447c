#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/LoginItem.h"

namespace glowmark {

// XDG autostart: a desktop entry in $XDG_CONFIG_HOME/autostart. Enabled while the entry exists, parses
// and is not hidden; not registered otherwise; not found when the program's executable is unknown.
// A corrupt or unreadable entry reads as absent and is never removed.
class AutostartLoginItem final : public LoginItem {
 public:
  AutostartLoginItem(std::filesystem::path entry, std::optional<std::filesystem::path> executable);

  // $XDG_CONFIG_HOME/autostart/glowmark.desktop.
  static std::filesystem::path standardLocation();
  // This process's executable, absent when it cannot be resolved or no longer exists.
  static std::optional<std::filesystem::path> ownExecutable();

  LoginItemStatus status() const override;
  [[nodiscard]] std::optional<std::string> registerItem() override;
  [[nodiscard]] std::optional<std::string> unregisterItem() override;

 private:
  std::filesystem::path entry_;
  std::optional<std::filesystem::path> executable_;
};

// The Exec value that runs exactly `program` with no arguments, quoted as desktop entries require,
// so that no character of the path can add arguments or field codes.
std::string desktopEntryExec(const std::filesystem::path& program);

}  // namespace glowmark
