#include "app/LinuxMonitorServices.h"

#include <unistd.h>

#include "platform/MainLoop.h"
#include "platform/SerialQueue.h"
#include "platform/linux/InotifyFileWatcher.h"
#include "platform/linux/LinuxAccessibility.h"
#include "platform/linux/LinuxWorkspaceNotifications.h"
#include "platform/linux/PidfdProcessExits.h"
#include "platform/linux/ProcOpenFiles.h"
#include "platform/linux/ProcScan.h"
#include "platform/linux/XdgDesktopPrograms.h"

namespace glowmark {

MonitorServices linuxMonitorServices() {
  MonitorServices services;
  services.main = mainLoopExecutor();
  services.localQueue =
      std::make_shared<SerialQueue>("local.glowmark.lifecycle", QualityOfService::userInteractive);
  services.controlsQueue =
      std::make_shared<SerialQueue>("local.glowmark.controls", QualityOfService::userInitiated);
  services.accessibility = std::make_shared<LinuxAccessibility>();

  // The installed apps' programs, kept current while the program runs; the listing and the exec
  // events both identify processes by them.
  auto programs =
      std::make_shared<DesktopProgramsWatch>(applicationFoldersWithFlatpak(), programSearchPath());
  auto workspace = LinuxWorkspaceNotifications::connect();
  const std::weak_ptr<LinuxWorkspaceNotifications> weakWorkspace = workspace;
  programs->setOnChange([weakWorkspace] {
    // An entry installed while its app already runs: the next listing finds it.
    if (auto notifications = weakWorkspace.lock()) notifications->applicationLaunched();
  });
  workspace->followExecutions([programs](std::int32_t pid) {
    return proc::isMonitoredTopProcess("/proc", pid, ::getuid(), *programs->programs());
  });
  services.runningApplications = [programs, weakWorkspace] {
    std::vector<RunningApplication> applications = proc::runningApplicationsOf(*programs->programs());
    if (auto notifications = weakWorkspace.lock())
      return notifications->withoutEnded(std::move(applications));
    return applications;
  };
  services.workspace = workspace;
  services.files = makeInotifyFileWatcher();
  services.openFiles = std::make_shared<ProcOpenFiles>();
  services.processExits = std::make_shared<PidfdProcessExits>();
  return services;
}

}  // namespace glowmark
