#include "tests/support/NotificationServer.h"

#include "tests/support/RunMainLoop.h"

namespace glowmark::testing {

namespace {

// GDBus checks incoming calls against these signatures before the handler runs, so `onMethodCall`
// can unpack parameters without its own type checks.
constexpr const char* serverXml = R"xml(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <property name="Inhibited" type="b" access="read"/>
  </interface>
</node>)xml";

GDBusInterfaceInfo* serverInterface() {
  // Static, so the XML is parsed once per process; the node is never freed, which keeps the
  // returned interface info valid for every server instance.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(serverXml, nullptr);
  return g_dbus_node_info_lookup_interface(node, "org.freedesktop.Notifications");
}

}  // namespace

NotificationServer::NotificationServer(const DbusDaemon& bus) : connection_(bus.connect()) {
  if (!connection_) return;
  // The lambdas capture nothing, so they convert to the C function pointers GDBus wants; the
  // server reaches itself through the `this` passed as user data. There is no set-property handler
  // because `Inhibited` is read-only.
  static const GDBusInterfaceVTable vtable = {
      &onMethodCall,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
         gpointer self) -> GVariant* {
        return g_variant_new_boolean(static_cast<NotificationServer*>(self)->inhibited_ ? TRUE : FALSE);
      },
      nullptr,
      {}};
  // `this` is the user data, so the object must stay at one address while registered, which the
  // deleted copy operations help keep. A zero result means no registration, which the destructor
  // checks.
  registration_ = g_dbus_connection_register_object(connection_.get(), "/org/freedesktop/Notifications",
                                                    serverInterface(), &vtable, this, nullptr, nullptr);
  // The name is granted asynchronously: `owned_` turns true only when the main loop dispatches the
  // acquired callback.
  name_ = g_bus_own_name_on_connection(
      connection_.get(), "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer self) {
        static_cast<NotificationServer*>(self)->owned_ = true;
      },
      nullptr, this, nullptr);
}

// Both the name callback and the registration hold `this`, so they are released before the object
// goes away.
NotificationServer::~NotificationServer() {
  if (!connection_) return;
  if (name_ != 0) g_bus_unown_name(name_);
  if (registration_ != 0) g_dbus_connection_unregister_object(connection_.get(), registration_);
  g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
}

// Returns false if the name is not granted within `runMainLoopUntil`'s default limit.
bool NotificationServer::waitUntilOwned() {
  return runMainLoopUntil([this] { return owned_; });
}

void NotificationServer::invoke(std::uint32_t id, const std::string& key) {
  // A null destination broadcasts the signal; the flush puts it on the wire before the test starts
  // waiting for the client to react.
  g_dbus_connection_emit_signal(connection_.get(), nullptr, "/org/freedesktop/Notifications",
                                "org.freedesktop.Notifications", "ActionInvoked",
                                g_variant_new("(us)", id, key.c_str()), nullptr);
  g_dbus_connection_flush_sync(connection_.get(), nullptr, nullptr);
}

void NotificationServer::setInhibited(bool inhibited) {
  // Set before the signal, so a Get that follows it returns the new value.
  inhibited_ = inhibited;
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "Inhibited", g_variant_new_boolean(inhibited ? TRUE : FALSE));
  // The arguments are the interface, the changed values and an empty invalidated list (the null
  // builder); `g_variant_new` ends the `changed` builder, so it needs no clearing.
  g_dbus_connection_emit_signal(
      connection_.get(), nullptr, "/org/freedesktop/Notifications", "org.freedesktop.DBus.Properties",
      "PropertiesChanged", g_variant_new("(sa{sv}as)", "org.freedesktop.Notifications", &changed, nullptr),
      nullptr);
  g_dbus_connection_flush_sync(connection_.get(), nullptr, nullptr);
}

void NotificationServer::onMethodCall(GDBusConnection* connection, const gchar*, const gchar*, const gchar*,
                                      const gchar* method, GVariant* parameters,
                                      GDBusMethodInvocation* invocation, gpointer self) {
  auto* server = static_cast<NotificationServer*>(self);
  // The XML declares only four methods and GDBus rejects unknown ones, so the final `else` can
  // only be GetServerInformation.
  const std::string_view name = method;
  if (name == "Notify") {
    Notification notification;
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    // The `&s` strings borrow from `parameters` and are valid only during this call; `as` gives a
    // new iterator and `@a{sv}` a new reference, both freed below. The trailing `i` is the expire
    // timeout, skipped by passing null.
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &notification.replacesId, &icon, &summary, &body,
                  &actions, &hints, nullptr);
    const gchar* entry = nullptr;
    // The hint stays empty when it is missing or is not a string.
    if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) notification.desktopEntry = entry;
    g_variant_unref(hints);
    const gchar* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) notification.actions.emplace_back(action);
    g_variant_iter_free(actions);
    // The borrowed strings are copied here, before the call returns and `parameters` goes away.
    notification.appName = app;
    notification.icon = icon;
    notification.summary = summary;
    notification.body = body;
    // With `nextId_` at 1, a call with `replacesId` 0 gets id 1 and moves `nextId_` to 2; one with
    // `replacesId` 7 gets id 7 and leaves `nextId_` alone. A replacement is still recorded as a
    // separate entry.
    notification.id = notification.replacesId != 0 ? notification.replacesId : server->nextId_++;
    server->notified_.push_back(notification);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", notification.id));
  } else if (name == "CloseNotification") {
    std::uint32_t id = 0;
    g_variant_get(parameters, "(u)", &id);
    // Any id is recorded, even one that was never handed out.
    server->closed_.push_back(id);
    // The reply goes out before the signal on the same connection, so the caller receives its
    // reply first.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Closed by a call: reason 3.
    g_dbus_connection_emit_signal(connection, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "NotificationClosed",
                                  g_variant_new("(uu)", id, 3u), nullptr);
  } else if (name == "GetCapabilities") {
    // `^as` takes a null-terminated array of strings.
    const gchar* capabilities[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else {
    // Name, vendor, version and specification version, in the order the notification specification
    // gives them.
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "test", "glowmark", "1", "1.2"));
  }
}

}  // namespace glowmark::testing
