#pragma once

#include <memory>

#include "platform/Executor.h"

namespace glowmark {

// Posts each job as a one-shot source to the main loop (the default main context), which runs it after
// the poster has returned, in posting order. Safe to call from any thread.
std::shared_ptr<Executor> mainLoopExecutor();

}  // namespace glowmark
