/*
 * Serves a tray menu on D-Bus under the com.canonical.dbusmenu interface, answering each host call
 * from rows produced by the Builder callback. exportAt registers the object with GDBus, whose
 * callbacks reach handle through onMethodCall; handle decodes the arguments and answers from
 * order_ and entries_. Those are refilled by rebuild whenever a host asks for the layout under the
 * root, each row getting the next unused id and each rebuild a new revision_, which invalidate
 * announces in LayoutUpdated. Menu-wide properties come from onGetProperty with fixed values.
 */
#include "platform/linux/DbusMenuExporter.h"

#include <climits>
#include <utility>

#include "platform/Diagnostics.h"
#include "platform/linux/DbusMenuLayout.h"
#include "platform/linux/dbus/InterfaceXml.h"

namespace glowmark {

namespace {

constexpr const char* menuInterface = "com.canonical.dbusmenu";
constexpr const char* invalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

GDBusInterfaceInfo* menuInterfaceInfo() {
  // Parsed once and kept for the life of the process: GDBus checks every call against it.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection::dbusMenu, nullptr);
  // A failed parse leaves node null, and exportAt then refuses to export.
  return node ? g_dbus_node_info_lookup_interface(node, menuInterface) : nullptr;
}

std::vector<std::string> stringList(GVariant* array) {
  std::vector<std::string> names;
  GVariantIter iter;
  const gchar* name = nullptr;
  g_variant_iter_init(&iter, array);
  while (g_variant_iter_next(&iter, "&s", &name)) names.emplace_back(name);
  return names;
}

}  // namespace

std::unique_ptr<DbusMenuExporter> DbusMenuExporter::exportAt(GDBusConnection* connection,
                                                             const std::string& path, Builder build) {
  GDBusInterfaceInfo* info = menuInterfaceInfo();
  // Callers get null instead of an exporter that could never answer.
  if (connection == nullptr || info == nullptr || !build) return nullptr;
  std::unique_ptr<DbusMenuExporter> exporter(new DbusMenuExporter(connection, path, std::move(build)));
  // The exporter is the user data GDBus passes back to onMethodCall; no free function is given, so
  // ownership stays with the returned pointer.
  guint id = g_dbus_connection_register_object(connection, path.c_str(), info, vtable(), exporter.get(),
                                               nullptr, nullptr);
  // On failure the unique_ptr deletes the exporter that never got onto the bus.
  if (id == 0) return nullptr;
  exporter->registration_ = ObjectRegistration(connection, id);
  return exporter;
}

DbusMenuExporter::DbusMenuExporter(GDBusConnection* connection, std::string path, Builder build)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
      path_(std::move(path)),
      build_(std::move(build)) {}

void DbusMenuExporter::invalidate() {
  // Before registration there is no object on the bus to signal from.
  if (!registration_) return;
  // Parent 0 tells hosts that everything under the root may have changed.
  g_dbus_connection_emit_signal(connection_.get(), nullptr, path_.c_str(), menuInterface, "LayoutUpdated",
                                g_variant_new("(ui)", revision_, 0), nullptr);
}

void DbusMenuExporter::rebuild() {
  // The builder runs before anything is cleared, so the old rows stay in place if it throws.
  std::vector<StatusMenuEntry> rows = build_();
  order_.clear();
  entries_.clear();
  for (StatusMenuEntry& row : rows) {
    // Ids only grow; should they ever run out, start again above the root rather than overflow.
    if (nextId_ == INT_MAX) nextId_ = 1;
    int id = nextId_++;
    order_.push_back(id);
    entries_.emplace(id, std::move(row));
  }
  ++revision_;
}

GVariant* DbusMenuExporter::properties(int id, const std::vector<std::string>& names) const {
  // Id 0 is the root, which has no entry; any other id must be in entries_, or at throws
  // std::out_of_range, so handle checks ids before asking.
  if (id == 0) return menuRootProperties(names);
  return menuEntryProperties(entries_.at(id), names);
}

GVariant* DbusMenuExporter::layoutNode(int id, int depth, const std::vector<std::string>& names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // Only the root has children. Depth 0 returns the root alone; a negative depth (no limit) or any
  // positive one lists every row.
  if (id == 0 && depth != 0) {
    for (int child : order_) g_variant_builder_add(&children, "v", layoutNode(child, depth - 1, names));
  }
  return g_variant_new("(i@a{sv}av)", id, properties(id, names), &children);
}

bool DbusMenuExporter::click(int id) {
  if (id == 0) return true;  // The root holds the rows; it is never picked itself.
  auto found = entries_.find(id);
  if (found == entries_.end()) return false;
  const StatusMenuEntry& row = found->second;
  // A row that cannot be picked still counts as found, so clicking a separator or disabled row
  // brings the host no error.
  if (row.kind != StatusMenuEntryKind::standard || !row.enabled || !row.visible || !row.activate) return true;
  // A copy: the action may ask for a new layout, which replaces the rows.
  std::function<void()> action = row.activate;
  action();
  return true;
}

void DbusMenuExporter::handle(const std::string& method, GVariant* parameters,
                              GDBusMethodInvocation* invocation) {
  if (method == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = 0;
    GVariant* namesVariant = nullptr;
    // The @as format hands back a reference of its own, released as soon as the names are copied.
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &namesVariant);
    std::vector<std::string> names = stringList(namesVariant);
    g_variant_unref(namesVariant);
    // Only the root is ever rebuilt: the menu shows the state of the moment it opens.
    if (parent == 0) rebuild();
    // Checked after the rebuild, so the id is judged against the rows just built.
    if (!known(parent)) {
      g_dbus_method_invocation_return_dbus_error(invocation, invalidArgs, "Unknown menu item");
      return;
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", revision_, layoutNode(parent, depth, names)));
  } else if (method == "GetGroupProperties") {
    GVariant* idsVariant = nullptr;
    GVariant* namesVariant = nullptr;
    g_variant_get(parameters, "(@ai@as)", &idsVariant, &namesVariant);
    std::vector<std::string> names = stringList(namesVariant);
    GVariantBuilder result;
    g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
    GVariantIter iter;
    gint32 id = 0;
    g_variant_iter_init(&iter, idsVariant);
    while (g_variant_iter_next(&iter, "i", &id)) {
      // Unknown ids are left out rather than failing the whole call.
      if (known(id)) g_variant_builder_add(&result, "(i@a{sv})", id, properties(id, names));
    }
    g_variant_unref(idsVariant);
    g_variant_unref(namesVariant);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &result));
  } else if (method == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &name);
    GVariantPtr value;
    if (known(id)) {
      // properties returns a floating variant; ref_sink turns it into a reference owned by all.
      GVariantPtr all(g_variant_ref_sink(properties(id, {name})));
      // A property the row does not carry yields null here, which becomes the error below.
      value.reset(g_variant_lookup_value(all.get(), name, nullptr));
    }
    if (!value) {
      g_dbus_method_invocation_return_dbus_error(invocation, invalidArgs, "Unknown menu item or property");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value.get()));
  } else if (method == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    // Null destinations skip the event data and the timestamp, which nothing uses.
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    // Only clicked runs an action; any other event only needs the id to be known.
    bool found = std::string_view(event) == "clicked" ? click(id) : known(id);
    // The reply goes out after the action, so a caller that sees it can rely on the action's effects.
    if (!found) {
      g_dbus_method_invocation_return_dbus_error(invocation, invalidArgs, "Unknown menu item");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (method == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    std::vector<std::pair<gint32, std::string>> batch;
    gint32 id = 0;
    const gchar* event = nullptr;
    GVariant* data = nullptr;
    guint32 timestamp = 0;
    while (g_variant_iter_next(events, "(i&s@vu)", &id, &event, &data, &timestamp)) {
      batch.emplace_back(id, event);
      // Each event's data comes back as a reference and is released at once.
      g_variant_unref(data);
    }
    g_variant_iter_free(events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    for (const auto& [eventId, name] : batch) {
      bool found = name == "clicked" ? click(eventId) : known(eventId);
      // A click earlier in the batch may rebuild the menu, so a later id can be gone; it is listed
      // as an error while the other events still run.
      if (!found) g_variant_builder_add(&errors, "i", eventId);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
  } else if (method == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(parameters, "(i)", &id);
    if (!known(id)) {
      g_dbus_method_invocation_return_dbus_error(invocation, invalidArgs, "Unknown menu item");
      return;
    }
    // The root always needs an update: the host should fetch a layout built for this moment.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", id == 0));
  } else if (method == "AboutToShowGroup") {
    GVariantIter* ids = nullptr;
    g_variant_get(parameters, "(ai)", &ids);
    GVariantBuilder updates;
    GVariantBuilder errors;
    g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    // Example: for ids [0, 5, 99] with 5 known and 99 not, updates is [0] and errors is [99].
    while (g_variant_iter_next(ids, "i", &id)) {
      if (!known(id)) {
        g_variant_builder_add(&errors, "i", id);
      } else if (id == 0) {
        g_variant_builder_add(&updates, "i", id);
      }
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "Unknown method");
  }
}

void DbusMenuExporter::onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* methodName, GVariant* parameters,
                                    GDBusMethodInvocation* invocation, gpointer self) {
  // No exception may unwind into GDBus.
  try {
    static_cast<DbusMenuExporter*>(self)->handle(methodName, parameters, invocation);
  } catch (...) {
    diagnoseCaught("a dbusmenu method call");
    // The caller still gets an answer, so it is not left waiting for a reply that never comes.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                               "The menu could not answer");
  }
}

GVariant* DbusMenuExporter::onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                          const gchar* propertyName, GError** error, gpointer) {
  std::string_view name = propertyName;
  // Protocol version 3; the other values describe a left-to-right menu in normal state with no
  // icon theme folders.
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "Unknown property %s", propertyName);
  return nullptr;
}

const GDBusInterfaceVTable* DbusMenuExporter::vtable() {
  // No set-property handler is given, so none of these properties can be written.
  static const GDBusInterfaceVTable table = {&onMethodCall, &onGetProperty, nullptr, {}};
  return &table;
}

}  // namespace glowmark
