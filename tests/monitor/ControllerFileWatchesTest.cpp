#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/linux/files/InotifyFileWatcher.h"
#include "tests/monitor/ControllerHarness.h"
#include "tests/support/CodexFixture.h"
#include "tests/support/FileContents.h"
#include "tests/support/KernelWatches.h"
#include "tests/support/RunMainLoop.h"

namespace glowmark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ControllerHarness;
using testing::runMainLoopUntil;

// The controller on manual executors, with a real inotify watcher; events arrive through the real
// main loop, which the test runs.
struct WatchedHarness : ControllerHarness {
  explicit WatchedHarness(std::shared_ptr<FileWatcher> files = makeInotifyFileWatcher(),
                          MonitorController::ControlsSampler controls = {})
      : ControllerHarness(Options{.controlsSampler = std::move(controls), .files = std::move(files)}) {
    running = {testing::runningApp(50, "com.openai.codex", launch)};
  }

  std::set<std::string> watched() const {
    std::set<std::string> paths;
    for (const auto& [path, watch] : controller->watches()) paths.insert(path);
    return paths;
  }

  std::set<std::string> fixed(std::initializer_list<const char*> names) const {
    std::set<std::string> paths;
    for (const char* name : names) paths.insert(codexFolder().string() + name);
    return paths;
  }

  // A local run and its finishing step, then every file event it caused, until no further run comes.
  // Returns the number of runs.
  int runLocalUntilQuiet() {
    int runs = 0;
    while (local->pending() > 0) {
      finishLocal();
      ++runs;
      // Events of this run's own reads are queued in the kernel by now.
      testing::runReadyMainLoopSources();
    }
    return runs;
  }

  // Runs the main loop until the published status is `activity`, then whatever runs that caused.
  // Appends alone are read on the main thread as their events arrive, with no job for the worker.
  bool publishes(Activity activity) {
    const bool seen =
        runMainLoopUntil([&] { return !published.empty() && published.back().activity == activity; });
    runLocalUntilQuiet();
    return seen;
  }

  // A chat whose turn is working, read by a run and watched; returns its rollout.
  fs::path followWorkingChat(testing::CodexFixture& codex) {
    fs::path rollout = codex.addWorkingChat("chat", launch + 1min);
    controller->requestLocal();
    runLocalUntilQuiet();
    return rollout;
  }
  const Date launch = std::chrono::system_clock::now() - 1h;
};

// The real watcher with room for only `limit` watches at a time, as when the system's are used up.
class ScarceWatcher final : public FileWatcher {
 public:
  explicit ScarceWatcher(std::size_t limit) : limit_(limit) {}

  using FileWatcher::watch;
  std::optional<FileWatch> watch(const std::string& path, FileHandler handler,
                                 WatchRefusal& refusal) override {
    if (*live_ >= limit_) {
      refusal = WatchRefusal::limitReached;
      return std::nullopt;
    }
    auto watch = real_->watch(path, std::move(handler), refusal);
    if (!watch) return std::nullopt;
    ++*live_;
    auto held = std::make_shared<std::optional<FileWatch>>(std::move(watch));
    return FileWatch(Subscription([held, live = live_] {
      held->reset();
      --*live;
    }));
  }

 private:
  std::size_t limit_;
  std::shared_ptr<std::size_t> live_ = std::make_shared<std::size_t>(0);
  std::shared_ptr<FileWatcher> real_ = makeInotifyFileWatcher();
};

TEST(FileWatches, WhenWatchesRunOutTheDatabasesComeFirstAndTheStatusSaysSo) {
  // Visible controls that see everything, so only the watches can make the status incomplete.
  WatchedHarness harness(std::make_shared<ScarceWatcher>(6), [](const auto&, AccessibilityTrust) {
    return testing::observation(Activity::idle, "ChatGPT: idle.", {"ChatGPT"}, true);
  });
  harness.controller->requestControls();
  harness.finishControls();
  testing::CodexFixture codex(harness.temp.path());
  std::vector<std::string> rollouts;
  for (const char* id : {"a", "b", "c"}) {
    rollouts.push_back(codex.addThread(id).string());
    codex.startTurn(id, harness.launch + 1min);
  }
  harness.controller->requestLocal();
  harness.runLocalUntilQuiet();
  const auto fixed = harness.fixed({"", "/state_5.sqlite", "/state_5.sqlite-wal", "/thread_history_1.sqlite",
                                    "/thread_history_1.sqlite-wal"});
  auto watched = harness.watched();
  EXPECT_TRUE(std::includes(watched.begin(), watched.end(), fixed.begin(), fixed.end()));
  EXPECT_EQ(watched.size(), 6u);
  ASSERT_FALSE(harness.published.empty());
  EXPECT_EQ(harness.published.back().activity, Activity::working);
  EXPECT_TRUE(harness.published.back().incomplete);
  EXPECT_NE(harness.published.back().detail.find(watchShortageNote().detail), std::string::npos);

  // A new chat still reaches the database watches.
  codex.addThread("d");
  ASSERT_TRUE(runMainLoopUntil([&] { return harness.local->pending() > 0; }));

  // With fewer chats every file is watched again, and the status is complete.
  codex.execState("UPDATE threads SET archived = 1 WHERE id IN ('a', 'b', 'd')");
  harness.runLocalUntilQuiet();
  watched = harness.watched();
  EXPECT_TRUE(watched.contains(rollouts[2]));
  EXPECT_EQ(watched.size(), 6u);
  EXPECT_FALSE(harness.published.back().incomplete);
  EXPECT_EQ(harness.published.back().detail.find(watchShortageNote().detail), std::string::npos);
}

TEST(FileWatches, AMissingCodexFolderLeavesNoWatches) {
  const auto kernelBefore = testing::kernelWatchCount();
  WatchedHarness harness;
  harness.controller->requestLocal();
  EXPECT_EQ(harness.runLocalUntilQuiet(), 1);
  EXPECT_TRUE(harness.controller->watches().empty());
  EXPECT_EQ(testing::kernelWatchCount(), kernelBefore);
  EXPECT_EQ(harness.controller->localResult().activity, Activity::unavailable);
}

TEST(FileWatches, FollowTheActiveRolloutsAndTheDatabases) {
  const auto kernelBefore = testing::kernelWatchCount();
  WatchedHarness harness;
  testing::CodexFixture codex(harness.temp.path());
  const std::string rollout = codex.addWorkingChat("chat", harness.launch + 1min).string();
  EXPECT_TRUE(harness.controller->watches().empty());  // nothing before the first finishing step

  harness.controller->requestLocal();
  harness.runLocalUntilQuiet();
  auto expected = harness.fixed({"", "/state_5.sqlite", "/state_5.sqlite-wal", "/thread_history_1.sqlite",
                                 "/thread_history_1.sqlite-wal"});
  expected.insert(rollout);
  EXPECT_EQ(harness.watched(), expected);
  EXPECT_EQ(testing::kernelWatchCount(), kernelBefore + 6);

  // The chat leaves the active set: its watch goes at the next finishing step, and so does the kernel's.
  codex.execState("UPDATE threads SET archived = 1");
  ASSERT_TRUE(runMainLoopUntil([&] { return harness.local->pending() > 0; }));
  harness.runLocalUntilQuiet();
  expected.erase(rollout);
  EXPECT_EQ(harness.watched(), expected);
  EXPECT_EQ(testing::kernelWatchCount(), kernelBefore + 5);
}

TEST(FileWatches, AnAppendIsReadAtOnceAndAWriteDuringARunIsQueued) {
  WatchedHarness harness;
  testing::CodexFixture codex(harness.temp.path());
  harness.followWorkingChat(codex);
  const auto watchedBefore = harness.watched();

  // With the databases' answer kept, the append is read on the main thread: nothing goes to the worker.
  codex.appendRecord("chat", testing::codexRecord::taskComplete(harness.launch + 2min));
  ASSERT_TRUE(runMainLoopUntil([&] { return harness.published.back().activity == Activity::idle; }));
  EXPECT_EQ(harness.local->pending(), 0u);

  // A database write needs a query, which goes to the worker; an append while that run is in flight is
  // remembered, not read beside it, and read by one more run as soon as that one finishes (here: the
  // answer is fresh again, so that run reads the rollout on the main thread).
  codex.execState("UPDATE threads SET title = 'renamed'");
  ASSERT_TRUE(runMainLoopUntil([&] { return harness.local->pending() > 0; }));
  EXPECT_FALSE(harness.controller->localRequested());
  codex.appendRecord("chat", testing::codexRecord::taskStarted(harness.launch + 3min));
  ASSERT_TRUE(runMainLoopUntil([&] { return harness.controller->localRequested(); }));
  EXPECT_EQ(harness.local->pending(), 1u);
  EXPECT_EQ(harness.watched(), watchedBefore);
  EXPECT_EQ(harness.runLocalUntilQuiet(), 1);
  EXPECT_FALSE(harness.controller->localRequested());
  EXPECT_EQ(harness.published.back().activity, Activity::working);
}

TEST(FileWatches, AnAppendThatKeepsTheChatsStateIsReadWithoutARun) {
  WatchedHarness harness;
  testing::CodexFixture codex(harness.temp.path());
  const std::string rollout = harness.followWorkingChat(codex).string();
  ASSERT_EQ(harness.published.back().activity, Activity::working);
  const auto readToTheEnd = [&] {
    return runMainLoopUntil([&] {
      return harness.controller->monitor().transcripts().at(rollout).offset == fs::file_size(rollout);
    });
  };

  // What a turn streams between its start and its end: each line is read as it comes, and that is all.
  const std::uint64_t runs = harness.controller->localRunsDispatched();
  const std::size_t shown = harness.published.size();
  namespace record = testing::codexRecord;
  for (const std::string& line : {record::tokenCount(harness.launch + 2min),
                                  record::message(harness.launch + 2min, "assistant", "on it"),
                                  record::functionCall(harness.launch + 2min, "shell", "c1", "{}"),
                                  record::functionCallOutput(harness.launch + 2min, "c1", "done")}) {
    codex.appendRecord("chat", line);
    ASSERT_TRUE(readToTheEnd());
  }
  codex.appendBytes("chat", R"({"timestamp":"2026-12-)");
  ASSERT_TRUE(readToTheEnd());
  EXPECT_EQ(harness.controller->localRunsDispatched(), runs);
  EXPECT_EQ(harness.published.size(), shown);

  // A line that changes the state is a run, published; so is one that cannot be read.
  codex.appendBytes("chat", "16T22:00:00.000Z\"}\n");
  ASSERT_TRUE(harness.publishes(Activity::unavailable));
  EXPECT_EQ(harness.controller->localRunsDispatched(), runs + 1);
  EXPECT_EQ(harness.local->pending(), 0u);
}

TEST(FileWatches, AWriteBetweenTheReadAndTheNewWatchIsNotMissed) {
  WatchedHarness harness;
  testing::CodexFixture codex(harness.temp.path());
  codex.addWorkingChat("chat", harness.launch + 1min);
  harness.controller->requestLocal();
  ASSERT_TRUE(harness.local->runOne());  // the run reads the rollout: a turn is working

  // The turn ends before the finishing step has put a watch on the rollout.
  codex.appendRecord("chat", testing::codexRecord::taskComplete(harness.launch + 2min));
  harness.main->runAll();
  ASSERT_EQ(harness.published.back().activity, Activity::working);

  harness.runLocalUntilQuiet();
  EXPECT_EQ(harness.published.back().activity, Activity::idle);
}

TEST(FileWatches, ADeletedOrRenamedFileIsWatchedAgainAtTheNextFinishingStep) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> remove;
  };
  const std::vector<Case> cases = {
      {"deleted", [](const fs::path& path) { fs::remove(path); }},
      {"renamed after a write",
       [](const fs::path& path) {
         std::ofstream(path, std::ios::app) << "{}\n";
         fs::rename(path, path.string() + ".old");
       }},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    WatchedHarness harness;
    testing::CodexFixture codex(harness.temp.path());
    const fs::path rollout = harness.followWorkingChat(codex);
    ASSERT_TRUE(harness.controller->watches().contains(rollout.string()));

    const fs::path copy = harness.temp.path() / "copy";
    fs::copy_file(rollout, copy);
    testCase.remove(rollout);
    ASSERT_TRUE(runMainLoopUntil([&] { return !harness.controller->watches().contains(rollout.string()); }));

    // A new file at the same path is found by the next run and watched.
    fs::rename(copy, rollout);
    codex.execState("UPDATE threads SET title = 'renamed'");
    ASSERT_TRUE(runMainLoopUntil([&] { return harness.local->pending() > 0; }));
    harness.runLocalUntilQuiet();
    ASSERT_TRUE(harness.controller->watches().contains(rollout.string()));
    // The new watch is on the new file.
    codex.appendRecord("chat", testing::codexRecord::taskComplete(harness.launch + 2min));
    EXPECT_TRUE(harness.publishes(Activity::idle));
  }
}

TEST(FileWatches, AReplacedRolloutKeepsItsWatchAndIsReadFromItsStart) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& rollout, const std::string& bytes)> replace;
  };
  const std::vector<Case> cases = {
      {"truncated and written again",
       [](const fs::path& rollout, const std::string& bytes) {
         fs::resize_file(rollout, 0);
         std::ofstream(rollout, std::ios::app | std::ios::binary) << bytes;
       }},
      {"renamed over by a longer file",
       [](const fs::path& rollout, const std::string& bytes) {
         std::ofstream(rollout.string() + ".new", std::ios::binary) << bytes;
         fs::rename(rollout.string() + ".new", rollout);
       }},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    WatchedHarness harness;
    testing::CodexFixture codex(harness.temp.path());
    const fs::path rollout = codex.addWorkingChat("chat", harness.launch + 1min);
    const auto working = fs::file_size(rollout);
    // The new file: the same chat with its turn finished, and a longer first line, so the old read
    // position lies inside it.
    codex.completeTurn("chat", harness.launch + 2min);
    std::string finished = testing::fileContents(rollout);
    finished.replace(0, finished.find('\n'),
                     testing::codexRecord::sessionMeta("chat", harness.launch, "Codex Desktop", 40'000));
    fs::resize_file(rollout, working);
    harness.controller->requestLocal();
    harness.runLocalUntilQuiet();
    ASSERT_EQ(harness.published.back().activity, Activity::working);

    testCase.replace(rollout, finished);
    EXPECT_TRUE(harness.publishes(Activity::idle));
    EXPECT_FALSE(harness.controller->monitor().transcripts().at(rollout.string()).lifecycle.parseFailed);
    ASSERT_TRUE(harness.controller->watches().contains(rollout.string()));

    // The new file's writes arrive.
    codex.appendRecord("chat", testing::codexRecord::taskStarted(harness.launch + 3min));
    EXPECT_TRUE(harness.publishes(Activity::working));
  }
}

TEST(FileWatches, AChatWhoseFirstLineIsHalfWrittenIsWatchedUntilItIsComplete) {
  WatchedHarness harness;
  testing::CodexFixture codex(harness.temp.path());
  const fs::path rollout = codex.addThread("chat");
  const std::string meta = testing::fileContents(rollout);
  fs::resize_file(rollout, meta.size() / 2);
  // The turn's row is there, pointing at where its first record will be.
  const auto started = harness.launch + 1min;
  codex.addTurn("chat", std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count(),
                static_cast<std::int64_t>(meta.size()));
  harness.controller->requestLocal();
  harness.runLocalUntilQuiet();
  EXPECT_TRUE(harness.controller->watches().contains(rollout.string()));

  // Only the file changes: no database write announces it.
  codex.appendBytes("chat", std::string_view(meta).substr(meta.size() / 2));
  codex.appendRecord("chat", testing::codexRecord::taskStarted(started));
  EXPECT_TRUE(harness.publishes(Activity::working));
  EXPECT_TRUE(harness.controller->watches().contains(rollout.string()));
}

TEST(FileWatches, AWriteAheadLogThatAppearsLaterIsWatchedAfterTheFolderEvent) {
  WatchedHarness harness;
  fs::create_directories(harness.codexFolder());
  harness.controller->requestLocal();
  harness.runLocalUntilQuiet();
  EXPECT_EQ(harness.watched(), harness.fixed({""}));

  std::ofstream(harness.codexFolder() / "state_5.sqlite-wal").flush();
  ASSERT_TRUE(runMainLoopUntil([&] { return harness.local->pending() > 0; }));
  harness.runLocalUntilQuiet();
  EXPECT_EQ(harness.watched(), harness.fixed({"", "/state_5.sqlite-wal"}));
}

TEST(FileWatches, OwnDatabaseReadsNeverKeepRunsGoing) {
  // With Codex closed and its logs checkpointed away, a read-only connection creates the "-wal" and
  // "-shm" files in the watched folder; that may cause one more run, never a series.
  WatchedHarness harness;
  {
    testing::CodexFixture codex(harness.temp.path());
    codex.addWorkingChat("chat", harness.launch + 1min);
    codex.closeWriters();
  }
  ASSERT_FALSE(fs::exists(harness.codexFolder() / "state_5.sqlite-wal"));
  harness.controller->requestLocal();
  EXPECT_LE(harness.runLocalUntilQuiet(), 2);
  EXPECT_EQ(harness.local->pending(), 0u);
  EXPECT_TRUE(fs::exists(harness.codexFolder() / "state_5.sqlite-wal"));  // the reads did create it
  EXPECT_TRUE(harness.controller->watches().contains(harness.codexFolder().string() + "/state_5.sqlite-wal"));
}

}  // namespace
}  // namespace glowmark
