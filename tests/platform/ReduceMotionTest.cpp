/*
 * Tests how GSettingsReduceMotion turns the desktop's "enable-animations" key into a
 * reduced-motion flag, which is on exactly when animations are off. Every setting is backed by an
 * in-memory backend, and a second GSettings on that same backend plays the desktop changing the
 * key. Change callbacks are delivered by running the test's private main context. Without the
 * interface schema, the flag stays off and a watch is still handed out. The define must come
 * before the include, or gsettingsbackend.h refuses to be included.
 */
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/linux/desktop/GSettingsReduceMotion.h"
#include "tests/support/MainContext.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

// Every test gets its own main context and an in-memory settings backend, so nothing touches the
// user's real settings and change notifications arrive on a loop the test runs.
class ReduceMotionTest : public ::testing::Test {
 protected:
  void SetUp() override { backend_ = g_memory_settings_backend_new(); }
  void TearDown() override { g_object_unref(backend_); }

  // What another program (the desktop's settings panel) would do.
  void setAnimations(bool enabled) {
    GSettingsSchema* schema = g_settings_schema_source_lookup(g_settings_schema_source_get_default(),
                                                              "org.gnome.desktop.interface", TRUE);
    ASSERT_NE(schema, nullptr) << "gsettings-desktop-schemas is not installed";
    // Sharing backend_ with the setting under test is what lets this write reach it.
    GSettings* other = g_settings_new_full(schema, backend_, nullptr);
    g_settings_set_boolean(other, "enable-animations", enabled);
    g_object_unref(other);
    g_settings_schema_unref(schema);
  }

  testing::PrivateMainContext loop_;
  GSettingsBackend* backend_ = nullptr;
};

TEST_F(ReduceMotionTest, FollowsTheDesktopsAnimationsKeyAndReportsChanges) {
  GSettingsReduceMotion setting(g_settings_schema_source_get_default(), backend_);
  EXPECT_FALSE(setting.enabled()) << "animations are on by default";

  int changes = 0;
  // The watch is held for the whole test so both changes below are counted.
  const std::unique_ptr<ReduceMotionWatch> watch = setting.watch([&] { ++changes; });
  setAnimations(false);
  // The change is only delivered once the loop runs, so the loop is driven until the first
  // callback arrives.
  ASSERT_TRUE(loop_.runUntil([&] { return changes >= 1; }));
  EXPECT_TRUE(setting.enabled());

  setAnimations(true);
  ASSERT_TRUE(loop_.runUntil([&] { return changes >= 2; }));
  EXPECT_FALSE(setting.enabled());
}

TEST_F(ReduceMotionTest, WithoutTheInterfaceSchemaMotionIsNeverReduced) {
  // A real schema source that holds some other schema only.
  testing::TempFolder folder;
  // The key name matches the real one but the schema id does not, so a lookup by key name alone
  // cannot pass this test.
  std::ofstream(folder.path() / "org.example.other.gschema.xml")
      << R"(<schemalist><schema id="org.example.other" path="/org/example/other/">
           <key name="enable-animations" type="b"><default>false</default></key></schema></schemalist>)";
  const std::string directory = folder.path().string();
  gchar* argv[] = {const_cast<gchar*>("glib-compile-schemas"), const_cast<gchar*>(directory.c_str()),
                   nullptr};
  gint status = -1;
  // Compiling writes gschemas.compiled into the folder, and the source built below reads only that
  // compiled file.
  ASSERT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                           &status, nullptr));
  ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr));
  GSettingsSchemaSource* other =
      g_settings_schema_source_new_from_directory(directory.c_str(), nullptr, TRUE, nullptr);
  ASSERT_NE(other, nullptr);

  // Covers both a source that lacks the schema and no source at all.
  for (GSettingsSchemaSource* source : {other, static_cast<GSettingsSchemaSource*>(nullptr)}) {
    GSettingsReduceMotion setting(source, backend_);
    EXPECT_FALSE(setting.enabled());
    // Even when nothing can ever change, callers still get a non-null watch to hold.
    EXPECT_NE(setting.watch([] {}), nullptr);
  }
  g_settings_schema_source_unref(other);
}

}  // namespace
}  // namespace glowmark
