#include "platform/linux/notifications/FreedesktopNotifications.h"

#include <utility>

#include "platform/linux/loop/CallbackBoundary.h"

namespace glowmark {

namespace {

constexpr const char* notificationsName = "org.freedesktop.Notifications";
constexpr const char* notificationsPath = "/org/freedesktop/Notifications";
constexpr const char* openAction = "open";

}  // namespace

FreedesktopNotifications::FreedesktopNotifications(GDBusConnection* connection, std::string appId)
    : cancellable_(g_cancellable_new()), appId_(std::move(appId)) {
  useConnection(connection);
}

FreedesktopNotifications::~FreedesktopNotifications() {
  bus_.reset();
  // Answers still on their way find the cancellable cancelled and never touch this object.
  g_cancellable_cancel(cancellable_.get());
  signals_.reset();
}

void FreedesktopNotifications::follow(SessionBus& bus) {
  // This object owns the subscription, so no connection reaches it once it is gone.
  bus_ = bus.follow([this](GDBusConnection* connection) { useConnection(connection); });
}

void FreedesktopNotifications::useConnection(GDBusConnection* connection) {
  if (connection == connection_.get()) return;
  // Whatever was on its way to the old bus's server is forgotten with it, as is its id.
  g_cancellable_cancel(cancellable_.get());
  cancellable_.reset(g_cancellable_new());
  signals_.reset();
  connection_.reset(connection != nullptr ? G_DBUS_CONNECTION(g_object_ref(connection)) : nullptr);
  id_ = 0;
  showing_ = false;
  queued_.reset();
  if (!connection_) return;
  signals_ = SignalSubscription(
      connection_.get(), g_dbus_connection_signal_subscribe(
                             connection_.get(), notificationsName, notificationsName, nullptr,
                             notificationsPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &onSignal, this, nullptr));
  if (wanted_ && text_) {
    const std::pair<std::string, std::string> text = *text_;
    show(text.first, text.second);
  }
}

void FreedesktopNotifications::show(const std::string& summary, const std::string& body) {
  wanted_ = true;
  text_.emplace(summary, body);
  if (!connection_ || g_dbus_connection_is_closed(connection_.get())) return;
  if (showing_) {
    queued_.emplace(summary, body);
    return;
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // "default" is what servers run on a click on the notification itself. Most never show its label, but
  // some show every action as a button: an empty label keeps "Open" the one button with a word on it.
  // Without a handler there is nothing to open, and no action.
  if (onOpen_) {
    for (const char* action : {"default", "", openAction, "Open"})
      g_variant_builder_add(&actions, "s", action);
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(appId_.c_str()));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  // Invalid UTF-8 would make GVariant reject the whole message.
  auto text = [](const std::string& value) {
    return g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr) ? value : std::string();
  };
  showing_ = true;
  g_dbus_connection_call(
      connection_.get(), notificationsName, notificationsPath, notificationsName, "Notify",
      g_variant_new("(susssasa{sv}i)", "Glowmark", id_, appId_.c_str(), text(summary).c_str(),
                    text(body).c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, cancellable_.get(),
      [](GObject* source, GAsyncResult* result, gpointer self) {
        GErrorHandle error;
        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
        const bool cancelled = g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED);
        // No notification server: nothing is shown, and that is all.
        if (error) g_debug("No desktop notification: %s", error->message);
        if (cancelled) return;
        auto* notifications = static_cast<FreedesktopNotifications*>(self);
        notifications->showing_ = false;
        std::uint32_t id = 0;
        if (reply) g_variant_get(reply.get(), "(u)", &id);
        notifications->shown(id);
      },
      this);
}

void FreedesktopNotifications::shown(std::uint32_t id) {
  if (id != 0) id_ = id;
  std::optional<std::pair<std::string, std::string>> queued = std::exchange(queued_, std::nullopt);
  // Closed while the server was still answering: it goes now.
  if (!wanted_) {
    close();
  } else if (queued) {
    show(queued->first, queued->second);
  }
}

void FreedesktopNotifications::close() {
  wanted_ = false;
  text_.reset();
  queued_.reset();
  if (id_ == 0 || !connection_ || g_dbus_connection_is_closed(connection_.get())) return;
  const std::uint32_t id = std::exchange(id_, 0);
  g_dbus_connection_call(connection_.get(), notificationsName, notificationsPath, notificationsName,
                         "CloseNotification", g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         10000, nullptr, nullptr, nullptr);
}

void FreedesktopNotifications::onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                        const gchar* signal, GVariant* parameters, gpointer self) {
  auto* notifications = static_cast<FreedesktopNotifications*>(self);
  const std::string_view name = signal;
  if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    std::uint32_t id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    const std::string_view key = action;
    if (id == 0 || id != notifications->id_ || (key != openAction && key != "default")) return;
    // A copy: opening may close the notification, and with it replace this handler's owner's state.
    if (std::function<void()> open = notifications->onOpen_)
      atCallbackBoundary("opening from a desktop notification", open);
  } else if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    std::uint32_t id = 0;
    g_variant_get(parameters, "(uu)", &id, nullptr);
    // Dismissed by the user or expired: the next show is a new notification.
    if (id != 0 && id == notifications->id_) notifications->id_ = 0;
  }
}

std::shared_ptr<DesktopNotifications> makeDesktopNotifications(const std::string& appId) {
  const std::shared_ptr<SessionBus> bus = SessionBus::shared();
  // Without a session bus at start none can be shown: none are made, so nothing waits to show them.
  if (!bus || bus->connection() == nullptr) return nullptr;
  auto notifications = std::make_shared<FreedesktopNotifications>(nullptr, appId);
  notifications->follow(*bus);
  return notifications;
}

}  // namespace glowmark
