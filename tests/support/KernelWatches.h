#pragma once

#include <cstddef>

namespace glowmark::testing {

// The number of kernel inotify watches this process holds, over all its inotify instances.
std::size_t kernelWatchCount();

}  // namespace glowmark::testing
