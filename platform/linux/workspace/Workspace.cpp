#include "platform/Workspace.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/linux/workspace/ProcScan.h"

namespace glowmark {

std::vector<RunningApplication> proc::runningApplicationsOf(const DesktopPrograms& programs) {
  return proc::scanRunningApplications("/proc", ::sysconf(_SC_CLK_TCK), ::getuid(), programs);
}

std::vector<RunningApplication> runningApplications() {
  // A one-time listing (the probe) reads the installed entries afresh; the monitor keeps a watched copy.
  return proc::runningApplicationsOf(
      readDesktopPrograms(applicationFoldersWithFlatpak(), programSearchPath()));
}

std::filesystem::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return found->pw_dir;
  }
  // With no home at all, a path that holds no Codex folder beats a relative one that might.
  return "/";
}

}  // namespace glowmark
