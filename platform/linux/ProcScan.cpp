#include "platform/linux/ProcScan.h"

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

#include "model/ApplicationSnapshot.h"
#include "platform/linux/XdgDesktopIdentities.h"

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

template <typename Integer>
std::optional<Integer> parseInteger(std::string_view text) {
  Integer value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

// Whole contents of a small file, read to its end: /proc files report no size. The buffer is reused
// across calls so that a scan of hundreds of processes does not allocate for each file.
bool readAt(int folder, const char* name, std::string& contents) {
  const Descriptor file(::openat(folder, name, O_RDONLY | O_CLOEXEC));
  if (!file) return false;
  contents.clear();
  std::size_t size = 0;
  while (true) {
    if (contents.size() < size + 4096) contents.resize(std::max<std::size_t>(size + 4096, 2 * size));
    const ssize_t count = ::read(file.get(), contents.data() + size, contents.size() - size);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    if (count == 0) break;
    size += static_cast<std::size_t>(count);
  }
  contents.resize(size);
  return true;
}

std::vector<std::int32_t> processIds(const std::filesystem::path& procRoot) {
  std::vector<std::int32_t> pids;
  const std::unique_ptr<DIR, DirectoryCloser> directory(::opendir(procRoot.c_str()));
  if (!directory) return pids;
  while (const dirent* entry = ::readdir(directory.get())) {
    if (auto pid = parseInteger<std::int32_t>(entry->d_name); pid && *pid > 0) pids.push_back(*pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<std::string> executableOf(int processFolder) {
  char buffer[4096];
  const ssize_t count = ::readlinkat(processFolder, "exe", buffer, sizeof buffer);
  if (count <= 0 || static_cast<std::size_t>(count) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(count));
}

std::optional<std::string> identifierOf(int processFolder, const DesktopPrograms& programs, std::string& buffer) {
  if (readAt(processFolder, "cgroup", buffer)) {
    if (auto desktopId = identifierFromCgroup(buffer)) return identifierOfDesktopId(*desktopId);
  }
  if (readAt(processFolder, "environ", buffer)) {
    if (auto desktopId = identifierFromEnvironment(buffer)) return identifierOfDesktopId(*desktopId);
  }
  if (programs.empty()) return std::nullopt;
  if (auto executable = executableOf(processFolder)) return identifierOfExecutable(programs, *executable);
  return std::nullopt;
}

// /proc/PID as a descriptor, when it belongs to `owner` (any owner when absent).
int openProcessFolder(int procRoot, const char* pid, std::optional<uid_t> owner) {
  const int folder = ::openat(procRoot, pid, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || !owner) return folder;
  struct stat info {};
  if (::fstat(folder, &info) != 0 || info.st_uid != *owner) {
    ::close(folder);
    return -1;
  }
  return folder;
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
    for (auto it = components.rbegin(); it != components.rend(); ++it) {
      if (auto identifier = identifierFromUnitName(*it)) return identifier;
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

std::optional<std::string> identifierOfProcess(int processFolder, const DesktopPrograms& programs) {
  std::string buffer;
  return identifierOf(processFolder, programs, buffer);
}

std::vector<RunningApplication> scanRunningApplications(const std::filesystem::path& procRoot,
                                                        long ticksPerSecond, std::optional<uid_t> owner,
                                                        const DesktopPrograms& programs) {
  const Descriptor root(::open(procRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return {};
  std::string buffer;
  std::optional<std::int64_t> bootTime;
  if (readAt(root.get(), "stat", buffer)) bootTime = parseBootTime(buffer);

  struct Process {
    std::string identifier;
    ProcessStat stat;
  };
  std::map<std::int32_t, Process> processes;
  for (std::int32_t pid : processIds(procRoot)) {
    const Descriptor folder(openProcessFolder(root.get(), std::to_string(pid).c_str(), owner));
    if (!folder) continue;
    std::optional<std::string> identifier = identifierOf(folder.get(), programs, buffer);
    if (!identifier) continue;
    // Read last: a process that ended since its other files were read has no stat, or a zombie's.
    if (!readAt(folder.get(), "stat", buffer)) continue;
    auto stat = parseStat(buffer);
    if (!stat || stat->ended()) continue;
    processes.emplace(pid, Process{std::move(*identifier), *stat});
  }

  std::vector<RunningApplication> applications;
  for (const auto& [pid, process] : processes) {
    auto parent = processes.find(process.stat.parent);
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

bool isMonitoredTopProcess(const std::filesystem::path& procRoot, std::int32_t pid, std::optional<uid_t> owner,
                           const DesktopPrograms& programs) {
  const Descriptor root(::open(procRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return false;
  std::string buffer;
  const Descriptor folder(openProcessFolder(root.get(), std::to_string(pid).c_str(), owner));
  if (!folder) return false;
  const std::optional<std::string> identifier = identifierOf(folder.get(), programs, buffer);
  if (!identifier || !isMonitoredBundleIdentifier(*identifier)) return false;
  if (!readAt(folder.get(), "stat", buffer)) return false;
  const auto stat = parseStat(buffer);
  if (!stat || stat->ended()) return false;
  // Electron's helpers and the bundled agent are started by the app itself.
  const Descriptor parent(openProcessFolder(root.get(), std::to_string(stat->parent).c_str(), owner));
  if (!parent) return true;
  return identifierOf(parent.get(), programs, buffer) != identifier;
}

}  // namespace glowmark::proc
