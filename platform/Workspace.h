#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/Date.h"

namespace glowmark {

// One running application as the desktop knows it.
struct RunningApplication {
  std::int32_t pid = 0;
  std::optional<std::string> bundleIdentifier;
  std::optional<Date> launchDate;
};

// Every application's top process, in ascending pid order; unreadable processes are skipped.
std::vector<RunningApplication> runningApplications();

// The user's home folder: HOME, else the password database.
std::filesystem::path homeFolder();

}  // namespace glowmark
