#include "codex/Transcript.h"

#include "json/LineFraming.h"

namespace glowmark {

void Transcript::consume(std::string_view chunk, LinePadding padding) {
  // A line completed from `pending` lives in a string of its own, with no padding promised after it.
  frameLines(pending, chunk, [&](std::string_view line, bool fromChunk) {
    lifecycle.ingest(line, fromChunk ? padding : LinePadding::absent);
  });
}

}  // namespace glowmark
