/*
 * Holds a SQLite database's exclusive file lock: the connection switches to exclusive locking
 * mode, one write takes the lock and keeps it, and the log is checkpointed and truncated.
 */
#include "tests/support/DatabaseLock.h"

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace glowmark::testing {
namespace {

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error(std::string("database lock: ") + sql + ": " + message);
  }
}

}  // namespace

DatabaseLock::DatabaseLock(const std::filesystem::path& database) {
  if (sqlite3_open(database.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("database lock: open");
  // In exclusive locking mode the first write takes the file's exclusive lock and keeps it.
  exec(db_, "PRAGMA locking_mode=EXCLUSIVE");
  // The write that takes the lock; in exclusive mode it stays held after the statement ends.
  exec(db_, "PRAGMA user_version=7");
  exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)");
}

DatabaseLock::~DatabaseLock() {
  release();
}

void DatabaseLock::release() {
  // db_ becomes null, so a second call, as from the destructor after release, closes nothing.
  sqlite3_close(db_);
  db_ = nullptr;
}

}  // namespace glowmark::testing
