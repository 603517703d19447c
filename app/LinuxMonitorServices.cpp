#include "app/LinuxMonitorServices.h"

#include <unistd.h>

#include "platform/MainLoop.h"
#include "platform/SerialQueue.h"
#include "platform/linux/desktop/XdgDesktopPrograms.h"
#include "platform/linux/files/InotifyFileWatcher.h"
#include "platform/linux/processes/PidfdProcessExits.h"
#include "platform/linux/processes/ProcOpenFiles.h"
#include "platform/linux/workspace/LinuxWorkspaceNotifications.h"
#include "platform/linux/workspace/ProcScan.h"
#include "platform/linux/workspace/RunningApplicationScanner.h"

namespace glowmark {

MonitorServices linuxMonitorServices(std::shared_ptr<LinuxAccessibility> accessibility,
                                     std::shared_ptr<FileWatcher> files) {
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

  // The installed apps' programs, kept current while the program runs; the listing and the exec
  // events both identify processes by them.
  auto programs =
      std::make_shared<DesktopProgramsWatch>(applicationFoldersWithFlatpak(), programSearchPath());
  const std::weak_ptr<LinuxWorkspaceNotifications> weakWorkspace = workspace;
  const bool connector = workspace->followExecutions([programs](std::int32_t pid) {
    return proc::isMonitoredTopProcess("/proc", pid, ::getuid(), *programs->programs());
  });
  // Ordinary users are refused the connector: the installed programs' execs stand in for it.
  if (!connector) workspace->followProgramExecutions(*programs->programs());
  // The watch owns this callback, so the raw pointer to it is valid whenever it runs.
  programs->setOnChange([weakWorkspace, connector, watch = programs.get()] {
    auto notifications = weakWorkspace.lock();
    if (!notifications) return;
    if (!connector) notifications->followProgramExecutions(*watch->programs());
    // An entry installed while its app already runs: the next listing finds it.
    notifications->applicationLaunched();
  });
  // Kept across listings: what it learnt of each process spares reading it again.
  auto scanner = std::make_shared<proc::RunningApplicationScanner>(::getuid());
  services.runningApplications = [programs, scanner, weakWorkspace] {
    const auto notifications = weakWorkspace.lock();
    // Where every exec of an installed program is heard and none came since the last listing, the
    // processes seen then still run what they ran: only new ones need their executable read.
    const bool knownProgramsHold = notifications && !notifications->takeExecutionsUnseen();
    std::vector<RunningApplication> applications = scanner->scan(*programs->programs(), knownProgramsHold);
    if (notifications) return notifications->withoutEnded(std::move(applications));
    return applications;
  };
  services.workspace = workspace;
  services.files = std::move(files);
  services.openFiles = std::make_shared<ProcOpenFiles>();
  services.processExits = std::make_shared<PidfdProcessExits>();
  return services;
}

MonitorServices linuxMonitorServices() {
  return linuxMonitorServices(LinuxAccessibility::connect(), makeInotifyFileWatcher());
}

}  // namespace glowmark
