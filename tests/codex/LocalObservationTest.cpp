/*
 * Tests how SourceMonitor::localObservation turns Codex's databases and the rollout transcripts
 * they point to into one Observation for desktop chats. Each test builds a temporary home with
 * CodexFixture and creates chats whose turn rows and rollout records set their activity. It then
 * checks the combined activity, the incomplete flag, the detail text and the latest dates. It also
 * checks which rollout paths the monitor keeps following and what it keeps in transcripts. Further
 * tests show that a failed database query leaves that state untouched, and that repeated
 * observations change no file and leave no descriptor open.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "codex/SourceMonitor.h"
#include "tests/support/CodexFixture.h"
#include "tests/support/Descriptors.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

namespace record = testing::codexRecord;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// The launch instant has a half-second fraction, so later(-300) falls before the launch instant
// but inside the same whole second.
const Date launch = record::date("2026-12-16T22:00:00.500Z");

Date later(int milliseconds) {
  return launch + std::chrono::milliseconds(milliseconds);
}

// A home folder with a real Codex folder and a monitor of it.
struct CodexHome {
  // Members are built in declaration order: the temporary home exists before the fixture writes
  // into it, and the fixture exists before the monitor is pointed at its Codex folder.
  testing::TempFolder home;
  testing::CodexFixture codex{home.path()};
  SourceMonitor monitor{codex.codexFolder()};

  // Adds a chat whose turn has started at `started`, one second after launch by default, and
  // returns its rollout path as a string, the form activePaths reports.
  std::string working(const std::string& id, Date started = later(1000)) {
    auto path = codex.addWorkingChat(id, started);
    return path.string();
  }
};

class LocalObservation : public ::testing::Test, public CodexHome {};

// These are the fields every local observation shares; the detail is built from the activity's raw
// text, so idle gives "Codex local chats: idle.".
void expectShape(const Observation& observation, Activity activity, bool incomplete) {
  EXPECT_EQ(observation.activity, activity);
  EXPECT_EQ(observation.detail, "Codex local chats: " + std::string(rawText(activity)) + ".");
  EXPECT_EQ(observation.incomplete, incomplete);
  EXPECT_FALSE(observation.supplemental);
  EXPECT_THAT(observation.sources, ElementsAre("Codex"));
}

// Activities rank waiting, then working, then a failure (reported as unavailable), then idle; a
// chat whose file cannot be read also sets incomplete.
TEST_F(LocalObservation, ChatsCombineWaitingOverWorkingOverFailureOverIdle) {
  using Setup = std::function<std::string(CodexHome&, const std::string& id)>;
  // Each setup returns the path expected in activePaths, or "" when the chat must not be followed.
  const std::map<std::string, Setup> chats = {
      {"working", [](auto& t, const auto& id) { return t.working(id); }},
      {"waiting",
       [](auto& t, const auto& id) {
         // An ask-user record after the started turn leaves the chat waiting for an answer.
         auto path = t.working(id);
         t.codex.appendRecord(id, record::askUser(later(2000), "call_1"));
         return path;
       }},
      {"idle",
       [](auto& t, const auto& id) {
         // Completing the turn makes the chat idle while it stays in the query.
         auto path = t.working(id);
         t.codex.completeTurn(id, later(3000));
         return path;
       }},
      {"missing file",
       [](auto& t, const auto& id) {
         // Still the database's chat: followed, so that a file appearing at its path is noticed.
         auto path = t.working(id);
         // With its file gone, the chat cannot be read, which is what sets incomplete in the cases
         // below.
         std::filesystem::remove(path);
         return path;
       }},
      {"unreadable record",
       [](auto& t, const auto& id) {
         auto path = t.working(id);
         // A whole line that is not valid JSON is a parse failure: the file was read, so it does
         // not set incomplete.
         t.codex.appendBytes(id, "{\"type\":\"event_msg\",\"payload\":\n");
         return path;
       }},
      {"command-line chat working",
       [](auto& t, const auto& id) {
         // A thread started by codex_exec is not a desktop chat: it adds nothing to the activity
         // and is not followed.
         t.codex.addThread(id, {.originator = "codex_exec"});
         t.codex.startTurn(id, later(1000));
         return std::string();
       }},
  };
  struct Case {
    std::vector<std::string> chats;
    Activity activity;
    bool incomplete;
  };
  // Traced: {"idle", "unreadable record"} is unavailable because a failure outranks idle, and not
  // incomplete because the file was read; {"working", "missing file"} is working, with incomplete
  // set by the missing file.
  const Case cases[] = {
      {{}, Activity::idle, false},
      {{"idle", "idle"}, Activity::idle, false},
      {{"working", "waiting"}, Activity::waiting, false},
      {{"waiting", "missing file", "unreadable record"}, Activity::waiting, true},
      {{"working", "missing file"}, Activity::working, true},
      {{"missing file"}, Activity::unavailable, true},
      {{"idle", "unreadable record"}, Activity::unavailable, false},
      {{"working", "unreadable record"}, Activity::working, false},
      {{"command-line chat working"}, Activity::idle, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.chats));
    // A fresh home per case, so chats from one case never reach the next.
    CodexHome test;
    std::vector<std::string> followed;
    for (std::size_t i = 0; i < c.chats.size(); ++i) {
      // Ids follow position (chat-0, chat-1, ...), so the same kind used twice gives two distinct
      // chats.
      auto path = chats.at(c.chats[i])(test, "chat-" + std::to_string(i));
      if (!path.empty()) followed.push_back(path);
    }
    auto observation = test.monitor.localObservation(launch).observation;
    expectShape(observation, c.activity, c.incomplete);
    EXPECT_THAT(test.monitor.activePaths(), UnorderedElementsAreArray(followed));
  }
}

// The early chat counts as idle, yet its ask-user record at +20 s is the latest event. The
// completion date is the later desktop completion, +9 s rather than +5 s. The command-line chat's
// completion at +60 s is left out.
TEST_F(LocalObservation, LatestDatesComeFromEveryDesktopChatWhateverItsActivity) {
  // Its turn row falls in the launch second, but the turn began just before the launch instant: the
  // chat counts as idle while its dates still take part.
  working("early", later(-300));
  codex.appendRecord("early", record::askUser(later(20'000), "call_1"));
  working("done-later");
  codex.completeTurn("done-later", later(9000));
  working("done-sooner");
  codex.completeTurn("done-sooner", later(5000));
  codex.addThread("cli", {.originator = "codex_cli_rs"});
  codex.startTurn("cli", later(1000));
  codex.completeTurn("cli", later(60'000));

  auto observation = monitor.localObservation(launch).observation;
  expectShape(observation, Activity::idle, false);
  EXPECT_EQ(observation.lastEvent, later(20'000));
  EXPECT_EQ(observation.completionEvent, later(9000));
  // Four transcripts against three followed paths: the command-line rollout is read but not
  // followed.
  EXPECT_EQ(monitor.transcripts().size(), 4u) << "the command-line chat is tailed and kept";
  EXPECT_EQ(monitor.activePaths().size(), 3u);

  // A turn that began at the launch instant itself belongs to this run.
  working("on-time", launch);
  // A turn that starts exactly at the launch instant makes the chat working.
  expectShape(monitor.localObservation(launch).observation, Activity::working, false);
}

// The first observation follows the chat. Every later one fails at the database, so the
// task-complete record appended next must stay unread.
TEST_F(LocalObservation, DatabaseFailuresReportThemselvesAndTouchNothing) {
  auto path = working("chat");
  monitor.localObservation(launch);
  ASSERT_EQ(monitor.activePaths().size(), 1u);
  codex.appendRecord("chat", record::taskComplete(later(2000)));
  const auto transcripts = monitor.transcripts();

  // Renaming a column the query names makes it fail to prepare, which is reported as needing an
  // update.
  codex.execHistory("ALTER TABLE thread_turns RENAME COLUMN started_at TO began_at");
  auto outdated = monitor.localObservation(launch).observation;
  codex.execHistory("ALTER TABLE thread_turns RENAME COLUMN began_at TO started_at");
  // The writers are closed before the state database is moved away, so nothing keeps it open at
  // its old path.
  codex.closeWriters();
  std::filesystem::rename(codex.statePath(), home.path() / "moved");
  auto missing = monitor.localObservation(launch).observation;

  const std::pair<Observation, std::string> results[] = {{outdated, "Codex: connection needs an update."},
                                                         {missing, "Codex: connection unavailable."}};
  for (const auto& [observation, detail] : results) {
    EXPECT_EQ(observation.activity, Activity::unavailable);
    EXPECT_EQ(observation.detail, detail);
    EXPECT_FALSE(observation.incomplete);
    EXPECT_THAT(observation.sources, ElementsAre("Codex"));
    EXPECT_EQ(observation.lastEvent, std::nullopt);
    EXPECT_EQ(observation.completionEvent, std::nullopt);
  }
  EXPECT_THAT(monitor.activePaths(), ElementsAre(path));
  ASSERT_EQ(monitor.transcripts().size(), 1u);
  // An unchanged offset and lifecycle show that a failed observation refreshed no transcript.
  EXPECT_EQ(monitor.transcripts().at(path).offset, transcripts.at(path).offset);
  EXPECT_EQ(monitor.transcripts().at(path).lifecycle, transcripts.at(path).lifecycle);
}

// Missing history alongside a present state database means no chats yet: idle, not unavailable,
// and nothing followed.
TEST(FreshCodexFolder, AStateDatabaseWithoutHistoryYetIsNoChatsYet) {
  // As a first Codex start leaves it: the state database is there, the history database comes with the
  // first chat's rollout.
  testing::TempFolder home;
  {
    // The fixture is scoped so its writers are gone before the monitor reads the folder.
    testing::CodexFixture codex(home.path());
    codex.closeWriters();
    std::filesystem::remove(codex.historyPath());
  }
  SourceMonitor monitor(home.path() / ".codex");
  const auto result = monitor.localObservation(launch);
  EXPECT_EQ(result.observation.activity, Activity::idle);
  EXPECT_EQ(result.observation.detail, "Codex local chats: idle.");
  EXPECT_FALSE(result.observation.incomplete);
  EXPECT_THAT(monitor.activePaths(), IsEmpty());
}

// The damaged last row cuts the query short. The two rows before it still count, so "second" makes
// the result waiting, and only their two paths are followed.
TEST_F(LocalObservation, RowsCutShortCountWhatCameBeforeAndMarkTheResultIncomplete) {
  working("first");
  working("second");
  codex.appendRecord("second", record::askUser(later(2000), "call_1"));
  working("damaged");
  codex.damageLastThread();
  auto observation = monitor.localObservation(launch).observation;
  expectShape(observation, Activity::waiting, true);
  EXPECT_EQ(monitor.activePaths().size(), 2u);

  // A new monitor, after both readable chats have completed: the cut-short query outranks idle,
  // giving unavailable and incomplete.
  SourceMonitor idle(codex.codexFolder());
  codex.appendRecord("first", record::taskComplete(later(3000)));
  codex.appendRecord("second", record::taskComplete(later(3000)));
  expectShape(idle.localObservation(launch).observation, Activity::unavailable, true);
}

// The first observation stores an offset at the end of the file, after the completed turn.
TEST_F(LocalObservation, FollowedChatsResumeFromTheirStoredPosition) {
  working("chat");
  codex.completeTurn("chat", later(2000));
  expectShape(monitor.localObservation(launch).observation, Activity::idle, false);

  // Leaves the query, then returns with a turn row whose offset points into the middle of a line: a
  // resumed chat goes on from where it stopped and never uses the database's offset again.
  codex.execState("UPDATE threads SET archived = 1");
  // With the thread archived, it leaves the query; the kept transcript does not change the idle
  // result.
  expectShape(monitor.localObservation(launch).observation, Activity::idle, false);
  codex.appendRecord("chat", record::taskStarted(later(4000)));
  // The new turn row's byte offset of 7 lies inside a line. Reading from it would misread the
  // record, but the chat resumes from its stored offset and sees the task-started record.
  codex.addTurn("chat", testing::unixSeconds(later(4000)), 7);
  codex.execState("UPDATE threads SET archived = 0");
  auto resumed = monitor.localObservation(launch).observation;
  expectShape(resumed, Activity::working, false);
  EXPECT_EQ(resumed.lastEvent, later(4000));

  // A second Codex process evaluated right after shares the transcripts and finds nothing new.
  auto offset = monitor.transcripts().begin()->second.offset;
  // An earlier launch, an hour before, stands for another Codex process; the shared transcript is
  // already up to date, so its offset does not move.
  expectShape(monitor.localObservation(later(-3'600'000)).observation, Activity::working, false);
  EXPECT_EQ(monitor.transcripts().begin()->second.offset, offset);
}

TEST_F(LocalObservation, SameRolloutTwiceInOneQueryIsReadOnceAndCountedTwice) {
  auto path = working("chat");
  // A second row with the same started second ties, so the query returns the path twice. It is
  // read once, its offset reaching the file's end, and followed once.
  codex.addTurn("chat", testing::unixSeconds(later(1000)), 0);  // a tie on the latest second
  auto observation = monitor.localObservation(launch).observation;
  expectShape(observation, Activity::working, false);
  EXPECT_THAT(monitor.activePaths(), ElementsAre(path));
  EXPECT_EQ(monitor.transcripts().at(path).offset, std::filesystem::file_size(path));
}

// Maps every regular file under the folder, by path, to its bytes, so two snapshots compare byte
// for byte.
std::map<std::string, std::string> contents(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    auto name = entry.path().string();
    // SQLite's shared-memory index is its readers' own bookkeeping, rebuilt by any connection.
    if (!entry.is_regular_file() || name.ends_with("-shm")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[name] = bytes.str();
  }
  return files;
}

// Both with rows still in the write-ahead log and after a checkpoint, twenty rounds of
// observations with new and reused monitors must leave every file and the set of open descriptors
// as they were.
TEST_F(LocalObservation, NeverWritesCodexData) {
  working("a");
  working("b");
  codex.appendRecord("b", record::askUser(later(2000), "call_1"));
  for (bool writersOpen : {true, false}) {
    SCOPED_TRACE(writersOpen ? "Codex running, rows in the WAL" : "Codex quit, WAL checkpointed");
    if (!writersOpen) codex.closeWriters();
    SourceMonitor fresh(codex.codexFolder());
    fresh.localObservation(launch);  // a reader may first create an empty -wal beside a checkpointed database
    const auto before = contents(codex.codexFolder());
    const auto descriptors = testing::openDescriptors();
    for (int i = 0; i < 20; ++i) {
      SourceMonitor again(codex.codexFolder());
      // Chat "a" works and "b" waits for an answer, so waiting wins.
      EXPECT_EQ(again.localObservation(launch).observation.activity, Activity::waiting);
      fresh.localObservation(launch);
    }
    EXPECT_EQ(contents(codex.codexFolder()), before);
    EXPECT_EQ(testing::openDescriptors(), descriptors);
  }
}

}  // namespace
}  // namespace glowmark
