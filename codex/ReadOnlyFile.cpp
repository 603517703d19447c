/*
 * Opens files read-only and reads them at chosen offsets, after checking they are regular files.
 * `regularFileStatus` checks a path, and `open` checks the descriptor it opened; both give a size
 * and a device-and-inode identity. `ReadOnlyFile` owns one descriptor, which moves to a new owner
 * and closes once.
 */
#include "codex/ReadOnlyFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <utility>

namespace glowmark {

namespace {

FileIdentity identityOf(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace

std::optional<FileStatus> regularFileStatus(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0)
    return std::nullopt;
  return FileStatus{identityOf(status), static_cast<std::uint64_t>(status.st_size)};
}

std::optional<ReadOnlyFile> ReadOnlyFile::open(const std::string& path) {
  // O_NONBLOCK keeps a FIFO at that path from blocking the open until some writer appears.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  // Wrapped before the checks so that a failed fstat or a non-regular file closes the descriptor
  // through the destructor.
  ReadOnlyFile file(fd);
  struct stat status {};
  // Checks the open descriptor rather than the path, so size and identity describe the file
  // actually opened.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) return std::nullopt;
  file.size_ = static_cast<std::uint64_t>(status.st_size);
  file.identity_ = identityOf(status);
  return file;
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), identity_(other.identity_) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    identity_ = other.identity_;
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  close();
}

std::optional<std::size_t> ReadOnlyFile::readAt(std::uint64_t offset, std::span<char> buffer) {
  // Larger offsets would turn negative as off_t, so they give none.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::nullopt;
  ssize_t count;
  do {
    count = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
  } while (count < 0 && errno == EINTR);
  if (count < 0) return std::nullopt;
  // May be shorter than the buffer; zero at end of file.
  return static_cast<std::size_t>(count);
}

void ReadOnlyFile::close() {
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace glowmark
