#include "codex/Transcript.h"

#include "codex/LineFraming.h"

namespace glowmark {

void Transcript::consume(std::string_view chunk) {
  frameLines(pending, chunk, [this](std::string_view line) { lifecycle.ingest(line); });
}

}  // namespace glowmark
