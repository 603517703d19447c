#include "tests/support/FakeInstall.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/SpawnVectors.h"

namespace glowmark::testing {

namespace fs = std::filesystem;

FakeInstall::FakeInstall(fs::path root, bool withEntry) : root_(std::move(root)) {
  fs::create_directories(installFolder() / "resources");
  fs::create_directories(launcher().parent_path());
  fs::create_directories(applications());
  fs::copy_file(GLOWMARK_FAKE_APP, installFolder() / "chatgpt", fs::copy_options::overwrite_existing);
  fs::copy_file(GLOWMARK_FAKE_APP, installFolder() / "resources/codex", fs::copy_options::overwrite_existing);
  // A relative target, resolved from usr/bin, so the link works wherever `root` lies.
  fs::create_symlink("../lib/chatgpt/chatgpt", launcher());
  if (withEntry) writeEntry("chatgpt", "chatgpt %U", "Icon=chatgpt\n");
}

std::string FakeInstall::searchPath() const {
  const char* path = std::getenv("PATH");
  // With PATH unset, "/usr/bin:/bin" stands in: root /r gives "/r/usr/bin:/usr/bin:/bin".
  return launcher().parent_path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

void FakeInstall::writeEntry(const std::string& desktopId, const std::string& exec,
                             const std::string& more) const {
  // Written beside and renamed into place, as package managers do, so a watcher never reads half a file.
  const fs::path entry = applications() / (desktopId + ".desktop");
  const fs::path partial = applications() / (desktopId + ".desktop.partial");
  std::ofstream(partial) << "[Desktop Entry]\nType=Application\nName=ChatGPT\nExec=" << exec << "\n" << more;
  fs::rename(partial, entry);
}

FakeApp::FakeApp(const fs::path& program, const std::vector<std::string>& environment) {
  std::vector<std::string> entries = {"GIO_LAUNCHED_DESKTOP_FILE=", "FLATPAK_ID="};
  for (const std::string& entry : environment) {
    const std::string name = entry.substr(0, entry.find('='));
    // A later entry for the same name replaces an earlier one: {"FLATPAK_ID=x"} leaves
    // "GIO_LAUNCHED_DESKTOP_FILE=" and "FLATPAK_ID=x".
    std::erase_if(entries, [&](const std::string& other) { return other.starts_with(name + "="); });
    entries.push_back(entry);
  }
  SpawnVectors spawn(program.string(), {}, entries);
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so that the helpers go with it whatever happens to the test.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Process group 0 makes the child lead a group numbered by its own pid, the group that
  // kill(-pid_) reaches.
  posix_spawnattr_setpgroup(&attributes, 0);
  const int failed = posix_spawn(&pid_, program.c_str(), &actions, &attributes, spawn.argv(), spawn.envp());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe[1]);
  if (failed != 0) std::abort();
  std::string line;
  pollfd readable{pipe[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&readable, 1, 10'000) > 0) {
    char buffer[128];
    const ssize_t count = ::read(pipe[0], buffer, sizeof buffer);
    if (count <= 0) break;
    line.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(pipe[0]);
  std::istringstream words(line);
  std::string ready;
  // The first line must read "ready <helper pid> <agent pid>"; a timeout, early exit or other text
  // aborts the test run.
  words >> ready >> helper_ >> agent_;
  if (ready != "ready") std::abort();
}

void FakeApp::endWithoutReaping() const {
  ::kill(pid_, SIGKILL);
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child reapable; an interrupted wait is retried.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

FakeApp::~FakeApp() {
  ::kill(-pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace glowmark::testing
