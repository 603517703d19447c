#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/Workspace.h"
#include "platform/WorkspaceNotifications.h"
#include "platform/linux/dbus/SessionBus.h"
#include "platform/linux/desktop/XdgDesktopPrograms.h"

namespace glowmark {

struct WorkspaceState;

// Workspace notifications from what Linux offers, all on the main loop:
// - terminated: the end of a followed process, through PidfdProcessExits;
// - launched: the systemd user manager's UnitNew for an app unit, on the session bus; and the exec of an
//   app outside app units (started from a terminal: no app unit, no launch environment), through the
//   process connector (`followExecutions`, ProcessConnector.h) where the kernel allows it, else through
//   fanotify marks on the installed apps' programs (`followProgramExecutions`);
// - woke: logind's PrepareForSleep(false), on the system bus.
// A missing bus (null connection) or event source means that notification never comes; nothing polls.
class LinuxWorkspaceNotifications final : public WorkspaceNotifications {
 public:
  LinuxWorkspaceNotifications(GDBusConnection* session, GDBusConnection* system);
  ~LinuxWorkspaceNotifications() override;

  // Connects to the buses that exist, following the session bus (SessionBus::shared), which never gets
  // started on the program's behalf.
  static std::shared_ptr<LinuxWorkspaceNotifications> connect();
  // Listens on each connection `bus` gets from now on, in place of the session connection given before;
  // a bus that came back is reported as a launch, since units may have started unheard meanwhile.
  void followSession(SessionBus& bus);

  Subscription subscribe(WorkspaceHandler handler) override;
  void followProcesses(std::span<const ApplicationSnapshot> processes) override;
  // With a pidfd on every followed process, and exec notifications that cover launches outside app
  // units: the process connector (any start of a monitored app, and a launch for events the kernel
  // dropped), or fanotify marks on every installed program together with the unit signals on the
  // session bus (an app is started from a terminal only through its installed program).
  bool reportsEveryChange() const override;
  // Whether a process listed before may since have started an installed program in its place: after any
  // exec event or events lost, a wake, new marks, and always while launches are not all reported. A
  // listing may trust what it learnt of the other processes' programs only when this says no. Each call
  // starts a new period.
  bool takeExecutionsUnseen();

  // For the accessibility backend, which knows when an app's window is activated.
  void applicationActivated();
  // For a source that learns of an app in another way (its desktop entry was just installed).
  void applicationLaunched();

  // Listens to the kernel's process connector (a netlink socket) for exec events; each exec of a process
  // for which `isApplicationStart(pid)` holds is reported as `launched`. The connector reports every
  // exec on the machine (and nothing else: see `openExecEventSocket` in ProcessConnector.h), so the check
  // must be cheap and must not block. False when the kernel refuses the connector to this process (most
  // kernels require CAP_NET_ADMIN) or it cannot be opened: then launches are heard only through app units, as
  // without it.
  bool followExecutions(std::function<bool(std::int32_t pid)> isApplicationStart);

  // For when the connector is refused: listens through fanotify (which the kernel offers to ordinary users
  // from 5.13 on) for execs of `programs`, each reported as `launched`. Such an event names no process,
  // so the listing taken after it tells whether an app started. Called again with the new table whenever
  // it changes. False when fanotify is refused, nothing is installed, or some program could not be marked.
  bool followProgramExecutions(const DesktopPrograms& programs);

  // `applications` without the processes whose end was already reported: an ended process stays in
  // /proc until its parent reaps it, and is never running again.
  std::vector<RunningApplication> withoutEnded(std::vector<RunningApplication> applications) const;

 private:
  std::shared_ptr<WorkspaceState> state_;
};

// Whether a systemd unit name is one that desktops give to launched applications.
bool isApplicationUnit(std::string_view unit);

}  // namespace glowmark
