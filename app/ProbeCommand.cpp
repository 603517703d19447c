#include "app/ProbeCommand.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/Monitoring.h"
#include "evaluation/Probe.h"
#include "platform/Diagnostics.h"
#include "platform/UserDefaults.h"
#include "platform/Workspace.h"
#include "platform/linux/accessibility/LinuxAccessibility.h"
#include "platform/linux/processes/ProcOpenFiles.h"

namespace glowmark {

int runProbe() {
  // A reader that went away must not turn the report into a failing exit status.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const std::shared_ptr<LinuxAccessibility> accessibility = LinuxAccessibility::connect();
    const std::vector<RunningApplication> applications = runningApplications();
    TerminalChats terminal;
    if (watchesTerminalChats(UserDefaults(UserDefaults::standardLocation()))) {
      terminal.mode = TerminalChatsMode::watched;
      // Only chats that a process writes now, or that began this very second, can be running.
      terminal.since = std::chrono::system_clock::now();
      terminal.files = std::make_shared<ProcOpenFiles>();
    }
    const std::string report = probe(applications, homeFolder(), *accessibility, terminal) + "\n";
    std::fwrite(report.data(), 1, report.size(), stdout);
    std::fflush(stdout);
  } catch (...) {
    diagnoseCaught("the probe");
    // The probe has no failing exit status; evaluation reports its own failures in the text.
  }
  return 0;
}

}  // namespace glowmark
