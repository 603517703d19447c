/*
 * Publishes the tile as a StatusNotifierItem object with a dbusmenu exporter beside it, then
 * follows bus callbacks to learn whether it owns its name, whether a watcher is present, whether
 * the watcher accepted it and whether a host exists. Registration happens only once both the name
 * and the watcher are there, and the program hears only changes of the combined shown state.
 * Content changes are compared against the last values sent, so signals go out only for real
 * differences, and icon redraws pass through two throttles and at most one pending timer. Every
 * callback carries a raw pointer, which the destructor disarms by cancelling calls and dropping
 * handles first.
 */
#include "platform/linux/tray/StatusNotifierItem.h"

#include <unistd.h>

#include <utility>

#include "platform/Diagnostics.h"
#include "platform/linux/loop/CallbackBoundary.h"
#include "platform/linux/tray/interfaces/InterfaceXml.h"

namespace glowmark {

namespace {

constexpr const char* itemInterface = "org.kde.StatusNotifierItem";
constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* watcherPath = "/StatusNotifierWatcher";

// Builds the a(iiay) list in input order, one (width, height, bytes) entry per pixmap, copying the
// byte array. An empty input gives an empty array, which is used for the overlay, attention and
// tool-tip icons.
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

// A pixmap counts only when it is square at the asked size with four bytes per pixel. For example,
// size 22 needs 22 × 22 × 4 = 1936 bytes. The product is taken in size_t.
bool wellFormed(const IconPixmap& pixmap, int size) {
  return pixmap.width == size && pixmap.height == size &&
         pixmap.argb.size() == static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4;
}

// Order matters here: the same pixmaps in another order count as different, which costs only an
// extra NewIcon.
bool samePixmaps(const std::vector<IconPixmap>& a, const std::vector<IconPixmap>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].width != b[i].width || a[i].height != b[i].height || a[i].argb != b[i].argb) return false;
  }
  return true;
}

std::string validText(std::string text) {
  // Invalid UTF-8 would make GVariant reject the whole message.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) text.clear();
  return text;
}

}  // namespace

std::unique_ptr<StatusNotifierItem> StatusNotifierItem::create(GDBusConnection* connection,
                                                               StatusItemContent content, Now now) {
  // A null result tells the caller that the tile is not published on this connection.
  if (connection == nullptr || g_dbus_connection_is_closed(connection)) return nullptr;
  std::unique_ptr<StatusNotifierItem> item(
      new StatusNotifierItem(connection, std::move(content), std::move(now)));
  StatusNotifierItem* self = item.get();

  // The item owns these objects, so their handlers may hold it.
  DbusObject::Methods methods;
  methods["Activate"] = [self](GVariant*, GDBusMethodInvocation* invocation) {
    // With ItemIsMenu the host opens the menu itself; a click reported anyway goes to the program's own
    // answer to a click on the tile.
    if (self->content_.activate) self->content_.activate();
    // A null value sends an empty reply, so the caller is answered without any data.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  };
  // The other gestures have no meaning here, and are answered so hosts do not wait.
  for (const char* gesture : {"ContextMenu", "SecondaryActivate", "Scroll"}) {
    methods[gesture] = [](GVariant*, GDBusMethodInvocation* invocation) {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    };
  }
  // The property callback asks the item on every read, so values such as Status and ToolTip
  // reflect the content at that moment.
  item->object_ = DbusObject::exportAt(connection, itemPath, introspection::statusNotifierItem, itemInterface,
                                       std::move(methods),
                                       [self](std::string_view name) { return self->property(name); });
  // On failure the half-built item goes out of scope here and is destroyed, and nullptr is
  // returned.
  if (!item->object_) return nullptr;

  StatusItemContent& held = item->content_;
  // held refers into the item's own content, which the destructor keeps alive until menu_ has been
  // reset. A missing buildMenu gives an empty menu.
  auto build = [&held]() { return held.buildMenu ? held.buildMenu() : std::vector<StatusMenuEntry>{}; };
  item->menu_ = DbusMenuExporter::exportAt(connection, menuPath, build);
  if (!item->menu_) return nullptr;

  // Matches every signal the watcher sends on its own interface and path; onHostSignal picks out
  // the ones about hosts.
  item->hostSignals_ = SignalSubscription(
      connection,
      g_dbus_connection_signal_subscribe(connection, watcherName, watcherName, nullptr, watcherPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, &onHostSignal, self, nullptr));
  // Because of DO_NOT_QUEUE, a name that is already taken goes straight to onNameLost instead of
  // waiting in line.
  item->name_ = BusNameHandle(
      BusNameHandle::Kind::own,
      g_bus_own_name_on_connection(connection, item->busName_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                   &onNameAcquired, &onNameLost, self, nullptr));
  // Registration needs both onNameAcquired and onWatcherAppeared, so it does not matter which of
  // the two arrives first.
  item->watcher_ =
      BusNameHandle(BusNameHandle::Kind::watch,
                    g_bus_watch_name_on_connection(connection, watcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   &onWatcherAppeared, &onWatcherVanished, self, nullptr));
  return item;
}

// The bus name embeds the process id, so two running instances on one bus ask for different names.
StatusNotifierItem::StatusNotifierItem(GDBusConnection* connection, StatusItemContent content, Now now)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
      content_(std::move(content)),
      busName_("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1"),
      now_(now ? std::move(now) : Now([] { return UpdateThrottle::Clock::now(); })),
      cancellable_(g_cancellable_new()) {
  // These are seeded with their values at creation, so the first changed() signals only what
  // differs from what hosts have already read. icons_ stays empty, so the first sendIcon always
  // emits NewIcon.
  lastToolTip_ = toolTipTitle() + '\n' + toolTipBody();
  lastStatus_ = status();
  lastIconName_ = iconName();
}

// Order matters. Cancelling first makes pending replies return early, dropping the handles stops
// the name, watcher and signal callbacks, the timer stops redraws, and the exported objects go
// while content_ is still alive.
StatusNotifierItem::~StatusNotifierItem() {
  // Stop every callback before the members they use go away.
  g_cancellable_cancel(cancellable_.get());
  watcher_.reset();
  name_.reset();
  hostSignals_.reset();
  iconTimer_.reset();
  object_.reset();
  menu_.reset();
}

std::string StatusNotifierItem::toolTipTitle() const {
  return content_.toolTipTitle ? content_.toolTipTitle() : std::string();
}

std::string StatusNotifierItem::toolTipBody() const {
  return content_.toolTipBody ? content_.toolTipBody() : std::string();
}

std::string StatusNotifierItem::iconName() const {
  return content_.iconName ? validText(content_.iconName()) : std::string();
}

std::string StatusNotifierItem::status() const {
  return content_.needsAttention && content_.needsAttention() ? "NeedsAttention" : "Active";
}

void StatusNotifierItem::changed(StatusItemChange change) {
  // A content change updates the tool tip, status, menu and icon. Any other change counts as a
  // frame of the pulse and only redraws the icon.
  if (change == StatusItemChange::content) {
    std::string toolTip = toolTipTitle() + '\n' + toolTipBody();
    if (toolTip != lastToolTip_) {
      lastToolTip_ = std::move(toolTip);
      object_->emit("NewToolTip", nullptr);
    }
    std::string current = status();
    if (current != lastStatus_) {
      lastStatus_ = current;
      object_->emit("NewStatus", g_variant_new("(s)", current.c_str()));
    }
    // The menu is compared on the next pass; hosts that keep its layout hear only of real changes.
    menu_->invalidate();
    // Content updates pass through the iconInterval throttle and frames through the frameInterval
    // one; both feed the same single timer.
    scheduleIcon(contentThrottle_.delayAt(now_()));
    return;
  }
  // Frames nobody sees are not drawn.
  if (!shown()) return;
  scheduleIcon(frameThrottle_.delayAt(now_()));
}

void StatusNotifierItem::scheduleIcon(UpdateThrottle::Clock::duration delay) {
  // A waiting timer is enough: sendIcon renders at the moment it runs, so the latest content goes
  // out then.
  if (iconTimer_) return;
  if (delay == UpdateThrottle::Clock::duration::zero()) {
    sendIcon();
    return;
  }
  // A one-shot timer for the rest of the interval; it exists only while an update is held back.
  auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  GSource* source = g_timeout_source_new(static_cast<guint>(milliseconds));
  g_source_set_callback(source, &onIconTimer, this, nullptr);
  g_source_attach(source, g_main_context_get_thread_default());
  iconTimer_ = SourceHandle(source);
}

gboolean StatusNotifierItem::onIconTimer(gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  // The handle is cleared before drawing, so a change made during sendIcon can start a new timer.
  // Returning G_SOURCE_REMOVE ends this one-shot source.
  item->iconTimer_.reset();
  atCallbackBoundary("drawing the tray icon", [item] { item->sendIcon(); });
  return G_SOURCE_REMOVE;
}

std::vector<IconPixmap> StatusNotifierItem::renderIcons() const {
  std::vector<IconPixmap> rendered;
  // A size whose render is missing or malformed is skipped, so the list may hold fewer than six
  // entries, or none.
  for (int size : iconSizes) {
    std::optional<IconPixmap> pixmap = content_.renderIcon ? content_.renderIcon(size) : std::nullopt;
    if (pixmap && wellFormed(*pixmap, size)) rendered.push_back(std::move(*pixmap));
  }
  return rendered;
}

void StatusNotifierItem::sendIcon() {
  const UpdateThrottle::Clock::time_point now = now_();
  // Both throttles are told of every send, whichever one scheduled it.
  contentThrottle_.sentAt(now);
  frameThrottle_.sentAt(now);
  std::vector<IconPixmap> rendered = renderIcons();
  std::string name = iconName();
  // A frame that looks like the last one sent is not sent: near the ends of the pulse, and for a tile
  // that does not change at all, hosts have nothing to redraw.
  if (icons_ && samePixmaps(*icons_, rendered) && name == lastIconName_) return;
  // icons_ is what hosts read through IconPixmap, so the property and the signal stay in step.
  icons_ = std::move(rendered);
  lastIconName_ = std::move(name);
  object_->emit("NewIcon", nullptr);
}

GVariant* StatusNotifierItem::iconPixmaps() {
  // A host that asks before any update gets icons rendered now and kept, and later sends compare
  // against them.
  if (!icons_) icons_ = renderIcons();
  return pixmapArray(*icons_);
}

void StatusNotifierItem::registerWithWatcher() {
  // Both onNameAcquired and onWatcherAppeared call this; only the later of the two registers, and
  // each watcher that appears gets a registration of its own.
  if (!nameOwned_ || !watcherPresent_) return;
  // A watcher that refuses leaves the program running as it would without one.
  g_dbus_connection_call(
      connection_.get(), watcherName, watcherPath, watcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", busName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
      cancellable_.get(),
      [](GObject* source, GAsyncResult* result, gpointer self) {
        GErrorHandle error;
        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
        const bool cancelled = g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (error) g_debug("StatusNotifierWatcher refused the item: %s", error->message);
        // Cancellation means the destructor has run, so self is touched only after this check.
        if (cancelled) return;  // The item is gone.
        auto* item = static_cast<StatusNotifierItem*>(self);
        // A reply means the watcher accepted the item. An error leaves it unregistered and keeps
        // the last known host state.
        item->setShown(static_cast<bool>(reply), item->hostPresent_);
      },
      this);
  // The host question goes out alongside the registration, so neither reply waits for the other.
  askForHost();
}

void StatusNotifierItem::askForHost() {
  g_dbus_connection_call(
      connection_.get(), watcherName, watcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", watcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, cancellable_.get(),
      [](GObject* source, GAsyncResult* result, gpointer self) {
        GErrorHandle error;
        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
        const bool cancelled = g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (cancelled) return;
        auto* item = static_cast<StatusNotifierItem*>(self);
        // A watcher that cannot say is taken to have a host: it would not run without one.
        bool host = true;
        if (reply) {
          GVariant* value = nullptr;
          g_variant_get(reply.get(), "(v)", &value);
          // A value of another type leaves host true, and so does a failed call, including the
          // 5000 ms timeout.
          if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(value);
          g_variant_unref(value);
        }
        item->setShown(item->registered_, host);
      },
      this);
}

void StatusNotifierItem::setShown(bool registered, bool hostPresent) {
  // Both facts are stored even when shown() stays the same, so later callbacks build on current
  // values.
  registered_ = registered;
  hostPresent_ = hostPresent;
  const bool now = shown();
  // The program hears only transitions. For example, registration succeeding while no host is
  // known keeps shown false and calls nothing.
  if (now == lastShown_) return;
  lastShown_ = now;
  // Reached only from the bus's callbacks (names, signals, replies), whose boundary this is.
  if (content_.shown) atCallbackBoundary("showing the tray item", [&] { content_.shown(now); });
}

void StatusNotifierItem::onHostSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar* signal, GVariant*, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  const std::string_view name = signal;
  // A newly registered host shows the tile at once. After an unregistration the watcher is asked
  // again, since another host may remain.
  if (name == "StatusNotifierHostRegistered") item->setShown(item->registered_, true);
  if (name == "StatusNotifierHostUnregistered") item->askForHost();
}

void StatusNotifierItem::onNameAcquired(GDBusConnection*, const gchar*, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  item->nameOwned_ = true;
  item->registerWithWatcher();
}

void StatusNotifierItem::onNameLost(GDBusConnection*, const gchar*, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  item->nameOwned_ = false;
  // Losing the name, including never getting it, hides the tile but keeps the host state for a
  // later registration.
  item->setShown(false, item->hostPresent_);
}

void StatusNotifierItem::onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  item->watcherPresent_ = true;
  item->registerWithWatcher();
}

void StatusNotifierItem::onWatcherVanished(GDBusConnection*, const gchar*, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  item->watcherPresent_ = false;
  // Without a watcher there is neither a registration nor a host; both can return through
  // onWatcherAppeared.
  item->setShown(false, false);
}

// Each answer is a new floating GVariant built from the current content; any name not listed gets
// nullptr.
GVariant* StatusNotifierItem::property(std::string_view name) {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string("glowmark");
  if (name == "Title") return g_variant_new_string("Glowmark");
  if (name == "Status") return g_variant_new_string(status().c_str());
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") return iconPixmaps();
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmapArray({});
  if (name == "IconName") return g_variant_new_string(iconName().c_str());
  if (name == "AttentionIconName") return g_variant_new_string(content_.attentionIconName.c_str());
  if (name == "IconThemePath") return g_variant_new_string(content_.iconThemePath.c_str());
  if (name == "OverlayIconName" || name == "AttentionMovieName") return g_variant_new_string("");
  if (name == "ToolTip") {
    // The tuple holds the icon name, the icon pixmaps, the title and the body. The icon parts are
    // left empty.
    return g_variant_new("(s@a(iiay)ss)", "", pixmapArray({}), validText(toolTipTitle()).c_str(),
                         validText(toolTipBody()).c_str());
  }
  if (name == "ItemIsMenu") return g_variant_new_boolean(TRUE);
  if (name == "Menu") return g_variant_new_object_path(menuPath);
  return nullptr;
}

}  // namespace glowmark
