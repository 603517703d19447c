#pragma once

#include <functional>

#include "app/AppDelegate.h"

namespace glowmark {

// The real services of this machine for the running program. Call on the main thread.
AppServices systemAppServices(Arguments arguments, std::function<void()> terminate);

}  // namespace glowmark
