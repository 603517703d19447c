#pragma once

#include <functional>
#include <memory>

#include "app/AppDelegate.h"

namespace glowmark {

// The monitor controller of this machine for the Codex folder's monitor, as the application sees it.
std::shared_ptr<Monitoring> systemMonitoring(std::shared_ptr<SourceMonitor> monitor);

// The real services of this machine for the running program. Call on the main thread.
AppServices systemAppServices(Arguments arguments, std::function<void()> terminate);

// The one copy per session, for a monitoring launch (previews and snapshots do not count): it takes the
// program's name on the session bus, or, when another copy holds it, asks that one to show itself and
// says so in `anotherRuns`. `hold` keeps the name (empty without a session bus) and calls `activate` on
// the main loop when a later launch asks this copy to show itself.
struct SessionCopy {
  bool anotherRuns = false;
  std::shared_ptr<void> hold;
};
SessionCopy claimSessionCopy(const Arguments& arguments, std::function<void()> activate);

// Routes diagnostics to the platform's debug log when the user asked for them. First thing in main.
void installDiagnostics();

}  // namespace glowmark
