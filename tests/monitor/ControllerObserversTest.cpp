/*
 * Tests how MonitorController attaches accessibility observers to monitored apps, using the
 * harness's in-memory tree and manual executors. Each test fills the harness listing and calls
 * rebuildObservers, then reads back the observers and the attach and detach log that the in-memory
 * accessibility keeps. Other tests fire a notification and step the main loop to see which runs it
 * requested. registrationsOf maps each registration back to an index in the test's own element
 * list, so expectedFor can state the expected pattern as plain pairs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/monitor/ControllerHarness.h"

namespace glowmark {
namespace {

using testing::ControllerHarness;
using testing::MemoryAccessibility;
using testing::runningApp;

// The expected registration order for each observed element. expectedFor repeats this list once
// per element, so the controller must register these five in exactly this order.
const std::vector<std::string> fiveNotifications = {
    "AXFocusedWindowChanged", "AXWindowCreated", "AXLayoutChanged", "AXValueChanged", "AXUIElementDestroyed"};

// The registrations of one observer as (element index in `elements`, notification) pairs.
std::vector<std::pair<int, std::string>> registrationsOf(const MemoryAccessibility::ObserverState& observer,
                                                         const std::vector<Element>& elements) {
  std::vector<std::pair<int, std::string>> result;
  for (const auto& registration : observer.registrations) {
    // -1 stays when the registered element matches none of the test's elements, so a registration
    // on an unexpected element makes the comparison fail rather than being dropped.
    int index = -1;
    for (std::size_t at = 0; at < elements.size(); ++at) {
      // Later matches overwrite earlier ones, so if two entries compare equal the last index wins.
      if (elements[at]->equals(*registration.element)) index = static_cast<int>(at);
    }
    result.emplace_back(index, registration.notification);
  }
  return result;
}

// Builds element-major pairs. For 2 elements that is ten pairs: (0, each of the five), then (1,
// each of the five). This matches only if the application element is registered first and each
// window follows it.
std::vector<std::pair<int, std::string>> expectedFor(int elementCount) {
  std::vector<std::pair<int, std::string>> result;
  for (int index = 0; index < elementCount; ++index) {
    for (const auto& notification : fiveNotifications) result.emplace_back(index, notification);
  }
  return result;
}

TEST(AccessibilityObservers, ObserveTheApplicationElementThenEachWindow) {
  struct Case {
    const char* name;
    int windows;
    bool windowsReadFails;
    int observedElements;
  };
  // With a failing AXWindows read, only the application element at index 0 is observed, so the
  // expected count drops from 3 to 1 and no window is registered.
  const std::vector<Case> cases = {
      {"no windows", 0, false, 1},
      {"two windows", 2, false, 3},
      {"failing windows read", 2, true, 1},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    ControllerHarness harness;
    harness.running = {runningApp(40, "com.openai.chat")};
    // Index 0 is the application element and windows follow in creation order, which is the
    // element-major order that expectedFor assumes.
    std::vector<Element> elements = {harness.accessibility->application(40)};
    for (int index = 0; index < testCase.windows; ++index)
      elements.push_back(harness.accessibility->addWindow(40));
    if (testCase.windowsReadFails) {
      harness.accessibility->set(elements[0], "AXWindows", MemoryAccessibility::Failure::error);
    }
    harness.controller->rebuildObservers();
    const auto observers = harness.accessibility->observers();
    ASSERT_EQ(observers.size(), 1u);
    EXPECT_EQ(observers[0].pid, 40);
    EXPECT_TRUE(observers[0].attached);
    EXPECT_EQ(registrationsOf(observers[0], elements), expectedFor(testCase.observedElements));
    for (const auto& registration : observers[0].registrations) {
      // Every registration must carry the controller's raw pointer as its context.
      EXPECT_EQ(registration.context, harness.controller.get());
    }
    EXPECT_EQ(harness.controller->observerCount(), 1u);
  }
}

TEST(AccessibilityObservers, RebuildingReplacesEveryObserverOncePerApp) {
  ControllerHarness harness;
  harness.running = {runningApp(41, "com.openai.codex"), runningApp(42, "com.openai.chat"),
                     runningApp(43, "com.openai.chatgpt"), runningApp(44, "org.example.editor")};
  // Pid 43 refuses observers and pid 44's bundle is not monitored, so only 41 and 42 appear in the
  // log. The second rebuild detaches both before attaching either again.
  harness.accessibility->refuseObservers(43);
  harness.controller->rebuildObservers();
  harness.controller->rebuildObservers();
  EXPECT_EQ(harness.accessibility->attachLog(),
            (std::vector<std::string>{"attach 41", "attach 42", "detach 41", "detach 42", "attach 41",
                                      "attach 42"}));
  EXPECT_EQ(harness.accessibility->observers().size(), 2u);
  EXPECT_EQ(harness.controller->observerCount(), 2u);

  // Losing trust leaves no observer behind, detached first.
  harness.accessibility->setTrusted(false);
  // With trust lost, the rebuild only detaches: the log's last two entries are the detaches, and
  // nothing is attached after them.
  harness.controller->rebuildObservers();
  EXPECT_EQ(harness.controller->observerCount(), 0u);
  EXPECT_TRUE(harness.accessibility->observers().empty());
  const auto log = harness.accessibility->attachLog();
  EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
            (std::vector<std::string>{"detach 41", "detach 42"}));
}

TEST(AccessibilityObservers, NoneForAProvidedListing) {
  ControllerHarness harness(ControllerHarness::Options{.snapshotProvider = [] {
    return std::vector<ApplicationSnapshot>{{45, "com.openai.chat", Date()}};
  }});
  // When a snapshot provider supplies the listing, rebuildObservers attaches nothing, even though
  // pid 45 has a monitored bundle.
  harness.controller->rebuildObservers();
  EXPECT_TRUE(harness.accessibility->observers().empty());
}

TEST(AccessibilityObservers, NotificationsRequestControlsRunsAndWindowCreationARebuild) {
  struct Case {
    const char* notification;
    bool rebuilds;
  };
  const std::vector<Case> cases = {{"AXWindowCreated", true},
                                   {"AXValueChanged", false},
                                   {"AXLayoutChanged", false},
                                   {"AXFocusedWindowChanged", false},
                                   {"AXUIElementDestroyed", false}};
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.notification);
    ControllerHarness harness;
    harness.running = {runningApp(46, "com.openai.chat")};
    const Element application = harness.accessibility->application(46);
    harness.controller->rebuildObservers();
    const auto attachesBefore = harness.accessibility->attachLog().size();

    // Nothing happens inside the callback itself.
    EXPECT_EQ(harness.accessibility->fire(application, testCase.notification), 1);
    EXPECT_EQ(harness.controls->pending(), 0u);
    EXPECT_EQ(harness.main->pending(), 1u);

    harness.main->runAll();
    EXPECT_EQ(harness.controls->pending(), 1u);
    EXPECT_TRUE(harness.controller->controlsRunning());
    // A window-created notification also rebuilds, adding one detach and one attach to the log (2
    // entries). The others add none, and in every case one observer remains.
    EXPECT_EQ(harness.accessibility->attachLog().size() - attachesBefore, testCase.rebuilds ? 2u : 0u);
    EXPECT_EQ(harness.controller->observerCount(), 1u);
  }
}

TEST(AccessibilityObservers, ANotificationWithoutContextIsIgnored) {
  ControllerHarness harness;
  // A null context is dropped before anything is posted.
  MonitorController::accessibilityNotified(harness.controller, "AXWindowCreated", nullptr);
  EXPECT_EQ(harness.main->pending(), 0u);

  // A notification for a controller that is gone is ignored too.
  std::weak_ptr<MonitorController> gone = harness.controller;
  harness.controller.reset();
  // The weak pointer has expired after the reset, so nothing is posted even with a non-null
  // context.
  MonitorController::accessibilityNotified(gone, "AXValueChanged", &harness);
  EXPECT_EQ(harness.main->pending(), 0u);
}

}  // namespace
}  // namespace glowmark
