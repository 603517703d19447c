#include <gtest/gtest.h>

#include "codex/SourceMonitor.h"

namespace glowmark {
namespace {

TEST(EffectiveActivity, FirstMatchingRuleDecides) {
  const Date launch = Date{} + std::chrono::seconds(1'765'000'000);
  const auto before = launch - std::chrono::milliseconds(1);
  const auto after = launch + std::chrono::milliseconds(1);
  struct Case {
    bool desktop;
    bool parseFailed;
    Activity activity;
    std::optional<Date> started;
    Activity expected;
  };
  const Case cases[] = {
      {false, true, Activity::working, after, Activity::idle},
      {false, false, Activity::waiting, after, Activity::idle},
      {true, true, Activity::idle, std::nullopt, Activity::unavailable},
      {true, true, Activity::working, before, Activity::unavailable},
      {true, false, Activity::idle, after, Activity::idle},
      {true, false, Activity::working, std::nullopt, Activity::idle},
      {true, false, Activity::waiting, before, Activity::idle},
      {true, false, Activity::working, launch, Activity::working},
      {true, false, Activity::waiting, launch, Activity::waiting},
      {true, false, Activity::working, after, Activity::working},
  };
  for (const auto& c : cases) {
    Lifecycle lifecycle;
    lifecycle.desktop = c.desktop;
    lifecycle.parseFailed = c.parseFailed;
    lifecycle.activity = c.activity;
    lifecycle.started = c.started;
    EXPECT_EQ(effectiveActivity(lifecycle, launch), c.expected)
        << "desktop " << c.desktop << ", parseFailed " << c.parseFailed << ", " << rawText(c.activity)
        << ", started " << (c.started ? (*c.started - launch).count() : -999);
  }
}

}  // namespace
}  // namespace glowmark
