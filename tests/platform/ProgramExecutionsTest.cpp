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
