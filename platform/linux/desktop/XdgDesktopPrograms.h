#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/handles/FileDescriptor.h"
#include "platform/linux/handles/GioHandles.h"

namespace glowmark {

// The program an installed desktop entry of the identity table starts. A process whose executable is
// that program, or (with `wholeFolder`) a file directly in the program's own install folder, is that
// app: Electron apps start through a launcher script next to the real executable.
struct DesktopProgram {
  std::string identifier;         // the monitored identifier, after the identity table
  std::filesystem::path program;  // absolute, every link resolved
  bool wholeFolder = false;       // false in folders that unrelated programs share, such as /usr/bin

  bool operator==(const DesktopProgram&) const = default;
};

using DesktopPrograms = std::vector<DesktopProgram>;

// The program words of a desktop entry: the first word of Exec (after `env NAME=value ...`), then
// TryExec when it differs. Nothing for an entry that is not UTF-8, not a key file, hidden, exported by
// Flatpak (its Exec is the shared `flatpak` command; the app carries FLATPAK_ID instead), without Exec,
// or whose program word holds a field code. Nothing here is ever run.
std::vector<std::string> entryProgramWords(std::string_view contents);

// An absolute word as it is, a bare name searched on `searchPath` (a PATH value; relative folders are
// skipped), with every link resolved. Absent for a relative path with a '/', a missing file, a folder, a
// link loop, a program that many apps share (an interpreter, `env`, `flatpak`, `electron`), a path under
// /proc, or this program's own executable (the same file, however named).
std::optional<std::filesystem::path> resolveProgram(std::string_view word, std::string_view searchPath);

// Whether unrelated programs share `folder`: the folders on `searchPath` and the system's common
// program and library folders, compared with every link resolved, and the folder of this program's own
// executable.
bool isSharedFolder(const std::filesystem::path& folder, std::string_view searchPath);

// For each desktop-file id of the identity table, the entry that takes precedence in `applicationFolders`
// (the first folder holding "<id>.desktop"), with its programs resolved; in the table's order.
DesktopPrograms readDesktopPrograms(const std::vector<std::filesystem::path>& applicationFolders,
                                    std::string_view searchPath);

// The monitored identifier of a process whose /proc/PID/exe reads `executable`; the kernel's
// " (deleted)" mark of a replaced program (a package update while the app runs) is ignored.
std::optional<std::string> identifierOfExecutable(const DesktopPrograms& programs,
                                                  std::string_view executable);

// $PATH, or the C library's default search path when it is unset.
std::string programSearchPath();

// The XDG applications folders with Flatpak's exported folders added when XDG_DATA_DIRS lacks them.
std::vector<std::filesystem::path> applicationFoldersWithFlatpak();

// The desktop programs, read at construction and again whenever one of the applications folders
// changes: one inotify watch per folder that exists, on the main loop. An app installed while the
// program runs is found without a restart.
class DesktopProgramsWatch {
 public:
  DesktopProgramsWatch(std::vector<std::filesystem::path> applicationFolders, std::string searchPath);
  ~DesktopProgramsWatch();
  DesktopProgramsWatch(const DesktopProgramsWatch&) = delete;
  DesktopProgramsWatch& operator=(const DesktopProgramsWatch&) = delete;

  // The table as last read; main thread. A copy of the pointer stays valid after a re-read.
  std::shared_ptr<const DesktopPrograms> programs() const { return programs_; }
  // Called on the main thread after a re-read that changed the table.
  void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }
  // How many folders are watched (those that existed at construction).
  std::size_t watchedFolders() const { return watches_; }

  // Reads every pending folder event and re-reads the entries once; called by the main loop.
  void consumeEvents();

 private:
  void reread();

  std::vector<std::filesystem::path> folders_;
  std::string searchPath_;
  std::shared_ptr<const DesktopPrograms> programs_;
  std::function<void()> onChange_;
  // An inotify instance of its own rather than the file watcher's: the watcher follows files by path and
  // identity with its own event mask, while this needs IN_ONLYDIR folder watches whose every event means
  // one re-read, and a queue overflow in one would otherwise cost the other a full rescan too. The
  // kernel's per-user limit counts watches, not instances, so the split costs no watch.
  FileDescriptor inotify_;
  std::size_t watches_ = 0;
  SourceHandle source_;
};

}  // namespace glowmark
