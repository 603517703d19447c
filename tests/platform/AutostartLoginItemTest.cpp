/*
 * Tests AutostartLoginItem, which reports, registers and unregisters an autostart desktop entry
 * for a program. The helpers read a written entry back through GLib's key-file and shell-argument
 * parsers and through GIO's desktop app info, and resolve its command under PATH, the way a
 * desktop session would start it. That lets the tests check what would actually run, not just the
 * file text. Cases cover the status read from an entry and from its program's existence, quoting
 * of odd program names, the choice between a bare command and a path, replacing an entry under the
 * older file name, status kept between inotify events, and reported failures.
 */
#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/LoginItem.h"
#include "platform/linux/files/InotifyFileWatcher.h"
#include "platform/linux/settings/AutostartLoginItem.h"
#include "tests/support/FileContents.h"
#include "tests/support/RunMainLoop.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

namespace fs = std::filesystem;

using testing::writeFile;

// The argument vector a desktop would run for the entry's Exec line.
std::vector<std::string> launchedArguments(const fs::path& entry) {
  // Parses the entry as a key file and splits its Exec line into arguments. Any failure leaves an
  // empty vector.
  GKeyFile* keyFile = g_key_file_new();
  EXPECT_TRUE(g_key_file_load_from_file(keyFile, entry.c_str(), G_KEY_FILE_NONE, nullptr));
  gchar* exec = g_key_file_get_string(keyFile, G_KEY_FILE_DESKTOP_GROUP, "Exec", nullptr);
  g_key_file_free(keyFile);
  // A missing Exec key gives an empty line, which yields no arguments.
  std::string line = exec != nullptr ? exec : "";
  g_free(exec);
  // "%%" is the only field code our line may hold; it stands for one "%".
  for (std::size_t at = line.find("%%"); at != std::string::npos; at = line.find("%%", at + 1)) {
    // Removes one "%" of the pair and searches again from the next index. "%%%%" first becomes
    // "%%%", then "%%", one "%" per pair.
    line.erase(at, 1);
  }
  gchar** argv = nullptr;
  std::vector<std::string> arguments;
  // Uses shell quoting rules, so an argument that was quoted comes back as one element.
  if (g_shell_parse_argv(line.c_str(), nullptr, &argv, nullptr)) {
    for (gchar** argument = argv; *argument != nullptr; ++argument) arguments.emplace_back(*argument);
    g_strfreev(argv);
  }
  return arguments;
}

// Reads one string key from the Desktop Entry group. A load failure or a missing key gives an
// empty string.
std::string stringKey(const fs::path& entry, const char* key) {
  GKeyFile* keyFile = g_key_file_new();
  gchar* value = g_key_file_load_from_file(keyFile, entry.c_str(), G_KEY_FILE_NONE, nullptr)
                     ? g_key_file_get_string(keyFile, G_KEY_FILE_DESKTOP_GROUP, key, nullptr)
                     : nullptr;
  g_key_file_free(keyFile);
  std::string text = value != nullptr ? value : "";
  g_free(value);
  return text;
}

// The file a desktop would start for the entry: GIO must accept it, and its command is looked up in PATH
// unless it is a path. Empty when GIO rejects the entry or nothing is found.
fs::path startedProgram(const fs::path& entry) {
  // GIO refuses entries it will not launch; the object is only needed for that verdict.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) return {};
  g_object_unref(info);
  const std::vector<std::string> arguments = launchedArguments(entry);
  if (arguments.empty()) return {};
  // A path is checked as it stands; a bare name is looked up in the current PATH.
  gchar* found = g_find_program_in_path(arguments.front().c_str());
  fs::path program = found != nullptr ? found : "";
  g_free(found);
  return program;
}

// Each row gives the entry text (or none), whether the item knows its own executable, and the
// expected status.
TEST(AutostartLoginItem, ReportsTheStatusOfWhatIsOnDisk) {
  const struct {
    const char* name;
    std::optional<std::string> entry;
    bool executableKnown;
    LoginItemStatus expected;
  } cases[] = {
      {"no entry", std::nullopt, true, LoginItemStatus::notRegistered},
      {"valid entry", "[Desktop Entry]\nType=Application\nName=Glowmark\nExec=/bin/sh\n", true,
       LoginItemStatus::enabled},
      {"hidden entry", "[Desktop Entry]\nType=Application\nExec=/bin/sh\nHidden=true\n", true,
       LoginItemStatus::notRegistered},
      {"hidden set to false", "[Desktop Entry]\nExec=/bin/sh\nHidden=false\n", true,
       LoginItemStatus::enabled},
      {"turned off by the desktop", "[Desktop Entry]\nExec=/bin/sh\nX-GNOME-Autostart-enabled=false\n", true,
       LoginItemStatus::notRegistered},
      {"turned on by the desktop", "[Desktop Entry]\nExec=/bin/sh\nX-GNOME-Autostart-enabled=true\n", true,
       LoginItemStatus::enabled},
      {"bare command on PATH", "[Desktop Entry]\nExec=sh\n", true, LoginItemStatus::enabled},
      {"program gone", "[Desktop Entry]\nExec=\"/nonexistent/glowmark\"\n", true,
       LoginItemStatus::notRegistered},
      {"bare command not on PATH", "[Desktop Entry]\nExec=glowmark-nowhere-to-be-found\n", true,
       LoginItemStatus::notRegistered},
      {"program is a folder", "[Desktop Entry]\nExec=/usr\n", true, LoginItemStatus::notRegistered},
      {"no Exec", "[Desktop Entry]\nName=Glowmark\n", true, LoginItemStatus::notRegistered},
      {"empty program", "[Desktop Entry]\nExec=\"\"\n", true, LoginItemStatus::notRegistered},
      {"corrupt entry", "this is not = a [desktop entry\n", true, LoginItemStatus::notRegistered},
      {"another group only", "[Something]\nExec=/bin/sh\n", true, LoginItemStatus::notRegistered},
      {"unknown executable", "[Desktop Entry]\nExec=/bin/sh\n", false, LoginItemStatus::notFound},
  };
  // Each case gets its own temporary folder, so no entry carries over.
  for (const auto& c : cases) {
    testing::TempFolder temp;
    const fs::path entry = temp.path() / "autostart" / "glowmark.desktop";
    // With no entry text, no file is written.
    if (c.entry) writeFile(entry, *c.entry);
    // Without a known executable the status is notFound, even when a valid entry exists.
    AutostartLoginItem item(entry,
                            c.executableKnown ? std::optional<fs::path>("/usr/bin/glowmark") : std::nullopt);
    EXPECT_EQ(item.status(), c.expected) << c.name;
  }
}

TEST(AutostartLoginItem, RegistersAnEntryThatRunsExactlyTheProgram) {
  // Names with quotes, shell metacharacters and desktop field codes. Each must reach the program
  // path unchanged.
  for (const std::string name : {"glowmark", "my \"odd\" $HOME `x` \\ app;rm -rf ~", "100% %u %f"}) {
    testing::TempFolder temp;
    const fs::path program = temp.path() / "bin dir" / name;
    const fs::path entry = temp.path() / "config" / "autostart" / "glowmark.desktop";
    // GIO only accepts entries whose program exists.
    writeFile(program, "#!/bin/sh\n");
    // Owner read, write and execute, so the script counts as a program.
    fs::permissions(program, fs::perms::owner_all);
    AutostartLoginItem item(entry, program);
    ASSERT_EQ(item.registerItem(), std::nullopt) << name;
    EXPECT_EQ(item.status(), LoginItemStatus::enabled) << name;
    // Exactly one argument, equal to the full path, shows that the quoting survived both parsers.
    EXPECT_EQ(launchedArguments(entry), std::vector<std::string>{program.string()}) << name;
    // TryExec names the same program, so a session skips the entry once that program is gone.
    EXPECT_EQ(stringKey(entry, "TryExec"), program.string()) << name;
    // GIO, which desktops use to start autostart entries, accepts it as well. (It tests that the program
    // exists before it undoes "%%", so a path with "%" is left to the check above.)
    if (name.find('%') == std::string::npos) {
      GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
      EXPECT_NE(info, nullptr) << name;
      if (info != nullptr) g_object_unref(info);
    }

    // Unregistering deletes the file and the status returns to notRegistered.
    ASSERT_EQ(item.unregisterItem(), std::nullopt) << name;
    EXPECT_FALSE(fs::exists(entry)) << name;
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered) << name;
  }
}

TEST(AutostartLoginItem, AnEntryTheDesktopTurnedOffIsRegisteredAgainWithOneToggle) {
  testing::TempFolder temp;
  const fs::path program = temp.path() / "bin" / "glowmark";
  writeFile(program, "#!/bin/sh\n");
  fs::permissions(program, fs::perms::owner_all);
  const fs::path entry = temp.path() / "autostart" / "glowmark.desktop";
  // An entry the desktop turned off, with a different Exec.
  writeFile(entry, "[Desktop Entry]\nType=Application\nExec=/bin/sh\nX-GNOME-Autostart-enabled=false\n");
  AutostartLoginItem item(entry, program);
  ASSERT_EQ(item.status(), LoginItemStatus::notRegistered);
  ASSERT_EQ(item.registerItem(), std::nullopt);
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
  // Registering rewrites the entry, and the key that turned it off is not carried over.
  EXPECT_EQ(testing::fileContents(entry).find("X-GNOME-Autostart-enabled"), std::string::npos);
}

TEST(AutostartLoginItem, NamesTheBareCommandOnlyForTheInstalledProgramThatPathFinds) {
  testing::TempFolder temp;
  const fs::path root = temp.path();
  // Three copies of the program: the installed one, a build, and another on a different folder.
  for (const char* folder : {"usr/bin", "build/app", "other/bin"}) {
    writeFile(root / folder / "glowmark", "#!/bin/sh\n");
    fs::permissions(root / folder / "glowmark", fs::perms::owner_all);
  }
  fs::create_directories(root / "empty");
  // Merged /usr: the same folder under a second name.
  fs::create_directory_symlink(root / "usr" / "bin", root / "bin");
  // The installed location the item is told about in most cases.
  const fs::path installed = root / "usr/bin/glowmark";
  const fs::path build = root / "build/app/glowmark";
  const std::string bare = "glowmark";

  const struct {
    const char* name;
    fs::path program;
    std::optional<fs::path> installed;
    std::string path;
    std::string expected;
  } cases[] = {
      {"installed, on PATH", installed, installed, (root / "usr/bin").string(), bare},
      {"installed, found through another name of its folder", installed, root / "bin/glowmark",
       (root / "bin").string(), bare},
      {"installed, PATH does not reach it", installed, installed, (root / "empty").string(), installed},
      {"installed, PATH finds another one first", installed, installed,
       (root / "other/bin").string() + ":" + (root / "usr/bin").string(), installed},
      {"a build folder, itself first on PATH", build, installed,
       (root / "build/app").string() + ":" + (root / "usr/bin").string(), build},
      {"no install location", installed, std::nullopt, (root / "usr/bin").string(), installed},
  };
  for (const auto& c : cases) {
    // PATH is set for this case and restored when the case ends.
    testing::ScopedEnvironment environment{{"PATH", c.path}};
    const fs::path entry = root / "config" / "autostart" / "local.glowmark.Glowmark.desktop";
    // The third argument is where the program is installed; nullopt means no install location is
    // known.
    AutostartLoginItem item(entry, c.program, c.installed);
    ASSERT_EQ(item.registerItem(), std::nullopt) << c.name;
    EXPECT_EQ(launchedArguments(entry), std::vector<std::string>{c.expected}) << c.name;
    // The session skips the entry once that program is gone.
    EXPECT_EQ(stringKey(entry, "TryExec"), c.expected) << c.name;
    // What a desktop does with it, under the same PATH.
    EXPECT_TRUE(fs::equivalent(startedProgram(entry), c.program)) << c.name;
  }
}

TEST(AutostartLoginItem, AnEntryOfAnEarlierVersionCountsUntilItIsReplaced) {
  // Read on every call, and kept while file events say nothing changed: both must answer alike.
  for (const std::shared_ptr<FileWatcher>& watcher :
       {std::shared_ptr<FileWatcher>(), makeInotifyFileWatcher()}) {
    // Each watcher choice gets its own folder, program and entries.
    testing::TempFolder temp;
    const fs::path program = temp.path() / "bin" / "glowmark";
    writeFile(program, "#!/bin/sh\n");
    fs::permissions(program, fs::perms::owner_all);
    // The older file name; entry is the name the item writes.
    const fs::path legacy = temp.path() / "autostart" / "glowmark.desktop";
    const fs::path entry = temp.path() / "autostart" / "local.glowmark.Glowmark.desktop";
    writeFile(legacy, "[Desktop Entry]\nType=Application\nExec=/bin/sh\n");
    AutostartLoginItem item(entry, program, std::nullopt, watcher);
    // Only the older entry exists, and it already counts as enabled.
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);

    // Turning it off removes the old entry; turning it on writes only the new one.
    ASSERT_EQ(item.unregisterItem(), std::nullopt);
    // Unregistering removes the entry under the older name too.
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    writeFile(legacy, "[Desktop Entry]\nType=Application\nExec=/bin/sh\n");
    ASSERT_EQ(item.registerItem(), std::nullopt);
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);

    // An old file the user turned off, or one that is not an entry, is left as it is.
    const std::string off = "[Desktop Entry]\nExec=/bin/sh\nHidden=true\n";
    writeFile(legacy, off);
    ASSERT_EQ(item.registerItem(), std::nullopt);
    // Registering writes the new entry and leaves the turned-off old file byte for byte.
    EXPECT_EQ(testing::fileContents(legacy), off);
  }
}

// Changed by hand while the program runs: the status read before is kept (not read again) until a file
// event of the autostart folder, an entry or the program arrives, and then the new one shows.
TEST(AutostartLoginItem, WithAWatcherTheStatusIsKeptUntilAFileEventSaysItMayHaveChanged) {
  struct Files {
    fs::path entry, legacy, program;
  };
  const auto entryFor = [](const fs::path& program) {
    // Builds the Exec line with the same quoting function the item uses.
    return "[Desktop Entry]\nType=Application\nName=Glowmark\nExec=" + desktopEntryExec(program) + "\n";
  };
  // Writes a sibling file and renames it over the entry, so the change arrives as a rename, not an
  // in-place write.
  const auto replace = [](const fs::path& file, const std::string& text) {
    writeFile(file.string() + ".new", text);
    fs::rename(file.string() + ".new", file);
  };
  const struct {
    const char* name;
    bool entryThere;
    bool programThere;
    std::function<void(const Files&)> edit;
    LoginItemStatus before;
    LoginItemStatus after;
  } cases[] = {
      {"entry removed", true, true, [](const Files& f) { fs::remove(f.entry); }, LoginItemStatus::enabled,
       LoginItemStatus::notRegistered},
      {"turned off in place", true, true,
       [](const Files& f) { std::ofstream(f.entry, std::ios::app) << "X-GNOME-Autostart-enabled=false\n"; },
       LoginItemStatus::enabled, LoginItemStatus::notRegistered},
      {"hidden by a rename", true, true,
       [&](const Files& f) { replace(f.entry, entryFor(f.program) + "Hidden=true\n"); },
       LoginItemStatus::enabled, LoginItemStatus::notRegistered},
      {"program removed", true, true, [](const Files& f) { fs::remove(f.program); }, LoginItemStatus::enabled,
       LoginItemStatus::notRegistered},
      {"entry written", false, true, [&](const Files& f) { writeFile(f.entry, entryFor(f.program)); },
       LoginItemStatus::notRegistered, LoginItemStatus::enabled},
      {"program put back", true, false, [](const Files& f) { writeFile(f.program, "#!/bin/sh\n"); },
       LoginItemStatus::notRegistered, LoginItemStatus::enabled},
      {"earlier version's entry written", false, true,
       [&](const Files& f) { writeFile(f.legacy, entryFor(f.program)); }, LoginItemStatus::notRegistered,
       LoginItemStatus::enabled},
  };
  for (const auto& c : cases) {
    testing::TempFolder temp;
    const Files files{temp.path() / "autostart" / "local.glowmark.Glowmark.desktop",
                      temp.path() / "autostart" / "glowmark.desktop", temp.path() / "bin" / "glowmark"};
    fs::create_directories(files.entry.parent_path());
    fs::create_directories(files.program.parent_path());
    if (c.programThere) writeFile(files.program, "#!/bin/sh\n");
    if (c.entryThere) writeFile(files.entry, entryFor(files.program));
    const std::shared_ptr<FileWatcher> watcher = makeInotifyFileWatcher();
    ASSERT_NE(watcher, nullptr);
    // The entry's Exec names files.program, so removing or restoring that file changes the status.
    const AutostartLoginItem item(files.entry, fs::path("/usr/bin/glowmark"), std::nullopt, watcher);
    EXPECT_EQ(item.status(), c.before) << c.name;
    c.edit(files);
    // No event has been delivered yet: the status is the one kept.
    EXPECT_EQ(item.status(), c.before) << c.name;
    // Runs the main loop until the inotify event is handled and the new status is read.
    EXPECT_TRUE(testing::runMainLoopUntil([&] { return item.status() == c.after; })) << c.name;
  }
}

TEST(AutostartLoginItem, FailuresComeBackAsReadableDescriptions) {
  testing::TempFolder temp;
  // A plain file where the autostart folder should be.
  writeFile(temp.path() / "autostart", "not a folder");
  AutostartLoginItem blocked(temp.path() / "autostart" / "glowmark.desktop", fs::path("/usr/bin/glowmark"));
  const std::optional<std::string> error = blocked.registerItem();
  ASSERT_TRUE(error.has_value());
  // The message names the autostart folder it could not use.
  EXPECT_NE(error->find("autostart"), std::string::npos) << *error;

  AutostartLoginItem unknown(temp.path() / "other" / "glowmark.desktop", std::nullopt);
  // Without its executable the item refuses and returns this fixed message.
  EXPECT_EQ(unknown.registerItem(), "The program's own executable could not be found.");
  // The failure happens before any folder is created.
  EXPECT_FALSE(fs::exists(temp.path() / "other"));
}

TEST(AutostartLoginItem, NeverRemovesAnEntryItCannotRead) {
  testing::TempFolder temp;
  const fs::path entry = temp.path() / "autostart" / "glowmark.desktop";
  const std::string corrupt = "[Desktop Entry\nExec=/bin/sh\n";
  writeFile(entry, corrupt);
  AutostartLoginItem item(entry, fs::path("/usr/bin/glowmark"));
  // An unparsable entry cannot be confirmed as the item's own, so unregistering reports no error
  // and leaves the file as written.
  EXPECT_EQ(item.unregisterItem(), std::nullopt);
  EXPECT_EQ(testing::fileContents(entry), corrupt);
}

TEST(AutostartLoginItem, FindsItsOwnExecutable) {
  const std::optional<fs::path> executable = AutostartLoginItem::ownExecutable();
  ASSERT_TRUE(executable.has_value());
  // The path found must be the same file as this test's running executable.
  EXPECT_TRUE(fs::equivalent(*executable, "/proc/self/exe"));
}

}  // namespace
}  // namespace glowmark
