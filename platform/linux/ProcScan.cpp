/*
 * Finds running desktop applications by reading a /proc-style tree, where each numeric folder is a
 * process. A process counts when an application identifier can be drawn from its cgroup path (a
 * systemd app-*.scope or app-*.service unit) or, failing that, from FLATPAK_ID or
 * GIO_LAUNCHED_DESKTOP_FILE in its environment. Its stat file gives the parent pid and start
 * ticks, which, with the btime line of the root stat file, give a launch date. A process whose
 * parent is also listed with the same identifier is folded into that parent rather than reported
 * on its own.
 */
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

namespace glowmark::proc {

namespace {

// Splits at every separator with no trimming. "a--b" gives "a", "", "b", and an empty text gives
// one empty field, so callers reject empty fields themselves.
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

// Decodes systemd-style \xNN escapes, so "foo\x2dbar" becomes "foo-bar". A backslash not followed
// by x and two hex digits is copied as is.
std::string unescapeUnitName(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    // index + 3 < size keeps both hex digits inside the text.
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

struct FileCloser {
  int descriptor;
  ~FileCloser() { ::close(descriptor); }
};

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

// Whole contents of a small file, read to its end: /proc files report no size.
std::optional<std::string> readFile(const std::filesystem::path& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return std::nullopt;
  const FileCloser closer{descriptor};
  std::string contents;
  char buffer[8192];
  // Reads in chunks until read returns 0. An interrupted read is retried, and any other error
  // discards everything read so far.
  while (true) {
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return contents;
    contents.append(buffer, static_cast<std::size_t>(count));
  }
}

// Entries that are not positive numbers, such as "self", are skipped, and the pids come back in
// ascending order.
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

// The environment is read only when the cgroup file is unreadable or names no application unit.
std::optional<std::string> identifierOf(const std::filesystem::path& processFolder) {
  if (auto cgroup = readFile(processFolder / "cgroup")) {
    if (auto identifier = identifierFromCgroup(*cgroup)) return identifier;
  }
  if (auto environment = readFile(processFolder / "environ")) return identifierFromEnvironment(*environment);
  return std::nullopt;
}

}  // namespace

// Example: "app-gnome-org.foo.Bar-1234.scope" leaves "gnome-org.foo.Bar-1234". Its dotless last
// field is dropped, then the dotless prefix is dropped, giving "org.foo.Bar".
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
  // A dotless first field is dropped only when more fields follow, so "app-firefox-12.scope" keeps
  // "firefox".
  if (fields.size() > 1 && fields.front().find('.') == std::string_view::npos) fields.erase(fields.begin());
  std::string joined;
  for (std::size_t index = 0; index < fields.size(); ++index) {
    // An empty field, from a doubled or leading dash, rejects the whole name.
    if (fields[index].empty()) return std::nullopt;
    if (index > 0) joined += '-';
    joined += fields[index];
  }
  std::string identifier = unescapeUnitName(joined);
  if (identifier.empty()) return std::nullopt;
  return identifier;
}

// Prefers the unified hierarchy line "0::path" over a v1 ":name=systemd:" line, whatever their
// order in the file.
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

// Needs '=' right after the name, so "FOO" never matches "FOOBAR=1". The size check keeps that
// index in range, "FOO=" yields an empty string, and the first match wins.
std::optional<std::string> environmentValue(std::string_view environment, std::string_view name) {
  for (std::string_view entry : split(environment, '\0')) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

// Example: "/usr/share/applications/org.foo.Bar.desktop" gives "org.foo.Bar". A bare ".desktop" or
// another suffix gives nothing.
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
  // Taking the last ')' lets a command name hold ')' or spaces. A text with no '(' before that
  // point is rejected.
  const std::size_t close = contents.rfind(')');
  if (close == std::string_view::npos || contents.find('(') > close) return std::nullopt;
  std::string_view rest = contents.substr(close + 1);
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  while (rest.ends_with('\n')) rest.remove_suffix(1);
  // rest begins at field 3 (state); the parent is field 4 and the start time field 22.
  const std::vector<std::string_view> fields = split(rest, ' ');
  // At least twenty fields from the state onward are needed to reach the start time.
  if (fields.size() < 20) return std::nullopt;
  auto parent = parseInteger<std::int32_t>(fields[1]);
  auto start = parseInteger<std::uint64_t>(fields[19]);
  if (!parent || !start) return std::nullopt;
  return ProcessStat{*parent, *start};
}

// Example: a line "btime 1000" gives 1000. A file without such a line gives nothing.
std::optional<std::int64_t> parseBootTime(std::string_view contents) {
  for (std::string_view line : split(contents, '\n')) {
    if (line.starts_with("btime ")) return parseInteger<std::int64_t>(line.substr(6));
  }
  return std::nullopt;
}

// Example: boot time 1000 s and 250 ticks at 100 ticks per second add 2.5 s, giving 1002.5 s after
// the epoch.
Date launchDate(std::int64_t bootTime, std::uint64_t startTicks, long ticksPerSecond) {
  using namespace std::chrono;
  const auto afterBoot = duration_cast<system_clock::duration>(
      duration<double>(static_cast<double>(startTicks) / static_cast<double>(ticksPerSecond)));
  return Date(seconds(bootTime)) + afterBoot;
}

std::vector<RunningApplication> scanRunningApplications(const std::filesystem::path& procRoot,
                                                        long ticksPerSecond, std::optional<uid_t> owner) {
  // Without a boot time, applications are still listed but their launchDate stays unset.
  std::optional<std::int64_t> bootTime;
  if (auto stat = readFile(procRoot / "stat")) bootTime = parseBootTime(*stat);

  struct Process {
    std::optional<std::string> identifier;
    ProcessStat stat;
  };
  std::map<std::int32_t, Process> processes;
  for (std::int32_t pid : processIds(procRoot)) {
    const std::filesystem::path folder = procRoot / std::to_string(pid);
    // With an owner, a folder that cannot be stat'ed or belongs to another uid is skipped. Without
    // an owner, every process is considered.
    if (struct stat info; owner && (::stat(folder.c_str(), &info) != 0 || info.st_uid != *owner)) continue;
    std::optional<std::string> identifier = identifierOf(folder);
    // Each failed read or parse just skips the process, as one that exits mid-scan would cause.
    if (!identifier) continue;
    auto contents = readFile(folder / "stat");
    if (!contents) continue;
    auto stat = parseStat(*contents);
    if (!stat) continue;
    processes.emplace(pid, Process{std::move(identifier), *stat});
  }

  std::vector<RunningApplication> applications;
  // The map iterates by pid, so the result is in ascending pid order.
  for (const auto& [pid, process] : processes) {
    auto parent = processes.find(process.stat.parent);
    // Example: pid 10 ("A", parent 1) is kept, and pid 11 ("A", parent 10) is skipped. A parent
    // that was filtered out does not fold its child.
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

}  // namespace glowmark::proc
