#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/FrameTimer.h"

namespace glowmark {

// The tile's breathing animation: one tick per frame period on the main loop while it exists and has a
// period. The view that owns it is its only owner; releasing it stops every further tick, even one already
// due.
class TilePulse {
 public:
  // None when the frame timer cannot be started; the tile then simply does not pulse. Without a period the
  // pulse exists but does not tick (nobody is shown the tile).
  static std::unique_ptr<TilePulse> start(
      const FrameTimerFactory& timers, FrameTick tick,
      std::optional<std::int64_t> periodMicroseconds = framePeriodMicroseconds);

  TilePulse(const TilePulse&) = delete;
  TilePulse& operator=(const TilePulse&) = delete;

  // Ticks at the new period from now on, or stops ticking for none.
  void setPeriod(std::optional<std::int64_t> periodMicroseconds);
  bool ticking() const { return link_ != nullptr; }

 private:
  TilePulse(FrameTimerFactory timers, FrameTick tick) : timers_(std::move(timers)), tick_(std::move(tick)) {}

  FrameTimerFactory timers_;
  FrameTick tick_;
  std::unique_ptr<FrameTimer> link_;
};

// The pulse's brightness `seconds` after the activity changed: 1.0 at the change, 0.4 at 0.8 s, back to
// 1.0 at 1.6 s.
double pulseBrightness(double seconds);

}  // namespace glowmark
