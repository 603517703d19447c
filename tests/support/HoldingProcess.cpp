/*
 * Starts a copy of sleep under a chosen executable name that holds given files open, for tests
 * that look at which processes use which files; stop kills and reaps it.
 */
#include "tests/support/HoldingProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace glowmark::testing {

HoldingProcess::HoldingProcess(const std::filesystem::path& folder, std::string_view executableName,
                               const std::vector<HeldFile>& files) {
  const std::filesystem::path program = folder / "bin" / executableName;
  std::filesystem::create_directories(program.parent_path());
  // An existing program of that name is reused as it is.
  if (!std::filesystem::exists(program)) std::filesystem::copy_file("/bin/sleep", program);
  // The write end closes on a successful exec: reading end of file means the program runs.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    for (const HeldFile& file : files) {
      const int flags = file.access == Access::write ? O_WRONLY | O_APPEND | O_CREAT : O_RDONLY;
      // Opened without close-on-exec, so the descriptors stay open through execv; a failed open
      // exits with 126.
      if (::open(file.path.c_str(), flags, 0600) < 0) ::_exit(126);
    }
    const std::string name(executableName);
    const char* arguments[] = {name.c_str(), "1000", nullptr};
    ::execv(program.c_str(), const_cast<char* const*>(arguments));
    ::_exit(127);
  }
  ::close(ready[1]);
  char byte;
  // Returns on end of file, which comes when exec succeeds or the child exits.
  while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
}

HoldingProcess::~HoldingProcess() {
  stop();
}

void HoldingProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace glowmark::testing
