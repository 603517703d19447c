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

// The preview activity of "--fixture": only the exact raw texts count.
std::optional<Activity> fixtureActivity(const Arguments& arguments);

}  // namespace glowmark
