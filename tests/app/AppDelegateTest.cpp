/*
 * Tests of the application delegate against a FakeMachine whose services are fakes or point into a
 * temporary folder. Each test builds or launches a delegate with chosen arguments, then drives it
 * through the fake controller's change handler, menu actions, hand-fired timers and the seam. It
 * checks what reached the fakes, the settings file and the JSON and PNG report at the evidence
 * path. Launches on one machine share its settings file, runtime folder and controller, so a test
 * can play successive starts within one login. One test instead runs real timers and the real tray
 * surface against a private message bus.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/AppDelegate.h"
#include "app/TrayHostNotice.h"
#include "platform/MainLoop.h"
#include "platform/linux/dbus/SessionBus.h"
#include "platform/linux/notifications/FreedesktopNotifications.h"
#include "platform/linux/tray/SessionStatusItem.h"
#include "tests/app/AppDelegateSeam.h"
#include "tests/support/DbusDaemon.h"
#include "tests/support/FileContents.h"
#include "tests/support/ManualExecutor.h"
#include "tests/support/MemoryAccessibility.h"
#include "tests/support/MenuText.h"
#include "tests/support/NotificationServer.h"
#include "tests/support/RunMainLoop.h"
#include "tests/support/TempFolder.h"
#include "tray/TrayTileSurface.h"

namespace glowmark {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Fakes at the edges this machine cannot provide deterministically: the controller (driven by hand),
// the login service's full set of statuses, an updater that could check, and the desktop.

struct FakeMonitoring final : Monitoring {
  // Records controller calls in order, so launch tests can compare whole sequences such as
  // setOnChange followed by start.
  std::vector<std::string> calls;
  // The delegate's handler, kept so tests can deliver observations by calling it in the
  // controller's place.
  std::function<void(const Observation&)> onChange;
  // Set by makeController, so a test can inspect the source monitor the delegate built for the
  // controller.
  std::shared_ptr<SourceMonitor> monitor;
  void setOnChange(std::function<void(const Observation&)> handler) override {
    calls.push_back("setOnChange");
    onChange = std::move(handler);
  }
  void start() override { calls.push_back("start"); }
  void requestLocal() override { calls.push_back("requestLocal"); }
  void requestControls() override { calls.push_back("requestControls"); }
  void rebuildObservers() override { calls.push_back("rebuildObservers"); }
  // Kept apart from `calls`, whose order the launch tests check.
  std::vector<TerminalChatsMode> terminalModes;
  // Collects every mode the delegate passes, one entry per call, so a test sees both the value
  // read at launch and each toggle after it.
  void setTerminalChats(TerminalChatsMode mode) override { terminalModes.push_back(mode); }
};

struct FakeLoginItem final : LoginItem {
  // Starts unregistered, so a first launch on a fresh machine finds no login item and tries to
  // register one.
  LoginItemStatus current = LoginItemStatus::notRegistered;
  std::optional<std::string> failure;
  int registrations = 0;
  int removals = 0;
  LoginItemStatus status() const override { return current; }
  // Counts every attempt, failing ones included; with `failure` set it returns that text and
  // leaves `current` as it was, so a failed registration does not look enabled.
  std::optional<std::string> registerItem() override {
    ++registrations;
    if (failure) return failure;
    current = LoginItemStatus::enabled;
    return std::nullopt;
  }
  // Mirrors registerItem: a failure leaves the status untouched, a success returns the item to
  // notRegistered.
  std::optional<std::string> unregisterItem() override {
    ++removals;
    if (failure) return failure;
    current = LoginItemStatus::notRegistered;
    return std::nullopt;
  }
};

// Shared through a shared_ptr by the machine and each FakeUpdater that makeUpdater creates, so a
// test can change flags after launch and read counters without reaching the updater itself.
struct UpdaterState {
  bool canCheck = false;
  bool checks = false;
  bool downloads = false;
  int backgroundChecks = 0;
  int userChecks = 0;
};

struct FakeUpdater final : Updater {
  // Holds the shared state rather than copies of it, so every updater made for one machine reads
  // and writes the same flags.
  explicit FakeUpdater(std::shared_ptr<UpdaterState> state) : state(std::move(state)) {}
  std::shared_ptr<UpdaterState> state;
  bool canCheckForUpdates() const override { return state->canCheck; }
  bool automaticallyChecksForUpdates() const override { return state->checks; }
  void setAutomaticallyChecksForUpdates(bool value) override { state->checks = value; }
  bool automaticallyDownloadsUpdates() const override { return state->downloads; }
  void setAutomaticallyDownloadsUpdates(bool value) override { state->downloads = value; }
  // Background and user checks are counted apart: a launch with automatic checks on should add
  // exactly one background check, a menu command one user check.
  void checkForUpdatesInBackground() override { ++state->backgroundChecks; }
  void checkForUpdates() override { ++state->userChecks; }
  std::string feedAddress() const override { return "https://updates.example/feed.xml"; }
};

struct FakeSound final : CompletionSound {
  int plays = 0;
  void play() override { ++plays; }
};

struct FakeDoNotDisturb final : DoNotDisturb {
  bool on = false;
  bool active() const override { return on; }
};

// Opening succeeds only for an identifier listed in `installed`, which is then recorded; any other
// identifier returns false, so a test can model apps that are not installed.
struct FakeDesktop final : Desktop {
  std::vector<std::string> installed;
  std::vector<std::string> opened;
  bool openApplication(std::string_view identifier) override {
    for (const auto& app : installed) {
      if (app == identifier) {
        opened.emplace_back(identifier);
        return true;
      }
    }
    return false;
  }
  // Both settings openers record a fixed label in the same list as opened apps, so a test checks
  // the order of everything the desktop was asked to open.
  void openAccessibilitySettings() override { opened.emplace_back("accessibility settings"); }
  void openLoginItemSettings() override { opened.emplace_back("login settings"); }
};

// Keeps the watch's change handler so a test can call it after flipping `on`; the returned watch
// object carries no behavior.
struct FakeReduceMotion final : ReduceMotionSetting {
  bool on = false;
  std::function<void()> handler;
  bool enabled() const override { return on; }
  std::unique_ptr<ReduceMotionWatch> watch(std::function<void()> onChange) override {
    handler = std::move(onChange);
    return std::make_unique<ReduceMotionWatch>();
  }
};

// A frame timer with no behavior, so no animation ever advances during a test.
struct NoFrames final : FrameTimer {};

// One type serves both the waiting notification and the one-off notices; each call is recorded as
// text, a shown one as "show SUMMARY | BODY".
struct FakeNotifications final : DesktopNotifications {
  std::vector<std::string> calls;
  std::function<void()> onOpen;
  void show(const std::string& summary, const std::string& body) override {
    calls.push_back("show " + summary + " | " + body);
  }
  void close() override { calls.emplace_back("close"); }
  void setOnOpen(std::function<void()> open) override { onOpen = std::move(open); }
};

// Timers run by hand: each fires only when the test says, unless its subscription ended first.
struct ManualTimers {
  // A pending job with its requested delay; `live` is shared with the subscription that start
  // returns.
  struct Timer {
    std::chrono::milliseconds delay;
    std::function<void()> job;
    std::shared_ptr<bool> live;
  };
  std::vector<Timer> timers;
  // Ending the returned subscription sets the shared flag to false, so fire skips that timer
  // without ever running it.
  Subscription start(std::chrono::milliseconds delay, std::function<void()> job) {
    auto live = std::make_shared<bool>(true);
    timers.push_back({delay, std::move(job), live});
    return Subscription([live] { *live = false; });
  }
  // Fires every timer still live, once; how many fired.
  int fire() {
    int fired = 0;
    // The list is emptied before any job runs, so a job that starts a timer adds it to the fresh
    // list, where only the next fire call will find it.
    for (Timer& timer : std::exchange(timers, {})) {
      if (!*timer.live) continue;
      *timer.live = false;
      ++fired;
      timer.job();
    }
    return fired;
  }
};

// A fixed base plus `second` seconds; with the machine's formatDate, at(25) prints as
// "1750000025", which keeps the expected menu lines readable.
Date at(int second) {
  return Date{} + std::chrono::seconds(1'750'000'000 + second);
}

// The machine as the application sees it: every service faked or pointed into a temporary folder.
struct FakeMachine {
  testing::TempFolder temp;
  // makeController returns this same instance on every launch, so calls and terminal modes
  // accumulate across launches of one machine unless a test clears them.
  std::shared_ptr<FakeMonitoring> controller = std::make_shared<FakeMonitoring>();
  std::shared_ptr<HeadlessTileSurface> surface = std::make_shared<HeadlessTileSurface>();
  std::shared_ptr<FakeReduceMotion> reduceMotion = std::make_shared<FakeReduceMotion>();
  // Tasks the delegate posts to its main thread run only when a test calls runAll, so a test can
  // check the state before and after them.
  std::shared_ptr<testing::ManualExecutor> mainThread = std::make_shared<testing::ManualExecutor>();
  // The settings file lives under the temp folder and outlives a single delegate, so a second
  // launch on the machine reads what the first one wrote.
  std::shared_ptr<UserDefaults> defaults =
      std::make_shared<UserDefaults>(temp.path() / "config" / "defaults");
  std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
  std::shared_ptr<UpdaterState> updater = std::make_shared<UpdaterState>();
  int updatersMade = 0;
  std::shared_ptr<FakeSound> sound = std::make_shared<FakeSound>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<FakeNotifications> notifications = std::make_shared<FakeNotifications>();
  std::shared_ptr<FakeNotifications> notices = std::make_shared<FakeNotifications>();
  ManualTimers timers;
  // The login runtime folder; make creates it only when the path is non-empty, so removing it
  // plays a new login and clearing the path plays a session without one.
  fs::path runtimeFolder = temp.path() / "run";
  // The default grace that the tray-host test expects as the delay of the one timer started at
  // launch.
  std::chrono::milliseconds trayHostGrace = 5s;
  // Real parts in place of the fakes, where a test gives them.
  std::shared_ptr<TileSurface> realSurface;
  std::shared_ptr<DesktopNotifications> realNotices;
  // Chooses the real runOnceAfter over ManualTimers, for the test that needs a running main loop.
  bool realTimers = false;
  std::shared_ptr<FakeDoNotDisturb> doNotDisturb = std::make_shared<FakeDoNotDisturb>();
  std::shared_ptr<testing::MemoryAccessibility> accessibility =
      std::make_shared<testing::MemoryAccessibility>();
  int terminations = 0;
  Lines printed;
  // What `now` returns; tests move it forward to control the recorded status change time.
  Date clock = at(0);
  // Base path of the report; the delegate's files are this path with ".json" and ".png" appended,
  // as report and removeReport read them.
  fs::path evidence = temp.path() / "out" / "evidence";

  // Creates the report's parent folder first, so a report that should be written can be, and
  // inserts the program name ahead of the arguments in the place of the zeroth argument.
  std::shared_ptr<AppDelegate> make(Arguments arguments) {
    fs::create_directories(evidence.parent_path());
    if (!runtimeFolder.empty()) fs::create_directories(runtimeFolder);
    arguments.insert(arguments.begin(), "glowmark");
    AppServices services{
        .arguments = std::move(arguments),
        .homeFolder = temp.path() / "home",
        .makeController =
            [this](std::shared_ptr<SourceMonitor> monitor) {
              controller->monitor = std::move(monitor);
              return controller;
            },
        .surface = realSurface ? realSurface : std::shared_ptr<TileSurface>(surface),
        .tileEnvironment =
            TileEnvironment{
                .uptime = [] { return 100.0; },
                .reduceMotion = [setting = reduceMotion] { return setting->enabled(); },
                .frameTimers = [](FrameTick, std::int64_t) { return std::make_unique<NoFrames>(); }},
        .reduceMotion = reduceMotion,
        .mainThread = mainThread,
        .defaults = defaults,
        .loginItem = loginItem,
        .makeUpdater =
            [this] {
              ++updatersMade;
              return std::make_unique<FakeUpdater>(updater);
            },
        .sound = sound,
        .notifications = notifications,
        .notices = realNotices ? realNotices : std::shared_ptr<DesktopNotifications>(notices),
        .doNotDisturb = doNotDisturb,
        .desktop = desktop,
        .accessibility = accessibility,
        .runOnceAfter =
            realTimers ? decltype(AppServices::runOnceAfter)(&runOnceAfter)
                       : [this](std::chrono::milliseconds delay,
                                std::function<void()> job) { return timers.start(delay, std::move(job)); },
        .trayHostGrace = trayHostGrace,
        .loginRuntimeFolder = runtimeFolder,
        .terminate = [this] { ++terminations; },
        .printLine = [this](const std::string& line) { printed.push_back(line); },
        .now = [this] { return clock; },
        .formatDate =
            [](Date date) { return std::to_string(date.time_since_epoch().count() / 1'000'000'000); },
        .processIdentifier = 4321,
        .version = "1.2.3",
        .build = "1.2.3",
    };
    return AppDelegate::create(std::move(services));
  }

  // Swaps the placeholder "EVIDENCE" for the machine's evidence path, then finishes launching. The
  // default arguments give a monitoring launch that writes the report.
  std::shared_ptr<AppDelegate> launch(Arguments arguments = {"--evidence", "EVIDENCE"}) {
    for (auto& argument : arguments) {
      if (argument == "EVIDENCE") argument = evidence.string();
    }
    auto delegate = make(std::move(arguments));
    delegate->applicationDidFinishLaunching();
    return delegate;
  }

  // Empty when no JSON file exists, which tests use to prove nothing was written; a file that does
  // not parse throws.
  std::optional<nlohmann::json> report() const {
    std::ifstream in(evidence.string() + ".json");
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
  }

  void removeReport() const {
    fs::remove(evidence.string() + ".json");
    fs::remove(evidence.string() + ".png");
  }
};

// The detail line is derived from the activity's raw text; a completion date fills both
// completionEvent and lastEvent, and without one both stay empty.
Observation observation(Activity activity, std::optional<Date> completion = std::nullopt) {
  Observation result;
  result.activity = activity;
  result.detail = std::string("Codex local chats: ") + std::string(rawText(activity)) + ".";
  result.sources = {"Codex"};
  result.completionEvent = completion;
  result.lastEvent = completion;
  return result;
}

using testing::joinLines;
using testing::settingsAndCommandRows;

// Setting toggles are named by key, so one action covers every switch of the settings table.
const MenuCommand toggleSound{MenuAction::toggleSetting, completionSoundKey};
const MenuCommand toggleTerminalChats{MenuAction::toggleSetting, watchTerminalChatsKey};
const MenuCommand toggleNotifyWhenWaiting{MenuAction::toggleSetting, notifyWhenWaitingKey};

// Construction alone: the controller exists with its monitor pointed at a hidden folder under the
// fake home, yet no controller call, updater, tile or registration happens until launching.
TEST(AppDelegate, ConstructionBuildsTheControllerForTheCodexFolderAndStartsNothing) {
  FakeMachine machine;
  const auto delegate = machine.make({});
  ASSERT_NE(machine.controller->monitor, nullptr);
  EXPECT_EQ(machine.controller->monitor->home(), machine.temp.path() / "home" / ".codex");
  EXPECT_TRUE(machine.controller->monitor->transcripts().empty());
  EXPECT_TRUE(machine.controller->calls.empty());
  EXPECT_EQ(AppDelegateSeam::tileView(*delegate), nullptr);
  EXPECT_EQ(AppDelegateSeam::updates(*delegate), nullptr);
  EXPECT_EQ(machine.updatersMade, 0);
  EXPECT_EQ(machine.loginItem->registrations, 0);
}

TEST(AppDelegate, PreviewModeShowsTheFixtureAndTouchesNoService) {
  // One fresh machine per activity, so each preview starts without settings or report.
  for (Activity activity : {Activity::idle, Activity::working, Activity::waiting, Activity::unavailable}) {
    FakeMachine machine;
    machine.accessibility->setTrusted(false);
    const auto delegate =
        machine.launch({"--fixture", std::string(rawText(activity)), "--evidence", "EVIDENCE"});
    // The status word the menu's first row should show for each activity.
    const std::string word = rawText(activity) == std::string_view("idle")      ? "Ready"
                             : rawText(activity) == std::string_view("working") ? "Working"
                             : rawText(activity) == std::string_view("waiting") ? "Needs you"
                                                                                : "Offline";
    EXPECT_EQ(AppDelegateSeam::fixture(*delegate), activity);
    EXPECT_EQ(AppDelegateSeam::tileView(*delegate)->observation().detail,
              "Preview only. ChatGPT is not connected.");
    EXPECT_EQ(AppDelegateSeam::tileView(*delegate)->hasPulse(), activity == Activity::waiting);
    EXPECT_EQ(machine.surface->view(), AppDelegateSeam::tileView(*delegate));
    EXPECT_TRUE(machine.controller->calls.empty()) << "the controller is never started";
    EXPECT_EQ(machine.controller->onChange, nullptr);
    EXPECT_EQ(machine.updatersMade, 0);
    EXPECT_EQ(machine.loginItem->registrations, 0);
    EXPECT_FALSE(machine.defaults->contains(launchAtLoginKey));
    EXPECT_EQ(
        testing::describe(delegate->statusMenu()),
        joinLines({{"Codex: " + word, "Preview only. ChatGPT is not connected.",
                    "Background and cloud chats are not monitored.", "---"},
                   settingsAndCommandRows,
                   {"[Enable Accessibility\u2026]", "---", "[Launch at Login]", "---",
                    "[Check for Updates\u2026] (off)", "[Automatic Updates] (off)", "[Quit Glowmark]"}}))
        << word;
    // Nothing is written before the first observation or toggle, and the update toggle does nothing.
    delegate->perform(MenuAction::toggleUpdates);
    delegate->perform(MenuAction::checkUpdates);
    EXPECT_FALSE(machine.report().has_value());
  }
}

// Pulsing is reported true only for the waiting fixture with reduced motion off; a launch without
// a fixture snapshots as not pulsing.
TEST(AppDelegate, SnapshotWritesTheTilePrintsTheLineAndEnds) {
  const struct {
    Arguments arguments;
    bool reduceMotion;
    const char* pulsing;
  } cases[] = {
      {{"--fixture", "waiting", "--snapshot", "SNAP"}, false, "true"},
      {{"--fixture", "waiting", "--snapshot", "SNAP"}, true, "false"},
      {{"--fixture", "working", "--snapshot", "SNAP"}, false, "false"},
      {{"--snapshot", "SNAP"}, false, "false"},
  };
  for (const auto& c : cases) {
    FakeMachine machine;
    machine.reduceMotion->on = c.reduceMotion;
    const fs::path png = machine.temp.path() / "tile.png";
    Arguments arguments = c.arguments;
    // The last argument is the "SNAP" placeholder, replaced here by the case's image path.
    arguments.back() = png.string();
    const auto delegate = machine.launch(arguments);
    EXPECT_EQ(machine.printed, Lines{"Dock snapshot: " + png.string() + "; pulsing: " + c.pulsing});
    EXPECT_EQ(machine.terminations, 1);
    EXPECT_TRUE(fs::file_size(png) > 0);
  }
  // An image that cannot be written is no error, and the last-position switch does nothing.
  FakeMachine machine;
  // The image's folder does not exist, yet exactly one line is printed and the program still ends.
  machine.launch(
      {"--fixture", "idle", "--snapshot", (machine.temp.path() / "missing" / "tile.png").string()});
  EXPECT_EQ(machine.printed.size(), 1u);
  EXPECT_EQ(machine.terminations, 1);
  FakeMachine last;
  // The switch is last with no path after it: nothing is printed and nothing ends, so the launch
  // carries on.
  last.launch({"--fixture", "idle", "--snapshot"});
  EXPECT_TRUE(last.printed.empty());
  EXPECT_EQ(last.terminations, 0);
}

TEST(AppDelegate, MonitoringModeStartsTheUpdaterRegistersThenStartsTheController) {
  FakeMachine machine;
  machine.updater->checks = true;
  const auto delegate = machine.launch();
  EXPECT_EQ(machine.updatersMade, 1);
  EXPECT_EQ(machine.updater->backgroundChecks, 1);
  EXPECT_EQ(machine.loginItem->registrations, 1);
  EXPECT_EQ(machine.defaults->boolean(launchAtLoginKey), true);
  // The handler is set before start, so the controller's first observation already reaches the
  // delegate.
  EXPECT_EQ(machine.controller->calls, (Lines{"setOnChange", "start"}));
  // Until the first observation the menu shows the view's initial state.
  EXPECT_EQ(testing::describe(delegate->statusMenu()),
            joinLines({{"Codex: Offline", "Connecting", "---"},
                       settingsAndCommandRows,
                       {"---", "[Launch at Login] \u2713", "---", "[Check for Updates\u2026] (off)",
                        "[Automatic Updates]", "[Quit Glowmark]"}}));
  EXPECT_FALSE(machine.report().has_value());
  // The application menu was built before the updater existed and keeps that state.
  EXPECT_EQ(testing::describe(Menu{AppDelegateSeam::mainMenu(*delegate).items.at(0).submenu}),
            (Lines{"[Activity Status]", "[Check for Updates\u2026] (off)", "[Automatic Updates] (off)",
                   "[Quit Glowmark] \u2318q"}));
}

TEST(AppDelegate, RegistersTheLoginItemOnlyOnTheFirstSuccessfulLaunch) {
  FakeMachine machine;
  machine.loginItem->failure = "Permission denied";
  auto first = machine.launch();
  // A failed first registration is kept as the login error, stays out of the settings file and
  // shows as a status menu line.
  EXPECT_EQ(AppDelegateSeam::loginError(*first), "Permission denied");
  EXPECT_FALSE(machine.defaults->contains(launchAtLoginKey));
  const Lines menu = testing::describe(first->statusMenu());
  EXPECT_NE(std::find(menu.begin(), menu.end(), "Login setup: Permission denied"), menu.end());

  machine.loginItem->failure.reset();
  // The failure has gone, so this launch registers again: nothing was stored by the first.
  auto second = machine.launch();
  EXPECT_EQ(machine.loginItem->registrations, 2);
  EXPECT_EQ(AppDelegateSeam::loginError(*second), std::nullopt);
  EXPECT_EQ(machine.defaults->boolean(launchAtLoginKey), true);

  // Once stored, even as false, later launches leave the login item alone.
  ASSERT_EQ(machine.defaults->setBoolean(launchAtLoginKey, false), std::nullopt);
  // Even with the item unregistered, a stored value stops the launch from registering it.
  machine.loginItem->current = LoginItemStatus::notRegistered;
  machine.launch();
  EXPECT_EQ(machine.loginItem->registrations, 2);
}

// A settings file with a broken group header: the user's choice is in the part that cannot be read, so
// no launch registers, neither before nor after the user's next change rewrites the file.
TEST(AppDelegate, ASettingsFileThatCannotBeReadWholeRegistersNothing) {
  FakeMachine machine;
  // The group header lacks its closing bracket, so the stored choice below cannot be read.
  const std::string text = "[Glowmark\nlaunchAtLogin=false\n";
  fs::create_directories(machine.defaults->file().parent_path());
  std::ofstream(machine.defaults->file(), std::ios::binary) << text;
  machine.loginItem->current = LoginItemStatus::notRegistered;
  auto first = machine.launch();
  EXPECT_EQ(machine.loginItem->registrations, 0);
  // The launch leaves the unreadable file byte for byte as it was.
  EXPECT_EQ(testing::fileContents(machine.defaults->file()), text);

  // This toggle rewrites the file with the sound setting; the next launch must still not register
  // the login item.
  first->perform(toggleSound);
  EXPECT_EQ(machine.defaults->boolean(completionSoundKey), true);
  machine.launch();
  EXPECT_EQ(machine.loginItem->registrations, 0);
}

TEST(AppDelegate, TheLoginToggleRegistersOrRemovesAndRewritesTheReport) {
  const struct {
    LoginItemStatus before;
    std::optional<std::string> failure;
    int registrations;
    int removals;
    std::optional<bool> stored;
    std::string reportedStatus;
    std::string reportedError;
  } cases[] = {
      {LoginItemStatus::enabled, std::nullopt, 0, 1, false, "Off", ""},
      {LoginItemStatus::notRegistered, std::nullopt, 1, 0, true, "Enabled", ""},
      {LoginItemStatus::requiresApproval, std::nullopt, 1, 0, true, "Enabled", ""},
      {LoginItemStatus::notFound, std::nullopt, 1, 0, true, "Enabled", ""},
      {LoginItemStatus::enabled, "Disk full", 0, 1, std::nullopt, "Enabled", "Disk full"},
      {LoginItemStatus::notFound, "No executable", 1, 0, std::nullopt, "Unavailable", "No executable"},
  };
  // Each row: starting status, a failure for the toggle, expected attempt counts, the stored value
  // and the report's two login fields.
  for (const auto& c : cases) {
    FakeMachine machine;
    machine.loginItem->current = c.before;
    // Preview mode keeps the first-launch registration out; the menu and its toggles work all the same.
    const auto delegate = machine.launch({"--fixture", "idle", "--evidence", "EVIDENCE"});
    // Set only after launch, so the failure hits the toggle, never the launch.
    machine.loginItem->failure = c.failure;
    delegate->perform(MenuAction::toggleLogin);
    EXPECT_EQ(machine.loginItem->registrations, c.registrations);
    EXPECT_EQ(machine.loginItem->removals, c.removals);
    EXPECT_EQ(machine.defaults->boolean(launchAtLoginKey), c.stored);
    EXPECT_EQ(AppDelegateSeam::loginError(*delegate), c.failure);
    const auto report = machine.report();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ((*report)["launchAtLogin"], c.reportedStatus);
    EXPECT_EQ((*report)["loginError"], c.reportedError);
  }
  // A later successful toggle clears the error.
  FakeMachine machine;
  machine.loginItem->failure = "Broken";
  const auto delegate = machine.launch();
  ASSERT_EQ(AppDelegateSeam::loginError(*delegate), "Broken");
  machine.loginItem->failure.reset();
  delegate->perform(MenuAction::toggleLogin);
  EXPECT_EQ(AppDelegateSeam::loginError(*delegate), std::nullopt);
}

TEST(AppDelegate, TheUpdateToggleSetsBothFlagsTogether) {
  const struct {
    bool checks, downloads, expected;
  } cases[] = {{false, false, true}, {true, false, true}, {false, true, true}, {true, true, false}};
  for (const auto& c : cases) {
    FakeMachine machine;
    machine.updater->canCheck = true;
    const auto delegate = machine.launch();
    machine.updater->checks = c.checks;
    machine.updater->downloads = c.downloads;
    delegate->perform(MenuAction::toggleUpdates);
    EXPECT_EQ(machine.updater->checks, c.expected);
    EXPECT_EQ(machine.updater->downloads, c.expected);
    const auto report = machine.report();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ((*report)["automaticUpdates"], c.expected);
    EXPECT_EQ((*report)["updateFeed"], "https://updates.example/feed.xml");
    const Lines menu = testing::describe(delegate->statusMenu());
    // Counted from the end: third last is the check command, second last the automatic updates
    // switch, last the quit item.
    EXPECT_EQ(menu[menu.size() - 3], "[Check for Updates\u2026]");
    EXPECT_EQ(menu[menu.size() - 2], c.expected ? "[Automatic Updates] \u2713" : "[Automatic Updates]");
    delegate->perform(MenuAction::checkUpdates);
    EXPECT_EQ(machine.updater->userChecks, 1);
  }
}

TEST(AppDelegate, PlaysTheSoundOnlyForACompletionWithTheSettingOn) {
  const struct {
    const char* name;
    std::vector<Observation> observations;
    bool soundOn;
    int plays;
    // Defaults to off so only the one case that needs it names it.
    bool doNotDisturb = false;
  } cases[] = {
      {"working then idle", {observation(Activity::working), observation(Activity::idle, at(5))}, true, 1},
      {"do not disturb", {observation(Activity::working), observation(Activity::idle, at(5))}, true, 0, true},
      {"setting off", {observation(Activity::working), observation(Activity::idle, at(5))}, false, 0},
      {"first observation", {observation(Activity::idle, at(5))}, true, 0},
      {"waiting then idle twice with the same date",
       {observation(Activity::waiting), observation(Activity::idle, at(5)), observation(Activity::waiting),
        observation(Activity::idle, at(5))},
       true,
       1},
      {"unavailable then idle",
       {observation(Activity::unavailable), observation(Activity::idle, at(5))},
       true,
       0},
  };
  for (const auto& c : cases) {
    FakeMachine machine;
    if (c.soundOn) {
      ASSERT_EQ(machine.defaults->setBoolean(completionSoundKey, true), std::nullopt);
    }
    machine.doNotDisturb->on = c.doNotDisturb;
    const auto delegate = machine.launch();
    // Observations are delivered in order through the controller's handler, as a running
    // controller would.
    for (const Observation& o : c.observations) machine.controller->onChange(o);
    EXPECT_EQ(machine.sound->plays, c.plays) << c.name;
  }
}

TEST(AppDelegate, ObservationsUpdateTheTileTheStatusTimesAndTheReport) {
  FakeMachine machine;
  const auto delegate = machine.launch();
  // The first change of activity stamps the time the clock shows.
  machine.clock = at(10);
  machine.controller->onChange(observation(Activity::working));
  EXPECT_EQ(AppDelegateSeam::previousStatus(*delegate), Activity::working);
  EXPECT_EQ(AppDelegateSeam::lastStatusChange(*delegate), at(10));
  EXPECT_EQ(AppDelegateSeam::tileView(*delegate)->observation().activity, Activity::working);
  EXPECT_EQ((*machine.report())["status"], "working");

  // Same activity, other detail: the status time stays.
  machine.clock = at(20);
  // Same activity with a new detail: the report's detail follows, the change time stays at(10).
  Observation again = observation(Activity::working);
  again.detail = "Codex local chats: working.\nChatGPT: working.";
  machine.controller->onChange(again);
  EXPECT_EQ(AppDelegateSeam::lastStatusChange(*delegate), at(10));
  EXPECT_EQ((*machine.report())["detail"], again.detail);

  machine.clock = at(30);
  // Completion at(25), clock at(30), so the report's last event and last status change differ by
  // five seconds.
  Observation waiting = observation(Activity::waiting, at(25));
  waiting.sources = {"ChatGPT", "Codex"};
  waiting.incomplete = true;
  machine.controller->onChange(waiting);
  const auto report = *machine.report();
  EXPECT_EQ(report["status"], "waiting");
  EXPECT_EQ(report["animation"], true);
  EXPECT_EQ(report["scope"], "ChatGPT + Codex");
  EXPECT_EQ(report["partialCoverage"], true);
  EXPECT_EQ(report["lastEvent"], "2025-06-15T15:07:05Z");
  EXPECT_EQ(report["lastStatusChange"], "2025-06-15T15:07:10Z");
  EXPECT_EQ(report["pid"], 4321);
  EXPECT_EQ(report["version"], "1.2.3");
  EXPECT_EQ(report["surface"], "Dock icon");
  EXPECT_EQ(report["windows"], 0);
  EXPECT_EQ(report["menuItems"][0], "ChatGPT + Codex: Needs you");
  EXPECT_EQ(report["menuItems"][1], "Codex local chats: waiting.");
  EXPECT_EQ(report["menuItems"][2], "Last Codex event: 1750000025");
  EXPECT_EQ(report["menuItems"][3], "Last status change: 1750000030");
  EXPECT_EQ(report["menuItems"][4], "Background and cloud chats are not monitored.");
  EXPECT_EQ(report["menuItems"][5], "");
  // The report's member count; a new member means updating this number.
  EXPECT_EQ(report.size(), 20u);
  EXPECT_TRUE(fs::file_size(machine.evidence.string() + ".png") > 0);
  EXPECT_GT(machine.surface->displayRequests(), 0);
}

TEST(AppDelegate, TheSoundToggleFlipsTheSettingAndRewritesTheReportAtOnce) {
  FakeMachine machine;
  const auto delegate = machine.launch();
  delegate->perform(toggleSound);
  EXPECT_EQ(machine.defaults->boolean(completionSoundKey), true);
  EXPECT_EQ((*machine.report())["completionSound"], true);
  EXPECT_EQ(testing::describe(delegate->statusMenu())[3], "[Sound on Completion] \u2713");
  delegate->perform(toggleSound);
  EXPECT_EQ(machine.defaults->boolean(completionSoundKey), false);
  EXPECT_EQ((*machine.report())["completionSound"], false);
  delegate->perform(MenuAction::previewCompletionSound);
  EXPECT_EQ(machine.sound->plays, 1);
}

// The settings table is all there is to a setting, so each switch must reach the file, the menu and the
// report under its own key.
TEST(AppDelegate, EachSettingSwitchWritesItsOwnKeyAndShowsInTheMenuAndTheReport) {
  // Only rows with a key are switches; rows without one are excluded from this test.
  std::vector<AppDelegate::SettingRow> switches;
  std::ranges::copy_if(AppDelegate::settingRows(), std::back_inserter(switches),
                       [](const AppDelegate::SettingRow& row) { return !row.key.empty(); });
  ASSERT_FALSE(switches.empty());
  for (const AppDelegate::SettingRow& row : switches) {
    SCOPED_TRACE(row.title);
    FakeMachine machine;
    // Preview mode keeps the first-launch login registration out of the file.
    const auto delegate = machine.launch({"--fixture", "idle", "--evidence", "EVIDENCE"});
    // The first flip of a switch that was never stored.
    delegate->perform({MenuAction::toggleSetting, row.key});
    // The first flip turns the switch away from what its absence reads as.
    const auto shownAfter = [&](const AppDelegate::SettingRow& other) {
      // The value a switch should show after the flip: the flipped one inverts its absent value,
      // the rest keep theirs.
      return other.key == row.key ? !other.whenAbsent : other.whenAbsent;
    };
    for (const AppDelegate::SettingRow& other : switches) {
      // Only the flipped key reaches the settings file; the others stay absent.
      EXPECT_EQ(machine.defaults->boolean(other.key),
                other.key == row.key ? std::optional(!row.whenAbsent) : std::nullopt)
          << other.key;
    }
    const Menu menu = delegate->statusMenu();
    const auto item = std::ranges::find(menu.items, std::string(row.title), &MenuItem::title);
    ASSERT_NE(item, menu.items.end());
    EXPECT_EQ(item->kind, MenuItemKind::toggle);
    EXPECT_EQ(item->key, row.key);
    EXPECT_EQ(item->checked, !row.whenAbsent);
    const auto report = machine.report();
    ASSERT_TRUE(report.has_value());
    // The report's members that mirror a setting are named by its key.
    for (const AppDelegate::SettingRow& other : switches) {
      // Only these two switches have report members, each named by its key.
      if (other.key != completionSoundKey && other.key != watchTerminalChatsKey) continue;
      EXPECT_EQ((*report)[std::string(other.key)], shownAfter(other)) << other.key;
    }
  }
}

TEST(AppDelegate, AToggleNamingNoSwitchOfTheTableWritesNothing) {
  FakeMachine machine;
  const auto delegate = machine.launch({"--fixture", "idle", "--evidence", "EVIDENCE"});
  // An empty key, a key kept outside the table and an unknown one: none is written and no report
  // appears.
  for (const char* key : {"", launchAtLoginKey, "automaticallyUpdate"}) {
    delegate->perform({MenuAction::toggleSetting, key});
    EXPECT_FALSE(machine.defaults->contains(key)) << key;
  }
  EXPECT_FALSE(machine.report().has_value());
}

TEST(AppDelegate, TheTerminalChatsToggleTellsTheControllerAndTheReport) {
  FakeMachine machine;
  // Never set: watched.
  const auto delegate = machine.launch();
  EXPECT_FALSE(machine.defaults->contains(watchTerminalChatsKey));
  // Read before the controller starts, so its first run already counts them.
  EXPECT_EQ(machine.controller->terminalModes, std::vector<TerminalChatsMode>{TerminalChatsMode::watched});
  delegate->perform(toggleTerminalChats);
  EXPECT_EQ(machine.defaults->boolean(watchTerminalChatsKey), false);
  EXPECT_EQ((*machine.report())["watchTerminalChats"], false);
  // The terminal chats switch is the sixth row of the status menu.
  EXPECT_EQ(testing::describe(delegate->statusMenu())[5], "[Watch Terminal Chats]");
  delegate->perform(toggleTerminalChats);
  EXPECT_EQ((*machine.report())["watchTerminalChats"], true);
  EXPECT_EQ(testing::describe(delegate->statusMenu())[5], "[Watch Terminal Chats] \u2713");
  EXPECT_EQ(machine.controller->terminalModes,
            (std::vector<TerminalChatsMode>{TerminalChatsMode::watched, TerminalChatsMode::ignored,
                                            TerminalChatsMode::watched}));
}

TEST(AppDelegate, TerminalChatsSwitchedOffInTheFileStayOff) {
  FakeMachine machine;
  (void)machine.defaults->setBoolean(watchTerminalChatsKey, false);
  const auto delegate = machine.launch();
  EXPECT_EQ(machine.controller->terminalModes, std::vector<TerminalChatsMode>{TerminalChatsMode::ignored});
  EXPECT_EQ(testing::describe(delegate->statusMenu())[5], "[Watch Terminal Chats]");
}

TEST(AppDelegate, ReducedMotionTakesEffectWithoutANewObservation) {
  FakeMachine machine;
  const auto delegate = machine.launch({"--fixture", "waiting"});
  ASSERT_TRUE(AppDelegateSeam::tileView(*delegate)->hasPulse());
  machine.reduceMotion->on = true;
  // The watch's handler only posts work; the tile changes once the main thread's tasks run.
  machine.reduceMotion->handler();
  EXPECT_TRUE(AppDelegateSeam::tileView(*delegate)->hasPulse()) << "re-presenting runs as a main-loop task";
  machine.mainThread->runAll();
  EXPECT_FALSE(AppDelegateSeam::tileView(*delegate)->hasPulse());
  machine.reduceMotion->on = false;
  machine.reduceMotion->handler();
  machine.mainThread->runAll();
  EXPECT_TRUE(AppDelegateSeam::tileView(*delegate)->hasPulse());
}

TEST(AppDelegate, CommandsDoWhatTheirItemsSay) {
  FakeMachine machine;
  machine.accessibility->setTrusted(false);
  machine.desktop->installed = {"com.openai.chatgpt", "com.openai.chat"};
  // This switch prompts for accessibility once and opens its settings during launch.
  const auto delegate = machine.launch({"--request-accessibility"});
  EXPECT_EQ(machine.accessibility->promptCount(), 1);
  EXPECT_EQ(machine.desktop->opened, Lines{"accessibility settings"});
  machine.desktop->opened.clear();

  delegate->perform(MenuAction::openMonitoredApp);
  // With two identifiers installed, the expectation pins which one the delegate opens.
  EXPECT_EQ(machine.desktop->opened, Lines{"com.openai.chat"});
  machine.controller->calls.clear();
  delegate->perform(MenuAction::refreshStatus);
  // A refresh asks for local data, controls and observer rebuilds, in that order.
  EXPECT_EQ(machine.controller->calls, (Lines{"requestLocal", "requestControls", "rebuildObservers"}));
  delegate->perform(MenuAction::accessibilitySettings);
  EXPECT_EQ(machine.accessibility->promptCount(), 2);
  delegate->perform(MenuAction::openLoginSettings);
  EXPECT_EQ(machine.desktop->opened, (Lines{"com.openai.chat", "accessibility settings", "login settings"}));

  delegate->clickedTile();
  // Clicking the tile pops up the status menu, whose first row still shows the initial state.
  EXPECT_EQ(testing::describe(machine.surface->lastPoppedUp()).at(0), "Codex: Offline");
  machine.controller->onChange(observation(Activity::idle));
  delegate->perform(MenuAction::showStatus);
  EXPECT_EQ(testing::describe(machine.surface->lastPoppedUp()).at(0), "Codex: Ready");
  delegate->perform(MenuAction::none);
  EXPECT_EQ(machine.terminations, 0);
  delegate->perform(MenuAction::quit);
  EXPECT_EQ(machine.terminations, 1);

  EXPECT_TRUE(machine.notices->calls.empty()) << "an app opened needs no word";
  machine.desktop->installed.clear();
  machine.desktop->opened.clear();
  delegate->perform(MenuAction::openMonitoredApp);
  EXPECT_TRUE(machine.desktop->opened.empty());
  // With nothing installed, opening fails and a notice says so instead; the waiting notification
  // stays untouched.
  EXPECT_EQ(machine.notices->calls,
            Lines{"show ChatGPT and Codex are not installed. | Install either app to open it from Glowmark."})
      << "never silence";
  EXPECT_EQ(machine.notifications->calls, Lines{}) << "the waiting notice is left as it is";
}

// "Enable Accessibility…" switches the desktop's accessibility on elsewhere: its announcement reads the
// controls again at once, as "Refresh connections" would, instead of leaving "Accessibility is disabled.".
TEST(AppDelegate, AnAnnouncedAccessibilitySwitchReadsTheControlsAgain) {
  FakeMachine machine;
  machine.accessibility->setTrusted(false);
  {
    // In its own scope so the preview delegate is gone before the monitoring launch.
    const auto preview = machine.launch({"--fixture", "idle"});
    machine.accessibility->announceTrusted(true);
    EXPECT_TRUE(machine.controller->calls.empty()) << "a preview follows nothing";
  }
  const auto delegate = machine.launch();
  machine.controller->calls.clear();
  // Once a monitoring delegate follows announcements, a trust change reads the controls again and
  // rebuilds observers.
  machine.accessibility->announceTrusted(true);
  EXPECT_EQ(machine.controller->calls, (Lines{"requestControls", "rebuildObservers"}));
}

// No tray host within the grace after start: one notice says so and what to do, once per login.
TEST(AppDelegate, NoTrayHostWithinTheGraceIsSaidOncePerLogin) {
  FakeMachine machine;
  // Built in the same "show SUMMARY | BODY" form that FakeNotifications records.
  const std::string notice = std::string("show ") + TrayHostNotice::summary + " | " + TrayHostNotice::body;
  {
    const auto delegate = machine.launch();
    ASSERT_EQ(machine.timers.timers.size(), 1u);
    EXPECT_EQ(machine.timers.timers.front().delay, 5s);
    // The single grace timer fires and, with no tray shown, produces one notice.
    EXPECT_EQ(machine.timers.fire(), 1);
    EXPECT_EQ(machine.notices->calls, Lines{notice});
  }
  {
    const auto again = machine.launch();
    // Same runtime folder: the timer still runs, but the notice is not repeated.
    EXPECT_EQ(machine.timers.fire(), 1);
    EXPECT_EQ(machine.notices->calls, Lines{notice}) << "not on every start of the same login";
  }
  // Removing the runtime folder drops what the last launches remembered.
  fs::remove_all(machine.runtimeFolder);  // a new login
  {
    const auto shown = machine.launch();
    // The tile is shown before the timer fires, ending the wait, so firing finds no live timer.
    machine.surface->shown(true);
    EXPECT_EQ(machine.timers.fire(), 0) << "a host came in time";
    EXPECT_EQ(machine.notices->calls, Lines{notice});
  }
  {
    const auto preview = machine.launch({"--fixture", "idle"});
    EXPECT_EQ(machine.timers.fire(), 0) << "a preview waits for no tray";
  }
  // Without a runtime folder nothing is remembered, so each of these two starts gives its own
  // notice.
  machine.runtimeFolder.clear();  // a session without a runtime folder remembers nothing
  for (int start = 0; start < 2; ++start) {
    const auto delegate = machine.launch();
    EXPECT_EQ(machine.timers.fire(), 1);
  }
  // One notice from the first login and one from each start without a runtime folder.
  EXPECT_EQ(machine.notices->calls, (Lines{notice, notice, notice}));
}

// The real tile surface and notifications on a bus of the test's own, with the grace shortened: without a
// tray watcher the notice comes; with one that has a host, the wait ends when the tile is shown.
TEST(AppDelegateTray, OnAPrivateBusTheNoticeComesOnlyWithoutATray) {
  using testing::NotificationServer;
  // Runs once without a tray watcher and once with one that has a host.
  for (bool watcher : {false, true}) {
    SCOPED_TRACE(watcher);
    testing::DbusDaemon bus;
    ASSERT_TRUE(bus.running());
    NotificationServer server(bus);
    ASSERT_TRUE(server.waitUntilOwned());
    std::unique_ptr<testing::TestWatcher> tray;
    if (watcher) {
      tray = std::make_unique<testing::TestWatcher>(bus);
      ASSERT_TRUE(tray->waitUntilOwned());
    }
    FakeMachine machine;
    // A short grace on real timers keeps the test quick.
    machine.trayHostGrace = 200ms;
    machine.realTimers = true;
    const auto sessionBus = std::make_shared<SessionBus>(bus.address());
    // The real tray surface, its status items on the test's private bus.
    machine.realSurface = std::make_shared<TrayTileSurface>([sessionBus](StatusItemContent content) {
      return std::make_unique<SessionStatusItem>(std::move(content), sessionBus);
    });
    const GObjectPtr<GDBusConnection> connection = bus.connect();
    // Notices go to the test's own notification server over that bus.
    machine.realNotices = std::make_shared<FreedesktopNotifications>(connection.get(), GLOWMARK_APP_ID);
    const auto delegate = machine.launch();

    if (!watcher) {
      // With no watcher, the main loop runs until the server receives the notice.
      ASSERT_TRUE(testing::runMainLoopUntil([&] { return !server.notified().empty(); }));
      const NotificationServer::Notification& note = server.notified().front();
      EXPECT_EQ(note.summary, TrayHostNotice::summary);
      EXPECT_EQ(note.body, TrayHostNotice::body);
      EXPECT_TRUE(note.actions.empty()) << "a note has nothing to open";
      continue;
    }
    ASSERT_TRUE(tray->waitForRegistrations(1));
    // With a watcher, the tile registers and the wait for a tray host ends.
    ASSERT_TRUE(testing::runMainLoopUntil([&] { return !AppDelegateSeam::waitingForTrayHost(*delegate); }));
    // Well past the grace, by a timer of the test's own.
    bool past = false;
    // A timer three times the grace proves no notice comes after the wait has ended.
    const Subscription later = runOnceAfter(3 * machine.trayHostGrace, [&] { past = true; });
    ASSERT_TRUE(testing::runMainLoopUntil([&] { return past; }));
    EXPECT_TRUE(server.notified().empty());
  }
}

TEST(AppDelegate, AWriteClearsAwayWhatAKilledWriteOfTheSameReportLeft) {
  FakeMachine machine;
  const fs::path folder = machine.evidence.parent_path();
  const std::string base = machine.evidence.filename().string();
  fs::create_directories(folder);
  // Leftovers: the base name, a report extension, a dot and six letters or digits.
  const std::vector<std::string> leftovers = {base + ".png.a1B2c3", base + ".json.Zz9yX8"};
  // Near misses: a four or eight character suffix, a hyphen, another base name or another
  // extension, all kept.
  const std::vector<std::string> others = {base + ".png.keep", base + ".json.toolong1", "other.png.a1B2c3",
                                           base + ".json.ab-cd1", base + ".pngx.a1B2c3"};
  for (const auto& name : leftovers) std::ofstream(folder / name) << "partial";
  for (const auto& name : others) std::ofstream(folder / name) << "someone else's";
  // A folder with a leftover-like name is kept as well.
  fs::create_directory(folder / (base + ".png.Folder"));

  const auto delegate = machine.launch();
  machine.controller->onChange(observation(Activity::idle));
  ASSERT_TRUE(machine.report().has_value());
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(folder / name)) << name;
  for (const auto& name : others) EXPECT_TRUE(fs::exists(folder / name)) << name;
  EXPECT_TRUE(fs::is_directory(folder / (base + ".png.Folder")));
}

TEST(AppDelegate, TheReportIsWrittenOnlyWhereTheSwitchPointsAndOnlyWhenItCan) {
  {
    FakeMachine machine;
    // The switch without a path writes nothing at all.
    const auto delegate = machine.launch({"--evidence"});
    machine.controller->onChange(observation(Activity::idle));
    EXPECT_TRUE(fs::is_empty(machine.evidence.parent_path()));
  }
  {
    FakeMachine machine;
    const fs::path second = machine.temp.path() / "second";
    // Given twice, the first path wins and the second receives nothing.
    const auto delegate = machine.launch({"--evidence", "EVIDENCE", "--evidence", second.string()});
    machine.controller->onChange(observation(Activity::idle));
    EXPECT_TRUE(machine.report().has_value());
    EXPECT_FALSE(fs::exists(second.string() + ".json"));
  }
  {
    FakeMachine machine;
    const fs::path missing = machine.temp.path() / "missing" / "evidence";
    // A missing report folder is not created, while settings toggles still save.
    const auto delegate = machine.launch({"--evidence", missing.string()});
    machine.controller->onChange(observation(Activity::idle));
    delegate->perform(toggleSound);
    EXPECT_FALSE(fs::exists(missing.parent_path()));
    EXPECT_EQ(machine.defaults->boolean(completionSoundKey), true);
  }
}

}  // namespace
}  // namespace glowmark

namespace glowmark {
namespace {

TEST(AppDelegate, NotifiesOnceWhenTheAssistantWaitsAndWithdrawsItAfterwards) {
  FakeMachine machine;
  machine.desktop->installed = {"com.openai.codex"};
  ASSERT_FALSE(machine.defaults->setBoolean(notifyWhenWaitingKey, true).has_value());
  auto delegate = machine.launch();
  Observation waiting = observation(Activity::waiting);
  waiting.detail = "Codex local chats: waiting.\nChatGPT visible controls: Accessibility is disabled.";
  // Observations arrive through the seam, without a controller.
  AppDelegateSeam::observationChanged(*delegate, waiting);
  // The same text twice shows only one notification.
  AppDelegateSeam::observationChanged(*delegate, waiting);
  Observation other = waiting;
  other.detail = "Codex local chats: waiting for approval.";
  // New detail for the same wait: the notification is shown again with only the first line of the
  // new detail.
  AppDelegateSeam::observationChanged(*delegate, other);
  EXPECT_EQ(machine.notifications->calls,
            (Lines{"show Codex needs you | Codex local chats: waiting.",
                   "show Codex needs you | Codex local chats: waiting for approval."}))
      << "one notification, its text replaced when it changes, never the same text twice";

  ASSERT_TRUE(machine.notifications->onOpen);
  // The notification's open action opens the installed monitored app.
  machine.notifications->onOpen();
  EXPECT_EQ(machine.desktop->opened, Lines{"com.openai.codex"}) << "\"Open\" opens the monitored app";

  AppDelegateSeam::observationChanged(*delegate, observation(Activity::working));
  // Leaving the wait closes the notification once; the idle that follows adds no call.
  AppDelegateSeam::observationChanged(*delegate, observation(Activity::idle));
  EXPECT_EQ(machine.notifications->calls.size(), 3u);
  EXPECT_EQ(machine.notifications->calls.back(), "close");

  // Switched off while waiting: the shown notification goes and no new one comes.
  AppDelegateSeam::observationChanged(*delegate, waiting);
  // Switching off while shown closes it, and a later changed wait shows nothing.
  delegate->perform(toggleNotifyWhenWaiting);
  EXPECT_EQ(machine.defaults->boolean(notifyWhenWaitingKey), false);
  AppDelegateSeam::observationChanged(*delegate, other);
  EXPECT_EQ(machine.notifications->calls,
            (Lines{"show Codex needs you | Codex local chats: waiting.",
                   "show Codex needs you | Codex local chats: waiting for approval.", "close",
                   "show Codex needs you | Codex local chats: waiting.", "close"}));
}

TEST(AppDelegate, DoNotDisturbHoldsTheWaitingNotificationUntilItEnds) {
  FakeMachine machine;
  ASSERT_FALSE(machine.defaults->setBoolean(notifyWhenWaitingKey, true).has_value());
  machine.doNotDisturb->on = true;
  auto delegate = machine.launch();
  Observation waiting = observation(Activity::waiting);
  waiting.detail = "Codex local chats: waiting.";
  // Under do not disturb nothing is shown, though the tile still takes the waiting state.
  AppDelegateSeam::observationChanged(*delegate, waiting);
  EXPECT_TRUE(machine.notifications->calls.empty()) << "nothing pops while the desktop says do not disturb";
  EXPECT_EQ(AppDelegateSeam::tileView(*delegate)->observation().activity, Activity::waiting)
      << "the tile still shows it";

  machine.doNotDisturb->on = false;
  // The same wait once do not disturb ends shows the held notification.
  AppDelegateSeam::observationChanged(*delegate, waiting);
  EXPECT_EQ(machine.notifications->calls, Lines{"show Codex needs you | Codex local chats: waiting."});
}

TEST(AppDelegate, NoNotificationWithTheSettingOffOrInPreview) {
  {
    FakeMachine machine;
    auto delegate = machine.launch();
    // With the setting never stored, waiting notifies nothing.
    AppDelegateSeam::observationChanged(*delegate, observation(Activity::waiting));
    EXPECT_TRUE(machine.notifications->calls.empty()) << "off when absent";
  }
  FakeMachine machine;
  ASSERT_FALSE(machine.defaults->setBoolean(notifyWhenWaitingKey, true).has_value());
  // A waiting preview stays silent even with the setting on.
  auto delegate = machine.launch({"--fixture", "waiting"});
  EXPECT_EQ(AppDelegateSeam::tileView(*delegate)->observation().activity, Activity::waiting);
  EXPECT_TRUE(machine.notifications->calls.empty()) << "a preview never notifies";
}

}  // namespace
}  // namespace glowmark
