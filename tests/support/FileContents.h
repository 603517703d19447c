#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace glowmark::testing {

// The whole file as bytes; empty when it cannot be read.
std::string fileContents(const std::filesystem::path& file);

// The bytes as the whole file, its folders made first. Throws when the file cannot be written, which fails
// the test that asked.
void writeFile(const std::filesystem::path& file, std::string_view bytes);

// The bytes added at the end of the file, which is made when missing. Throws when it cannot be written.
void appendToFile(const std::filesystem::path& file, std::string_view bytes);

}  // namespace glowmark::testing
