#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "platform/UserDefaults.h"
#include "platform/linux/files/InotifyFileWatcher.h"
#include "tests/support/FileContents.h"
#include "tests/support/RunMainLoop.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

namespace fs = std::filesystem;

using testing::writeFile;

TEST(UserDefaults, StoresBooleansAndKeepsEverythingElseInTheFile) {
  testing::TempFolder temp;
  const fs::path file = temp.path() / "config" / "glowmark" / "defaults";
  UserDefaults defaults(file);
  EXPECT_EQ(defaults.boolean("completionSound"), std::nullopt);
  EXPECT_FALSE(defaults.contains("launchAtLogin"));
  EXPECT_FALSE(defaults.booleanOrFalse("completionSound"));

  ASSERT_EQ(defaults.setBoolean("completionSound", true), std::nullopt);
  UserDefaults updates(file, "Updates");
  ASSERT_EQ(updates.setBoolean("automaticChecks", true), std::nullopt);
  ASSERT_EQ(defaults.setBoolean("launchAtLogin", false), std::nullopt);

  // A fresh reader sees every value, each in its own group.
  UserDefaults again(file);
  EXPECT_EQ(again.boolean("completionSound"), true);
  EXPECT_EQ(again.boolean("launchAtLogin"), false);
  EXPECT_TRUE(again.contains("launchAtLogin"));
  EXPECT_FALSE(again.contains("automaticChecks"));
  EXPECT_EQ(updates.boolean("automaticChecks"), true);
  // Only the file itself is in its folder: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(UserDefaults, AValueThatIsNoBooleanReadsAsAbsentButIsPresent) {
  testing::TempFolder temp;
  const fs::path file = temp.path() / "defaults";
  writeFile(file, "[Glowmark]\ncompletionSound=maybe\nlaunchAtLogin=\n");
  UserDefaults defaults(file);
  EXPECT_EQ(defaults.boolean("completionSound"), std::nullopt);
  EXPECT_TRUE(defaults.contains("launchAtLogin"));
}

// Reading afresh on every call, and keeping what was read while file events say nothing changed: the two
// must read and write alike.
std::vector<std::shared_ptr<FileWatcher>> bothWays() {
  return {nullptr, makeInotifyFileWatcher()};
}

TEST(UserDefaults, ABrokenFileReadsAsEmptyAndReadingLeavesItAlone) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"no group", "completionSound=true\n"},
      {"binary", std::string("\x7f"
                             "ELF\x01\x00\xff\xfe[Glowmark]\n",
                             14)},
      {"unterminated group", "[Glowmark\ncompletionSound=true\n"},
  };
  for (const auto& c : cases)
    for (const auto& watcher : bothWays()) {
      testing::TempFolder temp;
      const fs::path file = temp.path() / "defaults";
      writeFile(file, c.text);
      UserDefaults defaults(file, "Glowmark", watcher);
      EXPECT_EQ(defaults.boolean("completionSound"), std::nullopt) << c.name;
      EXPECT_FALSE(defaults.contains("completionSound")) << c.name;
      EXPECT_EQ(testing::fileContents(file), c.text) << c.name;
      // Storing a value is the user's explicit change: it replaces what could not be parsed, which is kept.
      ASSERT_EQ(defaults.setBoolean("completionSound", true), std::nullopt) << c.name;
      EXPECT_EQ(defaults.boolean("completionSound"), true) << c.name;
      EXPECT_EQ(testing::fileContents(temp.path() / "defaults.unreadable"), c.text) << c.name;
    }
}

TEST(UserDefaults, OneBadLineLosesNoOtherSetting) {
  for (const auto& watcher : bothWays()) {
    testing::TempFolder temp;
    const fs::path file = temp.path() / "defaults";
    const std::string text =
        "[Glowmark]\ncompletionSound=true\nthis line is no setting\nlaunchAtLogin=true\n"
        "[Updates]\nautomaticChecks=true\n[broken\n";
    writeFile(file, text);
    UserDefaults defaults(file, "Glowmark", watcher);
    UserDefaults updates = defaults.withGroup("Updates");
    EXPECT_EQ(defaults.boolean("completionSound"), true);
    EXPECT_TRUE(defaults.contains("launchAtLogin"));
    EXPECT_EQ(updates.boolean("automaticChecks"), true);
    EXPECT_EQ(testing::fileContents(file), text);

    ASSERT_EQ(updates.setBoolean("automaticDownloads", true), std::nullopt);
    EXPECT_EQ(testing::fileContents(temp.path() / "defaults.unreadable"), text);
    UserDefaults again(file);
    EXPECT_EQ(again.boolean("completionSound"), true);
    EXPECT_TRUE(again.contains("launchAtLogin"));
    EXPECT_EQ(updates.boolean("automaticChecks"), true);
    EXPECT_EQ(updates.boolean("automaticDownloads"), true);
  }
}

// What is missing from a file that exists but cannot be read whole is unknown, not unset; the readable
// lines still count. Writing over it keeps the old file beside, and that copy keeps telling of the loss.
TEST(UserDefaults, AFileNotReadWholeMayHaveLostValues) {
  const struct {
    const char* name;
    std::string text;  // empty: no file
    bool lost;
    std::optional<bool> sound;
  } cases[] = {
      {"no file", "", false, std::nullopt},
      {"whole", "[Glowmark]\ncompletionSound=true\n", false, true},
      {"header typo", "[Glowmark\nlaunchAtLogin=false\ncompletionSound=true\n", true, std::nullopt},
      {"truncated", "[Glowmark]\ncompletionSound=true\nlaunchAtLog", true, true},
      // Another encoding in which the settings' own lines are still the same bytes: nothing is lost.
      {"Latin-1", "[Glowmark]\ncompletionSound=true\ntitle=f\xfcr mich\n", false, true},
      {"UTF-16", std::string("\xff\xfe[\0G\0l\0o\0w\0m\0a\0r\0k\0]\0\n\0", 24), true, std::nullopt},
  };
  for (const auto& c : cases)
    for (const auto& watcher : bothWays()) {
      testing::TempFolder temp;
      const fs::path file = temp.path() / "defaults";
      if (!c.text.empty()) writeFile(file, c.text);
      UserDefaults defaults(file, "Glowmark", watcher);
      EXPECT_EQ(defaults.mayHaveLostValues(), c.lost) << c.name;
      EXPECT_EQ(defaults.boolean("completionSound"), c.sound) << c.name;
      EXPECT_FALSE(defaults.contains("launchAtLogin")) << c.name;
      if (!c.text.empty()) {
        EXPECT_EQ(testing::fileContents(file), c.text) << c.name;
      }

      ASSERT_EQ(defaults.setBoolean("notifyWhenWaiting", true), std::nullopt) << c.name;
      EXPECT_EQ(defaults.mayHaveLostValues(), c.lost) << c.name;
      EXPECT_EQ(UserDefaults(file).mayHaveLostValues(), c.lost) << c.name;
      EXPECT_EQ(defaults.boolean("completionSound"), c.sound) << c.name;
      if (c.lost) {
        EXPECT_EQ(testing::fileContents(temp.path() / "defaults.unreadable"), c.text) << c.name;
      }
    }
  // A file that cannot be opened at all.
  testing::TempFolder temp;
  fs::create_directories(temp.path() / "defaults");
  EXPECT_TRUE(UserDefaults(temp.path() / "defaults").mayHaveLostValues());
}

TEST(UserDefaults, AFileThatCannotBeReadIsNeverReplaced) {
  testing::TempFolder temp;
  const fs::path file = temp.path() / "defaults";
  fs::create_directories(file / "keep");
  UserDefaults defaults(file);
  EXPECT_EQ(defaults.boolean("completionSound"), std::nullopt);
  const std::optional<std::string> error = defaults.setBoolean("completionSound", true);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find(file.string()), std::string::npos) << *error;
  EXPECT_TRUE(fs::is_directory(file / "keep"));
}

// A hand edit while the program runs: what was read before is kept (not read again) until the edit's
// file event arrives, and then the new value shows.
TEST(UserDefaults, WithAWatcherAValueIsKeptUntilAFileEventSaysItMayHaveChanged) {
  const std::string off = "[Glowmark]\ncompletionSound=false\n";
  const std::string on = "[Glowmark]\ncompletionSound=true\n";
  const struct {
    const char* name;
    bool folderThere;
    std::optional<std::string> text;
    std::function<void(const fs::path&)> edit;
    std::optional<bool> before;
    std::optional<bool> after;
  } cases[] = {
      {"written in place", true, off,
       [&](const fs::path& file) { std::ofstream(file, std::ios::binary | std::ios::trunc) << on; }, false,
       true},
      {"replaced by a rename", true, off,
       [&](const fs::path& file) {
         writeFile(file.string() + ".new", on);
         fs::rename(file.string() + ".new", file);
       },
       false, true},
      {"removed", true, on, [](const fs::path& file) { fs::remove(file); }, true, std::nullopt},
      {"broken", true, on,
       [](const fs::path& file) { writeFile(file, "[Glowmark\ncompletionSound=false\n"); }, true,
       std::nullopt},
      {"created", true, std::nullopt, [&](const fs::path& file) { writeFile(file, on); }, std::nullopt, true},
      {"created with its folder", false, std::nullopt, [&](const fs::path& file) { writeFile(file, on); },
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    testing::TempFolder temp;
    const fs::path folder = temp.path() / "config" / "glowmark";
    fs::create_directories(c.folderThere ? folder : folder.parent_path());
    const fs::path file = folder / "defaults";
    if (c.text) writeFile(file, *c.text);
    const std::shared_ptr<FileWatcher> watcher = makeInotifyFileWatcher();
    ASSERT_NE(watcher, nullptr);
    UserDefaults defaults(file, "Glowmark", watcher);
    EXPECT_EQ(defaults.boolean("completionSound"), c.before) << c.name;
    c.edit(file);
    // No event has been delivered yet: the value is the one kept.
    EXPECT_EQ(defaults.boolean("completionSound"), c.before) << c.name;
    EXPECT_TRUE(testing::runMainLoopUntil([&] { return defaults.boolean("completionSound") == c.after; }))
        << c.name;
  }
}

// Writes go through a fresh read, never through what is kept, and every view of the file sees them at once.
TEST(UserDefaults, WithAWatcherOwnWritesShowAtOnceAndAnUnreportedEditIsNotWrittenOver) {
  testing::TempFolder temp;
  const fs::path file = temp.path() / "glowmark" / "defaults";
  writeFile(file, "[Glowmark]\ncompletionSound=false\n");
  UserDefaults defaults(file, "Glowmark", makeInotifyFileWatcher());
  const UserDefaults updates = defaults.withGroup("Updates");
  EXPECT_EQ(defaults.boolean("completionSound"), false);
  EXPECT_EQ(updates.boolean("automaticChecks"), std::nullopt);

  // Another process's write whose event has not arrived.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "[Glowmark]\ncompletionSound=true\n";
  UserDefaults updatesCopy = updates;
  ASSERT_EQ(updatesCopy.setBoolean("automaticChecks", true), std::nullopt);
  EXPECT_EQ(updates.boolean("automaticChecks"), true);
  EXPECT_EQ(defaults.boolean("completionSound"), true);
  const UserDefaults fresh(file);
  EXPECT_EQ(fresh.boolean("completionSound"), true);
  EXPECT_EQ(fresh.withGroup("Updates").boolean("automaticChecks"), true);
}

TEST(UserDefaults, TheStandardLocationFollowsXdgConfigHome) {
  testing::TempFolder temp;
  testing::ScopedEnvironment environment{{"XDG_CONFIG_HOME", temp.path().string()}};
  EXPECT_EQ(UserDefaults::standardLocation(), temp.path() / "glowmark" / "defaults");
  // A relative value is ignored, as the XDG rules say.
  environment.set("XDG_CONFIG_HOME", "relative/ignored");
  environment.set("HOME", temp.path().string());
  EXPECT_EQ(UserDefaults::standardLocation(), temp.path() / ".config" / "glowmark" / "defaults");
}

}  // namespace
}  // namespace glowmark
