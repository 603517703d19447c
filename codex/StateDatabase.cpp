#include "codex/StateDatabase.h"

#include <sqlite3.h>

#include <memory>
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

RolloutQueryOutcome readActiveRollouts(const std::filesystem::path& home, Date launch,
                                       const RolloutVisitor& visit) {
  sqlite3* opened = nullptr;
  int status = sqlite3_open_v2((home / "state_5.sqlite").c_str(), &opened, readOnlyUriFlags, nullptr);
  Connection db(opened);
  if (status != SQLITE_OK) return RolloutQueryOutcome::connectionUnavailable;
  // A writer that checkpoints holds the lock briefly; waiting here, on the worker, spares a run.
  sqlite3_busy_timeout(db.get(), static_cast<int>(busyTimeout.count()));
  status = attachHistory(db.get(), home);
  if (isBusy(status)) return RolloutQueryOutcome::busy;
  if (status != SQLITE_DONE) return RolloutQueryOutcome::connectionUnavailable;

  // The statement is declared after the connection so it is finalized before the connection closes.
  // Preparing reads the schema, so a lock can stop it as well as a missing table.
  Statement query = prepare(db.get(), std::string(activeRolloutsQuery).c_str());
  if (!query) {
    return isBusy(sqlite3_errcode(db.get())) ? RolloutQueryOutcome::busy : RolloutQueryOutcome::needsUpdate;
  }
  sqlite3_bind_int64(query.get(), 1, thresholdSeconds(launch));

  bool delivered = false;
  while ((status = sqlite3_step(query.get())) == SQLITE_ROW) {
    delivered = true;
    const unsigned char* path = sqlite3_column_text(query.get(), 0);
    if (path == nullptr) continue;
    visit(reinterpret_cast<const char*>(path), sqlite3_column_int64(query.get(), 1));
  }
  if (status == SQLITE_DONE) return RolloutQueryOutcome::complete;
  // Locked before the first row: nothing was read, so this is a wait, not a partial answer.
  return isBusy(status) && !delivered ? RolloutQueryOutcome::busy : RolloutQueryOutcome::incomplete;
}

}  // namespace glowmark
