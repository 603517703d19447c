#pragma once

#include <chrono>
#include <memory>

#include "platform/Executor.h"
#include "platform/Subscription.h"

namespace glowmark {

// Posts jobs to the main loop (the default main context), which runs each after the poster has
// returned, in posting order. Posting is safe from any thread; the first call must be on the main thread.
std::shared_ptr<Executor> mainLoopExecutor();

// Runs `job` once on the main loop after `delay`, unless the subscription has ended by then. Main thread
// only. One timer that fires once: nothing here wakes the loop again.
Subscription runOnceAfter(std::chrono::milliseconds delay, Job job);

}  // namespace glowmark
