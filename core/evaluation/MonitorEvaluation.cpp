/*
 * Evaluates one pass over the running apps. With none running, it reports them closed and leaves
 * the monitor untouched. Otherwise, it clears the monitor's active paths before asking the monitor
 * for each app's local observation by launch date.
 */
#include "core/evaluation/EvaluationPass.h"

namespace glowmark {

Observation evaluate(SourceMonitor& monitor, std::span<const ApplicationSnapshot> snapshots, bool trusted,
                     Accessibility& accessibility) {
  if (snapshots.empty()) return appsClosedObservation();
  monitor.activePaths.clear();
  return evaluateRunningApps(snapshots, trusted, accessibility,
                             [&monitor](Date launch) { return monitor.localObservation(launch); });
}

}  // namespace glowmark
