/*
 * End-to-end tests that run the real tray program on a private D-Bus daemon, in a temporary home
 * folder. They read its status-notifier properties and menu layout, click menu rows, and check the
 * files it writes. The Tray fixture connects a client and starts a test watcher in SetUp, and a
 * test calls start() before any property or menu helper, since the item's bus name comes from the
 * running program's pid. TrayMonitoring adds apps posing as running, plus a chat fixture, and
 * reads the JSON evidence report. The TrayBus tests build their own bus on a fixed socket so that
 * they can restart it.
 */
#include <cairo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/CodexFixture.h"
#include "tests/support/DbusDaemon.h"
#include "tests/support/FileContents.h"
#include "tests/support/MenuLayoutReader.h"
#include "tests/support/NotificationServer.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/RunMainLoop.h"
#include "tests/support/RunningProgram.h"
#include "tests/support/TempFolder.h"
#include "tray/IconPixmapConversion.h"

namespace glowmark {
namespace {

using std::chrono::system_clock;
using testing::CallOutcome;
using testing::printed;
namespace record = testing::codexRecord;

// Used both for property reads and for filtering the item's signals in SignalRecorder.
constexpr const char* itemInterface = "org.kde.StatusNotifierItem";
constexpr const char* menuInterface = "com.canonical.dbusmenu";

// The real program on a bus of the test's own, with a tray watcher, in a home folder of its own.
class Tray : public ::testing::Test {
 protected:
  // The watcher must own its name before any test calls start(), or the program's registration has
  // no one to reach and waitForRegistrations could never succeed.
  void SetUp() override {
    ASSERT_TRUE(daemon_.running());
    client_ = daemon_.connect();
    ASSERT_TRUE(client_);
    watcher_ = std::make_unique<testing::TestWatcher>(daemon_);
    ASSERT_TRUE(watcher_->waitUntilOwned());
  }

  // Every per-user folder points into the temporary home and the bus points at the test's daemon,
  // so runs never share settings or names; the memory GSettings backend keeps settings in the
  // process only.
  std::vector<std::string> environment() const {
    const std::string home = home_.path().string();
    return {"HOME=" + home,
            "XDG_CONFIG_HOME=" + home + "/.config",
            "XDG_DATA_HOME=" + home + "/.local/share",
            "XDG_CACHE_HOME=" + home + "/.cache",
            "XDG_RUNTIME_DIR=" + home,
            "DBUS_SESSION_BUS_ADDRESS=" + daemon_.address(),
            "GSETTINGS_BACKEND=memory"};
  }

  // Starts the program and waits until its item has registered with the watcher.
  void start(const std::vector<std::string>& arguments) {
    // The program's output is captured in output.txt inside the temporary home.
    program_ = std::make_unique<testing::RunningProgram>(GLOWMARK_BINARY, arguments, environment(),
                                                         home_.path() / "output.txt");
    ASSERT_TRUE(program_->started());
    // Waits for exactly one registration; the check below takes the last one so it names this
    // program's item.
    ASSERT_TRUE(watcher_->waitForRegistrations(1));
    ASSERT_EQ(watcher_->registrations().back(), itemName());
  }

  std::string itemName() const {
    // For example, pid 4321 gives "org.kde.StatusNotifierItem-4321-1"; it reads program_, so it is
    // only valid after start().
    return "org.kde.StatusNotifierItem-" + std::to_string(program_->pid()) + "-1";
  }

  GVariantPtr property(const char* name) {
    return testing::readProperty(client_.get(), itemName(), "/StatusNotifierItem", itemInterface, name);
  }
  std::string toolTipTitle() {
    GVariantPtr toolTip = property("ToolTip");
    // An unreadable property yields an empty title, so the comparison fails with a readable value
    // instead of crashing on a null variant.
    if (!toolTip) return "";
    const gchar* title = nullptr;
    // The tuple is icon name, pixmaps, title and description; nullptr skips a field, and &s
    // borrows the title from the variant, which stays alive until the returned string has been
    // built.
    g_variant_get(toolTip.get(), "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
    return title;
  }
  CallOutcome menuCall(const char* method, GVariant* parameters) {
    return testing::callMethod(client_.get(), itemName(), "/MenuBar", menuInterface, method, parameters);
  }
  testing::MenuLayout layout() {
    // Parent 0 is the root, depth -1 asks for every level, and an empty name list asks for every
    // property.
    CallOutcome outcome =
        menuCall("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    // EXPECT, not ASSERT, because the helper returns a value; a failed call still reaches
    // readMenuLayout.
    EXPECT_TRUE(outcome.ok()) << outcome.errorName;
    return testing::readMenuLayout(outcome.reply.get());
  }
  CallOutcome click(std::int32_t id) {
    // A dbusmenu Event: the row id, the event name "clicked", an empty string as data, and
    // timestamp 0.
    return menuCall("Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u));
  }

  // Members are destroyed in reverse order, so program_ and watcher_ go before the client, the bus
  // and the home folder they use.
  testing::TempFolder home_;
  testing::DbusDaemon daemon_;
  GObjectPtr<GDBusConnection> client_;
  std::unique_ptr<testing::TestWatcher> watcher_;
  std::unique_ptr<testing::RunningProgram> program_;
};

TEST_F(Tray, RegistersAndRegistersAgainWhenTheTrayRestarts) {
  start({"--fixture", "working"});
  // Dropping the watcher releases its name on the bus; the new one must receive the item again
  // without the program being restarted.
  watcher_.reset();
  testing::TestWatcher restarted(daemon_);
  ASSERT_TRUE(restarted.waitForRegistrations(1));
  // Exactly one registration, and it is the same item name as before.
  EXPECT_EQ(restarted.registrations(), std::vector<std::string>{itemName()});
  EXPECT_EQ(program_->stop(SIGTERM), 0);
}

TEST_F(Tray, PropertiesAndIconShowThePreviewState) {
  struct Case {
    const char* fixture;
    const char* status;
    const char* title;
  };
  // Waiting pulses, so its icon changes from frame to frame; the others are still and can be compared
  // pixel for pixel with the icons the build installs for their state.
  const Case cases[] = {{"idle", "Active", "Codex: Ready"},
                        {"unavailable", "Active", "Codex: Offline"},
                        {"waiting", "NeedsAttention", "Codex: Needs you"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    // A fresh watcher for each case, so each program's registration is the only one counted.
    watcher_ = std::make_unique<testing::TestWatcher>(daemon_);
    ASSERT_TRUE(watcher_->waitUntilOwned());
    start({"--fixture", c.fixture});
    const std::pair<const char*, std::string> expected[] = {
        {"Category", "'ApplicationStatus'"},           {"Id", "'glowmark'"},   {"Title", "'Glowmark'"},
        {"Status", std::string("'") + c.status + "'"}, {"ItemIsMenu", "true"}, {"Menu", "'/MenuBar'"},
    };
    // printed() gives the GVariant text form, in which strings are quoted and booleans are not.
    for (const auto& [name, value] : expected) EXPECT_EQ(printed(property(name).get()), value) << name;
    EXPECT_EQ(toolTipTitle(), c.title);

    GVariantPtr pixmaps = property("IconPixmap");
    ASSERT_TRUE(pixmaps);
    std::vector<int> sizes;
    GVariantPtr largest;
    for (gsize i = 0; i < g_variant_n_children(pixmaps.get()); ++i) {
      gint32 width = 0;
      gint32 height = 0;
      GVariant* bytes = nullptr;
      // Each child is (width, height, bytes); @ay returns its own reference, which is either kept
      // or released below.
      g_variant_get_child(pixmaps.get(), i, "(ii@ay)", &width, &height, &bytes);
      EXPECT_EQ(width, height);
      sizes.push_back(width);
      if (width == 64) {
        // largest takes ownership of the 64-pixel bytes and releases any earlier reference it
        // held.
        largest.reset(bytes);
      } else {
        g_variant_unref(bytes);
      }
    }
    // The same sizes in every state and every frame: a host that scales the largest down never shows one
    // state larger than another.
    EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32, 48, 64}));
    // The pixel comparison is skipped for waiting, because its frames change.
    if (std::string(c.fixture) != "waiting") {
      ASSERT_TRUE(largest);
      const std::filesystem::path icon = std::filesystem::path(GLOWMARK_ICON_DIR) / "64x64" /
                                         (std::string(GLOWMARK_APP_ID) + "-" + c.fixture + ".png");
      // The PNG is decoded and converted to the same ARGB layout the tray sends; the surface is
      // freed once the conversion has run.
      cairo_surface_t* decoded = cairo_image_surface_create_from_png(icon.c_str());
      std::optional<IconPixmap> fromPng = iconPixmapFromSurface(decoded);
      cairo_surface_destroy(decoded);
      ASSERT_TRUE(fromPng.has_value()) << icon;
      gsize length = 0;
      const auto* data =
          static_cast<const std::uint8_t*>(g_variant_get_fixed_array(largest.get(), &length, 1));
      EXPECT_TRUE(std::vector<std::uint8_t>(data, data + length) == fromPng->argb)
          << "the largest image offered is the installed icon of its state, the tray's small drawing";
    }
    // Each case stops its program before the next case starts another.
    EXPECT_EQ(program_->stop(SIGTERM), 0);
  }
}

TEST_F(Tray, TheMenuIsTheStatusMenuAndItsClicksDoWhatTheMenuWould) {
  const std::filesystem::path evidence = home_.path() / "evidence";
  const std::filesystem::path defaults = home_.path() / ".config" / "glowmark" / "defaults";
  // The report lands at the evidence path plus ".json"; the settings go to the defaults file under
  // .config.
  start({"--fixture", "waiting", "--evidence", evidence.string()});

  testing::MenuLayout menu = layout();
  std::vector<std::string> rows;
  for (const testing::LayoutRow& row : menu.rows) {
    // For example, a disabled toggle that is off renders as "Automatic Updates [ ] (off)".
    std::string line = row.type == "separator" ? "---" : row.label;
    if (row.toggleState) line += *row.toggleState ? " [x]" : " [ ]";
    if (row.type != "separator" && !row.enabled) line += " (off)";
    rows.push_back(line);
  }
  const std::vector<std::string> expected = {"Codex: Needs you (off)",
                                             "Preview only. ChatGPT is not connected. (off)",
                                             "Background and cloud chats are not monitored. (off)",
                                             "---",
                                             "Sound on Completion [ ]",
                                             "Preview Completion Sound",
                                             "Watch Terminal Chats [x]",
                                             "Notify When Waiting [ ]",
                                             "---",
                                             "Open ChatGPT / Codex",
                                             "Refresh connections",
                                             "Enable Accessibility\u2026",
                                             "---",
                                             "Launch at Login [ ]",
                                             "---",
                                             "Check for Updates\u2026 (off)",
                                             "Automatic Updates [ ] (off)",
                                             "Quit Glowmark"};
  EXPECT_EQ(rows, expected);

  // A bogus id changes nothing: no setting written, no report.
  CallOutcome bogus = click(987654);
  // An unknown id returns an error, and neither the settings file nor the report is created.
  EXPECT_FALSE(bogus.ok());
  EXPECT_FALSE(std::filesystem::exists(defaults));
  EXPECT_FALSE(std::filesystem::exists(evidence.string() + ".json"));

  // The reply comes after the action, so its effects are on disk once the call returns.
  CallOutcome sound = click(testing::rowId(menu, "Sound on Completion"));
  ASSERT_TRUE(sound.ok()) << sound.errorName;
  EXPECT_NE(testing::fileContents(defaults).find("completionSound=true"), std::string::npos);
  nlohmann::json report =
      nlohmann::json::parse(testing::fileContents(evidence.string() + ".json"), nullptr, false);
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["completionSound"], true);
  EXPECT_EQ(report["status"], "waiting");
  // The layout is read again, because the toggle state in menu is the one from before the click.
  const testing::MenuLayout reopened = layout();
  const testing::LayoutRow* soundRow = testing::findRow(reopened, "Sound on Completion");
  ASSERT_NE(soundRow, nullptr);
  // toggleState is optional; a value of 1 means the row is now checked.
  EXPECT_EQ(soundRow->toggleState, 1);

  // The quit row's id comes from a fresh layout.
  CallOutcome quit = click(testing::rowId(layout(), "Quit Glowmark"));
  EXPECT_TRUE(quit.ok()) << quit.errorName;
  EXPECT_EQ(program_->waitForExit(), 0);
}

// Monitoring mode with the apps posing as running: Codex for its local chats, and ChatGPT, whose quitting
// makes the program evaluate again at a moment when its file watches are surely in place.
class TrayMonitoring : public Tray {
 protected:
  std::filesystem::path out() const { return home_.path() / "out"; }
  // The evidence prefix is "B", so the report is out/B.json.
  std::vector<std::string> arguments() const { return {"--evidence", (out() / "B").string()}; }
  nlohmann::json report() const {
    nlohmann::json parsed = nlohmann::json::parse(testing::fileContents(out() / "B.json"), nullptr, false);
    // A missing or half-written report becomes an empty object, so value() falls back to its
    // defaults.
    return parsed.is_object() ? parsed : nlohmann::json::object();
  }
  // Both evaluations have reported once: no "connecting" or "checking" placeholder is left.
  bool waitForFirstReport() {
    return testing::waitForFolderChange(out(), [&] {
      // An absent detail defaults to "connecting", so a missing report counts as not ready yet.
      const std::string detail = report().value("detail", "connecting");
      return detail.find("connecting") == std::string::npos && detail.find("checking") == std::string::npos;
    });
  }
  bool waitForStatus(const std::string& status) {
    return testing::waitForFolderChange(out(), [&] { return report().value("status", "") == status; });
  }

  void SetUp() override {
    Tray::SetUp();
    // The out folder must exist before start(), because the waits below watch it for changes.
    std::filesystem::create_directories(out());
  }

  // Members are built before SetUp runs, so both apps already appear to be running when the
  // program starts.
  testing::ChildProcess codexApp_ = testing::ChildProcess::posingAs("com.openai.codex");
  testing::ChildProcess chatGPTApp_ = testing::ChildProcess::posingAs("com.openai.chat");
  testing::CodexFixture codex_{home_.path()};
};

TEST_F(TrayMonitoring, StatusChangesReachTheTrayAndTheProgramOutlivesTheBus) {
  // The recorder is created before start() so it misses nothing; clear() below discards the
  // startup signals.
  testing::SignalRecorder signals(client_.get(), itemInterface);
  start(arguments());
  ASSERT_TRUE(waitForFirstReport()) << testing::fileContents(out() / "B.json");

  signals.clear();
  codex_.addThread("chat");
  codex_.startTurn("chat", system_clock::now());
  // A turn that is still open and ends in an ask-user record is what the waiting status is
  // expected to come from.
  codex_.appendRecord("chat", record::askUser(system_clock::now(), "call_ask"));
  // Stopping the second app makes the program evaluate again, now that its file watches are in
  // place.
  chatGPTApp_.stop();
  ASSERT_TRUE(signals.waitFor("NewStatus"));
  EXPECT_EQ(signals.lastParameters("NewStatus"), "('NeedsAttention',)");
  EXPECT_EQ(toolTipTitle(), "Codex: Needs you");
  EXPECT_EQ(printed(property("Status").get()), "'NeedsAttention'");
  // At least one, because a status change may emit the tooltip signal more than once.
  EXPECT_GE(signals.count("NewToolTip"), 1u);
  EXPECT_TRUE(signals.waitFor("NewIcon"));

  // The session ends under the program: it keeps monitoring and reporting.
  daemon_.stop();
  codex_.completeTurn("chat", system_clock::now());
  ASSERT_TRUE(waitForStatus("idle")) << testing::fileContents(out() / "B.json");
  EXPECT_TRUE(program_->running());
  EXPECT_EQ(program_->stop(SIGTERM), 0);
}

// One copy per session: a second launch asks the first to show itself and ends; two launches at once leave
// exactly one running. Previews are not counted.
TEST_F(Tray, ASecondLaunchShowsTheFirstAndEnds) {
  // Receives the notification a second launch asks the first copy to show.
  testing::NotificationServer notifications(daemon_);
  ASSERT_TRUE(notifications.waitUntilOwned());
  // The login was told already that no tray shows the tile (this test's watcher has no host for a while).
  std::ofstream(home_.path() / "glowmark-no-tray-told");
  start({});
  const auto launch = [&](const std::vector<std::string>& arguments) {
    return std::make_unique<testing::RunningProgram>(GLOWMARK_BINARY, arguments, environment(),
                                                     home_.path() / "second.txt");
  };
  auto second = launch({});
  EXPECT_EQ(second->waitForExit(), 0);
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return !notifications.notified().empty(); }));
  EXPECT_EQ(notifications.notified().front().summary, "Glowmark is already running");
  // rfind with position 0 returns 0 only when the body starts with "Codex: ".
  EXPECT_EQ(notifications.notified().front().body.rfind("Codex: ", 0), 0u)
      << notifications.notified().front().body;
  auto preview = launch({"--fixture", "idle"});
  // The count reaches 2 because the first copy registered once and the preview registers alongside
  // it.
  ASSERT_TRUE(watcher_->waitForRegistrations(2)) << "a preview runs beside the copy";
  EXPECT_EQ(preview->stop(SIGTERM), 0);
  EXPECT_TRUE(program_->running());
  EXPECT_EQ(program_->stop(SIGTERM), 0);

  // Two at once: the bus gives the name to one, whose tile registers; the other asks it and ends.
  auto first = launch({});
  auto other = launch({});
  // Three in all: the first copy, the preview, and whichever of the two new launches wins the
  // name.
  ASSERT_TRUE(watcher_->waitForRegistrations(3));
  const bool firstWon =
      watcher_->registrations().back() == "org.kde.StatusNotifierItem-" + std::to_string(first->pid()) + "-1";
  testing::RunningProgram& winner = firstWon ? *first : *other;
  testing::RunningProgram& loser = firstWon ? *other : *first;
  EXPECT_EQ(loser.waitForExit(), 0);
  // The second notification comes from the losing launch asking the winner to show itself.
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return notifications.notified().size() >= 2; }))
      << "the copy that runs heard the other";
  // Still three, so the loser added no item of its own.
  EXPECT_EQ(watcher_->registrations().size(), 3u) << "one tray item for the two";
  EXPECT_TRUE(winner.running());
  EXPECT_EQ(winner.stop(SIGTERM), 0);
}

TEST_F(TrayMonitoring, WithoutASessionBusTheProgramMonitorsAsBefore) {
  std::vector<std::string> variables = environment();
  // A second bus address is added that names a socket path no daemon ever creates.
  variables.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home_.path() / "no-bus").string());
  testing::RunningProgram program(GLOWMARK_BINARY, arguments(), variables, home_.path() / "output.txt");
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(waitForFirstReport()) << testing::fileContents(out() / "B.json");
  codex_.addThread("chat");
  codex_.startTurn("chat", system_clock::now());
  chatGPTApp_.stop();
  ASSERT_TRUE(waitForStatus("working")) << testing::fileContents(out() / "B.json");
  // The watcher saw no registration, while the report still followed the chat.
  EXPECT_TRUE(watcher_->registrations().empty());
  EXPECT_EQ(program.stop(SIGTERM), 0);
}

// A copy keeps its name on the session bus across restarts of the bus, as it keeps its tile.
TEST(TrayBus, TheCopysNameComesBackWhenTheSessionBusRestarts) {
  testing::TempFolder home;
  // A fixed socket keeps the same address across restart(), which is what these tests rely on.
  testing::DbusDaemon bus(testing::DbusDaemon::Socket::fixed);
  ASSERT_TRUE(bus.running());
  const std::string folder = home.path().string();
  const std::vector<std::string> environment = {"HOME=" + folder,
                                                "XDG_CONFIG_HOME=" + folder + "/.config",
                                                "XDG_DATA_HOME=" + folder + "/.local/share",
                                                "XDG_RUNTIME_DIR=" + folder,
                                                "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                                                "GSETTINGS_BACKEND=memory"};
  testing::RunningProgram program(GLOWMARK_BINARY, {}, environment, home.path() / "output.txt");
  ASSERT_TRUE(program.started());
  const auto owned = [&] {
    // A new connection on each call, because after a restart the earlier one belongs to a bus that
    // is gone.
    GObjectPtr<GDBusConnection> client = bus.connect();
    bool appeared = false;
    const guint watch = g_bus_watch_name_on_connection(
        client.get(), GLOWMARK_APP_ID, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer flag) { *static_cast<bool*>(flag) = true; },
        nullptr, &appeared, nullptr);
    const bool result = testing::runMainLoopUntil([&] { return appeared; });
    // The watch is removed before returning, because its callback writes to appeared, a local that
    // ends with this call.
    g_bus_unwatch_name(watch);
    return result;
  };
  ASSERT_TRUE(owned());
  // The program is not restarted; it must claim its name again on its own.
  ASSERT_TRUE(bus.restart());
  EXPECT_TRUE(owned()) << "the name is owned again on the new bus";
  EXPECT_TRUE(program.running());
  EXPECT_EQ(program.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace glowmark

namespace glowmark {
namespace {

// The session bus restarts under the running program, at the same address, as a session manager does.
TEST(TrayBus, TheTileComesBackWhenTheSessionBusRestartsAtTheSameAddress) {
  testing::TempFolder home;
  testing::DbusDaemon bus(testing::DbusDaemon::Socket::fixed);
  ASSERT_TRUE(bus.running());
  const std::string folder = home.path().string();
  const std::vector<std::string> environment = {"HOME=" + folder,
                                                "XDG_CONFIG_HOME=" + folder + "/.config",
                                                "XDG_DATA_HOME=" + folder + "/.local/share",
                                                "XDG_RUNTIME_DIR=" + folder,
                                                "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                                                "GSETTINGS_BACKEND=memory"};
  auto watcher = std::make_unique<testing::TestWatcher>(bus);
  ASSERT_TRUE(watcher->waitUntilOwned());
  testing::RunningProgram program(GLOWMARK_BINARY, {"--fixture", "working"}, environment,
                                  home.path() / "output.txt");
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(watcher->waitForRegistrations(1));
  const std::string item = watcher->registrations().front();

  // Two restarts, to show the item comes back more than once and not just after the first loss.
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart);
    // The old watcher goes first, because its connection ends with the old bus.
    watcher.reset();
    ASSERT_TRUE(bus.restart()) << "the bus is back at the same address";
    watcher = std::make_unique<testing::TestWatcher>(bus);
    ASSERT_TRUE(watcher->waitForRegistrations(1)) << "the item is published again on the new bus";
    // The same item name as before, because the program and its pid are unchanged.
    EXPECT_EQ(watcher->registrations().front(), item);
    GObjectPtr<GDBusConnection> client = bus.connect();
    ASSERT_TRUE(client);
    // The working fixture reports Active, read through a connection to the new bus.
    EXPECT_EQ(
        printed(
            testing::readProperty(client.get(), item, "/StatusNotifierItem", itemInterface, "Status").get()),
        "'Active'");
    EXPECT_TRUE(program.running());
  }
  EXPECT_EQ(program.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace glowmark
