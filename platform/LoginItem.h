#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace glowmark {

// The platform's values, in its order.
enum class LoginItemStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

// The program's own entry among the programs started at login.
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual LoginItemStatus status() const = 0;
  // Absent on success, otherwise a readable description of the failure.
  [[nodiscard]] virtual std::optional<std::string> registerItem() = 0;
  [[nodiscard]] virtual std::optional<std::string> unregisterItem() = 0;
};

}  // namespace glowmark
