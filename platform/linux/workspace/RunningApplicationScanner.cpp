#include "platform/linux/workspace/RunningApplicationScanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>

#include "model/ApplicationSnapshot.h"
#include "platform/linux/desktop/XdgDesktopIdentities.h"
#include "platform/linux/processes/ProcFiles.h"
#include "platform/linux/workspace/ProcScan.h"

namespace glowmark::proc {

namespace {

namespace fs = std::filesystem;

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = line.find(' ');
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return fields;
}

// mountinfo writes space, tab, newline and backslash in paths as three octal digits after a backslash.
std::string unescapeMountPath(std::string_view text) {
  std::string path;
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] == '\\' && index + 3 < text.size() && text[index + 1] >= '0' && text[index + 1] <= '3' &&
        text[index + 2] >= '0' && text[index + 2] <= '7' && text[index + 3] >= '0' &&
        text[index + 3] <= '7') {
      path.push_back(static_cast<char>((text[index + 1] - '0') * 64 + (text[index + 2] - '0') * 8 +
                                       (text[index + 3] - '0')));
      index += 3;
    } else {
      path.push_back(text[index]);
    }
  }
  return path;
}

// The pids of `cgroup.procs` in the open cgroup folder, each with `identifier`.
void addMembers(int cgroup, const std::string& identifier,
                std::unordered_map<std::int32_t, std::string>& members, std::string& buffer) {
  if (!readAt(cgroup, "cgroup.procs", buffer)) return;
  std::string_view rest = buffer;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (auto pid = parseInteger<std::int32_t>(rest.substr(0, end)); pid && *pid > 0)
      members.emplace(*pid, identifier);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

// Every process in a cgroup whose innermost app unit reaches a monitored identifier, under the open
// folder `cgroup` (which itself has `inherited` as its innermost unit's identifier). Every folder is
// visited: desktops put app units under the user manager's slices, but nothing stops them elsewhere.
void walkCgroups(int cgroup, const std::optional<std::string>& inherited, int depth,
                 std::unordered_map<std::int32_t, std::string>& members, std::string& buffer) {
  // cgroupfs is not deeper than this on any real system; the bound only keeps a loop of mounts finite.
  if (depth > 32) return;
  const Directory directory = openDirectory(FileDescriptor(::dup(cgroup)));
  if (!directory) return;
  while (const dirent* entry = ::readdir(directory.get())) {
    if (entry->d_type != DT_DIR || entry->d_name[0] == '.') continue;
    const FileDescriptor child(::openat(cgroup, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!child) continue;
    std::optional<std::string> innermost = inherited;
    if (auto desktopId = identifierFromUnitName(entry->d_name)) innermost = identifierOfDesktopId(*desktopId);
    if (innermost && isMonitoredBundleIdentifier(*innermost))
      addMembers(child.get(), *innermost, members, buffer);
    walkCgroups(child.get(), innermost, depth + 1, members, buffer);
  }
}

std::unordered_map<std::int32_t, std::string> monitoredMembers(const std::optional<fs::path>& hierarchy,
                                                               std::string& buffer) {
  std::unordered_map<std::int32_t, std::string> members;
  if (!hierarchy) return members;
  const FileDescriptor root(::open(hierarchy->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root) walkCgroups(root.get(), std::nullopt, 0, members, buffer);
  return members;
}

// The name of a file of one process relative to the /proc root, "PID/file", built without allocating.
class ProcessFile {
 public:
  explicit ProcessFile(std::int32_t pid) {
    const auto [end, error] = std::to_chars(buffer_, buffer_ + 16, pid);
    prefix_ = static_cast<std::size_t>(end - buffer_);
  }
  // "PID/file", or "PID" for an empty `file`.
  const char* name(std::string_view file) {
    if (file.empty()) {
      buffer_[prefix_] = '\0';
    } else {
      buffer_[prefix_] = '/';
      file.copy(buffer_ + prefix_ + 1, file.size());
      buffer_[prefix_ + 1 + file.size()] = '\0';
    }
    return buffer_;
  }

 private:
  char buffer_[32] = {};
  std::size_t prefix_ = 0;
};

// Whether a /proc/PID entry (any of its files has the process's owner) belongs to `owner`.
bool ownedBy(const struct stat& info, std::optional<uid_t> owner) {
  return !owner || info.st_uid == *owner;
}

}  // namespace

std::optional<CgroupHierarchies> parseCgroupHierarchies(std::string_view mountInfo,
                                                        std::string_view ownCgroup) {
  bool needsUnified = false;
  bool needsNamed = false;
  std::string_view lines = ownCgroup;
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    needsUnified = needsUnified || line.starts_with("0::");
    needsNamed = needsNamed || line.find(":name=systemd:") != std::string_view::npos;
    if (end == std::string_view::npos) break;
    lines.remove_prefix(end + 1);
  }
  CgroupHierarchies found;
  lines = mountInfo;
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::vector<std::string_view> fields = words(lines.substr(0, end));
    if (end == std::string_view::npos) {
      lines = {};
    } else {
      lines.remove_prefix(end + 1);
    }
    // "ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPEROPTIONS"
    const auto separator = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 6 || separator == fields.end() || fields.end() - separator < 4) continue;
    // A hierarchy mounted from one of its folders shows only that part of the tree.
    if (fields[3] != "/") continue;
    const std::string_view type = separator[1];
    const std::string_view options = separator[3];
    if (type == "cgroup2" && !found.unified) {
      found.unified = unescapeMountPath(fields[4]);
    } else if (type == "cgroup" && !found.named) {
      std::string_view rest = options;
      while (true) {
        const std::size_t comma = rest.find(',');
        if (rest.substr(0, comma) == "name=systemd") {
          found.named = unescapeMountPath(fields[4]);
          break;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  if ((needsUnified && !found.unified) || (needsNamed && !found.named)) return std::nullopt;
  if (!needsUnified) found.unified.reset();
  if (!needsNamed) found.named.reset();
  return found;
}

RunningApplicationScanner::RunningApplicationScanner(std::optional<uid_t> owner)
    : owner_(owner), ticksPerSecond_(::sysconf(_SC_CLK_TCK)) {
  std::string mountInfo;
  std::string ownCgroup;
  const FileDescriptor self(::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (self && readAt(self.get(), "mountinfo", mountInfo) && readAt(self.get(), "cgroup", ownCgroup))
    hierarchies_ = parseCgroupHierarchies(mountInfo, ownCgroup);
}

std::vector<RunningApplication> RunningApplicationScanner::scan(const DesktopPrograms& programs,
                                                                bool knownProgramsHold) {
  const std::lock_guard lock(mutex_);
  auto monitoredOnly = [](std::vector<RunningApplication> applications) {
    std::erase_if(applications, [](const RunningApplication& application) {
      return !application.bundleIdentifier || !isMonitoredBundleIdentifier(*application.bundleIdentifier);
    });
    return applications;
  };
  if (!hierarchies_)
    return monitoredOnly(scanRunningApplications("/proc", ticksPerSecond_, owner_, programs));

  const Directory directory(::opendir("/proc"));
  if (!directory) return {};
  const int root = ::dirfd(directory.get());
  std::string buffer;

  // The cgroup file decides as in the full scan: the unified hierarchy's app unit, else the named one's.
  // A member of a monitored unit on the unified hierarchy is settled by the walk alone.
  const std::unordered_map<std::int32_t, std::string> unified =
      monitoredMembers(hierarchies_->unified, buffer);
  const std::unordered_map<std::int32_t, std::string> named = monitoredMembers(hierarchies_->named, buffer);

  struct Candidate {
    std::int32_t pid;
    std::optional<std::string> identifier;  // the walk's, or the environment's and executable's
    bool settled;                           // by the unified hierarchy's walk
  };
  std::vector<Candidate> candidates;
  ++generation_;
  // Every step of this loop runs for each process of the machine: no allocation or formatting beyond the
  // one link read, unless the process is new or runs another program.
  char target[4096];
  while (const dirent* entry = ::readdir(directory.get())) {
    const auto pid = parseInteger<std::int32_t>(entry->d_name);
    if (!pid || *pid <= 0) continue;
    ProcessFile files(*pid);
    Process& process = processes_[*pid];
    if (!knownProgramsHold || !process.linkRead || process.entry != entry->d_ino) {
      // Refused for another user's process, absent for kernel threads and for processes that have ended.
      const ssize_t count = ::readlinkat(root, files.name("exe"), target, sizeof target);
      std::optional<std::string_view> executable;
      if (count > 0 && static_cast<std::size_t>(count) < sizeof target)
        executable.emplace(target, static_cast<std::size_t>(count));
      if (!process.linkRead || process.entry != entry->d_ino || process.executable != executable) {
        process = Process{};
        process.entry = entry->d_ino;
        process.linkRead = true;
        if (executable) process.executable.emplace(*executable);
      }
    }
    process.generation = generation_;
    if (!process.executable) continue;
    if (auto member = unified.find(*pid); member != unified.end()) {
      candidates.push_back({*pid, member->second, true});
      continue;
    }
    if (!process.environmentRead && readAt(root, files.name("environ"), buffer)) {
      process.environmentDesktopId = identifierFromEnvironment(buffer);
      // Between an exec's new program and its new stack the environment reads empty: kept only once
      // there is one.
      process.environmentRead = !buffer.empty();
    }
    std::optional<std::string> identifier = monitoredIdentifierOf(process.environmentDesktopId);
    if (!identifier) identifier = identifierOfExecutable(programs, *process.executable);
    if (named.contains(*pid) || (identifier && isMonitoredBundleIdentifier(*identifier)))
      candidates.push_back({*pid, std::move(identifier), false});
  }
  std::erase_if(processes_, [&](const auto& entry) { return entry.second.generation != generation_; });

  std::map<std::int32_t, IdentifiedProcess> running;
  for (Candidate& candidate : candidates) {
    ProcessFile files(candidate.pid);
    struct stat info {};
    if (candidate.settled) {
      if (::fstatat(root, files.name(""), &info, 0) != 0 || !ownedBy(info, owner_)) continue;
    } else {
      const FileDescriptor cgroup(::openat(root, files.name("cgroup"), O_RDONLY | O_CLOEXEC));
      if (!cgroup || ::fstat(cgroup.get(), &info) != 0 || !ownedBy(info, owner_)) continue;
      if (readAll(cgroup.get(), buffer)) {
        if (auto unit = monitoredIdentifierOf(identifierFromCgroup(buffer))) candidate.identifier = unit;
      }
    }
    if (!candidate.identifier || !isMonitoredBundleIdentifier(*candidate.identifier)) continue;
    if (!readAt(root, files.name("stat"), buffer)) continue;
    const auto stat = parseStat(buffer);
    if (!stat || stat->ended()) continue;
    running.emplace(candidate.pid, IdentifiedProcess{std::move(*candidate.identifier), *stat});
  }
  std::optional<std::int64_t> bootTime;
  if (!running.empty() && readAt(root, "stat", buffer)) bootTime = parseBootTime(buffer);

  // A process whose parent is not among these has a parent of another identifier, or none.
  return topProcessesOf(running, bootTime, ticksPerSecond_);
}

}  // namespace glowmark::proc
