#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/linux/workspace/LinuxWorkspaceNotifications.h"
#include "tests/monitor/ControllerHarness.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/RunMainLoop.h"

namespace glowmark {
namespace {

using testing::ControllerHarness;

// Names what each step did, in order: a local or controls run dispatched, or the observers rebuilt
// (seen as new attachments in the accessibility tree).
class StepLog {
 public:
  explicit StepLog(ControllerHarness& harness) : harness_(harness) {
    harness.local->onPost = [this] { step("local"); };
    harness.controls->onPost = [this] { step("controls"); };
  }

  std::vector<std::string> during(const std::function<void()>& action) {
    steps_.clear();
    seenAttaches_ = harness_.accessibility->attachLog().size();
    action();
    noteRebuild();
    return steps_;
  }

 private:
  void step(const char* name) {
    noteRebuild();
    steps_.push_back(name);
  }
  void noteRebuild() {
    const auto attaches = harness_.accessibility->attachLog().size();
    if (attaches > seenAttaches_) steps_.push_back("rebuild");
    seenAttaches_ = attaches;
  }

  ControllerHarness& harness_;
  std::vector<std::string> steps_;
  std::size_t seenAttaches_ = 0;
};

TEST(MonitorController, ReactsToEachEventWithItsRequestsInOrder) {
  testing::PrivateBus bus;
  bus.own("org.freedesktop.systemd1");
  bus.own("org.freedesktop.login1");
  auto workspace = std::make_shared<LinuxWorkspaceNotifications>(bus.watched, bus.watched);
  bus.sync();
  ControllerHarness harness(ControllerHarness::Options{.workspace = workspace});
  // A real process whose end the pidfd reports; the listing above it is the test's, so the process need
  // not pose as an app (which would show in every listing on the machine, other tests' included).
  testing::ChildProcess app({});
  harness.running = {testing::runningApp(app.pid(), "com.openai.chat")};
  StepLog log(harness);

  const std::vector<std::string> all = {"local", "rebuild", "controls"};

  EXPECT_EQ(log.during([&] { harness.controller->start(); }), all);

  struct Event {
    const char* name;
    std::function<void()> cause;
    std::vector<std::string> steps;
  };
  const std::vector<Event> events = {
      {"any app launched", [&] { bus.emitUnitNew("app-gnome-org.example.editor-77.scope"); }, all},
      {"machine woke", [&] { bus.emitPrepareForSleep(false); }, all},
      {"any app activated", [&] { workspace->applicationActivated(); }, {"rebuild", "controls"}},
      {"monitored app terminated", [&] { app.stop(); }, all},
  };
  for (const auto& event : events) {
    SCOPED_TRACE(event.name);
    harness.settle();
    EXPECT_EQ(log.during([&] {
      event.cause();
      // The notification's handler only posts; its work runs as a main-loop job of its own.
      ASSERT_TRUE(testing::runMainLoopUntil([&] { return harness.main->pending() > 0; }));
      EXPECT_EQ(harness.local->pending() + harness.controls->pending(), 0u);
      harness.main->runAll();
    }),
              event.steps);
  }
}

TEST(MonitorController, WorkspaceWorkWaitsForTheControllerAndSkipsAGoneOne) {
  testing::PrivateBus bus;
  bus.own("org.freedesktop.login1");
  auto workspace = std::make_shared<LinuxWorkspaceNotifications>(nullptr, bus.watched);
  bus.sync();
  ControllerHarness harness(ControllerHarness::Options{.workspace = workspace});
  harness.controller->start();
  harness.settle();

  bus.emitPrepareForSleep(false);
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return harness.main->pending() > 0; }));
  // The controller goes before the posted work runs: the work does nothing and nothing leaks.
  harness.controller.reset();
  harness.main->runAll();
  EXPECT_EQ(harness.local->pending() + harness.controls->pending(), 0u);
}

}  // namespace
}  // namespace glowmark
