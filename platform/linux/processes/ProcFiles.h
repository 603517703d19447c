#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux/handles/FileDescriptor.h"

// Small helpers for reading /proc and cgroupfs, shared by the listings.
namespace glowmark::proc {

template <typename Integer>
std::optional<Integer> parseInteger(std::string_view text) {
  Integer value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// An owned directory stream, closed on destruction.
struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

// A directory stream over `fd`, which it then owns; null (and `fd` closed) when that is no directory.
inline Directory openDirectory(FileDescriptor fd) {
  Directory directory(fd ? ::fdopendir(fd.get()) : nullptr);
  if (directory) static_cast<void>(fd.release());
  return directory;
}

// Whole contents of a small file from an open descriptor. /proc files report no size; the ones read here
// produce their whole text in one read when the buffer is large enough, so a short read is the end (and
// spares a second system call per file, which matters with hundreds of processes). The buffer is reused
// across calls so that a scan does not allocate for each file.
inline bool readAll(int fd, std::string& contents) {
  constexpr std::size_t chunk = 16384;
  contents.clear();
  std::size_t size = 0;
  while (true) {
    if (contents.size() < size + chunk) contents.resize(size + chunk);
    const ssize_t count = ::read(fd, contents.data() + size, contents.size() - size);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    size += static_cast<std::size_t>(count);
    if (size < contents.size()) break;
  }
  contents.resize(size);
  return true;
}

inline bool readAt(int folder, const char* name, std::string& contents) {
  const FileDescriptor file(::openat(folder, name, O_RDONLY | O_CLOEXEC));
  return file && readAll(file.get(), contents);
}

// The target of a link such as /proc/PID/exe, relative to `folder`; absent when it cannot be read.
inline std::optional<std::string> linkTarget(int folder, const char* name) {
  char buffer[4096];
  const ssize_t count = ::readlinkat(folder, name, buffer, sizeof buffer);
  if (count <= 0 || static_cast<std::size_t>(count) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(count));
}

}  // namespace glowmark::proc
