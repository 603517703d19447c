#include "codex/StateDatabase.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace glowmark {
namespace {

struct ConnectionClose {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StatementFinalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionClose>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

constexpr int readOnlyUriFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;

bool isBusy(int status) {
  return (status & 0xFF) == SQLITE_BUSY;
}

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  return Statement(statement);
}

// SQLITE_DONE when attached; otherwise the failing result (SQLITE_BUSY when the file was locked).
int attachHistory(sqlite3* db, const std::filesystem::path& home) {
  Statement attach = prepare(db, "ATTACH DATABASE ? AS history");
  if (!attach) return sqlite3_errcode(db);
  std::error_code ignored;
  auto absolute = std::filesystem::absolute(home / "thread_history_1.sqlite", ignored);
  std::string uri = readOnlyFileUri(absolute.empty() ? home / "thread_history_1.sqlite" : absolute);
  sqlite3_bind_text(attach.get(), 1, uri.c_str(), -1, SQLITE_TRANSIENT);
  return sqlite3_step(attach.get());
}

// Codex creates its history database only with the first chat's rollout, 50 to 200 ms after that file
// and well after the state database: a state database without it is a Codex with no chats yet.
bool historyNotYetCreated(const std::filesystem::path& home) {
  std::error_code error;
  return std::filesystem::symlink_status(home / "thread_history_1.sqlite", error).type() ==
         std::filesystem::file_type::not_found;
}

// Opens the state database read-only with the history attached, waiting out a writer's lock for a
// while; `complete` when open, else the outcome that says why not. `noChatsYet` when the state database
// opened and the history database is not there yet: then the query has no rows to give.
RolloutQueryOutcome openDatabases(const std::filesystem::path& home, Connection& db, bool& noChatsYet) {
  noChatsYet = false;
  sqlite3* opened = nullptr;
  const int status = sqlite3_open_v2((home / "state_5.sqlite").c_str(), &opened, readOnlyUriFlags, nullptr);
  db.reset(opened);
  if (status != SQLITE_OK) return RolloutQueryOutcome::connectionUnavailable;
  // A writer that checkpoints holds the lock briefly; waiting here, on the worker, spares a run.
  sqlite3_busy_timeout(db.get(), static_cast<int>(busyTimeout.count()));
  const int attached = attachHistory(db.get(), home);
  if (isBusy(attached)) return RolloutQueryOutcome::busy;
  if (attached != SQLITE_DONE) {
    noChatsYet = historyNotYetCreated(home);
    return RolloutQueryOutcome::connectionUnavailable;
  }
  return RolloutQueryOutcome::complete;
}

// Preparing reads the schema, so a lock can stop it as well as a missing table or column.
RolloutQueryOutcome preparationFailure(sqlite3* db) {
  return isBusy(sqlite3_errcode(db)) ? RolloutQueryOutcome::busy : RolloutQueryOutcome::needsUpdate;
}

// How stepping ended: locked before the first row is a wait, not a partial answer.
RolloutQueryOutcome stepOutcome(int status, bool delivered) {
  if (status == SQLITE_DONE) return RolloutQueryOutcome::complete;
  return isBusy(status) && !delivered ? RolloutQueryOutcome::busy : RolloutQueryOutcome::incomplete;
}

bool isUnreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == '/';
}

}  // namespace

std::string readOnlyFileUri(const std::filesystem::path& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char byte : path.native()) {
    if (isUnreserved(byte)) {
      uri += static_cast<char>(byte);
    } else {
      uri += '%';
      uri += hex[byte >> 4];
      uri += hex[byte & 0x0F];
    }
  }
  return uri + "?mode=ro";
}

std::int64_t thresholdSeconds(Date launch) {
  return std::chrono::floor<std::chrono::seconds>(launch.time_since_epoch()).count();
}

namespace {

// Steps through every row of `query`, handing each row with a rollout path (column 0) to `row`.
RolloutQueryOutcome forEachRollout(sqlite3_stmt* query,
                                   const std::function<void(sqlite3_stmt*, const char* path)>& row) {
  int status;
  bool delivered = false;
  while ((status = sqlite3_step(query)) == SQLITE_ROW) {
    delivered = true;
    const unsigned char* path = sqlite3_column_text(query, 0);
    if (path != nullptr) row(query, reinterpret_cast<const char*>(path));
  }
  return stepOutcome(status, delivered);
}

}  // namespace

RolloutQueryOutcome readActiveRollouts(const std::filesystem::path& home, Date launch,
                                       const RolloutVisitor& visit) {
  Connection db;
  bool noChatsYet = false;
  if (const auto opened = openDatabases(home, db, noChatsYet); opened != RolloutQueryOutcome::complete) {
    return noChatsYet ? RolloutQueryOutcome::complete : opened;
  }

  // The statement is declared after the connection so it is finalized before the connection closes.
  Statement query = prepare(db.get(), std::string(activeRolloutsQuery).c_str());
  if (!query) return preparationFailure(db.get());
  sqlite3_bind_int64(query.get(), 1, thresholdSeconds(launch));
  return forEachRollout(query.get(), [&visit](sqlite3_stmt* row, const char* path) {
    visit(path, sqlite3_column_int64(row, 1));
  });
}

namespace {

// The live rollouts are bound as parameters, one placeholder each: the text of the statement depends
// on their number only, never on what they say.
// What an older Codex may lack, newest first.
enum class Columns { all, withoutNames, withoutApprovalMode };

std::string terminalRolloutsQuery(Columns columns, std::size_t liveCount) {
  std::string sql = "SELECT t.rollout_path, h.rollout_byte_offset, ";
  sql += columns != Columns::withoutApprovalMode ? "t.approval_mode" : "NULL";
  sql += columns == Columns::all ? ", t.id, t.cwd, t.title, t.first_user_message, t.originator, t.source"
                                 : ", NULL, NULL, NULL, NULL, NULL, NULL";
  sql +=
      " FROM threads t\n"
      "JOIN history.thread_turns h ON h.thread_id=t.id\n"
      "WHERE t.archived=0 AND (h.started_at >= ?1 OR t.rollout_path IN (";
  for (std::size_t index = 0; index < liveCount; ++index) {
    if (index > 0) sql += ',';
    sql += '?';
    sql += std::to_string(index + 2);
  }
  sql +=
      "))\n"
      "AND NOT EXISTS (SELECT 1 FROM history.thread_turns newer WHERE newer.thread_id=h.thread_id AND "
      "newer.started_at>h.started_at)";
  return sql;
}

// SQLite's default limit on parameters, less the threshold's; more live chats than this is no real case.
constexpr std::size_t kMaxLivePaths = 32'000;

}  // namespace

RolloutQueryOutcome readTerminalRollouts(const std::filesystem::path& home, Date since,
                                         std::span<const std::string> livePaths,
                                         const TerminalRolloutVisitor& visit) {
  Connection db;
  bool noChatsYet = false;
  if (const auto opened = openDatabases(home, db, noChatsYet); opened != RolloutQueryOutcome::complete) {
    return noChatsYet ? RolloutQueryOutcome::complete : opened;
  }

  const std::span<const std::string> live = livePaths.first(std::min(livePaths.size(), kMaxLivePaths));
  Statement query = prepare(db.get(), terminalRolloutsQuery(Columns::all, live.size()).c_str());
  if (!query) query = prepare(db.get(), terminalRolloutsQuery(Columns::withoutNames, live.size()).c_str());
  if (!query)
    query = prepare(db.get(), terminalRolloutsQuery(Columns::withoutApprovalMode, live.size()).c_str());
  if (!query) return preparationFailure(db.get());
  sqlite3_bind_int64(query.get(), 1, thresholdSeconds(since));
  for (std::size_t index = 0; index < live.size(); ++index) {
    sqlite3_bind_text(query.get(), static_cast<int>(index + 2), live[index].data(),
                      static_cast<int>(live[index].size()), SQLITE_STATIC);
  }

  return forEachRollout(query.get(), [&visit](sqlite3_stmt* row, const char* path) {
    // The path is copied before the next column read can move the row's text.
    const std::string rollout(path);
    // Each text is taken before the next column is read; reading a column leaves the others' text alone.
    const auto text = [row](int column) -> std::optional<std::string_view> {
      const unsigned char* value = sqlite3_column_text(row, column);
      if (value == nullptr) return std::nullopt;
      return std::string_view(reinterpret_cast<const char*>(value),
                              static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
    };
    const ThreadColumns columns{.approvalMode = text(2),
                                .id = text(3),
                                .cwd = text(4),
                                .title = text(5),
                                .firstUserMessage = text(6),
                                .originator = text(7),
                                .source = text(8)};
    visit(rollout, sqlite3_column_int64(row, 1), columns);
  });
}

}  // namespace glowmark

namespace glowmark {

std::optional<ThreadPlace> readThreadPlace(const std::filesystem::path& home, std::string_view threadId) {
  sqlite3* opened = nullptr;
  std::error_code ignored;
  auto absolute = std::filesystem::absolute(home / "state_5.sqlite", ignored);
  const std::string uri = readOnlyFileUri(absolute.empty() ? home / "state_5.sqlite" : absolute);
  const int status = sqlite3_open_v2(uri.c_str(), &opened, readOnlyUriFlags, nullptr);
  const Connection db(opened);
  if (status != SQLITE_OK) return std::nullopt;
  sqlite3_busy_timeout(db.get(), static_cast<int>(busyTimeout.count()));
  const Statement query = prepare(db.get(), "SELECT rollout_path, cwd, title FROM threads WHERE id = ?1");
  if (!query) return std::nullopt;
  sqlite3_bind_text(query.get(), 1, threadId.data(), static_cast<int>(threadId.size()), SQLITE_STATIC);
  if (sqlite3_step(query.get()) != SQLITE_ROW) return std::nullopt;
  const auto text = [&](int column) {
    const unsigned char* value = sqlite3_column_text(query.get(), column);
    return value != nullptr ? std::string(reinterpret_cast<const char*>(value)) : std::string();
  };
  return ThreadPlace{.rollout = text(0), .folder = text(1), .title = text(2)};
}

}  // namespace glowmark
