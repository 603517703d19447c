#pragma once

#include <optional>
#include <string_view>

#include "json/LinePadding.h"

namespace glowmark {

// What a fast first pass over a rollout line found out: whether it is strict JSON, and the members the
// lifecycle reads first, so that most lines never need a full parse with its copies of every string.
struct RecordScan {
  bool object = false;  // the top is an object
  // A member below was written with escapes; only the full parser can read the line's members then.
  bool escaped = false;
  // Some string of the line, anywhere, has a \u escape: without one, every string's letters are written
  // as themselves, so a plain search of the line finds them.
  bool unicodeEscapes = false;
  // Members of the top-level object, when they are strings (the last of duplicates counts).
  std::optional<std::string_view> type;
  std::optional<std::string_view> timestamp;
  bool payloadObject = false;
  // Members of the top-level "payload" object, when they are strings.
  std::optional<std::string_view> payloadType;
  std::optional<std::string_view> name;
  std::optional<std::string_view> callId;
  std::optional<std::string_view> role;
  std::optional<std::string_view> originator;
};

// Which code checks strings: the widest this processor runs, or the baseline of its architecture (so that
// tests on any machine can hold the two to the same results).
enum class StringKernel { widest, baseline };

// Reads `line` with the same acceptance as json::withDocument: strict JSON (RFC 8259, valid UTF-8) with
// an object or an array at the top. None when the line is anything else. The texts point into `line`.
[[nodiscard]] std::optional<RecordScan> scanRecord(std::string_view line,
                                                   LinePadding padding = LinePadding::absent,
                                                   StringKernel kernel = StringKernel::widest);

}  // namespace glowmark
