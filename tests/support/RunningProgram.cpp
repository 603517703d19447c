/*
 * Spawns a background program whose standard output, and optionally standard error, go to files.
 * `pid_` is -1 when the spawn failed or the child has been reaped; `stop`, `waitForExit` and
 * `running` reap and reset it, and the destructor kills and reaps any child still left.
 * `waitForFolderChange` re-checks a condition on inotify events instead of polling on a timer.
 */
#include "tests/support/RunningProgram.h"
#include "tests/support/SpawnVectors.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace glowmark::testing {

namespace {

int remainingMilliseconds(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Clamped at 0, because a negative poll timeout would wait forever.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

RunningProgram::RunningProgram(const std::string& program, const std::vector<std::string>& arguments,
                               const std::vector<std::string>& environment,
                               const std::filesystem::path& output, const std::filesystem::path& errors) {
  SpawnVectors spawn(program, arguments, environment);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child opens the file itself, truncating any earlier contents.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  if (!errors.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  // On failure `pid_` becomes -1, so `started()` is false and the other members do nothing.
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, spawn.argv(), spawn.envp()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

RunningProgram::~RunningProgram() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::optional<int> RunningProgram::stop(int signal, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  // A pidfd becomes readable when the process ends, so the wait needs no polling.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  ::kill(pid_, signal);
  // If the pidfd cannot be opened there is no wait at all: the check below reaps the child only if
  // it has already ended.
  if (pidfd >= 0) {
    pollfd ended{pidfd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A timeout and readiness both fall through to the non-blocking check; only EINTR retries.
    while (::poll(&ended, 1, remainingMilliseconds(deadline)) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
  }
  int status = 0;
  const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
  if (reaped != pid_) return std::nullopt;  // still running: the destructor kills it
  pid_ = -1;
  // A child ended by a signal is reaped and forgotten, but has no status to return.
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

std::optional<int> RunningProgram::waitForExit(std::chrono::milliseconds limit) {
  // Signal 0 only checks that the process exists: this is `stop` without the stopping.
  return stop(0, limit);
}

bool RunningProgram::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // `waitpid` returns 0 while the child runs; -1 on an error also counts as running here.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  pid_ = -1;
  return false;
}

bool waitForFolderChange(const std::filesystem::path& folder, const std::function<bool()>& condition,
                         std::chrono::milliseconds limit) {
  const int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Without inotify the condition is checked just once.
  if (inotify < 0) return condition();
  ::inotify_add_watch(inotify, folder.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MODIFY);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Checked after the watch exists, so a change between the check and the wait is never missed.
  bool holds = condition();
  while (!holds) {
    pollfd ready{inotify, POLLIN, 0};
    const int result = ::poll(&ready, 1, remainingMilliseconds(deadline));
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) break;
    alignas(inotify_event) char buffer[4096];
    // The descriptor is non-blocking, so this drains every queued event and stops; the events
    // themselves are ignored, since any one of them triggers a re-check.
    while (::read(inotify, buffer, sizeof buffer) > 0) {
    }
    holds = condition();
  }
  ::close(inotify);
  // One last check after the deadline catches a change that came too late to be reported.
  return holds || condition();
}

}  // namespace glowmark::testing
