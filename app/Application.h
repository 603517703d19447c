#pragma once

#include <glib.h>

#include <functional>

#include "platform/linux/handles/GioHandles.h"

namespace glowmark {

// The program's main loop on the main thread. SIGINT and SIGTERM end it like the quit command.
class Application {
 public:
  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the loop until `terminate`; returns at once when it was asked to terminate before.
  void run();
  // Safe before `run` (a snapshot ends the program while launching) and from any main-loop callback.
  void terminate();
  std::function<void()> terminator() {
    return [this] { terminate(); };
  }

 private:
  GMainLoop* loop_;
  bool terminated_ = false;
  SourceHandle interruptSource_;
  SourceHandle terminateSource_;
};

// True when called on the process's first thread.
bool onMainThread();

}  // namespace glowmark
