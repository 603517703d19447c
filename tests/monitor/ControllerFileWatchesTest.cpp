#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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

  // The watched folders.
  std::set<std::string> watched() const {
    std::set<std::string> paths;
    for (const auto& [path, folder] : controller->watchedFolders()) paths.insert(path);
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
  using FileWatcher::watchFolder;
  std::optional<FileWatch> watch(const std::string& path, FileHandler handler,
                                 WatchRefusal& refusal) override {
    return counted(refusal, [&] { return real_->watch(path, std::move(handler), refusal); });
  }
  std::optional<FileWatch> watchFolder(const std::string& path, FolderHandler handler,
                                       WatchRefusal& refusal) override {
    return counted(refusal, [&] { return real_->watchFolder(path, std::move(handler), refusal); });
  }

 private:
  std::optional<FileWatch> counted(WatchRefusal& refusal,
                                   const std::function<std::optional<FileWatch>()>& add) {
    if (*live_ >= limit_) {
      refusal = WatchRefusal::limitReached;
      return std::nullopt;
    }
    auto watch = add();
    if (!watch) return std::nullopt;
    ++*live_;
    auto held = std::make_shared<std::optional<FileWatch>>(std::move(watch));
    return FileWatch(Subscription([held, live = live_] {
      held->reset();
      --*live;
    }));
  }

  std::size_t limit_;
  std::shared_ptr<std::size_t> live_ = std::make_shared<std::size_t>(0);
  std::shared_ptr<FileWatcher> real_ = makeInotifyFileWatcher();
};

// Chats `ids`, each with a working turn, their rollouts in the day folder of `created`.
std::vector<std::string> addWorkingChats(testing::CodexFixture& codex, const std::vector<std::string>& ids,
                                         Date created, Date started) {
  std::vector<std::string> rollouts;
  for (const std::string& id : ids) {
    rollouts.push_back(codex.addThread(id, {.created = created, .sessionMetaSize = 600}).string());
    codex.startTurn(id, started);
  }
  return rollouts;
}

// Visible controls that see everything, so only the watches can make the status incomplete.
Observation seesEverything(const std::vector<ApplicationSnapshot>&, AccessibilityTrust) {
  return testing::observation(Activity::idle, "ChatGPT: idle.", {"ChatGPT"}, true);
}

TEST(FileWatches, WhenWatchesRunOutCodexsFolderComesFirstAndTheStatusSaysSo) {
  WatchedHarness harness(std::make_shared<ScarceWatcher>(3), seesEverything);
  harness.controller->requestControls();
  harness.finishControls();
  testing::CodexFixture codex(harness.temp.path());
  const Date today = std::chrono::system_clock::now();
  // Three watches are enough for Codex's folder and two day folders, with any number of chats in them.
  const auto first = addWorkingChats(codex, {"a", "b", "c"}, today - 24h, harness.launch + 1min);
  const auto second = addWorkingChats(codex, {"d", "e"}, today - 48h, harness.launch + 1min);
  harness.controller->requestLocal();
  harness.runLocalUntilQuiet();
  const std::set<std::string> folders = {codex.codexFolder().string(),
                                         fs::path(first[0]).parent_path().string(),
                                         fs::path(second[0]).parent_path().string()};
  EXPECT_EQ(harness.watched(), folders);
  ASSERT_EQ(harness.published.back().activity, Activity::working);
  EXPECT_FALSE(harness.published.back().incomplete);
  // Every chat's append is seen: each ends its turn, and the last one makes the status idle.
  for (const char* id : {"a", "b", "c", "d", "e"}) {
    codex.appendRecord(id, testing::codexRecord::taskComplete(harness.launch + 2min));
  }
  EXPECT_TRUE(harness.publishes(Activity::idle));

  // A chat in a third day folder finds no watch left: the status says so.
  addWorkingChats(codex, {"f"}, today - 72h, harness.launch + 3min);
  ASSERT_TRUE(runMainLoopUntil([&] { return harness.local->pending() > 0; }));
  harness.runLocalUntilQuiet();
  EXPECT_TRUE(harness.watched().contains(codex.codexFolder().string()));
  EXPECT_EQ(harness.published.back().activity, Activity::working);
  EXPECT_TRUE(harness.published.back().incomplete);
  EXPECT_NE(harness.published.back().detail.find(watchShortageNote().detail), std::string::npos);

  // With that chat gone every folder is watched again, and the status is complete.
  codex.execState("UPDATE threads SET archived = 1 WHERE id = 'f'");
  ASSERT_TRUE(runMainLoopUntil([&] { return harness.local->pending() > 0; }));
  harness.runLocalUntilQuiet();
  EXPECT_EQ(harness.watched(), folders);
  EXPECT_FALSE(harness.published.back().incomplete);
  EXPECT_EQ(harness.published.back().detail.find(watchShortageNote().detail), std::string::npos);
}

// Writes `text` to a file of /proc; false when that is not allowed.
bool writeProc(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

TEST(FileWatches, ThreeKernelWatchesFollowFiftyChatsInTwoDayFolders) {
  // The limit on watches is per user namespace: a child process takes one of its own and sets it to
  // three, leaving the machine's as it is.
  constexpr int unsupported = 77;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
    if (unshare(CLONE_NEWUSER) != 0 || !writeProc("/proc/self/setgroups", "deny") ||
        !writeProc("/proc/self/uid_map", "0 " + uid + " 1") ||
        !writeProc("/proc/self/gid_map", "0 " + gid + " 1") ||
        !writeProc("/proc/sys/user/max_inotify_watches", "3")) {
      _exit(unsupported);
    }
    WatchedHarness harness(makeInotifyFileWatcher(), seesEverything);
    harness.controller->requestControls();
    harness.finishControls();
    testing::CodexFixture codex(harness.temp.path());
    const Date today = std::chrono::system_clock::now();
    std::vector<std::string> ids;
    for (int index = 0; index < 50; ++index) {
      ids.push_back("chat-" + std::to_string(index));
      addWorkingChats(codex, {ids.back()}, today - (index % 2 == 0 ? 24h : 48h), harness.launch + 1min);
    }
    harness.controller->requestLocal();
    harness.runLocalUntilQuiet();
    if (harness.watched().size() != 3 || testing::kernelWatchCount() != 3) _exit(1);
    if (harness.published.empty() || harness.published.back().activity != Activity::working ||
        harness.published.back().incomplete) {
      _exit(2);
    }
    // Every chat's turn ends by an append alone, and each is seen.
    for (const std::string& id : ids)
      codex.appendRecord(id, testing::codexRecord::taskComplete(harness.launch + 2min));
    if (!harness.publishes(Activity::idle) || harness.published.back().incomplete) _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == unsupported) GTEST_SKIP() << "a user namespace of its own is not available here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FileWatches, AMissingCodexFolderLeavesNoWatches) {
  const auto kernelBefore = testing::kernelWatchCount();
  WatchedHarness harness;
  harness.controller->requestLocal();
  EXPECT_EQ(harness.runLocalUntilQuiet(), 1);
  EXPECT_TRUE(harness.controller->watchedFolders().empty());
  EXPECT_EQ(testing::kernelWatchCount(), kernelBefore);
  EXPECT_EQ(harness.controller->localResult().activity, Activity::unavailable);
}

TEST(FileWatches, FollowTheActiveRolloutsFoldersAndCodexsFolder) {
  const auto kernelBefore = testing::kernelWatchCount();
  WatchedHarness harness;
  testing::CodexFixture codex(harness.temp.path());
  const std::string rollout = codex.addWorkingChat("chat", harness.launch + 1min).string();
  const std::string other = codex.addWorkingChat("other", harness.launch + 1min).string();
  EXPECT_TRUE(harness.controller->watchedFolders().empty());  // nothing before the first finishing step

  harness.controller->requestLocal();
  harness.runLocalUntilQuiet();
  const std::string day = fs::path(rollout).parent_path().string();
  EXPECT_EQ(harness.watched(), (std::set<std::string>{codex.codexFolder().string(), day}));
  EXPECT_EQ(testing::kernelWatchCount(), kernelBefore + 2);
  for (const std::string& path : {rollout, other, codex.statePath().string() + "-wal"}) {
    EXPECT_TRUE(harness.controller->watchesFile(path)) << path;
  }

  // One chat leaves the active set: its folder stays for the other one.
  codex.execState("UPDATE threads SET archived = 1 WHERE id = 'chat'");
  ASSERT_TRUE(runMainLoopUntil([&] { return harness.local->pending() > 0; }));
  harness.runLocalUntilQuiet();
  EXPECT_FALSE(harness.controller->watchesFile(rollout));
  EXPECT_TRUE(harness.controller->watchesFile(other));
  EXPECT_EQ(testing::kernelWatchCount(), kernelBefore + 2);

  // The last one leaves: its folder's watch goes at the next finishing step, and so does the kernel's.
  codex.execState("UPDATE threads SET archived = 1");
  ASSERT_TRUE(runMainLoopUntil([&] { return harness.local->pending() > 0; }));
  harness.runLocalUntilQuiet();
  EXPECT_EQ(harness.watched(), (std::set<std::string>{codex.codexFolder().string()}));
  EXPECT_EQ(testing::kernelWatchCount(), kernelBefore + 1);
}

TEST(FileWatches, WritesToCodexsOtherFilesCostNoRun) {
  WatchedHarness harness;
  testing::CodexFixture codex(harness.temp.path());
  std::ofstream(codex.codexFolder() / "logs_2.sqlite-wal").flush();
  const std::string rollout = harness.followWorkingChat(codex).string();
  const std::uint64_t runs = harness.controller->localRunsDispatched();
  // Codex's log database is written all through a turn; inotify reports in order, so once the rollout's
  // append has been read, the log's writes before it have been taken too.
  for (int index = 0; index < 20; ++index) {
    std::ofstream(codex.codexFolder() / "logs_2.sqlite-wal", std::ios::app) << "log line\n";
  }
  codex.appendRecord("chat", testing::codexRecord::tokenCount(harness.launch + 2min));
  ASSERT_TRUE(runMainLoopUntil([&] {
    return harness.controller->monitor().transcripts().at(rollout).offset == fs::file_size(rollout);
  }));
  EXPECT_EQ(harness.controller->localRunsDispatched(), runs);
  EXPECT_EQ(harness.local->pending(), 0u);

  // A write to a database's log is a run.
  codex.execState("UPDATE threads SET title = 'renamed'");
  EXPECT_TRUE(runMainLoopUntil([&] { return harness.local->pending() > 0; }));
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

TEST(FileWatches, ADeletedOrRenamedRolloutNeedsNoNewWatch) {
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
    const auto watchedBefore = harness.watched();
    const auto kernelBefore = testing::kernelWatchCount();

    const fs::path copy = harness.temp.path() / "copy";
    fs::copy_file(rollout, copy);
    testCase.remove(rollout);
    // The folder tells: a run looks at the path and finds nothing to read.
    EXPECT_TRUE(harness.publishes(Activity::unavailable));

    // A new file at the same path is told by the folder too, and read from its start.
    fs::rename(copy, rollout);
    EXPECT_TRUE(harness.publishes(Activity::working));
    EXPECT_EQ(harness.watched(), watchedBefore);
    EXPECT_EQ(testing::kernelWatchCount(), kernelBefore);
    // The new file's appends arrive.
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
    ASSERT_TRUE(harness.controller->watchesFile(rollout.string()));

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
  EXPECT_TRUE(harness.controller->watchesFile(rollout.string()));

  // Only the file changes: no database write announces it.
  codex.appendBytes("chat", std::string_view(meta).substr(meta.size() / 2));
  codex.appendRecord("chat", testing::codexRecord::taskStarted(started));
  EXPECT_TRUE(harness.publishes(Activity::working));
  EXPECT_TRUE(harness.controller->watchesFile(rollout.string()));
}

TEST(FileWatches, ADatabaseFileThatAppearsLaterIsSeenThroughTheFolder) {
  WatchedHarness harness;
  fs::create_directories(harness.codexFolder());
  harness.controller->requestLocal();
  harness.runLocalUntilQuiet();
  const std::set<std::string> codexFolder = {harness.codexFolder().string()};
  EXPECT_EQ(harness.watched(), codexFolder);

  const fs::path log = harness.codexFolder() / "state_5.sqlite-wal";
  std::ofstream(log).flush();
  ASSERT_TRUE(runMainLoopUntil([&] { return harness.local->pending() > 0; }));
  harness.runLocalUntilQuiet();
  EXPECT_EQ(harness.watched(), codexFolder);
  // Its writes reach the folder's watch with no watch of its own.
  std::ofstream(log, std::ios::app) << "page";
  EXPECT_TRUE(runMainLoopUntil([&] { return harness.local->pending() > 0; }));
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
  EXPECT_TRUE(harness.controller->watchesFile(harness.codexFolder().string() + "/state_5.sqlite-wal"));
}

}  // namespace
}  // namespace glowmark
