#include "tests/support/Descriptors.h"

#include <filesystem>
#include <system_error>

namespace glowmark::testing {

std::multiset<std::string> openDescriptors() {
  std::multiset<std::string> targets;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    auto target = std::filesystem::read_symlink(entry.path(), error);
    // The iterator's own descriptor is gone by the time it is read; skip it.
    if (!error) targets.insert(target.string());
  }
  return targets;
}

}  // namespace glowmark::testing
