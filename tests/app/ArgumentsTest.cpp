#include <gtest/gtest.h>

#include "app/Arguments.h"

namespace glowmark {
namespace {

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
  EXPECT_TRUE(hasSwitch({"glowmark", "--request-accessibility"}, "--request-accessibility"));
  EXPECT_FALSE(hasSwitch({"glowmark", "--request-accessibility=1"}, "--request-accessibility"));
}

}  // namespace
}  // namespace glowmark
