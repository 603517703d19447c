#pragma once

#include <gio/gio.h>

#include <array>

#include "platform/DoNotDisturb.h"
#include "platform/linux/handles/GioHandles.h"

namespace glowmark {

// Each desktop keeps its own switch; any one of them on holds everything back:
// - the freedesktop notification server's `Inhibited` property (KDE Plasma, also while sharing a screen),
// - dunst's `paused` on the same object (org.dunstproject.cmd0),
// - xfce4-notifyd's `/do-not-disturb` in xfconf,
// - GNOME's `show-banners` of org.gnome.desktop.notifications (false is do not disturb).
// Each is read once when its owner appears and then followed by its change signal; every call has a short
// timeout, and no answer reads as off. Main loop only.
class DesktopDoNotDisturb final : public DoNotDisturb {
 public:
  // `bus` may be null (no bus switches); `schemas` null or without GNOME's schema leaves that one out.
  DesktopDoNotDisturb(GDBusConnection* bus, GSettingsSchemaSource* schemas, GSettingsBackend* backend);
  ~DesktopDoNotDisturb() override;
  DesktopDoNotDisturb(const DesktopDoNotDisturb&) = delete;
  DesktopDoNotDisturb& operator=(const DesktopDoNotDisturb&) = delete;

  bool active() const override;

 private:
  enum Switch { notificationsInhibited, dunstPaused, xfceDoNotDisturb, switchCount };

  static void onSignal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                       const gchar* member, GVariant* parameters, gpointer self);
  void readNotificationServer();
  void readXfconf();
  void getProperty(const char* interface, const char* property, Switch which);
  void setFrom(Switch which, GVariant* value);

  GObjectPtr<GDBusConnection> bus_;
  GObjectPtr<GCancellable> cancellable_;
  std::array<bool, switchCount> on_{};
  SignalSubscription notificationSignals_;
  SignalSubscription xfconfSignals_;
  BusNameHandle notificationServer_;
  BusNameHandle xfconf_;
  GObjectPtr<GSettings> gnome_;
};

}  // namespace glowmark
