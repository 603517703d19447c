#pragma once

#include "platform/ProcessExits.h"

namespace glowmark {

// A pidfd per followed process, read by the GLib main loop of the default context.
class PidfdProcessExits final : public ProcessExits {
 public:
  Subscription follow(pid_t pid, std::function<void()> ended) override;
};

}  // namespace glowmark
