/*
 * Parses the process arguments by position. switchValue and hasSwitch look for the first exact
 * match anywhere in the list. hasStandaloneSwitch and ignoredArgumentNotes skip index 0 and any
 * position that valuePositions marks as the value of a value-taking switch. Switches are
 * recognised from two fixed lists, one for switches that take a value and one for those that stand
 * alone; ignoredArgumentNotes reports each argument that is in neither list, and usageText holds
 * the help text.
 */
#include "app/Arguments.h"

#include <algorithm>
#include <array>
#include <set>

namespace glowmark {
namespace {

// Only these four switches consume the next argument; adding a switch here makes the argument
// after it a value everywhere valuePositions is used.
constexpr std::array<std::string_view, 4> valueSwitches = {"--fixture", "--snapshot", "--evidence", "--goto"};
constexpr std::array<std::string_view, 6> plainSwitches = {
    "--version", "--help", "-h", "--probe", "--request-accessibility", "--follow"};

// Where the values of the value-taking switches stand: right after the first occurrence of each.
std::set<std::size_t> valuePositions(const Arguments& arguments) {
  std::set<std::size_t> positions;
  for (std::string_view name : valueSwitches) {
    const auto found = std::find(arguments.begin(), arguments.end(), name);
    // A switch given last has no value, so no position is marked. Only the first occurrence
    // counts: in {prog, "--goto", "a", "--goto", "b"} position 2 is marked, but position 4 ("b")
    // is not.
    if (found != arguments.end() && std::next(found) != arguments.end())
      positions.insert(static_cast<std::size_t>(std::distance(arguments.begin(), found)) + 1);
  }
  return positions;
}

template <std::size_t N>
bool isOneOf(const std::array<std::string_view, N>& names, std::string_view argument) {
  return std::find(names.begin(), names.end(), argument) != names.end();
}

}  // namespace

std::optional<std::string> switchValue(const Arguments& arguments, std::string_view name) {
  const auto found = std::find(arguments.begin(), arguments.end(), name);
  if (found == arguments.end() || std::next(found) == arguments.end()) return std::nullopt;
  return *std::next(found);
}

bool hasSwitch(const Arguments& arguments, std::string_view name) {
  return std::find(arguments.begin(), arguments.end(), name) != arguments.end();
}

bool hasStandaloneSwitch(const Arguments& arguments, std::string_view name) {
  const std::set<std::size_t> values = valuePositions(arguments);
  // Starting at 1 skips the program path. For {prog, "--snapshot", "--version"}, position 2 is a
  // value, so asking for "--version" gives false.
  for (std::size_t index = 1; index < arguments.size(); ++index) {
    if (arguments[index] == name && !values.contains(index)) return true;
  }
  return false;
}

std::optional<Activity> fixtureActivity(const Arguments& arguments) {
  const std::optional<std::string> value = switchValue(arguments, "--fixture");
  if (!value) return std::nullopt;
  return activityFromRawText(*value);
}

std::vector<std::string> ignoredArgumentNotes(const Arguments& arguments) {
  const std::set<std::size_t> values = valuePositions(arguments);
  std::vector<std::string> notes;
  for (std::size_t index = 1; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    if (values.contains(index)) {
      // A value is never reported as unknown; only a "--fixture" value that activityFromRawText
      // rejects gets a note.
      if (arguments[index - 1] == "--fixture" && !activityFromRawText(argument)) {
        notes.push_back("glowmark: ignoring the fixture '" + argument +
                        "' (one of idle, working, waiting, unavailable); monitoring instead. See --help.");
      }
      continue;
    }
    if (isOneOf(plainSwitches, argument)) continue;
    if (isOneOf(valueSwitches, argument)) {
      // A value-taking switch that is not last passes silently, even when it is a repetition whose
      // following argument is not marked and so gets a note of its own.
      if (index + 1 == arguments.size())
        notes.push_back("glowmark: ignoring '" + argument + "', which needs a value. See --help.");
      continue;
    }
    notes.push_back("glowmark: ignoring the unknown argument '" + argument + "'. See --help.");
  }
  return notes;
}

std::string usageText() {
  return R"(Usage: glowmark [SWITCH...]
Shows in the system tray what the assistant apps (Codex, ChatGPT) are doing: working, waiting for you,
idle, or unknown.

  --probe                    evaluate once, print the status, its details and whether accessibility
                             is trusted, and exit
  --follow                   print one JSON line per status change (for bars such as Waybar), no tray
  --goto THREAD_ID           bring the chat with that thread id forward (its window, its tmux pane) and
                             exit: 0 when it did, 1 when the thread is unknown or nothing could be done
  --fixture ACTIVITY         show idle, working, waiting or unavailable without monitoring
  --snapshot PATH            write the tile as a 128 x 128 PNG to PATH and exit
  --evidence BASE            keep BASE.json and BASE.png up to date with what the tile shows
  --request-accessibility    ask for accessibility and open the desktop's accessibility settings
  --version                  print the version and exit
  -h, --help                 print this help and exit

Without --probe, --snapshot, --follow or --goto the program runs until "Quit Glowmark", SIGINT or SIGTERM.
See glowmark(1) for the files it reads and writes.
)";
}

}  // namespace glowmark
