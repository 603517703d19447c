/*
 * Tests WaitingNotice, which decides for each published observation or switch of its setting
 * whether a notification is shown, kept or withdrawn, and what it says. The first test walks step
 * tables and checks each NoticeChange and the text left shown; the second checks how the summary
 * and body come from the waiting chats, from the detail's lines, or from a waiting control.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/WaitingNotice.h"

namespace glowmark {
namespace {

// One input to the rule: a published observation with the setting as it is, or a switch of the setting.
struct Step {
  std::optional<Activity> activity;  // absent: the setting was switched to `enabled`
  const char* detail;
  bool enabled;
  NoticeChange change;
};

// Only activity, a single Codex source and the detail are set; everything else keeps its default.
Observation observed(Activity activity, const char* detail) {
  Observation observation;
  observation.activity = activity;
  observation.sources = {"Codex"};
  observation.detail = detail;
  return observation;
}

TEST(WaitingNotice, ShowsOnceWhileWaitingAndWithdrawsOnlyWhatItShowed) {
  using enum NoticeChange;
  constexpr Activity waiting = Activity::waiting;
  const struct {
    const char* name;
    std::vector<Step> steps;
    // nullopt means nothing is left shown after the last step.
    std::optional<WaitingNotice::Text> shown;
  } cases[] = {
      {"waiting, then the same again",
       {{waiting, "A.\nB.", true, show}, {waiting, "A.\nB.", true, keep}},
       WaitingNotice::Text{"Codex needs you", "A."}},
      {"a changed first line replaces it",
       {{waiting, "A.", true, show}, {waiting, "C.", true, show}},
       WaitingNotice::Text{"Codex needs you", "C."}},
      {"no detail: an empty body", {{waiting, "", true, show}}, WaitingNotice::Text{"Codex needs you", ""}},
      {"the waiting ends",
       {{waiting, "A.", true, show}, {Activity::working, "A.", true, withdraw}},
       std::nullopt},
      {"setting off", {{waiting, "A.", false, keep}, {Activity::idle, "", false, keep}}, std::nullopt},
      {"switched off while shown",
       {{waiting, "A.", true, show}, {std::nullopt, "", false, withdraw}},
       std::nullopt},
      {"switched off with nothing shown: nothing to close", {{std::nullopt, "", false, keep}}, std::nullopt},
      {"switched on while waiting: shown with the next observation",
       {{waiting, "A.", false, keep}, {std::nullopt, "", true, keep}, {waiting, "A.", true, show}},
       WaitingNotice::Text{"Codex needs you", "A."}},
      {"shown again after it ended",
       {{waiting, "A.", true, show}, {Activity::idle, "", true, withdraw}, {waiting, "A.", true, show}},
       WaitingNotice::Text{"Codex needs you", "A."}},
  };
  // The rows show the rules: only the detail's first line becomes the body, so "A.\nB." shows
  // "A."; the same text again keeps; a new first line shows again; leaving waiting withdraws only
  // what was shown; and switching the setting on shows nothing by itself, the next waiting
  // observation does.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaitingNotice notice;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      // Steps without an activity go to settingChanged instead of observe.
      const NoticeChange change = step.activity
                                      ? notice.observe(observed(*step.activity, step.detail), step.enabled)
                                      : notice.settingChanged(step.enabled);
      EXPECT_EQ(change, step.change) << "step " << i;
    }
    EXPECT_EQ(notice.shown(), c.shown);
  }
}

// Every chat shares cwd /home/user/glowmark and has no since date, so rows differ only in thread,
// activity, title and reason.
ChatSummary chat(std::string thread, Activity activity, std::string title, std::string reason) {
  return {.thread = std::move(thread),
          .activity = activity,
          .reason = std::move(reason),
          .cwd = "/home/user/glowmark",
          .title = std::move(title),
          .since = std::nullopt};
}

TEST(WaitingNotice, NamesTheWaitingChatsAndNeverTheClosedApp) {
  Observation observation = observed(Activity::waiting, "Codex is closed.\nCodex terminal chats: waiting.");
  observation.chats = {chat("a", Activity::waiting, "Fix <b>it</b> & more", "Run `touch a.txt`?"),
                       chat("b", Activity::working, "Other", "")};
  WaitingNotice notice;
  // With one waiting chat, the expected body starts with glowmark, the last part of the chat's
  // cwd, then a middle dot and the title with <, > and & turned into entities, then the chat's
  // reason on its own line; the working chat "b" is left out.
  EXPECT_EQ(notice.observe(observation, true), NoticeChange::show);
  EXPECT_EQ(notice.shown(), (WaitingNotice::Text{"Codex needs you",
                                                 "glowmark \u00B7 Fix &lt;b&gt;it&lt;/b&gt; &amp; more\n"
                                                 "Run `touch a.txt`?"}));

  // A second chat waits: one notification names both, replacing the first.
  observation.chats[1] = chat("b", Activity::waiting, "Other", "Which file?");
  // The summary counts the chats, and the body has one line per chat, without their reasons.
  EXPECT_EQ(notice.observe(observation, true), NoticeChange::show);
  EXPECT_EQ(
      notice.shown(),
      (WaitingNotice::Text{"2 chats need you",
                           "glowmark \u00B7 Fix &lt;b&gt;it&lt;/b&gt; &amp; more\nglowmark \u00B7 Other"}));

  // Without a chat, the line that says who waits; the controls' wait is ChatGPT's.
  observation.chats.clear();
  // With no chats the body is the detail's line after "Codex is closed.", which is passed over.
  notice.observe(observation, true);
  EXPECT_EQ(notice.shown(), (WaitingNotice::Text{"Codex needs you", "Codex terminal chats: waiting."}));
  notice.observe(
      observed(Activity::waiting, "Codex is closed.\nChatGPT controls: waiting (visible windows only)."),
      true);
  // When the waiting line names ChatGPT controls, the summary names ChatGPT; a waitingControl,
  // once set, becomes the body.
  EXPECT_EQ(notice.shown()->summary, "ChatGPT needs you");
  Observation controls =
      observed(Activity::waiting, "Codex is closed.\nChatGPT controls: waiting (visible windows only).");
  controls.waitingControl = "ChatGPT shows Approve";
  notice.observe(controls, true);
  EXPECT_EQ(notice.shown(), (WaitingNotice::Text{"ChatGPT needs you", "ChatGPT shows Approve"}));
}

}  // namespace
}  // namespace glowmark
