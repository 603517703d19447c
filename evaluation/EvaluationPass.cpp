#include "evaluation/EvaluationPass.h"

#include <algorithm>
#include <string>
#include <vector>

#include "controls/ControlsSampler.h"
#include "model/Merge.h"

namespace glowmark {
namespace {

Observation observation(Activity activity, std::string_view detail, bool supplemental,
                        std::vector<std::string> sources) {
  Observation result;
  result.activity = activity;
  result.detail = std::string(detail);
  result.supplemental = supplemental;
  result.sources = std::move(sources);
  return result;
}

const std::string codexSource(codexDisplayName);

bool onlyCodex(std::span<const ApplicationSnapshot> snapshots) {
  return std::all_of(snapshots.begin(), snapshots.end(), isCodex);
}

}  // namespace

std::vector<ApplicationSnapshot> monitoredSnapshots(std::span<const RunningApplication> applications) {
  std::vector<ApplicationSnapshot> snapshots;
  for (const RunningApplication& application : applications) {
    if (!application.bundleIdentifier || !isMonitoredBundleIdentifier(*application.bundleIdentifier))
      continue;
    if (!application.launchDate) continue;
    snapshots.push_back({application.pid, *application.bundleIdentifier, *application.launchDate});
  }
  return snapshots;
}

Observation appsClosedObservation() {
  return observation(Activity::idle, evaluationText::appsClosed, false, {});
}

Observation chatGPTNotRunningNote() {
  return observation(Activity::unavailable, evaluationText::chatGPTNotRunning, true, {});
}

LocalRunResult localRun(SourceMonitor& monitor, std::span<const ApplicationSnapshot> snapshots,
                        DatabaseState database) {
  monitor.activePaths.clear();
  LocalRunResult result;
  std::vector<Observation> observations;
  try {
    for (const ApplicationSnapshot& snapshot : snapshots) {
      if (!isCodex(snapshot)) continue;
      observations.push_back(monitor.localObservation(snapshot.launch, database));
      result.databaseBusy = result.databaseBusy || monitor.databaseBusy();
      result.answered = result.answered && monitor.answered();
    }
  } catch (...) {
    // Running out of memory must not leave the pipeline marked as running for good.
    result.observation =
        observation(Activity::unavailable, evaluationText::localUnreadable, false, {codexSource});
    return result;
  }
  result.observation = observations.empty()
                           ? observation(Activity::idle, evaluationText::codexClosed, false, {codexSource})
                           : merge(observations);
  return result;
}

Observation controlsRun(Accessibility& accessibility, std::span<const ApplicationSnapshot> snapshots,
                        bool trusted) {
  if (snapshots.empty()) return appsClosedObservation();
  try {
    std::vector<Observation> observations;
    observations.reserve(snapshots.size() + 1);
    for (const ApplicationSnapshot& snapshot : snapshots) {
      observations.push_back(sampleControls(accessibility, snapshot, trusted));
    }
    if (onlyCodex(snapshots)) observations.push_back(chatGPTNotRunningNote());
    return merge(observations);
  } catch (...) {
    return observation(Activity::unavailable, evaluationText::controlsUnreadable, true, {});
  }
}

Observation evaluateRunningApps(std::span<const ApplicationSnapshot> snapshots, bool trusted,
                                Accessibility& accessibility, const LocalEvaluation& local) {
  std::vector<Observation> observations;
  observations.reserve(snapshots.size() * 2 + 1);
  for (const ApplicationSnapshot& snapshot : snapshots) {
    if (isCodex(snapshot)) observations.push_back(local(snapshot.launch));
    observations.push_back(sampleControls(accessibility, snapshot, trusted));
  }
  if (onlyCodex(snapshots)) observations.push_back(chatGPTNotRunningNote());
  return merge(observations);
}

Observation evaluate(SourceMonitor& monitor, std::span<const ApplicationSnapshot> snapshots, bool trusted,
                     Accessibility& accessibility) {
  if (snapshots.empty()) return appsClosedObservation();
  monitor.activePaths.clear();
  return evaluateRunningApps(snapshots, trusted, accessibility, [&monitor](Date launch) {
    Observation local = monitor.localObservation(launch);
    // A writer checkpointing on exit holds the lock only briefly: one more wait before reporting it.
    if (!monitor.answered()) local = monitor.localObservation(launch);
    return local;
  });
}

}  // namespace glowmark
