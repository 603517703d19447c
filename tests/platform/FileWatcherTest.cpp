/*
 * Exercises the inotify-backed FileWatcher on real files in temporary folders and checks which
 * FileEvents flags each registration receives. A Recorder sits between the watcher and the tests.
 * It keeps every delivery per watch name and offers fence(), which writes to a file of its own and
 * runs the main loop until that write is reported, so expectations are compared only after earlier
 * changes have come through. The tests cover file and folder watches, per-entry folder watches,
 * refusals, shared inodes, dropped and stale watches, handlers that drop watches mid-delivery, and
 * queue overflow.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/FileWatcher.h"
#include "platform/linux/files/InotifyFileWatcher.h"
#include "tests/support/RunMainLoop.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

namespace fs = std::filesystem;
using testing::runMainLoopUntil;

// Append mode creates the file when it is absent, so an empty text only makes sure the file
// exists, as the fence and the overflow test need.
void append(const fs::path& path, const std::string& text = "x\n") {
  std::ofstream(path, std::ios::app) << text;
}

// Records every delivery per watch name, and fences: inotify reports events in order, so once a write
// to the fence file has arrived, everything that happened before it has been delivered too.
class Recorder {
 public:
  // The fence file lies in the folder given here, so tests pass a folder other than the one they
  // watch and fence writes stay out of their results.
  Recorder(FileWatcher& watcher, fs::path folder) : watcher_(watcher), fence_(folder / "fence") {
    append(fence_, "");
    // Dereferencing assumes the fence can be watched; the watch is kept in a member so it ends
    // with the Recorder, whose this the handler captures.
    fenceWatch_.emplace(*watcher_.watch(fence_, [this](FileEvents) { ++fences_; }));
  }

  std::optional<FileWatch> watch(const std::string& name, const fs::path& path) {
    // Deliveries are stored one by one, unfolded, so a test can count how many came as well as
    // what they held.
    return watcher_.watch(path, [this, name](FileEvents events) { deliveries_[name].push_back(events); });
  }

  void fence() {
    // A counter rather than a flag lets fence() be called again and again: each call waits for a
    // delivery newer than those seen before its own write.
    const int before = fences_;
    append(fence_);
    ASSERT_TRUE(runMainLoopUntil([&] { return fences_ > before; }));
  }

  // Everything delivered to `name`, folded into one set; all deliveries are forgotten afterwards.
  std::vector<FileEvents> take(const std::string& name) { return std::exchange(deliveries_[name], {}); }

 private:
  FileWatcher& watcher_;
  fs::path fence_;
  int fences_ = 0;
  std::optional<FileWatch> fenceWatch_;
  std::map<std::string, std::vector<FileEvents>> deliveries_;
};

// ORs every delivery together; an empty list gives a default FileEvents, which equals none.
FileEvents folded(const std::vector<FileEvents>& deliveries) {
  FileEvents all;
  for (const auto& events : deliveries) all |= events;
  return all;
}

constexpr FileEvents none{};
constexpr FileEvents write{.write = true};
constexpr FileEvents renamed{.rename = true};
constexpr FileEvents deleted{.deleted = true};

// One row of the mapping test: a change applied to the prepared folder, and the folded events
// expected on the file watch and on the folder watch.
struct EventCase {
  const char* name;
  std::function<void(const fs::path& folder)> change;
  FileEvents file;    // on folder/watched
  FileEvents folder;  // on folder itself
};

// A descriptor that a case keeps open, as Codex keeps its files open while it writes them.
int heldOpen = -1;

// The descriptor goes into the global heldOpen because the change lambdas take only the folder;
// the test loop closes it after checking the case.
void holdOpen(const fs::path& path) {
  heldOpen = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(heldOpen, 0);
}

TEST(InotifyFileWatcher, MapsChangesToWriteRenameAndDelete) {
  // Changes to the folder's entries show as write on the folder watch, and a write inside an entry
  // shows on neither watch. Renaming or removing the watched file shows on the file watch, and an
  // open descriptor does not hold back the deleted report.
  const std::vector<EventCase> cases = {
      {"append to the file", [](const fs::path& f) { append(f / "watched"); }, write, none},
      {"create an entry", [](const fs::path& f) { append(f / "new"); }, none, write},
      {"delete another entry", [](const fs::path& f) { fs::remove(f / "other"); }, none, write},
      {"move an entry in", [](const fs::path& f) { fs::rename(f.parent_path() / "outside", f / "in"); }, none,
       write},
      {"move an entry out", [](const fs::path& f) { fs::rename(f / "other", f.parent_path() / "gone"); },
       none, write},
      {"write inside another file of the folder", [](const fs::path& f) { append(f / "other"); }, none, none},
      {"rename the file", [](const fs::path& f) { fs::rename(f / "watched", f / "renamed"); }, renamed,
       write},
      {"delete the file", [](const fs::path& f) { fs::remove(f / "watched"); }, deleted, write},
      {"delete the file while it is held open",
       [](const fs::path& f) {
         holdOpen(f / "watched");
         fs::remove(f / "watched");
       },
       deleted, write},
      {"replace the file while it is held open",
       [](const fs::path& f) {
         holdOpen(f / "watched");
         fs::rename(f / "other", f / "watched");
       },
       deleted, write},
      {"change the file's permissions",
       [](const fs::path& f) { fs::permissions(f / "watched", fs::perms::owner_read); }, none, none},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    testing::TempFolder temp;
    // The watched folder is a subfolder so that outside sits beside it, giving the move-in and
    // move-out cases a place outside the watch.
    const fs::path folder = temp.path() / "codex";
    fs::create_directory(folder);
    append(folder / "watched");
    append(folder / "other");
    append(temp.path() / "outside");
    auto watcher = makeInotifyFileWatcher();
    ASSERT_TRUE(watcher);
    // Fenced in temp.path(), which neither watch covers.
    Recorder recorder(*watcher, temp.path());
    auto fileWatch = recorder.watch("file", folder / "watched");
    auto folderWatch = recorder.watch("folder", folder);
    ASSERT_TRUE(fileWatch && folderWatch);

    testCase.change(folder);
    recorder.fence();
    EXPECT_EQ(folded(recorder.take("file")), testCase.file);
    EXPECT_EQ(folded(recorder.take("folder")), testCase.folder);
    // Closed only after the expectations, so deleted was reported while the file was still open;
    // resetting to -1 keeps the next case from closing it again.
    if (heldOpen >= 0) ::close(std::exchange(heldOpen, -1));
  }
}

TEST(InotifyFileWatcher, OneReadDeliversOneFoldedSetPerWatch) {
  testing::TempFolder temp;
  auto watcher = makeInotifyFileWatcher();
  Recorder recorder(*watcher, temp.path());
  append(temp.path() / "log");
  auto watch = recorder.watch("log", temp.path() / "log");
  // Fifty appends and a rename all happen before the loop runs, so one read returns them and the
  // single delivery must hold both write and rename.
  for (int index = 0; index < 50; ++index) append(temp.path() / "log");
  fs::rename(temp.path() / "log", temp.path() / "log.1");
  recorder.fence();
  const auto deliveries = recorder.take("log");
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0], (FileEvents{.write = true, .rename = true}));
}

TEST(InotifyFileWatcher, AFolderWatchReportsEachEntryByName) {
  testing::TempFolder temp;
  const fs::path folder = temp.path() / "day";
  fs::create_directories(folder);
  append(folder / "kept.jsonl");
  append(folder / "gone.jsonl");
  append(folder / "moved.jsonl");
  auto watcher = makeInotifyFileWatcher();
  Recorder recorder(*watcher, temp.path());
  std::map<std::string, FileEvents> entries;
  // The handler gets each entry's name; ORing per name collects everything that entry received.
  auto watch = watcher->watchFolder(
      folder, [&](std::string_view name, FileEvents events) { entries[std::string(name)] |= events; });
  ASSERT_TRUE(watch);

  // Many appends in one read come as one delivery for their file.
  for (int index = 0; index < 50; ++index) append(folder / "kept.jsonl");
  append(folder / "new.jsonl");
  fs::remove(folder / "gone.jsonl");
  // Renaming onto kept.jsonl reports rename on the target and deleted on the name moved away; the
  // created entry shows write and rename.
  fs::rename(folder / "moved.jsonl", folder / "kept.jsonl");
  recorder.fence();
  const std::map<std::string, FileEvents> expected = {
      {"kept.jsonl", FileEvents{.write = true, .rename = true}},
      {"new.jsonl", FileEvents{.write = true, .rename = true}},
      {"gone.jsonl", deleted},
      {"moved.jsonl", deleted},
  };
  EXPECT_EQ(entries, expected);

  // The folder itself goes: its entries first, then the folder under an empty name.
  entries.clear();
  fs::remove_all(folder);
  recorder.fence();
  EXPECT_EQ(entries[""], deleted);
  EXPECT_EQ(entries["kept.jsonl"], deleted);
}

TEST(InotifyFileWatcher, MissingPathsCannotBeWatched) {
  testing::TempFolder temp;
  auto watcher = makeInotifyFileWatcher();
  // Both a missing file and a path inside a missing folder are refused with an empty optional.
  EXPECT_FALSE(watcher->watch(temp.path() / "missing", [](FileEvents) {}));
  EXPECT_FALSE(watcher->watch(temp.path() / "missing" / "state_5.sqlite", [](FileEvents) {}));
}

// Writes `text` to a file of /proc; false when that is not allowed.
bool writeProc(const std::string& path, const std::string& text) {
  // Returns false if the file cannot be opened or the write is short; the descriptor is closed
  // either way.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

TEST(InotifyFileWatcher, RunningOutOfWatchesIsToldApartFromAPathThatCannotBeWatched) {
  testing::TempFolder temp;
  for (const char* name : {"a", "b", "c"}) append(temp.path() / name);
  // The limit on watches is per user namespace: a child process takes one of its own, where it may set
  // the limit to two, without touching the machine's.
  constexpr int unsupported = 77;
  // The namespace is made in a forked child so the test process keeps its own. The child reports
  // through its exit code: 0 passes, 77 means the setup was refused, and 1 to 4 name the check
  // that failed.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
    // setgroups must be denied before an unprivileged process may write gid_map; the maps give the
    // caller's ids as 0 inside.
    if (unshare(CLONE_NEWUSER) != 0 || !writeProc("/proc/self/setgroups", "deny") ||
        !writeProc("/proc/self/uid_map", "0 " + uid + " 1") ||
        !writeProc("/proc/self/gid_map", "0 " + gid + " 1") ||
        !writeProc("/proc/sys/user/max_inotify_watches", "2")) {
      _exit(unsupported);
    }
    // Made after the limit is lowered; no Recorder is used, so a and b take both of the two
    // allowed watches.
    auto watcher = makeInotifyFileWatcher();
    if (!watcher) _exit(unsupported);
    // Starting from unwatchable means the limitReached check below proves that the refused call
    // set it.
    WatchRefusal refusal = WatchRefusal::unwatchable;
    auto a = watcher->watch(
        temp.path() / "a", [](FileEvents) {}, refusal);
    auto b = watcher->watch(
        temp.path() / "b", [](FileEvents) {}, refusal);
    if (!a || !b) _exit(1);
    if (watcher->watch(
            temp.path() / "c", [](FileEvents) {}, refusal) ||
        refusal != WatchRefusal::limitReached) {
      _exit(2);
    }
    // The same out parameter, expected back at unwatchable, shows that a missing path is told
    // apart even while the limit is reached.
    if (watcher->watch(
            temp.path() / "missing", [](FileEvents) {}, refusal) ||
        refusal != WatchRefusal::unwatchable) {
      _exit(3);
    }
    // A watch given back makes room again.
    b.reset();
    if (!watcher->watch(
            temp.path() / "c", [](FileEvents) {}, refusal))
      _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == unsupported) GTEST_SKIP() << "a user namespace of its own is not available here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(InotifyFileWatcher, DroppingAWatchEndsIt) {
  testing::TempFolder temp;
  auto watcher = makeInotifyFileWatcher();
  Recorder recorder(*watcher, temp.path());
  append(temp.path() / "log");
  auto watch = recorder.watch("log", temp.path() / "log");
  // Dropped before any change, so the append below must reach nobody; the fence shows it would
  // have arrived by now.
  watch.reset();
  append(temp.path() / "log");
  recorder.fence();
  EXPECT_TRUE(recorder.take("log").empty());
}

TEST(InotifyFileWatcher, TwoPathsOfOneFileAreKeptApart) {
  testing::TempFolder temp;
  const fs::path original = temp.path() / "rollout.jsonl", link = temp.path() / "link.jsonl";
  append(original);
  // A hard link gives a second path to the same inode, so the three registrations sit on one file,
  // with original watched twice.
  fs::create_hard_link(original, link);
  auto watcher = makeInotifyFileWatcher();
  Recorder recorder(*watcher, temp.path());
  auto first = recorder.watch("first", original);
  auto second = recorder.watch("second", link);
  auto firstAgain = recorder.watch("firstAgain", original);
  ASSERT_TRUE(first && second && firstAgain);

  append(original);
  recorder.fence();
  EXPECT_EQ(folded(recorder.take("first")), write);
  EXPECT_EQ(folded(recorder.take("second")), write);
  EXPECT_EQ(folded(recorder.take("firstAgain")), write);

  // Dropping two of the three registrations leaves the kernel watch in place for the last one.
  first.reset();
  firstAgain.reset();
  append(link);
  recorder.fence();
  EXPECT_TRUE(recorder.take("first").empty());
  EXPECT_EQ(folded(recorder.take("second")), write);
}

TEST(InotifyFileWatcher, AWatchEndedByTheKernelNeverEndsAnotherOne) {
  testing::TempFolder temp;
  auto watcher = makeInotifyFileWatcher();
  Recorder recorder(*watcher, temp.path());
  append(temp.path() / "a");
  auto a = recorder.watch("a", temp.path() / "a");
  // Removing the file ends a's kernel watch from the kernel's side while the FileWatch object
  // still exists.
  fs::remove(temp.path() / "a");
  recorder.fence();
  EXPECT_EQ(folded(recorder.take("a")), deleted);

  // Many new watches, so that a reused kernel number would meet the stale one.
  std::vector<FileWatch> others;
  for (int index = 0; index < 20; ++index) {
    append(temp.path() / std::to_string(index));
    others.push_back(*recorder.watch(std::to_string(index), temp.path() / std::to_string(index)));
  }
  // Dropping a only now, after the others exist, is when it could end a watch that took over its
  // kernel number; each of the twenty must still report its write.
  a.reset();
  for (int index = 0; index < 20; ++index) append(temp.path() / std::to_string(index));
  recorder.fence();
  for (int index = 0; index < 20; ++index) EXPECT_EQ(folded(recorder.take(std::to_string(index))), write);
}

TEST(InotifyFileWatcher, HandlersMayDropWatchesWhileEventsAreDelivered) {
  testing::TempFolder temp;
  auto watcher = makeInotifyFileWatcher();
  append(temp.path() / "a");
  append(temp.path() / "b");
  std::optional<FileWatch> a, b;
  int calls = 0;
  // a's handler drops both watches, including the one whose handler is running.
  a = watcher->watch(temp.path() / "a", [&](FileEvents) {
    ++calls;
    a.reset();
    b.reset();
  });
  b = watcher->watch(temp.path() / "b", [&](FileEvents) { ++calls; });
  append(temp.path() / "b");
  append(temp.path() / "a");
  ASSERT_TRUE(runMainLoopUntil([&] { return calls > 0 && !a; }));
  // b's handler may have run before a's in this batch, but never after b was dropped.
  EXPECT_LE(calls, 2);
  EXPECT_FALSE(b);
}

TEST(InotifyFileWatcher, AfterAQueueOverflowEveryPathIsWatchedOnWhatIsThereNow) {
  int limit = 16384;
  // The kernel's limit on queued events, so the loop below exceeds it wherever the test runs.
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  testing::TempFolder temp;
  auto watcher = makeInotifyFileWatcher();
  for (const char* name : {"quiet", "replaced", "gone"}) append(temp.path() / name);
  fs::create_directory(temp.path() / "busy");
  std::map<std::string, FileEvents> seen;
  std::vector<FileWatch> watches;
  for (const char* name : {"quiet", "replaced", "gone"}) {
    watches.push_back(
        *watcher->watch(temp.path() / name, [&seen, name](FileEvents events) { seen[name] |= events; }));
  }
  watches.push_back(*watcher->watch(temp.path() / "busy", [](FileEvents) {}));
  // Each entry gives two events (created, deleted); nothing reads them until the loop runs, so the queue
  // overflows and the events after it are lost.
  for (int index = 0; index <= limit / 2; ++index) {
    const fs::path entry = temp.path() / "busy" / "e";
    append(entry, "");
    fs::remove(entry);
  }
  // These changes come after the overflow, so their events are lost and only a fresh look at each
  // path can find them.
  fs::rename(temp.path() / "replaced", temp.path() / "replaced.old");
  append(temp.path() / "replaced", "");
  fs::remove(temp.path() / "gone");
  // Waiting for one delivery per watched file; quiet is reported too although it was never
  // touched.
  ASSERT_TRUE(runMainLoopUntil([&] { return seen.size() == 3; }));
  // Each is told that events were lost, so that nothing known of its file is trusted.
  const FileEvents lost{.write = true, .lost = true};
  EXPECT_EQ(seen["quiet"], lost);
  EXPECT_EQ(seen["replaced"], lost);
  EXPECT_EQ(seen["gone"], (FileEvents{.write = true, .deleted = true, .lost = true}));

  // The new file at the replaced path is the one watched now.
  seen.clear();
  append(temp.path() / "replaced.old");
  append(temp.path() / "replaced");
  ASSERT_TRUE(runMainLoopUntil([&] { return seen.contains("replaced"); }));
  EXPECT_EQ(seen["replaced"], write);
}

}  // namespace
}  // namespace glowmark
