#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/OpenFiles.h"

namespace glowmark {

// Open files from /proc: /proc/PID/exe names the executable, /proc/PID/fd links name the files and
// /proc/PID/fdinfo gives each descriptor's access mode.
class ProcOpenFiles final : public OpenFiles {
 public:
  explicit ProcOpenFiles(std::filesystem::path proc = "/proc") : proc_(std::move(proc)) {}
  FileWriters writers(std::string_view executable,
                      const std::function<bool(std::string_view path)>& wanted) override;
  std::vector<pid_t> ancestors(pid_t process) override;

 private:
  std::filesystem::path proc_;
};

// The access mode in an fdinfo text ("flags:\t0102002" is octal): whether it allows writing. False when
// the line is missing or unreadable.
bool fdInfoOpenForWriting(std::string_view fdinfo);

// Whether a /proc/PID/exe link names an executable called `name`; a replaced executable keeps its
// name with " (deleted)" appended by the kernel.
bool executableNamed(std::string_view link, std::string_view name);

// The parent's pid in a /proc/PID/stat text: the fourth field, read after the command name's closing
// parenthesis (the name may hold any byte). None when the text does not have it.
std::optional<pid_t> statParent(std::string_view stat);

}  // namespace glowmark
