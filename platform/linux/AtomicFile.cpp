#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

namespace glowmark {

namespace {

constexpr mode_t fileMode = 0644;

// The process's file mode creation mask, read once without setting it (umask() sets it for every thread
// at once). The program never changes its mask. Unknown, it is taken to clear every bit, so that the
// mode is always set explicitly.
mode_t creationMask() {
  static const mode_t mask = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      // "Umask:\t0022", since Linux 4.7.
      if (line.starts_with("Umask:")) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
    return static_cast<mode_t>(0777);
  }();
  return mask;
}

// Creates "<file>.XXXXXX" (six letters or digits, the names removeInterruptedWrites looks for) with the
// final mode where the mask leaves it whole, which saves setting it afterwards.
int createTemporary(const std::filesystem::path& file, std::string& temporary) {
  static constexpr std::string_view letters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = file.string() + ".";
    for (int i = 0; i < 6; ++i) temporary += letters[pick(random)];
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

std::optional<std::string> writeFileAtomically(const std::filesystem::path& file, std::string_view bytes) {
  std::string temporary;
  const int fd = createTemporary(file, temporary);
  if (fd < 0) return "Could not create a file beside " + file.string() + ": " + std::strerror(errno);
  auto fail = [&](const char* what) -> std::optional<std::string> {
    const std::string reason = std::strerror(errno);
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::string(what) + " " + file.string() + ": " + reason;
  };
  // Readers must see the old or the new content, never a mix; surviving a power cut is not needed, so
  // there is no fsync to hold up the caller.
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return fail("Could not write");
    written += static_cast<std::size_t>(count);
  }
  // The file is world-readable whatever the mask: the report is there to be read by other programs.
  if ((creationMask() & fileMode) != 0 && ::fchmod(fd, fileMode) != 0)
    return fail("Could not set the mode of");
  if (::close(fd) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(temporary.c_str());
    return "Could not write " + file.string() + ": " + reason;
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(temporary.c_str());
    return "Could not replace " + file.string() + ": " + reason;
  }
  return std::nullopt;
}

void removeInterruptedWrites(const std::filesystem::path& file) {
  const std::string prefix = file.filename().string() + ".";
  std::error_code error;
  std::filesystem::directory_iterator entries(file.parent_path().empty() ? "." : file.parent_path(), error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    const bool temporaryName =
        std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    std::error_code kindError;
    // A link or a folder of that name is nothing a write of ours leaves.
    if (!temporaryName || !entries->is_regular_file(kindError) || entries->is_symlink(kindError)) continue;
    std::error_code removeError;
    std::filesystem::remove(entries->path(), removeError);
  }
}

}  // namespace glowmark
