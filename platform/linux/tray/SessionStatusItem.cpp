#include "platform/linux/tray/SessionStatusItem.h"

#include <glib-unix.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "platform/linux/tray/StatusNotifierItem.h"

namespace glowmark {

std::optional<std::filesystem::path> sessionBusSocket(const std::string& address) {
  const std::string first = address.substr(0, address.find(';'));
  if (!first.starts_with("unix:")) return std::nullopt;
  const std::string keys = first.substr(5);
  for (std::size_t start = 0; start < keys.size();) {
    std::size_t end = keys.find(',', start);
    if (end == std::string::npos) end = keys.size();
    const std::string pair = keys.substr(start, end - start);
    if (pair.starts_with("path=")) {
      // Values are %-escaped in addresses.
      char* unescaped = g_uri_unescape_string(pair.c_str() + 5, nullptr);
      if (unescaped == nullptr) return std::nullopt;
      std::filesystem::path path(unescaped);
      g_free(unescaped);
      if (!path.is_absolute() || !path.has_filename()) return std::nullopt;
      return path;
    }
    start = end + 1;
  }
  return std::nullopt;
}

FolderEntryWatch::FolderEntryWatch(const std::filesystem::path& folder, std::function<void()> onEntry)
    : onEntry_(std::move(onEntry)) {
  fd_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_) return;
  if (inotify_add_watch(fd_.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0) {
    fd_.reset();
    return;
  }
  source_ = SourceHandle(g_unix_fd_source_new(fd_.get(), G_IO_IN));
  g_source_set_callback(source_.get(), G_SOURCE_FUNC(&FolderEntryWatch::onReadable), this, nullptr);
  g_source_attach(source_.get(), g_main_context_get_thread_default());
}

FolderEntryWatch::~FolderEntryWatch() {
  // The source goes before the descriptor it polls.
  source_.reset();
}

gboolean FolderEntryWatch::onReadable(gint, GIOCondition, gpointer self) {
  auto* watch = static_cast<FolderEntryWatch*>(self);
  alignas(inotify_event) char buffer[4096];
  // Every queued event is read; which entry changed does not matter, only that one did.
  while (read(watch->fd_.get(), buffer, sizeof buffer) > 0) {
  }
  // The handler may drop this watch, so it runs last, from a copy.
  std::function<void()> handler = watch->onEntry_;
  handler();
  return G_SOURCE_CONTINUE;
}

SessionStatusItem::SessionStatusItem(StatusItemContent content, std::string address)
    : content_(std::move(content)), address_(std::move(address)), cancellable_(g_cancellable_new()) {
  socket_ = sessionBusSocket(address_);
  // Watched from the start, so a session bus that comes up after the program is found too.
  watchForBus();
  connect();
}

SessionStatusItem::~SessionStatusItem() {
  // A pending connection attempt then completes with "cancelled" and never touches this object.
  g_cancellable_cancel(cancellable_.get());
  item_.reset();
  dropConnection();
}

void SessionStatusItem::changed(StatusItemChange change) {
  if (item_) item_->changed(change);
}

void SessionStatusItem::watchForBus() {
  if (!socket_ || folderWatch_) return;
  folderWatch_ = std::make_unique<FolderEntryWatch>(socket_->parent_path(), [this] {
    retries_ = 0;
    connect();
  });
  if (!folderWatch_->active()) folderWatch_.reset();
}

void SessionStatusItem::connect() {
  if (connecting_ || connection_ || address_.empty()) return;
  connecting_ = true;
  retry_.reset();
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  g_dbus_connection_new_for_address(address_.c_str(), flags, nullptr, cancellable_.get(), &onConnected, this);
}

void SessionStatusItem::onConnected(GObject*, GAsyncResult* result, gpointer self) {
  GErrorHandle error;
  GObjectPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_finish(result, error.out()));
  if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;  // self may be gone.
  auto* owner = static_cast<SessionStatusItem*>(self);
  owner->connecting_ = false;
  if (!connection) {
    g_debug("No session bus at %s: %s", owner->address_.c_str(), error ? error->message : "");
    owner->retryLater();
    return;
  }
  owner->adopt(std::move(connection));
}

void SessionStatusItem::retryLater() {
  // The socket appears when the daemon binds it, a moment before it listens: a connection refused right
  // after the event is tried again a few times, briefly. Without a new event nothing more is tried.
  if (!folderWatch_ || retries_ >= 4) return;
  const guint delay = 50u << retries_;
  ++retries_;
  GSource* source = g_timeout_source_new(delay);
  g_source_set_callback(
      source,
      [](gpointer self) -> gboolean {
        auto* owner = static_cast<SessionStatusItem*>(self);
        owner->retry_.reset();
        owner->connect();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(source, g_main_context_get_thread_default());
  retry_ = SourceHandle(source);
}

void SessionStatusItem::adopt(GObjectPtr<GDBusConnection> connection) {
  connection_ = std::move(connection);
  g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);
  closedHandler_ = g_signal_connect(connection_.get(), "closed", G_CALLBACK(&onClosed), this);
  folderWatch_.reset();
  retry_.reset();
  item_ = StatusNotifierItem::create(connection_.get(), content_);
  if (!item_) {
    dropConnection();
    watchForBus();
  }
}

void SessionStatusItem::dropConnection() {
  if (connection_ && closedHandler_ != 0) g_signal_handler_disconnect(connection_.get(), closedHandler_);
  closedHandler_ = 0;
  connection_.reset();
}

void SessionStatusItem::onClosed(GDBusConnection*, gboolean, GError*, gpointer self) {
  auto* owner = static_cast<SessionStatusItem*>(self);
  // The session bus went away (a restart, a crashed daemon): the tile is shown nowhere until it is back.
  owner->item_.reset();
  if (owner->content_.shown) owner->content_.shown(false);
  owner->dropConnection();
  owner->watchForBus();
  owner->retries_ = 0;
  owner->connect();
}

std::unique_ptr<StatusItem> publishStatusItem(StatusItemContent content) {
  GErrorHandle error;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
  std::string text = address != nullptr ? address : "";
  g_free(address);
  return std::make_unique<SessionStatusItem>(std::move(content), std::move(text));
}

}  // namespace glowmark
