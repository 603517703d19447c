#include "platform/linux/workspace/ProgramExecutions.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace glowmark {

std::unique_ptr<ProgramExecutions> ProgramExecutions::open() {
  // Without CAP_SYS_ADMIN the kernel requires a notification group that reports file handles.
  FileDescriptor fd(
      ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_FID, O_RDONLY | O_CLOEXEC));
  if (!fd) return nullptr;
  return std::unique_ptr<ProgramExecutions>(new ProgramExecutions(std::move(fd)));
}

bool ProgramExecutions::mark(const DesktopPrograms& programs) {
  programs_ = programs;
  // Inode marks stay on the inode, also after its path names another file: dropped all at once.
  ::fanotify_mark(fd_.get(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
  // With nothing installed nothing is heard: an app is then known by its unit or launch environment
  // alone, and this covers none of those launches.
  coversAll_ = !programs_.empty();
  for (const DesktopProgram& program : programs_) {
    // A folder mark with FAN_EVENT_ON_CHILD covers the files directly in the folder, whichever inode they
    // have; the bundled agent in resources/ is not among them, nor is any other subfolder's file. A
    // program in a shared folder is marked alone, and its replacement (a rename over it) changes its
    // link count, which comes as FAN_ATTRIB.
    const int result =
        program.wholeFolder
            ? ::fanotify_mark(fd_.get(), FAN_MARK_ADD | FAN_MARK_ONLYDIR, FAN_OPEN_EXEC | FAN_EVENT_ON_CHILD,
                              AT_FDCWD, program.program.parent_path().c_str())
            : ::fanotify_mark(fd_.get(), FAN_MARK_ADD, FAN_OPEN_EXEC | FAN_ATTRIB | FAN_DELETE_SELF, AT_FDCWD,
                              program.program.c_str());
    // Refused on a file system without file handles, or gone since the entries were read.
    if (result != 0) coversAll_ = false;
  }
  return coversAll_;
}

bool ProgramExecutions::consumeEvents() {
  bool executed = false;
  bool replaced = false;
  char buffer[8192];
  // A burst of events (an app starting its helpers) leads to one report; the reads stop after a bounded
  // number so that the main loop is never held here, and the rest wait for the next turn.
  for (int reads = 0; reads < 64; ++reads) {
    const ssize_t count = ::read(fd_.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    // Events that carry a file handle have lengths that are not a multiple of 8, so the ones after them
    // are not aligned: each header is copied out rather than read in place.
    const auto size = static_cast<std::size_t>(count);
    for (std::size_t offset = 0; size - offset >= sizeof(fanotify_event_metadata);) {
      fanotify_event_metadata event{};
      std::memcpy(&event, buffer + offset, sizeof event);
      if (event.event_len < sizeof event || event.event_len > size - offset) break;
      offset += event.event_len;
      if (event.vers != FANOTIFY_METADATA_VERSION) continue;
      if ((event.mask & (FAN_OPEN_EXEC | FAN_Q_OVERFLOW)) != 0) executed = true;
      if ((event.mask & (FAN_ATTRIB | FAN_DELETE_SELF)) != 0) replaced = true;
    }
  }
  // Marking again costs a few system calls; an attribute change that replaced nothing leaves all as it was.
  if (replaced) mark(DesktopPrograms(programs_));
  return executed;
}

}  // namespace glowmark
