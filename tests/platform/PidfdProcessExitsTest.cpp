#include "platform/linux/processes/PidfdProcessExits.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

#include "tests/support/HoldingProcess.h"
#include "tests/support/RunMainLoop.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

using testing::HoldingProcess;

TEST(PidfdProcessExits, ReportsTheEndOnceAndNeverFromInsideTheCall) {
  testing::TempFolder folder;
  auto process = std::make_unique<HoldingProcess>(folder.path(), "codex", std::vector<testing::HeldFile>{});
  const pid_t pid = process->pid();
  PidfdProcessExits exits;
  int ended = 0;
  int cancelled = 0;
  Subscription followed = exits.follow(pid, [&] { ++ended; });
  Subscription dropped = exits.follow(pid, [&] { ++cancelled; });
  dropped.reset();
  testing::runReadyMainLoopSources();
  EXPECT_EQ(ended, 0);
  process->stop();
  EXPECT_TRUE(testing::runMainLoopUntil([&] { return ended == 1; }));

  // Already gone: reported on the next turn of the loop.
  int late = 0;
  Subscription gone = exits.follow(pid, [&] { ++late; });
  EXPECT_EQ(late, 0);
  EXPECT_TRUE(testing::runMainLoopUntil([&] { return late == 1; }));
  testing::runReadyMainLoopSources();
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(late, 1);
  EXPECT_EQ(cancelled, 0);
}

// A process that is gone can still be followed: its end is reported like any other. Only a process that is
// there and yet cannot be followed gives nothing.
TEST(PidfdProcessExits, FollowsIfPossibleAProcessThatIsGone) {
  testing::TempFolder folder;
  auto process = std::make_unique<HoldingProcess>(folder.path(), "codex", std::vector<testing::HeldFile>{});
  const pid_t pid = process->pid();
  PidfdProcessExits exits;
  int ended = 0;
  std::optional<Subscription> running = exits.followIfPossible(pid, [&] { ++ended; });
  ASSERT_TRUE(running.has_value());
  process.reset();
  EXPECT_TRUE(testing::runMainLoopUntil([&] { return ended == 1; }));
  int late = 0;
  std::optional<Subscription> gone = exits.followIfPossible(pid, [&] { ++late; });
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(late, 0);
  EXPECT_TRUE(testing::runMainLoopUntil([&] { return late == 1; }));
}

}  // namespace
}  // namespace glowmark
