#include "platform/linux/workspace/ProcScan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <span>
#include <utility>

#include "model/ApplicationSnapshot.h"
#include "platform/linux/desktop/XdgDesktopIdentities.h"
#include "platform/linux/processes/ProcFiles.h"

namespace glowmark::proc {

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    fields.push_back(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return fields;
    start = end + 1;
  }
}

int hexDigit(char character) {
  if (character >= '0' && character <= '9') return character - '0';
  if (character >= 'a' && character <= 'f') return character - 'a' + 10;
  if (character >= 'A' && character <= 'F') return character - 'A' + 10;
  return -1;
}

std::string unescapeUnitName(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] == '\\' && index + 3 < text.size() && text[index + 1] == 'x' &&
        hexDigit(text[index + 2]) >= 0 && hexDigit(text[index + 3]) >= 0) {
      result.push_back(static_cast<char>(hexDigit(text[index + 2]) * 16 + hexDigit(text[index + 3])));
      index += 3;
    } else {
      result.push_back(text[index]);
    }
  }
  return result;
}

std::vector<std::int32_t> processIds(const std::filesystem::path& procRoot) {
  std::vector<std::int32_t> pids;
  const Directory directory(::opendir(procRoot.c_str()));
  if (!directory) return pids;
  while (const dirent* entry = ::readdir(directory.get())) {
    if (auto pid = parseInteger<std::int32_t>(entry->d_name); pid && *pid > 0) pids.push_back(*pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Files of one process, named relative to the /proc root ("4242/cgroup"), so that no descriptor of the
// process folder itself has to be opened and closed.
struct ProcessFiles {
  explicit ProcessFiles(std::string_view prefix)
      : cgroup(std::string(prefix) + "cgroup"),
        environ(std::string(prefix) + "environ"),
        exe(std::string(prefix) + "exe"),
        stat(std::string(prefix) + "stat") {}
  std::string cgroup, environ, exe, stat;
};

// Whether the open file of /proc/PID belongs to `owner` (any owner when absent): every file there has the
// process's owner.
bool ownedBy(int file, std::optional<uid_t> owner) {
  if (!owner) return true;
  struct stat info {};
  return ::fstat(file, &info) == 0 && info.st_uid == *owner;
}

// The identifier of a process of `owner`. Its executable link is read first, as one system call: the
// kernel refuses it for another user's process, and it is absent for kernel threads and for processes
// that have ended, none of which is a running app of this user; then the cgroup file, which also tells
// the owner where the link did not (a privileged reader). The stat file, the dearest to read, is left
// to the caller and read only for identified processes.
std::optional<std::string> identifierOf(int root, const ProcessFiles& files, const DesktopPrograms& programs,
                                        std::optional<uid_t> owner, std::string& buffer) {
  const std::optional<std::string> executable = linkTarget(root, files.exe.c_str());
  if (!executable) return std::nullopt;
  // The first answer that names an app not monitored, which counts only when nothing names a monitored
  // one: a terminal's shells hand their unit and launch environment on to whatever they start.
  std::optional<std::string> other;
  const auto decide = [&](const std::optional<std::string>& desktopId) -> std::optional<std::string> {
    if (!desktopId) return std::nullopt;
    std::string identifier = identifierOfDesktopId(*desktopId);
    if (isMonitoredBundleIdentifier(identifier)) return identifier;
    if (!other) other = std::move(identifier);
    return std::nullopt;
  };
  {
    const FileDescriptor cgroup(::openat(root, files.cgroup.c_str(), O_RDONLY | O_CLOEXEC));
    if (!cgroup || !ownedBy(cgroup.get(), owner)) return std::nullopt;
    if (readAll(cgroup.get(), buffer)) {
      if (auto identifier = decide(identifierFromCgroup(buffer))) return identifier;
    }
  }
  if (readAt(root, files.environ.c_str(), buffer)) {
    if (auto identifier = decide(identifierFromEnvironment(buffer))) return identifier;
  }
  if (auto identifier = identifierOfExecutable(programs, *executable)) return identifier;
  return other;
}

// The process's state, read after its other files: absent when it has ended, also while they were read.
std::optional<ProcessStat> runningStat(int root, const ProcessFiles& files, std::string& contents) {
  if (!readAt(root, files.stat.c_str(), contents)) return std::nullopt;
  auto stat = parseStat(contents);
  if (!stat || stat->ended()) return std::nullopt;
  return stat;
}

}  // namespace

std::optional<std::string> identifierFromUnitName(std::string_view unit) {
  constexpr std::string_view prefix = "app-";
  if (!unit.starts_with(prefix)) return std::nullopt;
  std::string_view rest = unit.substr(prefix.size());
  std::vector<std::string_view> fields;
  if (rest.ends_with(".scope")) {
    rest.remove_suffix(std::string_view(".scope").size());
    fields = split(rest, '-');
    // The random part is a number or hex string, never a dotted name.
    if (fields.size() < 2 || fields.back().empty() || fields.back().find('.') != std::string_view::npos) {
      return std::nullopt;
    }
    fields.pop_back();
  } else if (rest.ends_with(".service")) {
    rest.remove_suffix(std::string_view(".service").size());
    rest = rest.substr(0, rest.find('@'));
    fields = split(rest, '-');
  } else {
    return std::nullopt;
  }
  auto join = [](std::span<const std::string_view> parts) -> std::optional<std::string> {
    std::string joined;
    for (std::size_t index = 0; index < parts.size(); ++index) {
      if (parts[index].empty()) return std::nullopt;
      if (index > 0) joined += '-';
      joined += parts[index];
    }
    std::string identifier = unescapeUnitName(joined);
    if (identifier.empty()) return std::nullopt;
    return identifier;
  };
  // "app-codex-desktop-4.scope" is the community id without a launcher, not "desktop" from "codex".
  if (auto whole = join(fields); whole && isKnownDesktopId(*whole)) return whole;
  std::span<const std::string_view> parts = fields;
  if (parts.size() > 1 && parts.front().find('.') == std::string_view::npos) parts = parts.subspan(1);
  return join(parts);
}

std::optional<std::string> monitoredIdentifierOf(const std::optional<std::string>& desktopId) {
  if (!desktopId) return std::nullopt;
  std::string identifier = identifierOfDesktopId(*desktopId);
  if (!isMonitoredBundleIdentifier(identifier)) return std::nullopt;
  return identifier;
}

std::optional<std::string> identifierFromCgroup(std::string_view contents) {
  std::optional<std::string_view> unified;
  std::optional<std::string_view> named;
  for (std::string_view line : split(contents, '\n')) {
    if (line.starts_with("0::")) {
      unified = line.substr(3);
    } else if (const std::size_t colon = line.find(":name=systemd:"); colon != std::string_view::npos) {
      named = line.substr(colon + std::string_view(":name=systemd:").size());
    }
  }
  for (std::optional<std::string_view> path : {unified, named}) {
    if (!path) continue;
    std::vector<std::string_view> components = split(*path, '/');
    // The innermost unit names the application: read from the leaf up.
    std::reverse(components.begin(), components.end());
    for (const std::string_view component : components) {
      if (auto identifier = identifierFromUnitName(component)) return identifier;
    }
  }
  return std::nullopt;
}

std::optional<std::string> environmentValue(std::string_view environment, std::string_view name) {
  for (std::string_view entry : split(environment, '\0')) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

std::optional<std::string> identifierFromEnvironment(std::string_view environment) {
  if (auto flatpak = environmentValue(environment, "FLATPAK_ID"); flatpak && !flatpak->empty())
    return flatpak;
  auto desktopFile = environmentValue(environment, "GIO_LAUNCHED_DESKTOP_FILE");
  if (!desktopFile) return std::nullopt;
  std::string_view name = *desktopFile;
  name = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  constexpr std::string_view suffix = ".desktop";
  if (!name.ends_with(suffix) || name.size() == suffix.size()) return std::nullopt;
  name.remove_suffix(suffix.size());
  return std::string(name);
}

std::optional<ProcessStat> parseStat(std::string_view contents) {
  const std::size_t close = contents.rfind(')');
  if (close == std::string_view::npos || contents.find('(') > close) return std::nullopt;
  std::string_view rest = contents.substr(close + 1);
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  while (rest.ends_with('\n')) rest.remove_suffix(1);
  // rest begins at field 3 (state); the parent is field 4 and the start time field 22.
  const std::vector<std::string_view> fields = split(rest, ' ');
  if (fields.size() < 20) return std::nullopt;
  if (fields[0].size() != 1) return std::nullopt;
  auto parent = parseInteger<std::int32_t>(fields[1]);
  auto start = parseInteger<std::uint64_t>(fields[19]);
  if (!parent || !start) return std::nullopt;
  return ProcessStat{fields[0][0], *parent, *start};
}

std::optional<std::int64_t> parseBootTime(std::string_view contents) {
  for (std::string_view line : split(contents, '\n')) {
    if (line.starts_with("btime ")) return parseInteger<std::int64_t>(line.substr(6));
  }
  return std::nullopt;
}

Date launchDate(std::int64_t bootTime, std::uint64_t startTicks, long ticksPerSecond) {
  using namespace std::chrono;
  const auto afterBoot = duration_cast<system_clock::duration>(
      duration<double>(static_cast<double>(startTicks) / static_cast<double>(ticksPerSecond)));
  return Date(seconds(bootTime)) + afterBoot;
}

std::vector<RunningApplication> topProcessesOf(const std::map<std::int32_t, IdentifiedProcess>& processes,
                                               std::optional<std::int64_t> bootTime, long ticksPerSecond) {
  std::vector<RunningApplication> applications;
  for (const auto& [pid, process] : processes) {
    const auto parent = processes.find(process.stat.parent);
    if (parent != processes.end() && parent->second.identifier == process.identifier) continue;
    RunningApplication application;
    application.pid = pid;
    application.bundleIdentifier = process.identifier;
    if (bootTime && ticksPerSecond > 0) {
      application.launchDate = launchDate(*bootTime, process.stat.startTicks, ticksPerSecond);
    }
    applications.push_back(std::move(application));
  }
  return applications;
}

std::vector<RunningApplication> scanRunningApplications(const std::filesystem::path& procRoot,
                                                        long ticksPerSecond, std::optional<uid_t> owner,
                                                        const DesktopPrograms& programs) {
  const FileDescriptor root(::open(procRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return {};
  std::string buffer;
  std::optional<std::int64_t> bootTime;
  if (readAt(root.get(), "stat", buffer)) bootTime = parseBootTime(buffer);

  std::map<std::int32_t, IdentifiedProcess> processes;
  std::string statContents;
  for (std::int32_t pid : processIds(procRoot)) {
    const ProcessFiles files(std::to_string(pid) + "/");
    std::optional<std::string> identifier = identifierOf(root.get(), files, programs, owner, buffer);
    if (!identifier) continue;
    const auto stat = runningStat(root.get(), files, statContents);
    if (!stat) continue;
    processes.emplace(pid, IdentifiedProcess{std::move(*identifier), *stat});
  }
  return topProcessesOf(processes, bootTime, ticksPerSecond);
}

bool isMonitoredTopProcess(const std::filesystem::path& procRoot, std::int32_t pid,
                           std::optional<uid_t> owner, const DesktopPrograms& programs) {
  const FileDescriptor root(::open(procRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return false;
  std::string buffer;
  const ProcessFiles files(std::to_string(pid) + "/");
  const std::optional<std::string> identifier = identifierOf(root.get(), files, programs, owner, buffer);
  if (!identifier || !isMonitoredBundleIdentifier(*identifier)) return false;
  const auto stat = runningStat(root.get(), files, buffer);
  if (!stat) return false;
  // Electron's helpers and the bundled agent are started by the app itself.
  const ProcessFiles parent(std::to_string(stat->parent) + "/");
  if (!runningStat(root.get(), parent, buffer)) return true;
  return identifierOf(root.get(), parent, programs, owner, buffer) != identifier;
}

}  // namespace glowmark::proc
