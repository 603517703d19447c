#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace glowmark::testing {

// The desktop app laid out as its official Linux package installs it, under `root`:
//   usr/lib/chatgpt/chatgpt            the program (a copy of the tests' stand-in app)
//   usr/lib/chatgpt/resources/codex    the bundled agent (another copy)
//   usr/bin/chatgpt                    a link to ../lib/chatgpt/chatgpt
//   usr/share/applications/chatgpt.desktop   Exec=chatgpt %U, found through the search path
class FakeInstall {
 public:
  explicit FakeInstall(std::filesystem::path root, bool withEntry = true);

  std::filesystem::path applications() const { return root_ / "usr/share/applications"; }
  std::filesystem::path dataFolder() const { return root_ / "usr/share"; }
  std::filesystem::path installFolder() const { return root_ / "usr/lib/chatgpt"; }
  std::filesystem::path launcher() const { return root_ / "usr/bin/chatgpt"; }
  // The install's bin folder first, then the test's own PATH.
  std::string searchPath() const;

  // Writes applications()/<desktopId>.desktop with these Exec and further lines.
  void writeEntry(const std::string& desktopId, const std::string& exec, const std::string& more = "") const;

 private:
  std::filesystem::path root_;
};

// A started stand-in app: its main process, its --type=renderer helper and its bundled agent. The
// constructor returns once all three run; the destructor kills the whole process group and reaps the
// main process.
class FakeApp {
 public:
  // `environment`: "NAME=value" entries over the test's own; GIO_LAUNCHED_DESKTOP_FILE and FLATPAK_ID are
  // emptied unless given, as in a terminal.
  FakeApp(const std::filesystem::path& program, const std::vector<std::string>& environment = {});
  ~FakeApp();
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  pid_t pid() const { return pid_; }
  pid_t helper() const { return helper_; }
  // Kills the main process and waits until it has ended, without reaping it: it stays a zombie.
  void endWithoutReaping() const;
  pid_t agent() const { return agent_; }

 private:
  pid_t pid_ = -1;
  pid_t helper_ = -1;
  pid_t agent_ = -1;
};

}  // namespace glowmark::testing
