#pragma once

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <string_view>

namespace glowmark {

// Where the program says why it shows what it shows: caught failures, each evaluation and its outcome,
// each watch change. The program keeps no log, so by default this goes nowhere; the composition root
// installs the platform's debug log once at start-up, before any worker thread runs, and only when the user
// asked for it, so that nobody pays for texts nobody reads. Callable from any thread.
using DiagnosticSink = void (*)(std::string_view line);

inline std::atomic<DiagnosticSink> diagnosticSink{nullptr};

// A printf-style line, built only when someone listens. Allocates nothing and throws nothing; a line
// longer than a kilobyte is cut.
[[gnu::format(printf, 1, 2)]] inline void diagnose(const char* format, ...) noexcept {
  const DiagnosticSink sink = diagnosticSink.load(std::memory_order_relaxed);
  if (sink == nullptr) return;
  char line[1024];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (length > 0) sink(std::string_view(line, std::min(static_cast<std::size_t>(length), sizeof line - 1)));
}

// Only inside a catch block: says that `what` failed and with which exception. Allocates nothing and
// throws nothing, since the failure caught may be running out of memory.
inline void diagnoseCaught(const char* what) noexcept {
  const DiagnosticSink sink = diagnosticSink.load(std::memory_order_relaxed);
  if (sink == nullptr) return;
  const char* reason = "an exception of unknown type";
  try {
    throw;
  } catch (const std::exception& failure) {
    reason = failure.what();
  } catch (...) {
    // Not a std::exception: the default reason stands.
  }
  diagnose("%s failed: %s", what, reason);
}

}  // namespace glowmark
