/*
 * Tests the tray side of the tile on a private D-Bus connection. A `TileView` is drawn and
 * presented. `TrayTileSurface` turns it into a `StatusNotifierItem` that the test's client
 * connection reads through properties, signals and dbusmenu calls. `FakeActions` stands in for the
 * application: it builds the real status menu from the view's current state and records commands
 * and clicks. Control flows from `TileView::present` through `onRedraw` into
 * `TrayTileSurface::display`, which updates the item that hosts query. Two plain tests first check
 * `trayMenuEntries`, the mapping from the menu model to tray rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "menu/StatusMenu.h"
#include "platform/linux/tray/StatusNotifierItem.h"
#include "tests/support/DbusDaemon.h"
#include "tests/support/MenuLayoutReader.h"
#include "tests/support/PrivateBusTest.h"
#include "tile/TileView.h"
#include "tray/IconPixmapConversion.h"
#include "tray/TrayTileSurface.h"

namespace glowmark {
namespace {

using testing::CallOutcome;
using testing::printed;

// Shared by `menuState`, `FakeActions::perform` and the expectations. `perform` flips the setting
// only for a command equal to this one.
const MenuCommand toggleSound{MenuAction::toggleSetting, "completionSound"};

// The status line and observation come from the view as it is now. The two settings rows give the
// menu one toggle and one plain command. With `loginStatus` enabled, the marks table below expects
// "Launch at Login" checked.
StatusMenuState menuState(const TileView& view, bool completionSound) {
  StatusMenuState state;
  state.statusLine = view.accessibilityLabel();
  state.observation = view.observation();
  state.settings = {
      toggleItem("Sound on Completion", toggleSound.action, completionSound, toggleSound.setting),
      commandItem("Preview Completion Sound", MenuAction::previewCompletionSound)};
  state.accessibilityTrusted = true;
  state.loginStatus = LoginItemStatus::enabled;
  return state;
}

TEST(TrayMenuEntries, CarryTheMenuModelOverWithEachRowsOwnCommand) {
  // Constant uptime and no frame timers keep this view from scheduling any frames, so the test
  // needs no main loop.
  TileEnvironment environment{
      .uptime = [] { return 0.0; }, .reduceMotion = [] { return false; }, .frameTimers = {}};
  auto view = TileView::create({128, 128}, environment);
  // A fixed date text keeps row titles independent of the clock.
  Menu menu = buildStatusMenu(menuState(*view, true), [](Date) { return std::string("then"); });
  std::vector<MenuCommand> performed;
  std::vector<StatusMenuEntry> entries =
      trayMenuEntries(menu, [&](MenuCommand command) { performed.push_back(command); });
  ASSERT_EQ(entries.size(), menu.items.size());

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const MenuItem& item = menu.items[i];
    const StatusMenuEntry& entry = entries[i];
    SCOPED_TRACE(item.title);
    EXPECT_EQ(entry.kind == StatusMenuEntryKind::separator, item.kind == MenuItemKind::separator);
    if (item.kind == MenuItemKind::separator) continue;
    EXPECT_EQ(entry.label, item.title);
    const bool command = item.kind == MenuItemKind::command || item.kind == MenuItemKind::toggle;
    // Only command and toggle rows are enabled and get an `activate`. Other kinds, such as status
    // lines, appear disabled with no action.
    EXPECT_EQ(entry.enabled, command && item.enabled);
    EXPECT_EQ(static_cast<bool>(entry.activate), command);
    if (!entry.activate) continue;
    performed.clear();
    entry.activate();
    // One activation must send exactly the row's own command, once.
    EXPECT_EQ(performed, std::vector<MenuCommand>{item.command()});
  }

  // The toggles show as check-mark rows whether on or off; other commands have no check mark.
  const std::pair<const char*, std::optional<bool>> marks[] = {
      {"Sound on Completion", true},   {"Launch at Login", true},
      {"Automatic Updates", false},    {"Preview Completion Sound", std::nullopt},
      {"Quit Glowmark", std::nullopt},
  };
  // An empty optional means the row carries no check mark. `true` or `false` is a toggle's state.
  for (const auto& [title, mark] : marks) {
    auto found = std::find_if(entries.begin(), entries.end(), [&](auto& e) { return e.label == title; });
    ASSERT_NE(found, entries.end()) << title;
    EXPECT_EQ(found->checkmark, mark) << title;
  }
}

// Keys must not depend on position. Rows inserted above a row must leave that row's key unchanged,
// and no two rows may share a key.
TEST(TrayMenuEntries, RowsKeepTheirKeysWhenALineBeforeThemComesOrGoes) {
  StatusMenuState state;
  state.statusLine = "Codex: Ready";
  state.observation.detail = "Codex local chats: idle.";
  state.lastStatusChange = Date{};
  state.settings = {toggleItem("Sound on Completion", toggleSound.action, false, toggleSound.setting)};
  // Maps each shown label to its entry key. An empty callback is passed because nothing is
  // activated here.
  const auto keys = [](const StatusMenuState& shown) {
    std::map<std::string, std::string> byLabel;
    for (const StatusMenuEntry& entry :
         trayMenuEntries(buildStatusMenu(shown, [](Date) { return "then"; }), {}))
      byLabel[entry.label] = entry.key;
    return byLabel;
  };
  // The fuller state adds a last event, an incomplete flag, a login error and two chats. Each
  // addition can insert rows above those of the smaller menu.
  StatusMenuState fuller = state;
  fuller.observation.lastEvent = Date{};
  fuller.observation.incomplete = true;
  fuller.loginError = "Not permitted";
  // The Chats section comes with its rows, each keyed by its thread wherever it stands.
  fuller.now = Date{} + std::chrono::minutes(10);
  for (const char* thread : {"b", "a"}) {
    ChatSummary chat;
    chat.thread = thread;
    chat.activity = thread == std::string("a") ? Activity::waiting : Activity::working;
    chat.title = thread;
    chat.since = Date{};
    fuller.observation.chats.push_back(chat);
  }
  std::map<std::string, std::string> few = keys(state);
  std::map<std::string, std::string> more = keys(fuller);
  // `more[label]` yields an empty key for a label missing from the fuller menu, so a dropped row
  // fails here too.
  for (const auto& [label, key] : few) EXPECT_EQ(more[label], key) << label;
  std::set<std::string> distinct;
  // `insert` reports false on a key already seen, which flags any duplicate.
  for (const auto& [label, key] : more) EXPECT_TRUE(distinct.insert(key).second) << label << " " << key;
  // Chat rows are keyed "chat:" plus their thread, whatever their position or state.
  EXPECT_EQ(more["Needs you \u00B7 a \u00B7 10 min"], "chat:a");
  EXPECT_EQ(more["Working \u00B7 b \u00B7 10 min"], "chat:b");
}

// The application's side as the tray sees it: the real menu builder over a real view.
class FakeActions final : public TileActions {
 public:
  // Keeps the view so each menu is built from the view's state at that moment.
  explicit FakeActions(std::shared_ptr<TileView> view) : view_(std::move(view)) {}
  Menu statusMenu() override {
    // Counts builds so a test can see that a menu is built on demand.
    ++menusBuilt;
    return buildStatusMenu(menuState(*view_, completionSound), [](Date) { return std::string("then"); });
  }
  void perform(MenuCommand command) override {
    performed.push_back(command);
    // A toggle changes the setting, so the next `statusMenu` shows it flipped.
    if (command == toggleSound) completionSound = !completionSound;
  }
  void clickedTile() override { ++clicks; }

  bool completionSound = false;
  int menusBuilt = 0;
  int clicks = 0;
  std::vector<MenuCommand> performed;

 private:
  std::shared_ptr<TileView> view_;
};

class TrayTileSurfaceTest : public testing::PrivateBusTest {
 protected:
  void SetUp() override {
    // If the bus setup failed fatally, the connections are not usable, so setup stops before
    // touching them.
    PrivateBusTest::SetUp();
    if (HasFatalFailure()) return;
    TileEnvironment environment{
        .uptime = [] { return 0.0; }, .reduceMotion = [] { return false; }, .frameTimers = startFrameTimer};
    view_ = TileView::create({128, 128}, environment);
    actions_ = std::make_shared<FakeActions>(view_);
    // The factory creates the item on the server connection and notes a non-owning pointer in
    // `item_`. The surface owns the returned item.
    surface_ =
        std::make_unique<TrayTileSurface>([this](StatusItemContent content) -> std::unique_ptr<StatusItem> {
          auto item = StatusNotifierItem::create(server_.get(), std::move(content));
          item_ = item.get();
          return item;
        });
    // Every redraw of the view goes to the surface, which pushes the new image and properties to
    // the item.
    view_->onRedraw = [this] { surface_->display(); };
    surface_->install(view_, actions_);
    // `install` must already have called the factory by the time it returns.
    ASSERT_NE(item_, nullptr);
  }

  // Calls as the client on the server's unique bus name, the way a host would.
  CallOutcome call(const char* path, const char* interface, const char* method, GVariant* parameters) {
    return testing::callMethod(client_.get(), g_dbus_connection_get_unique_name(server_.get()), path,
                               interface, method, parameters);
  }
  GVariantPtr property(const char* name) {
    return testing::readProperty(client_.get(), g_dbus_connection_get_unique_name(server_.get()),
                                 StatusNotifierItem::itemPath, "org.kde.StatusNotifierItem", name);
  }
  testing::MenuLayout layout() {
    // Asks for the whole tree: parent 0, recursion depth -1 (all levels), and an empty property
    // list.
    CallOutcome outcome = call(StatusNotifierItem::menuPath, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    EXPECT_TRUE(outcome.ok()) << outcome.errorName;
    return testing::readMenuLayout(outcome.reply.get());
  }

  std::shared_ptr<TileView> view_;
  std::shared_ptr<FakeActions> actions_;
  std::unique_ptr<TrayTileSurface> surface_;
  StatusNotifierItem* item_ = nullptr;
};

TEST_F(TrayTileSurfaceTest, TheIconIsTheViewDrawnAtEachSize) {
  // An array of (width, height, bytes), one entry per size in `iconSizes`, in that order.
  GVariantPtr pixmaps = property("IconPixmap");
  ASSERT_TRUE(pixmaps);
  ASSERT_EQ(g_variant_n_children(pixmaps.get()), StatusNotifierItem::iconSizes.size());
  for (std::size_t i = 0; i < StatusNotifierItem::iconSizes.size(); ++i) {
    int size = StatusNotifierItem::iconSizes[i];
    SCOPED_TRACE(size);
    GVariant* bytes = nullptr;
    gint32 width = 0;
    gint32 height = 0;
    g_variant_get_child(pixmaps.get(), i, "(ii@ay)", &width, &height, &bytes);
    gsize length = 0;
    // An element size of 1 reads the `ay` payload as a plain byte array.
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &length, 1));
    // The expected bytes are the view rendered at that size and converted the same way, so the
    // image must be the tile itself.
    std::optional<IconPixmap> expected = iconPixmapFromSurface(view_->render(size, size).get());
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(data, data + length), expected->argb);
    // `@ay` handed out a new reference to the child, which has to be released here.
    g_variant_unref(bytes);
  }
}

TEST_F(TrayTileSurfaceTest, PresentingAStatusReachesTheHost) {
  // The recorder is created before `present` so that no signal emitted by it is missed.
  testing::SignalRecorder signals(client_.get(), "org.kde.StatusNotifierItem");
  Observation waiting;
  waiting.activity = Activity::waiting;
  waiting.sources = {"Codex", "ChatGPT"};
  view_->present(waiting);
  ASSERT_TRUE(signals.waitFor("NewStatus"));
  // One presentation announces the tooltip exactly once.
  EXPECT_EQ(signals.count("NewToolTip"), 1u);
  // The tooltip is (icon name, pixmaps, title, text). The sources are joined with " + " in the
  // title.
  EXPECT_EQ(printed(property("ToolTip").get()), "('', [], 'Codex + ChatGPT: Needs you', '')");
  EXPECT_EQ(printed(property("Status").get()), "'NeedsAttention'");
}

TEST_F(TrayTileSurfaceTest, WithInstalledIconsHostsAreToldEachStatesIconName) {
  // The fixture's surface has no icons, so hosts get images only.
  EXPECT_EQ(printed(property("IconName").get()), "''");
  // The first surface and its item go before the second is made, so two items never exist at once
  // on the same connection.
  surface_.reset();
  surface_ = std::make_unique<TrayTileSurface>(
      [this](StatusItemContent content) -> std::unique_ptr<StatusItem> {
        return StatusNotifierItem::create(server_.get(), std::move(content));
      },
      TrayTileSurface::InstalledIcons{"/opt/glowmark/share/icons", "local.glowmark.Glowmark"});
  surface_->install(view_, actions_);
  EXPECT_EQ(printed(property("IconThemePath").get()), "'/opt/glowmark/share/icons'");
  EXPECT_EQ(printed(property("AttentionIconName").get()), "'local.glowmark.Glowmark-waiting'");

  testing::SignalRecorder signals(client_.get(), "org.kde.StatusNotifierItem");
  const std::pair<Activity, const char*> states[] = {
      {Activity::unavailable, "'local.glowmark.Glowmark-unavailable'"},
      {Activity::working, "'local.glowmark.Glowmark-working'"},
      // A wait names no icon: hosts draw the attention name, or the images where the tile breathes.
      {Activity::waiting, "''"},
      {Activity::idle, "'local.glowmark.Glowmark-idle'"}};
  std::size_t icons = 0;
  for (const auto& [activity, name] : states) {
    SCOPED_TRACE(rawText(activity));
    // The view is presented only when the activity changes. Presenting the current activity again
    // might announce no `NewIcon`, and the wait would then time out.
    if (activity != view_->observation().activity) {
      Observation observation;
      observation.activity = activity;
      observation.sources = {"Codex"};
      view_->present(observation);
      // Waits for the count to rise past the last one seen, since the first loop pass presents
      // nothing.
      ASSERT_TRUE(testing::runMainLoopUntil([&] { return signals.count("NewIcon") > icons; }))
          << "a new name is announced like a new image";
      icons = signals.count("NewIcon");
    }
    EXPECT_EQ(printed(property("IconName").get()), name);
  }
}

TEST_F(TrayTileSurfaceTest, TheMenuIsTheStatusMenuOfTheMomentAndClicksRunItsActions) {
  testing::MenuLayout first = layout();
  Menu model = actions_->statusMenu();
  // The layout is built from the status menu of the moment, one row per model item.
  ASSERT_EQ(first.rows.size(), model.items.size());
  EXPECT_EQ(first.rows[0].label, "Codex: Offline");
  EXPECT_EQ(first.rows[1].label, "Connecting");

  std::int32_t sound = testing::rowId(first, "Sound on Completion");
  // A dbusmenu "clicked" event with empty data and timestamp 0, sent to the row found by its
  // label.
  CallOutcome click = call(StatusNotifierItem::menuPath, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", sound, "clicked", g_variant_new_string(""), 0u));
  ASSERT_TRUE(click.ok()) << click.errorName;
  EXPECT_EQ(actions_->performed, std::vector<MenuCommand>{toggleSound});

  Observation idle;
  idle.activity = Activity::idle;
  idle.sources = {"Codex"};
  view_->present(idle);
  // The layout is read after the toggle and a new status. Both must show, so the menu cannot be a
  // cached copy.
  testing::MenuLayout second = layout();
  EXPECT_EQ(second.rows[0].label, "Codex: Ready");
  const testing::LayoutRow* soundRow = testing::findRow(second, "Sound on Completion");
  ASSERT_NE(soundRow, nullptr);
  EXPECT_EQ(soundRow->toggleState, 1) << "the menu shows the setting as it is now";

  CallOutcome activate = call(StatusNotifierItem::itemPath, "org.kde.StatusNotifierItem", "Activate",
                              g_variant_new("(ii)", 0, 0));
  EXPECT_TRUE(activate.ok());
  EXPECT_EQ(actions_->clicks, 1);
}

TEST_F(TrayTileSurfaceTest, ThePulseTicksOnlyWhileAHostShowsTheTile) {
  Observation waiting;
  waiting.activity = Activity::waiting;
  waiting.sources = {"Codex"};
  view_->present(waiting);
  ASSERT_TRUE(view_->hasPulse()) << "the tile pulses, for the snapshot and the report";
  EXPECT_FALSE(view_->pulseTicking()) << "no host: no wake-ups";
  {
    // A watcher on the bus is a host. The pulse starts only after the item has registered with it.
    testing::TestWatcher watcher(bus_);
    ASSERT_TRUE(watcher.waitForRegistrations(1));
    ASSERT_TRUE(testing::runMainLoopUntil([&] { return view_->pulseTicking(); }));
  }
  // Leaving the block destroys the watcher. With no host left, the timer has to stop even though
  // the tile still pulses.
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return !view_->pulseTicking(); })) << "the tray went away";
  EXPECT_TRUE(view_->hasPulse());
}

TEST_F(TrayTileSurfaceTest, TheToolTipExplainsTheStatusWithTheMenusDetailLines) {
  Observation idle;
  idle.activity = Activity::idle;
  idle.sources = {"Codex"};
  // The blank line in the detail collapses into one line break in the tooltip text.
  idle.detail = "ChatGPT and Codex are closed.\n\nCodex local chats: idle.";
  view_->present(idle);
  EXPECT_EQ(printed(property("ToolTip").get()),
            "('', [], 'Codex: Ready', 'ChatGPT and Codex are closed.\\nCodex local chats: idle.')");
}

TEST_F(TrayTileSurfaceTest, AMenuAfterTheApplicationHasGoneIsEmptyAndHarmless) {
  // This drops the fixture's reference to the actions. An empty menu afterwards shows the surface
  // no longer reaches them.
  actions_.reset();
  testing::MenuLayout menu = layout();
  EXPECT_TRUE(menu.rows.empty());
  CallOutcome activate = call(StatusNotifierItem::itemPath, "org.kde.StatusNotifierItem", "Activate",
                              g_variant_new("(ii)", 0, 0));
  EXPECT_TRUE(activate.ok());
}

}  // namespace
}  // namespace glowmark
