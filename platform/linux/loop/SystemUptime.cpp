/*
 * Gives monotonic-clock time in seconds, with nanoseconds kept as the fraction.
 */
#include "platform/SystemUptime.h"

#include <time.h>

namespace glowmark {

double systemUptime() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace glowmark
