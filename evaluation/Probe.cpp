#include "evaluation/Probe.h"

#include <string_view>

#include "codex/SourceMonitor.h"
#include "evaluation/EvaluationPass.h"
#include "model/Activity.h"

namespace glowmark {

bool hasProbeSwitch(int argc, const char* const* argv) {
  // The program path takes part in the search too.
  for (int index = 0; index < argc; ++index) {
    if (argv[index] != nullptr && std::string_view(argv[index]) == "--probe") return true;
  }
  return false;
}

std::string probeReport(const Observation& observation, AccessibilityTrust trust) {
  return "Status: " + std::string(rawText(observation.activity)) + "\n" + observation.detail +
         "\nAccessibility: " + (trust == AccessibilityTrust::trusted ? "true" : "false");
}

std::string probe(std::span<const RunningApplication> applications, const std::filesystem::path& home,
                  Accessibility& accessibility, const TerminalChats& terminal) {
  const std::vector<ApplicationSnapshot> snapshots = monitoredSnapshots(applications);
  Observation observation;
  {
    SourceMonitor monitor(home / ".codex");
    observation = evaluate(monitor, snapshots, accessibilityTrust(accessibility), accessibility, terminal);
  }
  // Asked again on purpose: the report tells the trust at the time it is written.
  return probeReport(observation, accessibilityTrust(accessibility));
}

}  // namespace glowmark
