#pragma once

#include <memory>

#include "platform/FrameTimer.h"

namespace glowmark {

// The tile's breathing animation: one tick per display refresh on the main loop while it exists. The view
// that owns it is its only owner; releasing it stops every further tick, even one already due.
class TilePulse {
 public:
  // None when the frame timer cannot be started; the tile then simply does not pulse.
  static std::unique_ptr<TilePulse> start(const FrameTimerFactory& timers, FrameTick tick);

  TilePulse(const TilePulse&) = delete;
  TilePulse& operator=(const TilePulse&) = delete;

 private:
  explicit TilePulse(std::unique_ptr<FrameTimer> link) : link_(std::move(link)) {}

  std::unique_ptr<FrameTimer> link_;
};

// The pulse's brightness `seconds` after the activity changed: 1.0 at the change, 0.4 at 0.8 s, back to
// 1.0 at 1.6 s.
double pulseBrightness(double seconds);

}  // namespace glowmark
