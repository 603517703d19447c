/*
 * Reads, writes and appends whole files as raw bytes for test data; both writers go through put,
 * which throws on failure.
 */
#include "tests/support/FileContents.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace glowmark::testing {

namespace {

void put(const std::filesystem::path& file, std::string_view bytes, std::ios::openmode mode) {
  std::ofstream out(file, std::ios::binary | mode);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Checked after close, so a failure to open, write or flush all show up as one error.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

std::string fileContents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void writeFile(const std::filesystem::path& file, std::string_view bytes) {
  // A bare file name has no parent folder, so creating one is skipped.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  put(file, bytes, std::ios::trunc);
}

void appendToFile(const std::filesystem::path& file, std::string_view bytes) {
  put(file, bytes, std::ios::app);
}

}  // namespace glowmark::testing
