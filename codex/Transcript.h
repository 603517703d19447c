#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "codex/Lifecycle.h"
#include "json/LinePadding.h"

namespace glowmark {

// What is known of one rollout file between evaluations.
struct Transcript {
  std::uint64_t offset = 0;
  std::string pending;  // bytes after the last line feed; never holds a line feed between calls
  Lifecycle lifecycle;

  // Appends the chunk to `pending` and interprets every line that is now complete. A chunk followed by
  // kLinePadding readable bytes of its buffer lets its lines be parsed in place.
  void consume(std::string_view chunk, LinePadding padding = LinePadding::absent);
};

}  // namespace glowmark
