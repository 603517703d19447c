#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "menu/StatusMenu.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/CodexFixture.h"
#include "tests/support/DbusDaemon.h"
#include "tests/support/FileContents.h"
#include "tests/support/NotificationServer.h"
#include "tests/support/RunMainLoop.h"
#include "tests/support/RunningProgram.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

using std::chrono::system_clock;
namespace record = testing::codexRecord;
namespace fs = std::filesystem;

// The real program with a notification server of the test's own on a private bus.
class WaitingNotification : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_.running());
    ASSERT_TRUE(server_.waitUntilOwned());
    fs::create_directories(out());
    fs::create_directories(home() / ".config" / "glowmark");
    // This bus has no tray: the login (XDG_RUNTIME_DIR is the home here) was told so already, so that
    // note never comes between these tests and the waiting notice.
    std::ofstream(home() / "glowmark-no-tray-told");
    // Opening the app runs this stand-in, which leaves a file behind.
    fs::create_directories(home() / ".local" / "share" / "applications");
    std::ofstream(home() / ".local" / "share" / "applications" / "com.openai.codex.desktop")
        << "[Desktop Entry]\nType=Application\nName=Codex\nExec=/bin/sh -c \"echo opened > "
        << (out() / "opened").string() << "\"\n";
  }

  fs::path home() const { return home_.path(); }
  fs::path out() const { return home() / "out"; }
  void setting(bool on) const {
    std::ofstream(home() / ".config" / "glowmark" / "defaults")
        << "[Glowmark]\nlaunchAtLogin=true\nnotifyWhenWaiting=" << (on ? "true" : "false") << "\n";
  }
  nlohmann::json report() const {
    nlohmann::json parsed = nlohmann::json::parse(testing::fileContents(out() / "B.json"), nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
  }
  bool waitForStatus(const std::string& status) {
    return testing::waitForFolderChange(out(), [&] { return report().value("status", "") == status; });
  }

  void start(std::vector<std::string> arguments) {
    const std::string folder = home().string();
    program_ = std::make_unique<testing::RunningProgram>(
        GLOWMARK_BINARY, arguments,
        std::vector<std::string>{"HOME=" + folder, "XDG_CONFIG_HOME=" + folder + "/.config",
                                 "XDG_DATA_HOME=" + folder + "/.local/share",
                                 "XDG_CACHE_HOME=" + folder + "/.cache", "XDG_RUNTIME_DIR=" + folder,
                                 "DBUS_SESSION_BUS_ADDRESS=" + daemon_.address(), "GSETTINGS_BACKEND=memory"},
        home() / "output.txt");
    ASSERT_TRUE(program_->started());
  }

  // A turn that asks the user, then ChatGPT quits, which has the program evaluate again.
  void enterWaiting() {
    codex_.addThread("chat");
    codex_.startTurn("chat", system_clock::now());
    codex_.appendRecord("chat", record::askUser(system_clock::now(), "call_ask"));
    chatGPTApp_.stop();
  }

  testing::TempFolder home_;
  // At a fixed address, so that a restarted daemon answers where the first one did.
  testing::DbusDaemon daemon_{testing::DbusDaemon::Socket::fixed};
  testing::NotificationServer server_{daemon_};
  testing::ChildProcess codexApp_ = testing::ChildProcess::posingAs("com.openai.codex");
  testing::ChildProcess chatGPTApp_ = testing::ChildProcess::posingAs("com.openai.chat");
  testing::CodexFixture codex_{home()};
  std::unique_ptr<testing::RunningProgram> program_;
};

TEST_F(WaitingNotification, OneNotificationWhileWaitingReplacedNotStackedClosedAfterwardsAndOpenOpens) {
  setting(true);
  start({"--evidence", (out() / "B").string()});
  ASSERT_TRUE(testing::waitForFolderChange(out(), [&] { return report().contains("status"); }));
  enterWaiting();
  ASSERT_TRUE(waitForStatus("waiting"));
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return !server_.notified().empty(); }));

  const testing::NotificationServer::Notification& first = server_.notified().front();
  EXPECT_EQ(first.replacesId, 0u);
  EXPECT_EQ(first.appName, "Glowmark");
  // The installed icon and desktop entry, so servers show the program's own icon and name.
  EXPECT_EQ(first.icon, GLOWMARK_APP_ID);
  EXPECT_EQ(first.desktopEntry, GLOWMARK_APP_ID);
  // It names the waiting chat: its project and its first message, never "Codex is closed."
  EXPECT_EQ(first.summary, "Codex needs you");
  EXPECT_EQ(first.body, "glowmark \u00B7 Fix the failing test\nWhich database?");
  // A click on the notification (the default action, whose label no button shows) and one "Open" button,
  // also where a server shows every action.
  EXPECT_EQ(first.actions, (std::vector<std::string>{"default", "", "open", "Open"}));

  for (const char* action : {"open", "default"}) {
    SCOPED_TRACE(action);
    fs::remove(out() / "opened");
    server_.invoke(first.id, action);
    ASSERT_TRUE(testing::waitForFolderChange(out(), [&] { return fs::exists(out() / "opened"); }))
        << "it runs \"Open ChatGPT / Codex\"";
  }

  codex_.completeTurn("chat", system_clock::now());
  ASSERT_TRUE(waitForStatus("idle"));
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return !server_.closed().empty(); }));
  EXPECT_EQ(server_.closed(), std::vector<std::uint32_t>{first.id});
  for (const auto& notification : server_.notified()) {
    EXPECT_EQ(notification.id, first.id) << "a later text replaces the notification, never stacks another";
  }
  EXPECT_EQ(program_->stop(SIGTERM), 0);
}

// The session bus restarts under the running program at the same address, its notification server with
// it: a wait is notified by the new bus's server.
TEST_F(WaitingNotification, AfterTheSessionBusRestartedAWaitIsNotifiedOnTheNewBus) {
  setting(true);
  start({"--evidence", (out() / "B").string()});
  ASSERT_TRUE(testing::waitForFolderChange(out(), [&] { return report().contains("status"); }));
  ASSERT_TRUE(daemon_.restart()) << "the bus is back at the same address";
  testing::NotificationServer server(daemon_);
  ASSERT_TRUE(server.waitUntilOwned());
  enterWaiting();
  ASSERT_TRUE(waitForStatus("waiting"));
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return !server.notified().empty(); }));
  EXPECT_EQ(server.notified().front().summary, "Codex needs you");
  EXPECT_TRUE(server_.notified().empty());
  EXPECT_EQ(program_->stop(SIGTERM), 0);
}

TEST_F(WaitingNotification, NoneWithTheSettingOffOrInPreview) {
  setting(false);
  start({"--evidence", (out() / "B").string()});
  ASSERT_TRUE(testing::waitForFolderChange(out(), [&] { return report().contains("status"); }));
  enterWaiting();
  ASSERT_TRUE(waitForStatus("waiting"));
  EXPECT_EQ(program_->stop(SIGTERM), 0);

  // A preview goes through the whole launch, then the snapshot ends it.
  setting(true);
  start({"--fixture", "waiting", "--snapshot", (out() / "tile.png").string()});
  EXPECT_EQ(program_->waitForExit(), 0);
  testing::runReadyMainLoopSources();
  EXPECT_TRUE(server_.notified().empty());
}

}  // namespace
}  // namespace glowmark
