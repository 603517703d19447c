/*
 * Checks the frame arithmetic of nextFrameTime. It checks that FrameTimer ticks arrive on the
 * thread running a private main context and stop once the timer is destroyed, even from its own
 * tick. It also checks that systemUptime reads the monotonic clock in seconds.
 */
#include "platform/FrameTimer.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <time.h>

#include <functional>
#include <memory>

#include "platform/SystemUptime.h"
#include "tests/support/MainContext.h"

namespace glowmark {
namespace {

TEST(FrameTimer, NextFrameSkipsMissedFramesAndKeepsThePhase) {
  struct Row {
    std::int64_t now, next;
  };
  constexpr std::int64_t anchor = 1000;
  constexpr std::int64_t period = 100;
  // With anchor 1000 and period 100, a time before the anchor gets the anchor itself. From the
  // anchor on, the next multiple strictly after now follows, so 1100 gives 1200 and 1750 skips the
  // missed frames to 1800.
  for (const Row row : {Row{500, 1000}, Row{1000, 1100}, Row{1099, 1100}, Row{1100, 1200}, Row{1101, 1200},
                        Row{1750, 1800}, Row{1'000'000, 1'000'100}}) {
    EXPECT_EQ(nextFrameTime(anchor, period, row.now), row.next) << row.now;
  }
}

class FrameTimerOnLoop : public ::testing::Test {
 protected:
  testing::PrivateMainContext loop_;
};

TEST_F(FrameTimerOnLoop, TicksArriveOnTheThreadsMainContext) {
  int ticks = 0;
  GThread* tickThread = nullptr;
  const std::unique_ptr<FrameTimer> timer = startFrameTimer([&] {
    ++ticks;
    tickThread = g_thread_self();
  });
  ASSERT_TRUE(timer);
  EXPECT_TRUE(loop_.runUntil([&] { return ticks >= 3; }));
  EXPECT_EQ(tickThread, g_thread_self());
}

TEST_F(FrameTimerOnLoop, DestroyingTheTimerCancelsATickAlreadyDue) {
  int ticks = 0;
  std::unique_ptr<FrameTimer> timer = startFrameTimer([&] { ++ticks; });
  ASSERT_TRUE(timer);
  // The timer is destroyed inside the loop's pause, when a tick may already be due, and that tick
  // must not run.
  ASSERT_TRUE(loop_.iterateWithPause([&] { timer.reset(); }));
  EXPECT_EQ(ticks, 0);
}

TEST_F(FrameTimerOnLoop, ATickMayDestroyItsOwnTimer) {
  int ticks = 0;
  std::unique_ptr<FrameTimer> timer;
  timer = startFrameTimer([&] {
    ++ticks;
    timer.reset();
  });
  ASSERT_TRUE(timer);
  ASSERT_TRUE(loop_.runUntil([&] { return ticks == 1; }));
  // A second timer proves the context keeps running; the first must not tick again meanwhile.
  int laterTicks = 0;
  const std::unique_ptr<FrameTimer> later = startFrameTimer([&] { ++laterTicks; });
  EXPECT_TRUE(loop_.runUntil([&] { return laterTicks >= 2; }));
  EXPECT_EQ(ticks, 1);
}

TEST(SystemUptime, ReadsTheMonotonicClockInSeconds) {
  timespec before{}, after{};
  clock_gettime(CLOCK_MONOTONIC, &before);
  const double uptime = systemUptime();
  clock_gettime(CLOCK_MONOTONIC, &after);
  // The microsecond margin covers rounding when nanoseconds are turned into a double.
  EXPECT_GE(uptime, static_cast<double>(before.tv_sec) + before.tv_nsec / 1e9 - 1e-6);
  EXPECT_LE(uptime, static_cast<double>(after.tv_sec) + after.tv_nsec / 1e9 + 1e-6);
}

}  // namespace
}  // namespace glowmark
