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
  toggleTerminalChats,
  toggleLogin,
  openLoginSettings,
  checkUpdates,
  toggleUpdates,
  toggleNotifyWhenWaiting,
};

enum class MenuItemKind { text, command, separator };

// Who handles an item's action: nobody (text items, separators) or the application delegate.
enum class MenuTarget { none, delegate };

// A platform-free menu item. Text items only report and show disabled; command items are enabled
// unless the builder clears the flag.
struct MenuItem {
  MenuItemKind kind = MenuItemKind::text;
  std::string title;
  MenuAction action = MenuAction::none;
  MenuTarget target = MenuTarget::none;
  std::string keyEquivalent;
  bool checked = false;
  bool enabled = false;
  // Only the application menu nests items.
  std::vector<MenuItem> submenu;
};

struct Menu {
  std::vector<MenuItem> items;
};

}  // namespace glowmark
