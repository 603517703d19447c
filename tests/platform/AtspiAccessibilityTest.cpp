/*
 * Tests LinuxAccessibility against AtspiDesktop, a fake accessibility bus whose tree, cache mode,
 * enabled switch, launcher and silence each test sets, and whose per-method call counts each test
 * reads back. The Atspi fixture starts the fake desktop, opens a session connection to it in SetUp
 * and builds a LinuxAccessibility over that connection. sample() runs the controls sampler on the
 * current process, so the elements the fake registry hands out belong to this pid. The tests cover
 * trust answers, application lookup, attribute mapping with each cache mode, and reads that fail
 * part way. AtspiObservers adds event registration, the mapping of bus signals to notifications,
 * and how a MonitorController folds a flood of events into queued runs.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "controls/ControlsSampler.h"
#include "monitor/MonitorController.h"
#include "platform/linux/accessibility/LinuxAccessibility.h"
#include "tests/support/AtspiDesktop.h"
#include "tests/support/ManualExecutor.h"
#include "tests/support/RunMainLoop.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

using testing::AtspiDesktop;
using Node = AtspiDesktop::Node;
using Tree = std::map<std::string, Node>;

// The frame's path ends in 1, so appWithWindow numbers the frame's children from 2 and they never
// reuse the frame's path.
constexpr const char* window = "/org/a11y/atspi/accessible/1";
constexpr const char* windowEvent = "org.a11y.atspi.Event.Window";
constexpr const char* objectEvent = "org.a11y.atspi.Event.Object";

// Builds the object path for an element number; path(2), for example, is the first child of the
// frame.
std::string path(int index) {
  return "/org/a11y/atspi/accessible/" + std::to_string(index);
}

// The role is passed through as the raw number the fake desktop serves. The name defaults to
// empty, which the attribute test reads back as an empty title.
Node node(std::uint32_t role, std::string name = "") {
  Node result;
  result.role = role;
  result.name = std::move(name);
  return result;
}

// An application with one frame holding `children`, numbered from 2 on.
Tree appWithWindow(std::vector<Node> children) {
  Tree tree;
  // The desktop's root node lists the frame at `window` as its only child.
  tree[AtspiDesktop::root] = node(75);
  tree[AtspiDesktop::root].children = {window};
  Node frame = node(AtspiDesktop::frame, "Chat");
  // Starts at 2 because 1 is the frame. With three children the paths are 2, 3 and 4, in the order
  // the vector gives them.
  int index = 2;
  for (Node& child : children) {
    frame.children.push_back(path(index));
    tree[path(index++)] = std::move(child);
  }
  // The frame is stored last, after the loop has pushed every child path into it.
  tree[window] = std::move(frame);
  return tree;
}

// States default to enabled and sensitive; a narrower mask models a greyed-out button.
Node button(std::string name, std::uint64_t states = AtspiDesktop::enabledAndSensitive) {
  Node result = node(AtspiDesktop::pushButton, std::move(name));
  result.states = states;
  return result;
}

// Each test gets a fresh fake desktop, connection and accessibility object. accessibility_ only
// borrows the connection, and it is declared after session_, so it is destroyed first.
class Atspi : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp ends the test before any step can run against a desktop that never
    // started.
    ASSERT_TRUE(desktop_.running());
    session_ = desktop_.connectSession();
    accessibility_ = std::make_unique<LinuxAccessibility>(session_.get());
  }

  // Samples this process as the running application, with a default launch date. Trust is passed
  // in as granted, so the trust check does not gate what is read.
  Observation sample() {
    return sampleControls(*accessibility_, {static_cast<std::int32_t>(getpid()), "com.openai.chat", Date{}},
                          AccessibilityTrust::trusted);
  }

  AtspiDesktop desktop_;
  GObjectPtr<GDBusConnection> session_;
  std::unique_ptr<LinuxAccessibility> accessibility_;
};

// Trust needs both the bus address on offer and the switch on. Turning off either one alone gives
// false.
TEST_F(Atspi, TrustNeedsTheBusAddressAndTheSwitchOn) {
  struct Case {
    bool address;
    bool enabled;
    bool trusted;
  };
  for (const Case& item : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    desktop_.setAddressOffered(item.address);
    desktop_.setEnabled(item.enabled);
    EXPECT_EQ(accessibility_->isProcessTrusted(), item.trusted) << item.address << item.enabled;
  }
  // Without a connection there is nothing to ask, so the answer is false.
  EXPECT_FALSE(LinuxAccessibility(nullptr).isProcessTrusted());
}

// Kept, the trust costs no call until the launcher announces a change of its switch or of its name's owner.
TEST_F(Atspi, AKeptTrustFollowsTheLaunchersAnnouncements) {
  desktop_.setEnabled(true);
  // Unlike accessibility_, which asks the bus each time, this object keeps its first answer.
  LinuxAccessibility kept(session_.get(), TrustAnswers::keptUntilAnnounced);
  EXPECT_TRUE(kept.isProcessTrusted());
  // Counts the address calls made by the first answer; the second answer must add none.
  const int asked = desktop_.calls("registry:GetAddress");
  EXPECT_TRUE(kept.isProcessTrusted());
  EXPECT_EQ(desktop_.calls("registry:GetAddress"), asked);

  desktop_.setEnabled(false);
  // The switch change is only seen once the main loop has delivered the launcher's announcement,
  // so the test runs the loop until the kept answer turns false.
  EXPECT_TRUE(testing::runMainLoopUntil([&] { return !kept.isProcessTrusted(); }));
  // Switched on again by asking: the answer is asked, not the one kept.
  EXPECT_TRUE(kept.isProcessTrustedPrompting());
  // The prompt's answer replaces the dropped one, so the next plain query is true with no
  // announcement.
  EXPECT_TRUE(kept.isProcessTrusted());

  // Stopping the launcher changes the owner of its bus name. That announcement drops the kept
  // answer, and starting it again restores trust.
  ASSERT_TRUE(desktop_.setLauncherRunning(false));
  EXPECT_TRUE(testing::runMainLoopUntil([&] { return !kept.isProcessTrusted(); }));
  ASSERT_TRUE(desktop_.setLauncherRunning(true));
  EXPECT_TRUE(testing::runMainLoopUntil([&] { return kept.isProcessTrusted(); }));
}

// Each announcement reaches the watcher on the main loop, with the kept trust already dropped; the ended
// subscription hears none.
TEST_F(Atspi, TheLaunchersAnnouncementsReachTheTrustWatcher) {
  desktop_.setEnabled(false);
  LinuxAccessibility kept(session_.get(), TrustAnswers::keptUntilAnnounced);
  EXPECT_FALSE(kept.isProcessTrusted());
  std::vector<bool> heard;
  // The callback reads trust itself. Recording true shows the kept answer was dropped before the
  // callback ran, so the read went back to the bus.
  Subscription watch = kept.watchTrust([&] { heard.push_back(kept.isProcessTrusted()); });
  ASSERT_TRUE(watch);
  desktop_.setEnabled(true);
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return !heard.empty(); }));
  EXPECT_EQ(heard, std::vector<bool>{true});

  // Ending the subscription must stop any delivery to the first watcher, even of announcements
  // sent later.
  watch.reset();
  // A second watcher on the same connection subscribed later, so each announcement reaches it after the
  // first: once it has heard one, the ended watch would have heard it too.
  LinuxAccessibility second(session_.get(), TrustAnswers::keptUntilAnnounced);
  EXPECT_TRUE(second.isProcessTrusted());
  int secondHeard = 0;
  Subscription secondWatch = second.watchTrust([&] { ++secondHeard; });
  // accessibility_ asks each time and keeps nothing, so watchTrust hands back an empty
  // subscription.
  EXPECT_FALSE(accessibility_->watchTrust([] {})) << "asked each time, nothing is announced";
  desktop_.setEnabled(false);
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return secondHeard > 0; }));
  // Runs any delivery still pending, so one late call to the ended watcher would show up in the
  // size check.
  testing::runReadyMainLoopSources();
  EXPECT_EQ(heard.size(), 1u);
}

TEST_F(Atspi, AskingSwitchesAccessibilityOn) {
  desktop_.setEnabled(false);
  // Prompting turns the switch on and reports the new state.
  EXPECT_TRUE(accessibility_->isProcessTrustedPrompting());
  EXPECT_TRUE(desktop_.enabled());
  EXPECT_TRUE(accessibility_->isProcessTrusted());
}

TEST_F(Atspi, TheApplicationElementIsTheRegistryChildOfThePid) {
  desktop_.setTree(appWithWindow({button("Send")}));
  // Looked up twice: separate lookups must give equal elements with equal hashes.
  const Element first = accessibility_->applicationElement(getpid());
  const Element second = accessibility_->applicationElement(getpid());
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->equals(*second));
  EXPECT_EQ(first->hash(), second->hash());
  // The dbus-daemon itself runs under another pid and has no accessible application.
  EXPECT_FALSE(accessibility_->applicationElement(getpid() + 1));
  EXPECT_FALSE(LinuxAccessibility(nullptr).applicationElement(getpid()));
}

// One cache mode to run the attribute test under, with a name used to label the instance.
struct CacheCase {
  const char* name;
  AtspiDesktop::Cache cache;
};

// gtest calls this to print the parameter, so failures name the cache mode rather than dumping
// bytes.
void PrintTo(const CacheCase& item, std::ostream* out) {
  *out << item.name;
}

class AtspiAttributes : public Atspi, public ::testing::WithParamInterface<CacheCase> {};

TEST_P(AtspiAttributes, MapsEveryAttributeTheSameWithOrWithoutTheCache) {
  desktop_.setCache(GetParam().cache);
  // A state mask with a single bit set, narrower than enabledAndSensitive. The second button
  // expects enabled to be false with it.
  constexpr std::uint64_t enabledOnly = 1ULL << 8;
  Node described = button("Run");
  described.description = "Approve";
  described.helpText = "Stop streaming";
  // Five children at paths 2 to 6: three buttons, a toggle button and a label. The described
  // button is index 2.
  desktop_.setTree(
      appWithWindow({button("Stop generating"), button("Stop", enabledOnly), described,
                     node(AtspiDesktop::toggleButton, "Stop"), node(AtspiDesktop::label, "stop")}));
  const Element application = accessibility_->applicationElement(getpid());
  ASSERT_TRUE(application);
  const auto windows = accessibility_->elements(application, ax::windows);
  ASSERT_TRUE(windows && windows->size() == 1);
  const Element frame = windows->front();
  // The fake frame role maps to AXWindow, and its name "Chat" becomes the title.
  EXPECT_EQ(accessibility_->text(frame, ax::role), "AXWindow");
  EXPECT_EQ(accessibility_->text(frame, ax::title), "Chat");
  EXPECT_EQ(accessibility_->elements(frame, ax::windows), std::nullopt);  // only the application has windows
  // Sheets is a known attribute with no members, so it gives an empty list where windows gives
  // nullopt.
  EXPECT_EQ(accessibility_->elements(frame, ax::sheets)->size(), 0U);
  // An attribute name with no mapping reads as absent.
  EXPECT_EQ(accessibility_->text(frame, "AXValue"), std::nullopt);

  const auto children = accessibility_->elements(frame, ax::children);
  ASSERT_TRUE(children && children->size() == 5);
  struct Expected {
    std::optional<std::string> role;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> help;
    std::optional<bool> enabled;
  };
  // One row per child in tree order. Description is "" where none was set, while help stays
  // nullopt.
  const std::vector<Expected> expected = {
      {"AXButton", "Stop generating", "", std::nullopt, true},
      {"AXButton", "Stop", "", std::nullopt, false},  // greyed out: not sensitive
      {"AXButton", "Run", "Approve", "Stop streaming", true},
      {"AXUnknown", "Stop", "", std::nullopt, true},  // toggle buttons are not buttons here
      {"AXUnknown", "stop", "", std::nullopt, true},
  };
  for (std::size_t index = 0; index < expected.size(); ++index) {
    SCOPED_TRACE(index);
    const Element& child = (*children)[index];
    EXPECT_EQ(accessibility_->text(child, ax::role), expected[index].role);
    EXPECT_EQ(accessibility_->text(child, ax::title), expected[index].title);
    EXPECT_EQ(accessibility_->text(child, ax::description), expected[index].description);
    EXPECT_EQ(accessibility_->boolean(child, ax::enabled), expected[index].enabled);
    // Leaves answer with an empty list, not nullopt, in every cache mode.
    EXPECT_EQ(accessibility_->elements(child, ax::children)->size(), 0U);
  }
  // Help text is asked of the element itself, never cached: the third button has it.
  EXPECT_EQ(accessibility_->text((*children)[2], ax::help), "Stop streaming");
  EXPECT_EQ(accessibility_->text((*children)[0], ax::help), std::nullopt);

  // The sampler walks the same tree and reports waiting for it.
  EXPECT_EQ(sample().detail, "ChatGPT controls: waiting (visible windows only).");
}

// Runs the attribute test with the current cache layout, the older one and none, and names each
// instance after its mode.
INSTANTIATE_TEST_SUITE_P(Cache, AtspiAttributes,
                         ::testing::Values(CacheCase{"Current", AtspiDesktop::Cache::current},
                                           CacheCase{"Older", AtspiDesktop::Cache::older},
                                           CacheCase{"None", AtspiDesktop::Cache::none}),
                         [](const auto& info) { return info.param.name; });

// 2001 children. With the cache, the whole tree comes back in one GetItems call, and only the
// windows list needs GetChildren.
TEST_F(Atspi, ReadsALargeTreeInOneCallWhenTheAppOffersItsCache) {
  std::vector<Node> rows(2000, node(AtspiDesktop::label, "line"));
  rows.push_back(button("Stop"));
  desktop_.setTree(appWithWindow(std::move(rows)));
  // The Stop button at the end of the rows still reads as working.
  EXPECT_EQ(sample().activity, Activity::working);
  EXPECT_EQ(desktop_.calls("GetItems"), 1);
  EXPECT_EQ(desktop_.calls("GetChildren"), 1);  // the windows
  // No role or state is asked of any element, so all of them came from the cache.
  EXPECT_EQ(desktop_.calls("GetRole"), 0);
  EXPECT_EQ(desktop_.calls("GetState"), 0);
}

TEST_F(Atspi, AChildMissingFromTheCacheIsAskedForDirectly) {
  // The window has two children when the walk reads the cache, which knows only one of them (as when a
  // child was added since the app's last idle turn).
  Tree tree = appWithWindow({node(AtspiDesktop::label)});
  // path(9) is listed as a child, but no node exists for it yet.
  tree[window].children.push_back(path(9));
  desktop_.setTree(tree);
  const Element frame =
      accessibility_->elements(accessibility_->applicationElement(getpid()), ax::windows)->front();
  EXPECT_EQ(accessibility_->text(frame, ax::role), "AXWindow");
  // Reading the frame's role triggered the one cache read.
  ASSERT_EQ(desktop_.calls("GetItems"), 1);
  // The node now exists, so it can only be read by asking the element directly.
  tree[path(9)] = button("Approve");
  desktop_.setTree(tree);

  const auto children = accessibility_->elements(frame, ax::children);
  ASSERT_TRUE(children && children->size() == 2);
  EXPECT_EQ(accessibility_->text(children->back(), ax::role), "AXButton");
  EXPECT_EQ(accessibility_->text(children->back(), ax::title), "Approve");
  // The children read reached path(9) without a second cache read.
  EXPECT_EQ(desktop_.calls("GetItems"), 1);
}

// A cache reply that is not one is dropped whole and the elements are asked for one by one; a later walk
// reads a good cache again. (The reader's handling of any bytes at all is the fuzz target's.)
TEST_F(Atspi, AStrangeCacheReplyIsAskedAroundElementByElement) {
  desktop_.setTree(appWithWindow({node(AtspiDesktop::label, "line"), button("Stop")}));
  // One reply of a different type, and one of the older layout with no entries. Each must make the
  // walk fall back to per-element calls.
  const std::vector<std::pair<const char*, GVariant*>> replies = {
      {"another signature", g_variant_new_parsed("(@a(so) [],)")},
      {"an empty cache of the older layout", g_variant_new_parsed("(@a((so)(so)(so)a(so)assusau) [],)")},
  };
  for (const auto& [name, reply] : replies) {
    SCOPED_TRACE(name);
    desktop_.setCacheReply(reply);
    // The rise in GetRole calls proves the fallback, and the sample still finds the Stop button.
    const int askedBefore = desktop_.calls("GetRole");
    EXPECT_EQ(sample().activity, Activity::working);
    EXPECT_GT(desktop_.calls("GetRole"), askedBefore);
  }
  // nullptr restores the fake's normal reply.
  desktop_.setCacheReply(nullptr);
  const int askedBefore = desktop_.calls("GetRole");
  const int cachesBefore = desktop_.calls("GetItems");
  EXPECT_EQ(sample().activity, Activity::working);
  EXPECT_EQ(desktop_.calls("GetItems"), cachesBefore + 1);
  // The good cache is read once more, and no element is asked for its role.
  EXPECT_EQ(desktop_.calls("GetRole"), askedBefore);
}

TEST_F(Atspi, VanishedElementsCyclesAndValuesOfAnotherKindReadAsAbsent) {
  desktop_.setCache(AtspiDesktop::Cache::none);
  // A button whose name the fake serves as a value of another type.
  Node strange = button("");
  strange.nameOfOtherKind = true;
  Tree tree = appWithWindow({strange, node(AtspiDesktop::panel), button("Allow once")});
  // path(40) is not in the tree and is put first, so the frame's children are 40, 2, 3 and 4.
  tree[window].children.insert(tree[window].children.begin(), path(40));  // gone before it is read
  // path(3) is the panel. Its children point back at the window and at itself, so a naive walk
  // would never end.
  tree[path(3)].children = {window, path(3)};                             // back to the window and itself
  desktop_.setTree(tree);
  const Element application = accessibility_->applicationElement(getpid());
  const auto children =
      accessibility_->elements(accessibility_->elements(application, ax::windows)->front(), ax::children);
  // The vanished element still takes a slot; there are four children.
  ASSERT_EQ(children->size(), 4U);
  // A vanished element answers absent for both its role and its children.
  EXPECT_EQ(accessibility_->text(children->front(), ax::role), std::nullopt);
  EXPECT_EQ(accessibility_->elements(children->front(), ax::children), std::nullopt);
  // Index 1 is the strange button, whose name of another kind reads as no title.
  EXPECT_EQ(accessibility_->text((*children)[1], ax::title), std::nullopt);
  // The walk ends despite the cycle and reports waiting.
  EXPECT_EQ(sample().activity, Activity::waiting);
}

TEST_F(Atspi, AnAppThatStopsAnsweringIsNotAskedAgainInTheSameWalk) {
  desktop_.setCache(AtspiDesktop::Cache::none);
  std::vector<Node> rows(50, node(AtspiDesktop::label));
  rows.push_back(button("Stop"));
  desktop_.setTree(appWithWindow(std::move(rows)));
  // Every read of the window goes unanswered.
  desktop_.setSilentAt(window);
  EXPECT_EQ(sample().detail, "ChatGPT controls: no confirmed activity signal.");
  // One read of the window timed out; none of its fifty-one children was asked for anything.
  EXPECT_EQ(desktop_.calls("GetRole"), 1);
  EXPECT_EQ(desktop_.calls("GetChildren"), 1);
}

TEST_F(Atspi, AnAppThatNeverAnswersGivesNoWindows) {
  desktop_.setTree(appWithWindow({button("Stop")}));
  desktop_.setSilent(true);
  // With no answers at all, no windows are found, so no status controls can be read.
  EXPECT_EQ(sample().detail, "ChatGPT visible controls: no readable status controls.");
}

// ---- Observers ----------------------------------------------------------------------------------

struct Notified {
  std::string notification;
  std::string path;
};

// Adds helpers that create observers of this process and wait for the fake registry to see their
// event registrations.
class AtspiObservers : public Atspi {
 protected:
  // Records "notification" for each callback, or "notification marker" when it is about `marker_`.
  std::unique_ptr<AccessibilityObserver> observe(std::vector<std::string>& notified) {
    // The callback checks that the refcon it gets is `this`, the value passed to addNotification
    // below.
    auto observer = accessibility_->createObserver(
        getpid(), [this, &notified](const Element& element, std::string_view notification, void* given) {
          EXPECT_EQ(given, this);
          // marker_ may be empty; only an element equal to it gets the " marker" suffix.
          const bool marker = marker_ && element->equals(*marker_);
          notified.push_back(std::string(notification) + (marker ? " marker" : ""));
        });
    // A null observer (no application for the pid) is handed back without registering anything.
    if (!observer) return observer;
    const Element application = accessibility_->applicationElement(getpid());
    // All five notifications are added on the application element, with the fixture as refcon.
    for (std::string_view notification : {ax::focusedWindowChanged, ax::windowCreated, ax::layoutChanged,
                                          ax::valueChanged, ax::elementDestroyed}) {
      observer->addNotification(application, notification, this);
    }
    return observer;
  }

  // Wakes on the registry's announcements of each change.
  bool waitForRegistrations(std::size_t count) {
    // The recorder subscribes to the registry's signals, so each registry change wakes the main
    // loop and the count can be checked again.
    testing::SignalRecorder announcements(session_.get(), "org.a11y.atspi.Registry");
    return testing::runMainLoopUntil([&] { return desktop_.registrations().size() == count; });
  }

  // Shared record for tests that need only one observer; each entry is a notification name plus an
  // optional " marker".
  std::vector<std::string> notified_;
  // Element the callbacks compare against; empty until a test sets it.
  Element marker_;
};

TEST_F(AtspiObservers, RegistersTheEventsWhileAttachedAndDeregistersWhenTheLastGoes) {
  desktop_.setTree(appWithWindow({button("Send")}));
  auto first = observe(notified_);
  auto second = observe(notified_);
  ASSERT_TRUE(first && second);
  // Creating observers registers nothing; attachToMainLoop does.
  EXPECT_TRUE(desktop_.registrations().empty());  // nothing before attaching
  first->attachToMainLoop();
  second->attachToMainLoop();
  // Two observers need the same seven event kinds, and each kind is registered only once.
  ASSERT_TRUE(waitForRegistrations(7));
  std::vector<std::string> events;
  for (const std::string& registration : desktop_.registrations()) {
    // Each registration string holds more than the event; the part after the first space is the
    // event name.
    events.push_back(registration.substr(registration.find(' ') + 1));
  }
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events,
            (std::vector<std::string>{"object:children-changed", "object:property-change:accessible-name",
                                      "object:state-changed:defunct", "object:text-changed",
                                      "window:activate", "window:create", "window:destroy"}));

  first->detachFromMainLoop();
  testing::runReadyMainLoopSources();
  EXPECT_EQ(desktop_.registrations().size(), 7U);  // the second still needs them
  // A rebuild lets go of every observer and attaches new ones in one go: the apps hear of no gap.
  second.reset();
  auto third = observe(notified_);
  third->attachToMainLoop();
  testing::runReadyMainLoopSources();
  // Across the handover no event was dropped, and no event kind was registered a second time.
  EXPECT_EQ(desktop_.calls("registry:DeregisterEvent"), 0);
  EXPECT_EQ(desktop_.calls("registry:RegisterEvent"), 7);
  third.reset();
  // With the last observer gone, every registration is withdrawn.
  EXPECT_TRUE(waitForRegistrations(0));
}

TEST_F(AtspiObservers, MapsTheAppsEventsToTheFiveNotifications) {
  desktop_.setTree(appWithWindow({button("Send")}));
  const Element frame =
      accessibility_->elements(accessibility_->applicationElement(getpid()), ax::windows)->front();
  // The marker is the Send button at path(2).
  marker_ = accessibility_->elements(frame, ax::children)->front();
  const std::string markerPath = path(2);
  int activations = 0;
  // Only the window Activate case triggers this callback, so the count ends at 1.
  accessibility_->setWindowActivated([&activations] { ++activations; });
  auto observer = observe(notified_);
  ASSERT_TRUE(observer);
  observer->attachToMainLoop();
  ASSERT_TRUE(waitForRegistrations(7));

  // Emits a layout change about the marker element and waits for it: everything sent before it has
  // been delivered by then.
  const auto deliverUpToMarker = [&](std::vector<std::string>& notified) {
    // ChildrenChanged with "add" maps to AXLayoutChanged, so the marker's notification closes each
    // batch.
    desktop_.emit(markerPath.c_str(), objectEvent, "ChildrenChanged", "add");
    return testing::runMainLoopUntil(
        [&] { return !notified.empty() && notified.back() == "AXLayoutChanged marker"; });
  };

  struct Case {
    const char* interface;
    const char* member;
    const char* detail;
    int detail1;
    const char* notification;  // null: nothing
  };
  // Each signal paired with the notification it must give. For StateChanged defunct, detail1
  // decides: 1 means destroyed, 0 gives nothing.
  const Case cases[] = {
      {windowEvent, "Activate", "", 0, "AXFocusedWindowChanged"},
      {windowEvent, "Create", "", 0, "AXWindowCreated"},
      {objectEvent, "ChildrenChanged", "add", 0, "AXLayoutChanged"},
      {objectEvent, "PropertyChange", "accessible-name", 0, "AXValueChanged"},
      {objectEvent, "PropertyChange", "accessible-parent", 0, nullptr},
      {objectEvent, "TextChanged", "insert", 0, "AXValueChanged"},
      {objectEvent, "ChildrenChanged", "remove", 0, "AXUIElementDestroyed"},
      {objectEvent, "StateChanged", "defunct", 1, "AXUIElementDestroyed"},
      {objectEvent, "StateChanged", "defunct", 0, nullptr},
      {objectEvent, "StateChanged", "showing", 1, nullptr},
      {windowEvent, "Destroy", "", 0, "AXUIElementDestroyed"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(std::string(item.member) + " " + item.detail);
    notified_.clear();
    // The same signal from another connection than the app's is not the app's event.
    desktop_.emitFromElsewhere(window, item.interface, item.member, item.detail);
    // The same signal, this time from the app's own connection.
    desktop_.emit(window, item.interface, item.member, item.detail, item.detail1);
    ASSERT_TRUE(deliverUpToMarker(notified_));
    std::vector<std::string> expected;
    // Only the mapped notification may come before the marker. A stray one from the other
    // connection would break the equality.
    if (item.notification != nullptr) expected.push_back(item.notification);
    expected.push_back("AXLayoutChanged marker");
    EXPECT_EQ(notified_, expected);
  }
  EXPECT_EQ(activations, 1);

  // Once detached, nothing more comes, while an observer still attached hears the same events.
  std::vector<std::string> witnessed;
  // A second observer, attached before the first is detached, so both are watching when the event
  // goes out.
  auto witness = observe(witnessed);
  witness->attachToMainLoop();
  observer->detachFromMainLoop();
  notified_.clear();
  desktop_.emit(window, windowEvent, "Create", "");
  ASSERT_TRUE(deliverUpToMarker(witnessed));
  EXPECT_EQ(witnessed, (std::vector<std::string>{"AXWindowCreated", "AXLayoutChanged marker"}));
  // The detached observer recorded nothing, though the event reached the witness.
  EXPECT_TRUE(notified_.empty());
}

TEST_F(AtspiObservers, AFloodOfEventsBecomesTwoControlsRuns) {
  desktop_.setTree(appWithWindow({button("Stop")}));
  testing::TempFolder home;
  // Manual executors let the test decide when queued tasks on each queue run.
  const auto main = std::make_shared<testing::ManualExecutor>();
  const auto local = std::make_shared<testing::ManualExecutor>();
  const auto controls = std::make_shared<testing::ManualExecutor>();
  MonitorServices services;
  services.main = main;
  services.localQueue = local;
  services.controlsQueue = controls;
  // A shared_ptr whose deleter does nothing: the fixture still owns the object and destroys it.
  services.accessibility =
      std::shared_ptr<LinuxAccessibility>(accessibility_.get(), [](LinuxAccessibility*) {});
  services.runningApplications = [] {
    return std::vector<RunningApplication>{{static_cast<std::int32_t>(getpid()), "com.openai.chat", Date{}}};
  };
  const auto controller =
      MonitorController::create(std::make_shared<SourceMonitor>(home.path() / ".codex"), std::move(services));
  controller->start();
  // Start creates one observer for the single running app and queues one controls run.
  ASSERT_EQ(controller->observerCount(), 1U);
  ASSERT_EQ(controls->pending(), 1U);
  ASSERT_TRUE(waitForRegistrations(7));

  // Text streaming into a view: a thousand changes while the first run is still queued.
  constexpr int burst = 1000;
  for (int index = 0; index < burst; ++index) desktop_.emit(window, objectEvent, "TextChanged", "insert");
  // Waits until every emitted event has posted its task to the main executor.
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return main->pending() >= static_cast<std::size_t>(burst); }));
  main->runAll();
  EXPECT_EQ(controls->pending(), 1U);  // the run already queued; the burst is remembered as one more

  // Runs the run queued at start; running main then queues the one run that stands for the burst.
  ASSERT_TRUE(controls->runOne());
  main->runAll();
  EXPECT_EQ(controller->controlsResult().detail, "ChatGPT controls: working (visible windows only).");
  // The run that stands for the burst. Nothing is queued after it.
  ASSERT_TRUE(controls->runOne());
  main->runAll();
  EXPECT_EQ(controls->pending(), 0U);
  // Drops tasks still queued on the main and local executors.
  main->clear();
  local->clear();
}

TEST_F(AtspiObservers, NoObserverForAProcessWithoutAnAccessibleApplication) {
  // With no accessible application, or with no connection, no observer is created.
  EXPECT_FALSE(accessibility_->createObserver(getpid() + 1, [](const Element&, std::string_view, void*) {}));
  EXPECT_FALSE(
      LinuxAccessibility(nullptr).createObserver(getpid(), [](const Element&, std::string_view, void*) {}));
}

}  // namespace
}  // namespace glowmark
