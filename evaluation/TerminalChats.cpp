#include "evaluation/TerminalChats.h"

#include <string>
#include <vector>

#include "codex/StateDatabase.h"
#include "model/ApplicationSnapshot.h"
#include "model/ChatSummary.h"

namespace glowmark {
namespace {

// The name every Codex CLI process runs under: the TUI, `codex exec`, `codex app-server` and the
// TUI's detached daemon alike.
constexpr std::string_view kCodexExecutable = "codex";

// Kept of a column that names a thread: a title shows 60 characters.
constexpr std::size_t kKeptColumnBytes = 200;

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

namespace {

// Asks the system which rollouts `codex` processes write and the databases which chats count.
RolloutQueryOutcome gatherAnswer(const SourceMonitor& monitor, TerminalAnswer& answer,
                                 const TerminalChats& chats) {
  if (chats.files) {
    const std::string folder = monitor.home().string() + "/";
    answer.writers = chats.files->writers(kCodexExecutable, [&](std::string_view path) {
      return path.starts_with(folder) && path.ends_with(".jsonl");
    });
  }
  std::vector<std::string> livePaths;
  livePaths.reserve(answer.writers.size());
  for (const auto& [path, processes] : answer.writers) livePaths.push_back(path);
  return readTerminalRollouts(
      monitor.home(), chats.since, livePaths,
      [&](const std::string& path, std::int64_t byteOffset, const ThreadColumns& columns) {
        const auto kept = [](std::optional<std::string_view> text) {
          return text ? plainText(*text, kKeptColumnBytes) : std::string();
        };
        const std::optional<std::string_view> title =
            columns.title && !columns.title->empty() ? columns.title : columns.firstUserMessage;
        answer.rows.push_back({.path = path,
                               .byteOffset = byteOffset,
                               .approvalMode = columns.approvalMode
                                                   ? std::optional<std::string>(*columns.approvalMode)
                                                   : std::nullopt,
                               .threadId = kept(columns.id),
                               .cwd = kept(columns.cwd),
                               .title = kept(title),
                               .originator = kept(columns.originator),
                               .source = kept(columns.source)});
      });
}

// The chats of `answer`, whose query ended with `read`.
TerminalChatsOutcome outcomeOf(SourceMonitor& monitor, const TerminalAnswer& answer,
                               RolloutQueryOutcome read) {
  TerminalChatsOutcome outcome;
  switch (read) {
    case RolloutQueryOutcome::busy:
      outcome.busy = true;
      [[fallthrough]];
    case RolloutQueryOutcome::connectionUnavailable:
    case RolloutQueryOutcome::needsUpdate:
      // Without the database nothing is known of the chats, which only matters while one is live.
      outcome.observation = answer.writers.empty() ? terminalObservation(Activity::idle, false)
                                                   : terminalObservation(Activity::unavailable, true);
      return outcome;
    case RolloutQueryOutcome::incomplete:
    case RolloutQueryOutcome::complete:
      break;
  }

  std::vector<Activity> activities;
  std::optional<Date> lastEvent;
  std::optional<Date> completionEvent;
  std::vector<ChatSummary> chats;
  bool failed = read == RolloutQueryOutcome::incomplete;
  for (const TerminalAnswer::Row& row : answer.rows) {
    const auto writer = answer.writers.find(row.path);
    const Liveness liveness = writer == answer.writers.end() ? Liveness::gone : Liveness::live;
    const Transcript* transcript = monitor.refresh(row.path, row.byteOffset);
    if (transcript == nullptr) {
      // A chat that nobody writes would count as idle anyway.
      if (liveness == Liveness::live) failed = true;
      continue;
    }
    const Lifecycle& lifecycle = transcript->lifecycle;
    if (lifecycle.desktop) continue;
    const Activity activity = terminalActivity(lifecycle, liveness, row.approvalMode);
    activities.push_back(activity);
    if (auto chat = chatSummary(lifecycle, activity, &row)) chats.push_back(std::move(*chat));
    monitor.follow(row.path);
    if (liveness == Liveness::live) outcome.writers.insert(writer->second.begin(), writer->second.end());
    keepLatest(lastEvent, lifecycle.lastEvent);
    keepLatest(completionEvent, lifecycle.completionEvent);
  }
  if (failed) activities.push_back(Activity::unavailable);
  outcome.observation = terminalObservation(mostUrgent(activities), failed);
  outcome.observation.lastEvent = lastEvent;
  outcome.observation.completionEvent = completionEvent;
  sortChats(chats);
  outcome.observation.chats = std::move(chats);
  return outcome;
}

}  // namespace

TerminalChatsOutcome evaluateTerminalChats(SourceMonitor& monitor, const TerminalChats& chats,
                                           DatabaseState database) {
  if (database == DatabaseState::changed || monitor.terminalAnswer() == nullptr) {
    monitor.forgetTerminalAnswer();
    TerminalAnswer fresh;
    const RolloutQueryOutcome read = gatherAnswer(monitor, fresh, chats);
    // Only a complete answer is kept; any other serves this evaluation alone.
    if (read != RolloutQueryOutcome::complete) return outcomeOf(monitor, fresh, read);
    monitor.keepTerminalAnswer(std::move(fresh));
  }
  return outcomeOf(monitor, *monitor.terminalAnswer(), RolloutQueryOutcome::complete);
}

}  // namespace glowmark
