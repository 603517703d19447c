#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <span>

namespace glowmark {

// The top-level windows of an EWMH window manager on the X server of $DISPLAY.
class X11Windows {
 public:
  using WindowId = unsigned long;

  // Absent without an X server to reach.
  static std::unique_ptr<X11Windows> connect();
  ~X11Windows();
  X11Windows(const X11Windows&) = delete;
  X11Windows& operator=(const X11Windows&) = delete;

  // The managed window (_NET_CLIENT_LIST) whose _NET_WM_PID is the first of `pids` that has one, so the
  // nearest process of a lineage wins.
  std::optional<WindowId> windowOf(std::span<const pid_t> pids) const;
  // Asks the window manager to raise and focus `window` (_NET_ACTIVE_WINDOW, as a pager asks, stamped
  // with the server's time now, which is never before the user's last input).
  bool activate(WindowId window) const;
  // The process that owns a window, from its _NET_WM_PID.
  std::optional<pid_t> processOf(WindowId window) const;
  // The window the window manager reports as active.
  std::optional<WindowId> activeWindow() const;

 private:
  struct Connection;
  explicit X11Windows(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

}  // namespace glowmark
