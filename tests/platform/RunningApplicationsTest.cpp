/*
 * Checks the Linux running-application scan in three stages. First it tests the text parsers for
 * systemd unit names, cgroup files, process environments, stat lines, the boot time and the mount
 * table. Then it runs the scanner over a fake /proc tree that FakeProc builds in a temporary
 * folder. Last it runs against the real /proc with a spawned child. The parsers turn each
 * process's files into an identifier, a parent pid, a state and start ticks, and the scanner adds
 * the boot time to list one entry per top process of each identified app, in pid order. A final
 * fixture checks the home folder lookup and restores HOME after each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Workspace.h"
#include "platform/linux/workspace/ProcScan.h"
#include "platform/linux/workspace/RunningApplicationScanner.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Descriptors.h"
#include "tests/support/FakeInstall.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

using std::chrono::seconds;

// One parser case: the text handed to the parser, and the identifier it must return or nullopt
// where the text must be rejected.
struct TextCase {
  std::string input;
  std::optional<std::string> expected;
};

// These cases cover two forms: app-, an optional launcher part, then the identifier and a
// -random.scope suffix; or a .service with an optional @instance. Each \x2d becomes a dash again,
// and a dotless or dashed identifier still comes out whole. Slices, other prefixes, empty
// identifiers and a scope without its random part give nothing.
TEST(ProcScan, IdentifierFromUnitName) {
  const std::vector<TextCase> cases = {
      {"app-gnome-com.openai.codex-12345.scope", "com.openai.codex"},
      {"app-com.openai.codex-12345.scope", "com.openai.codex"},
      {"app-flatpak-com.openai.chat-4242.scope", "com.openai.chat"},
      {"app-gnome-org.example.My\\x2dApp-99.scope", "org.example.My-App"},
      {"app-kde-com.openai.chatgpt@3f2a.service", "com.openai.chatgpt"},
      {"app-com.openai.codex.service", "com.openai.codex"},
      {"app-gnome-firefox-12345.scope", "firefox"},  // a dotless identifier after a launcher
      {"app-firefox@1.service", "firefox"},
      {"app-gnome-com.openai.codex.scope", std::nullopt},  // a scope always has its random part
      {"app-gnome-com.openai.codex-.scope", std::nullopt},
      {"app-.service", std::nullopt},
      {"app-gnome--1.scope", std::nullopt},
      {"app.slice", std::nullopt},
      {"app-org.gnome.Terminal.slice", std::nullopt},
      {"vte-spawn-0e1c.scope", std::nullopt},
      {"session-2.scope", std::nullopt},
      {"application-com.openai.codex-1.scope", std::nullopt},
      {"app-gnome-com.openai.codex\\x2-1.scope", "com.openai.codex\\x2"},  // a broken escape stays as it is
      // The Linux package and the community port as GNOME, KDE and other launchers name their units,
      // with the dash of "codex-desktop" escaped as the convention asks, and not.
      {"app-gnome-chatgpt-4242.scope", "chatgpt"},
      {"app-chatgpt@3f2a1b.service", "chatgpt"},
      {"app-chatgpt@autostart.service", "chatgpt"},
      {"app-chatgpt-4242.scope", "chatgpt"},
      {"app-chatgpt.service", "chatgpt"},
      {"app-gnome-codex\\x2ddesktop-4242.scope", "codex-desktop"},
      {"app-gnome-codex-desktop-4242.scope", "codex-desktop"},
      {"app-codex\\x2ddesktop@3f2a1b.service", "codex-desktop"},
      {"app-codex-desktop@3f2a1b.service", "codex-desktop"},
      {"app-codex\\x2ddesktop-4242.scope", "codex-desktop"},
      {"app-codex-desktop-4242.scope", "codex-desktop"},
      {"app-flatpak-com.openai.codex-4242.scope", "com.openai.codex"},
  };
  // The streamed input names the failing case, since every case shares this one assertion line.
  for (const TextCase& item : cases)
    EXPECT_EQ(proc::identifierFromUnitName(item.input), item.expected) << item.input;
}

// An app unit anywhere along the group path counts, so a sub-group such as renderer still maps to
// its unit. Legacy v1 lines such as name=systemd are read as well as the unified 0:: line. Groups
// under a terminal slice, the root group, empty text and system scopes give nothing.
TEST(ProcScan, IdentifierFromCgroup) {
  const std::vector<TextCase> cases = {
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-com.openai.codex-8812.scope\n",
       "com.openai.codex"},
      // A process in a sub-group of an app unit still belongs to it.
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-com.openai.chat@1.service/renderer\n",
       "com.openai.chat"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.gnome.Terminal.slice/"
       "vte-spawn-2c1d.scope\n",
       std::nullopt},
      {"0::/\n", std::nullopt},
      {"", std::nullopt},
      {"12:cpu,cpuacct:/user.slice\n1:name=systemd:/user.slice/user-1000.slice/user@1000.service/"
       "app-gnome-com.openai.codex-7.scope\n",
       "com.openai.codex"},
      {"0::/system.slice/docker-abc.scope\n", std::nullopt},
  };
  for (const TextCase& item : cases)
    EXPECT_EQ(proc::identifierFromCgroup(item.input), item.expected) << item.input;
}

// The text is the NUL-separated block of an environ file, so the cases use the s literal to keep
// their embedded NULs. A non-empty FLATPAK_ID wins over GIO_LAUNCHED_DESKTOP_FILE. The desktop
// file's base name counts only when it ends in .desktop and has a stem before it. Only the exact
// key matches, not one with a prefix or a suffix. The second case shows that the last entry needs
// no closing NUL.
TEST(ProcScan, IdentifierFromEnvironment) {
  using namespace std::string_literals;
  const std::vector<TextCase> cases = {
      {"PATH=/bin\0GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/com.openai.codex.desktop\0"s,
       "com.openai.codex"},
      {"GIO_LAUNCHED_DESKTOP_FILE=com.openai.chat.desktop"s, "com.openai.chat"},
      {"FLATPAK_ID=com.openai.chatgpt\0GIO_LAUNCHED_DESKTOP_FILE=/a/com.openai.codex.desktop\0"s,
       "com.openai.chatgpt"},
      {"FLATPAK_ID=\0GIO_LAUNCHED_DESKTOP_FILE=/a/com.openai.codex.desktop\0"s, "com.openai.codex"},
      {"GIO_LAUNCHED_DESKTOP_FILE=/a/com.openai.codex\0"s, std::nullopt},
      {"GIO_LAUNCHED_DESKTOP_FILE=/a/.desktop\0"s, std::nullopt},
      {"GIO_LAUNCHED_DESKTOP_FILE_PID=12\0"s, std::nullopt},
      {"XGIO_LAUNCHED_DESKTOP_FILE=/a/com.openai.codex.desktop\0"s, std::nullopt},
      {""s, std::nullopt},
  };
  for (const TextCase& item : cases) {
    EXPECT_EQ(proc::identifierFromEnvironment(item.input), item.expected) << item.input;
  }
}

TEST(ProcScan, ParseStat) {
  // The fields that follow the session field, ending with the 22nd field, the start time, which
  // holds 987654, the value every accepted case must report as startTicks.
  const std::string tail = " 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 987654 1000 100 18446744073709551615\n";
  struct StatCase {
    std::string contents;
    std::optional<proc::ProcessStat> expected;
  };
  // The command name sits in parentheses and may itself hold spaces and parentheses, so the state
  // must be read after the last closing parenthesis: (a) b) (c) still yields R and parent 1. A
  // two-letter state, a line cut short, a name without parentheses and a non-numeric parent are
  // all rejected.
  const std::vector<StatCase> cases = {
      {"4242 (sleep) S 17 4242 17" + tail, proc::ProcessStat{'S', 17, 987654}},
      {"4242 (a) b) (c) R 1 4242 17" + tail, proc::ProcessStat{'R', 1, 987654}},
      {"4242 (two words) S 3 4242 17" + tail, proc::ProcessStat{'S', 3, 987654}},
      {"4242 (sleep) Z 17 4242 17" + tail, proc::ProcessStat{'Z', 17, 987654}},
      {"4242 (sleep) SZ 17 4242 17" + tail, std::nullopt},
      {"4242 (sleep) S 17 4242", std::nullopt},
      {"4242 sleep S 17 4242 17" + tail, std::nullopt},
      {"4242 (sleep) S x 4242 17" + tail, std::nullopt},
      {"", std::nullopt},
  };
  for (const StatCase& item : cases) {
    const auto parsed = proc::parseStat(item.contents);
    // ASSERT ends the test here, before the fields of an empty optional could be read below.
    ASSERT_EQ(parsed.has_value(), item.expected.has_value()) << item.contents;
    if (parsed) {
      EXPECT_EQ(parsed->state, item.expected->state);
      EXPECT_EQ(parsed->parent, item.expected->parent);
      EXPECT_EQ(parsed->startTicks, item.expected->startTicks);
    }
  }
}

TEST(ProcScan, BootTimeAndLaunchDate) {
  // The boot time is read from the btime line of /proc/stat; a missing line or a non-numeric value
  // gives nullopt.
  EXPECT_EQ(proc::parseBootTime("cpu  1 2 3\nintr 5\nbtime 1765920000\nprocesses 9\n"), 1765920000);
  EXPECT_EQ(proc::parseBootTime("cpu  1 2 3\n"), std::nullopt);
  EXPECT_EQ(proc::parseBootTime("btime x\n"), std::nullopt);
  const Date boot{seconds(1765920000)};
  // The arguments are boot seconds, start ticks and ticks per second: 12345 ticks at 100 per
  // second are 123.45 s, so the launch falls 123450 ms after boot.
  EXPECT_EQ(proc::launchDate(1765920000, 0, 100), boot);
  EXPECT_EQ(proc::launchDate(1765920000, 12345, 100), boot + std::chrono::milliseconds(123450));
}

// Builds a /proc-like tree in a temporary folder so the scanner can run over exactly the chosen
// processes and files.
class FakeProc {
 public:
  // Paths are relative to the fake root. Missing folders are created first, and the file is
  // written in binary mode so that embedded NULs survive.
  void write(const std::string& relative, const std::string& contents) {
    std::filesystem::create_directories((root().path() / relative).parent_path());
    std::ofstream(root().path() / relative, std::ios::binary) << contents;
  }
  // A process with the given parent, start ticks and files.
  void process(int pid, int parent, std::uint64_t ticks, const std::string& cgroup,
               const std::string& environ, char state = 'S') {
    const std::string folder = std::to_string(pid) + "/";
    // The ticks land in the 22nd field, where parseStat finds the start time; the command name is
    // always (proc).
    write(folder + "stat", std::to_string(pid) + " (proc) " + state + " " + std::to_string(parent) +
                               " 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(ticks) + " 1 1\n");
    write(folder + "cgroup", cgroup);
    write(folder + "environ", environ);
    // A link to a file of the fake tree, so that nothing a test does to it can reach a system file.
    write("bin/sleep", "");
    // A process with no exe link counts as a kernel thread and is left out of the scan, as the
    // case of process 18 shows.
    std::filesystem::create_symlink(root().path() / "bin/sleep", root().path() / folder / "exe");
  }
  const testing::TempFolder& root() const { return root_; }

 private:
  testing::TempFolder root_;
};

// A unified-hierarchy cgroup line that places a process in the given unit under app.slice.
std::string unified(const std::string& unit) {
  return "0::/user.slice/app.slice/" + unit + "\n";
}
std::string desktopFile(const std::string& identifier) {
  // The length 61 covers the whole literal, its embedded NUL included. The plain char-pointer
  // constructor would stop at that NUL and lose the desktop file entry.
  return std::string("HOME=/root\0GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/", 61) + identifier +
         ".desktop" + std::string(1, '\0');
}

// The mount table is paired with the process's own cgroup file to find where the unified and the
// legacy systemd hierarchies are mounted. Each hierarchy is reported only when the own cgroup file
// uses it. The result is nullopt when a used hierarchy is unmounted or mounted from a subfolder.
TEST(ProcScan, CgroupHierarchiesFromTheMountTable) {
  const std::string unified =
      "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
  const std::string hybrid =
      "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
      "41 32 0:38 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,xattr,name=systemd\n"
      "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  const std::string ownUnified = "0::/user.slice/user-1000.slice/session-2.scope\n";
  const std::string ownHybrid = "1:name=systemd:/user.slice\n0::/user.slice\n";
  using Hierarchies = proc::CgroupHierarchies;
  struct Case {
    std::string mountInfo, ownCgroup;
    std::optional<Hierarchies> expected;
  };
  const std::vector<Case> cases = {
      {unified, ownUnified, Hierarchies{"/sys/fs/cgroup", std::nullopt}},
      {hybrid, ownHybrid, Hierarchies{"/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd"}},
      {hybrid, "1:name=systemd:/user.slice\n", Hierarchies{std::nullopt, "/sys/fs/cgroup/systemd"}},
      // Mounted from one of its folders: that part of the tree is all it shows.
      {"30 23 0:26 /user.slice /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", ownUnified, std::nullopt},
      {"", ownUnified, std::nullopt},
      {hybrid.substr(0, hybrid.find("41 ")) + hybrid.substr(hybrid.find("42 ")), ownHybrid, std::nullopt},
      {"30 23 0:26 / /run/cgroup\\040two rw - cgroup2 none rw\n", ownUnified,
       Hierarchies{"/run/cgroup two", {}}},
      {"30 23 0:26 / /sys/fs/cgroup rw shared:4 master:1 - cgroup2 cgroup2 rw\n", ownUnified,
       Hierarchies{"/sys/fs/cgroup", {}}},
      {"garbage\n- - -\n" + unified, ownUnified, Hierarchies{"/sys/fs/cgroup", {}}},
      {unified, "", Hierarchies{}},  // no hierarchy names app units: nothing to walk, nothing missed
  };
  for (const Case& entry : cases) {
    EXPECT_EQ(proc::parseCgroupHierarchies(entry.mountInfo, entry.ownCgroup), entry.expected)
        << entry.mountInfo << entry.ownCgroup;
  }
}

// Process 9 is identified by its unit. Process 10 is too, its unit winning over its desktop file.
// Processes 11 and 12 share the identifier of their parent chain and so are helpers. Process 13
// takes FLATPAK_ID over its desktop file, and 14 differs from its parent, so it is listed. Process
// 15 lacks stat, 16 and 17 have no identifier, and 18 has no exe.
TEST(ProcScan, ListsTopProcessesOfIdentifiedAppsInPidOrder) {
  FakeProc proc;
  // The fake /proc/stat supplies a boot time of 1000 s.
  proc.write("stat", "cpu 1\nbtime 1000\n");
  proc.write("self/stat", "1 (self) S 0");
  proc.process(1, 0, 1, "0::/init.scope\n", "");
  proc.process(9, 1, 900, unified("app-gnome-com.openai.chat-5.scope"), "");
  proc.process(10, 1, 100, unified("app-gnome-com.openai.codex-1.scope"), desktopFile("org.other.App"));
  proc.process(11, 10, 200, unified("app-gnome-com.openai.codex-1.scope"), "");  // helper of 10
  proc.process(12, 11, 300, "0::/\n", desktopFile("com.openai.codex"));          // helper of 11
  proc.process(13, 1, 400, "0::/\n", std::string("FLATPAK_ID=org.flat.App\0", 24) + desktopFile("x.y"));
  proc.process(14, 13, 450, "0::/\n", desktopFile("com.openai.chat"));  // another app started by 13
  proc.process(15, 1, 500, "0::/\n", desktopFile("com.openai.codex"));  // no stat: skipped
  // Stat is removed only after writing, so 15 keeps a usable environment and the missing stat
  // alone explains why it is skipped.
  std::filesystem::remove(proc.root().path() / "15/stat");
  proc.process(16, 1, 600, "0::/\n", "");  // nothing to identify it
  proc.process(18, 2, 650, unified("app-gnome-com.openai.chat-9.scope"), "");
  std::filesystem::remove(proc.root().path() / "18/exe");  // a kernel thread: no executable
  proc.process(17, 1, 700, "0::/\n", "");
  std::filesystem::remove(proc.root().path() / "17/environ");
  std::filesystem::create_directory(proc.root().path() / "17/environ");  // unreadable
  // An empty cgroup file leaves the environment as the only source of an identifier for processes
  // 100 to 104.
  proc.process(100, 1, 800, "", desktopFile("com.openai.codex"));        // a second instance
  // Processes in states Z and X are left out although all their files can be read.
  proc.process(101, 1, 810, "", desktopFile("com.openai.codex"), 'Z');   // ended, not yet reaped
  proc.process(102, 1, 820, "", desktopFile("com.openai.codex"), 'X');   // being reaped
  // Its parent's identifier differs, so 103 is a top process. The listing below reports it under
  // the same reverse-domain identifier as 100, and 104's identifier maps to that one too, which
  // makes 104 a helper.
  proc.process(103, 102, 830, "", desktopFile("chatgpt"));               // the Linux package's id
  proc.process(104, 103, 840, "", desktopFile("codex-desktop"));         // a helper under another id

  // The second argument is the ticks per second used to turn start ticks into dates.
  const auto applications = proc::scanRunningApplications(proc.root().path(), 100);
  std::vector<std::pair<int, std::string>> listed;
  for (const auto& application : applications)
    listed.emplace_back(application.pid, *application.bundleIdentifier);
  EXPECT_EQ(listed, (std::vector<std::pair<int, std::string>>{{9, "com.openai.chat"},
                                                              {10, "com.openai.codex"},
                                                              {13, "org.flat.App"},
                                                              {14, "com.openai.chat"},
                                                              {100, "com.openai.codex"},
                                                              {103, "com.openai.codex"}}));
  ASSERT_EQ(applications.size(), 6u);
  // Process 10 started 100 ticks after a boot at 1000 s, at 100 ticks per second, so 1000 + 1 =
  // 1001 s. Process 100 started at 800 ticks, so 1008 s.
  EXPECT_EQ(applications[1].launchDate, Date(seconds(1001)));
  EXPECT_EQ(applications[4].launchDate, Date(seconds(1008)));
}

TEST(ProcScan, ListsOnlyTheGivenUsersProcesses) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  FakeProc proc;
  proc.write("stat", "cpu 1\nbtime 1000\n");
  proc.process(10, 1, 100, unified("app-gnome-com.openai.codex-1.scope"), "");
  proc.process(11, 1, 200, unified("app-gnome-com.openai.chat-2.scope"), "");
  // lchown changes each link itself, not the shared fake binary it points to, which process 10's
  // link also uses.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(proc.root().path() / "11"))
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((proc.root().path() / "11").c_str(), 65534, 65534), 0);

  auto pids = [](const std::vector<RunningApplication>& applications) {
    std::vector<int> listed;
    for (const auto& application : applications) listed.push_back(application.pid);
    return listed;
  };
  // With a uid, only that uid's processes are listed, so 11, now owned by another uid, drops out.
  // Without a uid, ownership is not checked and both appear.
  EXPECT_EQ(pids(proc::scanRunningApplications(proc.root().path(), 100, ::getuid())), std::vector<int>{10});
  EXPECT_EQ(pids(proc::scanRunningApplications(proc.root().path(), 100)), (std::vector<int>{10, 11}));
}

TEST(ProcScan, WithoutBootTimeListsAppsWithoutLaunchDates) {
  FakeProc proc;
  // No stat file is written at the fake root, so there is no boot time.
  proc.process(10, 1, 100, unified("app-com.openai.codex@1.service"), "");
  const auto applications = proc::scanRunningApplications(proc.root().path(), 100);
  ASSERT_EQ(applications.size(), 1u);
  // The app is still listed, just without a launch date, while a root that does not exist gives an
  // empty list.
  EXPECT_FALSE(applications[0].launchDate);
  EXPECT_TRUE(proc::scanRunningApplications(proc.root().path() / "missing", 100).empty());
}

TEST(RunningApplications, FindsARealChildProcessWithItsLaunchDate) {
  // The test's own pid as a suffix keeps this identifier apart from apps really running and from a
  // parallel run of this test.
  const std::string identifier = "org.glowmark.ListingTest" + std::to_string(::getpid());
  const auto before = std::chrono::system_clock::now();
  // The stand-in app says when it runs. A bare posix_spawn returns while the kernel still finishes the
  // exec, before /proc shows the new environment.
  auto child = std::make_unique<testing::FakeApp>(
      GLOWMARK_FAKE_APP, std::vector<std::string>{"GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/" +
                                                  identifier + ".desktop"});
  const auto after = std::chrono::system_clock::now();

  // Equal descriptor sets before and after show that the scan leaves no descriptor open.
  const auto descriptorsBefore = testing::openDescriptors();
  const auto applications = runningApplications();
  EXPECT_EQ(testing::openDescriptors(), descriptorsBefore);
  // Exactly one entry may carry the identifier, and it must be the spawned child.
  int found = 0;
  for (const RunningApplication& application : applications) {
    if (application.bundleIdentifier != identifier) continue;
    ++found;
    EXPECT_EQ(application.pid, child->pid());
    ASSERT_TRUE(application.launchDate);
    // The boot time is given in whole seconds, and start times in clock ticks.
    EXPECT_GE(*application.launchDate, before - seconds(2));
    EXPECT_LE(*application.launchDate, after + seconds(1));
  }
  EXPECT_EQ(found, 1);

  const pid_t pid = child->pid();
  child.reset();
  // A fresh scan after the FakeApp is released must no longer list the child's pid.
  for (const RunningApplication& application : runningApplications()) EXPECT_NE(application.pid, pid);
}

// Saves HOME before each test and then puts it back, or unsets it if it was unset, so the changes
// below do not reach other tests.
class HomeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_ = home;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(HomeFolder, IsHomeElseThePasswordDatabase) {
  ::setenv("HOME", "/tmp/some where?#%41", 1);
  // The value is taken as given: spaces, ?, # and percent sequences are not decoded.
  EXPECT_EQ(homeFolder(), std::filesystem::path("/tmp/some where?#%41"));

  ::setenv("HOME", "", 1);
  const std::filesystem::path fromDatabase = homeFolder();
  ::unsetenv("HOME");
  // An empty HOME is treated like an unset one. Both fall back to the password database and give
  // the same absolute path, different from the value set earlier.
  EXPECT_EQ(homeFolder(), fromDatabase);
  EXPECT_TRUE(fromDatabase.is_absolute());
  EXPECT_NE(fromDatabase, std::filesystem::path("/tmp/some where?#%41"));
}

}  // namespace
}  // namespace glowmark
