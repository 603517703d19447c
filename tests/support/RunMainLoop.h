#pragma once

#include <chrono>
#include <functional>

namespace glowmark::testing {

// Runs the main loop (the default main context) until `done` holds, for at most `limit`. Returns
// whether `done` holds. The limit is a hard stop for a broken test, never a way to wait for something.
bool runMainLoopUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs every main-loop source that is ready now, without blocking.
void runReadyMainLoopSources();

}  // namespace glowmark::testing
