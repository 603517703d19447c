/*
 * Checks the fixed mapping between desktop ids and monitored app identifiers, in both directions.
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

// Several desktop ids fold into one identifier: chatgpt and codex-desktop both give
// com.openai.codex. An id with no mapping, such as org.gnome.Terminal, is its own identifier. The
// match is case-sensitive, so ChatGPT stays ChatGPT even though chatgpt is mapped.
TEST(DesktopIdentities, ReachTheMonitoredIdentifiersInTheOrderAppsAreOpened) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"com.openai.codex", "com.openai.codex"},     {"chatgpt", "com.openai.codex"},
      {"codex-desktop", "com.openai.codex"},        {"com.openai.chat", "com.openai.chat"},
      {"com.openai.chatgpt", "com.openai.chatgpt"}, {"ChatGPT", "ChatGPT"},
      {"org.gnome.Terminal", "org.gnome.Terminal"},
  };
  for (const auto& [desktopId, identifier] : cases) EXPECT_EQ(identifierOfDesktopId(desktopId), identifier);
  // The reverse lookup lists the identifier's own id first and then its other ids, and the vector
  // comparison checks that order exactly.
  EXPECT_EQ(desktopIdsOf("com.openai.codex"),
            (std::vector<std::string_view>{"com.openai.codex", "chatgpt", "codex-desktop"}));
  EXPECT_EQ(desktopIdsOf("com.openai.chat"), std::vector<std::string_view>{"com.openai.chat"});
  // An identifier with no mapping, even one absent from the forward cases, gives back just itself.
  EXPECT_EQ(desktopIdsOf("kcm_access"), std::vector<std::string_view>{"kcm_access"});
}

}  // namespace
}  // namespace glowmark
