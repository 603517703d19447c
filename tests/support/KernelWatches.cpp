/*
 * Counts the current process's inotify watches by finding its inotify descriptors in /proc/self/fd
 * and counting the watch lines in each one's fdinfo.
 */
#include "tests/support/KernelWatches.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace glowmark::testing {

std::size_t kernelWatchCount() {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    // A descriptor whose link cannot be read yields an empty path here and is skipped.
    if (std::filesystem::read_symlink(entry.path(), error).string() != "anon_inode:inotify") continue;
    // fdinfo lists one "inotify wd:..." line per kernel watch.
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) count += line.starts_with("inotify wd:") ? 1 : 0;
  }
  return count;
}

}  // namespace glowmark::testing
