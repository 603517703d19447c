#include "platform/linux/processes/ProcOpenFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <optional>
#include <string>

#include "platform/linux/processes/ProcFiles.h"

namespace glowmark {
namespace {

constexpr std::string_view kDeleted = " (deleted)";

bool allDigits(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A link's target; none when it cannot be read, or is too long to be read whole.
std::optional<std::string_view> readLink(int dirFd, const char* name, std::array<char, PATH_MAX>& buffer) {
  const ssize_t length = ::readlinkat(dirFd, name, buffer.data(), buffer.size());
  if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
  return std::string_view(buffer.data(), static_cast<std::size_t>(length));
}

bool openForWriting(int pidFd, const char* fd) {
  const std::string path = std::string("fdinfo/") + fd;
  const FileDescriptor info(::openat(pidFd, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (info.get() < 0) return false;
  // "pos:" comes first and "flags:" second; both fit well within this.
  std::array<char, 256> text{};
  const ssize_t length = ::read(info.get(), text.data(), text.size());
  if (length <= 0) return false;
  return fdInfoOpenForWriting(std::string_view(text.data(), static_cast<std::size_t>(length)));
}

}  // namespace

bool fdInfoOpenForWriting(std::string_view fdinfo) {
  constexpr std::string_view kFlags = "flags:";
  std::size_t at = fdinfo.starts_with(kFlags) ? 0 : fdinfo.find("\nflags:");
  if (at == std::string_view::npos) return false;
  at += at == 0 ? kFlags.size() : kFlags.size() + 1;
  while (at < fdinfo.size() && (fdinfo[at] == '\t' || fdinfo[at] == ' ')) ++at;
  unsigned long flags = 0;
  bool digits = false;
  for (; at < fdinfo.size() && fdinfo[at] >= '0' && fdinfo[at] <= '7'; ++at) {
    flags = flags * 8 + static_cast<unsigned long>(fdinfo[at] - '0');
    digits = true;
  }
  if (!digits || (at < fdinfo.size() && fdinfo[at] != '\n')) return false;
  const unsigned long mode = flags & O_ACCMODE;
  return mode == O_WRONLY || mode == O_RDWR;
}

bool executableNamed(std::string_view link, std::string_view name) {
  if (link.ends_with(kDeleted)) link.remove_suffix(kDeleted.size());
  const std::size_t slash = link.rfind('/');
  if (slash == std::string_view::npos) return false;
  return link.substr(slash + 1) == name;
}

std::optional<pid_t> statParent(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // ") S 1234 ...": the state, then the parent.
  std::string_view rest = stat.substr(close + 1);
  if (!rest.starts_with(' ')) return std::nullopt;
  rest.remove_prefix(1);
  const std::size_t state = rest.find(' ');
  if (state == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(state + 1);
  return proc::parseInteger<pid_t>(rest.substr(0, rest.find(' ')));
}

std::vector<pid_t> ProcOpenFiles::ancestors(pid_t process) {
  // Deeper trees than this are no app's: the chain stops rather than follow a loop a reused pid made.
  constexpr std::size_t kMaxDepth = 64;
  std::vector<pid_t> chain;
  std::string stat;
  for (pid_t current = process; chain.size() < kMaxDepth;) {
    const std::string path = proc_.string() + "/" + std::to_string(current) + "/stat";
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file || !proc::readAll(file.get(), stat)) break;
    const std::optional<pid_t> parent = statParent(stat);
    if (!parent || *parent <= 0) break;
    chain.push_back(*parent);
    current = *parent;
  }
  return chain;
}

FileWriters ProcOpenFiles::writers(std::string_view executable,
                                   const std::function<bool(std::string_view path)>& wanted) {
  FileWriters found;
  const FileDescriptor procFd(::open(proc_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (procFd.get() < 0) return found;
  const proc::Directory processes = proc::openDirectory(FileDescriptor(::dup(procFd.get())));
  if (processes.get() == nullptr) return found;
  const uid_t user = ::getuid();
  std::array<char, PATH_MAX> buffer;
  std::string path;
  while (const dirent* entry = ::readdir(processes.get())) {
    const std::string_view pidName = entry->d_name;
    if (!allDigits(pidName)) continue;
    // The executable first: one call per process, and it already fails for most other users' ones.
    path.assign(pidName).append("/exe");
    const auto exe = readLink(procFd.get(), path.c_str(), buffer);
    if (!exe || !executableNamed(*exe, executable)) continue;
    // Opened once, so that every later read is about this very process, even if its number is reused.
    const FileDescriptor pidFd(::openat(procFd.get(), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat owner {};
    if (pidFd.get() < 0 || ::fstat(pidFd.get(), &owner) != 0 || owner.st_uid != user) continue;
    const proc::Directory fds =
        proc::openDirectory(FileDescriptor(::openat(pidFd.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (fds.get() == nullptr) continue;
    const int fdsFd = ::dirfd(fds.get());
    pid_t pid = 0;
    for (const char c : pidName) pid = pid * 10 + (c - '0');
    while (const dirent* fd = ::readdir(fds.get())) {
      if (!allDigits(fd->d_name)) continue;
      const auto target = readLink(fdsFd, fd->d_name, buffer);
      // A deleted file is named with " (deleted)" appended: no path reaches it any more.
      if (!target || !target->starts_with('/') || target->ends_with(kDeleted) || !wanted(*target)) continue;
      std::string file(*target);
      if (openForWriting(pidFd.get(), fd->d_name)) found[std::move(file)].insert(pid);
    }
  }
  return found;
}

}  // namespace glowmark
