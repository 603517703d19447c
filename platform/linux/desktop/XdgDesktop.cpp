#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cstdlib>
#include <string>

#include "platform/Desktop.h"
#include "platform/linux/desktop/XdgDesktop.h"
#include "platform/linux/desktop/XdgDesktopIdentities.h"
#include "platform/linux/settings/KeyFiles.h"

namespace glowmark {

namespace {

// Settings pages of the common desktop environments, newest names first.
const std::vector<std::string_view> accessibilitySettingsEntries = {
    "gnome-accessibility-panel",    "gnome-universal-access-panel", "kcm_access",
    "xfce4-accessibility-settings", "mate-at-properties",           "cinnamon-settings-universal-access",
};
const std::vector<std::string_view> loginSettingsEntries = {
    "gnome-session-properties", "org.gnome.tweaks",          "kcm_autostart",       "xfce-session-settings",
    "mate-session-properties",  "cinnamon-settings-startup", "lxqt-config-session",
};

std::vector<std::filesystem::path> splitFolders(const char* list) {
  std::vector<std::filesystem::path> folders;
  std::string rest = list;
  std::size_t start = 0;
  while (start <= rest.size()) {
    const std::size_t end = rest.find(':', start);
    const std::string piece = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The XDG rules ignore relative entries.
    if (!piece.empty() && piece[0] == '/') folders.emplace_back(piece);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return folders;
}

}  // namespace

XdgDesktop::XdgDesktop(std::vector<std::filesystem::path> applicationFolders)
    : folders_(std::move(applicationFolders)) {}

std::vector<std::filesystem::path> XdgDesktop::standardApplicationFolders() {
  std::vector<std::filesystem::path> folders;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome != nullptr && dataHome[0] == '/') {
    folders.push_back(std::filesystem::path(dataHome) / "applications");
  } else {
    folders.push_back(userHome() / ".local" / "share" / "applications");
  }
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  std::vector<std::filesystem::path> system =
      splitFolders(dataDirs != nullptr && dataDirs[0] != '\0' ? dataDirs : "/usr/local/share/:/usr/share/");
  for (const auto& folder : system) folders.push_back(folder / "applications");
  return folders;
}

std::filesystem::path XdgDesktop::findEntry(std::string_view identifier) const {
  // An identifier is a plain file name; anything that could step out of the folders finds nothing.
  if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." ||
      identifier == "..")
    return {};
  const std::string name = std::string(identifier) + ".desktop";
  for (const auto& folder : folders_) {
    std::error_code error;
    std::filesystem::path candidate = folder / name;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  return {};
}

bool XdgDesktop::openApplication(std::string_view identifier) {
  // A monitored app is installed under any of the desktop-file ids that reach it, tried in the
  // identity table's order; other identifiers are desktop-file ids themselves.
  for (std::string_view desktopId : desktopIdsOf(identifier)) {
    if (openEntry(desktopId)) return true;
  }
  return false;
}

bool XdgDesktop::openEntry(std::string_view desktopId) {
  const std::filesystem::path entry = findEntry(desktopId);
  if (entry.empty()) return false;
  const GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(entry.c_str()));
  // The entry that takes precedence may hide the application or be broken: then it is not installed.
  if (!info) return false;
  g_app_info_launch(G_APP_INFO(info.get()), nullptr, nullptr, nullptr);
  return true;
}

bool XdgDesktop::openFirstOf(const std::vector<std::string_view>& identifiers) {
  for (std::string_view identifier : identifiers) {
    if (openEntry(identifier)) return true;
  }
  return false;
}

void XdgDesktop::openAccessibilitySettings() {
  openFirstOf(accessibilitySettingsEntries);
}

void XdgDesktop::openLoginItemSettings() {
  openFirstOf(loginSettingsEntries);
}

}  // namespace glowmark
