/*
 * Turns the monitored running apps into one merged Observation per pass. The monitor's local run
 * asks a SourceMonitor for each Codex process's local observation and can merge in terminal chats.
 * Its controls run samples every app's visible controls. The probe's evaluate does both in one
 * pass, retrying once when a database is locked. localRun and evaluate wrap their work in
 * startEvaluation and releaseUnfollowedFiles, so the monitor ends up following only the paths that
 * pass followed. Each result goes through reported, which writes one diagnostic line naming the
 * run, the activity and the detail.
 */
#include "evaluation/EvaluationPass.h"

#include <algorithm>
#include <string>
#include <vector>

#include "controls/ControlsSampler.h"
#include "model/Merge.h"
#include "platform/Diagnostics.h"

namespace glowmark {
namespace {

// Observations about Codex carry codexSource as their sources; ChatGPT-side notes and the closed
// observation carry none.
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

// One line per evaluation, so that a user can tell why the tile shows what it shows.
Observation reported(const char* run, Observation result) {
  const std::string_view activity = rawText(result.activity);
  // rawText gives a string_view that need not end in a null, so it is printed with an explicit
  // precision, cast to int as printf requires.
  diagnose("%s: %.*s: %s", run, static_cast<int>(activity.size()), activity.data(), result.detail.c_str());
  return result;
}

// Also true for an empty span, since all_of over nothing holds; controlsRun returns before
// reaching this on empty input.
bool onlyCodex(std::span<const ApplicationSnapshot> snapshots) {
  return std::all_of(snapshots.begin(), snapshots.end(), isCodex);
}

}  // namespace

// Listing order is kept; an app is skipped when it has no identifier, an unmonitored one, or no
// launch date.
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

Observation localPlaceholder() {
  return observation(Activity::unavailable, "Codex: connecting.", false, {codexSource});
}

Observation controlsPlaceholder() {
  return observation(Activity::unavailable, "ChatGPT: checking connection.", true, {});
}

Observation appsClosedObservation() {
  return observation(Activity::idle, evaluationText::appsClosed, false, {});
}

Observation chatGPTNotRunningNote() {
  return observation(Activity::unavailable, evaluationText::chatGPTNotRunning, true, {});
}

// A default TerminalChats is not watched, so the throwaway writer set is never filled and only the
// observation is returned.
Observation localRun(SourceMonitor& monitor, std::span<const ApplicationSnapshot> snapshots) {
  std::set<pid_t> unused;
  return localRun(monitor, snapshots, TerminalChats{}, unused).observation;
}

namespace {

// answered starts true and is ANDed with each process's answer, so one unanswered process makes
// the whole run unanswered; databaseBusy is ORed the same way. With no Codex snapshot both keep
// their defaults.
LocalRunResult localRunOnce(SourceMonitor& monitor, std::span<const ApplicationSnapshot> snapshots,
                            const TerminalChats& terminal, std::set<pid_t>& chatWriters,
                            DatabaseState database) {
  LocalRunResult result;
  try {
    std::vector<Observation> observations;
    for (const ApplicationSnapshot& snapshot : snapshots) {
      if (!isCodex(snapshot)) continue;
      LocalObservationResult local = monitor.localObservation(snapshot.launch, database);
      result.databaseBusy = result.databaseBusy || local.databaseBusy;
      result.answered = result.answered && local.answered;
      observations.push_back(std::move(local.observation));
    }
    // For example, two Codex processes give their two observations merged, while none gives "Codex
    // is closed." even when ChatGPT runs.
    Observation apps = observations.empty()
                           ? observation(Activity::idle, evaluationText::codexClosed, false, {codexSource})
                           : merge(observations);
    // When terminal chats are not watched, chatWriters keeps whatever the caller passed in.
    if (!terminal.watched()) {
      result.observation = reported("local run", std::move(apps));
      return result;
    }
    TerminalChatsOutcome chats = evaluateTerminalChats(monitor, terminal, database, snapshots);
    // A busy terminal query marks the whole run unanswered, even when every app's local
    // observation was read.
    if (chats.busy) {
      result.databaseBusy = true;
      result.answered = false;
    }
    chatWriters = std::move(chats.writers);
    const Observation both[] = {std::move(apps), std::move(chats.observation)};
    result.observation = reported("local run", merge(both));
    return result;
  } catch (...) {
    diagnoseCaught("the local run");
    // Running out of memory must not leave the pipeline marked as running for good.
    result.observation =
        reported("local run",
                 observation(Activity::unavailable, evaluationText::localUnreadable, false, {codexSource}));
    return result;
  }
}

}  // namespace

LocalRunResult localRun(SourceMonitor& monitor, std::span<const ApplicationSnapshot> snapshots,
                        const TerminalChats& terminal, std::set<pid_t>& chatWriters, DatabaseState database) {
  // releaseUnfollowedFiles always runs, because localRunOnce catches every exception itself.
  monitor.startEvaluation();
  LocalRunResult result = localRunOnce(monitor, snapshots, terminal, chatWriters, database);
  monitor.releaseUnfollowedFiles();
  return result;
}

Observation controlsRun(Accessibility& accessibility, std::span<const ApplicationSnapshot> snapshots,
                        AccessibilityTrust trust) {
  // With no app running, nothing is sampled.
  if (snapshots.empty()) return reported("controls run", appsClosedObservation());
  try {
    std::vector<Observation> observations;
    // Room for one observation per snapshot plus the possible note.
    observations.reserve(snapshots.size() + 1);
    for (const ApplicationSnapshot& snapshot : snapshots) {
      observations.push_back(sampleControls(accessibility, snapshot, trust));
    }
    // The note is added only when every snapshot is a Codex process.
    if (onlyCodex(snapshots)) observations.push_back(chatGPTNotRunningNote());
    return reported("controls run", merge(observations));
  } catch (...) {
    diagnoseCaught("the controls run");
    return reported("controls run",
                    observation(Activity::unavailable, evaluationText::controlsUnreadable, true, {}));
  }
}

Observation evaluateRunningApps(std::span<const ApplicationSnapshot> snapshots, AccessibilityTrust trust,
                                Accessibility& accessibility, const LocalEvaluation& local) {
  std::vector<Observation> observations;
  // At most two observations per snapshot, local then controls, plus the note.
  observations.reserve(snapshots.size() * 2 + 1);
  for (const ApplicationSnapshot& snapshot : snapshots) {
    if (isCodex(snapshot)) observations.push_back(local(snapshot.launch));
    observations.push_back(sampleControls(accessibility, snapshot, trust));
  }
  if (onlyCodex(snapshots)) observations.push_back(chatGPTNotRunningNote());
  return merge(observations);
}

Observation evaluate(SourceMonitor& monitor, std::span<const ApplicationSnapshot> snapshots,
                     AccessibilityTrust trust, Accessibility& accessibility) {
  return evaluate(monitor, snapshots, trust, accessibility, TerminalChats{});
}

namespace {

Observation evaluateOnce(SourceMonitor& monitor, std::span<const ApplicationSnapshot> snapshots,
                         AccessibilityTrust trust, Accessibility& accessibility,
                         const TerminalChats& terminal) {
  Observation apps = snapshots.empty()
                         ? appsClosedObservation()
                         : evaluateRunningApps(snapshots, trust, accessibility, [&monitor](Date launch) {
                             // If this second wait is still unanswered, that unanswered
                             // observation is used as it is.
                             LocalObservationResult local = monitor.localObservation(launch);
                             // A writer checkpointing on exit holds the lock only briefly: one more wait
                             // before reporting it.
                             if (!local.answered) local = monitor.localObservation(launch);
                             return std::move(local.observation);
                           });
  // Unwatched terminal chats leave the app observation alone.
  if (!terminal.watched()) return reported("probe evaluation", std::move(apps));
  TerminalChatsOutcome chats = evaluateTerminalChats(monitor, terminal, DatabaseState::changed, snapshots);
  // One retry only: if the second query is busy too, its no-database observation is merged.
  if (chats.busy) chats = evaluateTerminalChats(monitor, terminal, DatabaseState::changed, snapshots);
  const Observation both[] = {std::move(apps), std::move(chats.observation)};
  return reported("probe evaluation", merge(both));
}

}  // namespace

Observation evaluate(SourceMonitor& monitor, std::span<const ApplicationSnapshot> snapshots,
                     AccessibilityTrust trust, Accessibility& accessibility, const TerminalChats& terminal) {
  // This early return skips startEvaluation and releaseUnfollowedFiles, so the monitor's followed
  // paths stay as they were. When terminal chats are watched, a pass runs even with no app,
  // merging the closed observation with the chats.
  if (snapshots.empty() && !terminal.watched()) return reported("probe evaluation", appsClosedObservation());
  monitor.startEvaluation();
  Observation result = evaluateOnce(monitor, snapshots, trust, accessibility, terminal);
  monitor.releaseUnfollowedFiles();
  return result;
}

}  // namespace glowmark
