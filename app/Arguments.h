#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/Activity.h"

namespace glowmark {

// The process arguments, the program path first, as given.
using Arguments = std::vector<std::string>;

// The argument right after the first one equal to `name` (exact, case-sensitive); absent when there is
// no such switch or it comes last. Later repetitions never count.
std::optional<std::string> switchValue(const Arguments& arguments, std::string_view name);
bool hasSwitch(const Arguments& arguments, std::string_view name);

// Like hasSwitch, but an argument that is the value of a value-taking switch ("--snapshot --version"
// names a snapshot file) does not count, and neither does the program path.
bool hasStandaloneSwitch(const Arguments& arguments, std::string_view name);

// The preview activity of "--fixture": only the exact raw texts count.
std::optional<Activity> fixtureActivity(const Arguments& arguments);

// One line for each argument the program ignores: an unknown argument, a value-taking switch given last
// without its value, a "--fixture" value that is not a preview. Each names the argument and points at
// --help; none of them changes what the program does.
std::vector<std::string> ignoredArgumentNotes(const Arguments& arguments);

// What --help prints.
std::string usageText();

}  // namespace glowmark
