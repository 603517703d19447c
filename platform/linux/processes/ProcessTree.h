#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glowmark {

// What /proc tells about one of this user's processes.
struct ProcessFacts {
  pid_t pid = 0;
  pid_t parent = 0;
  // The session leader: the shell a terminal started, whose parent is the terminal (or sshd, or tmux).
  pid_t session = 0;
  // Non-zero when the process has a controlling terminal.
  int terminal = 0;
  // Clock ticks after boot: later starts compare greater.
  std::uint64_t startTicks = 0;
  // The kernel's short name (comm) and the executable's file name.
  std::string name;
  std::string executable;
  std::vector<std::string> arguments;
  std::string folder;
};

// Reads /proc (or a stand-in folder). Only processes of the calling user are ever reported: another
// user's process is never a chat of ours, and nothing of it is read.
class ProcessTree {
 public:
  explicit ProcessTree(std::filesystem::path proc = "/proc") : proc_(std::move(proc)) {}

  std::optional<ProcessFacts> facts(pid_t pid) const;
  // `pid` and its ancestors, nearest first, up to (not including) pid 1 or the first process that is not
  // this user's.
  std::vector<ProcessFacts> lineage(pid_t pid) const;
  // This user's processes whose executable file is named `executable`.
  std::vector<ProcessFacts> named(std::string_view executable) const;
  // One variable of the process's environment as it started.
  std::optional<std::string> environment(pid_t pid, std::string_view variable) const;

 private:
  std::filesystem::path proc_;
};

// The fields of /proc/PID/stat that ProcessFacts keeps; false when the text is not one. The name in
// parentheses may itself hold spaces and parentheses, so the fields are counted from the last ")".
bool parseStat(std::string_view stat, ProcessFacts& facts);

}  // namespace glowmark
