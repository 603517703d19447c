/*
 * Reports whether any desktop do-not-disturb switch is on by combining one settings key with three
 * switches read over the session bus. The constructor binds the settings key if its schema has it,
 * then subscribes to change signals from the notification server's object and the xfconf channel,
 * and watches both bus names. When a name appears, asynchronous Get calls fetch the current
 * values, and their replies land in setFrom. When a name vanishes, that owner's switches are
 * cleared. Every call shares one cancellable, which the destructor cancels, so late replies return
 * before touching the object.
 */
#include "platform/linux/attention/DesktopDoNotDisturb.h"

#include <algorithm>
#include <cstring>

#include "platform/linux/loop/CallbackBoundary.h"

namespace glowmark {

namespace {

constexpr const char* notificationsName = "org.freedesktop.Notifications";
constexpr const char* notificationsPath = "/org/freedesktop/Notifications";
// dunst's extension interface lives on the same object path as the notification server, so one Get
// helper and one PropertiesChanged subscription serve both.
constexpr const char* dunstInterface = "org.dunstproject.cmd0";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* xfconfName = "org.xfce.Xfconf";
constexpr const char* xfconfPath = "/org/xfce/Xfconf";
constexpr const char* xfceChannel = "xfce4-notifyd";
constexpr const char* xfceProperty = "/do-not-disturb";
constexpr const char* gnomeSchema = "org.gnome.desktop.notifications";
constexpr const char* bannersKey = "show-banners";
// A desktop that takes longer than this is not going to hold a notification back in time anyway.
constexpr int callTimeoutMs = 1000;

// Carries the object and the switch through GDBus's single user-data pointer. It is heap-allocated
// for each call and deleted by the reply callback, and `which` is cast back to Switch there.
struct PendingGet {
  DesktopDoNotDisturb* self;
  int which;
};

}  // namespace

DesktopDoNotDisturb::DesktopDoNotDisturb(GDBusConnection* bus, GSettingsSchemaSource* schemas,
                                         GSettingsBackend* backend)
    : bus_(bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr), cancellable_(g_cancellable_new()) {
  // The lookup is recursive, so parent schema sources count too. A schema without the key leaves
  // gnome_ null, and active() then ignores that switch.
  if (schemas != nullptr) {
    if (GSettingsSchema* schema = g_settings_schema_source_lookup(schemas, gnomeSchema, TRUE)) {
      if (g_settings_schema_has_key(schema, bannersKey))
        gnome_.reset(g_settings_new_full(schema, backend, nullptr));
      g_settings_schema_unref(schema);
    }
    // GSettings keeps the value current by itself once the key has been read with a handler connected;
    // active() reads it from there, so the change needs no handler of its own.
    if (gnome_) {
      g_signal_connect(gnome_.get(), "changed::show-banners", G_CALLBACK(+[](GSettings*, const char*) {}),
                       nullptr);
      g_settings_get_boolean(gnome_.get(), bannersKey);
    }
  }
  // Without a bus, on_ stays all false and active() rests on the settings key alone.
  if (!bus_) return;
  // One subscription for both properties of the notification server's object: the freedesktop one and
  // dunst's extension.
  notificationSignals_ = SignalSubscription(
      bus_.get(), g_dbus_connection_signal_subscribe(bus_.get(), notificationsName, propertiesInterface,
                                                     "PropertiesChanged", notificationsPath, nullptr,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, &onSignal, this, nullptr));
  // Sender and interface are both xfconf, any member is accepted, and arg0 is matched as a
  // namespace of the channel name. Both PropertyChanged and PropertyRemoved therefore arrive, and
  // onSignal still compares the channel exactly.
  xfconfSignals_ = SignalSubscription(
      bus_.get(),
      g_dbus_connection_signal_subscribe(bus_.get(), xfconfName, xfconfName, nullptr, xfconfPath, xfceChannel,
                                         G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE, &onSignal, this, nullptr));
  // The owners' comings and goings: a new owner is read afresh, a gone one holds nothing back.
  notificationServer_ = BusNameHandle(
      BusNameHandle::Kind::watch, g_bus_watch_name_on_connection(
                                      bus_.get(), notificationsName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                      [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
                                        // Reading afresh on every appearance also picks up the
                                        // state of a server that restarted with its switch already
                                        // on.
                                        atCallbackBoundary("a notification server's arrival", [&] {
                                          static_cast<DesktopDoNotDisturb*>(self)->readNotificationServer();
                                        });
                                      },
                                      [](GDBusConnection*, const gchar*, gpointer self) {
                                        // Both switches belong to the one owner of the
                                        // notification server's name, so they drop together;
                                        // xfconf vanishing clears only its own switch.
                                        auto* dnd = static_cast<DesktopDoNotDisturb*>(self);
                                        dnd->on_[notificationsInhibited] = false;
                                        dnd->on_[dunstPaused] = false;
                                      },
                                      this, nullptr));
  xfconf_ = BusNameHandle(BusNameHandle::Kind::watch,
                          g_bus_watch_name_on_connection(
                              bus_.get(), xfconfName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                              [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
                                atCallbackBoundary("xfconf's arrival", [&] {
                                  static_cast<DesktopDoNotDisturb*>(self)->readXfconf();
                                });
                              },
                              [](GDBusConnection*, const gchar*, gpointer self) {
                                static_cast<DesktopDoNotDisturb*>(self)->on_[xfceDoNotDisturb] = false;
                              },
                              this, nullptr));
}

DesktopDoNotDisturb::~DesktopDoNotDisturb() {
  // Answers still on their way find the cancellable cancelled and never touch this object.
  g_cancellable_cancel(cancellable_.get());
  // The watches and subscriptions are released here, while bus_ is still held, rather than being
  // left to member destruction order.
  notificationServer_.reset();
  xfconf_.reset();
  notificationSignals_.reset();
  xfconfSignals_.reset();
}

bool DesktopDoNotDisturb::active() const {
  // show-banners is inverted: banners off means do not disturb. For example, banners off with on_
  // all false still gives true.
  if (gnome_ && !g_settings_get_boolean(gnome_.get(), bannersKey)) return true;
  return std::ranges::any_of(on_, [](bool on) { return on; });
}

// Two independent Gets, each with its own reply: a server without dunst's interface fails only the
// second, which then reads as off.
void DesktopDoNotDisturb::readNotificationServer() {
  getProperty(notificationsName, "Inhibited", notificationsInhibited);
  getProperty(dunstInterface, "paused", dunstPaused);
}

// NO_AUTO_START keeps the call from launching a notification server just to ask it. The shared
// cancellable lets the destructor stop every pending reply.
void DesktopDoNotDisturb::getProperty(const char* interface, const char* property, Switch which) {
  g_dbus_connection_call(
      bus_.get(), notificationsName, notificationsPath, propertiesInterface, "Get",
      g_variant_new("(ss)", interface, property), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      callTimeoutMs, cancellable_.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Copied out and deleted before any early return, so a cancelled call frees it too.
        const PendingGet pending = *static_cast<PendingGet*>(data);
        delete static_cast<PendingGet*>(data);
        GErrorHandle error;
        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
        // Only cancellation returns early, because the object may be gone. Any other error falls
        // through with a null reply, and setFrom then reads off.
        if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
        // A server without the property (most of them) answers with an error: not inhibited.
        GVariantPtr value(reply ? g_variant_get_child_value(reply.get(), 0) : nullptr);
        // The reply is (v): child 0 is the variant wrapper, unwrapped here to the inner value, so
        // (<true>) yields true.
        GVariantPtr inner(value ? g_variant_get_variant(value.get()) : nullptr);
        pending.self->setFrom(static_cast<Switch>(pending.which), inner.get());
      },
      new PendingGet{this, which});
}

// xfconf's GetProperty takes the channel and the property path. An unset property answers with an
// error, which reads as off.
void DesktopDoNotDisturb::readXfconf() {
  g_dbus_connection_call(
      bus_.get(), xfconfName, xfconfPath, xfconfName, "GetProperty",
      g_variant_new("(ss)", xfceChannel, xfceProperty), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, callTimeoutMs, cancellable_.get(),
      [](GObject* source, GAsyncResult* result, gpointer self) {
        GErrorHandle error;
        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
        if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
        GVariantPtr value(reply ? g_variant_get_child_value(reply.get(), 0) : nullptr);
        GVariantPtr inner(value ? g_variant_get_variant(value.get()) : nullptr);
        // `this` is passed directly, because there is only one switch to set.
        static_cast<DesktopDoNotDisturb*>(self)->setFrom(xfceDoNotDisturb, inner.get());
      },
      this);
}

// Only a boolean true turns a switch on. A null value (no reply or an error) and a value of any
// other type, such as an integer 1, both read as off.
void DesktopDoNotDisturb::setFrom(Switch which, GVariant* value) {
  on_[which] = value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
               g_variant_get_boolean(value) != FALSE;
}

void DesktopDoNotDisturb::onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                   const gchar* member, GVariant* parameters, gpointer data) {
  atCallbackBoundary("a do-not-disturb change", [&] {
    auto* self = static_cast<DesktopDoNotDisturb*>(data);
    // Only xfconf's own signals carry this interface; everything else arrived through the
    // Properties subscription.
    if (std::strcmp(interface, xfconfName) == 0) {
      const gchar* channel = nullptr;
      const gchar* property = nullptr;
      if (std::strcmp(member, "PropertyChanged") == 0 &&
          g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) {
        GVariantPtr value;
        GVariant* raw = nullptr;
        // The &s strings are borrowed from `parameters`, while the v value comes as a new
        // reference that `value` takes over.
        g_variant_get(parameters, "(&s&sv)", &channel, &property, &raw);
        value.reset(raw);
        if (std::strcmp(channel, xfceChannel) == 0 && std::strcmp(property, xfceProperty) == 0)
          self->setFrom(xfceDoNotDisturb, value.get());
      } else if (std::strcmp(member, "PropertyRemoved") == 0 &&
                 g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) {
        // A removed property means the switch no longer exists, so it reads as off.
        g_variant_get(parameters, "(&s&s)", &channel, &property);
        if (std::strcmp(channel, xfceChannel) == 0 && std::strcmp(property, xfceProperty) == 0)
          self->on_[xfceDoNotDisturb] = false;
      }
      return;
    }
    // The PropertiesChanged arguments are the interface, a dictionary of changed values and a list
    // of invalidated names.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    const gchar* changedInterface = nullptr;
    GVariantIter* changed = nullptr;
    GVariantIter* invalidated = nullptr;
    g_variant_get(parameters, "(&sa{sv}as)", &changedInterface, &changed, &invalidated);
    const bool freedesktop = std::strcmp(changedInterface, notificationsName) == 0;
    const bool dunst = std::strcmp(changedInterface, dunstInterface) == 0;
    // For any other interface `wanted` is null, so both loops are skipped but the iterators are
    // still freed. In that case `which` is never used.
    const char* wanted = freedesktop ? "Inhibited" : dunst ? "paused" : nullptr;
    const Switch which = freedesktop ? notificationsInhibited : dunstPaused;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (wanted != nullptr && g_variant_iter_next(changed, "{&sv}", &key, &value)) {
      // Each value from the iterator is a new reference; taking it here frees the entries that are
      // skipped as well.
      const GVariantPtr owned(value);
      if (std::strcmp(key, wanted) == 0) self->setFrom(which, owned.get());
    }
    while (wanted != nullptr && g_variant_iter_next(invalidated, "&s", &key)) {
      // A property reported as invalidated comes without a value, so it is fetched again with an
      // asynchronous Get.
      if (std::strcmp(key, wanted) == 0) self->getProperty(changedInterface, wanted, which);
    }
    // The non-& array formats hand out new heap iterators, which the caller must free.
    g_variant_iter_free(changed);
    g_variant_iter_free(invalidated);
  });
}

// The error is left unused. If there is no session bus, `bus` is null and only the settings switch
// is tracked. A null schema source leaves that one out, and a null backend means the default
// backend.
std::shared_ptr<DoNotDisturb> makeDesktopDoNotDisturb() {
  GErrorHandle error;
  const GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  return std::make_shared<DesktopDoNotDisturb>(bus.get(), g_settings_schema_source_get_default(), nullptr);
}

}  // namespace glowmark
