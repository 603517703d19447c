/*
 * Starts a GTestDBus daemon for each object and opens two separate connections to it, so the code
 * under test and the simulated services are distinct peers on the bus. `own` and `sync` block on a
 * round trip to the daemon, and `emit` flushes, so each returns only after the bus has its
 * message.
 */
#include "tests/support/PrivateBus.h"

#include <gtest/gtest.h>

namespace glowmark::testing {
namespace {

GDBusConnection* connect(GTestDBus* bus) {
  // These flags make the connection authenticate and register with the daemon, which gives it a
  // unique name; without that it could not own names or receive broadcast signals.
  return g_dbus_connection_new_for_address_sync(
      g_test_dbus_get_bus_address(bus),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

}  // namespace

PrivateBus::PrivateBus() {
  bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus_);
  watched = connect(bus_);
  services = connect(bus_);
  // A missing connection ends the whole test binary at once.
  if (watched == nullptr || services == nullptr) std::abort();
}

// The connections are released before the daemon is taken down.
PrivateBus::~PrivateBus() {
  g_object_unref(watched);
  g_object_unref(services);
  g_test_dbus_down(bus_);
  g_object_unref(bus_);
}

void PrivateBus::own(const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      services, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  // Only checks that a reply came; the RequestName result code is not inspected. A failed ASSERT
  // returns from `own` alone, not from the calling test.
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
}

void PrivateBus::sync() {
  // The daemon handles one connection's messages in order, so the GetId reply means everything
  // `watched` sent earlier has been processed.
  GVariant* reply = g_dbus_connection_call_sync(watched, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
}

void PrivateBus::emit(const char* path, const char* interface, const char* member, GVariant* parameters) {
  // A null destination broadcasts the signal to every matching subscriber.
  ASSERT_TRUE(g_dbus_connection_emit_signal(services, nullptr, path, interface, member, parameters, nullptr));
  g_dbus_connection_flush_sync(services, nullptr, nullptr);
}

void PrivateBus::emitUnitNew(const char* unit) {
  // The unit's object path is the same whatever `unit` is.
  emit("/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "UnitNew",
       g_variant_new("(so)", unit, "/org/freedesktop/systemd1/unit/x"));
}

void PrivateBus::emitPrepareForSleep(bool sleeping) {
  emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
       g_variant_new("(b)", sleeping));
}

}  // namespace glowmark::testing
