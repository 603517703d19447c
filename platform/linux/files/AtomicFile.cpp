#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/linux/handles/FileDescriptor.h"

namespace glowmark {

namespace {

// Puts `temporary` in the place of `file` in one step. A rename over an existing file makes ext4 (its
// default auto_da_alloc) start writing the new file's data out at once, and deleting the old one frees
// its blocks (discarding them, where mounted so): for a report rewritten many times a second that is
// most of its cost. Exchanging the two names is just as atomic for readers, and the old file, unlinked
// right after, usually goes before any of it reached the disk. Where exchanging is not possible (no
// file there yet, a file system without it), a plain rename does the same.
bool replace(const std::string& temporary, const std::filesystem::path& file) {
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE) != 0)
    return ::rename(temporary.c_str(), file.c_str()) == 0;
  if (::unlink(temporary.c_str()) == 0 || errno != EISDIR) return true;
  // A folder was where the file goes, which a rename would have refused: put it back.
  const int refused = errno;
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE) != 0) return false;
  errno = refused;
  return false;
}

}  // namespace

std::optional<std::string> writeFileAtomically(const std::filesystem::path& file, std::string_view bytes) {
  std::string temporary = file.string() + ".XXXXXX";
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return "Could not create a file beside " + file.string() + ": " + std::strerror(errno);
  auto fail = [&](const char* what) -> std::optional<std::string> {
    const std::string reason = std::strerror(errno);
    fd.reset();
    ::unlink(temporary.c_str());
    return std::string(what) + " " + file.string() + ": " + reason;
  };
  // Readers must see the old or the new content, never a mix; surviving a power cut is not needed, so
  // there is no fsync to hold up the caller.
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t count = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return fail("Could not write");
    written += static_cast<std::size_t>(count);
  }
  // The file is world-readable whatever the mask: the report is there to be read by other programs.
  if (::fchmod(fd.get(), 0644) != 0) return fail("Could not set the mode of");
  // Closed by hand: a failing close can be the write's failure, on network file systems.
  if (::close(fd.release()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(temporary.c_str());
    return "Could not write " + file.string() + ": " + reason;
  }
  if (!replace(temporary, file)) {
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
