#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gio/gio.h>

#include "platform/Notifications.h"
#include "platform/Subscription.h"
#include "platform/linux/dbus/SessionBus.h"
#include "platform/linux/handles/GioHandles.h"

namespace glowmark {

// The notification through org.freedesktop.Notifications on one connection at a time. Calls are
// asynchronous: a close asked for before the server has answered the show closes the notification once it
// has.
class FreedesktopNotifications final : public DesktopNotifications {
 public:
  // Without a connection (no session bus), nothing is ever shown. `appId` names the installed icon and
  // desktop entry, by which servers show and group the notification.
  FreedesktopNotifications(GDBusConnection* connection, std::string appId);
  ~FreedesktopNotifications() override;
  FreedesktopNotifications(const FreedesktopNotifications&) = delete;
  FreedesktopNotifications& operator=(const FreedesktopNotifications&) = delete;

  void show(const std::string& summary, const std::string& body) override;
  void close() override;
  void setOnOpen(std::function<void()> onOpen) override { onOpen_ = std::move(onOpen); }

  // Uses each connection `bus` gets from now on: after the bus came back, the notification still wanted
  // is shown by the new bus's server.
  void follow(SessionBus& bus);
  // Lets go of the connection in use for `connection` (null: none).
  void useConnection(GDBusConnection* connection);

 private:
  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                       GVariant* parameters, gpointer self);
  void shown(std::uint32_t id);

  GObjectPtr<GDBusConnection> connection_;
  GObjectPtr<GCancellable> cancellable_;
  std::string appId_;
  std::function<void()> onOpen_;
  // The server's id of the notification on screen; 0 for none.
  std::uint32_t id_ = 0;
  // A show is on its way to the server.
  bool showing_ = false;
  // A show asked for while another was on its way: sent once the server has given the id to replace.
  std::optional<std::pair<std::string, std::string>> queued_;
  // The notification should be on screen (false once closed, even while a show is on its way).
  bool wanted_ = false;
  // Its summary and body, while it is wanted.
  std::optional<std::pair<std::string, std::string>> text_;
  SignalSubscription signals_;
  Subscription bus_;
};

}  // namespace glowmark
