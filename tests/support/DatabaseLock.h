#pragma once

#include <filesystem>

struct sqlite3;

namespace glowmark::testing {

// A real SQLite writer doing what Codex does as it exits: it holds the database file's exclusive lock
// while it writes and checkpoints its write-ahead log, and lets go only when it closes (which also
// removes the log). Needs every other writer of the file closed first. Other connections meanwhile get
// SQLITE_BUSY, as a reader does while Codex shuts down.
class DatabaseLock {
 public:
  explicit DatabaseLock(const std::filesystem::path& database);
  ~DatabaseLock();
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;

  // Closes the connection: the log is checkpointed and removed, then the lock is released.
  void release();

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace glowmark::testing
