#pragma once

#include <functional>
#include <memory>

namespace glowmark {

// A change subscription; destroying it disconnects the handler.
class ReduceMotionWatch {
 public:
  virtual ~ReduceMotionWatch() = default;
};

// The desktop's "reduce motion" accessibility preference.
class ReduceMotionSetting {
 public:
  virtual ~ReduceMotionSetting() = default;
  virtual bool enabled() const = 0;
  // The handler runs on the main loop after the preference changed.
  [[nodiscard]] virtual std::unique_ptr<ReduceMotionWatch> watch(std::function<void()> onChange) = 0;
};

// The desktop's own setting (GNOME's interface settings); off where the desktop has none.
std::shared_ptr<ReduceMotionSetting> systemReduceMotion();

}  // namespace glowmark
