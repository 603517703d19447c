#include "tests/support/ChildProcess.h"
#include "tests/support/SpawnVectors.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace glowmark::testing {

ChildProcess ChildProcess::posingAs(std::string_view identifier) {
  // The folder need not exist: only the file name of the desktop file tells the identifier.
  return ChildProcess(
      {"GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/" + std::string(identifier) + ".desktop"});
}

ChildProcess::ChildProcess(const std::vector<std::string>& environment) {
  SpawnVectors spawn("sleep", {"100000"}, environment);

  // glibc's posix_spawn returns only after the child has called exec, so /proc already shows the
  // new environment when the constructor returns.
  if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, spawn.argv(), spawn.envp()) != 0) std::abort();
}

ChildProcess::~ChildProcess() {
  stop();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) {
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace glowmark::testing
