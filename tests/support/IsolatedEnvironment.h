#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace glowmark::testing {

// The environment of a program under test that sees nothing of the machine's user: HOME and the XDG
// folders inside `home`, settings in memory, no system bus, and the session bus `sessionBus` (none when
// empty), with a fixed locale and zone.
std::vector<std::string> isolatedEnvironment(const std::filesystem::path& home,
                                             const std::string& sessionBus = {});

// Writes the settings file under `home` (XDG_CONFIG_HOME being `home`/.config) with "Watch Terminal
// Chats" off, for tests about the desktop apps alone: on, as without a file, the terminal chats' own line
// and vote join every report.
void switchOffTerminalChats(const std::filesystem::path& home);

}  // namespace glowmark::testing
