#pragma once

#include <memory>

#include "platform/Executor.h"

namespace glowmark {

// Posts jobs to the main loop (the default main context), which runs each after the poster has
// returned, in posting order. Posting is safe from any thread; the first call must be on the main thread.
std::shared_ptr<Executor> mainLoopExecutor();

}  // namespace glowmark
