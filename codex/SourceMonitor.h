#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codex/Lifecycle.h"
#include "codex/Transcript.h"
#include "model/ChatSummary.h"
#include "model/Observation.h"
#include "platform/OpenFiles.h"

namespace glowmark {

// What the caller knows of Codex's database files since the previous evaluation. `unchanged` is only
// for a caller that watches every one of them: the query's answer can change only with their contents.
enum class DatabaseState { changed, unchanged };

// The last complete answer about chats run outside the desktop app: which rollouts `codex` processes were
// writing, and the rows of the terminal-chat query. It can change only with the databases (a chat that
// starts or resumes writes its thread's row) or with a writer's end (which is followed), so it is kept
// like the state query's answer.
struct TerminalAnswer {
  struct Row {
    std::string path;
    std::int64_t byteOffset = 0;
    std::optional<std::string> approvalMode;
    // The thread's columns that name it, plain and cut; empty when NULL or unknown to an older Codex.
    // `title` is the thread's title, else its first user message: empty until Codex has filled them.
    std::string threadId, cwd, title, originator, source;
  };
  FileWriters writers;
  // Each writer's ancestors, nearest first: a writer that descends from a desktop app is its agent.
  std::map<pid_t, std::vector<pid_t>> ancestors;
  std::vector<Row> rows;
  // The row of each rollout path, for the desktop chats' titles.
  std::unordered_map<std::string, std::size_t> rowOfPath;

  const Row* row(const std::string& path) const {
    const auto found = rowOfPath.find(path);
    return found == rowOfPath.end() ? nullptr : &rows[found->second];
  }
};

// One local evaluation of a Codex process, with what a database lock left of it.
struct LocalObservationResult {
  Observation observation;
  // The query found the databases locked for longer than the busy timeout: whatever the evaluation used,
  // they must be asked again.
  bool databaseBusy = false;
  // False when the lock left no answer (not even the last complete one) to evaluate: a lock says nothing
  // about the chats, so the observation is then no observation at all.
  bool answered = true;
};

// Codex local-chat state. Not thread-safe: one local evaluation at a time touches it.
class SourceMonitor {
 public:
  explicit SourceMonitor(std::filesystem::path home) : home_(std::move(home)) {}

  // The Codex folder; never changes, so it may be read from any thread.
  const std::filesystem::path& home() const { return home_; }

  // Bytes per read call, for the first line and for tailing alike.
  static constexpr std::size_t readSize = 65536;
  // Followed rollouts kept open at most, so that many followed chats never use up the process's
  // descriptors: past the bound a rollout is opened for each read.
  static constexpr std::size_t maxHeldFiles = 128;

  // Keyed by the rollout path exactly as the database returned it.
  const std::unordered_map<std::string, Transcript>& transcripts() const { return transcripts_; }
  // The rollouts whose files the evaluation follows: desktop chats, and chats in the database's answer
  // whose file could not be read or whose first line is not complete yet.
  const std::set<std::string>& activePaths() const { return activePaths_; }
  // Adds a rollout to those the evaluation since `startEvaluation` follows.
  void follow(const std::string& path) { activePaths_.insert(path); }

  // Brings the stored transcript of `path` up to the end of the file; nothing on a file failure,
  // in which case `transcripts()` is left exactly as it was.
  std::optional<Transcript> refreshTranscript(const std::string& path, std::int64_t byteOffset);
  // The same refresh without a copy: the stored transcript, valid until the next change of
  // `transcripts()`, or null on a file failure.
  const Transcript* refresh(const std::string& path, std::int64_t byteOffset);

  // What the watches reported of a followed rollout since the evaluation before, for those the caller
  // vouches for; told before each evaluation. A path never told, or forgotten, is looked at as ever.
  // Kept in place from one evaluation to the next: the followed rollouts seldom change, so telling
  // them again costs no allocation.
  void tellRolloutNews(const std::string& path, RolloutNews news);
  // Forgets the news of every rollout for which `stillVouched` is false.
  void forgetRolloutNewsUnless(const std::function<bool(const std::string&)>& stillVouched);
  // The news told for `path` and not yet used up; `unknown` when there is none.
  RolloutNews rolloutNews(const std::string& path) const;

  // The terminal chats' last complete answer, while one is kept (null otherwise); renewed by any
  // evaluation whose databases changed.
  const TerminalAnswer* terminalAnswer() const { return terminalAnswer_ ? &*terminalAnswer_ : nullptr; }
  void keepTerminalAnswer(TerminalAnswer answer);
  void forgetTerminalAnswer() { terminalAnswer_.reset(); }

  // Rollouts that a desktop app's own agent was seen writing: the app's chats, judged by the designed
  // local evaluation alone and never counted as terminal chats, even once the app has ended.
  void markAppRollout(const std::string& path) { appRollouts_.insert(path); }
  bool isAppRollout(const std::string& path) const { return appRollouts_.contains(path); }

  // Closes the files kept open for rollouts that are no longer among `activePaths()`. Evaluations call it
  // once they have settled which rollouts they follow.
  void releaseUnfollowedFiles();

  // Begins an evaluation: it settles `activePaths()` anew and counts its failed reads from here.
  void startEvaluation();
  // Whether every rollout the evaluation since `startEvaluation` tried to read could be read: when one
  // could not, the next evaluation tries again and may find something else.
  bool everyReadSucceeded() const { return !readFailed_; }

  // Reads what was appended to `path`, a followed rollout whose transcript is up to date and whose file is
  // kept open, as an evaluation told `appended` would. True when its chat's state stayed exactly as it
  // was (or nothing was new): an evaluation now would find what the last one found, all else being equal.
  // False when the state changed, the read failed or the rollout is not followed so; the transcript is
  // then as an evaluation would leave it, and the caller needs one.
  bool readAppendedKeepingState(const std::string& path);

  // The local evaluation for one running Codex process launched at `launch`. With `unchanged`, the
  // last complete answer of the state query for the same launch second is used again when there is
  // one, so a run caused by rollout appends alone reads the appended bytes and nothing else.
  LocalObservationResult localObservation(Date launch, DatabaseState database = DatabaseState::changed);

  // Whether a complete answer of the state query is kept for a Codex process launched at `launch`, so
  // that an evaluation with `unchanged` would read rollouts and not the databases.
  bool hasAnswer(Date launch) const;

 private:
  struct Refreshed {
    // The stored transcript, or null on a file failure.
    const Transcript* transcript = nullptr;
    // The chat's state and header stayed as they were.
    bool stateKept = false;
  };
  Refreshed refreshOrFail(const std::string& path, std::int64_t byteOffset, RolloutNews news);

  using Rows = std::vector<std::pair<std::string, std::int64_t>>;

  std::filesystem::path home_;
  // The last complete answer of the state query per threshold second (two Codex processes may have
  // been launched in different seconds). Replaced by every query that completes.
  std::unordered_map<std::int64_t, Rows> answers_;
  std::unordered_map<std::string, Transcript> transcripts_;
  std::set<std::string> activePaths_;
  std::unordered_map<std::string, RolloutNews> rolloutNews_;
  std::optional<TerminalAnswer> terminalAnswer_;
  std::set<std::string> appRollouts_;
  bool readFailed_ = false;
  // The paths whose transcripts keep their file open.
  std::set<std::string> heldFiles_;
  // One read buffer for every refresh, allocated on first use; never shared between threads.
  std::unique_ptr<char[]> readBuffer_;
};

// Whether the chat is one of the desktop app's own: started by it, and no automatic review's thread (which
// belongs to the chat it reviews).
bool countsAsDesktopChat(const Lifecycle& lifecycle);

// The summary of a chat whose activity is `activity`, with its thread's row when the terminal chats'
// answer has one; none for a chat that shows no row (unreadable, or idle without an end).
std::optional<ChatSummary> chatSummary(const Lifecycle& lifecycle, Activity activity,
                                       const TerminalAnswer::Row* thread);

// The activity one chat contributes, given the Codex launch date.
Activity effectiveActivity(const Lifecycle& lifecycle, Date launch);

}  // namespace glowmark
