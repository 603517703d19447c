#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/Accessibility.h"
#include "platform/Executor.h"
#include "platform/FileWatcher.h"
#include "platform/OpenFiles.h"
#include "platform/ProcessExits.h"
#include "platform/Workspace.h"
#include "platform/WorkspaceNotifications.h"

namespace glowmark {

// Everything the monitor controller needs from the platform. The program passes the real ones; tests
// pass manual executors, an in-memory accessibility tree and their own listing.
struct MonitorServices {
  // True when every required service is there; a missing one is a wiring error of the caller.
  bool complete() const { return main && localQueue && controlsQueue && accessibility; }

  // The three executors and the accessibility service are required.
  std::shared_ptr<Executor> main;           // the main loop
  std::shared_ptr<Executor> localQueue;     // serial, runs local runs only
  std::shared_ptr<Executor> controlsQueue;  // serial, runs controls runs only
  std::shared_ptr<Accessibility> accessibility;
  std::function<std::vector<RunningApplication>()> runningApplications;
  std::shared_ptr<WorkspaceNotifications> workspace;  // null: no workspace notifications
  std::shared_ptr<FileWatcher> files;                 // null: no file watches
  std::shared_ptr<OpenFiles> openFiles;               // null: no terminal chat is ever live
  std::shared_ptr<ProcessExits> processExits;         // null: a chat writer's end goes unnoticed
};

}  // namespace glowmark
