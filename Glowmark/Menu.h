#pragma once

#include <string>
#include <vector>

namespace glowmark {

// Every command the menus can carry; the delegate is always the target.
enum class MenuAction {
  none,
  showStatus,
  refreshStatus,
  openMonitoredApp,
  accessibilitySettings,
  quit,
  toggleCompletionSound,
  previewCompletionSound,
  toggleLogin,
  openLoginSettings,
  checkUpdates,
  toggleUpdates,
};

enum class MenuItemKind { text, command, separator };

// A platform-free menu item. Text items only report and show disabled; command items are enabled
// unless the builder clears the flag.
struct MenuItem {
  MenuItemKind kind = MenuItemKind::text;
  std::string title;
  MenuAction action = MenuAction::none;
  std::string keyEquivalent;
  bool checked = false;
  bool enabled = false;
};

struct Menu {
  std::vector<MenuItem> items;
};

}  // namespace glowmark
