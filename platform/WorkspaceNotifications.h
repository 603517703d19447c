#pragma once

#include <functional>
#include <span>

#include "model/ApplicationSnapshot.h"
#include "platform/Subscription.h"

namespace glowmark {

enum class WorkspaceEvent { launched, terminated, woke, activated };

// Called on the main thread. The event's subject is not reported: any app's event counts.
using WorkspaceHandler = std::function<void(WorkspaceEvent)>;

class WorkspaceNotifications {
 public:
  virtual ~WorkspaceNotifications() = default;
  virtual Subscription subscribe(WorkspaceHandler handler) = 0;
  // The monitored processes as just listed; the end of each is reported as `terminated`. Processes
  // missing from the list are no longer followed.
  virtual void followProcesses(std::span<const ApplicationSnapshot> processes) = 0;
  // Whether a listing kept between notifications stays right: every launch of a monitored app (wherever
  // it was started) is reported as `launched`, and the end of every followed process as `terminated`.
  // When not, a kept listing must be taken again on whatever else can tell of a launch.
  virtual bool reportsEveryChange() const { return false; }
};

}  // namespace glowmark
