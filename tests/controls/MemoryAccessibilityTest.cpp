/*
 * Checks that the in-memory accessibility tree used by tests behaves like the platform service.
 * Reads return fresh handles that compare by element, and attributes of another kind or from
 * another tree read as absent. Observers deliver only notifications that are registered, attached
 * and matching, each with its context. Observers must also survive the tree's destruction.
 */
#include "tests/support/MemoryAccessibility.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glowmark {
namespace {

using testing::MemoryAccessibility;

// Code under test must be able to rely on the tree behaving like the platform in these respects.
TEST(MemoryAccessibility, ReadsHandOutFreshHandlesThatCompareByElement) {
  MemoryAccessibility tree;
  const Element window = tree.addWindow(3);
  const Element first = tree.makeElement(99);
  const Element second = tree.makeElement(99);
  // The first element appears twice, so the list checks that repeated entries read back as equal
  // elements.
  tree.set(window, ax::children, std::vector<Element>{first, second, first});

  const auto children = tree.elements(window, ax::children);
  ASSERT_TRUE(children);
  ASSERT_EQ(children->size(), 3u);
  // Each read hands out a new handle, so pointer identity differs while equals still holds.
  EXPECT_NE((*children)[0].get(), first.get());
  EXPECT_TRUE((*children)[0]->equals(*first));
  EXPECT_TRUE((*children)[0]->equals(*(*children)[2]));
  // Both elements were made from 99, so they share a hash yet stay unequal; a matching hash alone
  // must not be taken for sameness.
  EXPECT_EQ((*children)[1]->hash(), first->hash());
  EXPECT_FALSE((*children)[1]->equals(*first));

  EXPECT_FALSE(tree.text(window, ax::children));  // another kind reads as absent
  EXPECT_FALSE(tree.boolean(window, ax::role));
  EXPECT_EQ(tree.text(window, ax::role), "AXWindow");
  MemoryAccessibility other;
  EXPECT_FALSE(other.text(window, ax::role));  // an element of another service
}

TEST(MemoryAccessibility, FiresOnlyAttachedMatchingRegistrationsWithTheirContext) {
  MemoryAccessibility tree;
  const Element app = tree.application(5);
  const Element window = tree.addWindow(5);
  std::vector<std::pair<std::string, void*>> calls;
  int context = 0;
  auto observer =
      tree.createObserver(5, [&](const Element& element, std::string_view notification, void* given) {
        EXPECT_TRUE(element->equals(*window));
        calls.emplace_back(notification, given);
      });
  ASSERT_TRUE(observer);
  observer->addNotification(window, ax::valueChanged, &context);
  observer->addNotification(app, ax::windowCreated, &context);

  // Registrations made before attaching take effect only once the observer is attached.
  EXPECT_EQ(tree.fire(window, ax::valueChanged), 0);  // not attached yet
  observer->attachToMainLoop();
  EXPECT_EQ(tree.fire(window, ax::valueChanged), 1);
  // windowCreated was registered on the application, not on the window, so firing it on the window
  // reaches no one.
  EXPECT_EQ(tree.fire(window, ax::windowCreated), 0);
  observer->detachFromMainLoop();
  EXPECT_EQ(tree.fire(window, ax::valueChanged), 0);
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, void*>>{{"AXValueChanged", &context}}));
  EXPECT_EQ(tree.attachLog(), (std::vector<std::string>{"attach 5", "detach 5"}));

  observer.reset();
  // Dropping the observer removes it from the tree's list.
  EXPECT_TRUE(tree.observers().empty());
  tree.refuseObservers(5);
  EXPECT_FALSE(tree.createObserver(5, [](const Element&, std::string_view, void*) {}));
}

TEST(MemoryAccessibility, AnObserverMayOutliveTheTree) {
  auto tree = std::make_unique<MemoryAccessibility>();
  auto observer = tree->createObserver(5, [](const Element&, std::string_view, void*) {});
  const Element app = tree->application(5);
  observer->attachToMainLoop();
  // From here on the observer's calls must not reach the freed tree.
  tree.reset();
  observer->addNotification(app, ax::windowCreated, nullptr);
  observer->detachFromMainLoop();
  observer.reset();  // under AddressSanitizer, any touch of the freed tree fails here
  SUCCEED();
}

}  // namespace
}  // namespace glowmark
