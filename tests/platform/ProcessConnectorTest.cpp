#include <gtest/gtest.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/desktop/XdgDesktopPrograms.h"
#include "platform/linux/workspace/LinuxWorkspaceNotifications.h"
#include "platform/linux/workspace/ProcScan.h"
#include "platform/linux/workspace/ProcessConnector.h"
#include "platform/linux/workspace/RunningApplicationScanner.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeInstall.h"
#include "tests/support/RunMainLoop.h"
#include "tests/support/SpawnVectors.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::FakeApp;
using testing::FakeInstall;

// Outside the initial PID namespace the kernel takes the connector's listen request and sends nothing;
// a socket that looked open there would claim that every launch is heard.
TEST(ExecEventSocket, IsNotOpenedWhereTheKernelSendsNoEvents) {
  if (!openExecEventSocket()) GTEST_SKIP() << "the kernel offers no process connector to this process";
  // Without GLib in the children: the test program may have threads of its own.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWPID) != 0) _exit(3);
    const pid_t inside = fork();  // the first process of the new namespace
    if (inside < 0) _exit(4);
    if (inside == 0) _exit(openExecEventSocket() ? 1 : 0);
    int status = 0;
    if (waitpid(inside, &status, 0) != inside || !WIFEXITED(status)) _exit(4);
    _exit(WEXITSTATUS(status));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no PID namespace may be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// One event read from the process connector: what happened, and to which process.
struct ConnectorEvent {
  std::uint32_t what;
  pid_t pid;
};

// Everything queued on a non-blocking connector socket, until it is empty.
std::vector<ConnectorEvent> drain(int fd) {
  std::vector<ConnectorEvent> events;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t count = recv(fd, buffer, sizeof buffer, 0);
    if (count < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
    if (count <= 0) return events;
    auto remaining = static_cast<int>(count);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      proc_event event{};
      const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
      std::memcpy(&event, message->data,
                  std::min<std::size_t>(sizeof event, header->nlmsg_len - NLMSG_LENGTH(sizeof(cn_msg))));
      pid_t pid = 0;
      if (event.what == proc_event::PROC_EVENT_FORK) pid = event.event_data.fork.child_tgid;
      if (event.what == proc_event::PROC_EVENT_EXEC) pid = event.event_data.exec.process_tgid;
      if (event.what == proc_event::PROC_EVENT_EXIT) pid = event.event_data.exit.process_tgid;
      events.push_back({event.what, pid});
    }
  }
}

bool kernelFiltersEvents() {
  utsname name{};
  int major = 0;
  int minor = 0;
  return uname(&name) == 0 && std::sscanf(name.release, "%d.%d", &major, &minor) == 2 &&
         (major > 6 || (major == 6 && minor >= 6));
}

// Real processes that fork and end without exec, then one that execs, watched through the connector with
// no filter (which shows the events happened) and through the program's filters.
TEST(ExecEventSocket, DeliversExecEventsAndNothingElse) {
  const std::vector<std::pair<const char*, ExecEventFilters>> cases = {
      {"both filters", {}},
      {"socket filter alone", {.kernel = false, .socket = true}},
      {"listen request alone", {.kernel = true, .socket = false}},
  };
  for (const auto& [name, filters] : cases) {
    SCOPED_TRACE(name);
    const FileDescriptor unfilteredSocket = openExecEventSocket({.kernel = false, .socket = false});
    const int unfiltered = unfilteredSocket.get();
    if (!unfilteredSocket) GTEST_SKIP() << "the kernel offers no process connector to this process";
    if (!filters.socket && !kernelFiltersEvents()) continue;  // older kernels ignore the event set
    const FileDescriptor filtered = openExecEventSocket(filters);
    ASSERT_TRUE(filtered);
    const int fd = filtered.get();
    const int room = 8 << 20;
    for (int socket : {unfiltered, fd}) setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    // What came before the filters were in place (the acknowledgement of the first request).
    drain(fd);
    drain(unfiltered);

    // The kernel queues a process's fork and exit events before its parent can reap it.
    std::vector<pid_t> burst;
    for (int i = 0; i < 50; ++i) {
      const pid_t child = fork();
      if (child == 0) _exit(0);
      ASSERT_GT(child, 0);
      burst.push_back(child);
      ASSERT_EQ(waitpid(child, nullptr, 0), child);
    }
    const auto beforeExec = drain(fd);
    const auto seen = drain(unfiltered);
    const auto countOf = [](const std::vector<ConnectorEvent>& events, std::uint32_t what, pid_t pid) {
      return std::count_if(events.begin(), events.end(), [&](const ConnectorEvent& event) {
        return event.what == what && event.pid == pid;
      });
    };
    for (pid_t child : burst) {
      EXPECT_EQ(countOf(seen, proc_event::PROC_EVENT_FORK, child), 1) << child;
      EXPECT_EQ(countOf(seen, proc_event::PROC_EVENT_EXIT, child), 1) << child;
    }
    // Execs elsewhere on the machine may arrive; nothing else does, and nothing of the burst.
    for (const ConnectorEvent& event : beforeExec) {
      EXPECT_EQ(event.what, proc_event::PROC_EVENT_EXEC) << event.pid;
      EXPECT_EQ(std::count(burst.begin(), burst.end(), event.pid), 0) << event.pid;
    }

    pid_t execed = 0;
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    ASSERT_EQ(posix_spawn(&execed, program, nullptr, nullptr, argv, environ), 0);
    ASSERT_EQ(waitpid(execed, nullptr, 0), execed);
    const auto afterExec = drain(fd);
    EXPECT_EQ(countOf(afterExec, proc_event::PROC_EVENT_EXEC, execed), 1);
    for (const ConnectorEvent& event : afterExec) EXPECT_EQ(event.what, proc_event::PROC_EVENT_EXEC);
  }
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

}  // namespace
}  // namespace glowmark
