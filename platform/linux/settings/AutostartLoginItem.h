#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/FileWatcher.h"
#include "platform/LoginItem.h"

namespace glowmark {

class ReadWatches;

// XDG autostart: a desktop entry in $XDG_CONFIG_HOME/autostart. Enabled while the entry exists, parses
// and is not hidden; not registered otherwise; not found when the program's executable is unknown.
// A corrupt or unreadable entry reads as absent and is never removed. An entry of an earlier version
// ("glowmark.desktop" in the same folder) counts while the current one is absent.
//
// With a watcher, the status is kept until a file event of the autostart folder, the entries or the
// program the entry starts (or a change made through this object) may have changed it; where something it
// depends on cannot be watched (a bare command that PATH does not find), it is read on every call. Such an
// object is for the main thread only, where the events arrive.
class AutostartLoginItem final : public LoginItem {
 public:
  // `installedProgram` is where the install rules put the program (absent: nowhere); the entry names the
  // program as autostartCommand does.
  AutostartLoginItem(std::filesystem::path entry, std::optional<std::filesystem::path> executable,
                     std::optional<std::filesystem::path> installedProgram = std::nullopt,
                     std::shared_ptr<FileWatcher> watcher = nullptr);
  ~AutostartLoginItem() override;

  // $XDG_CONFIG_HOME/autostart/<applicationId>.desktop, named like the application's desktop entry.
  static std::filesystem::path standardLocation(std::string_view applicationId);
  // This process's executable, absent when it cannot be resolved or no longer exists.
  static std::optional<std::filesystem::path> ownExecutable();

  LoginItemStatus status() const override;
  [[nodiscard]] std::optional<std::string> registerItem() override;
  [[nodiscard]] std::optional<std::string> unregisterItem() override;

 private:
  // "glowmark.desktop" beside the entry: read while the entry itself is absent, replaced by registering.
  std::filesystem::path legacyEntry() const;
  // Reads the status, placing on `watches` (when given) a watch on everything it depends on.
  LoginItemStatus readStatus(ReadWatches* watches) const;

  std::filesystem::path entry_;
  std::optional<std::filesystem::path> executable_;
  std::optional<std::filesystem::path> installedProgram_;
  // Null without a watcher.
  std::unique_ptr<ReadWatches> watches_;
  mutable std::optional<LoginItemStatus> kept_;
};

// The Exec value that runs exactly `program` with no arguments, quoted as desktop entries require,
// so that no character of the path can add arguments or field codes.
std::string desktopEntryExec(const std::filesystem::path& program);

// How the autostart entry starts `program`. Run from its install location: by the bare command name, as
// installed desktop entries do, so the entry outlives reinstalls and moves of the install; but only while
// PATH finds that very program under the name. Any other run (a build folder, a copy) by its absolute
// path, so that run is what starts. `exec` is quoted for Exec; `tryExec` is the plain name or path.
struct AutostartCommand {
  std::string exec;
  std::string tryExec;
};
AutostartCommand autostartCommand(const std::filesystem::path& program,
                                  const std::optional<std::filesystem::path>& installedProgram);

}  // namespace glowmark
