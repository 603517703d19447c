#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/desktop/XdgDesktopIdentities.h"
#include "platform/linux/desktop/XdgDesktopPrograms.h"
#include "platform/linux/workspace/LinuxWorkspaceNotifications.h"
#include "platform/linux/workspace/ProcScan.h"
#include "platform/linux/workspace/ProgramExecutions.h"
#include "platform/linux/workspace/RunningApplicationScanner.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeInstall.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/RunMainLoop.h"
#include "tests/support/SpawnVectors.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::FakeApp;
using testing::FakeInstall;

// The monitored apps among this user's processes, by pid.
std::map<pid_t, RunningApplication> listed(const DesktopPrograms& programs) {
  std::map<pid_t, RunningApplication> applications;
  for (RunningApplication& application : proc::runningApplicationsOf(programs)) {
    if (application.bundleIdentifier && isMonitoredBundleIdentifier(*application.bundleIdentifier))
      applications.emplace(application.pid, std::move(application));
  }
  return applications;
}

class DesktopApps : public ::testing::Test {
 protected:
  DesktopPrograms programs() const {
    return readDesktopPrograms({install_.applications()}, install_.searchPath());
  }

  testing::TempFolder temp_;
  FakeInstall install_{temp_.path()};
};

TEST_F(DesktopApps, TheEntryLeadsThroughThePathAndTheLinkToTheInstallFolder) {
  const fs::path program = fs::canonical(install_.installFolder() / "chatgpt");
  EXPECT_EQ(programs(), (DesktopPrograms{{"com.openai.codex", program, true}}));
}

TEST_F(DesktopApps, TheAppIsListedOnceHoweverItWasStarted) {
  const std::vector<std::vector<std::string>> starts = {
      {},  // from a terminal: no app unit, no launch environment
      {"GIO_LAUNCHED_DESKTOP_FILE=" + (install_.applications() / "chatgpt.desktop").string()},
  };
  const DesktopPrograms table = programs();
  for (const auto& environment : starts) {
    SCOPED_TRACE(environment.empty() ? "bare" : environment.front());
    const auto before = std::chrono::system_clock::now();
    FakeApp app(install_.launcher(), environment);
    const auto after = std::chrono::system_clock::now();
    ASSERT_GT(app.agent(), 0);
    const auto applications = listed(table);
    ASSERT_TRUE(applications.contains(app.pid()));
    const RunningApplication& found = applications.at(app.pid());
    EXPECT_EQ(found.bundleIdentifier, "com.openai.codex");
    ASSERT_TRUE(found.launchDate);
    EXPECT_GE(*found.launchDate, before - seconds(2));
    EXPECT_LE(*found.launchDate, after + seconds(1));
    // The Electron helper and the bundled agent are the app's own processes, not more apps.
    EXPECT_FALSE(applications.contains(app.helper()));
    EXPECT_FALSE(applications.contains(app.agent()));
  }
}

TEST_F(DesktopApps, TheCommunityPortIsTheSameApp) {
  // Its own program elsewhere, named by an absolute Exec; the official entry is gone.
  fs::remove(install_.applications() / "chatgpt.desktop");
  const fs::path port = temp_.path() / "opt/codex-desktop";
  fs::create_directories(port);
  fs::copy_file(GLOWMARK_FAKE_APP, port / "codex-desktop");
  install_.writeEntry("codex-desktop", "\"" + (port / "codex-desktop").string() + "\" --no-sandbox %U");
  FakeApp app(port / "codex-desktop");
  const auto applications = listed(programs());
  ASSERT_TRUE(applications.contains(app.pid()));
  EXPECT_EQ(applications.at(app.pid()).bundleIdentifier, "com.openai.codex");
  EXPECT_FALSE(applications.contains(app.helper()));
}

TEST_F(DesktopApps, InASharedFolderOnlyTheExactProgramCounts) {
  // A program put straight into a folder on the search path, beside an unrelated one.
  const fs::path bin = temp_.path() / "usr/bin";
  fs::remove(install_.launcher());
  fs::copy_file(GLOWMARK_FAKE_APP, bin / "chatgpt");
  fs::copy_file(GLOWMARK_FAKE_APP, bin / "neighbour");
  const DesktopPrograms table = programs();
  ASSERT_EQ(table, (DesktopPrograms{{"com.openai.codex", fs::canonical(bin / "chatgpt"), false}}));
  FakeApp app(bin / "chatgpt");
  FakeApp neighbour(bin / "neighbour");
  const auto applications = listed(table);
  EXPECT_TRUE(applications.contains(app.pid()));
  EXPECT_FALSE(applications.contains(neighbour.pid()));
}

// A process that looks like the Codex app, started from its desktop entry.
FakeApp codexApp() {
  return FakeApp(GLOWMARK_FAKE_APP,
                 {"GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/com.openai.codex.desktop"});
}

// A cgroup named as GNOME names an app's scope, where the machine lets this test make one (root, a
// writable cgroup hierarchy). Unlike the environment, a process's cgroup still reads the same after it
// has ended, until it is reaped. Removed on destruction, once its processes are gone.
class AppScope {
 public:
  explicit AppScope(const std::string& unit) {
    for (const fs::path base : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd", "/sys/fs/cgroup"}) {
      std::error_code error;
      if (fs::exists(base / "cgroup.procs", error) && fs::create_directory(base / unit, error)) {
        path_ = base / unit;
        return;
      }
    }
  }
  ~AppScope() {
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  AppScope(const AppScope&) = delete;
  AppScope& operator=(const AppScope&) = delete;

  bool add(pid_t pid) const {
    std::ofstream procs(path_ / "cgroup.procs");
    procs << pid << std::flush;
    return !path_.empty() && procs.good();
  }

 private:
  fs::path path_;
};

TEST(EndedApps, AnAppThatEndedButIsNotReapedIsNotRunning) {
  {
    SCOPED_TRACE("identified by its environment");
    FakeApp child = codexApp();
    ASSERT_TRUE(listed({}).contains(child.pid()));
    child.endWithoutReaping();
    EXPECT_FALSE(listed({}).contains(child.pid()));
  }
  SCOPED_TRACE("identified by its app unit");
  AppScope scope("app-gnome-com.openai.codex-" + std::to_string(::getpid()) + ".scope");
  FakeApp child(GLOWMARK_FAKE_APP);
  if (!scope.add(child.pid())) GTEST_SKIP() << "no cgroup hierarchy this test may write to";
  ASSERT_TRUE(listed({}).contains(child.pid()));
  child.endWithoutReaping();
  EXPECT_FALSE(listed({}).contains(child.pid()));
}

TEST(EndedApps, AProcessWhoseEndWasReportedIsNeverListedAgain) {
  LinuxWorkspaceNotifications notifications(nullptr, nullptr);
  int terminated = 0;
  auto subscription = notifications.subscribe([&](WorkspaceEvent event) {
    if (event == WorkspaceEvent::terminated) ++terminated;
  });
  FakeApp child = codexApp();
  const auto applications = listed({});
  ASSERT_TRUE(applications.contains(child.pid()));
  const RunningApplication running = applications.at(child.pid());
  const std::vector<ApplicationSnapshot> followed = {{child.pid(), "com.openai.codex", *running.launchDate}};
  notifications.followProcesses(followed);
  EXPECT_EQ(notifications.withoutEnded({running}).size(), 1u);

  child.endWithoutReaping();
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return terminated == 1; }));
  // Whatever a listing still holds of it, for as long as it is unreaped, and after a listing without it.
  EXPECT_TRUE(notifications.withoutEnded({running}).empty());
  notifications.followProcesses({});
  EXPECT_TRUE(notifications.withoutEnded({running}).empty());
  // The same pid with another start time is another process.
  RunningApplication other = running;
  other.launchDate = *running.launchDate + seconds(1);
  EXPECT_EQ(notifications.withoutEnded({other}).size(), 1u);
}

// A shell that waits for its cue and then replaces itself with `program` through `env`: one pid that runs
// two programs, as a launcher script does. `program` is the stand-in app, which says when it runs.
class ExecOnCue {
 public:
  ExecOnCue(const fs::path& program, const std::string& environment) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) std::abort();
    testing::SpawnVectors spawn(
        "/bin/sh",
        {"-c", "read cue && exec env \"$0\" \"$1\"",
         environment.empty() ? "GIO_LAUNCHED_DESKTOP_FILE=" : environment, program.string()},
        {"GIO_LAUNCHED_DESKTOP_FILE=", "FLATPAK_ID="});
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int failed = posix_spawn(&pid_, "/bin/sh", &actions, &attributes, spawn.argv(), spawn.envp());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(input[0]);
    ::close(output[1]);
    if (failed != 0) std::abort();
    cue_ = input[1];
    said_ = output[0];
  }
  ~ExecOnCue() {
    ::close(cue_);
    ::close(said_);
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ExecOnCue(const ExecOnCue&) = delete;
  ExecOnCue& operator=(const ExecOnCue&) = delete;

  pid_t pid() const { return pid_; }
  // Lets the shell exec, and returns the new program's helper pid once the program runs.
  pid_t cue() const {
    if (::write(cue_, "go\n", 3) != 3) return -1;
    std::string line;
    pollfd readable{said_, POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&readable, 1, 10'000) > 0) {
      char buffer[128];
      const ssize_t count = ::read(said_, buffer, sizeof buffer);
      if (count <= 0) break;
      line.append(buffer, static_cast<std::size_t>(count));
    }
    std::istringstream words(line);
    std::string ready;
    pid_t helper = -1;
    words >> ready >> helper;
    return ready == "ready" ? helper : -1;
  }

 private:
  pid_t pid_ = -1;
  int cue_ = -1;
  int said_ = -1;
};

TEST_F(DesktopApps, TheScannerListsWhatTheFullScanListsOfTheMonitoredApps) {
  const DesktopPrograms table = programs();
  const std::string entries = (install_.applications() / "").string();
  FakeApp bare(install_.launcher());
  FakeApp launched(install_.launcher(), {"GIO_LAUNCHED_DESKTOP_FILE=" + entries + "chatgpt.desktop"});
  // Not installed: known by its launch environment alone.
  FakeApp byEnvironment(GLOWMARK_FAKE_APP,
                        {"GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/com.openai.chat.desktop"});
  // The installed program started from a terminal that the desktop launched: the terminal's launch
  // environment, handed on, does not hide it.
  FakeApp forAnother(install_.launcher(),
                     {"GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/org.gnome.Terminal.desktop"});
  const ExecOnCue intoProgram(install_.launcher(), "");
  const ExecOnCue intoEnvironment(
      GLOWMARK_FAKE_APP, "GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/com.openai.chatgpt.desktop");
  std::set<pid_t> ours = {intoProgram.pid(), intoEnvironment.pid()};
  for (const FakeApp* app : {&bare, &launched, &byEnvironment, &forAnother})
    ours.insert({app->pid(), app->helper(), app->agent()});
  std::set<pid_t> expected = {bare.pid(), launched.pid(), byEnvironment.pid(), forAnother.pid()};

  // App units, where this test may make them: a monitored app's unit decides before anything else, and
  // another app's (a terminal's) does not hide the installed program.
  const std::string suffix = std::to_string(::getpid()) + ".scope";
  AppScope monitoredUnit("app-gnome-com.openai.chatgpt-" + suffix);
  AppScope otherUnit("app-gnome-org.gnome.Terminal-" + suffix);
  FakeApp inMonitoredUnit(GLOWMARK_FAKE_APP);
  FakeApp inOtherUnit(install_.launcher());
  if (monitoredUnit.add(inMonitoredUnit.pid()) && otherUnit.add(inOtherUnit.pid())) {
    ours.insert({inMonitoredUnit.pid(), inOtherUnit.pid()});
    expected.insert({inMonitoredUnit.pid(), inOtherUnit.pid()});
  }

  proc::RunningApplicationScanner scanner(::getuid());
  auto compare = [&](const std::set<pid_t>& listed, bool knownProgramsHold = false) {
    auto of = [&](std::vector<RunningApplication> applications) {
      std::erase_if(applications, [&](const RunningApplication& application) {
        return !ours.contains(application.pid) || !application.bundleIdentifier ||
               !isMonitoredBundleIdentifier(*application.bundleIdentifier);
      });
      std::vector<std::tuple<pid_t, std::string, Date>> rows;
      for (const RunningApplication& application : applications)
        rows.emplace_back(application.pid, *application.bundleIdentifier,
                          application.launchDate.value_or(Date()));
      return rows;
    };
    const auto fast = of(scanner.scan(table, knownProgramsHold));
    EXPECT_EQ(fast, of(proc::runningApplicationsOf(table)));
    std::set<pid_t> pids;
    for (const auto& row : fast) pids.insert(std::get<0>(row));
    EXPECT_EQ(pids, listed);
  };
  {
    SCOPED_TRACE("first listing");
    compare(expected);
  }
  {
    SCOPED_TRACE("from what the scanner kept");
    compare(expected);
  }
  {
    // No exec in place since: what was learnt of every process's program holds, and processes started
    // since (new pids) are read as they come.
    SCOPED_TRACE("trusting the programs seen, with new processes");
    FakeApp later(install_.launcher());
    FakeApp laterByEnvironment(GLOWMARK_FAKE_APP,
                               {"GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/com.openai.chat.desktop"});
    for (const FakeApp* app : {&later, &laterByEnvironment})
      ours.insert({app->pid(), app->helper(), app->agent()});
    std::set<pid_t> withLater = expected;
    withLater.insert({later.pid(), laterByEnvironment.pid()});
    compare(withLater, true);
    for (const FakeApp* app : {&later, &laterByEnvironment}) {
      ours.erase(app->pid());
      ours.erase(app->helper());
      ours.erase(app->agent());
    }
  }
  // The same processes now run other programs with other environments: an exec event says so, and the
  // next listing reads every link again.
  ours.insert({intoProgram.cue(), intoEnvironment.cue()});
  expected.insert({intoProgram.pid(), intoEnvironment.pid()});
  SCOPED_TRACE("after an exec in place");
  compare(expected);
}

}  // namespace
}  // namespace glowmark
