// Hears launches as whoever runs it, through the workspace's fanotify marks on the programs of the desktop
// entries in the folder given first (programs searched on the PATH value given second). Prints "marked"
// once the marks are set, or "refused" (and ends with 3) when fanotify or a mark is refused; then
// "launched" at the first launch, and ends with 0. Ends with 1 after 20 s without one: a hard stop for a
// broken test, never a way to wait.
#include <glib.h>

#include <cstdio>

#include "platform/linux/desktop/XdgDesktopPrograms.h"
#include "platform/linux/workspace/LinuxWorkspaceNotifications.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const glowmark::DesktopPrograms programs = glowmark::readDesktopPrograms({argv[1]}, argv[2]);
  glowmark::LinuxWorkspaceNotifications notifications(nullptr, nullptr);
  if (!notifications.followProgramExecutions(programs)) {
    std::puts("refused");
    return 3;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  int status = 1;
  auto subscription = notifications.subscribe([&](glowmark::WorkspaceEvent event) {
    if (event != glowmark::WorkspaceEvent::launched) return;
    status = 0;
    g_main_loop_quit(loop);
  });
  g_timeout_add_seconds(
      20,
      [](gpointer data) {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
  std::puts("marked");
  std::fflush(stdout);
  g_main_loop_run(loop);
  if (status == 0) std::puts("launched");
  g_main_loop_unref(loop);
  return status;
}
