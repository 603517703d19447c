// The probe and the monitor go through the same evaluation: given the same Codex folder, running apps
// and visible controls, the tile shows what the probe prints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evaluation/EvaluationPass.h"
#include "tests/monitor/ControllerHarness.h"
#include "tests/support/CodexFixture.h"

namespace glowmark {
namespace {

using namespace std::chrono_literals;
using testing::runningApp;

// Runs one scenario through the started controller and through a direct call to evaluate with a
// fresh SourceMonitor, then checks that the two observations and both monitors' active paths
// agree. Each SharedCase fixes whether the Codex turn is still running, whether ChatGPT runs,
// which button its window shows, and whether accessibility is trusted. The harness is filled first
// and the controller is started and settled. The probe side then reads the same Codex folder, the
// same running list and the same accessibility object, so both sides see the same inputs.
struct SharedCase {
  std::string name;
  bool codexTurnRunning;
  bool chatGPTRunning;
  std::string chatGPTButton;  // empty: no window
  AccessibilityTrust trust;
};

// Makes gtest print the case's name, not its raw bytes, in test names and failure messages.
void PrintTo(const SharedCase& item, std::ostream* out) {
  *out << item.name;
}

class OneEvaluation : public ::testing::TestWithParam<SharedCase> {};

TEST_P(OneEvaluation, ProbeAndMonitorPublishTheSameObservation) {
  const SharedCase& param = GetParam();
  testing::ControllerHarness harness;
  testing::CodexFixture codex(harness.temp.path());
  // Launch is an hour back, so the chat's times (launch + 30min to start, + 40min to complete) all
  // lie in the past.
  const Date launch = std::chrono::system_clock::now() - 1h;
  codex.addWorkingChat("chat", launch + 30min);
  // Without completeTurn the chat stays working; completing it ten minutes after it started leaves
  // it idle.
  if (!param.codexTurnRunning) codex.completeTurn("chat", launch + 40min);

  harness.running = {runningApp(40, "com.openai.codex", launch)};
  if (param.chatGPTRunning) harness.running.push_back(runningApp(41, "com.openai.chatgpt", launch));
  // The trust is set on the fake here and also passed to evaluate below, so the controller and the
  // probe see the same value.
  harness.accessibility->setTrusted(param.trust == AccessibilityTrust::trusted);
  if (!param.chatGPTButton.empty()) {
    // The window belongs to pid 41, the ChatGPT app added above; its button label is what the
    // controls evaluation reads.
    harness.accessibility->addButton(harness.accessibility->addWindow(41), param.chatGPTButton);
  }

  harness.controller->start();
  harness.settle();
  // ASSERT, not EXPECT, because the next line dereferences the optional.
  ASSERT_TRUE(harness.controller->lastPublished().has_value());
  const Observation& shown = *harness.controller->lastPublished();

  // A separate monitor on the same folder, so the probe builds its state apart from the
  // controller's monitor.
  SourceMonitor probeMonitor(harness.codexFolder());
  const std::vector<ApplicationSnapshot> snapshots = monitoredSnapshots(harness.running);
  const Observation printed = evaluate(probeMonitor, snapshots, param.trust, *harness.accessibility);

  EXPECT_EQ(printed.activity, shown.activity);
  EXPECT_EQ(printed.detail, shown.detail);
  EXPECT_EQ(printed.sources, shown.sources);
  EXPECT_EQ(printed.incomplete, shown.incomplete);
  EXPECT_EQ(printed.lastEvent, shown.lastEvent);
  EXPECT_EQ(printed.completionEvent, shown.completionEvent);
  // Active paths are compared too, so both monitors must have picked the same chat files.
  EXPECT_EQ(probeMonitor.activePaths(), harness.controller->monitor().activePaths());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OneEvaluation,
    ::testing::Values(
        SharedCase{"CodexWorkingAlone", true, false, "", AccessibilityTrust::trusted},
        SharedCase{"CodexIdleAlone", false, false, "", AccessibilityTrust::trusted},
        SharedCase{"CodexIdleChatGPTGenerating", false, true, "Stop generating", AccessibilityTrust::trusted},
        SharedCase{"CodexWorkingChatGPTAsking", true, true, "Approve", AccessibilityTrust::trusted},
        SharedCase{"Untrusted", true, true, "Stop generating", AccessibilityTrust::untrusted}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace glowmark
