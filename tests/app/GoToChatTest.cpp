/*
 * Tests going to a Codex chat: first the pure choice of which process shows a thread, then the
 * built program run with --goto against real desktops. GoToChatOnX11 builds an X server, openbox,
 * two xterms and a tmux session in SetUp, in an order each later step relies on. A second test
 * gives the program no display and a private D-Bus with a notification server, so it can only
 * notify, and the sway test hands the work to a shell script and reads its one-line result. A
 * missing tool skips a test instead of failing it.
 */
#include "app/GoToChat.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/CodexFixture.h"
#include "tests/support/DbusDaemon.h"
#include "tests/support/FileContents.h"
#include "tests/support/HoldingProcess.h"
#include "tests/support/NotificationServer.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/RunMainLoop.h"
#include "tests/support/RunningProgram.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

namespace fs = std::filesystem;

// Builds ProcessFacts for a process named codex; by default it sits in /work/a, started at tick
// 100, on terminal 34816, while the daemon and the detached process pass terminal 0.
ProcessFacts process(pid_t pid, std::vector<std::string> arguments, std::string folder = "/work/a",
                     std::uint64_t start = 100, int terminal = 34816) {
  ProcessFacts facts;
  facts.pid = pid;
  facts.arguments = std::move(arguments);
  facts.folder = std::move(folder);
  facts.startTicks = start;
  facts.terminal = terminal;
  facts.executable = "codex";
  return facts;
}

// For the daemon's thread in /work/b, olderTui (start 90) and newerTui (start 120) are candidates
// and pid 13 wins as the later one; detached, though newest at 300, has terminal 0, and
// otherFolder is in /work/c. A process whose arguments resume thread-1 wins even from /work/c.
TEST(GoToChat, TheProcessThatShowsAThreadFollowsHowCodexTiesATerminalToIt) {
  const ProcessFacts daemon =
      process(10, {"codex", "app-server", "--listen", "unix://", "--managed-daemon"}, "/work/a", 50, 0);
  const ProcessFacts exec = process(11, {"codex", "exec", "hello"});
  const ProcessFacts olderTui = process(12, {"codex", "stream please"}, "/work/b", 90);
  const ProcessFacts newerTui = process(13, {"codex"}, "/work/b", 120);
  const ProcessFacts otherFolder = process(14, {"codex"}, "/work/c", 200);
  const ProcessFacts resumed = process(15, {"codex", "resume", "thread-1"}, "/work/c", 10);
  const ProcessFacts detached = process(16, {"codex"}, "/work/b", 300, 0);
  const struct {
    const char* name;
    std::vector<ProcessFacts> writers;
    std::vector<ProcessFacts> codex;
    std::optional<pid_t> shown;
  } cases[] = {
      {"a writer that is not the daemon shows the chat itself", {exec}, {exec, olderTui}, 11},
      {"the daemon's thread: the newest terminal UI in the thread's folder",
       {daemon},
       {daemon, olderTui, newerTui, otherFolder, detached},
       13},
      {"a resume of this very thread wins over the folder", {daemon}, {daemon, newerTui, resumed}, 15},
      {"no terminal UI in the folder", {daemon}, {daemon, otherFolder}, std::nullopt},
      {"nobody writes it, but a resume names it", {}, {resumed, newerTui}, 15},
      {"nobody writes it", {}, {newerTui}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Every row asks for thread-1 with /work/b as its folder; only the process lists differ.
    EXPECT_EQ(chatShowingProcess(c.writers, c.codex, "thread-1", "/work/b"), c.shown) << c.name;
  }
}

// g_find_program_in_path gives a newly allocated path or null; it is copied and then released with
// g_free, and a missing program yields an empty string, which the tests use to skip.
std::string programPath(const char* name) {
  gchar* found = g_find_program_in_path(name);
  std::string path = found != nullptr ? found : "";
  g_free(found);
  return path;
}

// With no newline, find gives npos and substr keeps the whole text.
std::string firstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// A real X server with a real EWMH window manager (openbox), two xterms, and in the first one a tmux
// session with three panes, one of which runs a stand-in for Codex's terminal UI (a program named codex
// holding the chat's rollout open for writing, as an older CLI's TUI or `codex exec` does).
class GoToChatOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every tool is looked up before anything starts, so a missing one skips before any process
    // has been launched.
    for (const char* tool : {"Xvfb", "openbox", "xterm", "tmux", "xdotool"}) {
      if (programPath(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
    rollout_ = codex_.addThread("thread-1");
    socket_ = (temp_.path() / "tmux.sock").string();

    const fs::path displayFile = temp_.path() / "display";
    // -displayfd 1 makes Xvfb choose a free display and write its number to descriptor 1, which
    // goes to displayFile.
    xvfb_ = std::make_unique<testing::RunningProgram>(
        programPath("Xvfb"),
        std::vector<std::string>{"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"},
        std::vector<std::string>{}, displayFile, temp_.path() / "xvfb.log");
    // Waits until the number is followed by a newline, so a partly written number is never read.
    ASSERT_TRUE(testing::waitForFolderChange(
        temp_.path(), [&] { return testing::fileContents(displayFile).find('\n') != std::string::npos; }));
    // environment_ holds only DISPLAY and HOME, and its first entry is the DISPLAY one that the
    // test later slices.
    environment_ = {"DISPLAY=:" + firstLine(testing::fileContents(displayFile)), "HOME=" + home_.string()};

    // openbox runs its startup command once it manages the screen; the command tells tmux's channel.
    ASSERT_EQ(tmux({"-f", "/dev/null", "new-session", "-d", "-s", "work", "-x", "100", "-y", "30"}), "");
    openbox_ = std::make_unique<testing::RunningProgram>(
        programPath("openbox"),
        std::vector<std::string>{"--startup", programPath("tmux") + " -S " + socket_ + " wait-for -S wm"},
        environment_, temp_.path() / "openbox.out", temp_.path() / "openbox.log");
    // Returns once the wm channel is signalled, so the xterms below start under a window manager
    // that already manages the screen.
    ASSERT_TRUE(tmux({"wait-for", "wm"}));

    // A copy of /bin/sleep named codex, so the pane's process has that executable name while doing
    // nothing.
    const fs::path stand = temp_.path() / "bin" / "codex";
    fs::create_directories(stand.parent_path());
    fs::copy_file("/bin/sleep", stand);
    ASSERT_TRUE(tmux({"split-window", "-t", "work:0"}));
    // The pane's shell opens the rollout for appending on descriptor 3, signals the ready channel,
    // then execs the codex copy with 1000 seconds; exec keeps both the pid and descriptor 3, so
    // that process holds the rollout open for writing. -P -F prints the new pane's id.
    const auto pane = tmux({"split-window", "-t", "work:0", "-P", "-F", "#{pane_id}",
                            "exec 3>>'" + rollout_.string() + "'; tmux -S '" + socket_ +
                                "' wait-for -S ready; exec '" + stand.string() + "' 1000"});
    ASSERT_TRUE(pane);
    chatPane_ = firstLine(*pane);
    // Waiting on ready means the rollout is held before any xterm or --goto run.
    ASSERT_TRUE(tmux({"wait-for", "ready"}));
    // Another window of the session, and another pane of the chat's window, are what the user looks at.
    ASSERT_TRUE(tmux({"new-window", "-t", "work"}));
    // Pane 0.0 becomes active, so the chat's pane is not.
    ASSERT_TRUE(tmux({"select-pane", "-t", "work:0.0"}));

    chatTerminal_ = startXterm({"-e", programPath("tmux"), "-S", socket_, "attach", "-t", "work"});
    otherTerminal_ = startXterm({"-e", "sleep", "1000"});
    ASSERT_FALSE(chatTerminal_.empty());
    ASSERT_FALSE(otherTerminal_.empty());
    // Focus ends on the other xterm, the state the test starts from.
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", otherTerminal_}));
    ASSERT_EQ(activeWindow(), otherTerminal_);
  }

  void TearDown() override {
    if (!socket_.empty()) static_cast<void>(tmux({"kill-server"}));
  }

  // Prepends -S socket_ so every call talks to this test's own server; a nonzero exit gives
  // nullopt, so ASSERT_TRUE checks success and comparing with "" checks for empty output.
  std::optional<std::string> tmux(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"-S", socket_});
    const testing::ProgramResult result = testing::runProgram(programPath("tmux"), arguments, environment_);
    if (result.exitStatus != 0) return std::nullopt;
    return result.output;
  }

  std::optional<std::string> xdotool(const std::vector<std::string>& arguments) {
    const testing::ProgramResult result =
        testing::runProgram(programPath("xdotool"), arguments, environment_);
    if (result.exitStatus != 0) return std::nullopt;
    return result.output;
  }

  std::string activeWindow() { return firstLine(xdotool({"getactivewindow"}).value_or("")); }

  // Starts an xterm and waits (xdotool's --sync) until its window is shown; its window id.
  std::string startXterm(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"-xrm", "XTerm*allowSendEvents: false"});
    // Each xterm's output and log files are numbered by how many xterms were started before it.
    auto xterm = std::make_unique<testing::RunningProgram>(
        programPath("xterm"), arguments, environment_,
        temp_.path() / ("xterm" + std::to_string(terminals_.size())),
        temp_.path() / ("xterm" + std::to_string(terminals_.size()) + ".log"));
    // --sync makes the search wait until a visible window of that pid exists; the first line of
    // its output is the window id.
    const auto window = xdotool({"search", "--sync", "--onlyvisible", "--pid", std::to_string(xterm->pid())});
    // Kept in terminals_ so the RunningProgram lives as long as the fixture.
    terminals_.push_back(std::move(xterm));
    return firstLine(window.value_or(""));
  }

  std::optional<int> goTo(const std::string& thread, const std::vector<std::string>& environment,
                          const fs::path& errors) {
    testing::RunningProgram program(GLOWMARK_BINARY, {"--goto", thread}, environment,
                                    temp_.path() / "goto.out", errors);
    return program.waitForExit();
  }

  testing::TempFolder temp_;
  // home_ and codex_ are built from temp_, so they must stay declared after it, since members are
  // initialized in declaration order.
  fs::path home_ = temp_.path() / "home";
  testing::CodexFixture codex_{home_};
  fs::path rollout_;
  std::string socket_;
  std::vector<std::string> environment_;
  std::unique_ptr<testing::RunningProgram> xvfb_;
  std::unique_ptr<testing::RunningProgram> openbox_;
  std::vector<std::unique_ptr<testing::RunningProgram>> terminals_;
  std::string chatPane_;
  std::string chatTerminal_;
  std::string otherTerminal_;
};

TEST_F(GoToChatOnX11, RaisesTheTerminalAndSelectsTheChatsTmuxPane) {
  // environment_'s first entry is "DISPLAY=:N"; dropping the 8 characters of "DISPLAY=" leaves
  // ":N", so the checks made in this process see the same display.
  const testing::ScopedEnvironment display{{"DISPLAY", environment_.front().substr(8)}};
  EXPECT_FALSE(chatInView(home_ / ".codex", "thread-1")) << "another xterm is focused";
  EXPECT_EQ(goTo("thread-1", environment_, temp_.path() / "goto.log"), 0)
      << testing::fileContents(temp_.path() / "goto.log");
  EXPECT_EQ(activeWindow(), chatTerminal_) << "the xterm that hosts the tmux client is the active window";
  // The tmux client's current pane must be the chat's pane, in window 0, although new-window had
  // made another window current.
  EXPECT_EQ(firstLine(tmux({"display", "-p", "#{pane_id} #{window_index}"}).value_or("")), chatPane_ + " 0")
      << "the chat's window and pane are the current ones";
  EXPECT_TRUE(chatInView(home_ / ".codex", "thread-1"));

  // chatInView needs both the chat's terminal focused and its pane active; each half alone gives
  // false.
  ASSERT_TRUE(tmux({"select-pane", "-t", "work:0.0"}));
  EXPECT_FALSE(chatInView(home_ / ".codex", "thread-1"))
      << "its window is focused, but another pane is active";
  ASSERT_TRUE(tmux({"select-pane", "-t", chatPane_}));
  ASSERT_TRUE(xdotool({"windowactivate", "--sync", otherTerminal_}));
  EXPECT_FALSE(chatInView(home_ / ".codex", "thread-1"))
      << "its pane is active, but another window is focused";

  // Outside tmux (as a desktop app's own server runs): the window of the nearest ancestor with one.
  const fs::path secondRollout = codex_.addThread("thread-2");
  // sh -c execs into the codex copy, so that process is a child of the xterm with no tmux pane
  // between them.
  const std::string plainTerminal =
      startXterm({"-e", "sh", "-c",
                  "exec 3>>'" + secondRollout.string() + "'; tmux -S '" + socket_ +
                      "' wait-for -S plain; exec '" + (temp_.path() / "bin" / "codex").string() + "' 1000"});
  ASSERT_TRUE(tmux({"wait-for", "plain"}));
  ASSERT_TRUE(xdotool({"windowactivate", "--sync", otherTerminal_}));
  EXPECT_EQ(goTo("thread-2", environment_, temp_.path() / "plain.log"), 0)
      << testing::fileContents(temp_.path() / "plain.log");
  EXPECT_EQ(activeWindow(), plainTerminal);
  EXPECT_TRUE(chatInView(home_ / ".codex", "thread-2"));

  EXPECT_EQ(goTo("no-such-thread", environment_, temp_.path() / "unknown.log"), 1);
  EXPECT_EQ(testing::fileContents(temp_.path() / "unknown.log"),
            "glowmark: no chat with the thread id no-such-thread\n")
      << "one line on standard error";
}

// The chat's process holds its rollout open for writing, but with every display variable and TMUX
// empty nothing can be raised, so the program is expected to post a notification on the private
// bus and exit with 1.
TEST(GoToChat, WhereNothingCanBeRaisedANotificationSaysWhereTheChatIs) {
  testing::TempFolder temp;
  const fs::path home = temp.path() / "home";
  testing::CodexFixture codex(home);
  const fs::path rollout = codex.addThread("thread-1");
  // Outside tmux and without any display: nothing to select, nothing to raise.
  const testing::HoldingProcess chat(temp.path(), "codex", {{rollout, testing::Access::write}});
  testing::DbusDaemon bus;
  ASSERT_TRUE(bus.running());
  testing::NotificationServer server(bus);
  ASSERT_TRUE(server.waitUntilOwned());

  testing::RunningProgram program(
      GLOWMARK_BINARY, {"--goto", "thread-1"},
      {"HOME=" + home.string(), "DISPLAY=", "WAYLAND_DISPLAY=", "SWAYSOCK=", "HYPRLAND_INSTANCE_SIGNATURE=",
       "TMUX=", "DBUS_SESSION_BUS_ADDRESS=" + bus.address()},
      temp.path() / "out", temp.path() / "errors");
  // Runs the main loop until the notification server has received a notification, so its D-Bus
  // calls are handled in this process.
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return !server.notified().empty(); }));
  EXPECT_EQ(program.waitForExit(), 1);
  EXPECT_TRUE(server.notified().front().body.starts_with("glowmark"))
      << "the chat's folder comes first: " << server.notified().front().body;
  EXPECT_EQ(testing::fileContents(temp.path() / "errors"),
            "glowmark: no window of the chat thread-1 could be raised\n");
}

}  // namespace
}  // namespace glowmark

namespace glowmark {
namespace {

// The script does the work under sway and prints a first line of the form "rc=... chat=...
// focused=..."; the run is given 60 seconds.
TEST(GoToChat, FocusesTheChatsConInSway) {
  for (const char* tool : {"sway", "swaymsg", "foot", "sqlite3", "python3"}) {
    if (programPath(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  }
  testing::TempFolder temp;
  const testing::ProgramResult result = testing::runProgram(
      programPath("bash"),
      {std::string(GLOWMARK_SOURCE_DIR) + "/tests/app/goto-sway.sh", GLOWMARK_BINARY, temp.path().string()},
      {}, std::chrono::seconds(60));
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  const std::string line = firstLine(result.output);
  // The chat's id is the text between "chat=" and " focused=": in "rc=0 chat=12 focused=12",
  // "chat=" is at 5, so the id starts at 10 and runs 12 - 5 - 5 = 2 characters, "12". The whole
  // line must then carry the same id after focused=.
  const std::string chat =
      line.substr(line.find("chat=") + 5, line.find(" focused=") - line.find("chat=") - 5);
  EXPECT_EQ(line, "rc=0 chat=" + chat + " focused=" + chat) << "the chat's terminal is the focused con";
}

}  // namespace
}  // namespace glowmark
