#include "app/TrayHostNotice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace glowmark {

TrayHostNotice::TrayHostNotice(const std::filesystem::path& runtimeFolder) {
  if (!runtimeFolder.empty()) marker_ = runtimeFolder / "glowmark-no-tray-told";
}

bool TrayHostNotice::claim() const {
  if (marker_.empty()) return true;
  // Made exclusively: of two programs asking at once, one is told the marker exists.
  const int fd = ::open(marker_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  return errno != EEXIST;
}

}  // namespace glowmark
