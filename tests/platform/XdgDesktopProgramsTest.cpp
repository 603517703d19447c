/*
 * Tests how desktop entries become the executables that identify apps. entryProgramWords pulls
 * program words out of an entry's text, and resolveProgram turns a word into a canonical file
 * through a search path. readDesktopPrograms combines entries across application folders, with
 * earlier folders masking later ones, and identifierOfExecutable matches a running executable
 * against the result. DesktopProgramsWatch reads the folders again when they change and then calls
 * a change handler. Each layer is fed bad input to show that it contributes nothing instead of
 * failing, while good entries beside the bad ones still count.
 */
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
#include <stdexcept>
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

TEST(DesktopPrograms, MatchExecutablesByProgramAndInstallFolder) {
  // The third field decides the match. When it is true, any file directly in the program's folder
  // matches as well; when it is false, only the exact path does, as the chat cases below show.
  const DesktopPrograms programs = {{"com.openai.codex", "/usr/lib/chatgpt/chatgpt", true},
                                    {"com.openai.chat", "/usr/bin/chat", false}};
  // Only absolute paths match. A bare name and an empty string give nothing, as do subfolders, the
  // folder itself, and a sibling folder sharing the name prefix.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/usr/lib/chatgpt/chatgpt", "com.openai.codex"},
      {"/usr/lib/chatgpt/ChatGPT", "com.openai.codex"},            // the Electron executable beside it
      {"/usr/lib/chatgpt/ChatGPT (deleted)", "com.openai.codex"},  // replaced by an update while running
      {"/usr/lib/chatgpt/resources/codex", std::nullopt},          // the agent: not directly in the folder
      {"/usr/lib/chatgpt", std::nullopt},
      {"/usr/lib/chatgpt-beta/ChatGPT", std::nullopt},
      {"/usr/bin/chat", "com.openai.chat"},
      {"/usr/bin/chatty", std::nullopt},
      {"/usr/bin/python3", std::nullopt},
      {"chatgpt", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [executable, expected] : cases)
    EXPECT_EQ(identifierOfExecutable(programs, executable), expected) << executable;
}

TEST(DesktopPrograms, ProgramWordsOfEntries) {
  using Words = std::vector<std::string>;
  // The Exec program word is unquoted and unescaped (%% becomes %). The env wrapper and its
  // NAME=value words are skipped. TryExec is added only when it differs from the Exec word.
  const std::vector<std::pair<std::string, Words>> cases = {
      {"[Desktop Entry]\nExec=chatgpt %U\n", {"chatgpt"}},
      {"[Desktop Entry]\nExec=\"/opt/Chat GPT/chatgpt\" --flag %f\n", {"/opt/Chat GPT/chatgpt"}},
      {"[Desktop Entry]\nExec=env ELECTRON_OZONE=1 A=b /opt/ChatGPT/chatgpt %U\n", {"/opt/ChatGPT/chatgpt"}},
      {"[Desktop Entry]\nExec=/opt/100%%/app\n", {"/opt/100%/app"}},
      {"[Desktop Entry]\nExec=chatgpt\nTryExec=/usr/lib/chatgpt/chatgpt\n",
       {"chatgpt", "/usr/lib/chatgpt/chatgpt"}},
      {"[Desktop Entry]\nExec=chatgpt\nTryExec=chatgpt\n", {"chatgpt"}},
      // Bad input: each contributes nothing.
      {"[Desktop Entry]\nName=ChatGPT\nTryExec=/usr/bin/chatgpt\n", {}},  // no Exec
      {"[Desktop Entry]\nExec=\n", {}},                                   // empty Exec
      {"[Desktop Entry]\nExec=%U\n", {}},                                 // a field code as program
      {"[Desktop Entry]\nExec=/opt/chat%fgpt\n", {}},                     // a field code inside it
      {"[Desktop Entry]\nExec=\"/opt/chatgpt\n", {}},                     // unbalanced quote
      {"[Desktop Entry]\nExec=env A=b\n", {}},                            // env without a program
      {"[Desktop Entry]\nExec=chatgpt\nHidden=true\n", {}},               // deleted by the user
      {"[Desktop Entry]\nExec=/usr/bin/flatpak run com.openai.codex\nX-Flatpak=com.openai.codex\n", {}},
      {"[Other]\nExec=chatgpt\n", {}},
      {"Exec=chatgpt\n", {}},
      {"[Desktop Entry]\nName=Chat\xff\nExec=chatgpt\n", {}},  // not UTF-8
      {"", {}},
  };
  // An entry is ignored whole when it is hidden, Flatpak-run, not in a Desktop Entry group, or not
  // UTF-8, even if its Exec line is fine.
  for (const auto& [contents, words] : cases) EXPECT_EQ(entryProgramWords(contents), words) << contents;
}

TEST(DesktopPrograms, BadProgramsResolveToNothing) {
  testing::TempFolder temp;
  const fs::path bin = temp.path() / "bin";
  fs::create_directories(bin / "folder");
  // The two links point at each other, so following them never ends in a file.
  fs::create_symlink("loop-b", bin / "loop-a");
  fs::create_symlink("loop-a", bin / "loop-b");
  fs::create_symlink("missing", bin / "dangling");
  // The file is written without execute permission.
  std::ofstream(bin / "plain") << "#!/bin/sh\n";  // not executable: not found on the search path
  // The search path puts a relative entry before the absolute bin folder.
  const std::string searchPath = "relative:" + bin.string();
  const std::vector<std::string> words = {"folder",
                                          "loop-a",
                                          "dangling",
                                          "missing",
                                          "plain",
                                          "bin/plain",
                                          "./plain",
                                          "/usr/bin/env",
                                          "sh",
                                          "",
                                          (bin / "folder").string(),
                                          (bin / "loop-a").string(),
                                          (bin / "missing").string()};
  // None of these give a file: folders, link loops, dangling links, missing names, relative paths
  // containing a slash, and names not found on the search path.
  for (const std::string& word : words) {
    EXPECT_EQ(resolveProgram(word, searchPath), std::nullopt) << word;
  }
  // The non-executable file still counts when the entry names it by its path.
  EXPECT_EQ(resolveProgram((bin / "plain").string(), searchPath), fs::canonical(bin / "plain"));
}

// An entry that leads to this program itself, or to anything under /proc, names no app: otherwise the
// program, and a second one such as the probe, would count as the desktop app.
TEST(DesktopPrograms, ProcPathsAndThisProgramItselfResolveToNothing) {
  testing::TempFolder temp;
  // This is the path of the running test binary.
  const fs::path own = fs::read_symlink("/proc/self/exe");
  fs::create_symlink(own, temp.path() / "link-to-self");
  fs::create_symlink("/proc/self/exe", temp.path() / "link-to-proc");
  // This names the same process through its own pid instead of self.
  const std::string ownByPid = "/proc/" + std::to_string(::getpid()) + "/exe";
  std::vector<std::string> words = {"/proc/self/exe",
                                    "/proc/thread-self/exe",
                                    ownByPid,
                                    "/proc/../proc/self/exe",
                                    own.string(),
                                    (temp.path() / "link-to-self").string(),
                                    (temp.path() / "link-to-proc").string()};
  // The same file under another name; only where the temporary folder is on the same file system.
  std::error_code error;
  // Hard links fail across file systems, so the error_code overload is used and the case is added
  // only when the link succeeds.
  fs::create_hard_link(own, temp.path() / "hard-link", error);
  if (!error) words.push_back((temp.path() / "hard-link").string());
  for (const std::string& word : words) EXPECT_EQ(resolveProgram(word, ""), std::nullopt) << word;
  // Any file beside this program could be this program.
  EXPECT_TRUE(isSharedFolder(own.parent_path(), ""));

  FakeInstall install(temp.path() / "root", false);
  install.writeEntry("com.openai.codex", "/proc/self/exe %U");
  install.writeEntry("codex-desktop", (temp.path() / "link-to-self").string());
  install.writeEntry("chatgpt", "chatgpt %U", "TryExec=/proc/self/exe\n");
  // Only chatgpt.desktop contributes. Its Exec word chatgpt resolves on the install's search path,
  // its TryExec naming /proc is dropped, and desktop id chatgpt maps to com.openai.codex. The
  // other two entries lead to this program and add nothing.
  EXPECT_EQ(
      readDesktopPrograms({install.applications()}, install.searchPath()),
      (DesktopPrograms{{"com.openai.codex", fs::canonical(install.installFolder() / "chatgpt"), true}}));
}

// Every entry here is unusable: a relative path, a missing file, a folder, a loop of entry links,
// and bytes that are not UTF-8. Reading still succeeds and returns an empty list.
TEST(DesktopPrograms, BadEntriesContributeNothingAndGoodOnesStillCount) {
  testing::TempFolder temp;
  FakeInstall install(temp.path(), false);
  const fs::path applications = install.applications();
  install.writeEntry("com.openai.codex", "./usr/lib/chatgpt/chatgpt");  // a relative path
  install.writeEntry("codex-desktop", (temp.path() / "nothing-here").string());
  install.writeEntry("com.openai.chat", temp.path().string());  // a folder
  // The entry file and its .loop twin link to each other, so the entry can never be opened.
  fs::create_symlink("com.openai.chatgpt.desktop", applications / "com.openai.chatgpt.desktop.loop");
  fs::create_symlink("com.openai.chatgpt.desktop.loop", applications / "com.openai.chatgpt.desktop");
  std::ofstream(applications / "chatgpt.desktop", std::ios::binary) << "[Desktop Entry]\nExec=\xfe\xff\n";
  EXPECT_EQ(readDesktopPrograms({applications}, install.searchPath()), DesktopPrograms{});

  // The entry in the first folder takes precedence, even when it contributes nothing.
  const fs::path user = temp.path() / "user";
  fs::create_directories(user);
  std::ofstream(user / "chatgpt.desktop") << "[Desktop Entry]\nExec=chatgpt\nHidden=true\n";
  install.writeEntry("chatgpt", "chatgpt %U");
  EXPECT_EQ(readDesktopPrograms({user, applications}, install.searchPath()), DesktopPrograms{});
  // Without the masking folder, the chatgpt entry written just above counts.
  EXPECT_EQ(readDesktopPrograms({applications}, install.searchPath()).size(), 1u);
}

// A handler that throws stays inside the main loop's callback: the watch goes on reporting changes.
TEST(DesktopProgramsWatch, AThrowingHandlerDoesNotStopTheWatch) {
  testing::TempFolder temp;
  FakeInstall install(temp.path(), false);
  // The watch reads the folders at construction; watchedFolders confirms that the one folder is
  // being watched.
  DesktopProgramsWatch programs({install.applications()}, install.searchPath());
  ASSERT_EQ(programs.watchedFolders(), 1u);
  int changes = 0;
  // The handler throws on every call, so the second change below shows that the first throw did
  // not end the watch.
  programs.setOnChange([&] {
    ++changes;
    throw std::runtime_error("a handler that fails");
  });
  install.writeEntry("chatgpt", "chatgpt %U");
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return changes == 1; }));
  // By the time the handler ran, programs() already reflected the new entry.
  EXPECT_EQ(programs.programs()->size(), 1u);
  fs::remove(install.applications() / "chatgpt.desktop");
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return changes == 2; }));
  // Removing the file counts as a change too, and leaves the list empty.
  EXPECT_TRUE(programs.programs()->empty());
}

}  // namespace
}  // namespace glowmark
