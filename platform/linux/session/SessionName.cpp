#include "platform/linux/session/SessionName.h"

#include <utility>

#include "platform/linux/dbus/SessionBus.h"

namespace glowmark {

namespace {

constexpr const char* applicationInterface = "org.freedesktop.Application";
// Only Activate: the program opens no files and has no actions to run from outside.
constexpr const char* applicationXml = R"xml(
<node>
  <interface name="org.freedesktop.Application">
    <method name="Activate"><arg type="a{sv}" name="platform_data" direction="in"/></method>
  </interface>
</node>)xml";

// RequestName's flag and answers, as the bus daemon defines them.
constexpr guint32 doNotQueue = 4;
constexpr guint32 primaryOwner = 1;
constexpr guint32 alreadyOwner = 4;

GObjectPtr<GDBusConnection> connectTo(const std::string& address) {
  if (address.empty()) return {};
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GError* rawError = nullptr;
  GObjectPtr<GDBusConnection> connection(
      g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &rawError));
  GErrorHandle error(rawError);
  if (connection) g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
  return connection;
}

}  // namespace

SessionName::SessionName(std::string address, std::string name)
    : address_(std::move(address)), name_(std::move(name)) {}

SessionName::~SessionName() {
  object_.reset();
  retry_.reset();
  folderWatch_.reset();
  dropConnection();
}

SessionName::Claim SessionName::claim(const std::string& address, const std::string& name,
                                      std::unique_ptr<SessionName>* session) {
  GObjectPtr<GDBusConnection> connection = connectTo(address);
  if (!connection) return Claim::noBus;
  std::unique_ptr<SessionName> owner(new SessionName(address, name));
  const Claim claim = owner->takeName(std::move(connection));
  if (claim == Claim::owned && session != nullptr) *session = std::move(owner);
  return claim;
}

SessionName::Claim SessionName::takeName(GObjectPtr<GDBusConnection> connection) {
  // Exported before the name is asked for, so whoever finds the name finds the object.
  DbusObject::Methods methods;
  methods["Activate"] = [this](GVariant*, GDBusMethodInvocation* invocation) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // A copy: showing may replace the handler.
    if (std::function<void()> activate = onActivate_) activate();
  };
  std::unique_ptr<DbusObject> object = DbusObject::exportAt(
      connection.get(), objectPath, applicationXml, applicationInterface, std::move(methods), nullptr);
  if (!object) return Claim::noBus;
  GError* rawError = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(
      connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name_.c_str(), doNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &rawError));
  GErrorHandle error(rawError);
  if (!reply) {
    g_debug("The session bus refused the name %s: %s", name_.c_str(), error ? error->message : "");
    return Claim::noBus;
  }
  guint32 answer = 0;
  g_variant_get(reply.get(), "(u)", &answer);
  if (answer != primaryOwner && answer != alreadyOwner) {
    object.reset();
    // The program that holds the name shows itself; its answer is waited for, briefly.
    GError* rawCallError = nullptr;
    GVariantPtr activated(g_dbus_connection_call_sync(
        connection.get(), name_.c_str(), objectPath, applicationInterface, "Activate",
        g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &rawCallError));
    GErrorHandle callError(rawCallError);
    if (!activated) g_debug("The running Glowmark did not answer: %s", callError ? callError->message : "");
    return Claim::ownedElsewhere;
  }
  connection_ = std::move(connection);
  closedHandler_ = g_signal_connect(connection_.get(), "closed", G_CALLBACK(&onClosed), this);
  object_ = std::move(object);
  folderWatch_.reset();
  retry_.reset();
  return Claim::owned;
}

void SessionName::dropConnection() {
  if (connection_ && closedHandler_ != 0) g_signal_handler_disconnect(connection_.get(), closedHandler_);
  closedHandler_ = 0;
  connection_.reset();
}

void SessionName::onClosed(GDBusConnection*, gboolean, GError*, gpointer self) {
  auto* session = static_cast<SessionName*>(self);
  // The session bus went away (a restart, a crashed daemon): the name is taken again when it is back.
  session->object_.reset();
  session->dropConnection();
  session->watchForBus();
  session->retries_ = 0;
  session->reconnect();
}

void SessionName::watchForBus() {
  const std::optional<std::filesystem::path> socket = sessionBusSocket(address_);
  if (!socket || folderWatch_) return;
  folderWatch_ = std::make_unique<FolderEntryWatch>(socket->parent_path(), [this] {
    retries_ = 0;
    reconnect();
  });
  if (!folderWatch_->active()) folderWatch_.reset();
}

void SessionName::reconnect() {
  if (connection_) return;
  GObjectPtr<GDBusConnection> connection = connectTo(address_);
  if (!connection) {
    retryLater();
    return;
  }
  // Another copy that started while the bus was away may hold the name on the new bus: it is the one
  // copy now, and this one stays without the name.
  if (takeName(std::move(connection)) != Claim::owned) folderWatch_.reset();
}

void SessionName::retryLater() {
  // As for the tile: the socket appears a moment before the daemon listens on it.
  if (!folderWatch_ || retries_ >= 4) return;
  const guint delay = 50u << retries_;
  ++retries_;
  GSource* source = g_timeout_source_new(delay);
  g_source_set_callback(
      source,
      [](gpointer self) -> gboolean {
        auto* session = static_cast<SessionName*>(self);
        session->retry_.reset();
        session->reconnect();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(source, g_main_context_get_thread_default());
  retry_ = SourceHandle(source);
}

std::string sessionBusAddress() {
  GError* rawError = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &rawError);
  GErrorHandle error(rawError);
  std::string text = address != nullptr ? address : "";
  g_free(address);
  return text;
}

}  // namespace glowmark
