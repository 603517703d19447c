/*
 * Pins the word, glyph and colour for each Activity, the way observation sources join into the
 * status line, how tilePulses uses the reduce-motion query, and Color::blendedTowardsBlack. The
 * table tests use SCOPED_TRACE so that a failing row names its activity.
 */
#include "tile/StatusPresentation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glowmark {
namespace {

struct ActivityRow {
  Activity activity;
  std::string_view word;
  std::string_view glyph;
  Color color;
};

TEST(StatusPresentation, WordsGlyphsAndColoursFollowTheActivity) {
  // Working has an empty glyph, and working and waiting share the same orange.
  const ActivityRow rows[] = {
      {Activity::idle, "Ready", "\u2713", Color{0x34 / 255.0, 0xC7 / 255.0, 0x59 / 255.0, 1}},
      {Activity::working, "Working", "", Color{1.0, 0x95 / 255.0, 0.0, 1}},
      {Activity::waiting, "Needs you", "!", Color{1.0, 0x95 / 255.0, 0.0, 1}},
      {Activity::unavailable, "Offline", "\u2212", Color{0x8E / 255.0, 0x8E / 255.0, 0x93 / 255.0, 1}},
  };
  for (const ActivityRow& row : rows) {
    SCOPED_TRACE(std::string(rawText(row.activity)));
    EXPECT_EQ(statusWord(row.activity), row.word);
    EXPECT_EQ(statusGlyph(row.activity), row.glyph);
    EXPECT_EQ(statusColor(row.activity), row.color);
  }
}

TEST(StatusPresentation, ScopeJoinsSourcesInStoredOrder) {
  struct Row {
    std::vector<std::string> sources;
    Activity activity;
    std::string line;
  };
  // No sources falls back to "Desktop apps"; duplicates and empty names are kept as given and
  // joined with " + " in stored order, so an empty first name leaves a leading " + ".
  const Row rows[] = {
      {{}, Activity::working, "Desktop apps: Working"},
      {{"Codex"}, Activity::unavailable, "Codex: Offline"},
      {{"B", "A"}, Activity::waiting, "B + A: Needs you"},
      {{"Codex", "ChatGPT", "Codex"}, Activity::idle, "Codex + ChatGPT + Codex: Ready"},
      {{"", "ChatGPT"}, Activity::idle, " + ChatGPT: Ready"},
  };
  for (const Row& row : rows) {
    Observation observation;
    observation.activity = row.activity;
    observation.sources = row.sources;
    EXPECT_EQ(statusLine(observation), row.line);
  }
}

TEST(StatusPresentation, OnlyWaitingPulsesAndOnlyWaitingAsksForReduceMotion) {
  for (Activity activity : {Activity::idle, Activity::working, Activity::waiting, Activity::unavailable}) {
    for (bool reduce : {false, true}) {
      int queries = 0;
      // The callback counts its calls, so the test also proves that reduce motion is read once for
      // waiting and not at all for the other activities.
      const bool pulses = tilePulses(activity, [&] {
        ++queries;
        return reduce;
      });
      SCOPED_TRACE(std::string(rawText(activity)) + (reduce ? " reduced" : " full"));
      EXPECT_EQ(pulses, activity == Activity::waiting && !reduce);
      EXPECT_EQ(queries, activity == Activity::waiting ? 1 : 0);
    }
  }
}

TEST(StatusPresentation, BlendTowardsBlackScalesColourAndKeepsAlpha) {
  // A factor of 0.6 multiplies each colour channel by 0.4, giving 1.0 to 0.4, 0.5 to 0.2 and 0.25
  // to 0.1, while alpha stays at 0.8.
  const Color blended = Color{1.0, 0.5, 0.25, 0.8}.blendedTowardsBlack(0.6);
  EXPECT_DOUBLE_EQ(blended.red, 0.4);
  EXPECT_DOUBLE_EQ(blended.green, 0.2);
  EXPECT_DOUBLE_EQ(blended.blue, 0.1);
  EXPECT_DOUBLE_EQ(blended.alpha, 0.8);
  // A factor of zero leaves the colour unchanged.
  EXPECT_EQ(systemOrange.blendedTowardsBlack(0.0), systemOrange);
}

}  // namespace
}  // namespace glowmark
