#pragma once

#include <chrono>
#include <optional>

namespace glowmark {

// Spaces updates at least one interval apart. It only answers questions; whoever asks owns the timer, so
// nothing ticks while there is nothing to send.
class UpdateThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit UpdateThrottle(Clock::duration interval) : interval_(interval) {}

  // How long an update that arrives now must wait; zero means it may go out at once.
  Clock::duration delayAt(Clock::time_point now) const;
  void sentAt(Clock::time_point now) { lastSent_ = now; }

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> lastSent_;
};

}  // namespace glowmark
