/*
 * Tests the helpers that turn chat data into menu text. They cover cleaning an untrusted title
 * into one short line, escaping for markup, shortening project paths, telling the front end from
 * two strings, ordering chats, and writing elapsed times.
 */
#include "model/ChatSummary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace glowmark {
namespace {

using std::chrono::minutes;

// The cases show that titles are cut to 60 characters plus an ellipsis, at a word edge when there
// is one. Control characters are removed, while line feeds and tabs become spaces. Bidi controls
// are dropped, each bad byte becomes U+FFFD, and a blank title becomes "Untitled chat".
TEST(ChatSummaryText, HostileTextBecomesPlainCutValidText) {
  const struct {
    const char* name;
    std::string text;
    std::string title;
  } cases[] = {
      {"short", "Fix the menu", "Fix the menu"},
      {"cut at a word with an ellipsis",
       "Fix the menu revision so that a tray keeps its ids when the chats change",
       "Fix the menu revision so that a tray keeps its ids when the\u2026"},
      {"control characters and line breaks", "a\x01\x1b[31mb\nc\td", "a[31mb c d"},
      {"bidi overrides go", "abc\u202Eevil\u2066x\u2069", "abcevilx"},
      {"invalid UTF-8 is replaced", "ok\xC3(\xFF", "ok\uFFFD(\uFFFD"},
      {"an overlong form is no character", "\xC0\xAF", "\uFFFD\uFFFD"},
      {"markup stays text here", "<b>&</b>", "<b>&</b>"},
      {"blank", " \n\t ", "Untitled chat"},
      {"one long word is cut in it", std::string(100, 'x'), std::string(60, 'x') + "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chatTitle({"", c.text}), c.title);
  }
  // Ten megabytes cost what sixty characters cost, and the result is still plain valid text.
  const std::string huge(10 * 1024 * 1024, '\xE2');
  EXPECT_EQ(
      chatTitle({huge}), std::string(/*60 replacement characters*/) + [] {
        std::string s;
        for (int i = 0; i < 60; ++i) s += "\uFFFD";
        return s + "\u2026";
      }());
  // The limit is 6 bytes. The first four-byte character fits, but the second would end at byte 8,
  // so it is left out whole and no ellipsis is added.
  EXPECT_EQ(plainText("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 6), "\xF0\x9F\x98\x80") << "cut on a character";
  EXPECT_EQ(markupEscaped("<b>a & b</b>"), "&lt;b&gt;a &amp; b&lt;/b&gt;");
}

TEST(ChatSummaryText, ProjectsAndFrontEnds) {
  // Takes the last path component, ignoring a trailing slash. The root, a non-path and an empty
  // string come back unchanged.
  EXPECT_EQ(projectName("/home/user/projects/glowmark"), "glowmark");
  EXPECT_EQ(projectName("/home/user/projects/glowmark/"), "glowmark");
  EXPECT_EQ(projectName("/"), "/");
  EXPECT_EQ(projectName("not a path"), "not a path");
  EXPECT_EQ(projectName(""), "");
  // The home prefix becomes "~" only when it ends at a component edge, so "/home/username" is not
  // under "/home/user".
  EXPECT_EQ(projectPath("/home/user/projects/glowmark", "/home/user"), "~/projects/glowmark");
  EXPECT_EQ(projectPath("/home/username/x", "/home/user"), "/home/username/x");

  // The first argument decides when it names a known front end. An empty one falls back to the
  // second, where "cli" gives terminal.
  EXPECT_EQ(frontEndOf("Codex Desktop", "vscode"), FrontEnd::desktop);
  EXPECT_EQ(frontEndOf("codex_exec", "exec"), FrontEnd::exec);
  EXPECT_EQ(frontEndOf("codex-tui", "vscode"), FrontEnd::terminal);
  EXPECT_EQ(frontEndOf("", "cli"), FrontEnd::terminal);
  EXPECT_EQ(frontEndOf("vscode", "vscode"), FrontEnd::editor);
}

// The expected order lists waiting chats oldest first, then working, then finished chats newest
// first. A chat finished 20 min ago is dropped, and the repeated "work" thread appears once.
TEST(ChatSummaryOrder, WaitingThenWorkingThenRecentlyFinishedOncePerThread) {
  const Date now = std::chrono::system_clock::now();
  const auto chat = [&](std::string thread, Activity activity, int minutesAgo) {
    ChatSummary summary;
    summary.thread = std::move(thread);
    summary.activity = activity;
    summary.since = now - minutes(minutesAgo);
    return summary;
  };
  const std::vector<ChatSummary> chats = {
      chat("done-long-ago", Activity::idle, 20), chat("done", Activity::idle, 5),
      chat("done-just-now", Activity::idle, 1),  chat("work", Activity::working, 3),
      chat("wait-new", Activity::waiting, 1),    chat("wait-old", Activity::waiting, 9),
      chat("work", Activity::working, 3),
  };
  std::vector<std::string> threads;
  for (const ChatSummary& each : recentChats(chats, now)) threads.push_back(each.thread);
  EXPECT_EQ(threads, (std::vector<std::string>{"wait-old", "wait-new", "work", "done-just-now", "done"}));

  // Under a minute reads "now". 61 minutes reads "1 h", so leftover minutes are dropped rather
  // than rounded.
  EXPECT_EQ(elapsedText(now - std::chrono::seconds(59), now), "now");
  EXPECT_EQ(elapsedText(now - minutes(2), now), "2 min");
  EXPECT_EQ(elapsedText(now - minutes(61), now), "1 h");
}

}  // namespace
}  // namespace glowmark
