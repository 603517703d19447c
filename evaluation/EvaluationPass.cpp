#include "evaluation/EvaluationPass.h"

#include <algorithm>
#include <vector>

#include "controls/ControlsSampler.h"
#include "model/Merge.h"

namespace glowmark {

Observation appsClosedObservation() {
  Observation observation;
  observation.activity = Activity::idle;
  observation.detail = "ChatGPT and Codex are closed.";
  return observation;
}

Observation chatGPTNotRunningNote() {
  Observation observation;
  observation.activity = Activity::unavailable;
  observation.detail = "ChatGPT: app not running separately.";
  observation.supplemental = true;
  return observation;
}

Observation evaluateRunningApps(std::span<const ApplicationSnapshot> snapshots, bool trusted,
                                Accessibility& accessibility, const LocalEvaluation& local) {
  std::vector<Observation> observations;
  observations.reserve(snapshots.size() * 2 + 1);
  for (const ApplicationSnapshot& snapshot : snapshots) {
    if (isCodex(snapshot)) observations.push_back(local(snapshot.launch));
    observations.push_back(sampleControls(accessibility, snapshot, trusted));
  }
  if (std::all_of(snapshots.begin(), snapshots.end(), isCodex))
    observations.push_back(chatGPTNotRunningNote());
  return merge(observations);
}

Observation evaluate(SourceMonitor& monitor, std::span<const ApplicationSnapshot> snapshots, bool trusted,
                     Accessibility& accessibility) {
  if (snapshots.empty()) return appsClosedObservation();
  monitor.activePaths.clear();
  return evaluateRunningApps(snapshots, trusted, accessibility,
                             [&monitor](Date launch) { return monitor.localObservation(launch); });
}

}  // namespace glowmark
