/*
 * Checks that DesktopDoNotDisturb reports do-not-disturb from two sources: the Inhibited property
 * of whoever owns the notification server name on a private bus, and GNOME's show-banners key in
 * an in-memory GSettings backend. The test flips each switch, then runs the main loop until the
 * object's active() follows, since changes reach it only through loop callbacks. A server that
 * leaves the bus, no server at all, or no connection all read as off. GLib exposes
 * gsettingsbackend.h only when G_SETTINGS_ENABLE_BACKEND is defined before it is included.
 */
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>

#include "platform/linux/attention/DesktopDoNotDisturb.h"
#include "tests/support/DbusDaemon.h"
#include "tests/support/NotificationServer.h"
#include "tests/support/RunMainLoop.h"

namespace glowmark {
namespace {

// A private bus with a notification server of the test's own, and an in-memory settings backend, so the
// desktop's switches are real bus properties and real GSettings keys that the test flips.
class DoNotDisturbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Connecting needs the private daemon to be up; a failed start stops the test here.
    ASSERT_TRUE(bus_.running());
    client_ = bus_.connect();
    ASSERT_TRUE(client_);
    // A fresh memory backend starts every key at its schema default and never writes the user's
    // real settings.
    backend_ = g_memory_settings_backend_new();
  }
  // Each DesktopDoNotDisturb is a local of its test body, so it is gone before the backend is
  // released here.
  void TearDown() override { g_object_unref(backend_); }

  void setBanners(bool shown) {
    // The TRUE lets the lookup search parent schema sources as well.
    GSettingsSchema* schema = g_settings_schema_source_lookup(g_settings_schema_source_get_default(),
                                                              "org.gnome.desktop.notifications", TRUE);
    ASSERT_NE(schema, nullptr) << "gsettings-desktop-schemas is not installed";
    // Writes through a separate GSettings on the same backend, so dnd sees the change as an
    // outside change, and g_settings_sync flushes it.
    GSettings* other = g_settings_new_full(schema, backend_, nullptr);
    g_settings_set_boolean(other, "show-banners", shown ? TRUE : FALSE);
    g_settings_sync();
    g_object_unref(other);
    g_settings_schema_unref(schema);
  }

  testing::DbusDaemon bus_;
  GObjectPtr<GDBusConnection> client_;
  GSettingsBackend* backend_ = nullptr;
};

TEST_F(DoNotDisturbTest, FollowsTheNotificationServersInhibitedPropertyAndItsOwner) {
  // Held in a unique_ptr so the test can destroy the server midway and give up its bus name.
  auto server = std::make_unique<testing::NotificationServer>(bus_);
  ASSERT_TRUE(server->waitUntilOwned());
  server->setInhibited(true);
  // Null schema source and backend leave only the bus to watch.
  DesktopDoNotDisturb dnd(client_.get(), nullptr, nullptr);
  // The property is not read in the constructor, so it is off until the main loop delivers the
  // answer.
  EXPECT_FALSE(dnd.active()) << "nothing known before the server answered";
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return dnd.active(); })) << "read when the owner is seen";

  server->setInhibited(false);
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return !dnd.active(); })) << "the change signal turns it off";
  server->setInhibited(true);
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return dnd.active(); }));

  // Destroying the server releases its name, and the owner change must turn do-not-disturb off.
  server.reset();
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return !dnd.active(); }))
      << "a server that left holds nothing back";
}

TEST_F(DoNotDisturbTest, GnomesHiddenBannersAreDoNotDisturbAndNoAnswerIsOff) {
  // No notification server exists on this bus, so only the banners key can turn it on.
  DesktopDoNotDisturb dnd(client_.get(), g_settings_schema_source_get_default(), backend_);
  EXPECT_FALSE(dnd.active()) << "banners are shown by default; no notification server answers";
  setBanners(false);
  EXPECT_TRUE(testing::runMainLoopUntil([&] { return dnd.active(); }));
  setBanners(true);
  EXPECT_TRUE(testing::runMainLoopUntil([&] { return !dnd.active(); }));

  // With no connection, schema source or backend there is nothing to watch, and it stays off.
  DesktopDoNotDisturb noBus(nullptr, nullptr, nullptr);
  EXPECT_FALSE(noBus.active());
}

}  // namespace
}  // namespace glowmark
