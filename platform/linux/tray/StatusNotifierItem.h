#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "platform/StatusItem.h"
#include "platform/linux/dbus/DbusObject.h"
#include "platform/linux/handles/GioHandles.h"
#include "platform/linux/tray/DbusMenuExporter.h"
#include "platform/linux/tray/UpdateThrottle.h"

namespace glowmark {

// The tile as an org.kde.StatusNotifierItem on one bus connection, with its menu beside it. It owns its bus
// name, registers with the tray's watcher whenever a watcher is there, follows whether a host shows it,
// and tells hosts what changed. Main loop only.
class StatusNotifierItem final : public StatusItem {
 public:
  static constexpr const char* itemPath = "/StatusNotifierItem";
  static constexpr const char* menuPath = "/MenuBar";
  // The sizes panels draw. Every update, a frame of the pulse too, carries all of them: a host that takes
  // the largest offered and scales it must never find one state offered larger than another, and
  // every one of them is drawn in the tray's small style, so whichever a host picks reads.
  static constexpr std::array<int, 6> iconSizes = {16, 22, 24, 32, 48, 64};
  // Hosts redraw on every NewIcon; a change of status goes out at once, but not more than this often.
  static constexpr UpdateThrottle::Clock::duration iconInterval = std::chrono::milliseconds(50);
  // The pulse's frames are spaced at least this far apart: the view ticks eight times a second while a
  // host shows it, which looks smooth at tray size and costs the desktop little; this only guards the
  // hosts against a faster ticker.
  static constexpr UpdateThrottle::Clock::duration frameInterval = std::chrono::milliseconds(100);

  using Now = std::function<UpdateThrottle::Clock::time_point()>;

  // Nothing when the objects cannot be exported on this connection. `now` is the throttle's clock (the
  // steady clock unless a test stops time).
  static std::unique_ptr<StatusNotifierItem> create(GDBusConnection* connection, StatusItemContent content,
                                                    Now now = {});
  ~StatusNotifierItem() override;

  void changed(StatusItemChange change) override;

  const std::string& busName() const { return busName_; }
  // An icon update is held back by the throttle and will follow.
  bool iconUpdatePending() const { return static_cast<bool>(iconTimer_); }
  // A tray host shows the tile: the item is registered with a watcher that has a host.
  bool shown() const { return registered_ && hostPresent_; }
  std::uint32_t menuRevision() const { return menu_ ? menu_->revision() : 0; }

 private:
  StatusNotifierItem(GDBusConnection* connection, StatusItemContent content, Now now);

  static void onNameAcquired(GDBusConnection* connection, const gchar* name, gpointer self);
  static void onNameLost(GDBusConnection* connection, const gchar* name, gpointer self);
  static void onWatcherAppeared(GDBusConnection* connection, const gchar* name, const gchar* owner,
                                gpointer self);
  static void onWatcherVanished(GDBusConnection* connection, const gchar* name, gpointer self);
  static void onHostSignal(GDBusConnection* connection, const gchar* sender, const gchar* path,
                           const gchar* interface, const gchar* signal, GVariant* parameters, gpointer self);
  static gboolean onIconTimer(gpointer self);

  GVariant* property(std::string_view name);
  GVariant* iconPixmaps();
  std::string toolTipTitle() const;
  std::string toolTipBody() const;
  std::string iconName() const;
  std::string status() const;
  void registerWithWatcher();
  void askForHost();
  void setShown(bool registered, bool hostPresent);
  void scheduleIcon(UpdateThrottle::Clock::duration interval);
  void sendIcon();
  std::vector<IconPixmap> renderIcons() const;

  GObjectPtr<GDBusConnection> connection_;
  StatusItemContent content_;
  std::string busName_;
  std::string lastToolTip_;
  std::string lastStatus_;
  std::optional<std::vector<IconPixmap>> icons_;
  std::string lastIconName_;
  Now now_;
  UpdateThrottle contentThrottle_{iconInterval};
  UpdateThrottle frameThrottle_{frameInterval};
  bool nameOwned_ = false;
  bool watcherPresent_ = false;
  bool registered_ = false;
  bool hostPresent_ = false;
  bool lastShown_ = false;
  // Answers that arrive after the item has gone find this cancelled.
  GObjectPtr<GCancellable> cancellable_;

  // Declared last so they go first: no callback can reach a half-destroyed item.
  std::unique_ptr<DbusMenuExporter> menu_;
  std::unique_ptr<DbusObject> object_;
  SourceHandle iconTimer_;
  SignalSubscription hostSignals_;
  BusNameHandle name_;
  BusNameHandle watcher_;
};

}  // namespace glowmark
