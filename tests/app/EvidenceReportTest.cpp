#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/EvidenceReport.h"
#include "menu/DateText.h"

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

// The report as nlohmann::json writes it: the format the report has always had.
std::string nlohmannReport(const EvidenceState& state) {
  nlohmann::json report = nlohmann::json::object();
  report["status"] = std::string(rawText(state.observation.activity));
  report["detail"] = state.observation.detail;
  report["menuItems"] = state.menuItems;
  report["surface"] = "Dock icon";
  report["windows"] = state.windows;
  report["pid"] = state.pid;
  report["accessibility"] = state.accessibility;
  report["animation"] = state.animation;
  report["scope"] = state.scope;
  report["partialCoverage"] = state.observation.incomplete;
  report["completionSound"] = state.completionSound;
  report["lastEvent"] = state.observation.lastEvent ? isoTimestamp(*state.observation.lastEvent) : "";
  report["lastStatusChange"] = state.lastStatusChange ? isoTimestamp(*state.lastStatusChange) : "";
  report["updateFeed"] = state.updateFeed;
  report["automaticUpdates"] = state.automaticUpdates;
  report["version"] = state.version;
  report["build"] = state.build;
  report["launchAtLogin"] = loginStatusText(state.loginStatus);
  report["loginError"] = state.loginError.value_or("");
  report["watchTerminalChats"] = state.watchTerminalChats;
  return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

TEST(EvidenceReport, WritesWhatTheGeneralJSONWriterWrites) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> menuItems;
  };
  std::string everyControl;
  for (char c = 0; c < 0x20; ++c) everyControl.push_back(c);
  const Case cases[] = {
      {"plain", "Codex local chats: working.", {"Codex: Working", "", "Quit Glowmark"}},
      {"no menu items", "", {}},
      {"escapes", "a \"quoted\" \\ path\b\f\n\r\t end", {"tab\there"}},
      {"every control character", everyControl, {everyControl}},
      {"delete and UTF-8", "\x7f caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", {"\xe2\x9c\x93 done"}},
      {"bytes that are no text", "broken \xc3\x28 \xed\xa0\x80 \xf4\x90\x80\x80", {"\xff"}},
  };
  for (const Case& test : cases) {
    EvidenceState state;
    state.observation.activity = Activity::working;
    state.observation.detail = test.text;
    state.observation.lastEvent = sys_days(year(2026) / 12 / 17) + 9h;
    state.lastStatusChange = sys_days(year(2026) / 12 / 17) + 9h + 1s;
    state.menuItems = test.menuItems;
    state.scope = test.text;
    state.updateFeed = test.text;
    state.loginError = test.text;
    state.pid = -17;
    state.windows = 1;
    state.accessibility = true;
    EXPECT_EQ(evidenceJSON(state), nlohmannReport(state)) << test.name;
  }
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
