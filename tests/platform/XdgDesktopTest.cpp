#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/Desktop.h"
#include "platform/Sound.h"
#include "platform/linux/desktop/XdgDesktop.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

namespace fs = std::filesystem;

void writeEntry(const fs::path& folder, const std::string& identifier, const std::string& exec) {
  fs::create_directories(folder);
  std::ofstream(folder / (identifier + ".desktop"))
      << "[Desktop Entry]\nType=Application\nName=" << identifier << "\nExec=" << exec << "\n";
}

// Waits up to ten seconds for one line on a FIFO that a launched program writes to. Opened for reading
// and writing (defined on Linux) so that poll waits for data instead of reporting a missing writer.
std::string readLine(const fs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string line;
  pollfd watched{fd, POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&watched, 1, 10'000) > 0) {
    char buffer[64];
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) line.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return line;
}

TEST(XdgDesktop, FindsEntriesInFolderOrderAndOnlyByPlainName) {
  testing::TempFolder temp;
  const fs::path user = temp.path() / "user";
  const fs::path system = temp.path() / "system";
  writeEntry(system, "com.openai.codex", "/bin/true");
  writeEntry(system, "com.openai.chat", "/bin/true");
  writeEntry(user, "com.openai.chat", "/bin/true");
  fs::create_directories(temp.path() / "outside");
  writeEntry(temp.path(), "outside", "/bin/true");
  XdgDesktop desktop({user, system});
  EXPECT_EQ(desktop.findEntry("com.openai.codex"), system / "com.openai.codex.desktop");
  EXPECT_EQ(desktop.findEntry("com.openai.chat"), user / "com.openai.chat.desktop");
  EXPECT_EQ(desktop.findEntry("com.openai.chatgpt"), fs::path());
  EXPECT_EQ(desktop.findEntry("../outside"), fs::path());
  EXPECT_EQ(desktop.findEntry(""), fs::path());
  EXPECT_FALSE(desktop.openApplication("com.openai.chatgpt"));
}

TEST(XdgDesktop, LaunchesTheInstalledApplication) {
  testing::TempFolder temp;
  const fs::path fifo = temp.path() / "launched";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = temp.path() / "applications";
  writeEntry(folder, "com.openai.codex", "/bin/sh -c \"echo opened > " + fifo.string() + "\"");
  XdgDesktop desktop({folder});
  ASSERT_TRUE(desktop.openApplication("com.openai.codex"));
  EXPECT_EQ(readLine(fifo), "opened\n");
}

TEST(XdgDesktop, OpensTheDesktopAppUnderTheFirstOfItsInstalledIds) {
  testing::TempFolder temp;
  const fs::path fifo = temp.path() / "launched";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path user = temp.path() / "user";
  const fs::path system = temp.path() / "system";
  auto install = [&](const fs::path& folder, const std::string& id) {
    writeEntry(folder, id, "/bin/sh -c \"echo " + id + " > " + fifo.string() + "\"");
  };
  install(system, "codex-desktop");
  install(system, "com.openai.chat");
  XdgDesktop desktop({user, system});
  ASSERT_TRUE(desktop.openApplication("com.openai.codex"));
  EXPECT_EQ(readLine(fifo), "codex-desktop\n");
  install(system, "chatgpt");
  ASSERT_TRUE(desktop.openApplication("com.openai.codex"));
  EXPECT_EQ(readLine(fifo), "chatgpt\n");
  install(user, "com.openai.codex");
  ASSERT_TRUE(desktop.openApplication("com.openai.codex"));
  EXPECT_EQ(readLine(fifo), "com.openai.codex\n");
  // The chat apps have only their own ids.
  ASSERT_TRUE(desktop.openApplication("com.openai.chat"));
  EXPECT_EQ(readLine(fifo), "com.openai.chat\n");
  EXPECT_FALSE(desktop.openApplication("com.openai.chatgpt"));
}

TEST(XdgDesktop, TheStandardFoldersFollowTheXdgVariables) {
  testing::TempFolder temp;
  testing::ScopedEnvironment environment{{"XDG_DATA_HOME", (temp.path() / "data").string()},
                                         {"XDG_DATA_DIRS", "/a:relative:/b/"}};
  EXPECT_EQ(
      XdgDesktop::standardApplicationFolders(),
      (std::vector<fs::path>{temp.path() / "data" / "applications", "/a/applications", "/b/applications"}));
  environment.unset("XDG_DATA_HOME");
  environment.unset("XDG_DATA_DIRS");
  environment.set("HOME", temp.path().string());
  EXPECT_EQ(XdgDesktop::standardApplicationFolders(),
            (std::vector<fs::path>{temp.path() / ".local/share/applications", "/usr/local/share/applications",
                                   "/usr/share/applications"}));
}

TEST(CompletionSound, WithoutASoundServerPlaysNothingAndCarriesOn) {
  testing::TempFolder temp;
  // In a child, so that a crash shows as a failed exit rather than taking the test program down.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
    setenv("PULSE_SERVER", (temp.path() / "no-such-socket").c_str(), 1);
    setenv("HOME", temp.path().c_str(), 1);
    // Played here and now, so the calls into the sound library really happen before the check.
    SystemSoundPlayer player;
    // No sound server here: both plays fail, and the check is that they fail cleanly.
    (void)player.play();
    (void)player.play();
    // The queued form returns at once and winds down cleanly.
    std::unique_ptr<CompletionSound> sound = makeSystemCompletionSound();
    sound->play();
    sound.reset();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace glowmark
