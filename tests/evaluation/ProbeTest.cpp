/*
 * Tests three probe helpers: the argument scan for the exact --probe word, the filter that turns
 * running applications into monitored snapshots, and the report probe writes from a fixture folder
 * and an in-memory accessibility tree.
 */
#include "evaluation/EvaluationPass.h"
#include "evaluation/Probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/CodexFixture.h"
#include "tests/support/MemoryAccessibility.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

using std::chrono::seconds;

TEST(ProbeSwitch, OnlyAnExactArgumentCountsWhereverItStands) {
  struct Case {
    std::vector<const char*> argv;
    bool probe;
  };
  // Only the exact word counts: a suffix, other letter case, a single dash or a leading space
  // fails, and argv[0] is scanned like any other argument.
  const std::vector<Case> cases = {
      {{"glowmark", "--probe"}, true},
      {{"glowmark", "--fixture", "idle", "--probe"}, true},
      {{"glowmark", "--probe", "--snapshot", "/tmp/x.png"}, true},
      {{"glowmark"}, false},
      {{"glowmark", "--probe=x"}, false},
      {{"glowmark", "--PROBE"}, false},
      {{"glowmark", "-probe"}, false},
      {{"glowmark", " --probe"}, false},
      {{"--probe"}, true},  // the program path is searched too
  };
  for (const Case& item : cases) {
    std::string joined;
    // Joins the words into the failure message so a failing row can be told apart.
    for (const char* word : item.argv) joined += std::string(word) + " ";
    EXPECT_EQ(hasProbeSwitch(static_cast<int>(item.argv.size()), item.argv.data()), item.probe) << joined;
  }
}

TEST(ProbeSnapshots, KeepsMonitoredAppsWithLaunchDatesInListingOrder) {
  const Date launch{seconds(100)};
  // Expected to drop entries without a bundle or a launch, with an upper-case bundle, or with the
  // helper bundle, and to keep the rest in listing order rather than pid order.
  const std::vector<RunningApplication> applications = {
      {5, "com.openai.chat", launch},        {3, std::nullopt, launch},
      {4, "com.openai.codex", std::nullopt}, {6, "com.openai.chatgpt.helper", launch},
      {7, "COM.OPENAI.CODEX", launch},       {2, "com.openai.codex", launch + seconds(1)},
      {8, "com.openai.chatgpt", launch},
  };
  std::vector<std::pair<std::int32_t, std::string>> kept;
  for (const ApplicationSnapshot& snapshot : monitoredSnapshots(applications)) {
    kept.emplace_back(snapshot.pid, snapshot.bundle);
    if (snapshot.pid == 2) {
      EXPECT_EQ(snapshot.launch, launch + seconds(1));
    }
  }
  EXPECT_EQ(kept, (std::vector<std::pair<std::int32_t, std::string>>{
                      {5, "com.openai.chat"}, {2, "com.openai.codex"}, {8, "com.openai.chatgpt"}}));
}

TEST(ProbeReport, TrustedEvaluationOfRealCodexDataNeverPrompts) {
  testing::TempFolder home;
  testing::CodexFixture codex(home.path());
  const Date now = std::chrono::system_clock::now();
  codex.addWorkingChat("working", now);
  testing::MemoryAccessibility accessibility;
  // Pid 9's window holds Stop and pid 4's holds nothing, giving the working and no-signal controls
  // lines of the report.
  accessibility.addButton(accessibility.addWindow(9), "Stop");
  accessibility.addWindow(4);
  const std::vector<RunningApplication> applications = {{4, "com.openai.codex", now - seconds(60)},
                                                        {9, "com.openai.chatgpt", now - seconds(60)}};
  EXPECT_EQ(probe(applications, home.path(), accessibility),
            "Status: working\nCodex local chats: working.\nCodex controls: no confirmed activity signal.\n"
            "ChatGPT controls: working (visible windows only).\nAccessibility: true");
  // The trusted run is expected to read the tree without making a single prompt through the
  // accessibility interface.
  EXPECT_EQ(accessibility.promptCount(), 0);
}

}  // namespace
}  // namespace glowmark
