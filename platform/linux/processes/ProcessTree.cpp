/*
 * Reads this user's processes out of /proc. `facts` opens a process's folder once, checks that its
 * owner is the calling user, then reads stat, exe, cmdline and cwd relative to that descriptor.
 * `lineage` follows parent pids through `facts`, `named` scans /proc for an executable name and
 * passes each match to `facts`, and `environment` reads environ after the same owner check.
 */
#include "platform/linux/processes/ProcessTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/processes/ProcFiles.h"
#include "platform/linux/processes/ProcOpenFiles.h"

namespace glowmark {

bool parseStat(std::string_view stat, ProcessFacts& facts) {
  // The name runs from the first "(" to the last ")", so a name such as "a) (b" stays whole.
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  facts.name = std::string(stat.substr(open + 1, close - open - 1));
  // After ")": state(3) ppid(4) pgrp(5) session(6) tty_nr(7) ... starttime(22).
  std::vector<std::string_view> fields;
  std::size_t at = close + 1;
  // Twenty fields after ")" are enough: index 0 is the state, 1 the parent, 3 the session, 4
  // tty_nr and 19 starttime (field 22 of the file).
  while (at < stat.size() && fields.size() < 20) {
    while (at < stat.size() && stat[at] == ' ') ++at;
    // `find` gives npos on the last field; `min` clamps it to the text's end.
    const std::size_t end = std::min(stat.find(' ', at), stat.size());
    if (end > at) fields.push_back(stat.substr(at, end - at));
    at = end;
  }
  if (fields.size() < 20) return false;
  const auto parent = proc::parseInteger<pid_t>(fields[1]);
  const auto session = proc::parseInteger<pid_t>(fields[3]);
  const auto terminal = proc::parseInteger<int>(fields[4]);
  const auto start = proc::parseInteger<std::uint64_t>(fields[19]);
  if (!parent || !session || !terminal || !start) return false;
  facts.parent = *parent;
  facts.session = *session;
  facts.terminal = *terminal;
  facts.startTicks = *start;
  return true;
}

std::optional<ProcessFacts> ProcessTree::facts(pid_t pid) const {
  const FileDescriptor folder(
      ::open((proc_ / std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat owner {};
  // Another user's process yields nothing before any of its files is read.
  if (!folder || ::fstat(folder.get(), &owner) != 0 || owner.st_uid != ::getuid()) return std::nullopt;
  ProcessFacts facts;
  facts.pid = pid;
  std::string text;
  if (!proc::readAt(folder.get(), "stat", text) || !parseStat(text, facts)) return std::nullopt;
  if (const auto exe = proc::linkTarget(folder.get(), "exe")) {
    std::string_view link = *exe;
    // Ten is the length of " (deleted)". With no slash, `rfind` gives npos and npos + 1 wraps to
    // 0, so the whole link is kept.
    if (link.ends_with(" (deleted)")) link.remove_suffix(10);
    facts.executable = std::string(link.substr(link.rfind('/') + 1));
  }
  if (proc::readAt(folder.get(), "cmdline", text)) {
    std::size_t at = 0;
    // Arguments end in NUL, so "ls\0-l\0" gives "ls" and "-l"; the trailing NUL adds no empty
    // argument because `at` then equals the size.
    while (at < text.size()) {
      const std::size_t end = std::min(text.find('\0', at), text.size());
      facts.arguments.emplace_back(text, at, end - at);
      at = end + 1;
    }
  }
  // An unreadable cwd leaves the folder empty instead of failing the whole call.
  facts.folder = proc::linkTarget(folder.get(), "cwd").value_or("");
  return facts;
}

std::vector<ProcessFacts> ProcessTree::lineage(pid_t pid) const {
  std::vector<ProcessFacts> line;
  // A parent always started before its child, so the walk ends; the bound is for a /proc gone strange.
  while (pid > 1 && line.size() < 256) {
    std::optional<ProcessFacts> facts = this->facts(pid);
    if (!facts) break;
    // The parent is read before `facts` is moved from.
    pid = facts->parent;
    line.push_back(std::move(*facts));
  }
  return line;
}

std::vector<ProcessFacts> ProcessTree::named(std::string_view executable) const {
  std::vector<ProcessFacts> found;
  const proc::Directory processes =
      proc::openDirectory(FileDescriptor(::open(proc_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!processes) return found;
  const int procFd = ::dirfd(processes.get());
  std::string path;
  while (const dirent* entry = ::readdir(processes.get())) {
    // Entries such as "self" or "." fail to parse and are skipped.
    const auto pid = proc::parseInteger<pid_t>(entry->d_name);
    if (!pid) continue;
    path.assign(entry->d_name).append("/exe");
    const auto exe = proc::linkTarget(procFd, path.c_str());
    if (!exe || !executableNamed(*exe, executable)) continue;
    // `facts` applies the owner check, so other users' processes whose exe happens to be readable
    // are still dropped.
    if (auto facts = this->facts(*pid)) found.push_back(std::move(*facts));
  }
  return found;
}

std::optional<std::string> ProcessTree::environment(pid_t pid, std::string_view variable) const {
  const FileDescriptor folder(
      ::open((proc_ / std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat owner {};
  if (!folder || ::fstat(folder.get(), &owner) != 0 || owner.st_uid != ::getuid()) return std::nullopt;
  std::string text;
  if (!proc::readAt(folder.get(), "environ", text)) return std::nullopt;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\0', at), text.size());
    const std::string_view entry(text.data() + at, end - at);
    // The "=" must follow the name directly, so "PATHX=1" does not match "PATH". The first match
    // wins.
    if (entry.size() > variable.size() && entry.starts_with(variable) && entry[variable.size()] == '=')
      return std::string(entry.substr(variable.size() + 1));
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace glowmark
