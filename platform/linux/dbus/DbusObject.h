#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <gio/gio.h>

#include "platform/linux/handles/GioHandles.h"

namespace glowmark {

// One interface exported at one object path: the introspection checks, the method table, read-only
// properties, signals, and the guarantee that no exception unwinds into GDBus. Unexporting happens on
// destruction, after which no call reaches the handlers.
class DbusObject {
 public:
  // Answers one call; it must reply through `invocation` (return a value or an error).
  using Method = std::function<void(GVariant* parameters, GDBusMethodInvocation* invocation)>;
  using Methods = std::map<std::string, Method, std::less<>>;
  // A property's value as a floating or new reference; null for a property the object does not have.
  using Properties = std::function<GVariant*(std::string_view name)>;

  // Nothing when the interface cannot be parsed or the path is taken on this connection.
  static std::unique_ptr<DbusObject> exportAt(GDBusConnection* connection, std::string path,
                                              const char* introspectionXml, const char* interfaceName,
                                              Methods methods, Properties properties);
  ~DbusObject() = default;
  DbusObject(const DbusObject&) = delete;
  DbusObject& operator=(const DbusObject&) = delete;

  // Sends a signal of this interface from this path to every listener; nothing on a closed connection.
  void emit(const char* signal, GVariant* parameters) const;

  GDBusConnection* connection() const { return connection_.get(); }
  const std::string& path() const { return path_; }

 private:
  DbusObject(GDBusConnection* connection, std::string path, std::string interfaceName, Methods methods,
             Properties properties);

  static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* property, GError** error, gpointer self);

  GObjectPtr<GDBusConnection> connection_;
  std::string path_;
  std::string interface_;
  Methods methods_;
  Properties properties_;
  // Last, so it goes first: no call can reach a half-destroyed object.
  ObjectRegistration registration_;
};

// Replies with org.freedesktop.DBus.Error.InvalidArgs and `message`.
void replyInvalidArguments(GDBusMethodInvocation* invocation, const char* message);

}  // namespace glowmark
