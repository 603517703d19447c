#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace glowmark::testing {

// A real child process (a long `sleep`) for tests that need something running on the machine.
// Killed and reaped on destruction. Move-only.
class ChildProcess {
 public:
  // A process that the running-application listing sees as the app `identifier`, through
  // GIO_LAUNCHED_DESKTOP_FILE=<folder>/<identifier>.desktop in its environment.
  static ChildProcess posingAs(std::string_view identifier);

  // `sleep` with the test's environment plus `environment` ("NAME=value" entries, which replace
  // entries of the same name). Aborts the test program when the process cannot be started.
  explicit ChildProcess(const std::vector<std::string>& environment);
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Kills and reaps the process now; does nothing when it is already gone.
  void stop();

 private:
  pid_t pid_ = -1;
};

}  // namespace glowmark::testing
