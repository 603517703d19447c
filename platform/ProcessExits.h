#pragma once

#include <sys/types.h>

#include <functional>

#include "platform/Subscription.h"

namespace glowmark {

// Tells when a given process ends.
class ProcessExits {
 public:
  virtual ~ProcessExits() = default;
  // Calls `ended` once, on the main thread and never from inside this call, when process `pid` ends;
  // right away (on the next turn of the loop) when it has already ended or cannot be followed.
  // Ending the subscription before that means no call.
  virtual Subscription follow(pid_t pid, std::function<void()> ended) = 0;
};

}  // namespace glowmark
