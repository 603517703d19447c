/*
 * Publishes the program's tray tile as an org.kde.StatusNotifierItem object on a D-Bus connection.
 * create() registers the object at itemPath, exports the menu at menuPath, owns a per-process bus
 * name and watches for the StatusNotifierWatcher. Once the name is owned and the watcher is
 * present, the item registers itself with the watcher, and it registers again whenever the watcher
 * reappears. Hosts read state through property(), which renders the icon lazily and caches it.
 * changed() compares the tooltip and status with their last values to emit NewToolTip and
 * NewStatus, and sends NewIcon no more often than the throttle allows.
 */
#include "platform/linux/StatusNotifierItem.h"

#include <unistd.h>

#include <utility>

#include "platform/Diagnostics.h"
#include "platform/linux/dbus/InterfaceXml.h"

namespace glowmark {

namespace {

constexpr const char* itemInterface = "org.kde.StatusNotifierItem";
constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";

GDBusInterfaceInfo* itemInterfaceInfo() {
  // Parsed once and kept for the life of the process: GDBus checks every call against it.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection::statusNotifierItem, nullptr);
  return node ? g_dbus_node_info_lookup_interface(node, itemInterface) : nullptr;
}

// Builds the a(iiay) array of width, height and ARGB bytes. An empty list gives the empty array
// reported for the overlay, attention and tooltip icons.
GVariant* pixmapArray(const std::vector<IconPixmap>& pixmaps) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const IconPixmap& pixmap : pixmaps) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(),
                                                sizeof(std::uint8_t));
    g_variant_builder_add(&builder, "(ii@ay)", pixmap.width, pixmap.height, bytes);
  }
  return g_variant_builder_end(&builder);
}

// Accepts only a square pixmap of the requested size with four bytes per pixel. Size 22 needs
// 22*22*4 = 1936 bytes, and the product is taken in size_t.
bool wellFormed(const IconPixmap& pixmap, int size) {
  return pixmap.width == size && pixmap.height == size &&
         pixmap.argb.size() == static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4;
}

}  // namespace

std::unique_ptr<StatusNotifierItem> StatusNotifierItem::create(GDBusConnection* connection,
                                                               StatusItemContent content, Now now) {
  GDBusInterfaceInfo* info = itemInterfaceInfo();
  // Returns null when the connection is missing or closed, or when the introspection XML did not
  // parse.
  if (connection == nullptr || info == nullptr || g_dbus_connection_is_closed(connection)) return nullptr;
  std::unique_ptr<StatusNotifierItem> item(
      new StatusNotifierItem(connection, std::move(content), std::move(now)));

  guint id =
      g_dbus_connection_register_object(connection, itemPath, info, vtable(), item.get(), nullptr, nullptr);
  // On either failure the partly built item is destroyed on return, and its destructor undoes what
  // was set up so far.
  if (id == 0) return nullptr;
  item->registration_ = ObjectRegistration(connection, id);

  StatusItemContent& held = item->content_;
  // The lambda refers to the item's own content_, which lives as long as the exporter the item
  // owns. An absent buildMenu gives an empty menu.
  auto build = [&held]() { return held.buildMenu ? held.buildMenu() : std::vector<StatusMenuEntry>{}; };
  item->menu_ = DbusMenuExporter::exportAt(connection, menuPath, build);
  if (!item->menu_) return nullptr;

  // With DO_NOT_QUEUE, a name already held elsewhere is reported lost at once instead of being
  // waited for.
  item->name_ = BusNameHandle(
      BusNameHandle::Kind::own,
      g_bus_own_name_on_connection(connection, item->busName_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                   &onNameAcquired, &onNameLost, item.get(), nullptr));
  item->watcher_ = BusNameHandle(
      BusNameHandle::Kind::watch,
      g_bus_watch_name_on_connection(connection, watcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     &onWatcherAppeared, &onWatcherVanished, item.get(), nullptr));
  return item;
}

// Example: pid 4321 gives the bus name "org.kde.StatusNotifierItem-4321-1". A null clock falls
// back to the throttle's own clock.
StatusNotifierItem::StatusNotifierItem(GDBusConnection* connection, StatusItemContent content, Now now)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
      content_(std::move(content)),
      busName_("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1"),
      now_(now ? std::move(now) : Now([] { return UpdateThrottle::Clock::now(); })) {
  // Seeding the last values makes the first changed() signal only what really differs from what
  // hosts could already read.
  lastToolTip_ = toolTipTitle();
  lastStatus_ = status();
}

StatusNotifierItem::~StatusNotifierItem() {
  // Stop every callback before the members they use go away.
  watcher_.reset();
  name_.reset();
  iconTimer_.reset();
  registration_.reset();
  menu_.reset();
}

std::string StatusNotifierItem::toolTipTitle() const {
  return content_.toolTipTitle ? content_.toolTipTitle() : std::string();
}

std::string StatusNotifierItem::status() const {
  return content_.needsAttention && content_.needsAttention() ? "NeedsAttention" : "Active";
}

void StatusNotifierItem::emit(const char* signal, GVariant* parameters) {
  g_dbus_connection_emit_signal(connection_.get(), nullptr, itemPath, itemInterface, signal, parameters,
                                nullptr);
}

void StatusNotifierItem::changed() {
  std::string title = toolTipTitle();
  if (title != lastToolTip_) {
    lastToolTip_ = std::move(title);
    emit("NewToolTip", nullptr);
    // Hosts that keep the menu's layout should fetch one that shows the new state.
    menu_->invalidate();
  }
  std::string current = status();
  if (current != lastStatus_) {
    lastStatus_ = current;
    emit("NewStatus", g_variant_new("(s)", current.c_str()));
  }
  // A pending timer sends the icon anyway, so every change made while it waits collapses into that
  // one NewIcon.
  if (iconTimer_) return;
  UpdateThrottle::Clock::duration delay = throttle_.delayAt(now_());
  if (delay == UpdateThrottle::Clock::duration::zero()) {
    sendIcon();
    return;
  }
  // A one-shot timer for the rest of the interval; it exists only while an update is held back.
  auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  GSource* source = g_timeout_source_new(static_cast<guint>(milliseconds));
  g_source_set_callback(source, &onIconTimer, this, nullptr);
  // The callback gets a raw this with no destroy notify. iconTimer_ holds the source, and the
  // destructor resets it before the item goes away.
  g_source_attach(source, g_main_context_get_thread_default());
  iconTimer_ = SourceHandle(source);
}

gboolean StatusNotifierItem::onIconTimer(gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  // Clearing the handle first lets a later changed() schedule a fresh timer.
  item->iconTimer_.reset();
  item->sendIcon();
  return G_SOURCE_REMOVE;
}

void StatusNotifierItem::sendIcon() {
  throttle_.sentAt(now_());
  // Dropping the cache makes the next IconPixmap read render anew, and NewIcon tells hosts to read
  // it.
  icons_.reset();
  emit("NewIcon", nullptr);
}

// Renders each size in iconSizes on the first read after a send and drops pixmaps of the wrong
// size. An empty result is cached too, so nothing renders again until the next sendIcon.
GVariant* StatusNotifierItem::iconPixmaps() {
  if (!icons_) {
    std::vector<IconPixmap> rendered;
    for (int size : iconSizes) {
      std::optional<IconPixmap> pixmap = content_.renderIcon ? content_.renderIcon(size) : std::nullopt;
      if (pixmap && wellFormed(*pixmap, size)) rendered.push_back(std::move(*pixmap));
    }
    icons_ = std::move(rendered);
  }
  return pixmapArray(*icons_);
}

void StatusNotifierItem::registerWithWatcher() {
  // Needs both flags, so whichever of name acquisition and watcher appearance comes second does
  // the registration.
  if (!nameOwned_ || !watcherPresent_) return;
  // The reply is not needed: a watcher that refuses leaves the program running as it would without one.
  g_dbus_connection_call(connection_.get(), watcherName, "/StatusNotifierWatcher", watcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", busName_.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
}

void StatusNotifierItem::onNameAcquired(GDBusConnection*, const gchar*, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  item->nameOwned_ = true;
  item->registerWithWatcher();
}

void StatusNotifierItem::onNameLost(GDBusConnection*, const gchar*, gpointer self) {
  static_cast<StatusNotifierItem*>(self)->nameOwned_ = false;
}

void StatusNotifierItem::onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  item->watcherPresent_ = true;
  item->registerWithWatcher();
}

void StatusNotifierItem::onWatcherVanished(GDBusConnection*, const gchar*, gpointer self) {
  static_cast<StatusNotifierItem*>(self)->watcherPresent_ = false;
}

// An unknown name returns null, which onGetProperty turns into a D-Bus error.
GVariant* StatusNotifierItem::property(std::string_view name) {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string("glowmark");
  if (name == "Title") return g_variant_new_string("Glowmark");
  if (name == "Status") return g_variant_new_string(status().c_str());
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") return iconPixmaps();
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmapArray({});
  if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
      name == "AttentionIconName" || name == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (name == "ToolTip") {
    std::string title = toolTipTitle();
    // GVariant strings must be valid UTF-8, so a title that is not is sent empty.
    if (!g_utf8_validate(title.data(), static_cast<gssize>(title.size()), nullptr)) title.clear();
    return g_variant_new("(s@a(iiay)ss)", "", pixmapArray({}), title.c_str(), "");
  }
  if (name == "ItemIsMenu") return g_variant_new_boolean(TRUE);
  if (name == "Menu") return g_variant_new_object_path(menuPath);
  return nullptr;
}

GVariant* StatusNotifierItem::onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                            const gchar* propertyName, GError** error, gpointer self) {
  GVariant* value = nullptr;
  try {
    value = static_cast<StatusNotifierItem*>(self)->property(propertyName);
  } catch (...) {
    diagnoseCaught("reading a tray item property");
    value = nullptr;
  }
  // Also reached when property() threw.
  if (value == nullptr)
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "No value for %s", propertyName);
  return value;
}

void StatusNotifierItem::onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar* methodName, GVariant*, GDBusMethodInvocation* invocation,
                                      gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  // With ItemIsMenu the host opens the menu itself; a click reported anyway goes to the program's own
  // answer to a click on the tile. The other gestures have no meaning here.
  if (std::string_view(methodName) == "Activate" && item->content_.activate) {
    try {
      item->content_.activate();
    } catch (...) {
      diagnoseCaught("activating the tray item");
      // Nothing to undo: the reply below is the same either way.
    }
  }
  // Every method, handled or not, is answered with an empty reply, so no caller is left waiting.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable* StatusNotifierItem::vtable() {
  // With no set_property handler, every property is read-only from the bus.
  static const GDBusInterfaceVTable table = {&onMethodCall, &onGetProperty, nullptr, {}};
  return &table;
}

}  // namespace glowmark
