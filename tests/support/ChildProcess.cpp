#include "tests/support/ChildProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <string>

extern char** environ;

namespace glowmark::testing {

namespace {

std::string nameOf(std::string_view entry) {
  return std::string(entry.substr(0, entry.find('=')));
}

}  // namespace

ChildProcess ChildProcess::posingAs(std::string_view identifier) {
  // The folder need not exist: only the file name of the desktop file tells the identifier.
  return ChildProcess(
      {"GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/" + std::string(identifier) + ".desktop"});
}

ChildProcess::ChildProcess(const std::vector<std::string>& environment) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string name = nameOf(*entry);
    bool replaced = false;
    for (const std::string& extra : environment) replaced = replaced || nameOf(extra) == name;
    if (!replaced) entries.emplace_back(*entry);
  }
  entries.insert(entries.end(), environment.begin(), environment.end());

  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = "sleep";
  std::string duration = "100000";
  char* argv[] = {program.data(), duration.data(), nullptr};

  // glibc's posix_spawn returns only after the child has called exec, so /proc already shows the
  // new environment when the constructor returns.
  if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, envp.data()) != 0) std::abort();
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
