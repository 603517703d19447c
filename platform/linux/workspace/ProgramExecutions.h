#pragma once

#include <memory>
#include <utility>

#include "platform/linux/desktop/XdgDesktopPrograms.h"
#include "platform/linux/handles/FileDescriptor.h"

namespace glowmark {

// Execs of the installed apps' programs, heard through fanotify. The kernel offers fanotify to ordinary
// users from 5.13 on, for inode marks and notification only, and then names no process: an event says
// that one of the programs was started, not which process runs it.
class ProgramExecutions {
 public:
  // The fanotify group, or null when the kernel refuses it to this process.
  static std::unique_ptr<ProgramExecutions> open();
  ~ProgramExecutions() = default;
  ProgramExecutions(const ProgramExecutions&) = delete;
  ProgramExecutions& operator=(const ProgramExecutions&) = delete;

  // Replaces the marks with those for `programs`: the folder of a whole-folder program, for an exec of any
  // file directly in it (also one that a package update puts there later), and any other program
  // itself, marked again when it is replaced. Whether there was a program and every one was marked.
  bool mark(const DesktopPrograms& programs);
  // Whether the last `mark` (or the marking again after a replacement) marked every program.
  bool coversAll() const { return coversAll_; }

  // For the main loop's watch: readable when events are queued.
  int descriptor() const { return fd_.get(); }
  // Reads the queued events, a bounded number per call; whether one was an exec of a marked program (or
  // the queue overflowed, which may have hidden one).
  bool consumeEvents();

 private:
  explicit ProgramExecutions(FileDescriptor fd) : fd_(std::move(fd)) {}

  FileDescriptor fd_;
  DesktopPrograms programs_;
  bool coversAll_ = false;
};

}  // namespace glowmark
