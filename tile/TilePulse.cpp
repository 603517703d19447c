/*
 * Starts the pulse's frame timer through the injected factory and gives its brightness curve; a
 * pulse holds at most one timer, replaced whenever the period changes.
 */
#include "tile/TilePulse.h"

#include <cmath>

namespace glowmark {

std::unique_ptr<TilePulse> TilePulse::start(const FrameTimerFactory& timers, FrameTick tick,
                                            std::optional<std::int64_t> periodMicroseconds) {
  if (!timers || !tick) return nullptr;
  std::unique_ptr<TilePulse> pulse(new TilePulse(timers, std::move(tick)));
  if (periodMicroseconds) {
    pulse->setPeriod(periodMicroseconds);
    // A period was asked for but the factory gave no timer, so no pulse is returned.
    if (!pulse->ticking()) return nullptr;
  }
  return pulse;
}

void TilePulse::setPeriod(std::optional<std::int64_t> periodMicroseconds) {
  // The old timer goes first, so two never tick at once.
  link_.reset();
  if (periodMicroseconds) link_ = timers_(tick_, *periodMicroseconds);
}

double pulseBrightness(double seconds) {
  // cos(π·t/0.8) runs from 1 at 0 s to −1 at 0.8 s, so 0.7 + 0.3·cos spans 1.0 down to 0.4.
  return 0.7 + 0.3 * std::cos(M_PI * seconds / 0.8);
}

}  // namespace glowmark
