#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "model/Date.h"

struct sqlite3;

namespace glowmark::testing {

// Builders for single rollout records as Codex writes them: one JSON object, no line feed.
// Every record carries "timestamp" (RFC 3339, milliseconds, "Z"), "type" and "payload".
namespace codexRecord {

std::string timestamp(Date at);  // 2026-12-16T22:44:46.123Z
Date date(std::string_view rfc3339);

// The first line of every rollout; padded with instructions to about `size` bytes like the real one.
std::string sessionMeta(std::string_view threadId, Date at, std::string_view originator = "Codex Desktop",
                        std::size_t size = 22'000);
std::string taskStarted(Date at);
std::string taskComplete(Date at);
std::string turnAborted(Date at);
std::string taskFailed(Date at);
std::string tokenCount(Date at);
std::string turnContext(Date at);
std::string message(Date at, std::string_view role, std::string_view text);
std::string functionCall(Date at, std::string_view name, std::string_view callId, std::string_view arguments);
std::string functionCallOutput(Date at, std::string_view callId, std::string_view output);
// A blocking question ("request_user_input") and a non-blocking one with `questions` questions.
std::string askUser(Date at, std::string_view callId);
std::string askUserAsync(Date at, std::string_view callId, int questions);
// The user's reply to question `index` of the non-blocking request `callId`, as a user message.
std::string questionReply(Date at, std::string_view callId, std::int64_t index);

}  // namespace codexRecord

struct ThreadOptions {
  std::string originator = "Codex Desktop";
  bool archived = false;
  Date created = std::chrono::system_clock::now();
  std::size_t sessionMetaSize = 22'000;
};

// A real ".codex" folder inside `homeFolder`: "state_5.sqlite" (table `threads`) and
// "thread_history_1.sqlite" (table `thread_turns` with its unique index), both in WAL mode, plus rollout
// files under sessions/YYYY/MM/DD. The writer connections stay open for the fixture's lifetime, so rows
// live only in the "-wal" files until `checkpoint()` or `closeWriters()`, as while Codex runs.
class CodexFixture {
 public:
  explicit CodexFixture(std::filesystem::path homeFolder);
  ~CodexFixture();
  CodexFixture(const CodexFixture&) = delete;
  CodexFixture& operator=(const CodexFixture&) = delete;

  const std::filesystem::path& codexFolder() const { return codex_; }
  std::filesystem::path statePath() const { return codex_ / "state_5.sqlite"; }
  std::filesystem::path historyPath() const { return codex_ / "thread_history_1.sqlite"; }

  // Inserts the thread row and writes its rollout with the session_meta line. Returns the rollout path,
  // absolute, exactly as stored in the database.
  std::filesystem::path addThread(const std::string& id, const ThreadOptions& options = {});
  std::filesystem::path rolloutPath(const std::string& id) const;

  // Appends a task_started record (with the user's message and turn context after it) and inserts the
  // turn row pointing at it. Returns the byte offset of the task_started line.
  std::int64_t startTurn(const std::string& id, Date at, std::string_view prompt = "Fix the failing test");
  // A desktop chat whose turn began at `startedAt` and is still working: `addThread` and `startTurn`.
  // Returns the rollout path.
  std::filesystem::path addWorkingChat(const std::string& id, Date startedAt);
  // An assistant message, token count and task_complete, as a finished turn ends.
  void completeTurn(const std::string& id, Date at);

  // Appends records (the fixture adds the "ordinal" member and the line feed to each).
  void appendRecord(const std::string& id, std::string_view record);
  // Appends raw bytes to the rollout: partial lines, garbage, anything.
  void appendBytes(const std::string& id, std::string_view bytes);

  // A turn row as it is, for cases the higher-level calls cannot make (NULL offsets, ties, old turns).
  void addTurn(const std::string& id, std::optional<std::int64_t> startedAt,
               std::optional<std::int64_t> byteOffset);
  // Any SQL on the state or the history database, through the writer connections.
  void execState(const std::string& sql);
  void execHistory(const std::string& sql);
  // The first column of the first row of a query on the state database (0 when there is none).
  std::int64_t stateValue(const std::string& sql);

  // Makes the row of the last-added thread unreadable on disk (garbage over its b-tree page), so a query
  // delivers the threads added before it and then fails. Pads every thread row to a page of its own and
  // closes the writers.
  void damageLastThread();

  // Moves the WAL contents into the main database files.
  void checkpoint();
  // Closes the writer connections (SQLite then checkpoints and removes the WAL files).
  void closeWriters();

 private:
  std::filesystem::path codex_;
  sqlite3* state_ = nullptr;
  sqlite3* history_ = nullptr;
  std::map<std::string, std::filesystem::path> rollouts_;
  std::map<std::string, std::int64_t> ordinals_;
  std::map<std::string, std::int64_t> turns_;
};

// Seconds since 1970, rounded towards negative infinity, as Codex stores `started_at`.
std::int64_t unixSeconds(Date at);

}  // namespace glowmark::testing
