/*
 * Turns a snapshot of the application's state into platform-free lists of menu items. Small
 * factories make text, command, toggle and separator items, and buildStatusMenu stacks them into
 * sections split by separators: status and report lines, chats, the caller's settings items, app
 * commands, login, updates and quit. buildMainMenu uses the same factories to wrap status, update
 * and quit items in one untitled item's submenu. appendUpdateItems serves both menus, so for the
 * same state their update items match. Dates come through the caller's formatter, so the builder
 * reads no clock or locale itself.
 */
#include "menu/StatusMenu.h"

#include <string>
#include <utility>

#include "tile/StatusPresentation.h"

namespace glowmark {

// Enabled stays false, so a report line shows disabled; the key only gives it a lasting identity.
MenuItem textItem(std::string title, std::string_view key) {
  MenuItem item;
  item.kind = MenuItemKind::text;
  item.title = std::move(title);
  item.key = key;
  return item;
}

MenuItem commandItem(std::string title, MenuAction action) {
  MenuItem item;
  item.kind = MenuItemKind::command;
  item.title = std::move(title);
  item.action = action;
  // The delegate handles every action, so command items are enabled unless a builder clears the flag.
  item.enabled = true;
  return item;
}

// Built on commandItem, so a toggle is enabled by default; `key` is what MenuItem::command() hands
// on as the setting to flip.
MenuItem toggleItem(std::string title, MenuAction action, bool checked, std::string_view key) {
  MenuItem item = commandItem(std::move(title), action);
  item.kind = MenuItemKind::toggle;
  item.checked = checked;
  item.key = key;
  return item;
}

MenuItem separatorItem() {
  MenuItem item;
  item.kind = MenuItemKind::separator;
  return item;
}

// `start <= size` lets the piece after the last line feed be read, and `end > start` drops empty
// pieces: "a\n\nb\n" gives "a" and "b", and an empty detail gives no lines.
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

// The status word comes first, the project only when the folder yields a name, the title always,
// and the elapsed time only when the start is known, each joined by a middle dot.
std::string chatRowText(const ChatSummary& chat, Date now) {
  static constexpr std::string_view dot = " \u00B7 ";
  std::string text(statusWord(chat.activity));
  const std::string project = projectName(chat.cwd);
  if (!project.empty()) text.append(dot).append(project);
  text.append(dot).append(chat.title);
  if (chat.since) text.append(dot).append(elapsedText(*chat.since, now));
  return text;
}

namespace {

// One row per chat worth showing, waiting first; none at all without one.
void appendChats(std::vector<MenuItem>& items, const StatusMenuState& state) {
  // recentChats both filters and sorts; with no chats worth a row, not even the separator or
  // heading is added.
  const std::vector<ChatSummary> chats = recentChats(state.observation.chats, state.now);
  if (chats.empty()) return;
  // This separator carries the section's key, unlike the plain ones, so it can be told apart when
  // the section comes and goes.
  MenuItem separator = separatorItem();
  separator.key = "chats";
  items.push_back(std::move(separator));
  items.push_back(textItem("Chats", "chats"));
  // Rows stop at maxChatRows; with 11 chats, 8 rows are shown and the count row reads "3 more…".
  for (std::size_t index = 0; index < chats.size() && index < maxChatRows; ++index) {
    MenuItem row = textItem(chatRowText(chats[index], state.now));
    // Its thread keeps the row's id while its place and text change.
    row.thread = chats[index].thread.empty() ? std::to_string(index) : chats[index].thread;
    items.push_back(std::move(row));
  }
  if (chats.size() > maxChatRows)
    items.push_back(textItem(std::to_string(chats.size() - maxChatRows) + " more\u2026", "moreChats"));
}

}  // namespace

// Section order is fixed: report lines, chats, settings, app commands, login, then updates and
// quit, with a separator between sections.
Menu buildStatusMenu(const StatusMenuState& state, const DateFormatter& formatDate) {
  Menu menu;
  auto& items = menu.items;
  // Built again at every status change for the evidence report: one allocation holds all the items.
  items.reserve(32);
  // The status line has no key, because it is always present and always first.
  items.push_back(textItem(state.statusLine));
  for (std::string& line : detailLines(state.observation.detail)) items.push_back(textItem(std::move(line)));
  // The lines that may come and go carry keys, so that a tray keeps the ids of the lines after them.
  if (state.observation.lastEvent) {
    items.push_back(textItem("Last Codex event: " + formatDate(*state.observation.lastEvent), "lastEvent"));
  }
  if (state.lastStatusChange) {
    items.push_back(
        textItem("Last status change: " + formatDate(*state.lastStatusChange), "lastStatusChange"));
  }
  if (state.observation.incomplete)
    items.push_back(textItem("Background and cloud chats are not monitored.", "incomplete"));
  appendChats(items, state);
  items.push_back(separatorItem());

  // The caller's settings items are copied as given, in their order and with their own flags.
  items.insert(items.end(), state.settings.begin(), state.settings.end());
  items.push_back(separatorItem());

  items.push_back(commandItem("Open ChatGPT / Codex", MenuAction::openMonitoredApp));
  items.push_back(commandItem("Refresh connections", MenuAction::refreshStatus));
  // Only offered while accessibility is not trusted.
  if (!state.accessibilityTrusted) {
    items.push_back(commandItem("Enable Accessibility\u2026", MenuAction::accessibilitySettings));
  }
  items.push_back(separatorItem());

  // Its state is the autostart entry's, not a stored setting's.
  items.push_back(
      toggleItem("Launch at Login", MenuAction::toggleLogin, state.loginStatus == LoginItemStatus::enabled));
  // Only shown while the autostart entry waits for the user's approval.
  if (state.loginStatus == LoginItemStatus::requiresApproval) {
    items.push_back(commandItem("Approve in Login Items\u2026", MenuAction::openLoginSettings));
  }
  // A login failure is shown as a disabled report line keyed so it can appear and vanish.
  if (state.loginError) items.push_back(textItem("Login setup: " + *state.loginError, "loginError"));
  items.push_back(separatorItem());

  // Update items come just before Quit, which is always the last item.
  appendUpdateItems(menu, state.updates);
  items.push_back(commandItem("Quit Glowmark", MenuAction::quit));
  return menu;
}

// Both items are shared with the main menu; without an updater both are disabled and the toggle is
// unchecked.
void appendUpdateItems(Menu& menu, const UpdateItemsState& updates) {
  // Checking needs an updater that can check now.
  MenuItem check = commandItem("Check for Updates\u2026", MenuAction::checkUpdates);
  check.enabled = updates.updaterPresent && updates.canCheck;
  menu.items.push_back(std::move(check));
  // Checked only when both automatic checks and downloads are on: checks on with downloads off
  // shows unchecked.
  MenuItem automatic =
      toggleItem("Automatic Updates", MenuAction::toggleUpdates,
                 updates.updaterPresent && updates.automaticChecks && updates.automaticDownloads);
  automatic.enabled = updates.updaterPresent;
  menu.items.push_back(std::move(automatic));
}

// Quit is the only item carrying a key equivalent; the outer item is an untitled text item enabled
// just so its submenu opens.
Menu buildMainMenu(const UpdateItemsState& updates) {
  Menu submenu;
  submenu.items.push_back(commandItem("Activity Status", MenuAction::showStatus));
  appendUpdateItems(submenu, updates);
  MenuItem quit = commandItem("Quit Glowmark", MenuAction::quit);
  quit.keyEquivalent = "q";
  submenu.items.push_back(std::move(quit));
  MenuItem application = textItem("");
  application.enabled = true;  // it only opens its submenu
  application.submenu = std::move(submenu.items);
  Menu menu;
  menu.items.push_back(std::move(application));
  return menu;
}

}  // namespace glowmark
