#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Workspace.h"
#include "platform/linux/desktop/XdgDesktopPrograms.h"

namespace glowmark::proc {

// Where the cgroup hierarchies that name app units are mounted, from the contents of
// /proc/self/mountinfo and /proc/self/cgroup. Absent when a hierarchy that this process's cgroup file
// lists is not mounted from its root here: then no walk could find every app unit.
struct CgroupHierarchies {
  std::optional<std::filesystem::path> unified;  // cgroup2, the "0::" line
  std::optional<std::filesystem::path> named;    // cgroup v1 "name=systemd"

  bool operator==(const CgroupHierarchies&) const = default;
};
std::optional<CgroupHierarchies> parseCgroupHierarchies(std::string_view mountInfo,
                                                        std::string_view ownCgroup);

// The monitored apps among this user's processes, the same list as `scanRunningApplications` gives
// restricted to monitored identifiers, at a cost that suits a listing after every workspace event:
// - processes in app units are found from the cgroup hierarchies, by reading `cgroup.procs` of the units
//   whose name reaches a monitored identifier, instead of every process's cgroup file;
// - a process's environment is read once and kept while the process runs the same program: by pid,
//   the inode of its /proc entry (a new process that reuses the pid gets a new one) and its executable
//   (an exec replaces the environment along with the program);
// - so each process costs one readlink of its executable, and the cgroup file, owner and stat are read
//   only for the few processes that may be monitored apps.
// A process that execs its own program again keeps the environment it was first seen with, and so does
// one that later writes over its environment area (a process title): the launch environment stands.
// Without walkable hierarchies, every scan is the full one. Safe to call from any thread.
class RunningApplicationScanner {
 public:
  explicit RunningApplicationScanner(std::optional<uid_t> owner);
  RunningApplicationScanner(const RunningApplicationScanner&) = delete;
  RunningApplicationScanner& operator=(const RunningApplicationScanner&) = delete;

  // With `knownProgramsHold`, the caller vouches that no process listed before has started another
  // program since (every exec of an installed program is reported, and none was): such a process's
  // executable link is not read again, so a listing costs the walk and a lookup per process, and only new
  // processes cost a readlink.
  std::vector<RunningApplication> scan(const DesktopPrograms& programs, bool knownProgramsHold = false);

  // Whether scans walk the cgroup hierarchies (else each is the full scan).
  bool walksCgroups() const { return hierarchies_.has_value(); }

 private:
  struct Process {
    ino_t entry = 0;
    // Whether its link was read, and what it said: absent for another user's process, a kernel thread
    // or a process that has ended.
    bool linkRead = false;
    std::optional<std::string> executable;
    bool environmentRead = false;
    std::optional<std::string> environmentDesktopId;
    std::uint64_t generation = 0;  // the last scan that saw it
  };

  std::optional<uid_t> owner_;
  std::optional<CgroupHierarchies> hierarchies_;
  long ticksPerSecond_;
  std::mutex mutex_;
  std::unordered_map<std::int32_t, Process> processes_;
  std::uint64_t generation_ = 0;
};

}  // namespace glowmark::proc
