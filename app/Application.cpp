/*
 * Wraps a GLib main loop whose SIGINT and SIGTERM sources call terminate, which sets a flag and
 * quits the loop. Because run skips the loop once that flag is set, a terminate that comes before
 * run is not lost.
 */
#include "app/Application.h"

#include <glib-unix.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace glowmark {

namespace {

gboolean onSignal(gpointer data) {
  static_cast<Application*>(data)->terminate();
  return G_SOURCE_CONTINUE;
}

// The handle removes the source before the application it points at goes.
SourceHandle signalSource(int signal, Application* application) {
  GSource* source = g_unix_signal_source_new(signal);
  g_source_set_callback(source, onSignal, application, nullptr);
  g_source_attach(source, nullptr);
  return SourceHandle(source);
}

}  // namespace

Application::Application()
    : loop_(g_main_loop_new(nullptr, FALSE)),
      interruptSource_(signalSource(SIGINT, this)),
      terminateSource_(signalSource(SIGTERM, this)) {}

Application::~Application() {
  interruptSource_.reset();
  terminateSource_.reset();
  g_main_loop_unref(loop_);
}

void Application::run() {
  if (!terminated_) g_main_loop_run(loop_);
}

void Application::terminate() {
  terminated_ = true;
  g_main_loop_quit(loop_);
}

bool onMainThread() {
  // On Linux the first thread's id equals the process id, so comparing the two identifies the main
  // thread.
  return ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid));
}

}  // namespace glowmark
