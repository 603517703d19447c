#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/ApplicationSnapshot.h"
#include "model/Observation.h"
#include "platform/Accessibility.h"

namespace glowmark {

// Label attributes read from each button, in this order.
inline constexpr std::array<std::string_view, 3> inspectedAttributes = {ax::title, ax::description, ax::help};

// Normalised button labels that mean a turn is running.
inline constexpr std::array<std::string_view, 5> workingPhrases = {"stop", "stop generating", "stop response",
                                                                   "stop streaming", "stop answering"};

// Normalised button labels that mean the assistant waits for the user.
inline constexpr std::array<std::string_view, 6> waitingPhrases = {
    "allow once", "allow this time", "approve", "submit answers", "submit answer", "send answers"};

// A label without leading and trailing Unicode white space and line breaks, lower-cased by the
// Unicode rules. Nothing for text that is not valid UTF-8, which can match no phrase anyway.
std::optional<std::string> normalizedLabel(std::string_view label);

// The longest one walk may take. An app that answers slowly, or a tree too large to read in time, must
// not hold up the controls queue: the walk stops there, and a walk cut short confirms nothing.
inline constexpr std::chrono::milliseconds walkTimeLimit{2000};

// Whether the desktop lets this program read other apps' accessibility trees. A run asks once and hands
// the answer down, so that its apps are all sampled under the same answer.
enum class AccessibilityTrust { untrusted, trusted };

// The process's trust as the accessibility service answers it now, without asking the user.
AccessibilityTrust accessibilityTrust(Accessibility& accessibility);

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Walks the visible windows of one running app and classifies its buttons. Every result is
// supplemental: the walk can confirm work or a wait, never that the app is idle. `clock` is the steady
// clock unless a test gives its own.
Observation sampleControls(Accessibility& accessibility, const ApplicationSnapshot& snapshot,
                           AccessibilityTrust trust, const SteadyClock& clock = {});

}  // namespace glowmark
