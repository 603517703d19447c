/*
 * Builds the environment strings for a child program under test, pointing HOME and every XDG
 * folder into a test directory, and writes a settings file there that turns terminal chat watching
 * off.
 */
#include "tests/support/IsolatedEnvironment.h"

#include <fstream>

namespace glowmark::testing {

std::vector<std::string> isolatedEnvironment(const std::filesystem::path& home,
                                             const std::string& sessionBus) {
  const std::string h = home.string();
  // An empty sessionBus still gives an address, a socket path under home, so the variable is never
  // left empty.
  return {
      "HOME=" + h,
      "XDG_CONFIG_HOME=" + h + "/.config",
      "XDG_DATA_HOME=" + h + "/.local/share",
      "XDG_CACHE_HOME=" + h + "/.cache",
      "XDG_RUNTIME_DIR=" + h,
      "XDG_DATA_DIRS=" + h + "/share",
      "GSETTINGS_BACKEND=memory",
      "DBUS_SESSION_BUS_ADDRESS=" + (sessionBus.empty() ? "unix:path=" + h + "/no-session-bus" : sessionBus),
      "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + h + "/no-system-bus",
      "LANG=C.UTF-8",
      "TZ=UTC"};
}

void switchOffTerminalChats(const std::filesystem::path& home) {
  std::filesystem::create_directories(home / ".config" / "glowmark");
  std::ofstream(home / ".config" / "glowmark" / "defaults") << "[Glowmark]\nwatchTerminalChats=false\n";
}

}  // namespace glowmark::testing
