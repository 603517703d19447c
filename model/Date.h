#pragma once

#include <chrono>

namespace glowmark {

// A point in time; system_clock on Linux counts nanoseconds, finer than any date we read.
using Date = std::chrono::system_clock::time_point;

}  // namespace glowmark
