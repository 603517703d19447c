#pragma once

#include <optional>
#include <string>
#include <vector>

namespace glowmark {

// Runs a program found on PATH with exactly these arguments (no shell ever reads them) and waits for it.
// Its standard output when it exits with 0; absent when it cannot start or fails.
std::optional<std::string> runFixedCommand(const std::vector<std::string>& arguments);

}  // namespace glowmark
