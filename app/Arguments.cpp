#include "app/Arguments.h"

#include <algorithm>

namespace glowmark {

std::optional<std::string> switchValue(const Arguments& arguments, std::string_view name) {
  const auto found = std::find(arguments.begin(), arguments.end(), name);
  if (found == arguments.end() || std::next(found) == arguments.end()) return std::nullopt;
  return *std::next(found);
}

bool hasSwitch(const Arguments& arguments, std::string_view name) {
  return std::find(arguments.begin(), arguments.end(), name) != arguments.end();
}

std::optional<Activity> fixtureActivity(const Arguments& arguments) {
  const std::optional<std::string> value = switchValue(arguments, "--fixture");
  if (!value) return std::nullopt;
  return activityFromRawText(*value);
}

}  // namespace glowmark
