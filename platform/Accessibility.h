#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Subscription.h"

namespace glowmark {

// One node of another app's accessibility tree. Identity is by equals(); hash() agrees with it.
class AccessibilityElement {
 public:
  virtual ~AccessibilityElement() = default;
  virtual std::size_t hash() const = 0;
  virtual bool equals(const AccessibilityElement& other) const = 0;
};

using Element = std::shared_ptr<const AccessibilityElement>;

struct ElementHash {
  std::size_t operator()(const Element& element) const { return element->hash(); }
};
struct ElementEqual {
  bool operator()(const Element& a, const Element& b) const { return a->equals(*b); }
};

// Attribute and notification names, as the accessibility service spells them.
namespace ax {
inline constexpr std::string_view windows = "AXWindows";
inline constexpr std::string_view children = "AXChildren";
inline constexpr std::string_view sheets = "AXSheets";
inline constexpr std::string_view role = "AXRole";
inline constexpr std::string_view title = "AXTitle";
inline constexpr std::string_view description = "AXDescription";
inline constexpr std::string_view help = "AXHelp";
inline constexpr std::string_view enabled = "AXEnabled";
inline constexpr std::string_view buttonRole = "AXButton";
inline constexpr std::string_view focusedWindowChanged = "AXFocusedWindowChanged";
inline constexpr std::string_view windowCreated = "AXWindowCreated";
inline constexpr std::string_view layoutChanged = "AXLayoutChanged";
inline constexpr std::string_view valueChanged = "AXValueChanged";
inline constexpr std::string_view elementDestroyed = "AXUIElementDestroyed";
}  // namespace ax

// Called on the main thread with the registration's context, which the observer never owns.
using AccessibilityCallback =
    std::function<void(const Element& element, std::string_view notification, void* context)>;

// Destroying an observer ends all of its registrations.
class AccessibilityObserver {
 public:
  virtual ~AccessibilityObserver() = default;
  virtual void addNotification(const Element& element, std::string_view notification, void* context) = 0;
  virtual void attachToMainLoop() = 0;
  virtual void detachFromMainLoop() = 0;
};

// The accessibility service. Reads may come from a worker thread, observers from the main thread.
// Every failed read, missing value or value of another kind reads as absent.
class Accessibility {
 public:
  virtual ~Accessibility() = default;
  virtual bool isProcessTrusted() = 0;
  // Asks the user for the permission when it is missing; callers ignore the answer.
  virtual bool isProcessTrustedPrompting() = 0;
  virtual Element applicationElement(std::int32_t pid) = 0;
  virtual std::optional<std::vector<Element>> elements(const Element& element,
                                                       std::string_view attribute) = 0;
  virtual std::optional<std::string> text(const Element& element, std::string_view attribute) = 0;
  virtual std::optional<bool> boolean(const Element& element, std::string_view attribute) = 0;
  // Null when no observer can be made for the process.
  virtual std::unique_ptr<AccessibilityObserver> createObserver(std::int32_t pid,
                                                                AccessibilityCallback callback) = 0;
  // Calls `handler` on the main loop whenever the desktop announces that the trust may have changed (its
  // accessibility switch turned on or off), until the subscription ends; a later watch replaces an
  // earlier one. A service that announces nothing never calls it and gives an empty subscription.
  virtual Subscription watchTrust(std::function<void()> handler) = 0;
};

}  // namespace glowmark
