/*
 * Tests readActiveRollouts and readTerminalRollouts, which read Codex's state database with its
 * history database attached. Through a callback, they report the rollout path and byte offset of
 * each qualifying thread's latest turn. The returned RolloutQueryOutcome tells a complete read
 * from one cut short, a lock held too long, a layout the query cannot use, or databases that
 * cannot be opened. The tests also pin the SQL text, the launch-second threshold, the URI encoding
 * of paths and waiting on locks up to busyTimeout. They also show that a query closes every
 * descriptor it opened, whatever its outcome.
 */
#include "codex/StateDatabase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/CodexFixture.h"
#include "tests/support/DatabaseLock.h"
#include "tests/support/Descriptors.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

using testing::CodexFixture;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using Rows = std::vector<std::pair<std::string, std::int64_t>>;

// Converts seconds since the epoch, fractional or negative, to a Date at the clock's own
// precision.
Date at(double seconds) {
  return Date{} + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
}

struct Run {
  RolloutQueryOutcome outcome;
  Rows rows;
};

// Collects each (path, offset) callback in the order the query delivers them, beside the outcome.
Run query(const std::filesystem::path& codex, Date launch) {
  Run run;
  run.outcome = readActiveRollouts(codex, launch, [&](const std::string& path, std::int64_t offset) {
    run.rows.emplace_back(path, offset);
  });
  return run;
}

// Pins the exact SQL. Only turns that no strictly later turn of the same thread follows are kept,
// so two turns tied on started_at both come back. The size check catches a difference in
// whitespace that comparing the text by eye could miss.
TEST(StateDatabase, QueryTextIsTheFourLinesExactly) {
  EXPECT_EQ(activeRolloutsQuery.size(), 274u);
  EXPECT_EQ(activeRolloutsQuery,
            "SELECT t.rollout_path, h.rollout_byte_offset FROM threads t\n"
            "JOIN history.thread_turns h ON h.thread_id=t.id\n"
            "WHERE t.archived=0 AND h.started_at >= ?\n"
            "AND NOT EXISTS (SELECT 1 FROM history.thread_turns newer WHERE newer.thread_id=h.thread_id AND "
            "newer.started_at>h.started_at)");
}

// The launch threshold is 1'765'000'000. Traced: "current" qualifies, and "before" is one second
// early. "archived" is excluded despite a later turn. "two-turns" gives only its later row
// (41'000), while "tied" gives both rows of its shared second. A null offset comes back as 0, and
// the JOIN drops "no-turns".
TEST(StateDatabase, LatestTurnsOfLiveThreadsSinceLaunchWhileRowsAreOnlyInTheWal) {
  testing::TempFolder home;
  CodexFixture codex(home.path());
  const Date launch = at(1'765'000'000.75);
  const std::int64_t second = 1'765'000'000;
  auto path = [&](const char* id) { return codex.addThread(id).string(); };

  auto current = path("current");
  codex.addTurn("current", second, 22'700);
  path("before");
  codex.addTurn("before", second - 1, 100);
  path("archived");
  codex.execState("UPDATE threads SET archived = 1 WHERE id = 'archived'");
  codex.addTurn("archived", second + 5, 100);
  auto twoTurns = path("two-turns");
  codex.addTurn("two-turns", second + 1, 30'000);
  codex.addTurn("two-turns", second + 9, 41'000);
  auto tied = path("tied");
  codex.addTurn("tied", second + 2, 50'000);
  codex.addTurn("tied", second + 2, 51'000);
  auto nullOffset = path("null-offset");
  codex.addTurn("null-offset", second + 3, std::nullopt);
  path("no-turns");

  // A state file that is still one 4096-byte page shows the rows live only in the write-ahead log,
  // which the query must therefore read.
  ASSERT_EQ(std::filesystem::file_size(codex.statePath()), 4096u) << "rows should still be in the WAL";
  auto run = query(codex.codexFolder(), launch);
  EXPECT_EQ(run.outcome, RolloutQueryOutcome::complete);
  EXPECT_THAT(run.rows, UnorderedElementsAre(Pair(current, 22'700), Pair(twoTurns, 41'000),
                                             Pair(tied, 50'000), Pair(tied, 51'000), Pair(nullOffset, 0)));
}

TEST(StateDatabase, ThresholdIsTheLaunchSecondRoundedDown) {
  struct Case {
    double launch;
    std::int64_t startedAt;
    bool qualifies;
  };
  const Case cases[] = {
      {1000.0, 999, false}, {1000.0, 1000, true}, {1000.9, 1000, true}, {1000.9, 999, false},
      {-0.5, -1, true},     {-0.5, -2, false},    {-1.0, -1, true},     {-1.25, -2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "launch " << c.launch << ", started_at " << c.startedAt);
    testing::TempFolder home;
    CodexFixture codex(home.path());
    codex.addThread("chat");
    codex.addTurn("chat", c.startedAt, 7);
    auto run = query(codex.codexFolder(), at(c.launch));
    EXPECT_EQ(run.outcome, RolloutQueryOutcome::complete);
    EXPECT_EQ(run.rows.size(), c.qualifies ? 1u : 0u);
  }
}

// A row with a null rollout path never reaches the callback, and the outcome stays complete.
TEST(StateDatabase, NullPathRowsAreSkipped) {
  testing::TempFolder home;
  CodexFixture codex(home.path());
  // Codex declares the column NOT NULL; an older or damaged layout may not.
  codex.execState(
      "DROP TABLE threads; CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, archived INTEGER);"
      "INSERT INTO threads VALUES ('a', NULL, 0), ('b', '/rollouts/b.jsonl', 0)");
  codex.addTurn("a", 10, 1);
  codex.addTurn("b", 10, 2);
  auto run = query(codex.codexFolder(), at(10));
  EXPECT_EQ(run.outcome, RolloutQueryOutcome::complete);
  EXPECT_THAT(run.rows, ElementsAre(Pair("/rollouts/b.jsonl", 2)));
}

// A missing folder or state database is unavailable, and a missing history database alone is a
// complete read with no rows. A folder where the history database should be is unavailable. A
// missing table or column cannot be prepared and is reported as needing an update.
TEST(StateDatabase, FailuresBecomeOutcomesAndCloseEverything) {
  struct Case {
    const char* name;
    std::function<void(CodexFixture&)> damage;
    RolloutQueryOutcome outcome;
  };
  const Case cases[] = {
      {"no Codex folder",
       [](CodexFixture& codex) {
         codex.closeWriters();
         std::filesystem::remove_all(codex.codexFolder());
       },
       RolloutQueryOutcome::connectionUnavailable},
      {"no state database",
       [](CodexFixture& codex) {
         codex.closeWriters();
         std::filesystem::remove(codex.statePath());
       },
       RolloutQueryOutcome::connectionUnavailable},
      // A fresh Codex folder: the history database comes with the first chat, after the state database.
      {"no history database yet",
       [](CodexFixture& codex) {
         codex.closeWriters();
         std::filesystem::remove(codex.historyPath());
       },
       RolloutQueryOutcome::complete},
      {"neither database",
       [](CodexFixture& codex) {
         codex.closeWriters();
         std::filesystem::remove(codex.statePath());
         std::filesystem::remove(codex.historyPath());
       },
       RolloutQueryOutcome::connectionUnavailable},
      {"a folder in place of the history database",
       [](CodexFixture& codex) {
         codex.closeWriters();
         std::filesystem::remove(codex.historyPath());
         std::filesystem::create_directory(codex.historyPath());
       },
       RolloutQueryOutcome::connectionUnavailable},
      {"no threads table", [](CodexFixture& codex) { codex.execState("DROP TABLE threads"); },
       RolloutQueryOutcome::needsUpdate},
      {"no byte offset column",
       [](CodexFixture& codex) {
         codex.execHistory("ALTER TABLE thread_turns DROP COLUMN rollout_byte_offset");
       },
       RolloutQueryOutcome::needsUpdate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder home;
    CodexFixture codex(home.path());
    codex.addThread("chat");
    codex.addTurn("chat", 10, 0);
    c.damage(codex);
    // SQLite defers closing a file while another connection of the process holds POSIX locks on it;
    // without the writers, any descriptor left behind is ours.
    codex.closeWriters();
    // With the writers closed, equal descriptor snapshots before and after show the query closed
    // all it opened, on failure too.
    auto before = testing::openDescriptors();
    auto run = query(codex.codexFolder(), at(10));
    EXPECT_EQ(run.outcome, c.outcome);
    EXPECT_TRUE(run.rows.empty());
    EXPECT_EQ(testing::openDescriptors(), before);
  }
}

// Forty threads with turns in the same second. Damaging the last makes stepping fail on its row;
// the 39 rows before it arrive in insertion order, and the outcome is incomplete.
TEST(StateDatabase, StepErrorPartWayKeepsTheRowsBeforeIt) {
  testing::TempFolder home;
  CodexFixture codex(home.path());
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "thread-%03d", i);
    paths.push_back(codex.addThread(id, {.sessionMetaSize = 200}).string());
    codex.addTurn(id, 10, i);
  }
  codex.damageLastThread();

  auto before = testing::openDescriptors();
  auto run = query(codex.codexFolder(), at(10));
  EXPECT_EQ(run.outcome, RolloutQueryOutcome::incomplete);
  ASSERT_EQ(run.rows.size(), paths.size() - 1);
  for (std::size_t i = 0; i < run.rows.size(); ++i)
    EXPECT_EQ(run.rows[i], std::make_pair(paths[i], std::int64_t(i)));
  EXPECT_EQ(testing::openDescriptors(), before);
}

// Characters SQLite's URI parser would read (?, #, %, &, =, ;) are percent-encoded before ?mode=ro
// is appended. So "%41" becomes "%2541" and stays literal, a space becomes %20, and each UTF-8
// byte of a non-ASCII character is encoded.
TEST(StateDatabase, FileUriEncodesEverythingThatIsNotPlainPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/ann/.codex/thread_history_1.sqlite", "file:/home/ann/.codex/thread_history_1.sqlite?mode=ro"},
      {"/home/a?mode=rw#b%41/x.sqlite", "file:/home/a%3Fmode%3Drw%23b%2541/x.sqlite?mode=ro"},
      {"/home/Zoë Smith/x", "file:/home/Zo%C3%AB%20Smith/x?mode=ro"},
      {"/a&b=c;d", "file:/a%26b%3Dc%3Bd?mode=ro"},
  };
  for (const auto& [path, uri] : cases) EXPECT_EQ(readOnlyFileUri(path), uri);
}

// A copy of a decoy history database with offset 999 sits at "<temp>/a". Getting 22'700 back shows
// the path was encoded and the real history database was attached.
TEST(StateDatabase, HomeFolderWithUriCharactersAttachesTheRealHistoryReadOnly) {
  testing::TempFolder temp;
  // Inserted verbatim, this name would make SQLite open "<temp>/a" read-write as the history database.
  auto home = temp.path() / "a?mode=rw#b%41";
  {
    CodexFixture decoy(temp.path() / "decoy");
    decoy.addThread("chat");
    decoy.addTurn("chat", 10, 999);
    decoy.closeWriters();
    std::filesystem::copy_file(decoy.historyPath(), temp.path() / "a");
  }
  CodexFixture codex(home);
  auto path = codex.addThread("chat").string();
  codex.addTurn("chat", 10, 22'700);
  auto run = query(codex.codexFolder(), at(10));
  EXPECT_EQ(run.outcome, RolloutQueryOutcome::complete);
  EXPECT_THAT(run.rows, ElementsAre(Pair(path, 22'700)));
}

}  // namespace
}  // namespace glowmark

namespace glowmark {
namespace {

// One row of readTerminalRollouts with its approval mode; the defaulted equality lets matchers
// compare whole rows.
struct TerminalRow {
  std::string path;
  std::int64_t offset;
  std::optional<std::string> approvalMode;
  bool operator==(const TerminalRow&) const = default;
};

// Collects rows, turning the thread's approvalMode into an optional string that is nullopt when
// the column is absent.
std::pair<RolloutQueryOutcome, std::vector<TerminalRow>> terminalQuery(const std::filesystem::path& codex,
                                                                       Date since,
                                                                       std::vector<std::string> live) {
  std::vector<TerminalRow> rows;
  const auto outcome = readTerminalRollouts(
      codex, since, live, [&](const std::string& path, std::int64_t offset, const ThreadColumns& columns) {
        const auto mode = columns.approvalMode;
        rows.push_back({path, offset, mode ? std::optional<std::string>(*mode) : std::nullopt});
      });
  return {outcome, rows};
}

// The threshold of 1000.5 is second 1000. "recent" gives its later turn (offset 20), and
// "old-live" is listed live, so it comes back though its turn is old. "old" and "archived" are
// left out, and a live path with no thread adds nothing. The defaults give "on-request".
TEST(TerminalRollouts, LatestTurnsSinceTheStartOrOfLiveRolloutsHoweverOld) {
  testing::TempFolder home;
  CodexFixture codex(home.path());
  const std::string recent = codex.addThread("recent").string();
  codex.addThread("old");
  const std::string oldLive = codex.addThread("old-live").string();
  // A path that reads like SQL is a value like any other.
  const std::string quoted = codex.addThread("x') OR 1=1 --").string();
  codex.addThread("archived", {.archived = true});
  codex.addTurn("recent", 900, 10);
  codex.addTurn("recent", 1000, 20);
  codex.addTurn("old", 10, 30);
  codex.addTurn("old-live", 10, 40);
  codex.addTurn("x') OR 1=1 --", 10, 50);
  codex.addTurn("archived", 1000, 60);
  codex.execState("UPDATE threads SET approval_mode='never' WHERE id='recent'");

  auto [outcome, rows] = terminalQuery(codex.codexFolder(), at(1000.5), {oldLive, "/no/such/rollout.jsonl"});
  EXPECT_EQ(outcome, RolloutQueryOutcome::complete);
  EXPECT_THAT(rows,
              UnorderedElementsAre(TerminalRow{recent, 20, "never"}, TerminalRow{oldLive, 40, "on-request"}));

  std::tie(outcome, rows) = terminalQuery(codex.codexFolder(), at(2000), {});
  EXPECT_EQ(outcome, RolloutQueryOutcome::complete);
  EXPECT_TRUE(rows.empty());
  // The SQL-like path, passed as a live path, matches only itself as a bound value.
  EXPECT_EQ(terminalQuery(codex.codexFolder(), at(2000), {quoted}).second,
            (std::vector<TerminalRow>{{quoted, 50, "on-request"}}));
}

// Without the approval_mode column, threads are still listed, each with no mode.
TEST(TerminalRollouts, OlderCodexWithoutApprovalModeStillListsItsChats) {
  testing::TempFolder home;
  CodexFixture codex(home.path());
  const std::string path = codex.addThread("chat").string();
  codex.addTurn("chat", 1000, 10);
  codex.execState("ALTER TABLE threads DROP COLUMN approval_mode");
  EXPECT_EQ(
      terminalQuery(codex.codexFolder(), at(1000), {}),
      std::make_pair(RolloutQueryOutcome::complete, std::vector<TerminalRow>{{path, 10, std::nullopt}}));
}

// No Codex folder is unavailable; a dropped offset column is reported as needing an update.
TEST(TerminalRollouts, FailuresBecomeOutcomes) {
  testing::TempFolder home;
  EXPECT_EQ(terminalQuery(home.path() / ".codex", at(0), {}).first,
            RolloutQueryOutcome::connectionUnavailable);
  CodexFixture codex(home.path());
  codex.execHistory("ALTER TABLE thread_turns DROP COLUMN rollout_byte_offset");
  EXPECT_EQ(terminalQuery(codex.codexFolder(), at(0), {}).first, RolloutQueryOutcome::needsUpdate);
}

// A lock on either database is waited on, not reported as unavailable. Held past the wait, the
// result is busy with no rows; released a quarter of busyTimeout in, the query completes.
TEST(StateDatabase, ALockedDatabaseIsWaitedForAndNeverReportedUnavailable) {
  for (const char* locked : {"state_5.sqlite", "thread_history_1.sqlite"}) {
    SCOPED_TRACE(locked);
    testing::TempFolder home;
    CodexFixture codex(home.path());
    auto path = codex.addThread("chat").string();
    codex.addTurn("chat", 10, 22'700);
    codex.closeWriters();

    {
      // Held for longer than any wait: the query gives up without a row, as busy.
      testing::DatabaseLock lock(codex.codexFolder() / locked);
      auto run = query(codex.codexFolder(), at(10));
      EXPECT_EQ(run.outcome, RolloutQueryOutcome::busy);
      EXPECT_TRUE(run.rows.empty());
      EXPECT_EQ(terminalQuery(codex.codexFolder(), at(10), {path}).first, RolloutQueryOutcome::busy);
    }
    {
      // Let go while the query waits, as Codex does once its log is removed: the answer comes.
      testing::DatabaseLock lock(codex.codexFolder() / locked);
      std::thread writer([&] {
        std::this_thread::sleep_for(busyTimeout / 4);
        lock.release();
      });
      auto run = query(codex.codexFolder(), at(10));
      // Joined only after the query returns, so the lock is released before it goes out of scope.
      writer.join();
      EXPECT_EQ(run.outcome, RolloutQueryOutcome::complete);
      EXPECT_THAT(run.rows, ElementsAre(Pair(path, 22'700)));
    }
  }
}

}  // namespace
}  // namespace glowmark
