#pragma once

#include <functional>

namespace glowmark {

using Job = std::function<void()>;

// Somewhere to run jobs: the main loop, a serial worker queue, or a test's manual queue.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post(Job job) = 0;
};

}  // namespace glowmark
