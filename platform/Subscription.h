/*
 * Wraps a cancel callback so that a subscription is owned like a unique handle: moving empties the
 * source, and destruction, reset or move-assignment runs the callback at most once.
 */
#pragma once

#include <functional>
#include <utility>

namespace glowmark {

// An owned subscription: destroying or resetting it ends the subscription exactly once.
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      // The subscription held until now is ended before the new one is taken over.
      reset();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    // Clearing the member before calling means a cancel that resets or destroys this same object
    // finds nothing left to run.
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }
  explicit operator bool() const { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

}  // namespace glowmark
