#pragma once

#include <optional>

#include "platform/ProcessExits.h"
#include "platform/linux/handles/FileDescriptor.h"

namespace glowmark {

// A pidfd per followed process, read by the GLib main loop of the default context.
class PidfdProcessExits final : public ProcessExits {
 public:
  Subscription follow(pid_t pid, std::function<void()> ended) override;
  // As `follow`, but nothing (and no call) when the process is there and yet cannot be followed (out of
  // descriptors, a kernel without pidfds): a caller that claims to hear every end must know it will not.
  std::optional<Subscription> followIfPossible(pid_t pid, std::function<void()> ended);

 private:
  // Follows the process of `fd`; without one, reports the end on the next turn of the loop.
  static Subscription start(FileDescriptor fd, std::function<void()> ended);
};

}  // namespace glowmark
