#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/linux/handles/FileDescriptor.h"
#include "platform/linux/handles/GioHandles.h"

namespace glowmark {

// Which of the two filters `openExecEventSocket` sets; both unless a test compares them.
struct ExecEventFilters {
  bool kernel = true;  // the event set in the listen request, taken by kernels from 6.6
  bool socket = true;  // a socket filter, on any kernel
};

// A non-blocking socket joined to the kernel's process connector, on which only exec events arrive:
// the kernel multicasts every process event of the machine, and the filters drop the others before they
// are queued, so they never wake the program. None when the kernel refuses the connector or it cannot be
// opened, and outside the initial user and PID namespaces, where the kernel takes the listen request
// without a word and sends nothing. Closing it (or PROC_CN_MCAST_IGNORE) stops the events.
FileDescriptor openExecEventSocket(ExecEventFilters filters = {});

// What one turn of the main loop read from the connector.
struct ExecBurst {
  std::span<const std::int32_t> processes;  // the processes that exec'd, in order
  bool lost = false;                        // the kernel dropped events it could not queue
};

// The kernel's process connector, read on the main loop of the default context. Destroying it stops the
// source, tells the kernel to stop, and closes the socket; no call comes after.
class ProcessConnector {
 public:
  // Called once per wake with everything read; never when nothing was.
  using Handler = std::function<void(const ExecBurst& burst)>;
  // Null when the connector is refused (see openExecEventSocket).
  static std::unique_ptr<ProcessConnector> open(Handler handler);
  ~ProcessConnector();
  ProcessConnector(const ProcessConnector&) = delete;
  ProcessConnector& operator=(const ProcessConnector&) = delete;

 private:
  ProcessConnector(FileDescriptor fd, Handler handler);
  static gboolean onReadable(gint fd, GIOCondition, gpointer self);

  FileDescriptor fd_;
  Handler handler_;
  // Last, so it goes first: no dispatch reaches a half-destroyed connector.
  SourceHandle source_;
};

}  // namespace glowmark
