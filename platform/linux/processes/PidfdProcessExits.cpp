#include "platform/linux/processes/PidfdProcessExits.h"

#include <glib-unix.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "platform/Diagnostics.h"
#include "platform/linux/handles/FileDescriptor.h"
#include "platform/linux/handles/GioHandles.h"

namespace glowmark {
namespace {

// Owned by its source: freed, and its pidfd closed, once the source is destroyed.
struct Follow {
  FileDescriptor fd;
  std::function<void()> ended;
};

gboolean report(gpointer data) {
  auto* follow = static_cast<Follow*>(data);
  // Once only: the pidfd stays readable after the end.
  if (auto ended = std::exchange(follow->ended, nullptr)) {
    try {
      ended();
    } catch (...) {
      diagnoseCaught("a process exit handler");
      // Nothing may cross into GLib; a failed handler only loses this one report.
    }
  }
  return G_SOURCE_REMOVE;
}

gboolean reportReadable(gint, GIOCondition, gpointer data) {
  return report(data);
}

}  // namespace

Subscription PidfdProcessExits::follow(pid_t pid, std::function<void()> ended) {
  return start(FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))), std::move(ended));
}

std::optional<Subscription> PidfdProcessExits::followIfPossible(pid_t pid, std::function<void()> ended) {
  FileDescriptor fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd && errno != ESRCH) return std::nullopt;
  return start(std::move(fd), std::move(ended));
}

Subscription PidfdProcessExits::start(FileDescriptor fd, std::function<void()> ended) {
  auto* follow = new Follow{std::move(fd), std::move(ended)};
  // A process that has already gone is reported on the next turn of the loop, never from inside here.
  GSource* source = follow->fd ? g_unix_fd_source_new(follow->fd.get(), G_IO_IN) : g_idle_source_new();
  if (follow->fd) {
    g_source_set_callback(source, G_SOURCE_FUNC(reportReadable), follow,
                          [](gpointer data) { delete static_cast<Follow*>(data); });
  } else {
    g_source_set_callback(source, report, follow, [](gpointer data) { delete static_cast<Follow*>(data); });
  }
  g_source_attach(source, g_main_context_default());
  return Subscription([handle = std::make_shared<SourceHandle>(source)] { handle->reset(); });
}

}  // namespace glowmark
