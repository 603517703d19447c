/*
 * Sends one Notify call synchronously over a freshly obtained session bus connection, and reports
 * success only when the server answers with the expected reply.
 */
#include "platform/linux/notifications/NotifyNow.h"

#include <gio/gio.h>

#include "platform/linux/handles/GioHandles.h"

namespace glowmark {

bool notifyNow(const std::string& summary, const std::string& body) {
  GErrorHandle error;
  const GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) return false;
  // Invalid UTF-8 would make GVariant reject the whole call, so such text goes as empty.
  const auto text = [](const std::string& value) {
    return g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr) ? value : std::string();
  };
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("glowmark"));
  // Replaces id 0, so the server makes a new notification, and waits at most 2000 ms.
  const GVariantPtr reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", "Glowmark", 0u, "glowmark", text(summary).c_str(), text(body).c_str(),
                    nullptr, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, error.out()));
  // The reply is non-null only when the call succeeded.
  return static_cast<bool>(reply);
}

}  // namespace glowmark
