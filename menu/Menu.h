#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace glowmark {

// Every command the menus can carry; the delegate handles them all.
enum class MenuAction {
  none,
  showStatus,
  refreshStatus,
  openMonitoredApp,
  accessibilitySettings,
  quit,
  // Flips the stored setting the item names by its key.
  toggleSetting,
  previewCompletionSound,
  toggleLogin,
  openLoginSettings,
  checkUpdates,
  toggleUpdates,
};

// What picking a command asks of the application: its action, and for `toggleSetting` the setting's key.
struct MenuCommand {
  // Most commands are their action alone.
  MenuCommand(MenuAction action = MenuAction::none, std::string_view setting = {})
      : action(action), setting(setting) {}
  MenuAction action;
  std::string_view setting;
  bool operator==(const MenuCommand&) const = default;
};

// A text item only reports; a command runs its action; a toggle is a command that shows a check mark when
// on (and is one, on or off, wherever the menu is shown).
enum class MenuItemKind { text, command, toggle, separator };

// A platform-free menu item. Text items show disabled; command and toggle items are enabled unless the
// builder clears the flag.
struct MenuItem {
  MenuItemKind kind = MenuItemKind::text;
  std::string title;
  MenuAction action = MenuAction::none;
  // What the item stands for where its place or title can change: a setting's defaults key, or which
  // report line it is ("lastEvent"). Always a constant string, so items copy cheaply. Empty for the rest.
  std::string_view key;
  // A chat's row: its thread, which keeps the row's id while its place and text change. Empty otherwise.
  std::string thread;
  bool checked = false;
  bool enabled = false;
  // Only the application menu sets these (its "Quit Glowmark" carries "q").
  std::string keyEquivalent;
  std::vector<MenuItem> submenu;

  MenuCommand command() const { return {action, key}; }
};

struct Menu {
  std::vector<MenuItem> items;
};

}  // namespace glowmark
