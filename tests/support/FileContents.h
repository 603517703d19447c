#pragma once

#include <filesystem>
#include <string>

namespace glowmark::testing {

// The whole file as bytes; empty when it cannot be read.
std::string fileContents(const std::filesystem::path& file);

}  // namespace glowmark::testing
