#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/dbus/SessionBus.h"
#include "platform/linux/workspace/LinuxWorkspaceNotifications.h"
#include "tests/support/DbusDaemon.h"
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

// The session bus restarts at the same address: its return counts as a launch (units may have started
// unheard meanwhile), and the systemd manager of the new bus is heard.
TEST(LinuxWorkspaceNotifications, HearsUnitsAgainWhenTheSessionBusComesBack) {
  testing::DbusDaemon daemon(testing::DbusDaemon::Socket::fixed);
  ASSERT_TRUE(daemon.running());
  const auto bus = std::make_shared<SessionBus>(daemon.address());
  ASSERT_NE(bus->connection(), nullptr);
  LinuxWorkspaceNotifications notifications(nullptr, nullptr);
  notifications.followSession(*bus);
  std::vector<WorkspaceEvent> events;
  auto subscription = notifications.subscribe([&](WorkspaceEvent event) { events.push_back(event); });

  ASSERT_TRUE(daemon.restart());
  ASSERT_TRUE(runMainLoopUntil([&] { return !events.empty(); }));
  EXPECT_EQ(events, std::vector{WorkspaceEvent::launched});
  ASSERT_NE(bus->connection(), nullptr);
  // Fence: the daemon handles one connection's messages in order, so once this is answered it has the
  // match rule that the new connection sent first.
  ASSERT_TRUE(testing::callMethod(bus->connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetId", nullptr)
                  .ok());
  const GObjectPtr<GDBusConnection> systemd = daemon.connect();
  ASSERT_TRUE(testing::callMethod(systemd.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "RequestName",
                                  g_variant_new("(su)", "org.freedesktop.systemd1", 4u))
                  .ok());
  g_dbus_connection_emit_signal(
      systemd.get(), nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "UnitNew",
      g_variant_new("(so)", "app-gnome-com.openai.codex-7.scope", "/unit/x"), nullptr);
  ASSERT_TRUE(runMainLoopUntil([&] { return events.size() >= 2; }));
  EXPECT_EQ(events, (std::vector{WorkspaceEvent::launched, WorkspaceEvent::launched}));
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

}  // namespace
}  // namespace glowmark
