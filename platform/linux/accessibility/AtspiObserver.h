#pragma once

// Observers of one app's accessibility notifications: the signal subscriptions on the accessibility bus,
// counted registry events, and the delivery of each signal to the observer's callback on the main loop.
// Changes when the notifications or their signals do.

#include <gio/gio.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Accessibility.h"
#include "platform/linux/accessibility/AtspiBus.h"
#include "platform/linux/handles/GioHandles.h"

namespace glowmark::atspi {

// What an observer shares with its signals' callbacks, which hold it weakly.
struct ObserverCore {
  std::shared_ptr<AtspiBus> bus;
  GObjectPtr<GDBusConnection> connection;
  std::string application;  // the app's unique name on the accessibility bus
  AccessibilityCallback callback;
  std::vector<std::pair<std::string, void*>>
      registrations;  // notification, context of its first registration
};

std::unique_ptr<AccessibilityObserver> makeObserver(std::shared_ptr<ObserverCore> core);

}  // namespace glowmark::atspi
