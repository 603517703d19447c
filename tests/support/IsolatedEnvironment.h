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

}  // namespace glowmark::testing
