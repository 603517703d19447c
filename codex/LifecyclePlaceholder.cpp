#include "codex/Lifecycle.h"

// Stands in until the rollout interpreter lands on this branch; removed by that merge.
namespace glowmark {
void Lifecycle::ingest(std::string_view) {}
}  // namespace glowmark
