#pragma once

#include <utility>

#include "platform/Diagnostics.h"

namespace glowmark {

// Runs the part of a C callback (GLib source, bus signal or reply) that reaches program code. Nothing may
// unwind into C, so a failure is diagnosed as `what` and the callback goes on as if the event had not
// come: the next one finds the program as it was.
template <typename Body>
void atCallbackBoundary(const char* what, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    diagnoseCaught(what);
  }
}

}  // namespace glowmark
