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

}  // namespace

Application::Application() : loop_(g_main_loop_new(nullptr, FALSE)) {
  interruptSource_ = g_unix_signal_add(SIGINT, onSignal, this);
  terminateSource_ = g_unix_signal_add(SIGTERM, onSignal, this);
}

Application::~Application() {
  g_source_remove(interruptSource_);
  g_source_remove(terminateSource_);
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
  return ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid));
}

}  // namespace glowmark
