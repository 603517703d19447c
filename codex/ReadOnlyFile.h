#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace glowmark {

// Which file a path led to when it was opened: a new inode at the same path is another file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The file at `path` now, without opening it; nothing when it is not a regular file.
struct FileStatus {
  FileIdentity identity;
  std::uint64_t size = 0;
};
std::optional<FileStatus> regularFileStatus(const std::string& path);

// The file operations tailing needs (open, end offset, positioned read, close) over one POSIX
// descriptor. Only ever opens for reading; the descriptor closes with the object on every path.
class ReadOnlyFile {
 public:
  // Regular files only: a directory, FIFO or device in place of a rollout is a failure, never a hang.
  static std::optional<ReadOnlyFile> open(const std::string& path);

  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  // The file's size, taken by the same fstat that checked its type at open: one system call fewer per
  // followed rollout, and a file that grows afterwards is still read to its real end by `read`.
  std::optional<std::uint64_t> endOffset() const { return size_; }
  // From that same fstat.
  FileIdentity identity() const { return identity_; }
  // Up to `buffer.size()` bytes from `offset`; 0 at the end of the file, none on failure. Positioned, so
  // a descriptor kept between reads needs no seek.
  std::optional<std::size_t> readAt(std::uint64_t offset, std::span<char> buffer);
  // Close errors are ignored: the descriptor is gone either way.
  void close();

 private:
  explicit ReadOnlyFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
  FileIdentity identity_;
};

}  // namespace glowmark
