#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace glowmark {

// A running frame timer; destroying it stops the ticks, including one that is already due.
class FrameTimer {
 public:
  virtual ~FrameTimer() = default;
};

using FrameTick = std::function<void()>;

// Starts a frame timer that calls the tick on the main loop every `periodMicroseconds`; may give none
// (then nothing animates).
using FrameTimerFactory =
    std::function<std::unique_ptr<FrameTimer>(FrameTick, std::int64_t periodMicroseconds)>;

// One display refresh at 60 Hz, in microseconds.
inline constexpr std::int64_t framePeriodMicroseconds = 16'667;

// The first point of the grid anchor + k * period that lies strictly after `now`. A late tick skips the
// grid points it missed instead of running them back to back, and the phase stays tied to the anchor.
constexpr std::int64_t nextFrameTime(std::int64_t anchor, std::int64_t period, std::int64_t now) {
  if (period <= 0) return now;
  if (now < anchor) return anchor;
  return anchor + ((now - anchor) / period + 1) * period;
}

// The desktop's frame timer: a source on the calling thread's default main context, at 60 Hz unless told.
std::unique_ptr<FrameTimer> startFrameTimer(FrameTick tick,
                                            std::int64_t periodMicroseconds = framePeriodMicroseconds);

}  // namespace glowmark
