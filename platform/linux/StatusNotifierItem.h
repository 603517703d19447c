#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "platform/StatusItem.h"
#include "platform/linux/DbusMenuExporter.h"
#include "platform/linux/GioHandles.h"
#include "platform/linux/UpdateThrottle.h"

namespace glowmark {

// The tile as an org.kde.StatusNotifierItem on one bus connection, with its menu beside it. It owns its bus
// name, registers with the tray's watcher whenever a watcher is there, and tells hosts what changed.
// Main loop only.
class StatusNotifierItem final : public StatusItem {
 public:
  static constexpr const char* itemPath = "/StatusNotifierItem";
  static constexpr const char* menuPath = "/MenuBar";
  static constexpr std::array<int, 5> iconSizes = {22, 32, 48, 64, 128};
  // Hosts redraw on every NewIcon; a pulsing tile must not flood them.
  static constexpr UpdateThrottle::Clock::duration iconInterval = std::chrono::milliseconds(50);

  using Now = std::function<UpdateThrottle::Clock::time_point()>;

  // Nothing when the objects cannot be exported on this connection. `now` is the throttle's clock (the
  // steady clock unless a test stops time).
  static std::unique_ptr<StatusNotifierItem> create(GDBusConnection* connection, StatusItemContent content,
                                                    Now now = {});
  ~StatusNotifierItem() override;

  void changed() override;

  const std::string& busName() const { return busName_; }
  // An icon update is held back by the throttle and will follow.
  bool iconUpdatePending() const { return static_cast<bool>(iconTimer_); }

 private:
  StatusNotifierItem(GDBusConnection* connection, StatusItemContent content, Now now);

  static const GDBusInterfaceVTable* vtable();
  static void onMethodCall(GDBusConnection* connection, const gchar* sender, const gchar* objectPath,
                           const gchar* interfaceName, const gchar* methodName, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* onGetProperty(GDBusConnection* connection, const gchar* sender, const gchar* objectPath,
                                 const gchar* interfaceName, const gchar* propertyName, GError** error,
                                 gpointer self);
  static void onNameAcquired(GDBusConnection* connection, const gchar* name, gpointer self);
  static void onNameLost(GDBusConnection* connection, const gchar* name, gpointer self);
  static void onWatcherAppeared(GDBusConnection* connection, const gchar* name, const gchar* owner,
                                gpointer self);
  static void onWatcherVanished(GDBusConnection* connection, const gchar* name, gpointer self);
  static gboolean onIconTimer(gpointer self);

  GVariant* property(std::string_view name);
  GVariant* iconPixmaps();
  std::string toolTipTitle() const;
  std::string status() const;
  void registerWithWatcher();
  void sendIcon();
  void emit(const char* signal, GVariant* parameters);

  GObjectPtr<GDBusConnection> connection_;
  StatusItemContent content_;
  std::string busName_;
  std::string lastToolTip_;
  std::string lastStatus_;
  std::optional<std::vector<IconPixmap>> icons_;
  Now now_;
  UpdateThrottle throttle_{iconInterval};
  bool nameOwned_ = false;
  bool watcherPresent_ = false;

  // Declared last so they go first: no callback can reach a half-destroyed item.
  std::unique_ptr<DbusMenuExporter> menu_;
  ObjectRegistration registration_;
  SourceHandle iconTimer_;
  BusNameHandle name_;
  BusNameHandle watcher_;
};

}  // namespace glowmark
