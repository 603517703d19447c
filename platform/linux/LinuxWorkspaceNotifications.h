#pragma once

#include <gio/gio.h>

#include <memory>

#include "platform/WorkspaceNotifications.h"

namespace glowmark {

// Workspace notifications from what Linux offers, all on the main loop:
// - terminated: a pidfd per followed process;
// - launched: the systemd user manager's UnitNew for an app unit, on the session bus;
// - woke: logind's PrepareForSleep(false), on the system bus.
// A missing bus (null connection) means that notification never comes; nothing polls for it.
class LinuxWorkspaceNotifications final : public WorkspaceNotifications {
 public:
  LinuxWorkspaceNotifications(GDBusConnection* session, GDBusConnection* system);
  ~LinuxWorkspaceNotifications() override;

  // Connects to the buses that exist. The session bus is used only when its address is set, so that
  // no bus gets started on the program's behalf.
  static std::shared_ptr<LinuxWorkspaceNotifications> connect();

  Subscription subscribe(WorkspaceHandler handler) override;
  void followProcesses(std::span<const ApplicationSnapshot> processes) override;

  // For the accessibility backend, which knows when an app's window is activated.
  void applicationActivated();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Whether a systemd unit name is one that desktops give to launched applications.
bool isApplicationUnit(std::string_view unit);

}  // namespace glowmark
