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

TEST(DesktopIdentities, ReachTheMonitoredIdentifiersInTheOrderAppsAreOpened) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"com.openai.codex", "com.openai.codex"},     {"chatgpt", "com.openai.codex"},
      {"codex-desktop", "com.openai.codex"},        {"com.openai.chat", "com.openai.chat"},
      {"com.openai.chatgpt", "com.openai.chatgpt"}, {"ChatGPT", "ChatGPT"},
      {"org.gnome.Terminal", "org.gnome.Terminal"},
  };
  for (const auto& [desktopId, identifier] : cases) EXPECT_EQ(identifierOfDesktopId(desktopId), identifier);
  EXPECT_EQ(desktopIdsOf("com.openai.codex"),
            (std::vector<std::string_view>{"com.openai.codex", "chatgpt", "codex-desktop"}));
  EXPECT_EQ(desktopIdsOf("com.openai.chat"), std::vector<std::string_view>{"com.openai.chat"});
  EXPECT_EQ(desktopIdsOf("kcm_access"), std::vector<std::string_view>{"kcm_access"});
}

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

TEST(DesktopPrograms, MatchExecutablesByProgramAndInstallFolder) {
  const DesktopPrograms programs = {{"com.openai.codex", "/usr/lib/chatgpt/chatgpt", true},
                                    {"com.openai.chat", "/usr/bin/chat", false}};
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/usr/lib/chatgpt/chatgpt", "com.openai.codex"},
      {"/usr/lib/chatgpt/ChatGPT", "com.openai.codex"},            // the Electron executable beside it
      {"/usr/lib/chatgpt/ChatGPT (deleted)", "com.openai.codex"},  // replaced by an update while running
      {"/usr/lib/chatgpt/resources/codex", std::nullopt},          // the agent: not directly in the folder
      {"/usr/lib/chatgpt", std::nullopt},
      {"/usr/lib/chatgpt-beta/ChatGPT", std::nullopt},
      {"/usr/bin/chat", "com.openai.chat"},
      {"/usr/bin/chatty", std::nullopt},
      {"/usr/bin/python3", std::nullopt},
      {"chatgpt", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [executable, expected] : cases)
    EXPECT_EQ(identifierOfExecutable(programs, executable), expected) << executable;
}

TEST(DesktopPrograms, ProgramWordsOfEntries) {
  using Words = std::vector<std::string>;
  const std::vector<std::pair<std::string, Words>> cases = {
      {"[Desktop Entry]\nExec=chatgpt %U\n", {"chatgpt"}},
      {"[Desktop Entry]\nExec=\"/opt/Chat GPT/chatgpt\" --flag %f\n", {"/opt/Chat GPT/chatgpt"}},
      {"[Desktop Entry]\nExec=env ELECTRON_OZONE=1 A=b /opt/ChatGPT/chatgpt %U\n", {"/opt/ChatGPT/chatgpt"}},
      {"[Desktop Entry]\nExec=/opt/100%%/app\n", {"/opt/100%/app"}},
      {"[Desktop Entry]\nExec=chatgpt\nTryExec=/usr/lib/chatgpt/chatgpt\n",
       {"chatgpt", "/usr/lib/chatgpt/chatgpt"}},
      {"[Desktop Entry]\nExec=chatgpt\nTryExec=chatgpt\n", {"chatgpt"}},
      // Bad input: each contributes nothing.
      {"[Desktop Entry]\nName=ChatGPT\nTryExec=/usr/bin/chatgpt\n", {}},  // no Exec
      {"[Desktop Entry]\nExec=\n", {}},                                   // empty Exec
      {"[Desktop Entry]\nExec=%U\n", {}},                                 // a field code as program
      {"[Desktop Entry]\nExec=/opt/chat%fgpt\n", {}},                     // a field code inside it
      {"[Desktop Entry]\nExec=\"/opt/chatgpt\n", {}},                     // unbalanced quote
      {"[Desktop Entry]\nExec=env A=b\n", {}},                            // env without a program
      {"[Desktop Entry]\nExec=chatgpt\nHidden=true\n", {}},               // deleted by the user
      {"[Desktop Entry]\nExec=/usr/bin/flatpak run com.openai.codex\nX-Flatpak=com.openai.codex\n", {}},
      {"[Other]\nExec=chatgpt\n", {}},
      {"Exec=chatgpt\n", {}},
      {"[Desktop Entry]\nName=Chat\xff\nExec=chatgpt\n", {}},  // not UTF-8
      {"", {}},
  };
  for (const auto& [contents, words] : cases) EXPECT_EQ(entryProgramWords(contents), words) << contents;
}

TEST(DesktopPrograms, BadProgramsResolveToNothing) {
  testing::TempFolder temp;
  const fs::path bin = temp.path() / "bin";
  fs::create_directories(bin / "folder");
  fs::create_symlink("loop-b", bin / "loop-a");
  fs::create_symlink("loop-a", bin / "loop-b");
  fs::create_symlink("missing", bin / "dangling");
  std::ofstream(bin / "plain") << "#!/bin/sh\n";  // not executable: not found on the search path
  const std::string searchPath = "relative:" + bin.string();
  const std::vector<std::string> words = {"folder",
                                          "loop-a",
                                          "dangling",
                                          "missing",
                                          "plain",
                                          "bin/plain",
                                          "./plain",
                                          "/usr/bin/env",
                                          "sh",
                                          "",
                                          (bin / "folder").string(),
                                          (bin / "loop-a").string(),
                                          (bin / "missing").string()};
  for (const std::string& word : words) {
    EXPECT_EQ(resolveProgram(word, searchPath), std::nullopt) << word;
  }
  // The non-executable file still counts when the entry names it by its path.
  EXPECT_EQ(resolveProgram((bin / "plain").string(), searchPath), fs::canonical(bin / "plain"));
}

// An entry that leads to this program itself, or to anything under /proc, names no app: otherwise the
// program, and a second one such as the probe, would count as the desktop app.
TEST(DesktopPrograms, ProcPathsAndThisProgramItselfResolveToNothing) {
  testing::TempFolder temp;
  const fs::path own = fs::read_symlink("/proc/self/exe");
  fs::create_symlink(own, temp.path() / "link-to-self");
  fs::create_symlink("/proc/self/exe", temp.path() / "link-to-proc");
  const std::string ownByPid = "/proc/" + std::to_string(::getpid()) + "/exe";
  std::vector<std::string> words = {"/proc/self/exe",
                                    "/proc/thread-self/exe",
                                    ownByPid,
                                    "/proc/../proc/self/exe",
                                    own.string(),
                                    (temp.path() / "link-to-self").string(),
                                    (temp.path() / "link-to-proc").string()};
  // The same file under another name; only where the temporary folder is on the same file system.
  std::error_code error;
  fs::create_hard_link(own, temp.path() / "hard-link", error);
  if (!error) words.push_back((temp.path() / "hard-link").string());
  for (const std::string& word : words) EXPECT_EQ(resolveProgram(word, ""), std::nullopt) << word;
  // Any file beside this program could be this program.
  EXPECT_TRUE(isSharedFolder(own.parent_path(), ""));

  FakeInstall install(temp.path() / "root", false);
  install.writeEntry("com.openai.codex", "/proc/self/exe %U");
  install.writeEntry("codex-desktop", (temp.path() / "link-to-self").string());
  install.writeEntry("chatgpt", "chatgpt %U", "TryExec=/proc/self/exe\n");
  EXPECT_EQ(
      readDesktopPrograms({install.applications()}, install.searchPath()),
      (DesktopPrograms{{"com.openai.codex", fs::canonical(install.installFolder() / "chatgpt"), true}}));
}

TEST(DesktopPrograms, BadEntriesContributeNothingAndGoodOnesStillCount) {
  testing::TempFolder temp;
  FakeInstall install(temp.path(), false);
  const fs::path applications = install.applications();
  install.writeEntry("com.openai.codex", "./usr/lib/chatgpt/chatgpt");  // a relative path
  install.writeEntry("codex-desktop", (temp.path() / "nothing-here").string());
  install.writeEntry("com.openai.chat", temp.path().string());  // a folder
  fs::create_symlink("com.openai.chatgpt.desktop", applications / "com.openai.chatgpt.desktop.loop");
  fs::create_symlink("com.openai.chatgpt.desktop.loop", applications / "com.openai.chatgpt.desktop");
  std::ofstream(applications / "chatgpt.desktop", std::ios::binary) << "[Desktop Entry]\nExec=\xfe\xff\n";
  EXPECT_EQ(readDesktopPrograms({applications}, install.searchPath()), DesktopPrograms{});

  // The entry in the first folder takes precedence, even when it contributes nothing.
  const fs::path user = temp.path() / "user";
  fs::create_directories(user);
  std::ofstream(user / "chatgpt.desktop") << "[Desktop Entry]\nExec=chatgpt\nHidden=true\n";
  install.writeEntry("chatgpt", "chatgpt %U");
  EXPECT_EQ(readDesktopPrograms({user, applications}, install.searchPath()), DesktopPrograms{});
  EXPECT_EQ(readDesktopPrograms({applications}, install.searchPath()).size(), 1u);
}

// Whether `pid` was started by this test program, directly or by one of its children. The connector
// reports every exec on the machine, and other tests running beside this one start apps of their own.
bool startedByThisTest(std::int32_t pid) {
  for (int depth = 0; depth < 3 && pid > 1; ++depth) {
    std::ifstream stream("/proc/" + std::to_string(pid) + "/stat");
    const std::string contents((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    const auto stat = proc::parseStat(contents);
    if (!stat) return false;
    if (stat->parent == ::getpid()) return true;
    pid = stat->parent;
  }
  return false;
}

// The workspace's exec notifications, checked against the scan's own rule, with a record of every
// process of this test they were asked about.
struct ExecWatch {
  explicit ExecWatch(const DesktopProgramsWatch& programs) {
    available = notifications.followExecutions([&](std::int32_t pid) {
      if (!startedByThisTest(pid)) return false;
      const bool start = proc::isMonitoredTopProcess("/proc", pid, ::getuid(), *programs.programs());
      asked[pid] = start;
      return start;
    });
  }
  LinuxWorkspaceNotifications notifications{nullptr, nullptr};
  bool available = false;
  std::map<std::int32_t, bool> asked;
};

TEST(DesktopAppLaunches, AnAppInstalledWhileRunningIsNoticedWhenStartedFromATerminal) {
  testing::TempFolder temp;
  FakeInstall install(temp.path(), false);
  DesktopProgramsWatch programs({install.applications(), temp.path() / "absent"}, install.searchPath());
  EXPECT_EQ(programs.watchedFolders(), 1u);
  ASSERT_TRUE(programs.programs()->empty());
  int tableChanges = 0;
  programs.setOnChange([&] { ++tableChanges; });
  ExecWatch watch(programs);
  if (!watch.available) GTEST_SKIP() << "the kernel offers no process connector to this process";
  int launched = 0;
  auto subscription = watch.notifications.subscribe([&](WorkspaceEvent event) {
    if (event == WorkspaceEvent::launched) ++launched;
  });

  install.writeEntry("chatgpt", "chatgpt %U");
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return tableChanges > 0; }));
  EXPECT_EQ(programs.programs()->size(), 1u);

  FakeApp app(install.launcher());
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return launched > 0; }));
  EXPECT_TRUE(watch.asked[app.pid()]);
  // A later exec fences the helper's and the agent's: once it was looked at, theirs were too (or came in
  // the app's own burst, which is reported once).
  testing::ChildProcess later({});
  const pid_t fence = later.pid();
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return watch.asked.contains(fence); }));
  EXPECT_FALSE(watch.asked[fence]);
  for (pid_t helper : {app.helper(), app.agent()}) {
    if (watch.asked.contains(helper)) {
      EXPECT_FALSE(watch.asked[helper]);
    }
  }
  EXPECT_EQ(launched, 1);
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

// Execs heard through fanotify marks on the installed programs, as an ordinary user hears them: with the
// install folder's program, any file directly in that folder (also one put there after marking), and a
// program alone in a shared folder, also after an update replaced it.
TEST(DesktopAppLaunches, ExecsOfTheInstalledProgramsAreHeardWithoutTheConnector) {
  testing::TempFolder temp;
  FakeInstall install(temp.path());
  const fs::path bin = temp.path() / "usr/bin";
  fs::copy_file(GLOWMARK_FAKE_APP, bin / "chat");
  install.writeEntry("com.openai.chat", "chat");
  const DesktopPrograms programs = readDesktopPrograms({install.applications()}, install.searchPath());
  ASSERT_EQ(programs.size(), 2u);
  ASSERT_TRUE(programs[0].wholeFolder);
  ASSERT_FALSE(programs[1].wholeFolder);

  testing::PrivateBus bus;
  LinuxWorkspaceNotifications notifications(bus.watched, nullptr);
  if (!notifications.followProgramExecutions(programs))
    GTEST_SKIP() << "fanotify is refused, or cannot mark files in " << temp.path();
  // With the unit signals, the marks on every installed program cover launches outside app units.
  EXPECT_TRUE(notifications.reportsEveryChange());
  int launched = 0;
  auto subscription = notifications.subscribe([&](WorkspaceEvent event) {
    if (event == WorkspaceEvent::launched) ++launched;
  });
  auto heard = [&](const std::function<void()>& exec) {
    testing::runReadyMainLoopSources();
    launched = 0;
    exec();
    return testing::runMainLoopUntil([&] { return launched > 0; });
  };

  // What a listing may trust: nothing until the marks are in place, and nothing after an exec.
  EXPECT_TRUE(notifications.takeExecutionsUnseen());
  EXPECT_FALSE(notifications.takeExecutionsUnseen());
  EXPECT_TRUE(heard([&] { FakeApp app(install.launcher()); }));
  EXPECT_TRUE(notifications.takeExecutionsUnseen());
  EXPECT_FALSE(notifications.takeExecutionsUnseen());
  fs::copy_file(GLOWMARK_FAKE_APP, install.installFolder() / "ChatGPT");
  EXPECT_TRUE(heard([&] { FakeApp app(install.installFolder() / "ChatGPT"); }));
  EXPECT_TRUE(heard([&] { FakeApp app(bin / "chat"); }));
  // A package update renames the new program over the old one: the mark follows it.
  fs::copy_file(GLOWMARK_FAKE_APP, bin / "chat.new");
  fs::rename(bin / "chat.new", bin / "chat");
  EXPECT_TRUE(heard([&] { FakeApp app(bin / "chat"); }));

  // A program that cannot be marked leaves launches uncovered.
  DesktopPrograms missing = programs;
  missing.push_back({"com.openai.chatgpt", temp.path() / "gone", false});
  EXPECT_FALSE(notifications.followProgramExecutions(missing));
  EXPECT_FALSE(notifications.reportsEveryChange());
  // Nor does a table with nothing installed: an app is then known by its unit or environment alone.
  EXPECT_FALSE(notifications.followProgramExecutions({}));
  EXPECT_FALSE(notifications.reportsEveryChange());
  ASSERT_TRUE(notifications.followProgramExecutions(programs));
  EXPECT_TRUE(notifications.reportsEveryChange());
  LinuxWorkspaceNotifications withoutUnits(nullptr, nullptr);
  ASSERT_TRUE(withoutUnits.followProgramExecutions(programs));
  EXPECT_FALSE(withoutUnits.reportsEveryChange());
  // Launches not all reported: no listing may trust what it learnt.
  EXPECT_TRUE(withoutUnits.takeExecutionsUnseen());
  EXPECT_TRUE(withoutUnits.takeExecutionsUnseen());
}

// The workspace of an ordinary user, whom the kernel refuses the process connector, hears the installed
// program start through its fanotify marks. The listener is a program of its own, started as that user.
TEST(DesktopAppLaunches, AnOrdinaryUserHearsTheInstalledProgramStart) {
  testing::TempFolder temp;
  FakeInstall install(temp.path());
  // The ordinary user must reach the install.
  for (fs::path folder = install.installFolder(); folder != temp.path().parent_path();
       folder = folder.parent_path())
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  std::string listener = GLOWMARK_LAUNCH_LISTENER;
  std::string applications = install.applications().string();
  std::string searchPath = install.searchPath();
  char* argv[] = {listener.data(), applications.data(), searchPath.data(), nullptr};
  int output[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only what is safe between fork and exec: the test program may have threads of its own.
    ::dup2(output[1], STDOUT_FILENO);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(126);
    ::execv(listener.c_str(), argv);
    ::_exit(127);
  }
  ::close(output[1]);
  std::string said;
  auto nextLine = [&]() -> std::string {
    pollfd readable{output[0], POLLIN, 0};
    while (said.find('\n') == std::string::npos && ::poll(&readable, 1, 20'000) == 1) {
      char buffer[64];
      const ssize_t count = ::read(output[0], buffer, sizeof buffer);
      if (count <= 0) break;
      said.append(buffer, static_cast<std::size_t>(count));
    }
    const std::size_t end = said.find('\n');
    std::string line = said.substr(0, end);
    said.erase(0, end == std::string::npos ? said.size() : end + 1);
    return line;
  };
  const std::string marked = nextLine();
  std::string launched;
  if (marked == "marked") {
    FakeApp app(install.launcher());
    launched = nextLine();
  }
  ::close(output[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (marked == "refused") {
    utsname name{};
    int major = 0;
    int minor = 0;
    if (::uname(&name) != 0 || std::sscanf(name.release, "%d.%d", &major, &minor) != 2 ||
        major * 1000 + minor < 5013)
      GTEST_SKIP() << "the kernel refuses fanotify to ordinary users before 5.13";
    // Marks for ordinary users name files by handle, which not every file system gives.
    std::vector<char> storage(sizeof(file_handle) + MAX_HANDLE_SZ);
    auto* handle = reinterpret_cast<file_handle*>(storage.data());
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mount = 0;
    if (::name_to_handle_at(AT_FDCWD, install.installFolder().c_str(), handle, &mount, 0) != 0)
      GTEST_SKIP() << "the file system of " << temp.path() << " gives no file handles";
  }
  EXPECT_EQ(marked, "marked");
  EXPECT_EQ(launched, "launched");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace glowmark
