/*
 * Checks effectiveActivity, which turns a chat's Lifecycle and the app's launch date into the
 * activity shown, and countsAsDesktopChat.
 */
#include <gtest/gtest.h>

#include "codex/SourceMonitor.h"

namespace glowmark {
namespace {

// The rows give the order: a chat not from the desktop is idle; a desktop chat whose parse failed
// is unavailable; one with no start or one started before launch is idle; otherwise its own
// activity stands.
TEST(EffectiveActivity, FirstMatchingRuleDecides) {
  const Date launch = Date{} + std::chrono::seconds(1'765'000'000);
  // One millisecond either side of launch; a start exactly at launch counts with those after it.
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

// A desktop chat's pending approval shows only in its rollout: an escalated call of a running turn under
// the on-request policy. The review's own thread is never a chat, whoever started it.
TEST(EffectiveActivity, AnEscalatedCallOfADesktopChatUnderOnRequestWaits) {
  const Date launch = Date{} + std::chrono::seconds(1'765'000'000);
  Lifecycle lifecycle;
  lifecycle.desktop = true;
  lifecycle.activity = Activity::working;
  lifecycle.turnRunning = true;
  lifecycle.started = launch;
  lifecycle.escalatedCalls = {"call_1"};
  // With only the escalated call present, the policy decides: none keeps working, on-request makes
  // it waiting.
  EXPECT_EQ(effectiveActivity(lifecycle, launch), Activity::working) << "no policy recorded";
  lifecycle.turnApprovalPolicy = "on-request";
  EXPECT_EQ(effectiveActivity(lifecycle, launch), Activity::waiting);
  // A launch one second later puts the turn's start before it, so the rule for older turns gives
  // idle.
  EXPECT_EQ(effectiveActivity(lifecycle, launch + std::chrono::seconds(1)), Activity::idle)
      << "a turn from before the launch";
  lifecycle.reviewThread = true;
  EXPECT_EQ(effectiveActivity(lifecycle, launch), Activity::idle);
  EXPECT_FALSE(countsAsDesktopChat(lifecycle));
}

}  // namespace
}  // namespace glowmark
