#pragma once

// The accessibility-observer half of `MonitorController`. ControllerObservers.cpp also defines the
// controller's members that build the observers and take their notifications (`rebuildObservers`,
// `rebuildObserversFor`, `accessibilityNotified`).

#include <sys/types.h>

#include <span>
#include <string_view>
#include <vector>

#include "platform/Accessibility.h"

namespace glowmark {

// The notifications each observer subscribes to on every observed element.
std::span<const std::string_view> observedNotifications();

// What an observer of the app `pid` watches: its application element and its windows. Empty when the
// app has no accessible application element.
std::vector<Element> observedElements(Accessibility& accessibility, pid_t pid);

}  // namespace glowmark
