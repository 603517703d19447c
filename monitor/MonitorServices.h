#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "controls/Accessibility.h"
#include "platform/Executor.h"
#include "platform/FileWatcher.h"
#include "platform/Workspace.h"
#include "platform/WorkspaceNotifications.h"

namespace glowmark {

// Everything the monitor controller needs from the platform. The program passes the real ones; tests
// pass manual executors, an in-memory accessibility tree and their own listing.
struct MonitorServices {
  // The three executors are required.
  std::shared_ptr<Executor> main;                // the main loop
  std::shared_ptr<Executor> localQueue;          // serial, runs local runs only
  std::shared_ptr<Executor> controlsQueue;       // serial, runs controls runs only
  std::shared_ptr<Accessibility> accessibility;  // null: never trusted, nothing observed
  std::function<std::vector<RunningApplication>()> runningApplications;
  std::shared_ptr<WorkspaceNotifications> workspace;  // null: no workspace notifications
  std::shared_ptr<FileWatcher> files;                 // null: no file watches
};

// The real services: the GLib main loop, the two named worker queues, the Linux accessibility
// service, the /proc listing, the buses that exist and one inotify instance. Call on the main thread.
MonitorServices linuxMonitorServices();

}  // namespace glowmark
