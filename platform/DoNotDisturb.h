#pragma once

#include <memory>

namespace glowmark {

// The desktop's "do not disturb": while it is on, nothing should pop up or sound. Followed through the
// desktop's own change signals, never asked for again and again; a desktop that does not answer counts
// as not holding anything back. Main loop only.
class DoNotDisturb {
 public:
  virtual ~DoNotDisturb() = default;
  // As last reported by the desktop.
  virtual bool active() const = 0;
};

// The session's notification server, GNOME's banner setting and the like.
std::shared_ptr<DoNotDisturb> makeDesktopDoNotDisturb();

}  // namespace glowmark
