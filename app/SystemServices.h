#pragma once

#include <functional>

#include "app/AppDelegate.h"

namespace glowmark {

// The real services of this machine for the running program. Call on the main thread.
AppServices systemAppServices(Arguments arguments, std::function<void()> terminate);

// Routes diagnostics to the platform's debug log when the user asked for them. First thing in main.
void installDiagnostics();

}  // namespace glowmark
