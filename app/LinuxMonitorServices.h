#pragma once

#include <memory>

#include "monitor/MonitorServices.h"
#include "platform/linux/accessibility/LinuxAccessibility.h"

namespace glowmark {

// The real services: the GLib main loop, the two named worker queues, the Linux accessibility
// service, the /proc listing, the buses that exist and the program's one inotify instance (`files`, which
// may be null: no file watches). Call on the main thread.
MonitorServices linuxMonitorServices(std::shared_ptr<LinuxAccessibility> accessibility,
                                     std::shared_ptr<FileWatcher> files);
MonitorServices linuxMonitorServices();

}  // namespace glowmark
