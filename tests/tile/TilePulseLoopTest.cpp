/*
 * Runs a waiting tile's pulse on a private main loop, using the timer and clock from
 * systemTileEnvironment. It then checks that leaving waiting, or dropping the view, between loop
 * iterations while a tick may be due stops any further redraws.
 */
#include <gtest/gtest.h>

#include "tests/support/MainContext.h"
#include "tile/TileView.h"

namespace glowmark {
namespace {

// The view with the desktop's real frame timer and clock on a private main loop.
class TilePulseOnLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    view_ = TileView::create({128, 128}, systemTileEnvironment(nullptr));
    view_->onRedraw = [this] { ++redraws_; };
    Observation waiting = initialTileObservation();
    waiting.activity = Activity::waiting;
    view_->present(waiting);
    ASSERT_TRUE(view_->hasPulse());
    // Three redraws means one from present plus at least two from ticks, so the pulse is live; by
    // then brightness has moved below 1 but stays at or above 0.4.
    ASSERT_TRUE(loop_.runUntil([&] { return redraws_ >= 3; })) << "the pulse never ticked";
    EXPECT_LT(view_->brightness(), 1.0);
    EXPECT_GE(view_->brightness(), 0.4);
  }

  testing::PrivateMainContext loop_;
  std::shared_ptr<TileView> view_;
  int redraws_ = 0;
};

TEST_F(TilePulseOnLoop, LeavingWaitingCancelsATickAlreadyDue) {
  int afterPresent = 0;
  // The change happens in the pause between iterations; any redraw counted after it would come
  // from a tick that outlived the change.
  ASSERT_TRUE(loop_.iterateWithPause([&] {
    Observation idle = initialTileObservation();
    idle.activity = Activity::idle;
    view_->present(idle);
    afterPresent = redraws_;
  }));
  EXPECT_EQ(redraws_, afterPresent);
  EXPECT_EQ(view_->brightness(), 1.0);
  EXPECT_FALSE(view_->hasPulse());
}

TEST_F(TilePulseOnLoop, ViewGoneWhileATickIsDueEndsTheTicks) {
  int afterRelease = 0;
  ASSERT_TRUE(loop_.iterateWithPause([&] {
    // Releasing the only shared_ptr destroys the view, while redraws_ belongs to the fixture, so
    // any tick that still reached onRedraw would show up in the count.
    view_.reset();
    afterRelease = redraws_;
  }));
  EXPECT_EQ(redraws_, afterRelease);
}

}  // namespace
}  // namespace glowmark
