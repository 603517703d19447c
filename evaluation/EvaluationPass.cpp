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

Observation localRun(SourceMonitor& monitor, std::span<const ApplicationSnapshot> snapshots) {
  std::set<pid_t> unused;
  return localRun(monitor, snapshots, TerminalChats{}, unused);
}

Observation localRun(SourceMonitor& monitor, std::span<const ApplicationSnapshot> snapshots,
                     const TerminalChats& terminal, std::set<pid_t>& chatWriters) {
  monitor.activePaths.clear();
  try {
    std::vector<Observation> observations;
    for (const ApplicationSnapshot& snapshot : snapshots) {
      if (isCodex(snapshot)) observations.push_back(monitor.localObservation(snapshot.launch));
    }
    Observation apps = observations.empty()
                           ? observation(Activity::idle, evaluationText::codexClosed, false, {codexSource})
                           : merge(observations);
    if (!terminal.watched()) return apps;
    TerminalChatsOutcome chats = evaluateTerminalChats(monitor, terminal);
    chatWriters = std::move(chats.writers);
    const Observation both[] = {std::move(apps), std::move(chats.observation)};
    return merge(both);
  } catch (...) {
    // Running out of memory must not leave the pipeline marked as running for good.
    return observation(Activity::unavailable, evaluationText::localUnreadable, false, {codexSource});
  }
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
  return evaluate(monitor, snapshots, trusted, accessibility, TerminalChats{});
}

Observation evaluate(SourceMonitor& monitor, std::span<const ApplicationSnapshot> snapshots, bool trusted,
                     Accessibility& accessibility, const TerminalChats& terminal) {
  if (snapshots.empty() && !terminal.watched()) return appsClosedObservation();
  monitor.activePaths.clear();
  Observation apps = snapshots.empty()
                         ? appsClosedObservation()
                         : evaluateRunningApps(snapshots, trusted, accessibility, [&monitor](Date launch) {
                             return monitor.localObservation(launch);
                           });
  if (!terminal.watched()) return apps;
  const Observation both[] = {std::move(apps), evaluateTerminalChats(monitor, terminal).observation};
  return merge(both);
}

}  // namespace glowmark
