#pragma once

namespace glowmark {

// Seconds on a clock that only moves forwards and ignores changes of the wall clock.
double systemUptime();

}  // namespace glowmark
