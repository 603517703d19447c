#pragma once

#include <functional>
#include <memory>
#include <string>

namespace glowmark {

// One desktop notification at a time, with an "Open" action once `setOnOpen` gave it a handler. Without a
// notification server nothing is shown and nothing fails. Main loop only.
class DesktopNotifications {
 public:
  virtual ~DesktopNotifications() = default;
  // Shows the notification, or replaces the one still shown (never a second beside it).
  virtual void show(const std::string& summary, const std::string& body) = 0;
  // Withdraws the notification shown, if any.
  virtual void close() = 0;
  // Runs when the user picks "Open" on the notification shown.
  virtual void setOnOpen(std::function<void()> onOpen) = 0;
};

// org.freedesktop.Notifications on the session bus, under the installed icon and desktop entry `appId`;
// null without a session bus.
std::shared_ptr<DesktopNotifications> makeDesktopNotifications(const std::string& appId);

}  // namespace glowmark
