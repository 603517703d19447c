#include "evaluation/TerminalChats.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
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
  if (awaitsApproval(lifecycle, approvalMode)) return Activity::waiting;
  return lifecycle.activity;
}

namespace {

// The Codex folder's two names. The kernel names a file that a process holds open with every link
// resolved; Codex names its rollouts under the folder as it found it: $HOME/.codex as $HOME spells it, or
// $CODEX_HOME resolved. So a file is in the folder when it is under either name, and is then known by the
// program's own name, the one its watches use.
struct FolderNames {
  std::string given;     // ends with "/"
  std::string resolved;  // ends with "/"; `given` when the folder cannot be resolved (it does not exist)

  explicit FolderNames(const std::filesystem::path& folder) : given(folder.string() + "/"), resolved(given) {
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(folder, error);
    if (!error) resolved = real.string() + "/";
  }

  bool contains(std::string_view path) const { return path.starts_with(given) || path.starts_with(resolved); }
  // `path`, in the folder under either name, under the given one.
  std::string byGivenName(std::string_view path) const {
    if (path.starts_with(given) || !path.starts_with(resolved)) return std::string(path);
    return given + std::string(path.substr(resolved.size()));
  }
  std::string byResolvedName(std::string_view givenPath) const {
    return resolved + std::string(givenPath.substr(given.size()));
  }
};

// Asks the system which rollouts `codex` processes write and the databases which chats count.
RolloutQueryOutcome gatherAnswer(const SourceMonitor& monitor, TerminalAnswer& answer,
                                 const TerminalChats& chats) {
  const FolderNames folder(monitor.home());
  if (chats.files) {
    const FileWriters writers = chats.files->writers(kCodexExecutable, [&](std::string_view path) {
      return folder.contains(path) && path.ends_with(".jsonl");
    });
    for (const auto& [path, processes] : writers)
      answer.writers[folder.byGivenName(path)].insert(processes.begin(), processes.end());
    for (const auto& [path, processes] : answer.writers) {
      for (const pid_t process : processes) {
        if (!answer.ancestors.contains(process))
          answer.ancestors.emplace(process, chats.files->ancestors(process));
      }
    }
  }
  // The database may hold a live rollout under either name.
  std::vector<std::string> livePaths;
  livePaths.reserve(2 * answer.writers.size());
  for (const auto& [path, processes] : answer.writers) {
    livePaths.push_back(path);
    if (folder.resolved != folder.given) livePaths.push_back(folder.byResolvedName(path));
  }
  return readTerminalRollouts(
      monitor.home(), chats.since, livePaths,
      [&](const std::string& path, std::int64_t byteOffset, const ThreadColumns& columns) {
        const auto kept = [](std::optional<std::string_view> text) {
          return text ? plainText(*text, kKeptColumnBytes) : std::string();
        };
        const std::optional<std::string_view> title =
            columns.title && !columns.title->empty() ? columns.title : columns.firstUserMessage;
        answer.rows.push_back({.path = folder.byGivenName(path),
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

// Whether one of `processes` is a desktop app's own agent: the app's process or one descended from it.
bool writtenByAnApp(const TerminalAnswer& answer, const std::set<pid_t>& processes,
                    std::span<const ApplicationSnapshot> apps) {
  const auto isApp = [&](pid_t process) {
    return std::ranges::any_of(apps, [&](const ApplicationSnapshot& app) { return app.pid == process; });
  };
  for (const pid_t process : processes) {
    if (isApp(process)) return true;
    if (const auto found = answer.ancestors.find(process); found != answer.ancestors.end()) {
      if (std::ranges::any_of(found->second, isApp)) return true;
    }
  }
  return false;
}

// The chats of `answer`, whose query ended with `read`.
TerminalChatsOutcome outcomeOf(SourceMonitor& monitor, const TerminalAnswer& answer, RolloutQueryOutcome read,
                               std::span<const ApplicationSnapshot> apps) {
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
    // The app's agent writes the app's chats, whatever their originator: the designed evaluation decides
    // which of them count.
    if (writer != answer.writers.end() && writtenByAnApp(answer, writer->second, apps))
      monitor.markAppRollout(row.path);
    if (monitor.isAppRollout(row.path)) continue;
    const Liveness liveness = writer == answer.writers.end() ? Liveness::gone : Liveness::live;
    const Transcript* transcript = monitor.refresh(row.path, row.byteOffset);
    if (transcript == nullptr) {
      // A chat that nobody writes would count as idle anyway.
      if (liveness == Liveness::live) failed = true;
      continue;
    }
    const Lifecycle& lifecycle = transcript->lifecycle;
    // A review's thread is part of the chat it reviews: its turns are that chat's, never another's.
    if (lifecycle.desktop || lifecycle.reviewThread) continue;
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
                                           DatabaseState database,
                                           std::span<const ApplicationSnapshot> apps) {
  if (database == DatabaseState::changed || monitor.terminalAnswer() == nullptr) {
    monitor.forgetTerminalAnswer();
    TerminalAnswer fresh;
    const RolloutQueryOutcome read = gatherAnswer(monitor, fresh, chats);
    // Only a complete answer is kept; any other serves this evaluation alone.
    if (read != RolloutQueryOutcome::complete) return outcomeOf(monitor, fresh, read, apps);
    monitor.keepTerminalAnswer(std::move(fresh));
  }
  return outcomeOf(monitor, *monitor.terminalAnswer(), RolloutQueryOutcome::complete, apps);
}

}  // namespace glowmark
