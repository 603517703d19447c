#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/linux/LinuxWorkspaceNotifications.h"
#include "tests/support/RunMainLoop.h"

namespace glowmark {
namespace {

using testing::runMainLoopUntil;

// A private dbus-daemon for one test, with a client connection for the code under test and one that
// plays the system services.
class PrivateBus {
 public:
  PrivateBus() {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    watched = connect();
    services = connect();
  }
  ~PrivateBus() {
    g_object_unref(watched);
    g_object_unref(services);
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  void own(const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        services, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
  }

  void emit(const char* path, const char* interface, const char* member, GVariant* parameters) {
    ASSERT_TRUE(
        g_dbus_connection_emit_signal(services, nullptr, path, interface, member, parameters, nullptr));
    g_dbus_connection_flush_sync(services, nullptr, nullptr);
  }

  GDBusConnection* watched = nullptr;
  GDBusConnection* services = nullptr;

 private:
  GDBusConnection* connect() {
    return g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus_),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  GTestDBus* bus_ = nullptr;
};

void emitUnitNew(PrivateBus& bus, const char* unit) {
  bus.emit("/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "UnitNew",
           g_variant_new("(so)", unit, "/org/freedesktop/systemd1/unit/x"));
}

void emitPrepareForSleep(PrivateBus& bus, bool sleeping) {
  bus.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
           g_variant_new("(b)", sleeping));
}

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
  std::vector<WorkspaceEvent> events;
  auto subscription = notifications.subscribe([&](WorkspaceEvent event) { events.push_back(event); });

  // Signals from one sender arrive in order, so the last one of each series shows the earlier ones came.
  emitUnitNew(bus, "session-7.scope");
  emitPrepareForSleep(bus, true);
  emitUnitNew(bus, "app-gnome-com.openai.codex-4242.scope");
  emitPrepareForSleep(bus, false);
  ASSERT_TRUE(runMainLoopUntil([&] { return events.size() >= 2; }));
  EXPECT_EQ(events, (std::vector{WorkspaceEvent::launched, WorkspaceEvent::woke}));

  // After unsubscribing nothing reaches the handler; a second subscriber still hears.
  subscription.reset();
  int later = 0;
  auto other = notifications.subscribe([&](WorkspaceEvent) { ++later; });
  emitUnitNew(bus, "app-com.openai.chat@1.service");
  ASSERT_TRUE(runMainLoopUntil([&] { return later == 1; }));
  EXPECT_EQ(events.size(), 2u);
}

TEST(LinuxWorkspaceNotifications, IgnoresSignalsFromOtherSenders) {
  PrivateBus bus;
  bus.own("org.example.impostor");
  LinuxWorkspaceNotifications notifications(bus.watched, nullptr);
  std::vector<WorkspaceEvent> events;
  auto subscription = notifications.subscribe([&](WorkspaceEvent event) { events.push_back(event); });
  emitUnitNew(bus, "app-gnome-com.openai.codex-1.scope");
  // Fence: the watched connection's own call comes back only after the daemon routed the signal.
  bus.own("org.freedesktop.systemd1");
  emitUnitNew(bus, "app-gnome-com.openai.codex-2.scope");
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

}  // namespace
}  // namespace glowmark
