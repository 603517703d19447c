/*
 * Builds one accessibility observer per listed app and turns its notifications into controls runs.
 * rebuildObserversFor detaches and drops every existing observer, then, when accessibility is
 * present and trusted and no snapshot provider is set, creates one per snapshot. Each observer
 * subscribes to every notification of observedNotifications on the app's element and its windows,
 * then is attached to the main loop. A notification posts a main-loop job that dispatches a
 * controls run and, for a new window, rebuilds the observers so that window is watched too.
 */
#include "monitor/ControllerObservers.h"

#include "monitor/MonitorController.h"
#include "platform/Diagnostics.h"

namespace glowmark {
namespace {

constexpr std::string_view notifications[] = {ax::focusedWindowChanged, ax::windowCreated, ax::layoutChanged,
                                              ax::valueChanged, ax::elementDestroyed};

}  // namespace

std::span<const std::string_view> observedNotifications() {
  return notifications;
}

std::vector<Element> observedElements(Accessibility& accessibility, pid_t pid) {
  std::vector<Element> elements;
  // Without an application element the list stays empty; a null entry among the windows is
  // skipped.
  if (Element application = accessibility.applicationElement(pid)) {
    elements.push_back(application);
    if (auto windows = accessibility.elements(application, ax::windows)) {
      for (const Element& window : *windows) {
        if (window) elements.push_back(window);
      }
    }
  }
  return elements;
}

void MonitorController::rebuildObservers() {
  forgetKeptState();
  rebuildObserversFor(currentSnapshots());
}

void MonitorController::rebuildObserversFor(const std::vector<ApplicationSnapshot>& snapshots) {
  // Old observers go first, so a rebuild that stops early for want of trust or because of a
  // snapshot provider leaves none.
  for (const auto& observer : axObservers_) observer->detachFromMainLoop();
  axObservers_.clear();
  Accessibility* accessibility = services_.accessibility.get();
  if (accessibility == nullptr || !accessibility->isProcessTrusted()) return;
  if (snapshotProvider_) return;

  for (const ApplicationSnapshot& snapshot : snapshots) {
    auto observer = accessibility->createObserver(
        snapshot.pid,
        [weak = weak_from_this()](const Element&, std::string_view notification, void* context) {
          accessibilityNotified(weak, notification, context);
        });
    // A failed observer skips only this app; the others are still built.
    if (!observer) {
      diagnose("accessibility watch failed: pid %lld", static_cast<long long>(snapshot.pid));
      continue;
    }
    const std::vector<Element> elements = observedElements(*accessibility, snapshot.pid);
    for (const Element& element : elements) {
      for (std::string_view notification : observedNotifications()) {
        observer->addNotification(element, notification, this);
      }
    }
    observer->attachToMainLoop();
    axObservers_.push_back(std::move(observer));
    diagnose("accessibility watch armed: pid %lld, %zu elements", static_cast<long long>(snapshot.pid),
             elements.size());
  }
}

void MonitorController::accessibilityNotified(const std::weak_ptr<MonitorController>& controller,
                                              std::string_view notification, void* context) {
  // Observers are given the controller as context in addNotification; a notification without one
  // is ignored.
  if (context == nullptr) return;
  const auto self = controller.lock();
  if (!self) return;
  // Rebuilding here would destroy the observer that is calling: the work waits for its own job. A
  // notification comes from an app already listed, so the kept listing stays.
  self->services_.main->post([weak = controller, created = notification == ax::windowCreated] {
    if (auto again = weak.lock()) again->dispatchControls();
    // Only a created window needs new observers; any other notification ends after the controls
    // run.
    if (!created) return;
    if (auto again = weak.lock()) again->rebuildObserversFor(again->currentSnapshots());
  });
}

}  // namespace glowmark
