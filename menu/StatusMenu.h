#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "menu/Menu.h"
#include "model/ChatSummary.h"
#include "model/Date.h"
#include "model/Observation.h"
#include "platform/LoginItem.h"

namespace glowmark {

// What the update items show; all false without an updater.
struct UpdateItemsState {
  bool updaterPresent = false;
  bool canCheck = false;
  bool automaticChecks = false;
  bool automaticDownloads = false;
};

// Everything the status menu is built from, read at the moment it opens.
struct StatusMenuState {
  std::string statusLine;
  // When the menu opens: the chats' rows say how long ago their activity began.
  Date now;
  Observation observation;
  std::optional<Date> lastStatusChange;
  std::optional<std::string> loginError;
  // The settings section, in menu order: the application's switches and the commands that go with them.
  std::vector<MenuItem> settings;
  bool accessibilityTrusted = false;
  LoginItemStatus loginStatus = LoginItemStatus::notRegistered;
  UpdateItemsState updates;
};

using DateFormatter = std::function<std::string(Date)>;

// `key` says which report line a text item is, when its place can change (MenuItem::key).
MenuItem textItem(std::string title, std::string_view key = {});
MenuItem commandItem(std::string title, MenuAction action);
// `key` names the setting a toggle switches, when it is one kept in the defaults.
MenuItem toggleItem(std::string title, MenuAction action, bool checked, std::string_view key = {});
MenuItem separatorItem();

// The detail lines of the status menu: `detail` split at every line feed, empty pieces dropped.
std::vector<std::string> detailLines(std::string_view detail);

// A chat's row: "Needs you · glowmark · Fix the menu revision… · 2 min".
std::string chatRowText(const ChatSummary& chat, Date now);
// Rows shown at most in the Chats section; the rest are counted in one more row.
inline constexpr std::size_t maxChatRows = 8;

Menu buildStatusMenu(const StatusMenuState& state, const DateFormatter& formatDate);
void appendUpdateItems(Menu& menu, const UpdateItemsState& updates);
// The application menu: one untitled item whose submenu holds the status, update and quit items. Linux
// desktops have no global menu bar to show it; it is kept as the design's model of one.
Menu buildMainMenu(const UpdateItemsState& updates);

}  // namespace glowmark
