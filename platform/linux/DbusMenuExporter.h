#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "platform/StatusItem.h"
#include "platform/linux/GioHandles.h"

namespace glowmark {

// The tile's menu as a com.canonical.dbusmenu object. The rows are built afresh whenever the host asks for
// the whole layout, and every build hands out new ids, so a click meant for an older layout finds nothing.
class DbusMenuExporter {
 public:
  using Builder = std::function<std::vector<StatusMenuEntry>()>;

  // Nothing when the object cannot be exported (the path is taken or the connection is closed).
  static std::unique_ptr<DbusMenuExporter> exportAt(GDBusConnection* connection, const std::string& path,
                                                    Builder build);

  DbusMenuExporter(const DbusMenuExporter&) = delete;
  DbusMenuExporter& operator=(const DbusMenuExporter&) = delete;

  // Tells hosts that keep a layout to ask again.
  void invalidate();

 private:
  DbusMenuExporter(GDBusConnection* connection, std::string path, Builder build);

  static const GDBusInterfaceVTable* vtable();
  static void onMethodCall(GDBusConnection* connection, const gchar* sender, const gchar* objectPath,
                           const gchar* interfaceName, const gchar* methodName, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* onGetProperty(GDBusConnection* connection, const gchar* sender, const gchar* objectPath,
                                 const gchar* interfaceName, const gchar* propertyName, GError** error,
                                 gpointer self);

  void handle(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);
  void rebuild();
  GVariant* layoutNode(int id, int depth, const std::vector<std::string>& names) const;
  GVariant* properties(int id, const std::vector<std::string>& names) const;
  bool known(int id) const { return id == 0 || entries_.count(id) != 0; }
  // Runs the row's action when the row could be picked in a menu; false when the id is unknown.
  bool click(int id);

  GObjectPtr<GDBusConnection> connection_;
  std::string path_;
  Builder build_;
  std::uint32_t revision_ = 0;
  int nextId_ = 1;
  std::vector<int> order_;
  std::map<int, StatusMenuEntry> entries_;
  ObjectRegistration registration_;
};

}  // namespace glowmark
