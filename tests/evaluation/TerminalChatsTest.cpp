/*
 * Tests how terminal chats are judged: CodexFixture writes threads to its databases and rollout
 * files, HoldingProcess children keep chosen rollouts open, and evaluateTerminalChats reads open
 * files through ProcOpenFiles to tell which chats are live, their activity, their writer pids and
 * the SourceMonitor's active paths. terminalActivity is checked alone over Lifecycle values built
 * from records. Further tests cover writers descending from the app snapshot, folders reached
 * through symlinks, and the merge into localRun and evaluate, which happens only in watched mode.
 */
#include "evaluation/TerminalChats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "evaluation/EvaluationPass.h"
#include "platform/linux/processes/ProcOpenFiles.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/CodexFixture.h"
#include "tests/support/HoldingProcess.h"
#include "tests/support/MemoryAccessibility.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

namespace record = testing::codexRecord;
using std::chrono::seconds;
using testing::Access;
using testing::HoldingProcess;

// Start of the watch: the chat helper offsets from it, and chats created before it count only
// while a process writes them.
const Date kStart = record::date("2026-12-16T22:00:00.000Z");
// Arguments of an exec_command call asking for escalated sandbox permissions; under approval mode
// on-request a live chat holding one is expected to wait.
const std::string kEscalated =
    R"({"cmd":"touch a.txt","sandbox_permissions":"require_escalated","justification":"outside"})";

// kStart plus s seconds; a negative s lands before the start, e.g. later(-3600) is an hour
// earlier.
Date later(int s) {
  return kStart + seconds(s);
}

TEST(TerminalActivity, FollowsTheLifecycleOnlyWhileLive) {
  Lifecycle running;
  running.ingest(record::taskStarted(later(1)));
  // Lifecycle is copied to branch states: escalated and unreadable extend the running turn, and
  // finished extends escalated.
  Lifecycle escalated = running;
  escalated.ingest(record::functionCall(later(2), "exec_command", "call_1", kEscalated));
  Lifecycle unreadable = running;
  unreadable.ingest("not json");
  Lifecycle finished = escalated;
  finished.ingest(record::taskComplete(later(3)));
  // Gone liveness gives idle in every row; among live rows the escalated call waits only under
  // on-request, an unreadable record gives unavailable, and a completed task gives idle.
  const struct {
    const char* name;
    const Lifecycle& lifecycle;
    Liveness liveness;
    std::optional<std::string_view> approvalMode;
    Activity expected;
  } cases[] = {
      {"running turn", running, Liveness::live, "on-request", Activity::working},
      {"nobody writes it any more", running, Liveness::gone, "on-request", Activity::idle},
      {"escalated call under on-request", escalated, Liveness::live, "on-request", Activity::waiting},
      {"escalated call, process gone", escalated, Liveness::gone, "on-request", Activity::idle},
      {"escalated call under never", escalated, Liveness::live, "never", Activity::working},
      {"escalated call under untrusted", escalated, Liveness::live, "untrusted", Activity::working},
      {"escalated call, no approval_mode column", escalated, Liveness::live, std::nullopt, Activity::working},
      {"turn over", finished, Liveness::live, "on-request", Activity::idle},
      {"unreadable record", unreadable, Liveness::live, "on-request", Activity::unavailable},
      {"unreadable record, process gone", unreadable, Liveness::gone, "on-request", Activity::idle},
  };
  for (const auto& c : cases)
    EXPECT_EQ(terminalActivity(c.lifecycle, c.liveness, c.approvalMode), c.expected) << c.name;
}

class TerminalChatsEvaluation : public ::testing::Test {
 protected:
  // Watched mode from kStart, reading open files through a fresh ProcOpenFiles on each call.
  TerminalChats watched() const {
    return {TerminalChatsMode::watched, kStart, std::make_shared<ProcOpenFiles>()};
  }
  // Adds a thread with the given originator created at later(started), starts a turn at the same
  // time and returns the rollout path.
  std::string chat(const std::string& id, const std::string& originator, int started) {
    const std::string path =
        codex_.addThread(id, {.originator = originator, .created = later(started)}).string();
    codex_.startTurn(id, later(started));
    return path;
  }
  // Starts a HoldingProcess under the temp home with the given name, keeping every path open with
  // the given access; the pointer lets a test stop it mid-test.
  std::unique_ptr<HoldingProcess> writer(const std::vector<std::string>& paths, const char* name = "codex",
                                         Access access = Access::write) {
    std::vector<testing::HeldFile> files;
    for (const auto& path : paths) files.push_back({path, access});
    return std::make_unique<HoldingProcess>(home_.path(), name, files);
  }

  // Declared in the order they must be built, since members initialise in declaration order:
  // codex_ reads home_'s path and monitor_ reads codex_'s folder.
  testing::TempFolder home_;
  testing::CodexFixture codex_{home_.path()};
  SourceMonitor monitor_{codex_.codexFolder()};
};

TEST_F(TerminalChatsEvaluation, LiveChatsCountAndTheirWritersAreReported) {
  // Four chats, one per originator; done's turn completes at later(50), and exec is held by one
  // process while tui and desktop share another.
  const std::string exec = chat("exec", "codex_exec", 10);
  const std::string tui = chat("tui", "codex-tui", 20);
  const std::string desktop = chat("desktop", "Codex Desktop", 30);
  const std::string done = chat("done", "codex_vscode", 40);
  codex_.completeTurn("done", later(50));
  auto execProcess = writer({exec});
  auto daemon = writer({tui, desktop});

  TerminalChatsOutcome outcome = evaluateTerminalChats(monitor_, watched());
  EXPECT_EQ(outcome.observation.activity, Activity::working);
  EXPECT_EQ(outcome.observation.detail, "Codex terminal chats: working.");
  EXPECT_FALSE(outcome.observation.incomplete);
  EXPECT_EQ(outcome.observation.sources, std::vector<std::string>{"Codex"});
  EXPECT_EQ(outcome.observation.completionEvent, later(50));
  EXPECT_EQ(outcome.writers, (std::set<pid_t>{execProcess->pid(), daemon->pid()}));
  // The desktop chat is the designed evaluation's, never this one's.
  EXPECT_EQ(monitor_.activePaths(), (std::set<std::string>{exec, tui, done}));

  // The approval prompt of the TUI's chat outranks the running exec.
  codex_.appendRecord("tui", record::functionCall(later(60), "exec_command", "call_1", kEscalated));
  outcome = evaluateTerminalChats(monitor_, watched());
  EXPECT_EQ(outcome.observation.activity, Activity::waiting);
  // Each chat named, the waiting one first with what it asks, then the working one, then the finished.
  const auto row = [](const ChatSummary& chat) {
    return chat.thread + "|" + std::string(rawText(chat.activity)) + "|" + chat.reason + "|" +
           std::string(frontEndText(chat.frontEnd)) + "|" + projectName(chat.cwd) + "|" + chat.title;
  };
  std::vector<std::string> rows;
  for (const ChatSummary& each : outcome.observation.chats) rows.push_back(row(each));
  EXPECT_EQ(rows,
            (std::vector<std::string>{"tui|waiting|Run `touch a.txt`?|terminal|glowmark|Fix the failing test",
                                      "exec|working||exec|glowmark|Fix the failing test",
                                      "done|idle||editor|glowmark|Fix the failing test"}));
  // since marks when each chat's current state began: the escalated call at 60, the turn start at
  // 10, the completion at 50.
  EXPECT_EQ(outcome.observation.chats[0].since, later(60));
  EXPECT_EQ(outcome.observation.chats[1].since, later(10));
  EXPECT_EQ(outcome.observation.chats[2].since, later(50));
  // A hostile title from the thread's row shows plain and cut; an empty one falls back to the message.
  codex_.execState(
      "UPDATE threads SET title=char(60,98,62,8238,7) || '&' || hex(randomblob(5000000)) WHERE id='tui'");
  codex_.execState("UPDATE threads SET title='' WHERE id='exec'");
  outcome = evaluateTerminalChats(monitor_, watched());
  // ASSERT ends the test here if the count differs, before chats[0] and chats[1] are indexed.
  ASSERT_EQ(outcome.observation.chats.size(), 3u);
  EXPECT_TRUE(outcome.observation.chats[0].title.starts_with("<b>&")) << outcome.observation.chats[0].title;
  EXPECT_TRUE(outcome.observation.chats[0].title.ends_with("\u2026"));
  // size() counts bytes, so the cut title with its three-byte UTF-8 ellipsis is expected within 64
  // bytes, far below the multi-megabyte value the update stored.
  EXPECT_LE(outcome.observation.chats[0].title.size(), 64u);
  EXPECT_EQ(outcome.observation.chats[1].title, "Fix the failing test");
  // The output answers call_1, so the tui chat is expected to drop from waiting back to working.
  codex_.appendRecord("tui", record::functionCallOutput(later(61), "call_1", "Process exited with code 0"));
  EXPECT_EQ(evaluateTerminalChats(monitor_, watched()).observation.activity, Activity::working);

  // Their processes end without a last record (killed): nothing is running any more.
  execProcess->stop();
  daemon->stop();
  outcome = evaluateTerminalChats(monitor_, watched());
  EXPECT_EQ(outcome.observation.activity, Activity::idle);
  EXPECT_TRUE(outcome.writers.empty());
  // The last event is expected to be done's completion at 50, not the records at 60 and 61 of the
  // chat whose writer ended.
  EXPECT_EQ(outcome.observation.lastEvent, later(50));
}

// The desktop app's bundled agent, here a child of this test standing for the app, writes the app's
// chats: whatever their originator, they are the designed evaluation's alone, also after the app ends.
TEST_F(TerminalChatsEvaluation, TheDesktopAppsOwnAgentWritesNoTerminalChat) {
  const std::string work = chat("work", "codex_work_desktop", 10);
  auto agent = writer({work});
  testing::ChildProcess unrelated({});
  // A snapshot of the app bundle at a pid the writer does not descend from, so the chat still
  // counts as a terminal one.
  const ApplicationSnapshot elsewhere{unrelated.pid(), std::string(codexBundleIdentifier), kStart};
  // This test's own pid, the parent of the HoldingProcess, so the writer descends from the app and
  // its chat belongs to the app.
  const ApplicationSnapshot parent{::getpid(), std::string(codexBundleIdentifier), kStart};

  TerminalChatsOutcome outcome =
      evaluateTerminalChats(monitor_, watched(), DatabaseState::changed, std::span(&elsewhere, 1));
  EXPECT_EQ(outcome.observation.activity, Activity::working) << "an app the writer does not descend from";

  // A new pass on the monitor before the evaluation below, whose expected empty active set shows
  // the app's chat is no longer followed.
  monitor_.startEvaluation();
  outcome = evaluateTerminalChats(monitor_, watched(), DatabaseState::unchanged, std::span(&parent, 1));
  EXPECT_EQ(outcome.observation.activity, Activity::idle);
  EXPECT_TRUE(outcome.writers.empty());
  EXPECT_TRUE(monitor_.activePaths().empty());

  codex_.completeTurn("work", later(20));
  agent->stop();
  outcome = evaluateTerminalChats(monitor_, watched());
  EXPECT_EQ(outcome.observation.activity, Activity::idle);
  EXPECT_FALSE(outcome.observation.completionEvent.has_value()) << "no completion of the app's chat";
}

TEST_F(TerminalChatsEvaluation, OnlyWritingCodexProcessesMakeAChatLive) {
  const std::string path = chat("exec", "codex_exec", 10);
  const struct {
    const char* name;
    const char* executable;
    Access access;
  } cases[] = {{"reader", "codex", Access::read}, {"other program", "python3", Access::write}};
  for (const auto& c : cases) {
    auto process = writer({path}, c.executable, c.access);
    EXPECT_EQ(evaluateTerminalChats(monitor_, watched()).observation.activity, Activity::idle) << c.name;
  }
}

TEST_F(TerminalChatsEvaluation, AnOldChatCountsWhileLiveAndFeedsNoDatesOnceOver) {
  // Created an hour before kStart and held by a writer, so it counts as working until the writer
  // stops.
  const std::string old = chat("old", "codex-tui", -3600);
  auto daemon = writer({old});
  TerminalChatsOutcome outcome = evaluateTerminalChats(monitor_, watched());
  EXPECT_EQ(outcome.observation.activity, Activity::working);
  daemon->stop();
  outcome = evaluateTerminalChats(monitor_, watched());
  // Before the start and nobody writes it: not even read.
  EXPECT_EQ(outcome.observation.activity, Activity::idle);
  EXPECT_FALSE(outcome.observation.lastEvent.has_value());
  EXPECT_TRUE(monitor_.activePaths().count(old) == 1);  // from the first evaluation; callers clear it
}

TEST_F(TerminalChatsEvaluation, NoDatabaseIsIdleUntilAChatIsLive) {
  testing::TempFolder empty;
  // A monitor on a .codex folder that does not exist is expected to report idle, not unavailable.
  SourceMonitor nowhere(empty.path() / ".codex");
  EXPECT_EQ(evaluateTerminalChats(nowhere, watched()).observation.activity, Activity::idle);
  const std::string path = chat("exec", "codex_exec", 10);
  auto process = writer({path});
  SourceMonitor broken(codex_.codexFolder());
  // Dropping a column from the history database while a writer holds a chat is expected to turn
  // the result into unavailable and incomplete.
  codex_.execHistory("ALTER TABLE thread_turns DROP COLUMN rollout_byte_offset");
  const Observation observation = evaluateTerminalChats(broken, watched()).observation;
  EXPECT_EQ(observation.activity, Activity::unavailable);
  EXPECT_TRUE(observation.incomplete);
}

// The kernel names a file a process holds open with every link resolved, while Codex names its rollouts
// under the folder as it found it ($HOME/.codex as is, $CODEX_HOME resolved). Whichever way each spells
// it, a chat is the file a codex process writes.
TEST(TerminalChatsThroughLinks, AChatIsLiveWhicheverWayItsFolderIsSpelled) {
  namespace fs = std::filesystem;
  const struct {
    const char* name;
    fs::path realFolder;  // relative to the test's folder; holds ".codex"'s contents
    fs::path link;        // a link to `realFolder`
    fs::path codexHome;   // the home folder whose ".codex" Codex names rollouts under
  } cases[] = {
      {".codex is a link, Codex names it as is", "data/cx", "home/.codex", "home"},
      {".codex is a link, Codex names it resolved", "data/.codex", "home/.codex", "data"},
      {"the home folder is a link", "data/home", "home", "home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempFolder temp;
    fs::create_directories(temp.path() / c.realFolder);
    fs::create_directories((temp.path() / c.link).parent_path());
    fs::create_directory_symlink(temp.path() / c.realFolder, temp.path() / c.link);
    // The monitor names the folder home/.codex in every case, whichever path the fixture writes
    // under.
    const fs::path programHome = temp.path() / "home" / ".codex";
    testing::CodexFixture codex(temp.path() / c.codexHome);
    SourceMonitor monitor(programHome);
    // One chat older than the start, counted only as a live one, waiting for an approval; one new.
    const fs::path old = codex.addThread("old", {.originator = "codex-tui", .created = later(-3600)});
    codex.startTurn("old", later(-3600));
    codex.appendRecord("old", record::functionCall(later(-3500), "exec_command", "call_1", kEscalated));
    const fs::path fresh = codex.addThread("new", {.originator = "codex_exec", .created = later(10)});
    codex.startTurn("new", later(10));
    // One process holds both rollouts, so it is the single expected writer.
    HoldingProcess process(temp.path(), "codex", {{old}, {fresh}});
    const TerminalChats watched{TerminalChatsMode::watched, kStart, std::make_shared<ProcOpenFiles>()};

    TerminalChatsOutcome outcome = evaluateTerminalChats(monitor, watched);
    // Waiting comes from the old chat's escalated call, which counts though the chat was created
    // before kStart because its file is held.
    EXPECT_EQ(outcome.observation.activity, Activity::waiting);
    EXPECT_FALSE(outcome.observation.incomplete);
    EXPECT_EQ(outcome.writers, std::set<pid_t>{process.pid()});
    // Followed under the program's own name of the folder, which its watches use.
    EXPECT_EQ(
        monitor.activePaths(),
        (std::set<std::string>{(programHome / old.lexically_relative(codex.codexFolder())).string(),
                               (programHome / fresh.lexically_relative(codex.codexFolder())).string()}));

    process.stop();
    outcome = evaluateTerminalChats(monitor, watched);
    EXPECT_EQ(outcome.observation.activity, Activity::idle);
    EXPECT_TRUE(outcome.writers.empty());
  }
}

TEST_F(TerminalChatsEvaluation, TheLocalRunAndThePassMergeThemOnlyWhenWatched) {
  const std::string path = chat("exec", "codex_exec", 10);
  auto process = writer({path});
  testing::MemoryAccessibility accessibility;
  std::set<pid_t> writers;
  // A default TerminalChats is not watched: localRun reports only the closed line and adds no
  // writers to the out set.
  const Observation off = localRun(monitor_, {}, TerminalChats{}, writers).observation;
  EXPECT_EQ(off.activity, Activity::idle);
  EXPECT_EQ(off.detail, "Codex is closed.");
  EXPECT_TRUE(writers.empty());
  EXPECT_EQ(evaluate(monitor_, {}, AccessibilityTrust::untrusted, accessibility, TerminalChats{}).detail,
            "ChatGPT and Codex are closed.");

  // In watched mode the terminal line follows the closed line, the writer's pid is added and its
  // rollout becomes active.
  const Observation on = localRun(monitor_, {}, watched(), writers).observation;
  EXPECT_EQ(on.activity, Activity::working);
  EXPECT_EQ(on.detail, "Codex is closed.\nCodex terminal chats: working.");
  EXPECT_EQ(writers, std::set<pid_t>{process->pid()});
  EXPECT_EQ(monitor_.activePaths(), std::set<std::string>{path});
  // evaluate appends the same terminal line after its own closed line.
  const Observation probe = evaluate(monitor_, {}, AccessibilityTrust::untrusted, accessibility, watched());
  EXPECT_EQ(probe.activity, Activity::working);
  EXPECT_EQ(probe.detail, "ChatGPT and Codex are closed.\nCodex terminal chats: working.");
}

}  // namespace
}  // namespace glowmark
