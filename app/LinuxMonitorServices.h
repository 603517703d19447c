#pragma once

#include "monitor/MonitorServices.h"

namespace glowmark {

// The real services: the GLib main loop, the two named worker queues, the Linux accessibility
// service, the /proc listing, the buses that exist and one inotify instance. Call on the main thread.
MonitorServices linuxMonitorServices();

}  // namespace glowmark
