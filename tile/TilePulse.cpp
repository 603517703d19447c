#include "tile/TilePulse.h"

#include <cmath>

namespace glowmark {

std::unique_ptr<TilePulse> TilePulse::start(const FrameTimerFactory& timers, FrameTick tick) {
  if (!timers || !tick) return nullptr;
  std::unique_ptr<FrameTimer> link = timers(std::move(tick));
  if (!link) return nullptr;
  return std::unique_ptr<TilePulse>(new TilePulse(std::move(link)));
}

double pulseBrightness(double seconds) {
  return 0.7 + 0.3 * std::cos(M_PI * seconds / 0.8);
}

}  // namespace glowmark
