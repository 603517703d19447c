#include "app/LinuxMonitorServices.h"

#include "platform/MainLoop.h"
#include "platform/SerialQueue.h"
#include "platform/linux/InotifyFileWatcher.h"
#include "platform/linux/LinuxWorkspaceNotifications.h"
#include "platform/linux/PidfdProcessExits.h"
#include "platform/linux/ProcOpenFiles.h"

namespace glowmark {

MonitorServices linuxMonitorServices(std::shared_ptr<LinuxAccessibility> accessibility) {
  MonitorServices services;
  services.main = mainLoopExecutor();
  services.localQueue =
      std::make_shared<SerialQueue>("local.glowmark.lifecycle", QualityOfService::userInteractive);
  services.controlsQueue =
      std::make_shared<SerialQueue>("local.glowmark.controls", QualityOfService::userInitiated);
  const std::shared_ptr<LinuxWorkspaceNotifications> workspace = LinuxWorkspaceNotifications::connect();
  // Linux has no workspace-wide activation notice: a monitored app's window activation, which its
  // observer hears on the accessibility bus, stands for it.
  accessibility->setWindowActivated([weak = std::weak_ptr(workspace)] {
    if (const auto notifications = weak.lock()) notifications->applicationActivated();
  });
  services.accessibility = std::move(accessibility);
  services.runningApplications = [] { return runningApplications(); };
  services.workspace = workspace;
  services.files = makeInotifyFileWatcher();
  services.openFiles = std::make_shared<ProcOpenFiles>();
  services.processExits = std::make_shared<PidfdProcessExits>();
  return services;
}

MonitorServices linuxMonitorServices() {
  return linuxMonitorServices(LinuxAccessibility::connect());
}

}  // namespace glowmark
