#include <gio/gio.h>
#include <gtest/gtest.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/workspace/LinuxWorkspaceNotifications.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/RunMainLoop.h"

namespace glowmark {
namespace {

using testing::PrivateBus;
using testing::runMainLoopUntil;

TEST(ApplicationUnits, AreTheScopesAndServicesDesktopsStartAppsIn) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"app-gnome-com.openai.codex-4242.scope", true},
      {"app-com.openai.chat@12ab.service", true},
      {"app-flatpak-com.openai.codex-99.scope", true},
      {"session-2.scope", false},
      {"dbus.service", false},
      {"app-gnome-x.slice", false},
      {"app.slice", false},
      {"", false},
  };
  for (const auto& [unit, expected] : cases) EXPECT_EQ(isApplicationUnit(unit), expected) << unit;
}

TEST(LinuxWorkspaceNotifications, ReportsAppLaunchesAndWakesFromTheBuses) {
  PrivateBus bus;
  bus.own("org.freedesktop.systemd1");
  bus.own("org.freedesktop.login1");
  // The same private bus serves as session and system bus.
  LinuxWorkspaceNotifications notifications(bus.watched, bus.watched);
  bus.sync();
  std::vector<WorkspaceEvent> events;
  auto subscription = notifications.subscribe([&](WorkspaceEvent event) { events.push_back(event); });

  // Signals from one sender arrive in order, so the last one of each series shows the earlier ones came.
  bus.emitUnitNew("session-7.scope");
  bus.emitPrepareForSleep(true);
  bus.emitUnitNew("app-gnome-com.openai.codex-4242.scope");
  bus.emitPrepareForSleep(false);
  ASSERT_TRUE(runMainLoopUntil([&] { return events.size() >= 2; }));
  EXPECT_EQ(events, (std::vector{WorkspaceEvent::launched, WorkspaceEvent::woke}));

  // After unsubscribing nothing reaches the handler; a second subscriber still hears.
  subscription.reset();
  int later = 0;
  auto other = notifications.subscribe([&](WorkspaceEvent) { ++later; });
  bus.emitUnitNew("app-com.openai.chat@1.service");
  ASSERT_TRUE(runMainLoopUntil([&] { return later == 1; }));
  EXPECT_EQ(events.size(), 2u);
}

TEST(LinuxWorkspaceNotifications, IgnoresSignalsFromOtherSenders) {
  PrivateBus bus;
  bus.own("org.example.impostor");
  LinuxWorkspaceNotifications notifications(bus.watched, nullptr);
  bus.sync();
  std::vector<WorkspaceEvent> events;
  auto subscription = notifications.subscribe([&](WorkspaceEvent event) { events.push_back(event); });
  bus.emitUnitNew("app-gnome-com.openai.codex-1.scope");
  // Fence: the watched connection's own call comes back only after the daemon routed the signal.
  bus.own("org.freedesktop.systemd1");
  bus.emitUnitNew("app-gnome-com.openai.codex-2.scope");
  ASSERT_TRUE(runMainLoopUntil([&] { return !events.empty(); }));
  testing::runReadyMainLoopSources();
  EXPECT_EQ(events.size(), 1u);
}

class Child {
 public:
  Child() {
    const gchar* argv[] = {"sleep", "1000", nullptr};
    EXPECT_TRUE(g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                              static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                              nullptr, nullptr, &pid, nullptr));
  }
  ~Child() {
    end();
    waitpid(pid, nullptr, 0);
  }
  void end() { kill(pid, SIGKILL); }
  ApplicationSnapshot snapshot() const {
    return {pid, "com.openai.codex", Date(std::chrono::seconds(1000 + pid))};
  }
  GPid pid = 0;
};

TEST(LinuxWorkspaceNotifications, ReportsTheEndOfFollowedProcessesOnce) {
  LinuxWorkspaceNotifications notifications(nullptr, nullptr);
  int terminated = 0;
  auto subscription = notifications.subscribe([&](WorkspaceEvent event) {
    EXPECT_EQ(event, WorkspaceEvent::terminated);
    ++terminated;
  });
  Child followed, unfollowed, fence;
  const std::vector<ApplicationSnapshot> both = {followed.snapshot(), unfollowed.snapshot()};
  notifications.followProcesses(both);
  notifications.followProcesses(both);  // following again adds nothing
  const std::vector<ApplicationSnapshot> one = {followed.snapshot()};
  notifications.followProcesses(one);  // the other is no longer followed

  unfollowed.end();
  followed.end();
  ASSERT_TRUE(runMainLoopUntil([&] { return terminated >= 1; }));

  // The ended process is not reaped yet and still listed: it must not be reported again.
  const std::vector<ApplicationSnapshot> again = {followed.snapshot(), fence.snapshot()};
  notifications.followProcesses(again);
  fence.end();
  ASSERT_TRUE(runMainLoopUntil([&] { return terminated >= 2; }));
  testing::runReadyMainLoopSources();
  EXPECT_EQ(terminated, 2);
}

TEST(LinuxWorkspaceNotifications, ReportsAProcessThatEndedBeforeItWasFollowed) {
  LinuxWorkspaceNotifications notifications(nullptr, nullptr);
  int terminated = 0;
  auto subscription = notifications.subscribe([&](WorkspaceEvent event) {
    EXPECT_EQ(event, WorkspaceEvent::terminated);
    ++terminated;
  });
  ApplicationSnapshot gone;
  {
    Child child;
    gone = child.snapshot();
  }  // killed and reaped: listed a moment ago, gone now
  const std::vector<ApplicationSnapshot> listed = {gone};
  notifications.followProcesses(listed);
  ASSERT_TRUE(runMainLoopUntil([&] { return terminated >= 1; }));
  testing::runReadyMainLoopSources();
  EXPECT_EQ(terminated, 1);
}

TEST(LinuxWorkspaceNotifications, ReportEveryChangeOnlyWithExecNotificationsAndEveryProcessFollowed) {
  LinuxWorkspaceNotifications notifications(nullptr, nullptr);
  // Launches outside app units would go unseen: a kept listing must not be trusted.
  EXPECT_FALSE(notifications.reportsEveryChange());
  // The kernel's process connector needs privileges that a desktop session usually lacks.
  const bool executions = notifications.followExecutions([](std::int32_t) { return false; });
  EXPECT_EQ(notifications.reportsEveryChange(), executions);
  Child followed;
  const std::vector<ApplicationSnapshot> listed = {followed.snapshot()};
  notifications.followProcesses(listed);
  EXPECT_EQ(notifications.reportsEveryChange(), executions);
}

// Outside the initial PID namespace the kernel takes the connector's listen request and sends nothing;
// a socket that looked open there would claim that every launch is heard.
TEST(ExecEventSocket, IsNotOpenedWhereTheKernelSendsNoEvents) {
  const int here = openExecEventSocket();
  if (here < 0) GTEST_SKIP() << "the kernel offers no process connector to this process";
  close(here);
  // Without GLib in the children: the test program may have threads of its own.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWPID) != 0) _exit(3);
    const pid_t inside = fork();  // the first process of the new namespace
    if (inside < 0) _exit(4);
    if (inside == 0) _exit(openExecEventSocket() < 0 ? 0 : 1);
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
    const int unfiltered = openExecEventSocket({.kernel = false, .socket = false});
    if (unfiltered < 0) GTEST_SKIP() << "the kernel offers no process connector to this process";
    if (!filters.socket && !kernelFiltersEvents()) continue;  // older kernels ignore the event set
    const int fd = openExecEventSocket(filters);
    ASSERT_GE(fd, 0);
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
    close(fd);
    close(unfiltered);
  }
}

}  // namespace
}  // namespace glowmark
