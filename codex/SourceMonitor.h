#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codex/Lifecycle.h"
#include "codex/Transcript.h"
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
  };
  FileWriters writers;
  std::vector<Row> rows;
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
  std::unordered_map<std::string, Transcript> transcripts;
  // The rollouts whose files the evaluation follows: desktop chats, and chats in the database's answer
  // whose file could not be read or whose first line is not complete yet.
  std::set<std::string> activePaths;

  // Brings the stored transcript of `path` up to the end of the file; nothing on a file failure,
  // in which case `transcripts` is left exactly as it was.
  std::optional<Transcript> refreshTranscript(const std::string& path, std::int64_t byteOffset);
  // The same refresh without a copy: the stored transcript, valid until the next change of
  // `transcripts`, or null on a file failure.
  const Transcript* refresh(const std::string& path, std::int64_t byteOffset);

  // What the watches reported of followed rollouts since the evaluation before, for those the caller
  // vouches for; set before each evaluation. A path not here is looked at as ever.
  std::unordered_map<std::string, RolloutNews> rolloutNews;

  // The terminal chats' last complete answer, while one is kept; renewed by any evaluation whose
  // databases changed.
  std::optional<TerminalAnswer> terminalAnswer;

  // Closes the files kept open for rollouts that are no longer among `activePaths`. Evaluations call it
  // once they have settled which rollouts they follow.
  void releaseUnfollowedFiles();

  // Begins an evaluation: it settles `activePaths` anew and counts its failed reads from here.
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
  Observation localObservation(Date launch, DatabaseState database = DatabaseState::changed);

  // About the latest `localObservation`: whether its query found the databases locked for longer than
  // the busy timeout, and whether it still had an answer (the last complete one) to evaluate. A lock
  // says nothing about the chats, so an evaluation without an answer is no observation at all.
  bool databaseBusy() const { return databaseBusy_; }
  // Whether a complete answer of the state query is kept for a Codex process launched at `launch`, so
  // that an evaluation with `unchanged` would read rollouts and not the databases.
  bool hasAnswer(Date launch) const;
  bool answered() const { return answered_; }

 private:
  // `stateKept`, when given, learns whether the chat's state and header stayed as they were.
  const Transcript* refreshOrFail(const std::string& path, std::int64_t byteOffset, RolloutNews news,
                                  bool* stateKept = nullptr);

  using Rows = std::vector<std::pair<std::string, std::int64_t>>;

  std::filesystem::path home_;
  // The last complete answer of the state query per threshold second (two Codex processes may have
  // been launched in different seconds). Replaced by every query that completes.
  std::unordered_map<std::int64_t, Rows> answers_;
  bool databaseBusy_ = false;
  bool answered_ = true;
  bool readFailed_ = false;
  // The paths whose transcripts keep their file open.
  std::set<std::string> heldFiles_;
  // One read buffer for every refresh, allocated on first use; never shared between threads.
  std::unique_ptr<char[]> readBuffer_;
};

// The activity one chat contributes, given the Codex launch date.
Activity effectiveActivity(const Lifecycle& lifecycle, Date launch);

}  // namespace glowmark
