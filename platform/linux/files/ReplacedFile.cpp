#include "platform/ReplacedFile.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/AtomicFile.h"

namespace glowmark {
namespace {

bool writeFrom(int fd, std::string_view bytes) {
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t count =
        ::pwrite(fd, bytes.data() + written, bytes.size() - written, static_cast<off_t>(written));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    written += static_cast<std::size_t>(count);
  }
  return true;
}

std::string failure(const char* what, const std::filesystem::path& file) {
  return std::string(what) + " " + file.string() + ": " + std::strerror(errno);
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

ReplacedFile::ReplacedFile(std::filesystem::path path) : path_(std::move(path)) {}

ReplacedFile::~ReplacedFile() {
  dropSpare();
  if (current_) close(*current_);
}

void ReplacedFile::close(Held& held) {
  if (held.fd >= 0) ::close(held.fd);
  held.fd = -1;
}

void ReplacedFile::dropSpare() {
  if (!spare_) return;
  close(*spare_);
  ::unlink(spareName_.c_str());
  spare_.reset();
}

bool ReplacedFile::holds(const Held& held, const std::string& name, std::string_view bytes) {
  struct stat info {};
  return held.bytes && *held.bytes == bytes && ::lstat(name.c_str(), &info) == 0 &&
         info.st_dev == held.device && info.st_ino == held.inode && sameTime(info.st_mtim, held.changed) &&
         static_cast<std::size_t>(info.st_size) == bytes.size();
}

bool ReplacedFile::overwrite(Held& held, std::string_view bytes) {
  // A write lease is granted only while no other descriptor has the file open, so a reader that opened it
  // while it was in place keeps its old content whole. An open during the lease waits for its end; the
  // notice of that open comes as a signal whose default is to be ignored.
  if (::fcntl(held.fd, F_SETLEASE, F_WRLCK) != 0) return false;
  held.bytes.reset();
  struct stat info {};
  const bool written = writeFrom(held.fd, bytes) &&
                       ::ftruncate(held.fd, static_cast<off_t>(bytes.size())) == 0 &&
                       ::fstat(held.fd, &info) == 0;
  ::fcntl(held.fd, F_SETLEASE, F_UNLCK);
  if (!written) return false;
  held.changed = info.st_mtim;
  held.bytes.emplace(bytes);
  return true;
}

std::optional<std::string> ReplacedFile::createSpare(std::string_view bytes) {
  std::string name = path_.string() + ".XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return failure("Could not create a file beside", path_);
  struct stat info {};
  // The file is world-readable whatever the mask: the report is there to be read by other programs.
  if (!writeFrom(fd, bytes) || ::fchmod(fd, 0644) != 0 || ::fstat(fd, &info) != 0) {
    std::string error = failure("Could not write", path_);
    ::close(fd);
    ::unlink(name.c_str());
    return error;
  }
  (void)::fcntl(fd, F_SETSIG, SIGURG);
  spareName_ = std::move(name);
  spare_ = Held{.fd = fd,
                .device = info.st_dev,
                .inode = info.st_ino,
                .changed = info.st_mtim,
                .bytes = std::string(bytes)};
  return std::nullopt;
}

std::optional<std::string> ReplacedFile::write(std::string_view bytes) {
  // What a killed process left behind; this object's own file to keep does not exist yet.
  if (!cleared_) {
    removeInterruptedWrites(path_);
    cleared_ = true;
  }
  if (current_ && holds(*current_, path_.string(), bytes)) return std::nullopt;
  struct stat info {};
  const auto atItsName = [&](const Held& held) {
    return ::lstat(spareName_.c_str(), &info) == 0 && info.st_dev == held.device && info.st_ino == held.inode;
  };
  if (spare_ && !holds(*spare_, spareName_, bytes) && !(atItsName(*spare_) && overwrite(*spare_, bytes))) {
    dropSpare();
  }
  if (!spare_) {
    if (auto error = createSpare(bytes)) return error;
  }
  if (::renameat2(AT_FDCWD, spareName_.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE) != 0) {
    // No file there yet, or a file system that cannot exchange names: a plain rename does the same.
    if (::rename(spareName_.c_str(), path_.c_str()) != 0) {
      std::string error = failure("Could not replace", path_);
      dropSpare();
      return error;
    }
    if (current_) close(*current_);
    current_ = std::move(spare_);
    spare_.reset();
    return std::nullopt;
  }
  std::optional<Held> displaced = std::move(current_);
  current_ = std::move(spare_);
  spare_.reset();
  // What came out of place is written over next time when it is the file this object put there.
  if (displaced && atItsName(*displaced)) {
    spare_ = std::move(displaced);
    return std::nullopt;
  }
  if (displaced) close(*displaced);
  // Anything else (the first write's predecessor, a file put there meanwhile) goes, as a rename over it
  // would have removed it.
  if (::unlink(spareName_.c_str()) == 0 || errno != EISDIR) return std::nullopt;
  // A folder was where the file goes, which a rename would have refused: put it back.
  const int refused = errno;
  ::renameat2(AT_FDCWD, spareName_.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE);
  spare_ = std::move(current_);
  current_.reset();
  dropSpare();
  errno = refused;
  return failure("Could not replace", path_);
}

}  // namespace glowmark
