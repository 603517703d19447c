/*
 * Tests for `sampleControls` and `normalizedLabel`. Each case builds an in-memory accessibility
 * tree through `MemoryAccessibility` and checks the `Observation` that `sampleControls` returns
 * for it. A shared table of `SamplerCase` rows runs every tree under three bundle ids, which
 * resolve to two app names, and each expected detail is the app name plus the row's suffix.
 * Separate tests count the reads made on individual elements, pass in injected clocks to reach the
 * walk's time limit, filter windows by pid, and check label trimming and lowering.
 */
#include "controls/ControlsSampler.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/MemoryAccessibility.h"

namespace glowmark {
namespace {

using testing::MemoryAccessibility;

// Every window the sampler should read is added under this pid. `SamplesOnlyTheSnapshotsProcess`
// uses `pid + 1` for a window that must be ignored.
constexpr std::int32_t pid = 4242;

// One table row. `build` fills a fresh tree, and the remaining fields are the expected result.
// Only `NotTrusted` overrides the default trust.
struct SamplerCase {
  std::string name;
  std::function<void(MemoryAccessibility&)> build;
  Activity activity;
  std::string detail;  // without the app name
  // In the table this is false for rows where the windows list cannot be used (untrusted, missing,
  // empty, failing or of another kind) and true for every row whose windows were walked.
  bool incomplete;
  AccessibilityTrust trust = AccessibilityTrust::trusted;
};

// Gives the untrusted case a live Stop button, so its unavailable result cannot come from an empty
// tree.
void stopButtonInWindow(MemoryAccessibility& tree) {
  tree.addButton(tree.addWindow(pid), "Stop");
}

// Static so that `ValuesIn` and the name generator refer to one vector that lives for the whole
// test run.
const std::vector<SamplerCase>& samplerCases() {
  static const std::vector<SamplerCase> cases = {
      {"NotTrusted", stopButtonInWindow, Activity::unavailable,
       " visible controls: Accessibility is disabled.", false, AccessibilityTrust::untrusted},
      {"NoWindowsAttribute", [](MemoryAccessibility& tree) { tree.application(pid); }, Activity::unavailable,
       " visible controls: no readable status controls.", false},
      {"EmptyWindowList",
       [](MemoryAccessibility& tree) {
         // An empty window list gives the same detail as a missing windows attribute: "no readable
         // status controls" with `incomplete` false.
         tree.set(tree.application(pid), ax::windows, std::vector<Element>{});
       },
       Activity::unavailable, " visible controls: no readable status controls.", false},
      {"WindowsReadFails",
       [](MemoryAccessibility& tree) {
         tree.set(tree.application(pid), ax::windows, MemoryAccessibility::Failure::error);
       },
       Activity::unavailable, " visible controls: no readable status controls.", false},
      {"WindowsOfAnotherKind",
       [](MemoryAccessibility& tree) { tree.set(tree.application(pid), ax::windows, std::string("window")); },
       Activity::unavailable, " visible controls: no readable status controls.", false},
      {"WindowsWithoutMatchingButton",
       [](MemoryAccessibility& tree) {
         // Windows are readable but nothing in them matches. The detail changes to "no confirmed
         // activity signal" and `incomplete` becomes true, which separates this from the
         // unreadable-window rows.
         const Element window = tree.addWindow(pid);
         tree.addButton(window, "Send");
         tree.addElement(window, "AXGroup");
       },
       Activity::unavailable, " controls: no confirmed activity signal.", true},
      {"StopGeneratingWithCapitalsAndSpaces",
       [](MemoryAccessibility& tree) { tree.addButton(tree.addWindow(pid), " \t Stop Generating \n"); },
       Activity::working, " controls: working (visible windows only).", true},
      {"UnicodeWhiteSpaceAndLineBreaksAroundLabel",
       [](MemoryAccessibility& tree) {
         // Leading no-break and ideographic spaces, and a trailing line separator, next-line,
         // vertical tab and CRLF, are all trimmed and the capitals lowered. "allow once" then
         // matches as a wait.
         tree.addButton(tree.addWindow(pid), "\u00a0\u3000ALLOW ONCE\u2028\u0085\v\r\n");
       },
       Activity::waiting, " controls: waiting (visible windows only).", true},
      {"PhraseInsideLongerLabel",
       [](MemoryAccessibility& tree) { tree.addButton(tree.addWindow(pid), "Stop generating now"); },
       Activity::unavailable, " controls: no confirmed activity signal.", true},
      {"DisabledStopButtonStillHasItsChildrenWalked",
       [](MemoryAccessibility& tree) {
         // A disabled Stop gives no working signal, yet its child Approve is still reached and
         // yields waiting.
         const Element disabled = tree.addButton(tree.addWindow(pid), "Stop", false);
         tree.addButton(disabled, "Approve");
       },
       Activity::waiting, " controls: waiting (visible windows only).", true},
      {"DisabledStopButtonAlone",
       [](MemoryAccessibility& tree) { tree.addButton(tree.addWindow(pid), "Stop", false); },
       Activity::unavailable, " controls: no confirmed activity signal.", true},
      {"EnabledOfAnotherKindCountsAsEnabled",
       [](MemoryAccessibility& tree) {
         const Element button = tree.addButton(tree.addWindow(pid), "Stop", std::nullopt);
         // A string "false" is not a boolean, so the button is still counted as enabled and Stop
         // yields working.
         tree.set(button, ax::enabled, std::string("false"));
       },
       Activity::working, " controls: working (visible windows only).", true},
      {"EnabledReadFailsCountsAsEnabled",
       [](MemoryAccessibility& tree) {
         const Element button = tree.addButton(tree.addWindow(pid), "Stop", std::nullopt);
         // A failed enabled read is likewise treated as enabled.
         tree.set(button, ax::enabled, MemoryAccessibility::Failure::noValue);
       },
       Activity::working, " controls: working (visible windows only).", true},
      {"DescriptionApproveWithUnrelatedTitle",
       [](MemoryAccessibility& tree) {
         const Element button = tree.addButton(tree.addWindow(pid), "Run command");
         // The title does not match but the description does, so each label attribute is checked,
         // not only the title.
         tree.set(button, ax::description, std::string("Approve"));
       },
       Activity::waiting, " controls: waiting (visible windows only).", true},
      {"HelpReadAfterFailedTitle",
       [](MemoryAccessibility& tree) {
         const Element button = tree.addButton(tree.addWindow(pid), "");
         // The title read fails and the description is of another kind, yet help "Stop streaming"
         // still gives working. This shows help is consulted after the other two fail.
         tree.set(button, ax::title, MemoryAccessibility::Failure::error);
         tree.set(button, ax::description, MemoryAccessibility::OtherKind{});
         tree.set(button, ax::help, std::string("Stop streaming"));
       },
       Activity::working, " controls: working (visible windows only).", true},
      {"WaitAnywhereWinsOverWork",
       [](MemoryAccessibility& tree) {
         // Stop in one window and Allow once in another: the result is waiting, so a wait found
         // anywhere outranks work.
         tree.addButton(tree.addWindow(pid), "Stop");
         tree.addButton(tree.addWindow(pid), "Allow once");
       },
       Activity::waiting, " controls: waiting (visible windows only).", true},
      {"OnlyButtonsAreExamined",
       [](MemoryAccessibility& tree) {
         // A text field whose title and value both read "stop" is ignored because its role is not
         // a button.
         const Element field = tree.addElement(tree.addWindow(pid), "AXTextField");
         tree.set(field, ax::title, std::string("stop"));
         tree.set(field, "AXValue", std::string("stop"));
       },
       Activity::unavailable, " controls: no confirmed activity signal.", true},
      {"ButtonInsideSheet",
       [](MemoryAccessibility& tree) {
         // Sheets are walked, and "Submit answers" there counts as a wait.
         tree.addButton(tree.addSheet(tree.addWindow(pid)), "Submit answers");
       },
       Activity::waiting, " controls: waiting (visible windows only).", true},
      {"ButtonInsideButton",
       [](MemoryAccessibility& tree) {
         // A button's own children are walked. The nested "stop response" gives working even
         // though the outer "Menu" matches nothing.
         tree.addButton(tree.addButton(tree.addWindow(pid), "Menu"), "stop response");
       },
       Activity::working, " controls: working (visible windows only).", true},
      {"UnreadableRoleStillWalksChildren",
       [](MemoryAccessibility& tree) {
         const Element group = tree.addElement(tree.addWindow(pid), "AXGroup");
         // A failed role read skips only the match on this element. Its children are still
         // visited, so the Stop below it is found.
         tree.set(group, ax::role, MemoryAccessibility::Failure::error);
         tree.addButton(group, "Stop");
       },
       Activity::working, " controls: working (visible windows only).", true},
      {"ChildListsOfAnotherKindAreEmpty",
       [](MemoryAccessibility& tree) {
         const Element window = tree.addWindow(pid);
         tree.addButton(window, "Stop");
         // The second window's children are a string and the first window's sheets fail to read.
         // Both are treated as empty lists, and the Stop in the first window's children is still
         // found.
         tree.set(tree.addWindow(pid), ax::children, std::string("children"));
         tree.set(window, ax::sheets, MemoryAccessibility::Failure::error);
       },
       Activity::working, " controls: working (visible windows only).", true},
      {"CycleBackToTheWindow",
       [](MemoryAccessibility& tree) {
         const Element window = tree.addWindow(pid);
         const Element group = tree.addElement(window, "AXGroup");
         // The group lists its own window as a child and itself as a sheet. The walk must end in
         // spite of both loops and still reach Approve.
         tree.appendElement(group, ax::children, window);
         tree.appendElement(group, ax::sheets, group);
         tree.addButton(group, "Approve");
       },
       Activity::waiting, " controls: waiting (visible windows only).", true},
      {"DistinctElementsWithCollidingHashes",
       [](MemoryAccessibility& tree) {
         // The cancel button is walked first; a visited set kept by hash alone would skip the stop
         // button because it has the same hash value.
         const Element window = tree.addWindow(pid);
         const Element stop = tree.makeElement(7);
         tree.set(stop, ax::role, std::string(ax::buttonRole));
         tree.set(stop, ax::title, std::string("Stop"));
         const Element cancel = tree.makeElement(7);
         tree.set(cancel, ax::role, std::string(ax::buttonRole));
         tree.set(cancel, ax::title, std::string("Cancel"));
         tree.set(window, ax::children, std::vector<Element>{stop, cancel});
       },
       Activity::working, " controls: working (visible windows only).", true},
  };
  return cases;
}

// Names the case in test output instead of dumping its bytes.
void PrintTo(const SamplerCase& item, std::ostream* out) {
  *out << item.name;
}

// Empty fixture. Each test reads everything it needs from `GetParam`.
class SamplerTable : public ::testing::TestWithParam<SamplerCase> {};

TEST_P(SamplerTable, ClassifiesTheVisibleButtons) {
  const SamplerCase& param = GetParam();
  // Two bundle ids map to the same app name. A fresh tree is built on each pass, so reads and
  // state do not carry over between bundles.
  for (const auto& [bundle, app] :
       {std::pair{"com.openai.codex", "Codex"}, std::pair{"com.openai.chatgpt", "ChatGPT"},
        std::pair{"com.openai.chat", "ChatGPT"}}) {
    SCOPED_TRACE(bundle);
    MemoryAccessibility tree;
    param.build(tree);
    const Observation result = sampleControls(tree, {pid, bundle, Date{}}, param.trust);
    EXPECT_EQ(result.activity, param.activity);
    // For example, "Codex" plus " controls: working (visible windows only)." gives "Codex
    // controls: working (visible windows only).".
    EXPECT_EQ(result.detail, app + param.detail);
    EXPECT_EQ(result.incomplete, param.incomplete);
    // A wait names the button, for the notification.
    EXPECT_EQ(result.waitingControl.starts_with(std::string(app) + " shows "),
              param.activity == Activity::waiting)
        << result.waitingControl;
    // Every sample is supplemental. Its sources hold just the app name when activity is working or
    // waiting and are otherwise empty.
    EXPECT_TRUE(result.supplemental);
    const bool confirmed = param.activity == Activity::working || param.activity == Activity::waiting;
    EXPECT_EQ(result.sources, confirmed ? std::vector<std::string>{app} : std::vector<std::string>{});
    // No row expects a control sample to carry a last event or a completion event.
    EXPECT_FALSE(result.lastEvent);
    EXPECT_FALSE(result.completionEvent);
  }
}

// Rows are named by `name` in test output, so each name must be unique and a valid test
// identifier.
INSTANTIATE_TEST_SUITE_P(Sampler, SamplerTable, ::testing::ValuesIn(samplerCases()),
                         [](const auto& info) { return info.param.name; });

// The shared button can be reached three ways: through the first window, through the second
// window, and through a sheet of the second window. A single read of its role and of its children
// shows it is examined once.
TEST(Sampler, ExaminesAnElementReachableTwiceOnce) {
  MemoryAccessibility tree;
  const Element first = tree.addWindow(pid);
  const Element second = tree.addWindow(pid);
  const Element shared = tree.addButton(first, "Stop");
  tree.appendElement(second, ax::children, shared);
  tree.appendElement(tree.addSheet(second), ax::children, shared);

  EXPECT_EQ(sampleControls(tree, {pid, "com.openai.chat", Date{}}, AccessibilityTrust::trusted).activity,
            Activity::working);
  EXPECT_EQ(tree.readCount(shared, ax::role), 1);
  EXPECT_EQ(tree.readCount(shared, ax::children), 1);
}

// When untrusted, neither the windows nor any role is read, and no permission prompt is raised.
TEST(Sampler, DoesNotTouchTheServiceWhenNotTrusted) {
  MemoryAccessibility tree;
  const Element window = tree.addWindow(pid);
  sampleControls(tree, {pid, "com.openai.codex", Date{}}, AccessibilityTrust::untrusted);
  EXPECT_EQ(tree.readCount(tree.application(pid), ax::windows), 0);
  EXPECT_EQ(tree.readCount(window, ax::role), 0);
  EXPECT_EQ(tree.promptCount(), 0);
}

// A clock that moves on by `step` each time it is read, standing for reads that take that long.
SteadyClock advancingClock(std::chrono::milliseconds step) {
  // A mutable lambda keeps its own time point. The first call returns `step` and each later call
  // adds another `step`. With a step of zero, time never advances.
  return [now = std::chrono::steady_clock::time_point{}, step]() mutable { return now += step; };
}

TEST(Sampler, WalksAVeryDeepTreeWithoutLimit) {
  MemoryAccessibility tree;
  Element parent = tree.addWindow(pid);
  // 30000 nested groups. The walk must reach the Approve at the bottom with no cap on depth.
  for (int depth = 0; depth < 30000; ++depth) parent = tree.addElement(parent, "AXGroup");
  tree.addButton(parent, "Approve");
  // Depth, not time, is under test: a clock that stands still keeps a slow sanitizer build from hitting
  // the walk's time limit.
  EXPECT_EQ(sampleControls(tree, {pid, "com.openai.codex", Date{}}, AccessibilityTrust::trusted,
                           advancingClock(std::chrono::milliseconds(0)))
                .activity,
            Activity::waiting);
}

TEST(Sampler, AWalkThatOutlastsItsTimeConfirmsNothing) {
  // The stop button is reached only after more elements than the time allows.
  MemoryAccessibility tree;
  const Element window = tree.addWindow(pid);
  tree.addButton(window, "Stop");
  for (int index = 0; index < 10; ++index) tree.addElement(window, "AXGroup");
  // Each clock read advances a fifth of the limit, so it passes the limit after about five reads.
  // That is fewer than the window and its eleven children. The quicker step below allows about a
  // hundred reads, which is enough to reach Stop.
  const auto step = walkTimeLimit / 5;
  const Observation cut = sampleControls(tree, {pid, "com.openai.chat", Date{}}, AccessibilityTrust::trusted,
                                         advancingClock(step));
  EXPECT_EQ(cut.activity, Activity::unavailable);
  EXPECT_EQ(cut.detail, "ChatGPT controls: no confirmed activity signal.");
  EXPECT_TRUE(cut.incomplete);
  EXPECT_TRUE(cut.sources.empty());

  // The same tree read in time finds the button.
  const auto quick = walkTimeLimit / 100;
  EXPECT_EQ(sampleControls(tree, {pid, "com.openai.chat", Date{}}, AccessibilityTrust::trusted,
                           advancingClock(quick))
                .activity,
            Activity::working);
}

TEST(Sampler, AHugeTreeEndsAtTheTimeLimit) {
  // Twenty thousand elements read at a millisecond each would take twenty seconds: the walk stops at its
  // limit instead, with most of the tree unread.
  MemoryAccessibility tree;
  const Element window = tree.addWindow(pid);
  for (int index = 0; index < 20000; ++index) tree.addElement(window, "AXGroup");
  int reads = 0;
  // Captures `reads` by reference. Each call returns `reads` milliseconds and then increments it,
  // so `reads` equals both the number of clock reads and the milliseconds elapsed.
  const SteadyClock clock = [&reads] {
    return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(reads++);
  };
  EXPECT_EQ(sampleControls(tree, {pid, "com.openai.chat", Date{}}, AccessibilityTrust::trusted, clock).detail,
            "ChatGPT controls: no confirmed activity signal.");
  // With one millisecond per read, the number of reads stays within the limit's millisecond count
  // plus a margin of three, far below the 20000 elements.
  EXPECT_LE(reads, walkTimeLimit.count() + 3);
}

TEST(Sampler, SamplesOnlyTheSnapshotsProcess) {
  MemoryAccessibility tree;
  // A Stop in another process's window is ignored. The snapshot's own window is empty, so no
  // signal is confirmed.
  tree.addButton(tree.addWindow(pid + 1), "Stop");
  tree.addWindow(pid);
  EXPECT_EQ(sampleControls(tree, {pid, "com.openai.codex", Date{}}, AccessibilityTrust::trusted).detail,
            "Codex controls: no confirmed activity signal.");
}

struct LabelCase {
  std::string label;
  // `nullopt` marks input that `normalizedLabel` rejects.
  std::optional<std::string> normalized;
};

TEST(NormalizedLabel, TrimsUnicodeSpaceAndLowersByUnicodeRules) {
  // Only white space at the ends is trimmed. A zero-width space counts as text. Bytes that are not
  // valid UTF-8, and an embedded NUL, make the label invalid.
  const std::vector<LabelCase> cases = {
      {"Stop", "stop"},
      {"", ""},
      {" \t\r\n", ""},
      {"\u2003Allow This Time\u2029", "allow this time"},
      {"\u0085\u000b\u000cSTOP\u00a0", "stop"},
      {"Stop  generating", "stop  generating"},  // inner white space is kept
      {"ÉTAPE ΣΟΦΊΑ", "étape σοφία"},
      {"\xff\xfeStop", std::nullopt},
      {std::string("Stop\0", 5), std::nullopt},
      {"\u200bStop", "\u200bstop"},  // a zero-width space is a format character, not white space
  };
  for (const LabelCase& item : cases) {
    // The label is streamed as the failure message, so a failing row can be identified.
    EXPECT_EQ(normalizedLabel(item.label), item.normalized) << item.label;
  }
}

}  // namespace
}  // namespace glowmark
