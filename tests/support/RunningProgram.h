#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace glowmark::testing {

// A program left running in the background, as a user starts the application. Its standard output goes
// to /dev/null. Killed and reaped on destruction if still running.
class RunningProgram {
 public:
  // `environment` entries ("NAME=value") replace the test's entries of the same name.
  RunningProgram(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the program is still running (an ended one is reaped here).
  bool running();
  // Sends SIGTERM and waits for the end; the exit status, or nothing when a signal ended the program.
  std::optional<int> terminate();
  // Waits for the program to end by itself, at most `seconds`; the exit status as above.
  std::optional<int> waitForExit(int seconds = 20);

 private:
  pid_t pid_ = -1;
};

}  // namespace glowmark::testing
