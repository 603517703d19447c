// The controller with terminal chats watched: real /proc, real pidfds, real Codex folder; the main loop
// and the queues stepped by hand.
#include <gtest/gtest.h>

#include "platform/linux/files/InotifyFileWatcher.h"
#include "platform/linux/processes/PidfdProcessExits.h"
#include "platform/linux/processes/ProcOpenFiles.h"
#include "tests/monitor/ControllerHarness.h"
#include "tests/support/CodexFixture.h"
#include "tests/support/HoldingProcess.h"
#include "tests/support/RunMainLoop.h"

namespace glowmark {
namespace {

namespace record = testing::codexRecord;

// The real /proc reader, counting how often it is asked.
class CountedOpenFiles final : public OpenFiles {
 public:
  FileWriters writers(std::string_view executable,
                      const std::function<bool(std::string_view path)>& wanted) override {
    ++scans;
    return real_.writers(executable, wanted);
  }
  int scans = 0;

 private:
  ProcOpenFiles real_;
};

TEST(TerminalChatsController, AWritersEndRequestsALocalRunAndASwitchRequestsOneToo) {
  testing::ControllerHarness harness({.openFiles = std::make_shared<ProcOpenFiles>(),
                                      .processExits = std::make_shared<PidfdProcessExits>()});
  testing::CodexFixture codex(harness.temp.path());
  const auto now = std::chrono::system_clock::now();
  const std::string path = codex.addThread("exec", {.originator = "codex_exec", .created = now}).string();
  codex.startTurn("exec", now);
  auto process = std::make_unique<testing::HoldingProcess>(harness.temp.path(), "codex",
                                                           std::vector<testing::HeldFile>{{path}});
  auto& controller = *harness.controller;
  controller.start();
  harness.settle();
  EXPECT_EQ(controller.localResult().detail, "Codex is closed.");
  EXPECT_TRUE(controller.followedChatWriters().empty());

  controller.setTerminalChats(TerminalChatsMode::watched);
  EXPECT_TRUE(controller.localRunning());
  harness.finishLocal();
  EXPECT_EQ(controller.localResult().activity, Activity::working);
  EXPECT_EQ(controller.localResult().detail, "Codex is closed.\nCodex terminal chats: working.");
  EXPECT_EQ(controller.followedChatWriters(), std::set<pid_t>{process->pid()});
  EXPECT_EQ(controller.monitor().activePaths(), std::set<std::string>{path});

  // Killed mid-turn: no record tells of it, only the process's end.
  process->stop();
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return harness.main->pending() > 0; }));
  harness.main->runAll();
  EXPECT_TRUE(controller.localRunning());
  harness.finishLocal();
  EXPECT_EQ(controller.localResult().detail, "Codex is closed.\nCodex terminal chats: idle.");
  EXPECT_TRUE(controller.followedChatWriters().empty());

  controller.setTerminalChats(TerminalChatsMode::ignored);
  harness.finishLocal();
  EXPECT_EQ(controller.localResult().detail, "Codex is closed.");
  controller.setTerminalChats(TerminalChatsMode::ignored);
  EXPECT_FALSE(controller.localRunning());
}

TEST(TerminalChatsController, AppendsAreReadWithoutAskingProcessesOrDatabasesAndANewChatIsFound) {
  const auto files = std::make_shared<CountedOpenFiles>();
  testing::ControllerHarness harness({.files = makeInotifyFileWatcher(),
                                      .openFiles = files,
                                      .processExits = std::make_shared<PidfdProcessExits>()});
  testing::CodexFixture codex(harness.temp.path());
  const auto now = std::chrono::system_clock::now();
  const std::string first = codex.addThread("one", {.originator = "codex_exec", .created = now}).string();
  codex.startTurn("one", now);
  const testing::HoldingProcess one(harness.temp.path(), "codex", {{first}});
  auto& controller = *harness.controller;
  controller.setTerminalChats(TerminalChatsMode::watched);
  // Steps the queues while the main loop delivers file events, until `done`.
  const auto until = [&](const std::function<bool()>& done) {
    return testing::runMainLoopUntil([&] {
      harness.settle();
      return done();
    });
  };
  ASSERT_TRUE(until([&] { return !controller.followedChatWriters().empty(); }));
  ASSERT_EQ(controller.localResult().detail, "Codex is closed.\nCodex terminal chats: working.");

  // Appends to the live chat: read at once, with neither a /proc scan nor a job for the worker.
  const int scans = files->scans;
  codex.appendRecord("one", record::taskComplete(now + std::chrono::seconds(1)));
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return controller.localResult().activity == Activity::idle; }));
  EXPECT_EQ(files->scans, scans);
  EXPECT_EQ(harness.local->pending(), 0u);

  // A second chat starts: its thread's row is a database event, which asks again and finds it live.
  const std::string second =
      codex.addThread("two", {.originator = "codex_exec", .created = now + std::chrono::seconds(2)}).string();
  const testing::HoldingProcess two(harness.temp.path(), "codex", {{second}});
  codex.startTurn("two", now + std::chrono::seconds(2));
  ASSERT_TRUE(until([&] { return controller.followedChatWriters().size() == 2; }));
  EXPECT_GT(files->scans, scans);
  EXPECT_EQ(controller.localResult().activity, Activity::working);
  EXPECT_EQ(controller.followedChatWriters(), (std::set<pid_t>{one.pid(), two.pid()}));
}

}  // namespace
}  // namespace glowmark
