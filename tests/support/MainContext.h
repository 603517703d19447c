#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace glowmark::testing {

// A fresh GLib main context, the thread's default while this object lives: sources that attach to "the
// main loop" during a test attach here, and the test runs the loop itself.
class PrivateMainContext {
 public:
  PrivateMainContext();
  ~PrivateMainContext();
  PrivateMainContext(const PrivateMainContext&) = delete;
  PrivateMainContext& operator=(const PrivateMainContext&) = delete;

  GMainContext* get() const { return context_; }

  // Runs the loop until `done` holds or the hard deadline passes; gives `done()` at the end.
  bool runUntil(const std::function<bool()>& done, std::chrono::seconds deadline = std::chrono::seconds(10));

  // One iteration taken apart: waits until some source is ready, runs `beforeDispatch`, then dispatches
  // what was found ready. Lets a test act between "an event is due" and "its handler runs". False when
  // nothing became ready before the deadline.
  bool iterateWithPause(const std::function<void()>& beforeDispatch,
                        std::chrono::seconds deadline = std::chrono::seconds(10));

 private:
  GMainContext* context_;
};

}  // namespace glowmark::testing
