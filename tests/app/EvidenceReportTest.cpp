#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/EvidenceReport.h"

namespace glowmark {
namespace {

using namespace std::chrono;

TEST(EvidenceReport, WritesTheTwentyMembersSortedOnePerLine) {
  EvidenceState state;
  state.observation.activity = Activity::waiting;
  state.observation.detail = "Codex local chats: waiting.\nSecond \"line\"";
  state.observation.incomplete = true;
  state.observation.sources = {"ChatGPT", "Codex"};
  state.observation.lastEvent = sys_days(year(2025) / 1 / 31) + 14h + 5min + 9s + 250ms;
  state.scope = "ChatGPT + Codex";
  state.menuItems = {"ChatGPT + Codex: Needs you", "", "Quit Glowmark"};
  state.pid = 4242;
  state.animation = true;
  state.completionSound = true;
  state.version = "0.1.0";
  state.build = "0.1.0";
  state.loginStatus = LoginItemStatus::requiresApproval;
  state.loginError = "Could not write";
  state.watchTerminalChats = true;
  EXPECT_EQ(evidenceJSON(state), R"({
  "accessibility": false,
  "animation": true,
  "automaticUpdates": false,
  "build": "0.1.0",
  "completionSound": true,
  "detail": "Codex local chats: waiting.\nSecond \"line\"",
  "lastEvent": "2025-01-31T14:05:09Z",
  "lastStatusChange": "",
  "launchAtLogin": "Needs approval in Login Items",
  "loginError": "Could not write",
  "menuItems": [
    "ChatGPT + Codex: Needs you",
    "",
    "Quit Glowmark"
  ],
  "partialCoverage": true,
  "pid": 4242,
  "scope": "ChatGPT + Codex",
  "status": "waiting",
  "surface": "Dock icon",
  "updateFeed": "",
  "version": "0.1.0",
  "watchTerminalChats": true,
  "windows": 0
}
)");
}

TEST(EvidenceReport, NamesEveryLoginStatus) {
  EXPECT_EQ(loginStatusText(LoginItemStatus::notRegistered), "Off");
  EXPECT_EQ(loginStatusText(LoginItemStatus::enabled), "Enabled");
  EXPECT_EQ(loginStatusText(LoginItemStatus::requiresApproval), "Needs approval in Login Items");
  EXPECT_EQ(loginStatusText(LoginItemStatus::notFound), "Unavailable");
  EXPECT_EQ(loginStatusText(static_cast<LoginItemStatus>(7)), "Unknown");
}

TEST(EvidenceReport, BytesThatAreNoTextDoNotLoseTheReport) {
  EvidenceState state;
  state.observation.detail = std::string("Codex: \xff\xfe broken");
  const nlohmann::json parsed = nlohmann::json::parse(evidenceJSON(state));
  EXPECT_EQ(parsed.size(), 20u);
  EXPECT_EQ(parsed["watchTerminalChats"], false);
  EXPECT_EQ(parsed["detail"], "Codex: \uFFFD\uFFFD broken");
  EXPECT_EQ(parsed["status"], "unavailable");
  EXPECT_EQ(parsed["lastEvent"], "");
}

}  // namespace
}  // namespace glowmark
