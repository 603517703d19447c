/*
 * Exports one D-Bus interface at one object path through GDBus. exportAt fetches the parsed
 * interface from a process-wide cache, builds the object, and registers it with a static vtable
 * whose user data is the object itself. The registration handle is stored last, so unregistering
 * happens first on destruction. The method and property callbacks look up the caller's handlers
 * and turn any thrown exception into a D-Bus error. emit sends this interface's signals from this
 * path.
 */
#include "platform/linux/dbus/DbusObject.h"

#include <mutex>
#include <utility>

namespace glowmark {

namespace {

// Parsed once per interface and kept for the life of the process: GDBus checks every call against it.
GDBusInterfaceInfo* interfaceInfo(const char* xml, const char* name) {
  // The cache is shared by every export, so each lookup and insert is serialized.
  static std::mutex mutex;
  // Never destroyed, like the interfaces it holds: registrations may outlive static destructors.
  static auto* parsed = new std::map<std::string, GDBusNodeInfo*, std::less<>>();
  std::lock_guard lock(mutex);
  auto found = parsed->find(name);
  // The cache is keyed by interface name, so a later export of the same name reuses the first
  // parse even if its XML differs. A failed parse is cached as null, and later exports of that
  // name fail without parsing again.
  if (found == parsed->end()) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    found = parsed->emplace(name, node).first;
  }
  // The interface info is borrowed from the node, which is never freed, so the pointer stays valid
  // for the whole process.
  return found->second ? g_dbus_node_info_lookup_interface(found->second, name) : nullptr;
}

}  // namespace

void replyInvalidArguments(GDBusMethodInvocation* invocation, const char* message) {
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs", message);
}

std::unique_ptr<DbusObject> DbusObject::exportAt(GDBusConnection* connection, std::string path,
                                                 const char* introspectionXml, const char* interfaceName,
                                                 Methods methods, Properties properties) {
  if (connection == nullptr || g_dbus_connection_is_closed(connection)) return nullptr;
  GDBusInterfaceInfo* info = interfaceInfo(introspectionXml, interfaceName);
  if (info == nullptr) return nullptr;
  // A null set_property makes GDBus refuse property writes, which keeps the properties read-only.
  // The table is static, so it outlives every registration.
  static const GDBusInterfaceVTable vtable = {&onMethodCall, &onGetProperty, nullptr, {}};
  std::unique_ptr<DbusObject> object(
      new DbusObject(connection, std::move(path), interfaceName, std::move(methods), std::move(properties)));
  // The raw object pointer is passed with no destroy notify; registration_ unregisters it before
  // the rest of the object goes.
  guint id = g_dbus_connection_register_object(connection, object->path_.c_str(), info, &vtable, object.get(),
                                               nullptr, nullptr);
  // Registration fails with 0, for example when the path already carries this interface, and the
  // unique_ptr then destroys the unregistered object.
  if (id == 0) return nullptr;
  object->registration_ = ObjectRegistration(connection, id);
  return object;
}

DbusObject::DbusObject(GDBusConnection* connection, std::string path, std::string interfaceName,
                       Methods methods, Properties properties)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
      path_(std::move(path)),
      interface_(std::move(interfaceName)),
      methods_(std::move(methods)),
      properties_(std::move(properties)) {}

void DbusObject::emit(const char* signal, GVariant* parameters) const {
  // A floating argument is consumed even when the signal cannot go out.
  GVariantPtr held(parameters != nullptr ? g_variant_ref_sink(parameters) : nullptr);
  if (g_dbus_connection_is_closed(connection_.get())) return;
  // A null destination broadcasts the signal to every listener on the bus.
  g_dbus_connection_emit_signal(connection_.get(), nullptr, path_.c_str(), interface_.c_str(), signal,
                                held.get(), nullptr);
}

void DbusObject::onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
  const auto* object = static_cast<DbusObject*>(self);
  auto found = object->methods_.find(std::string_view(method));
  // GDBus has already checked the call against the introspection data, so this error is reached
  // only by a method the XML declares but the table lacks.
  if (found == object->methods_.end()) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "Unknown method");
    return;
  }
  // No exception may unwind into GDBus. A handler that threw has not replied yet: every handler replies
  // as its last step.
  try {
    found->second(parameters, invocation);
  } catch (...) {
    g_debug("D-Bus method %s on %s failed", method, object->path_.c_str());
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                               "The call could not be answered");
  }
}

GVariant* DbusObject::onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* property, GError** error, gpointer self) {
  const auto* object = static_cast<DbusObject*>(self);
  GVariant* value = nullptr;
  try {
    // With no getter, or a getter returning null, the value stays null. The caller then gets
    // InvalidArgs naming the property.
    value = object->properties_ ? object->properties_(property) : nullptr;
  } catch (...) {
    g_debug("D-Bus property %s on %s failed", property, object->path_.c_str());
    value = nullptr;
  }
  if (value == nullptr)
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No value for %s", property);
  return value;
}

}  // namespace glowmark
