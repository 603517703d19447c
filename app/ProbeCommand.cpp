#include "app/ProbeCommand.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "evaluation/Probe.h"
#include "platform/Diagnostics.h"
#include "platform/Workspace.h"
#include "platform/linux/LinuxAccessibility.h"

namespace glowmark {

int runProbe() {
  // A reader that went away must not turn the report into a failing exit status.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    LinuxAccessibility accessibility;
    const std::vector<RunningApplication> applications = runningApplications();
    const std::string report = probe(applications, homeFolder(), accessibility) + "\n";
    std::fwrite(report.data(), 1, report.size(), stdout);
    std::fflush(stdout);
  } catch (...) {
    diagnoseCaught("the probe");
    // The probe has no failing exit status; evaluation reports its own failures in the text.
  }
  return 0;
}

}  // namespace glowmark
