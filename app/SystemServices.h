#pragma once

#include <functional>
#include <memory>

#include "app/AppDelegate.h"

namespace glowmark {

// The monitor controller of this machine for the Codex folder's monitor, as the application sees it.
std::shared_ptr<Monitoring> systemMonitoring(std::shared_ptr<SourceMonitor> monitor);

// The real services of this machine for the running program. Call on the main thread.
AppServices systemAppServices(Arguments arguments, std::function<void()> terminate);

// Routes diagnostics to the platform's debug log when the user asked for them. First thing in main.
void installDiagnostics();

}  // namespace glowmark
