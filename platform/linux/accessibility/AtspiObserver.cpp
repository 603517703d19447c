/*
 * Subscribes one app's AT-SPI signals for each notification an observer is asked for, and hands
 * each arriving signal to the observer's callback as an element named by its sender and path. The
 * observer records registrations at any time but subscribes only while attached, then tells the
 * shared bus which registry events it needs (retain) and gives the same list back on detach
 * (release). Signal callbacks reach the observer's state only through a weak pointer, so a signal
 * arriving after the observer is gone does nothing.
 */
#include "platform/linux/accessibility/AtspiObserver.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include "platform/linux/accessibility/AtspiCache.h"
#include "platform/linux/accessibility/AtspiProtocol.h"
#include "platform/linux/loop/CallbackBoundary.h"

namespace glowmark::atspi {
namespace {

// Per-subscription data, freed by the subscription's destroy notify; the route points into the
// static signalRoutes table, so it outlives every subscription.
struct SignalTarget {
  std::weak_ptr<ObserverCore> core;
  const SignalRoute* route;
};

void deliverSignal(const gchar* sender, const gchar* path, GVariant* parameters, gpointer data) {
  const auto* target = static_cast<const SignalTarget*>(data);
  const std::shared_ptr<ObserverCore> core = target->core.lock();
  // A lock that fails means the observer and its core are gone; the signal is dropped.
  if (!core || sender == nullptr || path == nullptr) return;
  const SignalRoute& route = *target->route;
  // The second argument is the event's first integer detail; for state changes only 1, the state
  // being switched on, passes, so a defunct state turning off is dropped.
  if (route.setOnly) {
    if (g_variant_n_children(parameters) < 2) return;
    GVariantPtr detail(g_variant_get_child_value(parameters, 1));
    if (!g_variant_is_of_type(detail.get(), G_VARIANT_TYPE_INT32) || g_variant_get_int32(detail.get()) != 1)
      return;
  }
  // The registrations are looked up on every signal, and the context handed on is the one from the
  // notification's first registration.
  const auto registration =
      std::find_if(core->registrations.begin(), core->registrations.end(),
                   [&](const auto& entry) { return entry.first == route.notification; });
  if (registration == core->registrations.end()) return;
  // The window-activated hook runs before the observer's callback; it is copied under the mutex
  // and called outside it, so the hook may take the mutex or replace itself.
  if (route.notification == ax::focusedWindowChanged) {
    std::function<void()> activated;
    {
      std::lock_guard lock(core->bus->mutex);
      activated = core->bus->windowActivated;
    }
    if (activated) activated();
  }
  // Elements named by events carry no walk, so they share no cached tree.
  const Element element = std::make_shared<AtspiElement>(sender, path, nullptr, false);
  core->callback(element, route.notification, registration->second);
}

void onSignal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
              GVariant* parameters, gpointer data) {
  // Every signal passes through the callback boundary, which is given a label for this kind of
  // callback.
  atCallbackBoundary("an accessibility notification", [&] { deliverSignal(sender, path, parameters, data); });
}

class AtspiObserver final : public AccessibilityObserver {
 public:
  explicit AtspiObserver(std::shared_ptr<ObserverCore> core) : core_(std::move(core)) {}
  ~AtspiObserver() override { detachFromMainLoop(); }

  // Elements of another app, notifications with no signal route and repeats of a recorded
  // notification are ignored, so the first context is the one kept.
  void addNotification(const Element& element, std::string_view notification, void* context) override {
    const AtspiElement* target = asAtspi(element);
    if (target == nullptr || target->bus != core_->application || atspiEventsFor(notification).empty())
      return;
    for (const auto& registration : core_->registrations) {
      if (registration.first == notification) return;
    }
    core_->registrations.emplace_back(std::string(notification), context);
    // While detached the notification is only recorded; attachToMainLoop subscribes it later.
    // While attached its events are retained at once and added to events_ so detach releases them
    // too.
    if (attached_) {
      std::vector<std::string> events = subscribe(notification);
      core_->bus->retain(core_->connection.get(), events);
      events_.insert(events_.end(), events.begin(), events.end());
    }
  }

  void attachToMainLoop() override {
    // A second attach is a no-op, so events are never retained twice for one attach.
    if (attached_) return;
    attached_ = true;
    for (const auto& registration : core_->registrations) {
      std::vector<std::string> events = subscribe(registration.first);
      events_.insert(events_.end(), events.begin(), events.end());
    }
    core_->bus->retain(core_->connection.get(), events_);
  }

  void detachFromMainLoop() override {
    // Only an attached observer has events to release, so detach after detach, including in the
    // destructor, does nothing.
    if (!attached_) return;
    attached_ = false;
    // Unsubscribing on the thread the callbacks run on guarantees that none comes after this.
    subscriptions_.clear();
    core_->bus->release(events_);
    events_.clear();
  }

 private:
  // Makes one subscription per matching route, filtered by the app's unique name as sender, the
  // route's interface and member and its detail as first argument; a notification with several
  // routes gets several subscriptions and event names, e.g. elementDestroyed gets three.
  std::vector<std::string> subscribe(std::string_view notification) {
    std::vector<std::string> events;
    for (const SignalRoute& route : signalRoutes) {
      if (route.notification != notification) continue;
      subscriptions_.emplace_back(
          core_->connection.get(),
          g_dbus_connection_signal_subscribe(
              core_->connection.get(), core_->application.c_str(), route.interface, route.member, nullptr,
              route.detail, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, new SignalTarget{core_, &route},
              [](gpointer data) { delete static_cast<SignalTarget*>(data); }));
      events.emplace_back(route.event);
    }
    return events;
  }

  const std::shared_ptr<ObserverCore> core_;
  std::vector<SignalSubscription> subscriptions_;
  std::vector<std::string> events_;
  bool attached_ = false;
};

}  // namespace

// The observer starts detached; nothing is subscribed until attachToMainLoop.
std::unique_ptr<AccessibilityObserver> makeObserver(std::shared_ptr<ObserverCore> core) {
  return std::make_unique<AtspiObserver>(std::move(core));
}

}  // namespace glowmark::atspi
