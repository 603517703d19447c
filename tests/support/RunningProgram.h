#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace glowmark::testing {

// A program started in the background, for tests that act on it while it runs. Its standard output goes
// to a file. Killed and reaped on destruction if still running.
class RunningProgram {
 public:
  // `environment` entries ("NAME=value") replace the test's own entries of the same name. Standard error
  // goes to `errors` when given, else where the test's own goes.
  RunningProgram(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, const std::filesystem::path& output,
                 const std::filesystem::path& errors = {});
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // Sends `signal` and waits for the end, at most `limit`; the exit status, absent when the program
  // did not exit normally in time.
  std::optional<int> stop(int signal, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the program to end by itself, at most `limit`; the exit status as for `stop`.
  std::optional<int> waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Whether the program is still running; one that has ended is reaped here.
  bool running();

 private:
  pid_t pid_ = -1;
};

// Waits until `condition` holds, re-checking whenever an entry of `folder` is created, written or moved
// in (inotify). At most `limit`, a hard stop for a broken test. Returns whether the condition holds.
bool waitForFolderChange(const std::filesystem::path& folder, const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace glowmark::testing
