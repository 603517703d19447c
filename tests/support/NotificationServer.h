#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "platform/linux/handles/GioHandles.h"
#include "tests/support/DbusDaemon.h"

namespace glowmark::testing {

// A desktop notification server for tests: owns org.freedesktop.Notifications on a bus of the test's own,
// records every Notify and CloseNotification, and can play the user picking an action.
class NotificationServer {
 public:
  struct Notification {
    std::uint32_t replacesId = 0;
    std::uint32_t id = 0;
    std::string appName;
    std::string icon;
    // The "desktop-entry" hint; empty when not given.
    std::string desktopEntry;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
  };

  explicit NotificationServer(const DbusDaemon& bus);
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  bool waitUntilOwned();
  const std::vector<Notification>& notified() const { return notified_; }
  const std::vector<std::uint32_t>& closed() const { return closed_; }
  // Emits ActionInvoked(id, key), as when the user picks that action.
  void invoke(std::uint32_t id, const std::string& key);
  // The `Inhibited` property (do not disturb), announced with PropertiesChanged.
  void setInhibited(bool inhibited);

 private:
  static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant*, GDBusMethodInvocation*, gpointer);

  GObjectPtr<GDBusConnection> connection_;
  guint registration_ = 0;
  guint name_ = 0;
  bool owned_ = false;
  bool inhibited_ = false;
  std::uint32_t nextId_ = 1;
  std::vector<Notification> notified_;
  std::vector<std::uint32_t> closed_;
};

}  // namespace glowmark::testing
