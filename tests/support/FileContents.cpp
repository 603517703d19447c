#include "tests/support/FileContents.h"

#include <fstream>
#include <sstream>

namespace glowmark::testing {

std::string fileContents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace glowmark::testing
