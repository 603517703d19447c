#include "app/LinuxMonitorServices.h"

#include "platform/MainLoop.h"
#include "platform/SerialQueue.h"
#include "platform/linux/InotifyFileWatcher.h"
#include "platform/linux/LinuxAccessibility.h"
#include "platform/linux/LinuxWorkspaceNotifications.h"
#include "platform/linux/PidfdProcessExits.h"
#include "platform/linux/ProcOpenFiles.h"

namespace glowmark {

MonitorServices linuxMonitorServices() {
  MonitorServices services;
  services.main = mainLoopExecutor();
  services.localQueue =
      std::make_shared<SerialQueue>("local.glowmark.lifecycle", QualityOfService::userInteractive);
  services.controlsQueue =
      std::make_shared<SerialQueue>("local.glowmark.controls", QualityOfService::userInitiated);
  services.accessibility = std::make_shared<LinuxAccessibility>();
  services.runningApplications = [] { return runningApplications(); };
  services.workspace = LinuxWorkspaceNotifications::connect();
  services.files = makeInotifyFileWatcher();
  services.openFiles = std::make_shared<ProcOpenFiles>();
  services.processExits = std::make_shared<PidfdProcessExits>();
  return services;
}

}  // namespace glowmark
