#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/Date.h"
#include "platform/Workspace.h"
#include "platform/linux/desktop/XdgDesktopPrograms.h"

// The running-application listing from /proc. Parsing is kept apart from the reading, so each rule can
// be checked on plain file contents.
namespace glowmark::proc {

// The desktop-file id of a systemd unit that a desktop environment made for an app:
// "app-[<launcher>-]<id>-<random>.scope" (GNOME: "app-gnome-<id>-<pid>.scope"; others without the
// launcher) or "app-[<launcher>-]<id>[@<random>].service" (KDE: "app-<id>@<random>.service").
// Between "app-" and the suffix, the fields are split at '-'. When all of them joined again name a
// desktop-file id of the identity table (a dashed id such as "codex-desktop" in an unescaped unit), that
// is the id. Otherwise, when more than one field remains, the first is the launcher if it has no dot:
// launchers are short words ("gnome", "kde", "flatpak"), while identifiers are mostly reverse domain
// names. Everything else is the id, joined again with '-', with systemd's "\xNN" escapes (chiefly
// "\x2d" for a dash) undone.
std::optional<std::string> identifierFromUnitName(std::string_view unit);

// The identifier from the contents of /proc/PID/cgroup: the deepest app unit on the unified hierarchy's
// path ("0::"), else on the named systemd hierarchy of cgroup v1.
std::optional<std::string> identifierFromCgroup(std::string_view contents);

// The monitored identifier that a desktop-file id reaches through the identity table, if any.
std::optional<std::string> monitoredIdentifierOf(const std::optional<std::string>& desktopId);

// The value of `name` in the NUL-separated contents of /proc/PID/environ.
std::optional<std::string> environmentValue(std::string_view environment, std::string_view name);

// FLATPAK_ID, else the file name of GIO_LAUNCHED_DESKTOP_FILE without ".desktop".
std::optional<std::string> identifierFromEnvironment(std::string_view environment);

struct ProcessStat {
  char state = 'R';
  std::int32_t parent = 0;
  std::uint64_t startTicks = 0;  // clock ticks after boot

  // A zombie (Z) has ended and waits for its parent to reap it; X is the moment of reaping. Neither
  // runs any more, though /proc still lists them.
  bool ended() const { return state == 'Z' || state == 'X'; }
};

// Fields of /proc/PID/stat. The command name may hold spaces and parentheses, so fields are counted
// from the last ')'.
std::optional<ProcessStat> parseStat(std::string_view contents);

// "btime" of /proc/stat: the boot time in seconds since 1970.
std::optional<std::int64_t> parseBootTime(std::string_view contents);

Date launchDate(std::int64_t bootTime, std::uint64_t startTicks, long ticksPerSecond);

// A running process and the app it was identified as.
struct IdentifiedProcess {
  std::string identifier;
  ProcessStat stat;
};

// One application per app, in ascending pid order: a process whose parent has the same identifier is
// one of its helpers. The launch date is absent without the boot time.
std::vector<RunningApplication> topProcessesOf(const std::map<std::int32_t, IdentifiedProcess>& processes,
                                               std::optional<std::int64_t> bootTime, long ticksPerSecond);

// Every identified process under `procRoot` whose parent does not have the same identifier, in
// ascending pid order. A process's identifier: the first of its cgroup's app unit, FLATPAK_ID,
// GIO_LAUNCHED_DESKTOP_FILE (each a desktop-file id, mapped through the identity table) and its
// executable among `programs` that names a monitored app; failing that, the first that names another
// app. Another app's unit or launch environment never hides a monitored program: a terminal's shells
// hand both on to whatever they start. Processes whose files cannot be read are left out, and so are
// processes that have ended (zombies); the launch date is absent when the boot time cannot be read. With
// `owner`, only that user's processes count: another user's session runs its own apps on its own Codex
// folder.
std::vector<RunningApplication> scanRunningApplications(const std::filesystem::path& procRoot,
                                                        long ticksPerSecond,
                                                        std::optional<uid_t> owner = std::nullopt,
                                                        const DesktopPrograms& programs = {});

// Whether process `pid` under `procRoot` (of `owner`, when given) is the top process of a monitored
// app: it is identified as one, runs, and its parent does not have the same identifier. For exec
// events, which come for every process on the machine.
bool isMonitoredTopProcess(const std::filesystem::path& procRoot, std::int32_t pid,
                           std::optional<uid_t> owner, const DesktopPrograms& programs);

// This user's running applications from /proc, executables matched against `programs`.
std::vector<RunningApplication> runningApplicationsOf(const DesktopPrograms& programs);

}  // namespace glowmark::proc
