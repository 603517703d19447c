#include "menu/StatusMenu.h"

#include <utility>

namespace glowmark {

MenuItem textItem(std::string title) {
  MenuItem item;
  item.kind = MenuItemKind::text;
  item.title = std::move(title);
  return item;
}

MenuItem commandItem(std::string title, MenuAction action, std::string keyEquivalent) {
  MenuItem item;
  item.kind = MenuItemKind::command;
  item.title = std::move(title);
  item.action = action;
  item.target = MenuTarget::delegate;
  item.keyEquivalent = std::move(keyEquivalent);
  // The delegate handles every action, so command items are enabled unless a builder clears the flag.
  item.enabled = true;
  return item;
}

MenuItem separatorItem() {
  MenuItem item;
  item.kind = MenuItemKind::separator;
  return item;
}

std::vector<std::string> detailLines(std::string_view detail) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= detail.size();) {
    std::size_t end = detail.find('\n', start);
    if (end == std::string_view::npos) end = detail.size();
    if (end > start) lines.emplace_back(detail.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

Menu buildStatusMenu(const StatusMenuState& state, const DateFormatter& formatDate) {
  Menu menu;
  auto& items = menu.items;
  // Built again at every status change for the evidence report: one allocation holds all the items.
  items.reserve(32);
  items.push_back(textItem(state.statusLine));
  for (std::string& line : detailLines(state.observation.detail)) items.push_back(textItem(std::move(line)));
  if (state.observation.lastEvent) {
    items.push_back(textItem("Last Codex event: " + formatDate(*state.observation.lastEvent)));
  }
  if (state.lastStatusChange) {
    items.push_back(textItem("Last status change: " + formatDate(*state.lastStatusChange)));
  }
  if (state.observation.incomplete)
    items.push_back(textItem("Background and cloud chats are not monitored."));
  items.push_back(separatorItem());

  MenuItem sound = commandItem("Sound on Completion", MenuAction::toggleCompletionSound);
  sound.checked = state.completionSound;
  items.push_back(std::move(sound));
  items.push_back(commandItem("Preview Completion Sound", MenuAction::previewCompletionSound));
  MenuItem terminalChats = commandItem("Watch Terminal Chats", MenuAction::toggleTerminalChats);
  terminalChats.checked = state.watchTerminalChats;
  items.push_back(std::move(terminalChats));
  MenuItem notify = commandItem("Notify When Waiting", MenuAction::toggleNotifyWhenWaiting);
  notify.checked = state.notifyWhenWaiting;
  items.push_back(std::move(notify));
  items.push_back(separatorItem());

  items.push_back(commandItem("Open ChatGPT / Codex", MenuAction::openMonitoredApp));
  items.push_back(commandItem("Refresh connections", MenuAction::refreshStatus));
  if (!state.accessibilityTrusted) {
    items.push_back(commandItem("Enable Accessibility\u2026", MenuAction::accessibilitySettings));
  }
  items.push_back(separatorItem());

  MenuItem login = commandItem("Launch at Login", MenuAction::toggleLogin);
  login.checked = state.loginStatus == LoginItemStatus::enabled;
  items.push_back(std::move(login));
  if (state.loginStatus == LoginItemStatus::requiresApproval) {
    items.push_back(commandItem("Approve in Login Items\u2026", MenuAction::openLoginSettings));
  }
  if (state.loginError) items.push_back(textItem("Login setup: " + *state.loginError));
  items.push_back(separatorItem());

  appendUpdateItems(menu, state.updates);
  items.push_back(commandItem("Quit Glowmark", MenuAction::quit));
  return menu;
}

void appendUpdateItems(Menu& menu, const UpdateItemsState& updates) {
  MenuItem check = commandItem("Check for Updates\u2026", MenuAction::checkUpdates);
  check.enabled = updates.updaterPresent && updates.canCheck;
  menu.items.push_back(std::move(check));
  MenuItem automatic = commandItem("Automatic Updates", MenuAction::toggleUpdates);
  automatic.checked = updates.updaterPresent && updates.automaticChecks && updates.automaticDownloads;
  automatic.enabled = updates.updaterPresent;
  menu.items.push_back(std::move(automatic));
}

Menu buildMainMenu(const UpdateItemsState& updates) {
  Menu submenu;
  submenu.items.push_back(commandItem("Activity Status", MenuAction::showStatus));
  appendUpdateItems(submenu, updates);
  submenu.items.push_back(commandItem("Quit Glowmark", MenuAction::quit, "q"));
  MenuItem application = textItem("");
  application.enabled = true;  // it only opens its submenu
  application.submenu = std::move(submenu.items);
  Menu menu;
  menu.items.push_back(std::move(application));
  return menu;
}

}  // namespace glowmark
