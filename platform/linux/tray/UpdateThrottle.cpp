#include "platform/linux/tray/UpdateThrottle.h"

namespace glowmark {

UpdateThrottle::Clock::duration UpdateThrottle::delayAt(Clock::time_point now) const {
  if (!lastSent_) return Clock::duration::zero();
  Clock::time_point due = *lastSent_ + interval_;
  // A clock read before the last send (callers may pass stale times) must not push the wait past one
  // interval.
  if (now < *lastSent_) return interval_;
  return now >= due ? Clock::duration::zero() : due - now;
}

}  // namespace glowmark
