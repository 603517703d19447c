// The listing of running applications and the databases' answer are kept between runs and renewed only
// by the events that can change them. These tests hold that to what a full run each time would show,
// and check that a run caused by rollout appends alone lists nothing and waits out a locked database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/files/InotifyFileWatcher.h"
#include "platform/linux/processes/PidfdProcessExits.h"
#include "platform/linux/processes/ProcOpenFiles.h"
#include "tests/monitor/ControllerHarness.h"
#include "tests/support/CodexFixture.h"
#include "tests/support/DatabaseLock.h"
#include "tests/support/HoldingProcess.h"
#include "tests/support/RunMainLoop.h"

namespace glowmark {
namespace {

namespace fs = std::filesystem;
namespace record = testing::codexRecord;
using namespace std::chrono_literals;
using testing::ControllerHarness;
using testing::runningApp;

// Whether the workspace reports every launch, or a Codex app may start unannounced.
enum class Launches { allReported, someUnreported };

// Workspace notifications that the test sends by hand, reporting every change or not.
class ScriptedWorkspace final : public WorkspaceNotifications {
 public:
  explicit ScriptedWorkspace(Launches launches) : everyChange_(launches == Launches::allReported) {}
  Subscription subscribe(WorkspaceHandler handler) override {
    handler_ = std::move(handler);
    return Subscription([this] { handler_ = nullptr; });
  }
  void followProcesses(std::span<const ApplicationSnapshot>) override {}
  bool reportsEveryChange() const override { return everyChange_; }
  void notify(WorkspaceEvent event) {
    if (handler_) handler_(event);
  }

 private:
  bool everyChange_;
  WorkspaceHandler handler_;
};

std::string describe(const std::optional<Observation>& observation) {
  if (!observation) return "nothing";
  std::string text = std::string(rawText(observation->activity)) + " | " + observation->detail;
  if (observation->incomplete) text += " | incomplete";
  if (observation->lastEvent) text += " | last " + record::timestamp(*observation->lastEvent);
  if (observation->completionEvent)
    text += " | completed " + record::timestamp(*observation->completionEvent);
  return text;
}

bool watching(TerminalChatsMode mode) {
  return mode == TerminalChatsMode::watched;
}

// Two controllers over one real Codex folder. `kept` learns of changes only from real inotify events
// and the workspace's notifications, and keeps its listing and answer in between; `full` is asked
// from outside after every step, which lists the applications and queries the databases anew.
// With terminal chats watched, both watch chats run outside the desktop app, over the real /proc and
// pidfds.
struct SideBySide {
  explicit SideBySide(Launches launches, TerminalChatsMode terminalChats = TerminalChatsMode::ignored)
      : workspace(std::make_shared<ScriptedWorkspace>(launches)),
        kept(ControllerHarness::Options{
            .files = makeInotifyFileWatcher(),
            .workspace = workspace,
            .openFiles = watching(terminalChats) ? std::make_shared<ProcOpenFiles>() : nullptr,
            .processExits = std::make_shared<PidfdProcessExits>(),
            .codexFolder = codex.codexFolder()}),
        full(ControllerHarness::Options{
            .openFiles = watching(terminalChats) ? std::make_shared<ProcOpenFiles>() : nullptr,
            .codexFolder = codex.codexFolder()}) {
    kept.controller->setTerminalChats(terminalChats);
    full.controller->setTerminalChats(terminalChats);
  }

  void setRunning(std::vector<RunningApplication> applications) {
    kept.running = applications;
    full.running = std::move(applications);
  }

  // Runs both until no job and no event is left.
  void settle() {
    for (;;) {
      testing::runReadyMainLoopSources();
      bool ran = false;
      for (ControllerHarness* harness : {&kept, &full}) {
        while (harness->local->runOne() || harness->controls->runOne() || harness->main->runOne()) ran = true;
      }
      if (!ran) return;
    }
  }

  void start() {
    kept.controller->start();
    full.controller->start();
    settle();
  }

  // After a change: `kept` hears of it by itself; `full` is asked for a whole new evaluation.
  void afterChange() {
    settle();
    full.controller->requestLocal();
    full.controller->requestControls();
    settle();
  }

  testing::TempFolder home;
  testing::CodexFixture codex{home.path()};
  // Processes named `codex` that hold terminal chats' rollouts open for writing.
  std::vector<std::unique_ptr<testing::HoldingProcess>> writers;
  std::shared_ptr<ScriptedWorkspace> workspace;
  ControllerHarness kept;
  ControllerHarness full;
  const Date launch = std::chrono::system_clock::now() - 1h;
};

struct Step {
  std::string name;
  std::function<void(SideBySide&)> change;
  // False where `kept` cannot know yet: the event that tells of the change was never sent.
  bool comparable = true;
};

struct Sequence {
  std::string name;
  std::vector<Step> steps;
  // Runs only where the workspace does not report every launch (it is what covers the gap).
  bool onlyWithUnreportedLaunches = false;
  TerminalChatsMode terminalChats = TerminalChatsMode::ignored;
};

void PrintTo(const Sequence& sequence, std::ostream* out) {
  *out << sequence.name;
}

Date at(const SideBySide& both, int seconds) {
  return both.launch + std::chrono::seconds(seconds);
}

void append(SideBySide& both, const std::string& chat, const std::string& line) {
  both.codex.appendRecord(chat, line);
}

// A file with new contents renamed over the path, as an editor or a rewriting tool would do.
void replaceFile(const fs::path& path, const std::string& contents) {
  const fs::path temporary = path.string() + ".new";
  std::ofstream(temporary, std::ios::binary) << contents;
  fs::rename(temporary, path);
}

RunningApplication codexApp(const SideBySide& both, std::int32_t pid = 50) {
  return runningApp(pid, "com.openai.codex", both.launch);
}

const std::vector<Sequence> sequences = {
    {"AppendsOnly",
     {
         {"tool call", [](auto& b) { append(b, "a", record::functionCall(at(b, 20), "shell", "c1", "{}")); }},
         {"output", [](auto& b) { append(b, "a", record::functionCallOutput(at(b, 21), "c1", "ok")); }},
         {"question", [](auto& b) { append(b, "a", record::askUser(at(b, 22), "ask")); }},
         {"answer", [](auto& b) { append(b, "a", record::functionCallOutput(at(b, 23), "ask", "{}")); }},
         {"half a line", [](auto& b) { b.codex.appendBytes("a", R"({"timestamp":"2026-12-)"); }},
         {"rest of the line", [](auto& b) { b.codex.appendBytes("a", "16T22:00:00.000Z\"}\n"); }},
         {"complete", [](auto& b) { append(b, "a", record::taskComplete(at(b, 24))); }},
     }},
    {"DatabaseWrites",
     {
         {"new chat", [](auto& b) { b.codex.addWorkingChat("b", at(b, 30)); }},
         {"its turn ends", [](auto& b) { b.codex.completeTurn("b", at(b, 31)); }},
         {"first chat archived",
          [](auto& b) { b.codex.execState("UPDATE threads SET archived = 1 WHERE id = 'a'"); }},
         {"checkpoint", [](auto& b) { b.codex.checkpoint(); }},
         {"new turn of the second chat", [](auto& b) { b.codex.startTurn("b", at(b, 40)); }},
     }},
    {"AppLaunchAndExit",
     {
         {"ChatGPT launched",
          [](auto& b) {
            b.setRunning({codexApp(b), runningApp(60, "com.openai.chatgpt", b.launch)});
            b.workspace->notify(WorkspaceEvent::launched);
          }},
         {"Codex quit",
          [](auto& b) {
            b.setRunning({runningApp(60, "com.openai.chatgpt", b.launch)});
            b.workspace->notify(WorkspaceEvent::terminated);
          }},
         {"Codex launched after the chat's turn began",
          [](auto& b) {
            b.setRunning({runningApp(51, "com.openai.codex", at(b, 100)),
                          runningApp(60, "com.openai.chatgpt", b.launch)});
            b.workspace->notify(WorkspaceEvent::launched);
          }},
         {"everything quit",
          [](auto& b) {
            b.setRunning({});
            b.workspace->notify(WorkspaceEvent::terminated);
          }},
     }},
    {"RolloutReplaced",
     {
         {"shorter file with a waiting turn",
          [](auto& b) {
            replaceFile(b.codex.rolloutPath("a"), record::sessionMeta("a", at(b, 1), "Codex Desktop", 500) +
                                                      "\n" + record::taskStarted(at(b, 50)) + "\n" +
                                                      record::askUser(at(b, 51), "ask") + "\n");
          }},
         {"append to the new file", [](auto& b) { append(b, "a", record::taskComplete(at(b, 52))); }},
     }},
    {"RolloutRewrittenInPlace",
     {
         {"same file, shorter, with a waiting turn",
          [](auto& b) {
            std::ofstream(b.codex.rolloutPath("a"), std::ios::binary | std::ios::trunc)
                << record::sessionMeta("a", at(b, 1), "Codex Desktop", 500) << "\n"
                << record::taskStarted(at(b, 53)) << "\n"
                << record::askUser(at(b, 54), "ask") << "\n";
          }},
         {"append to it", [](auto& b) { append(b, "a", record::taskComplete(at(b, 55))); }},
     }},
    {"RolloutReplacedWhileEventsWereLost",
     {
         {"the event queue overflows, then the rollout is replaced",
          [](auto& b) {
            int limit = 16384;
            std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
            // Nothing reads the events until the loop runs: two per entry fill the queue.
            const fs::path entry = b.codex.codexFolder() / "busy";
            for (int index = 0; index <= limit / 2; ++index) {
              std::ofstream{entry};
              fs::remove(entry);
            }
            replaceFile(b.codex.rolloutPath("a"), record::sessionMeta("a", at(b, 1), "Codex Desktop", 500) +
                                                      "\n" + record::taskStarted(at(b, 56)) + "\n" +
                                                      record::askUser(at(b, 57), "ask") + "\n");
          }},
         {"append to the new file", [](auto& b) { append(b, "a", record::taskComplete(at(b, 58))); }},
     }},
    {"DatabaseReplaced",
     {
         {"other databases renamed over these",
          [](auto& b) {
            testing::TempFolder other;
            testing::CodexFixture replacement(other.path());
            replacement.addThread("c");
            replacement.startTurn("c", at(b, 60));
            replacement.closeWriters();
            // The rollout of the new chat lives in the other home; the databases name it absolutely.
            b.codex.closeWriters();
            fs::copy_file(replacement.statePath(), b.codex.codexFolder() / "state.tmp");
            fs::copy_file(replacement.historyPath(), b.codex.codexFolder() / "history.tmp");
            fs::rename(b.codex.codexFolder() / "state.tmp", b.codex.statePath());
            fs::rename(b.codex.codexFolder() / "history.tmp", b.codex.historyPath());
            fs::copy(other.path() / ".codex" / "sessions", b.home.path() / "moved-sessions",
                     fs::copy_options::recursive);
            // The databases still name the other home; its chat is unreadable now, which both see alike.
          }},
     }},
    {"TerminalChats",
     {
         {"a terminal chat starts, written by a codex process",
          [](auto& b) {
            const fs::path rollout =
                b.codex.addThread("t", {.originator = "codex_exec", .created = at(b, 90)});
            b.writers.push_back(std::make_unique<testing::HoldingProcess>(
                b.home.path(), "codex", std::vector<testing::HeldFile>{{rollout}}));
            b.codex.startTurn("t", at(b, 90));
          }},
         {"its tool call",
          [](auto& b) { append(b, "t", record::functionCall(at(b, 91), "shell", "c3", "{}")); }},
         {"its turn completes", [](auto& b) { append(b, "t", record::taskComplete(at(b, 92))); }},
         {"the desktop chat completes", [](auto& b) { append(b, "a", record::taskComplete(at(b, 93))); }},
         {"a new turn", [](auto& b) { append(b, "t", record::taskStarted(at(b, 94))); }},
         {"its writer is killed mid-turn", [](auto& b) { b.writers.back()->stop(); }},
     },
     false,
     TerminalChatsMode::watched},
    {"MissedLaunchThenWake",
     {
         {"ChatGPT launched, unreported",
          [](auto& b) {
            b.setRunning({codexApp(b), runningApp(60, "com.openai.chatgpt", b.launch)});
          },
          false},
         {"append", [](auto& b) { append(b, "a", record::functionCall(at(b, 70), "shell", "c2", "{}")); },
          false},
         {"machine woke", [](auto& b) { b.workspace->notify(WorkspaceEvent::woke); }},
     }},
    {"UnreportedCodexLaunchSeenByItsDatabases",
     {
         {"Codex quit",
          [](auto& b) {
            b.setRunning({});
            b.workspace->notify(WorkspaceEvent::terminated);
          }},
         {"Codex launched, unreported", [](auto& b) { b.setRunning({codexApp(b, 52)}); }, false},
         // A Codex app that starts opens and writes its databases.
         {"its first database write", [](auto& b) { b.codex.startTurn("a", at(b, 80)); }},
     },
     true},
};

class KeptState : public ::testing::TestWithParam<Sequence> {};

TEST_P(KeptState, PublishesWhatAFullRunEachTimeWould) {
  for (const Launches launches : {Launches::allReported, Launches::someUnreported}) {
    if (GetParam().onlyWithUnreportedLaunches && launches == Launches::allReported) continue;
    SCOPED_TRACE(launches == Launches::allReported ? "every change reported" : "launches not all reported");
    SideBySide both(launches, GetParam().terminalChats);
    both.codex.addWorkingChat("a", at(both, 10));
    both.setRunning({codexApp(both)});
    both.start();
    ASSERT_TRUE(both.kept.controller->lastPublished());
    ASSERT_EQ(describe(both.kept.controller->lastPublished()),
              describe(both.full.controller->lastPublished()));
    for (const Step& step : GetParam().steps) {
      SCOPED_TRACE(step.name);
      step.change(both);
      both.afterChange();
      if (!step.comparable) continue;
      EXPECT_EQ(describe(both.kept.controller->lastPublished()),
                describe(both.full.controller->lastPublished()));
      EXPECT_TRUE(
          sameObservation(*both.kept.controller->lastPublished(), *both.full.controller->lastPublished()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Events, KeptState, ::testing::ValuesIn(sequences),
                         [](const auto& info) { return info.param.name; });

TEST(KeptState, RolloutAppendsNeitherListAppsNorQueryTheDatabasesNorLookAtThePath) {
  SideBySide both(Launches::someUnreported);
  both.codex.addWorkingChat("a", at(both, 10));
  both.setRunning({codexApp(both)});
  both.start();
  // Where launches are not all reported, a database write lists the apps again.
  int listings = both.kept.listings;
  both.codex.execState("UPDATE threads SET title = 'renamed'");
  both.settle();
  EXPECT_GT(both.kept.listings, listings);

  // A query now would wait for the lock and then ask again: one run per append shows it did not.
  both.codex.closeWriters();
  both.settle();
  testing::DatabaseLock lock(both.codex.statePath());
  both.settle();  // the lock's own write and checkpoint are database events, and ask once
  int runs = 0;
  both.kept.local->onPost = [&] { ++runs; };
  listings = both.kept.listings;
  const std::vector<std::string> lines = {record::functionCall(at(both, 20), "shell", "c1", "{}"),
                                          record::askUser(at(both, 21), "ask"),
                                          record::functionCallOutput(at(both, 22), "ask", "{}")};
  const std::string rollout = both.codex.rolloutPath("a").string();
  for (const std::string& line : lines) {
    append(both, "a", line);
    both.settle();
    // Its watch said it was only written to: the run read on from the open file, not looking at the path.
    EXPECT_NE(both.kept.controller->monitor().rolloutNews(rollout), RolloutNews::unknown);
  }
  EXPECT_EQ(runs, static_cast<int>(lines.size()));
  EXPECT_EQ(both.kept.listings, listings);
  EXPECT_EQ(both.kept.controller->localResult().activity, Activity::working);
}

// What Codex does as it exits: it holds the lock while it checkpoints and removes its log, and that
// removal can be the last file event for a long time.
TEST(KeptState, ADatabaseLockedAtTheLastEventIsAskedAgainNotShownUnavailable) {
  ControllerHarness harness;
  testing::CodexFixture codex(harness.temp.path());
  const Date launch = std::chrono::system_clock::now() - 1h;
  codex.addWorkingChat("a", launch + 10s);
  harness.running = {runningApp(50, "com.openai.codex", launch)};
  harness.controller->requestLocal();
  harness.finishLocal();
  ASSERT_EQ(harness.published.back().activity, Activity::working);
  const auto shown = harness.published.size();
  codex.closeWriters();

  {
    testing::DatabaseLock exiting(codex.statePath());
    harness.controller->fileChanged(codex.codexFolder().string() + "/state_5.sqlite-wal",
                                    FileEvents{.deleted = true});
    harness.finishLocal();  // waits out the busy timeout, then gives up for now
    EXPECT_EQ(harness.published.size(), shown) << describe(harness.published.back());
    EXPECT_EQ(harness.controller->localResult().activity, Activity::working);
    // No event is coming: the controller asks once more by itself.
    EXPECT_EQ(harness.local->pending(), 1u);
  }
  harness.finishLocal();
  EXPECT_EQ(harness.local->pending(), 0u);
  EXPECT_EQ(harness.controller->localResult().activity, Activity::working);
  for (const Observation& published : harness.published) EXPECT_NE(published.activity, Activity::unavailable);
}

}  // namespace
}  // namespace glowmark
