#pragma once

#include <memory>

#include "monitor/MonitorServices.h"
#include "platform/linux/LinuxAccessibility.h"

namespace glowmark {

// The real services: the GLib main loop, the two named worker queues, the Linux accessibility
// service, the /proc listing, the buses that exist and one inotify instance. Call on the main thread.
MonitorServices linuxMonitorServices(std::shared_ptr<LinuxAccessibility> accessibility);
MonitorServices linuxMonitorServices();

}  // namespace glowmark
