#include "platform/linux/LinuxAccessibility.h"

namespace glowmark {

bool LinuxAccessibility::isProcessTrusted() {
  return false;
}

// There is nothing to ask the user for until the service is backed by the accessibility bus.
bool LinuxAccessibility::isProcessTrustedPrompting() {
  return false;
}

Element LinuxAccessibility::applicationElement(std::int32_t) {
  return nullptr;
}

std::optional<std::vector<Element>> LinuxAccessibility::elements(const Element&, std::string_view) {
  return std::nullopt;
}

std::optional<std::string> LinuxAccessibility::text(const Element&, std::string_view) {
  return std::nullopt;
}

std::optional<bool> LinuxAccessibility::boolean(const Element&, std::string_view) {
  return std::nullopt;
}

std::unique_ptr<AccessibilityObserver> LinuxAccessibility::createObserver(std::int32_t,
                                                                          AccessibilityCallback) {
  return nullptr;
}

}  // namespace glowmark
