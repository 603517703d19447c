#pragma once

#include <chrono>
#include <functional>

namespace glowmark {

using Job = std::function<void()>;

// Somewhere to run jobs: the main loop, a serial worker queue, or a test's manual queue.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post(Job job) = 0;
  // Runs `job` once, `delay` from now (a one-shot timeout, never a repeating one). An executor without a
  // clock of its own, a worker queue, runs it as an ordinary job.
  virtual void postAfter(std::chrono::milliseconds delay, Job job) {
    (void)delay;
    post(std::move(job));
  }
};

}  // namespace glowmark
