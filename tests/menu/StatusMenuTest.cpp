#include <gtest/gtest.h>

#include <chrono>

#include "menu/StatusMenu.h"
#include "tests/support/MenuText.h"

namespace glowmark {
namespace {

using Lines = std::vector<std::string>;

std::string dateText(Date date) {
  return "t" +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count());
}

StatusMenuState baseState() {
  StatusMenuState state;
  state.statusLine = "Codex: Ready";
  state.observation.activity = Activity::idle;
  state.accessibilityTrusted = true;
  return state;
}

using testing::joinLines;
using testing::settingsAndCommandRows;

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
       joinLines({{"Codex: Ready", "---"},
                  settingsAndCommandRows,
                  {"---", "[Launch at Login]", "---"},
                  updatesOff})},
      {"two-line detail with an empty line, dates, incomplete, sound on, terminal chats, untrusted",
       [&](StatusMenuState& s) {
         s.observation.detail = "First line.\n\nSecond line.\n";
         s.observation.lastEvent = event;
         s.lastStatusChange = change;
         s.observation.incomplete = true;
         s.completionSound = true;
         s.watchTerminalChats = true;
         s.accessibilityTrusted = false;
       },
       joinLines(
           {{"Codex: Ready", "First line.", "Second line.", "Last Codex event: t100",
             "Last status change: t200", "Background and cloud chats are not monitored.", "---",
             "[Sound on Completion] \u2713", "[Preview Completion Sound]", "[Watch Terminal Chats] \u2713",
             "[Notify When Waiting]", "---", "[Open ChatGPT / Codex]", "[Refresh connections]",
             "[Enable Accessibility\u2026]", "---", "[Launch at Login]", "---"},
            updatesOff})},
      {"login enabled", [](StatusMenuState& s) { s.loginStatus = LoginItemStatus::enabled; },
       joinLines({{"Codex: Ready", "---"},
                  settingsAndCommandRows,
                  {"---", "[Launch at Login] \u2713", "---"},
                  updatesOff})},
      {"login needs approval, with an error",
       [](StatusMenuState& s) {
         s.loginStatus = LoginItemStatus::requiresApproval;
         s.loginError = "Not permitted";
       },
       joinLines({{"Codex: Ready", "---"},
                  settingsAndCommandRows,
                  {"---", "[Launch at Login]", "[Approve in Login Items\u2026]", "Login setup: Not permitted",
                   "---"},
                  updatesOff})},
      {"login not found", [](StatusMenuState& s) { s.loginStatus = LoginItemStatus::notFound; },
       joinLines({{"Codex: Ready", "---"},
                  settingsAndCommandRows,
                  {"---", "[Launch at Login]", "---"},
                  updatesOff})},
      {"updater that can check, both flags on",
       [](StatusMenuState& s) {
         s.updates = {true, true, true, true};
       },
       joinLines({{"Codex: Ready", "---"},
                  settingsAndCommandRows,
                  {"---", "[Launch at Login]", "---", "[Check for Updates\u2026]",
                   "[Automatic Updates] \u2713", "[Quit Glowmark]"}})},
      {"updater that cannot check, only checks on",
       [](StatusMenuState& s) {
         s.updates = {true, false, true, false};
       },
       joinLines({{"Codex: Ready", "---"},
                  settingsAndCommandRows,
                  {"---", "[Launch at Login]", "---", "[Check for Updates\u2026] (off)",
                   "[Automatic Updates]", "[Quit Glowmark]"}})},
  };
  for (const auto& c : cases) {
    StatusMenuState state = baseState();
    c.change(state);
    EXPECT_EQ(testing::describe(buildStatusMenu(state, dateText)), c.expected) << c.name;
  }
}

TEST(StatusMenu, CommandsTargetTheDelegateAndTextOnlyReports) {
  StatusMenuState state = baseState();
  state.observation.detail = "Codex local chats: idle.";
  state.accessibilityTrusted = false;
  state.loginStatus = LoginItemStatus::requiresApproval;
  state.updates = {true, true, false, false};
  const Menu menu = buildStatusMenu(state, dateText);
  std::vector<MenuAction> actions;
  for (const MenuItem& item : menu.items) {
    if (item.kind == MenuItemKind::command) {
      EXPECT_EQ(item.target, MenuTarget::delegate) << item.title;
      EXPECT_TRUE(item.keyEquivalent.empty()) << item.title;
      actions.push_back(item.action);
    } else {
      EXPECT_EQ(item.target, MenuTarget::none) << item.title;
      EXPECT_EQ(item.action, MenuAction::none) << item.title;
      EXPECT_FALSE(item.enabled) << item.title;
    }
  }
  using enum MenuAction;
  EXPECT_EQ(actions, (std::vector<MenuAction>{toggleCompletionSound, previewCompletionSound,
                                              toggleTerminalChats, toggleNotifyWhenWaiting, openMonitoredApp,
                                              refreshStatus, accessibilitySettings, toggleLogin,
                                              openLoginSettings, checkUpdates, toggleUpdates, quit}));
}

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
