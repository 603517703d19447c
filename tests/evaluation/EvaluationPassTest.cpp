/*
 * Checks how evaluateRunningApps merges application snapshots (pid, bundle, launch) into one
 * Observation under a given accessibility trust, with an in-memory accessibility tree and a local
 * evaluation callback. RecordingLocal records the launches that callback receives, so tests can
 * match them against the codexBundle snapshots in list order. The last test runs the full evaluate
 * over a SourceMonitor and checks which rollout paths stay active after a pass without apps and
 * one with them.
 */
#include "evaluation/EvaluationPass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/CodexFixture.h"
#include "tests/support/MemoryAccessibility.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

using std::chrono::seconds;
using testing::MemoryAccessibility;

// Bundle identifiers used in the snapshots; the tests expect only codexBundle entries to reach the
// local evaluation, while chatgpt and chat each produce the same chatGPTControls line.
constexpr const char* codexBundle = "com.openai.codex";
constexpr const char* chatgpt = "com.openai.chatgpt";
constexpr const char* chat = "com.openai.chat";

// A stand-in for the Codex local evaluation that tells which launch it was asked about.
struct RecordingLocal {
  // Each launch the callback received, in call order; the tests compare it with the launches of
  // the codexBundle snapshots.
  std::vector<Date> launches;
  Activity activity = Activity::idle;

  // The returned callback captures this, so the RecordingLocal has to outlive every call made
  // through it.
  LocalEvaluation evaluation() {
    return [this](Date launch) {
      launches.push_back(launch);
      Observation observation;
      observation.activity = activity;
      // Tags the line with the launch in whole seconds, e.g. a launch at seconds(2) gives "local
      // 2", so the merged detail shows which snapshot each line came from.
      observation.detail =
          "local " + std::to_string(std::chrono::duration_cast<seconds>(launch.time_since_epoch()).count());
      observation.sources = {"Codex"};
      observation.lastEvent = launch;
      return observation;
    };
  }
};

// Splits at each newline and keeps empty pieces: text ending in a newline yields a trailing empty
// string, and text with no newline, empty text included, yields one element.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    result.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return result;
    start = end + 1;
  }
}

struct ListCase {
  std::string name;
  std::vector<std::string> bundles;  // pid i+1, launched at second i+1
  std::vector<std::string> detailLines;
  Activity activity;
  std::vector<std::string> sources;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ListCase& item, std::ostream* out) {
  *out << item.name;
}

class EvaluationList : public ::testing::TestWithParam<ListCase> {};

// Untrusted, so every controls line says so, and the local evaluation alone decides the status.
TEST_P(EvaluationList, MergesLocalAndControlsInListOrder) {
  const ListCase& param = GetParam();
  std::vector<ApplicationSnapshot> snapshots;
  std::vector<Date> codexLaunches;
  for (std::size_t index = 0; index < param.bundles.size(); ++index) {
    // Pid index + 1 launched at second index + 1, so the first snapshot is pid 1 at second 1 and
    // its local line reads "local 1".
    const Date launch{seconds(index + 1)};
    snapshots.push_back({static_cast<std::int32_t>(index + 1), param.bundles[index], launch});
    if (param.bundles[index] == codexBundle) codexLaunches.push_back(launch);
  }
  MemoryAccessibility accessibility;
  RecordingLocal local;
  // Set to working, so every case with a codexBundle snapshot expects working and every case
  // without one expects unavailable.
  local.activity = Activity::working;

  const Observation result =
      evaluateRunningApps(snapshots, AccessibilityTrust::untrusted, accessibility, local.evaluation());
  EXPECT_EQ(lines(result.detail), param.detailLines);
  EXPECT_EQ(result.activity, param.activity);
  EXPECT_TRUE(result.incomplete);
  EXPECT_EQ(result.sources, param.sources);
  EXPECT_EQ(local.launches, codexLaunches);
  EXPECT_EQ(result.lastEvent,
            codexLaunches.empty() ? std::nullopt : std::optional<Date>(codexLaunches.back()));
}

const std::string codexControls = "Codex visible controls: Accessibility is disabled.";
const std::string chatGPTControls = "ChatGPT visible controls: Accessibility is disabled.";
// Closing line expected only in the cases that list codexBundle snapshots with no chatgpt or chat
// one.
const std::string note = "ChatGPT: app not running separately.";

// Each snapshot adds its lines in list order, a codexBundle one its local line followed by
// codexControls; the lambda names every instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Pass, EvaluationList,
    ::testing::Values(
        ListCase{"Codex", {codexBundle}, {"local 1", codexControls, note}, Activity::working, {"Codex"}},
        ListCase{"ChatGPT", {chatgpt}, {chatGPTControls}, Activity::unavailable, {}},
        ListCase{"ChatOnly", {chat}, {chatGPTControls}, Activity::unavailable, {}},
        ListCase{"CodexThenChatGPT",
                 {codexBundle, chatgpt},
                 {"local 1", codexControls, chatGPTControls},
                 Activity::working,
                 {"Codex"}},
        ListCase{"ChatGPTThenCodex",
                 {chat, codexBundle},
                 {chatGPTControls, "local 2", codexControls},
                 Activity::working,
                 {"Codex"}},
        ListCase{"TwoCodexProcesses",
                 {codexBundle, codexBundle},
                 {"local 1", codexControls, "local 2", codexControls, note},
                 Activity::working,
                 {"Codex"}},
        ListCase{"BothChatGPTIdentifiers",
                 {chatgpt, chat},
                 {chatGPTControls, chatGPTControls},
                 Activity::unavailable,
                 {}}),
    [](const auto& info) { return info.param.name; });

// With the local evaluation left idle, the merged activity is expected to stay idle, incomplete
// because accessibility is untrusted, and not supplemental.
TEST(Pass, OnlyCodexUntrustedKeepsTheLocalActivityAndIsIncomplete) {
  MemoryAccessibility accessibility;
  RecordingLocal local;
  const std::vector<ApplicationSnapshot> snapshots = {{7, codexBundle, Date{seconds(5)}}};
  const Observation result =
      evaluateRunningApps(snapshots, AccessibilityTrust::untrusted, accessibility, local.evaluation());
  EXPECT_EQ(result.activity, Activity::idle);
  EXPECT_TRUE(result.incomplete);
  EXPECT_FALSE(result.supplemental);
}

TEST(Pass, SamplesEveryProcessOnceWhenTrusted) {
  MemoryAccessibility accessibility;
  // Windows for pids 1 and 3 have no buttons, which the codexBundle snapshots turn into the
  // no-signal controls line; pid 2's window holds a Stop button.
  accessibility.addWindow(1);
  accessibility.addButton(accessibility.addWindow(2), "Stop");
  accessibility.addWindow(3);
  RecordingLocal local;
  const std::vector<ApplicationSnapshot> snapshots = {
      {1, codexBundle, Date{seconds(1)}}, {2, chatgpt, Date{seconds(2)}}, {3, codexBundle, Date{seconds(3)}}};

  const Observation result =
      evaluateRunningApps(snapshots, AccessibilityTrust::trusted, accessibility, local.evaluation());
  EXPECT_EQ(result.activity, Activity::working);
  EXPECT_EQ(result.sources, (std::vector<std::string>{"ChatGPT", "Codex"}));
  EXPECT_EQ(lines(result.detail),
            (std::vector<std::string>{"local 1", "Codex controls: no confirmed activity signal.",
                                      "ChatGPT controls: working (visible windows only).", "local 3",
                                      "Codex controls: no confirmed activity signal."}));
  // The windows attribute of each of the three processes is expected to be read exactly once in
  // the pass, and the local evaluation to run once per codexBundle snapshot.
  for (std::int32_t pid : {1, 2, 3})
    EXPECT_EQ(accessibility.readCount(accessibility.application(pid), ax::windows), 1);
  EXPECT_EQ(local.launches.size(), 2u);
}

struct ChatGPTCase {
  std::string name;
  std::function<void(MemoryAccessibility&)> build;
  Activity activity;
  std::string detail;
  std::vector<std::string> sources;
};

TEST(Pass, OnlyChatGPTTrustedDependsOnItsVisibleControls) {
  // Send is not recognised and leaves the status unavailable with no sources; Stop maps to working
  // and Approve to waiting, each naming the source.
  const std::vector<ChatGPTCase> cases = {
      {"nothing recognisable",
       [](MemoryAccessibility& tree) { tree.addButton(tree.addWindow(9), "Send"); },
       Activity::unavailable,
       "ChatGPT controls: no confirmed activity signal.",
       {}},
      {"stop button",
       [](MemoryAccessibility& tree) { tree.addButton(tree.addWindow(9), "Stop"); },
       Activity::working,
       "ChatGPT controls: working (visible windows only).",
       {"ChatGPT"}},
      {"approve button",
       [](MemoryAccessibility& tree) { tree.addButton(tree.addWindow(9), "Approve"); },
       Activity::waiting,
       "ChatGPT controls: waiting (visible windows only).",
       {"ChatGPT"}},
  };
  for (const ChatGPTCase& item : cases) {
    SCOPED_TRACE(item.name);
    MemoryAccessibility accessibility;
    item.build(accessibility);
    RecordingLocal local;
    const std::vector<ApplicationSnapshot> snapshots = {{9, chatgpt, Date{seconds(1)}}};
    const Observation result =
        evaluateRunningApps(snapshots, AccessibilityTrust::trusted, accessibility, local.evaluation());
    EXPECT_EQ(result.activity, item.activity);
    EXPECT_EQ(result.detail, item.detail);
    EXPECT_EQ(result.sources, item.sources);
    // Incomplete is expected even when trusted and a signal is found, and no local evaluation runs
    // without a codexBundle snapshot.
    EXPECT_TRUE(result.incomplete);
    EXPECT_TRUE(local.launches.empty());
  }
}

TEST(Pass, ActivePathsHoldExactlyThePathsOfTheLastPassWithApps) {
  testing::TempFolder home;
  testing::CodexFixture codex(home.path());
  const Date now = std::chrono::system_clock::now();
  codex.addWorkingChat("working", now);
  const std::string rollout = codex.rolloutPath("working").string();
  SourceMonitor monitor(codex.codexFolder());
  monitor.follow("/earlier/rollout.jsonl");
  MemoryAccessibility accessibility;

  // With no apps the pass reports everything closed and is expected to leave the active paths as
  // they were.
  const Observation closed = evaluate(monitor, {}, AccessibilityTrust::untrusted, accessibility);
  EXPECT_EQ(closed.detail, "ChatGPT and Codex are closed.");
  EXPECT_EQ(monitor.activePaths(), (std::set<std::string>{"/earlier/rollout.jsonl"}));

  const std::vector<ApplicationSnapshot> twoCodex = {{1, codexBundle, now - seconds(60)},
                                                     {2, codexBundle, now - seconds(30)}};
  const Observation result = evaluate(monitor, twoCodex, AccessibilityTrust::untrusted, accessibility);
  EXPECT_EQ(result.activity, Activity::working);
  EXPECT_EQ(lines(result.detail)[0], "Codex local chats: working.");
  EXPECT_EQ(lines(result.detail)[2], "Codex local chats: working.");
  // After a pass with apps only the rollout it found stays active, the earlier path dropped, and
  // one transcript is held for the two processes.
  EXPECT_EQ(monitor.activePaths(), (std::set<std::string>{rollout}));
  EXPECT_EQ(monitor.transcripts().size(), 1u);
}

}  // namespace
}  // namespace glowmark
