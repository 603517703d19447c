#include "evaluation/TerminalChats.h"

#include <string>
#include <vector>

#include "codex/StateDatabase.h"
#include "model/ApplicationSnapshot.h"

namespace glowmark {
namespace {

// The name every Codex CLI process runs under: the TUI, `codex exec`, `codex app-server` and the
// TUI's detached daemon alike.
constexpr std::string_view kCodexExecutable = "codex";

void keepLatest(std::optional<Date>& latest, const std::optional<Date>& candidate) {
  if (candidate && (!latest || *latest <= *candidate)) latest = candidate;
}

Observation terminalObservation(Activity activity, bool incomplete) {
  Observation observation;
  observation.activity = activity;
  observation.detail = "Codex terminal chats: " + std::string(rawText(activity)) + ".";
  observation.incomplete = incomplete;
  observation.sources = {std::string(codexDisplayName)};
  return observation;
}

}  // namespace

Activity terminalActivity(const Lifecycle& lifecycle, Liveness liveness,
                          std::optional<std::string_view> approvalMode) {
  if (liveness == Liveness::gone) return Activity::idle;
  if (lifecycle.parseFailed) return Activity::unavailable;
  if (lifecycle.turnRunning && approvalMode == "on-request" && !lifecycle.escalatedCalls.empty())
    return Activity::waiting;
  return lifecycle.activity;
}

TerminalChatsOutcome evaluateTerminalChats(SourceMonitor& monitor, const TerminalChats& chats) {
  TerminalChatsOutcome outcome;
  FileWriters writers;
  if (chats.files) {
    const std::string folder = monitor.home().string() + "/";
    writers = chats.files->writers(kCodexExecutable, [&](std::string_view path) {
      return path.starts_with(folder) && path.ends_with(".jsonl");
    });
  }
  std::vector<std::string> livePaths;
  livePaths.reserve(writers.size());
  for (const auto& [path, processes] : writers) livePaths.push_back(path);

  std::vector<Activity> activities;
  std::optional<Date> lastEvent;
  std::optional<Date> completionEvent;
  bool failed = false;
  const RolloutQueryOutcome read = readTerminalRollouts(
      monitor.home(), chats.since, livePaths,
      [&](const std::string& path, std::int64_t byteOffset, std::optional<std::string_view> approvalMode) {
        const auto writer = writers.find(path);
        const Liveness liveness = writer == writers.end() ? Liveness::gone : Liveness::live;
        const std::optional<Transcript> transcript = monitor.refreshTranscript(path, byteOffset);
        if (!transcript) {
          // A chat that nobody writes would count as idle anyway.
          if (liveness == Liveness::live) failed = true;
          return;
        }
        const Lifecycle& lifecycle = transcript->lifecycle;
        if (lifecycle.desktop) return;
        activities.push_back(terminalActivity(lifecycle, liveness, approvalMode));
        monitor.activePaths.insert(path);
        if (liveness == Liveness::live) outcome.writers.insert(writer->second.begin(), writer->second.end());
        keepLatest(lastEvent, lifecycle.lastEvent);
        keepLatest(completionEvent, lifecycle.completionEvent);
      });

  switch (read) {
    case RolloutQueryOutcome::busy:
      outcome.busy = true;
      [[fallthrough]];
    case RolloutQueryOutcome::connectionUnavailable:
    case RolloutQueryOutcome::needsUpdate:
      // Without the database nothing is known of the chats, which only matters while one is live.
      outcome.observation = writers.empty() ? terminalObservation(Activity::idle, false)
                                            : terminalObservation(Activity::unavailable, true);
      return outcome;
    case RolloutQueryOutcome::incomplete:
      failed = true;
      break;
    case RolloutQueryOutcome::complete:
      break;
  }
  if (failed) activities.push_back(Activity::unavailable);
  outcome.observation = terminalObservation(mostUrgent(activities), failed);
  outcome.observation.lastEvent = lastEvent;
  outcome.observation.completionEvent = completionEvent;
  return outcome;
}

}  // namespace glowmark
