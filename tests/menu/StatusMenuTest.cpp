/*
 * Tests buildStatusMenu, which turns a StatusMenuState into a Menu, and buildMainMenu. Each case
 * starts from baseState, changes a few fields, and compares the lines testing::describe gives for
 * the menu. In the expected lines, bracketed titles are commands or toggles, "---" is a separator,
 * "✓" marks a checked toggle, and a bare title is text only. Dates go through a formatter passed
 * in by the caller, so the test supplies dateText to keep the output fixed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "menu/StatusMenu.h"
#include "tests/support/MenuText.h"

namespace glowmark {
namespace {

using Lines = std::vector<std::string>;

// Writes "t" and the whole seconds since the epoch, so an event 100 s after it reads "t100"
// whatever the locale or zone.
std::string dateText(Date date) {
  return "t" +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count());
}

// The settings section is the application's; the menu places whatever it is given.
StatusMenuState baseState() {
  // A plain idle status with an accessibility-trusted process, so the bare case shows no optional
  // rows.
  StatusMenuState state;
  state.statusLine = "Codex: Ready";
  state.observation.activity = Activity::idle;
  state.settings = {toggleItem("A Setting", MenuAction::toggleSetting, false, "aSetting"),
                    commandItem("Its Command", MenuAction::previewCompletionSound)};
  state.accessibilityTrusted = true;
  return state;
}

using testing::joinLines;
// The rows every case shares: the settings given in baseState, then the two fixed commands.
// joinLines puts the groups together in order.
const Lines sectionRows = {"[A Setting]", "[Its Command]", "---", "[Open ChatGPT / Codex]",
                           "[Refresh connections]"};

TEST(StatusMenu, ListsItsItemsInOrder) {
  const Date event = Date{} + std::chrono::seconds(100);
  const Date change = Date{} + std::chrono::seconds(200);
  const Lines updatesOff = {"[Check for Updates\u2026] (off)", "[Automatic Updates] (off)",
                            "[Quit Glowmark]"};
  const struct {
    const char* name;
    std::function<void(StatusMenuState&)> change;
    Lines expected;
  } cases[] = {
      {"bare", [](StatusMenuState&) {},
       joinLines({{"Codex: Ready", "---"}, sectionRows, {"---", "[Launch at Login]", "---"}, updatesOff})},
      {"two-line detail with an empty line, dates, incomplete, a setting on, untrusted",
       [&](StatusMenuState& s) {
         // The empty line and the trailing line feed give no rows; only the two lines of text
         // appear, between the status line and the dates.
         s.observation.detail = "First line.\n\nSecond line.\n";
         s.observation.lastEvent = event;
         s.lastStatusChange = change;
         s.observation.incomplete = true;
         s.settings[0].checked = true;
         s.accessibilityTrusted = false;
       },
       joinLines(
           {{"Codex: Ready", "First line.", "Second line.", "Last Codex event: t100",
             "Last status change: t200", "Background and cloud chats are not monitored.", "---",
             "[A Setting] \u2713", "[Its Command]", "---", "[Open ChatGPT / Codex]", "[Refresh connections]",
             "[Enable Accessibility\u2026]", "---", "[Launch at Login]", "---"},
            updatesOff})},
      {"login enabled", [](StatusMenuState& s) { s.loginStatus = LoginItemStatus::enabled; },
       joinLines(
           {{"Codex: Ready", "---"}, sectionRows, {"---", "[Launch at Login] \u2713", "---"}, updatesOff})},
      {"login needs approval, with an error",
       [](StatusMenuState& s) {
         s.loginStatus = LoginItemStatus::requiresApproval;
         s.loginError = "Not permitted";
       },
       joinLines({{"Codex: Ready", "---"},
                  sectionRows,
                  {"---", "[Launch at Login]", "[Approve in Login Items\u2026]", "Login setup: Not permitted",
                   "---"},
                  updatesOff})},
      {"login not found", [](StatusMenuState& s) { s.loginStatus = LoginItemStatus::notFound; },
       joinLines({{"Codex: Ready", "---"}, sectionRows, {"---", "[Launch at Login]", "---"}, updatesOff})},
      {"updater that can check, both flags on",
       [](StatusMenuState& s) {
         // With no updater, both update items show as "(off)"; these positional flags switch them
         // on in the expected lines.
         s.updates = {true, true, true, true};
       },
       joinLines({{"Codex: Ready", "---"},
                  sectionRows,
                  {"---", "[Launch at Login]", "---", "[Check for Updates\u2026]",
                   "[Automatic Updates] \u2713", "[Quit Glowmark]"}})},
      {"updater that cannot check, only checks on",
       [](StatusMenuState& s) {
         s.updates = {true, false, true, false};
       },
       joinLines({{"Codex: Ready", "---"},
                  sectionRows,
                  {"---", "[Launch at Login]", "---", "[Check for Updates\u2026] (off)",
                   "[Automatic Updates]", "[Quit Glowmark]"}})},
  };
  // A fresh baseState for every case, so changes from one case do not carry over to the next.
  for (const auto& c : cases) {
    StatusMenuState state = baseState();
    c.change(state);
    EXPECT_EQ(testing::describe(buildStatusMenu(state, dateText)), c.expected) << c.name;
  }
}

// The expected rows show "Needs you" for waiting, "Working" for working and "Ready" for idle, each
// followed by the last component of cwd, the title and the elapsed time. "Old" (16 min) and "Done
// long ago" (90 min) are left out while "Recent" (14 min) stays, so finished chats drop out
// somewhere between those ages.
TEST(StatusMenu, TheChatsSectionListsWaitingThenWorkingThenRecentlyFinishedChats) {
  StatusMenuState state = baseState();
  const Date now = Date{} + std::chrono::hours(10);
  state.now = now;
  const auto chat = [&](std::string thread, Activity activity, std::chrono::minutes ago, std::string title) {
    ChatSummary summary;
    summary.thread = std::move(thread);
    summary.activity = activity;
    summary.cwd = "/home/user/glowmark";
    summary.title = std::move(title);
    summary.since = now - ago;
    return summary;
  };
  using std::chrono::minutes;
  state.observation.chats = {chat("w", Activity::working, minutes(2), "Fix the menu revision\u2026"),
                             chat("q", Activity::waiting, minutes(0), "Ask"),
                             chat("old", Activity::idle, minutes(16), "Old"),
                             chat("d", Activity::idle, minutes(90), "Done long ago")};
  // Added after the older finished chats, yet listed right after the working one, so order comes
  // from activity and age, not from the order of the list.
  state.observation.chats.push_back(chat("r", Activity::idle, minutes(14), "Recent"));
  const Menu menu = buildStatusMenu(state, dateText);
  EXPECT_EQ(testing::describe(menu),
            joinLines({{"Codex: Ready", "---", "Chats", "Needs you \u00B7 glowmark \u00B7 Ask \u00B7 now",
                        "Working \u00B7 glowmark \u00B7 Fix the menu revision\u2026 \u00B7 2 min",
                        "Ready \u00B7 glowmark \u00B7 Recent \u00B7 14 min", "---"},
                       sectionRows,
                       {"---", "[Launch at Login]", "---", "[Check for Updates\u2026] (off)",
                        "[Automatic Updates] (off)", "[Quit Glowmark]"}}));

  // At most eight rows, and one that counts the rest.
  state.observation.chats.clear();
  // With 11 working chats, 8 rows are listed and one text row counts the other 11 − 8 = 3.
  for (int index = 0; index < 11; ++index)
    state.observation.chats.push_back(chat(std::to_string(index), Activity::working, minutes(1), "T"));
  const Lines lines = testing::describe(buildStatusMenu(state, dateText));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("Working"); }),
            8);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "3 more\u2026"), lines.end());
}

TEST(StatusMenu, CommandsCarryTheirActionsTogglesTheirMarksAndTextOnlyReports) {
  StatusMenuState state = baseState();
  state.observation.detail = "Codex local chats: idle.";
  state.accessibilityTrusted = false;
  state.loginStatus = LoginItemStatus::requiresApproval;
  // Here updates make both update items commands, and the approval status adds "Approve in Login
  // Items…", so each optional command shows up in the action list.
  state.updates = {true, true, false, false};
  const Menu menu = buildStatusMenu(state, dateText);
  std::vector<MenuAction> actions;
  Lines toggles;
  for (const MenuItem& item : menu.items) {
    // No status menu command carries a key equivalent; every other item must have no action and be
    // disabled.
    if (item.kind == MenuItemKind::command || item.kind == MenuItemKind::toggle) {
      EXPECT_TRUE(item.keyEquivalent.empty()) << item.title;
      actions.push_back(item.action);
      if (item.kind == MenuItemKind::toggle) toggles.push_back(item.title);
    } else {
      EXPECT_EQ(item.action, MenuAction::none) << item.title;
      EXPECT_FALSE(item.enabled) << item.title;
    }
  }
  using enum MenuAction;
  // Actions come in menu order: accessibilitySettings appears because the process is untrusted,
  // and openLoginSettings because approval is needed.
  EXPECT_EQ(actions, (std::vector<MenuAction>{toggleSetting, previewCompletionSound, openMonitoredApp,
                                              refreshStatus, accessibilitySettings, toggleLogin,
                                              openLoginSettings, checkUpdates, toggleUpdates, quit}));
  // A tray shows these with a check mark even when off.
  EXPECT_EQ(toggles, (Lines{"A Setting", "Launch at Login", "Automatic Updates"}));
}

// A tray knows these lines by their keys, so the rows after one that comes or goes keep their ids.
TEST(StatusMenu, TheLinesThatMayComeAndGoCarryTheirKeys) {
  // Turns on every optional line, so each key appears once. The setting's key is the one baseState
  // passes to toggleItem.
  StatusMenuState state = baseState();
  state.observation.lastEvent = Date{} + std::chrono::seconds(100);
  state.lastStatusChange = Date{} + std::chrono::seconds(200);
  state.observation.incomplete = true;
  state.loginError = "Not permitted";
  Lines keyed;
  for (const MenuItem& item : buildStatusMenu(state, dateText).items) {
    if (!item.key.empty()) keyed.push_back(std::string(item.key) + " " + item.title);
  }
  EXPECT_EQ(keyed, (Lines{"lastEvent Last Codex event: t100", "lastStatusChange Last status change: t200",
                          "incomplete Background and cloud chats are not monitored.", "aSetting A Setting",
                          "loginError Login setup: Not permitted"}));
}

// The main menu has a single top item with an empty title whose submenu holds the rows. Quit is
// the only item in either menu that has a key equivalent.
TEST(StatusMenu, TheApplicationMenuNestsStatusUpdatesAndQuitWithItsKey) {
  const Menu menu = buildMainMenu({});
  ASSERT_EQ(menu.items.size(), 1u);
  EXPECT_EQ(menu.items[0].title, "");
  EXPECT_EQ(testing::describe(Menu{menu.items[0].submenu}),
            (Lines{"[Activity Status]", "[Check for Updates\u2026] (off)", "[Automatic Updates] (off)",
                   "[Quit Glowmark] \u2318q"}));
  EXPECT_EQ(menu.items[0].submenu[0].action, MenuAction::showStatus);
}

}  // namespace
}  // namespace glowmark
