/*
 * Checks the raw text of each activity in both directions and the bundle identifiers that count as
 * monitored, with their display names.
 */
#include <gtest/gtest.h>

#include "model/Activity.h"
#include "model/ApplicationSnapshot.h"

namespace glowmark {
namespace {

// rawText followed by activityFromRawText must return the same value for all four activities.
TEST(Activity, RoundTripsEveryRawText) {
  for (Activity activity : {Activity::idle, Activity::working, Activity::waiting, Activity::unavailable}) {
    EXPECT_EQ(activityFromRawText(rawText(activity)), activity) << rawText(activity);
  }
  EXPECT_EQ(rawText(Activity::waiting), "waiting");
}

// Parsing does not fold case or trim whitespace, and the empty string gives no value.
TEST(Activity, RejectsAnythingButTheExactRawText) {
  for (const char* text : {"Idle", "WORKING", "idle ", " waiting", "", "unavailable\n"}) {
    EXPECT_FALSE(activityFromRawText(text).has_value()) << '"' << text << '"';
  }
}

// Matching is whole-string and case-sensitive, so a longer identifier with a monitored prefix is
// rejected.
TEST(MonitoredBundleIdentifiers, AreMatchedExactly) {
  EXPECT_TRUE(isMonitoredBundleIdentifier("com.openai.codex"));
  EXPECT_TRUE(isMonitoredBundleIdentifier("com.openai.chat"));
  EXPECT_TRUE(isMonitoredBundleIdentifier("com.openai.chatgpt"));
  EXPECT_FALSE(isMonitoredBundleIdentifier("com.openai.chatgpt.helper"));
  EXPECT_FALSE(isMonitoredBundleIdentifier("COM.OPENAI.CODEX"));
  EXPECT_FALSE(isMonitoredBundleIdentifier(""));
}

// Only com.openai.codex is named Codex; both chat identifiers are named ChatGPT.
TEST(MonitoredBundleIdentifiers, NameOnlyTheCodexIdentifierCodex) {
  EXPECT_EQ(displayName({1, "com.openai.codex", {}}), "Codex");
  EXPECT_EQ(displayName({2, "com.openai.chat", {}}), "ChatGPT");
  EXPECT_EQ(displayName({3, "com.openai.chatgpt", {}}), "ChatGPT");
}

}  // namespace
}  // namespace glowmark
