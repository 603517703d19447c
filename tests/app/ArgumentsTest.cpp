/*
 * Checks the command-line helpers against tables of argument lists: the value that follows a
 * switch, the fixture activity, when --version and --help stand alone, and the single note each
 * ignored argument gets. Every row goes through the same expectations, and the arguments joined
 * with spaces go into each failure message so a failing row can be told apart.
 */
#include <gtest/gtest.h>

#include "app/Arguments.h"

namespace glowmark {
namespace {

// Only the first exact, case-sensitive switch counts, and whatever follows it is its value: in the
// ninth row "--snapshot" takes "--fixture" as its value, while the first "--fixture" takes
// "unavailable". With "--fixture bogus --fixture idle" the unknown first name gives no activity
// rather than falling through to "idle".
TEST(Arguments, TakeTheValueAfterTheFirstExactSwitch) {
  const struct {
    Arguments arguments;
    std::optional<std::string> snapshot;
    std::optional<Activity> fixture;
  } cases[] = {
      {{"glowmark"}, std::nullopt, std::nullopt},
      {{"glowmark", "--snapshot", "a.png"}, "a.png", std::nullopt},
      {{"glowmark", "--snapshot"}, std::nullopt, std::nullopt},
      {{"glowmark", "--snapshot", "a", "--snapshot", "b"}, "a", std::nullopt},
      {{"glowmark", "--snapshot=a", "--SNAPSHOT", "b"}, std::nullopt, std::nullopt},
      {{"glowmark", "--fixture", "waiting"}, std::nullopt, Activity::waiting},
      {{"glowmark", "--fixture", "Waiting"}, std::nullopt, std::nullopt},
      {{"glowmark", "--fixture", "bogus", "--fixture", "idle"}, std::nullopt, std::nullopt},
      {{"glowmark", "--unknown", "--fixture", "unavailable", "--snapshot", "--fixture"},
       "--fixture",
       Activity::unavailable},
      {{"glowmark", "--fixture"}, std::nullopt, std::nullopt},
      // The program path itself is searched too.
      {{"--snapshot", "p"}, "p", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& argument : c.arguments) joined += argument + " ";
    EXPECT_EQ(switchValue(c.arguments, "--snapshot"), c.snapshot) << joined;
    EXPECT_EQ(fixtureActivity(c.arguments), c.fixture) << joined;
  }
  // The "=" form is not the switch itself, so "--request-accessibility=1" does not count.
  EXPECT_TRUE(hasSwitch({"glowmark", "--request-accessibility"}, "--request-accessibility"));
  EXPECT_FALSE(hasSwitch({"glowmark", "--request-accessibility=1"}, "--request-accessibility"));
}

// A switch counts only where it is not taken as a value: "--snapshot --version" and "--fixture
// --version" hide it, yet after "--snapshot a.png" a second "--snapshot" takes no value, so
// "--version" counts there. In the row that begins with "--version", only "--help" is expected to
// count, although switchValue does search that first element.
TEST(Arguments, HelpAndVersionCountOnlyWhereTheyAreNotAValue) {
  const struct {
    Arguments arguments;
    bool version;
    bool help;
  } cases[] = {
      {{"glowmark", "--version"}, true, false},
      {{"glowmark", "--fixture", "waiting", "--snapshot", "--version"}, false, false},
      {{"glowmark", "--evidence", "--help", "-h"}, false, true},
      {{"glowmark", "--snapshot", "a.png", "--snapshot", "--version"}, true, false},
      {{"--version", "--help"}, false, true},
      {{"glowmark", "--fixture", "--version"}, false, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& argument : c.arguments) joined += argument + " ";
    EXPECT_EQ(hasStandaloneSwitch(c.arguments, "--version"), c.version) << joined;
    EXPECT_EQ(hasStandaloneSwitch(c.arguments, "--help") || hasStandaloneSwitch(c.arguments, "-h"), c.help)
        << joined;
  }
}

// Notes are whole lines as printed, and the first row expects none at all for its mix of switches
// and values; in the last row "--odd" is the value of "--snapshot", so only "x" is noted.
TEST(Arguments, EveryIgnoredArgumentGetsOneNote) {
  const struct {
    Arguments arguments;
    std::vector<std::string> notes;
  } cases[] = {
      {{"glowmark", "--evidence", "b", "--fixture", "idle", "--probe", "--follow"}, {}},
      {{"glowmark", "--verison"}, {"glowmark: ignoring the unknown argument '--verison'. See --help."}},
      {{"glowmark", "--fixture", "waitin"},
       {"glowmark: ignoring the fixture 'waitin' (one of idle, working, waiting, unavailable); monitoring "
        "instead. See --help."}},
      {{"glowmark", "--snapshot"}, {"glowmark: ignoring '--snapshot', which needs a value. See --help."}},
      // A later repetition is not a switch of its own, and a value may look like anything.
      {{"glowmark", "--snapshot", "--odd", "x"},
       {"glowmark: ignoring the unknown argument 'x'. See --help."}},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& argument : c.arguments) joined += argument + " ";
    EXPECT_EQ(ignoredArgumentNotes(c.arguments), c.notes) << joined;
  }
  EXPECT_NE(usageText().find("--follow"), std::string::npos);
}

}  // namespace
}  // namespace glowmark
