// The command line as users and bars meet it: the real program with a home of the test's own, its
// standard output read line by line and its standard error kept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/CodexFixture.h"
#include "tests/support/DbusDaemon.h"
#include "tests/support/FakeInstall.h"
#include "tests/support/FileContents.h"
#include "tests/support/IsolatedEnvironment.h"
#include "tests/support/RunningProgram.h"
#include "tests/support/SpawnVectors.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

namespace fs = std::filesystem;
namespace record = testing::codexRecord;
using std::chrono::system_clock;

// The program with its standard output on a pipe the test reads and its standard error in a file.
class Follower {
 public:
  Follower(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
           const fs::path& errors, const fs::path& folder = {}) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return;
    readEnd_ = pipe[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    testing::SpawnVectors vectors(GLOWMARK_BINARY, arguments, environment);
    if (posix_spawn(&pid_, GLOWMARK_BINARY, &actions, nullptr, vectors.argv(), vectors.envp()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
  }
  ~Follower() {
    closeReader();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  bool started() const { return pid_ > 0 && readEnd_ >= 0; }

  // The next whole line, waiting at most `limit`; absent at the end of output or on time-out.
  std::optional<std::string> nextLine(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pending_.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{readEnd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buffer[4096];
      const ssize_t count = ::read(readEnd_, buffer, sizeof buffer);
      if (count <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(count));
    }
    const std::size_t end = pending_.find('\n');
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return line;
  }

  // Lines until one whose "class" is `activity`; absent when none comes in time.
  std::optional<nlohmann::json> untilClass(const std::string& activity,
                                           std::vector<nlohmann::json>* seen = nullptr) {
    while (const std::optional<std::string> line = nextLine()) {
      const nlohmann::json parsed = nlohmann::json::parse(*line, nullptr, false);
      if (seen) seen->push_back(parsed);
      if (parsed.is_object() && parsed.value("class", "") == activity) return parsed;
    }
    return std::nullopt;
  }

  void closeReader() {
    if (readEnd_ >= 0) ::close(readEnd_);
    readEnd_ = -1;
  }

  // The exit status once the program ends by itself, waiting at most `limit` (a pidfd, no sleeping).
  std::optional<int> exitStatus(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) return std::nullopt;
    pollfd ended{pidfd, POLLIN, 0};
    const bool done = ::poll(&ended, 1, static_cast<int>(limit.count())) == 1;
    ::close(pidfd);
    if (!done) return std::nullopt;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    pid_ = -1;
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  }

  void signal(int number) { ::kill(pid_, number); }
  pid_t pid() const { return pid_; }

  // The reader stops reading: the pipe shrinks to one page, which the test fills with empty lines of its
  // own, so that the program's next line finds no room. True once the pipe is full.
  bool stopReadingWithThePipeFull() {
    ::fcntl(readEnd_, F_SETPIPE_SZ, 4096);
    // Opening the pipe through /proc gives the test a writing end of its own.
    const int writer =
        ::open(("/proc/self/fd/" + std::to_string(readEnd_)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) return false;
    while (::write(writer, "\n", 1) == 1) {
    }
    const bool full = errno == EAGAIN;
    ::close(writer);
    return full;
  }

 private:
  pid_t pid_ = -1;
  int readEnd_ = -1;
  std::string pending_;
};

// Whether the program's main thread sleeps in a write to its standard output.
bool blockedWritingOutput(pid_t pid) {
  std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  std::string descriptor;
  syscall >> number >> descriptor;
  return number == SYS_write && descriptor == "0x1";
}

class Follow : public ::testing::Test {
 protected:
  std::vector<std::string> environment(const std::string& sessionBus = {}) const {
    return testing::isolatedEnvironment(temp_.path(), sessionBus);
  }
  const fs::path& home() const { return temp_.path(); }

 private:
  testing::TempFolder temp_;
};

TEST_F(Follow, PrintsOneJsonLinePerPublishedChangeAndNothingElse) {
  testing::DbusDaemon bus;
  ASSERT_TRUE(bus.running());
  testing::ChildProcess codexApp = testing::ChildProcess::posingAs("com.openai.codex");
  testing::CodexFixture codex(home());
  const auto now = system_clock::now();
  codex.addThread("chat");
  codex.startTurn("chat", now);
  codex.completeTurn("chat", now);

  Follower follower({"--follow"}, environment(bus.address()), home() / "stderr");
  ASSERT_TRUE(follower.started());
  std::vector<nlohmann::json> lines;
  const std::optional<nlohmann::json> idle = follower.untilClass("idle", &lines);
  ASSERT_TRUE(idle) << testing::fileContents(home() / "stderr");
  EXPECT_EQ((*idle)["text"], "Ready");
  EXPECT_EQ((*idle)["alt"], "idle");
  EXPECT_NE((*idle)["tooltip"].get<std::string>().find("Codex: Ready\n"), std::string::npos);

  // The file watches come with the first local result; a turn that starts after them is seen.
  codex.appendRecord("chat", record::taskStarted(system_clock::now()));
  const std::optional<nlohmann::json> working = follower.untilClass("working", &lines);
  ASSERT_TRUE(working);
  EXPECT_EQ((*working)["text"], "Working");
  // The chat behind it, named as a bar shows it.
  ASSERT_EQ((*working)["chats"].size(), 1u) << working->dump();
  const nlohmann::json& chat = (*working)["chats"][0];
  EXPECT_EQ(chat["thread"], "chat");
  EXPECT_EQ(chat["activity"], "working");
  EXPECT_EQ(chat["reason"], "");
  EXPECT_EQ(chat["frontEnd"], "desktop");
  EXPECT_EQ(chat["project"], "glowmark");
  EXPECT_EQ(chat["title"], "Fix the failing test");
  EXPECT_EQ(chat["since"].get<std::string>().size(), std::string("2025-01-31T14:05:09Z").size());
  EXPECT_NE(
      (*working)["tooltip"].get<std::string>().find("Working \u00B7 glowmark \u00B7 Fix the failing test"),
      std::string::npos);

  // A record that changes nothing shown prints nothing: the next line is the completion's.
  codex.appendRecord("chat", record::tokenCount(system_clock::now()));
  codex.appendRecord("chat", record::taskComplete(system_clock::now()));
  const std::optional<std::string> next = follower.nextLine();
  ASSERT_TRUE(next);
  const nlohmann::json completed = nlohmann::json::parse(*next, nullptr, false);
  EXPECT_EQ(completed.value("class", ""), "idle") << *next;
  lines.push_back(completed);

  for (const nlohmann::json& line : lines) {
    ASSERT_TRUE(line.is_object());
    std::vector<std::string> members;
    for (const auto& [key, value] : line.items()) {
      members.push_back(key);
      EXPECT_TRUE(key == "chats" ? value.is_array() : value.is_string()) << key;
    }
    EXPECT_EQ(members, (std::vector<std::string>{"alt", "chats", "class", "text", "tooltip"}));
  }

  // Nothing of the tile's world: no tray item on the bus, no start at login.
  auto connection = bus.connect();
  const testing::CallOutcome names =
      testing::callMethod(connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", "ListNames", nullptr);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(testing::printed(names.reply.get()).find("StatusNotifierItem"), std::string::npos);
  EXPECT_FALSE(fs::exists(home() / ".config" / "autostart"));

  follower.signal(SIGTERM);
  EXPECT_EQ(follower.exitStatus(), 0);
  EXPECT_EQ(testing::fileContents(home() / "stderr"), "");
}

// The desktop app started from a terminal while the program runs: no app unit, no launch environment,
// nothing on the Codex folder. Its start is heard as it happens, through the process connector where the
// kernel offers it, else (an ordinary user; a PID namespace of its own, as these tests run where they
// can) through the marks on the installed program.
TEST_F(Follow, TheDesktopAppStartedFromATerminalIsSeenAsItStarts) {
  testing::FakeInstall install(home() / "root");
  std::vector<std::string> environment = this->environment();
  std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("XDG_DATA_DIRS="); });
  environment.push_back("XDG_DATA_DIRS=" + install.dataFolder().string());
  environment.push_back("PATH=" + install.searchPath());
  testing::CodexFixture codex(home());
  codex.addThread("chat");

  Follower follower({"--follow"}, environment, home() / "stderr");
  ASSERT_TRUE(follower.started());
  // Settled once the controls found no app either.
  std::optional<std::string> closed;
  while ((closed = follower.nextLine()) &&
         closed->find("ChatGPT and Codex are closed.") == std::string::npos) {
  }
  ASSERT_TRUE(closed) << testing::fileContents(home() / "stderr");

  testing::FakeApp app(install.launcher());
  // Nothing else changes here: without the launch heard, no line would come.
  std::optional<std::string> open;
  while ((open = follower.nextLine()) && open->find("Codex is closed.") != std::string::npos) {
  }
  ASSERT_TRUE(open);
  EXPECT_NE(open->find("Codex: Ready"), std::string::npos) << *open;
  follower.signal(SIGTERM);
  EXPECT_EQ(follower.exitStatus(), 0);
  EXPECT_EQ(testing::fileContents(home() / "stderr"), "");
}

TEST_F(Follow, EndsWithZeroWhenTheReaderGoesAwayOrOnASignal) {
  struct Ending {
    const char* name;
    int signal;  // 0: the reader closes its end of the pipe
  };
  for (const Ending ending :
       {Ending{"reader closes", 0}, Ending{"SIGINT", SIGINT}, Ending{"SIGTERM", SIGTERM}}) {
    Follower follower({"--follow"}, environment(), home() / "stderr");
    ASSERT_TRUE(follower.started());
    // Nothing runs here, so after the first line nothing else would ever be printed.
    ASSERT_TRUE(follower.nextLine()) << ending.name;
    if (ending.signal == 0) {
      follower.closeReader();
    } else {
      follower.signal(ending.signal);
    }
    EXPECT_EQ(follower.exitStatus(), 0) << ending.name;
    EXPECT_EQ(testing::fileContents(home() / "stderr"), "") << ending.name;
  }
}

// A bar that hangs or is stopped leaves the pipe full. The program goes on monitoring and a signal still
// ends it at once, whatever the reader does.
TEST_F(Follow, ASignalEndsItWhileItsReaderHasStoppedReading) {
  testing::DbusDaemon bus;
  ASSERT_TRUE(bus.running());
  testing::ChildProcess codexApp = testing::ChildProcess::posingAs("com.openai.codex");
  testing::CodexFixture codex(home());
  const auto now = system_clock::now();
  codex.addThread("chat");
  codex.startTurn("chat", now);
  codex.completeTurn("chat", now);
  std::vector<std::string> environment = this->environment(bus.address());
  // The program says when its output is full, which is when the signal is sent.
  environment.push_back("G_MESSAGES_DEBUG=glowmark");
  Follower follower({"--follow"}, environment, home() / "stderr");
  ASSERT_TRUE(follower.started());
  ASSERT_TRUE(follower.untilClass("idle")) << testing::fileContents(home() / "stderr");
  ASSERT_TRUE(follower.stopReadingWithThePipeFull());

  // The line of the turn that starts finds the pipe full.
  codex.appendRecord("chat", record::taskStarted(system_clock::now()));
  ASSERT_TRUE(testing::waitForFolderChange(home(), [&] {
    return testing::fileContents(home() / "stderr").find("standard output is full") != std::string::npos ||
           blockedWritingOutput(follower.pid());
  }));
  follower.signal(SIGTERM);
  // A hard stop for a program that ignores the signal; the promptness itself is not measured here.
  EXPECT_EQ(follower.exitStatus(std::chrono::seconds(5)), 0);
}

TEST_F(Follow, APreviewPrintsItsOneLine) {
  Follower follower({"--fixture", "waiting", "--follow"}, environment(), home() / "stderr");
  ASSERT_TRUE(follower.started());
  const std::optional<std::string> line = follower.nextLine();
  ASSERT_TRUE(line);
  const nlohmann::json parsed = nlohmann::json::parse(*line);
  EXPECT_EQ(parsed["class"], "waiting");
  EXPECT_EQ(parsed["text"], "Needs you") << *line;
  EXPECT_EQ(parsed["tooltip"],
            "Codex: " + parsed["text"].get<std::string>() + "\nPreview only. ChatGPT is not connected.");
  follower.signal(SIGTERM);
  EXPECT_EQ(follower.exitStatus(), 0);
  // The pipe reaches its end with no second line.
  EXPECT_FALSE(follower.nextLine().has_value());
}

TEST_F(Follow, HelpPrintsTheUsageAndExitsBeforeAnythingStarts) {
  for (const char* flag : {"--help", "-h"}) {
    Follower program({"--fixture", "waiting", flag}, environment(), home() / "stderr");
    ASSERT_TRUE(program.started());
    const std::optional<std::string> first = program.nextLine();
    ASSERT_TRUE(first) << flag;
    EXPECT_EQ(*first, "Usage: glowmark [SWITCH...]") << flag;
    EXPECT_EQ(program.exitStatus(), 0) << flag;
    EXPECT_EQ(testing::fileContents(home() / "stderr"), "") << flag;
  }
  EXPECT_FALSE(fs::exists(home() / ".config" / "autostart"));
}

TEST_F(Follow, ASwitchGivenAsAValueIsTheValueAndUnknownArgumentsAreNamed) {
  const fs::path folder = home() / "work";
  fs::create_directories(folder);
  Follower snapshot({"--fixture", "waiting", "--snapshot", "--version", "--verison"}, environment(),
                    home() / "stderr", folder);
  ASSERT_TRUE(snapshot.started());
  EXPECT_EQ(snapshot.nextLine(), "Dock snapshot: --version; pulsing: true");
  EXPECT_EQ(snapshot.exitStatus(), 0);
  EXPECT_TRUE(fs::exists(folder / "--version"));
  EXPECT_EQ(testing::fileContents(home() / "stderr"),
            "glowmark: ignoring the unknown argument '--verison'. See --help.\n");
}

}  // namespace
}  // namespace glowmark
