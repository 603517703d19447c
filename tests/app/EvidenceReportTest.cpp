/*
 * Checks evidenceJSON, the report of the running app's state: one exact text with twenty members
 * in key order, two-space indent and a final newline; agreement byte for byte with
 * nlohmann::json's own dump for awkward strings; the wording of each login status; and that bytes
 * which are no UTF-8 are replaced rather than breaking the report.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/EvidenceReport.h"

namespace glowmark {
namespace {

using namespace std::chrono;

// Members left at their defaults still appear: accessibility false, lastStatusChange and
// updateFeed empty, surface "Dock icon" and windows 0.
TEST(EvidenceReport, WritesTheTwentyMembersSortedOnePerLine) {
  EvidenceState state;
  state.observation.activity = Activity::waiting;
  state.observation.detail = "Codex local chats: waiting.\nSecond \"line\"";
  state.observation.incomplete = true;
  state.observation.sources = {"ChatGPT", "Codex"};
  // The 250 ms are dropped: the expected lastEvent is "2025-01-31T14:05:09Z", whole seconds in
  // UTC.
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

TEST(EvidenceReport, WritesWhatTheGeneralJSONWriterWrites) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> menuItems;
    bool isText = true;  // valid UTF-8, read back as it is
  };
  std::string everyControl;
  // Bytes 0x00 to 0x1f, all 32 control characters; the loop stops before 0x20, so a signed char
  // never has to pass 127.
  for (char c = 0; c < 0x20; ++c) everyControl.push_back(c);
  const Case cases[] = {
      {"plain", "Codex local chats: working.", {"Codex: Working", "", "Quit Glowmark"}},
      {"no menu items", "", {}},
      {"escapes", "a \"quoted\" \\ path\b\f\n\r\t end", {"tab\there"}},
      {"every control character", everyControl, {everyControl}},
      {"delete and UTF-8", "\x7f caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", {"\xe2\x9c\x93 done"}},
      {"bytes that are no text", "broken \xc3\x28 \xed\xa0\x80 \xf4\x90\x80\x80", {"\xff"}, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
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
    const std::string written = evidenceJSON(state);
    // Byte for byte what nlohmann::json makes of the same values, which is what readers have always had.
    const nlohmann::json parsed = nlohmann::json::parse(written);
    // Indent 2 with spaces, ensure_ascii false so UTF-8 stays as raw bytes, and
    // error_handler_t::replace turning bad bytes into U+FFFD; the added "\n" matches the report's
    // final newline.
    EXPECT_EQ(written, parsed.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    // Rows with bytes that are no text only compare the formatting, since the strings read back
    // differ from the input.
    if (!test.isText) continue;
    for (const char* key : {"detail", "scope", "updateFeed", "loginError"}) EXPECT_EQ(parsed[key], test.text);
    EXPECT_EQ(parsed["menuItems"], test.menuItems);
    // A negative pid such as -17 comes back as a signed number.
    EXPECT_EQ(parsed["pid"], -17);
    EXPECT_EQ(parsed["lastStatusChange"], "2026-12-17T09:00:01Z");
  }
}

TEST(EvidenceReport, NamesEveryLoginStatus) {
  EXPECT_EQ(loginStatusText(LoginItemStatus::notRegistered), "Off");
  EXPECT_EQ(loginStatusText(LoginItemStatus::enabled), "Enabled");
  EXPECT_EQ(loginStatusText(LoginItemStatus::requiresApproval), "Needs approval in Login Items");
  EXPECT_EQ(loginStatusText(LoginItemStatus::notFound), "Unavailable");
  // A value outside the named enumerators falls to "Unknown".
  EXPECT_EQ(loginStatusText(static_cast<LoginItemStatus>(7)), "Unknown");
}

TEST(EvidenceReport, BytesThatAreNoTextDoNotLoseTheReport) {
  EvidenceState state;
  state.observation.detail = std::string("Codex: \xff\xfe broken");
  const nlohmann::json parsed = nlohmann::json::parse(evidenceJSON(state));
  // Only detail is set, yet all 20 members are written; the defaults give status "unavailable" and
  // an empty lastEvent.
  EXPECT_EQ(parsed.size(), 20u);
  EXPECT_EQ(parsed["watchTerminalChats"], false);
  // Each of the two bad bytes becomes its own U+FFFD, and the text around them is kept.
  EXPECT_EQ(parsed["detail"], "Codex: \uFFFD\uFFFD broken");
  EXPECT_EQ(parsed["status"], "unavailable");
  EXPECT_EQ(parsed["lastEvent"], "");
}

}  // namespace
}  // namespace glowmark
