// Stands in for an Electron app in tests. Started without arguments it is the main process: it starts
// a helper (itself with --type=renderer) and, when the install folder has one, the bundled agent
// (resources/codex), prints "ready <helper pid> <agent pid>" once both run, and waits to be killed.
// Started with any argument it is a helper: it waits to be killed, or for its parent to end.
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

namespace {

pid_t start(const std::string& program, const char* argument) {
  std::string name = program;
  char* argv[] = {name.data(), const_cast<char*>(argument), nullptr};
  pid_t pid = -1;
  // glibc's posix_spawn returns once the child has called exec, so it runs its new program by then.
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    while (true) ::pause();
  }
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 1;
  const std::string executable(self, static_cast<std::size_t>(length));
  const std::string folder = executable.substr(0, executable.rfind('/'));
  const pid_t helper = start(executable, "--type=renderer");
  const std::string agent = folder + "/resources/codex";
  const pid_t bundled = ::access(agent.c_str(), X_OK) == 0 ? start(agent, "app-server") : 0;
  std::printf("ready %d %d\n", static_cast<int>(helper), static_cast<int>(bundled));
  std::fflush(stdout);
  while (true) ::pause();
}
