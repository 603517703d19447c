#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/Date.h"

namespace glowmark {

enum class RolloutQueryOutcome { connectionUnavailable, needsUpdate, complete, incomplete };

// Called once per row with a non-NULL rollout path, before the next row is fetched.
using RolloutVisitor = std::function<void(const std::string& path, std::int64_t byteOffset)>;

// One read-only query run over Codex's state databases in `home` (the ".codex" folder).
RolloutQueryOutcome readActiveRollouts(const std::filesystem::path& home, Date launch,
                                       const RolloutVisitor& visit);

}  // namespace glowmark
