/*
 * Runs the built program with --probe in a throwaway home and compares everything it prints with
 * an expected report assembled from the fragments below. Each test first sets the scene: processes
 * posing as the desktop apps' identifiers, a CodexFixture that writes chat and state databases, a
 * fake installed package or a process holding a rollout open. It then calls expectReport, which
 * runs probe and checks the exact text and exit status 0. Two parameterized suites vary the chats
 * written and the ways Codex's data can fail to be queried. A last test spawns the program itself
 * with standard output going nowhere.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/CodexFixture.h"
#include "tests/support/FakeInstall.h"
#include "tests/support/HoldingProcess.h"
#include "tests/support/IsolatedEnvironment.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

using std::chrono::hours;
using std::chrono::system_clock;
using testing::ChildProcess;
using testing::CodexFixture;
namespace record = testing::codexRecord;

// Fragments of expected reports, each ending in a newline because the expected text is their plain
// concatenation; every report expected in this file ends with untrusted.
const std::string codexControls = "Codex visible controls: Accessibility is disabled.\n";
const std::string chatGPTControls = "ChatGPT visible controls: Accessibility is disabled.\n";
// Expected after the Codex lines only while no ChatGPT process runs: CodexAndChatGPTInPidOrder,
// with both running, expects no note.
const std::string note = "ChatGPT: app not running separately.\n";
const std::string untrusted = "Accessibility: false\n";

// Owns a temporary home per test; the constructor switches terminal chats off there before any
// test writes chats or settings.
class Probe : public ::testing::Test {
 protected:
  // About the desktop apps: terminal chats have tests of their own, which write their own setting.
  Probe() { testing::switchOffTerminalChats(folder_.path()); }

  // Defaults to a plain probe with no extra environment.
  testing::ProgramResult probe(const std::vector<std::string>& arguments = {"--probe"},
                               const std::vector<std::string>& environment = {}) {
    const std::string home = folder_.path().string();
    // HOME and the XDG folders all point into the temporary home, so the program reads settings,
    // desktop entries and Codex data only from what the test wrote there.
    std::vector<std::string> entries = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                                        "XDG_DATA_HOME=" + home + "/.local/share",
                                        "XDG_CACHE_HOME=" + home + "/.cache"};
    // Extra entries go after the isolated ones, as the package test does with XDG_DATA_DIRS and
    // PATH.
    entries.insert(entries.end(), environment.begin(), environment.end());
    return testing::runProgram(GLOWMARK_BINARY, arguments, entries);
  }
  // The report as the probe must print it, exit status 0.
  void expectReport(const std::vector<std::string>& arguments, const std::string& expected) {
    // Output and exit status are checked separately, so a wrong text does not hide a wrong status.
    const testing::ProgramResult result = probe(arguments);
    EXPECT_EQ(result.output, expected);
    EXPECT_EQ(result.exitStatus, 0);
  }
  void expectReport(const std::string& expected) { expectReport({"--probe"}, expected); }

  const std::filesystem::path& home() const { return folder_.path(); }

 private:
  testing::TempFolder folder_;
};

TEST_F(Probe, NothingRunningWhateverTheOtherArguments) {
  // With no app running the report has three lines: status, the closed line and the accessibility
  // line.
  const std::string closed = "Status: idle\nChatGPT and Codex are closed.\n" + untrusted;
  const std::string image = (home() / "tile.png").string();
  // --probe wins whatever comes with it: a fixture, a snapshot path, evidence and an accessibility
  // request all give the same report.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--probe"},
        {"--fixture", "working", "--probe"},
        {"--snapshot", image, "--probe", "--evidence", image, "--request-accessibility"}}) {
    expectReport(arguments, closed);
  }
  // The snapshot path was never written, so --snapshot did nothing alongside --probe.
  EXPECT_FALSE(std::filesystem::exists(image));
}

TEST_F(Probe, OnlyChatGPTUntrusted) {
  // Both identifiers count as ChatGPT; with it alone the expected status is unavailable and only
  // its controls line is listed.
  for (const char* identifier : {"com.openai.chatgpt", "com.openai.chat"}) {
    SCOPED_TRACE(identifier);
    ChildProcess chatgpt = ChildProcess::posingAs(identifier);
    expectReport("Status: unavailable\n" + chatGPTControls + untrusted);
  }
}

TEST_F(Probe, LookalikeIdentifiersAreNotMonitored) {
  // Identifiers differing only in case, or extended by a suffix, are ignored, so the report
  // matches the one with nothing running.
  ChildProcess capitals = ChildProcess::posingAs("COM.OPENAI.CODEX");
  ChildProcess longer = ChildProcess::posingAs("com.openai.chatgpt.helper");
  expectReport("Status: idle\nChatGPT and Codex are closed.\n" + untrusted);
}

// A desktop entry for Codex that starts /proc/self/exe would, read by this program, start this program:
// the probe must not count itself as the app.
TEST_F(Probe, AnEntryThatLeadsToThisProgramNamesNoApp) {
  // The entry points both Exec and TryExec at /proc/self/exe.
  const std::filesystem::path applications = home() / ".local/share/applications";
  std::filesystem::create_directories(applications);
  std::ofstream(applications / "com.openai.codex.desktop")
      << "[Desktop Entry]\nType=Application\nName=Codex\nExec=/proc/self/exe %U\nTryExec=/proc/self/exe\n";
  expectReport("Status: idle\nChatGPT and Codex are closed.\n" + untrusted);
}

// One case of Codex chats: name becomes the test's name, write fills the fixture, and activity is
// expected both on the Status line and on the local chats line.
struct ChatCase {
  std::string name;
  // Writes the chats; `now` lies after the Codex process was started.
  std::function<void(CodexFixture&, system_clock::time_point now)> write;
  std::string activity;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ChatCase& item, std::ostream* out) {
  *out << item.name;
}

// Reuses Probe's isolated home and probe helpers for each ChatCase.
class ProbeCodexChats : public Probe, public ::testing::WithParamInterface<ChatCase> {};

// Starts and completes a turn at the same time, leaving the thread idle.
void idleChat(CodexFixture& codex, system_clock::time_point now) {
  codex.addThread("idle");
  codex.startTurn("idle", now);
  codex.completeTurn("idle", now);
}
// Leaves a turn open with a shell function call recorded, which the expected reports count as
// working.
void workingChat(CodexFixture& codex, system_clock::time_point now) {
  codex.addThread("working");
  codex.startTurn("working", now);
  codex.appendRecord("working", record::functionCall(now, "shell", "call_1", R"({"command":["make"]})"));
}
// Leaves a turn open with an askUser record, which the expected reports count as waiting.
void waitingChat(CodexFixture& codex, system_clock::time_point now) {
  codex.addThread("waiting");
  codex.startTurn("waiting", now);
  codex.appendRecord("waiting", record::askUser(now, "call_ask"));
}

TEST_P(ProbeCodexChats, OnlyCodexReportsItsLocalChats) {
  ChildProcess app = ChildProcess::posingAs("com.openai.codex");
  CodexFixture codex(home());
  // now is taken after app is created, so every record written lies after that process started.
  GetParam().write(codex, system_clock::now());
  const std::string& activity = GetParam().activity;
  // For WorkingChat this expects "Status: working\nCodex local chats: working.\n" followed by the
  // controls, note and accessibility lines.
  expectReport("Status: " + activity + "\nCodex local chats: " + activity + ".\n" + codexControls + note +
               untrusted);
}

// The lambda gives each instance its case's name, such as
// Chats/ProbeCodexChats.OnlyCodexReportsItsLocalChats/WaitingChat.
INSTANTIATE_TEST_SUITE_P(
    Chats, ProbeCodexChats,
    ::testing::Values(ChatCase{"NoChats", [](CodexFixture&, system_clock::time_point) {}, "idle"},
                      ChatCase{"ChatFromAnEarlierRun",
                               [](CodexFixture& codex, system_clock::time_point now) {
                                 codex.addThread("old");
                                 // Started three hours before now and never completed, so the turn
                                 // predates the Codex process and the chat is still expected as
                                 // idle.
                                 codex.startTurn("old", now - hours(3));
                               },
                               "idle"},
                      ChatCase{"IdleChat", idleChat, "idle"}, ChatCase{"WorkingChat", workingChat, "working"},
                      ChatCase{"WaitingChat", waitingChat, "waiting"},
                      ChatCase{"IdleWorkingAndWaitingChats",
                               [](CodexFixture& codex, system_clock::time_point now) {
                                 // Waiting outranks working and idle: with all three chats present
                                 // the expected activity is waiting.
                                 idleChat(codex, now);
                                 workingChat(codex, now);
                                 waitingChat(codex, now);
                               },
                               "waiting"},
                      ChatCase{"WorkingChatNotFromTheDesktopApp",
                               [](CodexFixture& codex, system_clock::time_point now) {
                                 // A thread whose originator is codex_cli_rs is not the desktop
                                 // app's, so its open turn leaves the status idle.
                                 codex.addThread("cli", {.originator = "codex_cli_rs"});
                                 codex.startTurn("cli", now);
                               },
                               "idle"},
                      ChatCase{"RowsStillOnlyInTheWriteAheadLogOrCheckpointed",
                               [](CodexFixture& codex, system_clock::time_point now) {
                                 workingChat(codex, now);
                                 // The working chat is checkpointed out of the write-ahead log
                                 // while the waiting chat written afterwards is not, so rows are
                                 // read from both places.
                                 codex.checkpoint();
                                 waitingChat(codex, now);
                               },
                               "waiting"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Probe, CodexAndChatGPTInPidOrder) {
  ChildProcess codexApp = ChildProcess::posingAs("com.openai.codex");
  ChildProcess chatgptApp = ChildProcess::posingAs("com.openai.chatgpt");
  CodexFixture codex(home());
  workingChat(codex, system_clock::now());
  const std::string local = "Codex local chats: working.\n";
  // The listing is in pid order, which is launch order unless pids wrapped around in between.
  const std::string detail = codexApp.pid() < chatgptApp.pid() ? local + codexControls + chatGPTControls
                                                               : chatGPTControls + local + codexControls;
  expectReport("Status: working\n" + detail + untrusted);
}

TEST_F(Probe, TheLinuxPackageStartedFromATerminalCountsTheChatsSinceItsLaunch) {
  testing::FakeInstall install(home() / "root");
  // The fake install is visible only through these variables; probe() without them sees no
  // installed entry.
  const std::vector<std::string> environment = {"XDG_DATA_DIRS=" + install.dataFolder().string(),
                                                "PATH=" + install.searchPath()};
  CodexFixture codex(home());
  const auto launch = system_clock::now();
  codex.addThread("before");
  // This turn began an hour before launch and gets its function call only at launch, yet it is
  // expected as idle because it started before the fake app did.
  codex.startTurn("before", launch - hours(1));
  codex.appendRecord("before", record::functionCall(launch, "shell", "call_0", R"({"command":["ls"]})"));
  testing::FakeApp app(install.launcher());
  // A chat left working before the launch is not this run's.
  EXPECT_EQ(probe({"--probe"}, environment).output,
            "Status: idle\nCodex local chats: idle.\n" + codexControls + note + untrusted);
  // A turn started after the app's launch makes the same probe report working.
  workingChat(codex, system_clock::now());
  EXPECT_EQ(probe({"--probe"}, environment).output,
            "Status: working\nCodex local chats: working.\n" + codexControls + note + untrusted);
  // Without the installed entry the same process is nobody.
  EXPECT_EQ(probe().output, "Status: idle\nChatGPT and Codex are closed.\n" + untrusted);
}

// ~/.codex moved elsewhere and linked back: the kernel names the rollout a codex process writes by the
// folder's real place, Codex's database by the link.
TEST_F(Probe, ATerminalChatCountsWhenTheCodexFolderIsALink) {
  std::filesystem::create_directories(home() / "data" / "cx");
  // ~/.codex is a link to data/cx, so the rollout path reached through the link and the real one
  // differ.
  std::filesystem::create_directory_symlink(home() / "data" / "cx", home() / ".codex");
  std::filesystem::create_directories(home() / ".config" / "glowmark");
  // Terminal chats are switched back on for this test only, overriding the constructor's setting.
  std::ofstream(home() / ".config" / "glowmark" / "defaults") << "[Glowmark]\nwatchTerminalChats=true\n";
  CodexFixture codex(home());
  const std::filesystem::path rollout = codex.addThread("exec", {.originator = "codex_exec"});
  codex.startTurn("exec", system_clock::now());
  // A process named codex holds the rollout open, which is how the probe is expected to find a
  // terminal chat without any desktop app.
  testing::HoldingProcess exec(home(), "codex", {{rollout}});
  expectReport("Status: working\nChatGPT and Codex are closed.\nCodex terminal chats: working.\n" +
               untrusted);
}

TEST_F(Probe, TwoCodexProcessesEachGetTheLocalEvaluation) {
  ChildProcess first = ChildProcess::posingAs("com.openai.codex");
  ChildProcess second = ChildProcess::posingAs("com.openai.codex");
  CodexFixture codex(home());
  waitingChat(codex, system_clock::now());
  const std::string local = "Codex local chats: waiting.\n";
  // Each Codex process contributes its own local chats and controls lines, while the note appears
  // once at the end.
  expectReport("Status: waiting\n" + local + codexControls + local + codexControls + note + untrusted);
}

// One unusable state of Codex's data: prepare breaks it inside the home, and localLine is the one
// Codex line the probe should print instead of chats.
struct DatabaseCase {
  std::string name;
  std::function<void(const std::filesystem::path& home)> prepare;
  std::string localLine;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const DatabaseCase& item, std::ostream* out) {
  *out << item.name;
}

class ProbeDatabase : public Probe, public ::testing::WithParamInterface<DatabaseCase> {};

TEST_P(ProbeDatabase, CodexDataThatCannotBeQueried) {
  ChildProcess app = ChildProcess::posingAs("com.openai.codex");
  GetParam().prepare(home());
  // Every such case reports status unavailable, with localLine in place of the local chats line.
  expectReport("Status: unavailable\n" + GetParam().localLine + "\n" + codexControls + note + untrusted);
}

INSTANTIATE_TEST_SUITE_P(
    Databases, ProbeDatabase,
    ::testing::Values(DatabaseCase{"NoCodexFolder", [](const std::filesystem::path&) {},
                                   "Codex: connection unavailable."},
                      // A history database that is missing while the state database is there is
                      // a fresh Codex with no chats yet; one that is there and cannot be read fails.
                      DatabaseCase{"UnreadableHistoryDatabase",
                                   [](const std::filesystem::path& home) {
                                     CodexFixture codex(home);
                                     // Writers are closed first so the history database file can
                                     // be removed and replaced.
                                     codex.closeWriters();
                                     std::filesystem::remove(codex.historyPath());
                                     // A directory at the database's path exists but cannot be
                                     // opened as a database.
                                     std::filesystem::create_directory(codex.historyPath());
                                   },
                                   "Codex: connection unavailable."},
                      DatabaseCase{"HistoryWithoutByteOffsets",
                                   [](const std::filesystem::path& home) {
                                     CodexFixture codex(home);
                                     // Without the byte offset column the history schema is too
                                     // old, so the line asks for an update rather than reporting
                                     // no connection.
                                     codex.execHistory(
                                         "ALTER TABLE thread_turns DROP COLUMN rollout_byte_offset");
                                   },
                                   "Codex: connection needs an update."},
                      DatabaseCase{"StateWithoutThreads",
                                   [](const std::filesystem::path& home) {
                                     CodexFixture codex(home);
                                     // A state database missing its threads table also counts as
                                     // needing an update.
                                     codex.execState("DROP TABLE threads");
                                   },
                                   "Codex: connection needs an update."}),
    [](const auto& info) { return info.param.name; });

TEST_F(Probe, ExitsWithZeroWhenStandardOutputIsGone) {
  int pipe[2];
  // The pipe's read end is closed right away, so anything the probe writes to standard output hits
  // a pipe with no reader.
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  ::close(pipe[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is redirected; the child inherits this test's own environment, not the
  // isolated home.
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  std::string program = GLOWMARK_BINARY;
  std::string flag = "--probe";
  char* argv[] = {program.data(), flag.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  // Both pipe ends are closed in the parent before waiting, so no reader is left anywhere for the
  // child's output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Death by signal, such as SIGPIPE from writing to the readerless pipe, fails here and names the
  // signal.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace glowmark
