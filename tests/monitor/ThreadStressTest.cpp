/*
 * Hammers a controller with repeated local runs, controls runs and observer rebuilds while a chat
 * file keeps growing. It then checks that runs of one pipeline never overlap and that the final
 * state is the one published. Each pipeline's queue spreads its jobs over two serial queues, so
 * only the controller's own ordering keeps runs apart. A thread-local pointer lets the main
 * executor mark a run as ended when its job posts to the main loop. The controls evaluator puts a
 * version counter in its detail, so the test can wait for the last version.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "monitor/MonitorController.h"
#include "platform/MainLoop.h"
#include "platform/SerialQueue.h"
#include "platform/linux/files/InotifyFileWatcher.h"
#include "tests/monitor/ControllerHarness.h"
#include "tests/support/CodexFixture.h"
#include "tests/support/MemoryAccessibility.h"
#include "tests/support/RunMainLoop.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

using namespace std::chrono_literals;

// Counts the runs of one pipeline that are in progress: from the start of a queue job until that job
// posts its finishing step to the main loop (its last act).
struct Pipeline {
  // Above zero from a job's start until it posts to main; a second start while above zero sets
  // overlapped.
  std::atomic<int> active = 0;
  std::atomic<int> runs = 0;
  std::atomic<bool> overlapped = false;
};

// Set on the worker thread for the length of a job, so TrackedMain, called from that thread, knows
// which pipeline's run to end.
thread_local Pipeline* runningPipeline = nullptr;

// Spreads jobs over two worker threads, so that two runs dispatched at once would really overlap.
class TrackedQueues final : public Executor {
 public:
  TrackedQueues(Pipeline& pipeline, const std::string& label)
      : pipeline_(pipeline),
        first_(label, QualityOfService::userInteractive),
        second_(label, QualityOfService::userInteractive) {}

  void post(Job job) override {
    // Posts alternate: the first job goes to first_, the second to second_, the third to first_
    // again.
    SerialQueue& queue = (next_++ % 2 == 0) ? first_ : second_;
    queue.post([this, job = std::move(job)] {
      // fetch_add returns the earlier count, so a nonzero value means another run of this pipeline
      // was still in progress.
      if (pipeline_.active.fetch_add(1) != 0) pipeline_.overlapped = true;
      ++pipeline_.runs;
      runningPipeline = &pipeline_;
      job();
      // If the job posted to main, TrackedMain has already decremented and cleared the pointer;
      // otherwise the run ends here, so the count never drops twice.
      if (runningPipeline != nullptr) pipeline_.active.fetch_sub(1);
      runningPipeline = nullptr;
    });
  }

 private:
  Pipeline& pipeline_;
  unsigned next_ = 0;  // posts come from the main thread only
  SerialQueue first_, second_;
};

class TrackedMain final : public Executor {
 public:
  void post(Job job) override {
    // Only a post from a tracked job carries the pointer, and clearing it means a job's later
    // posts do not decrement again.
    if (runningPipeline != nullptr) {
      runningPipeline->active.fetch_sub(1);
      runningPipeline = nullptr;
    }
    inner_->post(std::move(job));
  }

 private:
  std::shared_ptr<Executor> inner_ = mainLoopExecutor();
};

TEST(ThreadStress, RunsNeverOverlapAndTheLastStateIsPublished) {
  testing::TempFolder temp;
  testing::CodexFixture codex(temp.path());
  const Date launch = std::chrono::system_clock::now() - 1h;
  codex.addWorkingChat("chat", launch + 1min);

  Pipeline local, controls;
  std::atomic<int> controlsVersion = 0;
  auto accessibility = std::make_shared<testing::MemoryAccessibility>();
  accessibility->setTrusted(true);
  MonitorServices services;
  services.main = std::make_shared<TrackedMain>();
  services.localQueue = std::make_shared<TrackedQueues>(local, "local.glowmark.lifecycle");
  services.controlsQueue = std::make_shared<TrackedQueues>(controls, "local.glowmark.controls");
  services.accessibility = accessibility;
  // Codex is always reported running as pid 60, so every local run sees the app up.
  services.runningApplications = [&] {
    return std::vector<RunningApplication>{testing::runningApp(60, "com.openai.codex", launch)};
  };
  services.files = makeInotifyFileWatcher();
  auto controller = MonitorController::create(
      std::make_shared<SourceMonitor>(codex.codexFolder()), std::move(services), {},
      [&](const std::vector<ApplicationSnapshot>&, AccessibilityTrust) {
        return testing::observation(Activity::idle,
                                    "ChatGPT: version " + std::to_string(controlsVersion.load()) + ".",
                                    {"ChatGPT"}, true);
      });
  int published = 0;
  controller->onChange = [&](const Observation&) { ++published; };
  controller->start();

  // Every third round (0, 3, … 297) bumps the version and requests all three jobs at once, piling
  // requests onto runs still in flight.
  for (int round = 0; round < 300; ++round) {
    codex.appendRecord("chat", testing::codexRecord::tokenCount(launch + 2min));
    if (round % 3 == 0) {
      controlsVersion = round;
      controller->requestLocal();
      controller->requestControls();
      controller->rebuildObservers();
    }
    // Only ready sources run, so work posted meanwhile can still be pending when the next requests
    // arrive.
    testing::runReadyMainLoopSources();
  }
  codex.completeTurn("chat", launch + 3min);
  controlsVersion = 1000;
  controller->requestControls();

  // Local idle comes from the completed turn, and version 1000 comes from the last controls
  // request.
  const std::string finalDetail = "Codex local chats: idle.\nChatGPT: version 1000.";
  ASSERT_TRUE(testing::runMainLoopUntil([&] {
    return !controller->localRunning() && !controller->controlsRunning() && controller->lastPublished() &&
           controller->lastPublished()->detail == finalDetail;
  }));
  EXPECT_FALSE(local.overlapped);
  EXPECT_FALSE(controls.overlapped);
  // More than one run shows the repeated requests were actually served, not all merged into one.
  EXPECT_GT(local.runs, 1);
  EXPECT_GT(published, 1);
  EXPECT_EQ(controller->lastPublished()->activity, Activity::idle);
  EXPECT_TRUE(controller->lastPublished()->completionEvent);
}

}  // namespace
}  // namespace glowmark
