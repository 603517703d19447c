#pragma once

#include "platform/Accessibility.h"

namespace glowmark {

// The accessibility service on Linux. No accessibility bus is used yet, so the process is never
// trusted: the sampler and the observers then report the missing permission, as they would for a
// user who has not granted it.
class LinuxAccessibility final : public Accessibility {
 public:
  bool isProcessTrusted() override;
  bool isProcessTrustedPrompting() override;
  Element applicationElement(std::int32_t pid) override;
  std::optional<std::vector<Element>> elements(const Element& element, std::string_view attribute) override;
  std::optional<std::string> text(const Element& element, std::string_view attribute) override;
  std::optional<bool> boolean(const Element& element, std::string_view attribute) override;
  std::unique_ptr<AccessibilityObserver> createObserver(std::int32_t pid,
                                                        AccessibilityCallback callback) override;
};

}  // namespace glowmark
