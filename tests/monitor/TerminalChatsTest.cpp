// The controller with terminal chats watched: real /proc, real pidfds, real Codex folder; the main loop
// and the queues stepped by hand.
#include <gtest/gtest.h>

#include "platform/linux/PidfdProcessExits.h"
#include "platform/linux/ProcOpenFiles.h"
#include "tests/monitor/Harness.h"
#include "tests/support/CodexFixture.h"
#include "tests/support/HoldingProcess.h"
#include "tests/support/RunMainLoop.h"

namespace glowmark {
namespace {

namespace record = testing::codexRecord;

// Drives the controller over a real Codex folder and a real process holding a chat's file open.
// Switching terminal chats to watched requests a local run, and that run finds the writer and
// reports working. Killing the writer requests another run, which turns the chat idle. Switching
// back to ignored drops the terminal line, and a repeated switch to ignored requests no run.
TEST(TerminalChatsController, AWritersEndRequestsALocalRunAndASwitchRequestsOneToo) {
  testing::Harness harness({.openFiles = std::make_shared<ProcOpenFiles>(),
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
  // While terminal chats are not watched, the held file's writer is not followed, so only the
  // app's state shows.
  EXPECT_EQ(controller.localResult().detail, "Codex is closed.");
  EXPECT_TRUE(controller.followedChatWriters().empty());

  controller.setTerminalChats(TerminalChatsMode::watched);
  // The switch itself queues a local run; finishLocal carries it out.
  EXPECT_TRUE(controller.localRunning());
  harness.finishLocal();
  EXPECT_EQ(controller.localResult().activity, Activity::working);
  EXPECT_EQ(controller.localResult().detail, "Codex is closed.\nCodex terminal chats: working.");
  EXPECT_EQ(controller.followedChatWriters(), std::set<pid_t>{process->pid()});
  EXPECT_EQ(controller.monitor().activePaths, std::set<std::string>{path});

  // Killed mid-turn: no record tells of it, only the process's end.
  process->stop();
  // The process's end reaches the controller through its pidfd on the main loop; wait until that
  // work is posted, then run it.
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return harness.main->pending() > 0; }));
  harness.main->runAll();
  EXPECT_TRUE(controller.localRunning());
  harness.finishLocal();
  // No record marks the turn's end, so idle here comes only from the writer having gone.
  EXPECT_EQ(controller.localResult().detail, "Codex is closed.\nCodex terminal chats: idle.");
  EXPECT_TRUE(controller.followedChatWriters().empty());

  controller.setTerminalChats(TerminalChatsMode::ignored);
  harness.finishLocal();
  EXPECT_EQ(controller.localResult().detail, "Codex is closed.");
  // Setting the mode it already has must not start a run.
  controller.setTerminalChats(TerminalChatsMode::ignored);
  EXPECT_FALSE(controller.localRunning());
}

}  // namespace
}  // namespace glowmark
