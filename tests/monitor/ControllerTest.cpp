/*
 * Tests MonitorController's two pipelines, local and controls, driven by the harness's manual
 * executors. Each run is a job on its own queue, and its finishing step goes to the main loop.
 * There the local and controls details are joined with a newline, compared with sameObservation
 * against what was last published, and handed to onChange. The tests cover start-up order with the
 * one-shot placeholder delay, coalescing of requests made during a run, change-only publishing,
 * the sampler and snapshot-provider hooks, filtering of the running-app listing, and per-process
 * local results.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/monitor/ControllerHarness.h"
#include "tests/support/CodexFixture.h"

namespace glowmark {
namespace {

using namespace std::chrono_literals;
using testing::ControllerHarness;
using testing::observation;
using testing::runningApp;

// Each change in the second list is checked in both argument orders, so the comparison must be
// symmetric. The one-nanosecond case shows that lastEvent is compared at full Date resolution.
TEST(SameObservation, ComparesEveryFieldButSupplemental) {
  Observation base = observation(Activity::working, "Codex local chats: working.", {"ChatGPT", "Codex"});
  base.lastEvent = Date(10s);
  base.completionEvent = Date(5s);
  const std::vector<std::pair<const char*, std::function<void(Observation&)>>> same = {
      {"identical", [](Observation&) {}},
      {"supplemental only", [](Observation& o) { o.supplemental = true; }},
  };
  const std::vector<std::pair<const char*, std::function<void(Observation&)>>> different = {
      {"activity", [](Observation& o) { o.activity = Activity::waiting; }},
      {"detail", [](Observation& o) { o.detail = "Codex local chats: Working."; }},
      {"incomplete", [](Observation& o) { o.incomplete = true; }},
      {"a source fewer", [](Observation& o) { o.sources.pop_back(); }},
      {"sources reordered", [](Observation& o) { std::swap(o.sources[0], o.sources[1]); }},
      {"lastEvent absent", [](Observation& o) { o.lastEvent.reset(); }},
      {"lastEvent later by a nanosecond", [](Observation& o) { *o.lastEvent += 1ns; }},
      {"completionEvent absent", [](Observation& o) { o.completionEvent.reset(); }},
      {"completionEvent other", [](Observation& o) { o.completionEvent = Date(6s); }},
  };
  for (const auto& [name, change] : same) {
    Observation other = base;
    change(other);
    EXPECT_TRUE(sameObservation(base, other)) << name;
  }
  for (const auto& [name, change] : different) {
    Observation other = base;
    change(other);
    EXPECT_FALSE(sameObservation(base, other)) << name;
    EXPECT_FALSE(sameObservation(other, base)) << name;
  }
}

// Nothing is published before the local run's first answer, so a start never flashes the placeholder;
// only a first run slower than the one-shot delay lets it out, and the answer then replaces it.
TEST(MonitorController, StartsWithTheFirstAnswerAndThePlaceholderOnlyAfterADelay) {
  struct Order {
    const char* name;
    std::vector<const char*> steps;  // "local", "controls", "delay"
    std::vector<const char*> published;
  };
  // A published detail is the local detail, a newline, then the controls detail. This string is
  // both real answers, once neither pipeline still shows its initial text.
  const char* answered = "Codex is closed.\nChatGPT and Codex are closed.";
  // With local first, the local answer is published with the controls placeholder, then both
  // answers. With controls first, nothing is published until local finishes, by then both answers
  // are real, and the later delay adds nothing. With local after the delay, the delay publishes
  // the local placeholder beside the controls answer.
  const std::vector<Order> orders = {
      {"local first",
       {"local", "controls", "delay"},
       {"Codex is closed.\nChatGPT: checking connection.", answered}},
      {"controls first", {"controls", "local", "delay"}, {answered}},
      {"local after the delay",
       {"controls", "delay", "local"},
       {"Codex: connecting.\nChatGPT and Codex are closed.", answered}},
  };
  for (const auto& order : orders) {
    SCOPED_TRACE(order.name);
    ControllerHarness harness;
    auto& controller = *harness.controller;
    // Before start both results hold their initial texts with unavailable activity. Only the
    // controls result is marked supplemental, and it names no sources.
    EXPECT_EQ(controller.localResult().detail, "Codex: connecting.");
    EXPECT_EQ(controller.localResult().activity, Activity::unavailable);
    EXPECT_FALSE(controller.localResult().supplemental);
    EXPECT_EQ(controller.localResult().sources, std::vector<std::string>{"Codex"});
    EXPECT_EQ(controller.controlsResult().detail, "ChatGPT: checking connection.");
    EXPECT_EQ(controller.controlsResult().activity, Activity::unavailable);
    EXPECT_TRUE(controller.controlsResult().supplemental);
    EXPECT_TRUE(controller.controlsResult().sources.empty());

    // start posts one job to each queue and schedules one delayed main-loop job, the one-shot
    // placeholder timer, without publishing anything.
    controller.start();
    EXPECT_EQ(harness.local->pending(), 1u);
    EXPECT_EQ(harness.controls->pending(), 1u);
    EXPECT_EQ(harness.main->delayed(), 1u);
    EXPECT_TRUE(harness.published.empty());
    for (const std::string step : order.steps) {
      if (step == "local") harness.finishLocal();
      if (step == "controls") harness.finishControls();
      if (step == "delay") {
        // elapse makes the delayed job due, and runAll then runs it.
        harness.main->elapse();
        harness.main->runAll();
      }
    }
    std::vector<std::string> details;
    for (const Observation& published : harness.published) details.push_back(published.detail);
    EXPECT_EQ(details, std::vector<std::string>(order.published.begin(), order.published.end()));
    // Every order ends idle, since no monitored app is listed, and with neither run still in
    // progress.
    EXPECT_EQ(harness.published.back().activity, Activity::idle);
    EXPECT_FALSE(controller.localRunning() || controller.controlsRunning());
  }
}

TEST(MonitorController, CoalescesRequestsDuringARunIntoOneMoreRun) {
  struct Pipeline {
    const char* name;
    void (MonitorController::*request)();
    bool (MonitorController::*running)() const;
    bool (MonitorController::*requested)() const;
    std::shared_ptr<testing::ManualExecutor> ControllerHarness::*queue;
  };
  const std::vector<Pipeline> pipelines = {
      {"local", &MonitorController::requestLocal, &MonitorController::localRunning,
       &MonitorController::localRequested, &ControllerHarness::local},
      {"controls", &MonitorController::requestControls, &MonitorController::controlsRunning,
       &MonitorController::controlsRequested, &ControllerHarness::controls},
  };
  for (const auto& pipeline : pipelines) {
    SCOPED_TRACE(pipeline.name);
    ControllerHarness harness;
    auto& controller = *harness.controller;
    // A pointer-to-member selects the harness's executor for this pipeline, so one body tests both
    // pipelines.
    auto& queue = *(harness.*pipeline.queue);
    auto request = [&] { (controller.*pipeline.request)(); };
    auto finish = [&] {
      ASSERT_TRUE(queue.runOne());
      harness.main->runAll();
    };

    // The first request dispatches at once. The next three only set the requested flag, leaving
    // one job queued.
    request();
    EXPECT_TRUE((controller.*pipeline.running)());
    EXPECT_EQ(queue.pending(), 1u);
    request();
    request();
    request();
    EXPECT_TRUE((controller.*pipeline.requested)());
    EXPECT_EQ(queue.pending(), 1u);

    finish();  // the three requests become one more run
    // The finishing step sees the pending request and queues exactly one more job, clearing the
    // flag while running stays set.
    EXPECT_EQ(queue.pending(), 1u);
    EXPECT_TRUE((controller.*pipeline.running)());
    EXPECT_FALSE((controller.*pipeline.requested)());

    request();  // the fourth, during that run
    // That run's finish queues a run for the fourth request. Finishing it leaves no follow-up, so
    // both flags drop.
    finish();
    EXPECT_EQ(queue.pending(), 1u);
    finish();
    EXPECT_EQ(queue.pending(), 0u);
    EXPECT_FALSE((controller.*pipeline.running)());
    EXPECT_FALSE((controller.*pipeline.requested)());
    // The other pipeline never ran.
    EXPECT_EQ(harness.local->pending() + harness.controls->pending(), 0u);
  }
}

TEST(MonitorController, PublishesOnlyRealChanges) {
  Observation next = observation(Activity::working, "ChatGPT: answer in progress.", {"ChatGPT"}, true);
  int samplerCalls = 0;
  ControllerHarness harness(ControllerHarness::Options{
      .snapshotProvider = [] { return std::vector<ApplicationSnapshot>{}; },
      .controlsSampler =
          [&](const std::vector<ApplicationSnapshot>&, AccessibilityTrust) {
            ++samplerCalls;
            return next;
          },
  });
  auto& controller = *harness.controller;
  auto controlsRun = [&](std::function<void(Observation&)> change) {
    change(next);
    controller.requestControls();
    harness.finishControls();
  };
  // The first finishing step publishes because nothing was published before. The empty provider
  // keeps the listing empty, so the local half stays fixed and later publications depend only on
  // the sampler's result.
  controller.requestLocal();
  harness.finishLocal();
  ASSERT_EQ(harness.published.size(), 1u);  // the first finishing step always publishes

  struct Step {
    const char* name;
    std::function<void(Observation&)> change;
    bool publishes;
  };
  // Each step mutates the shared next in place, so changes accumulate: the waiting step still
  // carries Date(20s) from the step before. Flipping supplemental alone publishes nothing, because
  // sameObservation ignores it.
  const std::vector<Step> steps = {
      {"fresh controls result", [](Observation&) {}, true},
      {"the same again", [](Observation&) {}, false},
      {"supplemental alone", [](Observation& o) { o.supplemental = false; }, false},
      {"a later event", [](Observation& o) { o.lastEvent = Date(20s); }, true},
      {"waiting", [](Observation& o) { o.activity = Activity::waiting; }, true},
  };
  for (const auto& step : steps) {
    const auto before = harness.published.size();
    controlsRun(step.change);
    EXPECT_EQ(harness.published.size(), before + (step.publishes ? 1 : 0)) << step.name;
  }
  // The sampler is called once per requested run, the runs that published nothing included.
  EXPECT_EQ(samplerCalls, static_cast<int>(steps.size()));
  EXPECT_EQ(harness.published.back().activity, Activity::waiting);
  EXPECT_EQ(harness.published.back().lastEvent, Date(20s));
  // The sampler's result is used as it is, with none of the controller's own texts.
  EXPECT_EQ(controller.controlsResult().detail, "ChatGPT: answer in progress.");
  // supplemental stays false as the sampler last set it, not true as in the controller's initial
  // controls result.
  EXPECT_FALSE(controller.controlsResult().supplemental);
}

TEST(MonitorController, AGivenSamplerGetsTheWholeListAndTheTrustOncePerRun) {
  std::vector<std::pair<std::vector<std::int32_t>, AccessibilityTrust>> calls;
  ControllerHarness harness(ControllerHarness::Options{
      .snapshotProvider =
          [] {
            return std::vector<ApplicationSnapshot>{{7, "com.openai.chat", Date()},
                                                    {8, "com.openai.codex", Date()}};
          },
      .controlsSampler =
          [&](const std::vector<ApplicationSnapshot>& snapshots, AccessibilityTrust trust) {
            std::vector<std::int32_t> pids;
            for (const auto& snapshot : snapshots) pids.push_back(snapshot.pid);
            calls.emplace_back(pids, trust);
            return observation(Activity::idle, "ChatGPT: sampled.");
          },
  });
  harness.controller->requestControls();
  harness.finishControls();
  // Trust is read on each run. Clearing it between runs changes only the second call's argument,
  // while the provider's whole list of pids 7 and 8 reaches the sampler both times.
  harness.accessibility->setTrusted(false);
  harness.controller->requestControls();
  harness.finishControls();
  EXPECT_EQ(calls, (std::vector<std::pair<std::vector<std::int32_t>, AccessibilityTrust>>{
                       {{7, 8}, AccessibilityTrust::trusted}, {{7, 8}, AccessibilityTrust::untrusted}}));
}

TEST(MonitorController, AnAbsentReceiverOnlyRemembersWhatWasPublished) {
  ControllerHarness harness;
  // With onChange cleared, the finish still records lastPublished. It joins the local answer with
  // the controls placeholder, since no controls run happened.
  harness.controller->onChange = nullptr;
  harness.controller->requestLocal();
  harness.finishLocal();
  ASSERT_TRUE(harness.controller->lastPublished());
  EXPECT_EQ(harness.controller->lastPublished()->detail, "Codex is closed.\nChatGPT: checking connection.");
}

TEST(MonitorController, ListsOnlyMonitoredAppsWithIdentifierAndLaunchDate) {
  ControllerHarness harness;
  // Kept are exact-case monitored bundles with a launch date, in listing order, with a repeated
  // bundle kept. Dropped are no bundle (11), a helper bundle (12), no launch date (13) and
  // different case (15).
  harness.running = {
      runningApp(10, "com.openai.chat"),         runningApp(11, std::nullopt),
      runningApp(12, "com.openai.codex.helper"), runningApp(13, "com.openai.codex", std::nullopt),
      runningApp(14, "com.openai.codex"),        runningApp(15, "COM.OPENAI.CHAT"),
      runningApp(16, "com.openai.chatgpt"),      runningApp(17, "com.openai.codex"),
  };
  const auto snapshots = harness.controller->currentSnapshots();
  std::vector<std::pair<std::int32_t, std::string>> listed;
  for (const auto& snapshot : snapshots) listed.emplace_back(snapshot.pid, snapshot.bundle);
  EXPECT_EQ(listed, (std::vector<std::pair<std::int32_t, std::string>>{{10, "com.openai.chat"},
                                                                       {14, "com.openai.codex"},
                                                                       {16, "com.openai.chatgpt"},
                                                                       {17, "com.openai.codex"}}));
  // The launch date comes from runningApp's default of 1,000,000 seconds.
  EXPECT_EQ(snapshots[0].launch, Date(std::chrono::seconds(1'000'000)));
}

TEST(MonitorController, ControlsRunsSampleEveryAppAndNoteAMissingChatGPT) {
  const std::string note = "ChatGPT: app not running separately.";
  struct Case {
    const char* name;
    std::vector<RunningApplication> running;
    bool noted;
    // Only pid 21 has a window, and it holds a stop button, so only the cases that list pid 21 can
    // come out working.
    bool stopSeen;  // the ChatGPT window (pid 21) has a stop button
  };
  // The note follows whenever no chat bundle runs, even when pid 21 is a second codex process. Two
  // codex processes give two lines plus the note, so three newline-separated lines.
  const std::vector<Case> cases = {
      {"only Codex", {runningApp(20, "com.openai.codex")}, true, false},
      {"two Codex processes",
       {runningApp(20, "com.openai.codex"), runningApp(21, "com.openai.codex")},
       true,
       true},
      {"Codex and ChatGPT",
       {runningApp(20, "com.openai.codex"), runningApp(21, "com.openai.chat")},
       false,
       true},
      {"only ChatGPT", {runningApp(21, "com.openai.chatgpt")}, false, true},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    ControllerHarness harness;
    harness.running = testCase.running;
    const auto window = harness.accessibility->addWindow(21);
    harness.accessibility->addButton(window, "Stop generating");
    harness.controller->requestControls();
    harness.finishControls();
    const std::string& detail = harness.controller->controlsResult().detail;
    EXPECT_EQ(detail.ends_with(note), testCase.noted) << detail;
    // One detail line per sampled app, plus the note.
    EXPECT_EQ(std::count(detail.begin(), detail.end(), '\n') + 1,
              static_cast<long>(testCase.running.size() + (testCase.noted ? 1 : 0)));
    EXPECT_EQ(harness.controller->controlsResult().activity == Activity::working, testCase.stopSeen);
  }
}

TEST(MonitorController, LocalRunsEvaluateEachCodexProcessOnly) {
  ControllerHarness harness;
  testing::CodexFixture codex(harness.temp.path());
  // The chat's turn began 30 minutes after the launch date that every listed process shares.
  const Date launch = std::chrono::system_clock::now() - 1h;
  codex.addWorkingChat("chat", launch + 30min);

  // With only a chat bundle running, no codex process is evaluated and no rollout is active, so
  // the local result reads as closed and idle.
  harness.running = {runningApp(30, "com.openai.chat", launch)};
  harness.controller->requestLocal();
  harness.finishLocal();
  EXPECT_EQ(harness.controller->localResult().detail, "Codex is closed.");
  EXPECT_EQ(harness.controller->localResult().activity, Activity::idle);
  EXPECT_TRUE(harness.controller->monitor().activePaths().empty());

  // The two codex processes each add one detail line, in listing order. The chat process between
  // them adds none, and their one shared rollout is the single active path.
  harness.running = {runningApp(31, "com.openai.codex", launch), runningApp(30, "com.openai.chat", launch),
                     runningApp(32, "com.openai.codex", launch)};
  harness.controller->requestLocal();
  harness.finishLocal();
  EXPECT_EQ(harness.controller->localResult().activity, Activity::working);
  EXPECT_EQ(harness.controller->localResult().detail,
            "Codex local chats: working.\nCodex local chats: working.");
  EXPECT_EQ(harness.controller->monitor().activePaths(),
            std::set<std::string>{codex.rolloutPath("chat").string()});
}

}  // namespace
}  // namespace glowmark
