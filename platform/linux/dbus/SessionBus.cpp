#include "platform/linux/dbus/SessionBus.h"

#include <glib-unix.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "platform/linux/loop/CallbackBoundary.h"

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
  atCallbackBoundary("a change in the session bus's folder", handler);
  return G_SOURCE_CONTINUE;
}

namespace {

constexpr auto kConnectionFlags = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

// The address as GLib finds it, less the autolaunch that would start a bus for this program alone.
std::string environmentSessionAddress() {
  if (const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0')
    return address;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime != '/') return {};
  const std::filesystem::path socket = std::filesystem::path(runtime) / "bus";
  struct stat info {};
  if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return {};
  char* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

}  // namespace

SessionBus::SessionBus(std::string address)
    : address_(std::move(address)), cancellable_(g_cancellable_new()) {
  socket_ = sessionBusSocket(address_);
  // Watched from the start, so a session bus that comes up after the program is found too.
  watchForBus();
  if (address_.empty()) return;
  GErrorHandle error;
  GObjectPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
      address_.c_str(), kConnectionFlags, nullptr, cancellable_.get(), error.out()));
  if (connection) {
    adopt(std::move(connection));
  } else {
    g_debug("No session bus at %s: %s", address_.c_str(), error ? error->message : "");
  }
}

SessionBus::~SessionBus() {
  // A pending connection attempt then completes with "cancelled" and never touches this object.
  g_cancellable_cancel(cancellable_.get());
  dropConnection();
}

std::shared_ptr<SessionBus> SessionBus::shared() {
  // Main thread only, like every use of the bus's connection here.
  static std::weak_ptr<SessionBus> current;
  if (std::shared_ptr<SessionBus> bus = current.lock()) return bus;
  auto bus = std::make_shared<SessionBus>(environmentSessionAddress());
  // GLib's own session connection, which libraries such as dconf share, would otherwise end the whole
  // process when the bus goes away; it is held so that it stays the one they get.
  if (const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    bus->glibShared_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (bus->glibShared_) g_dbus_connection_set_exit_on_close(bus->glibShared_.get(), FALSE);
  }
  current = bus;
  return bus;
}

Subscription SessionBus::follow(std::function<void(GDBusConnection*)> onConnection) {
  const std::uint64_t id = nextFollower_++;
  followers_.emplace(id, onConnection);
  if (connection_) onConnection(connection_.get());
  // Holds the bus: a follower hears of every new connection for as long as it follows.
  return Subscription([bus = shared_from_this(), id] { bus->followers_.erase(id); });
}

void SessionBus::tellFollowers() {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, follower] : followers_) ids.push_back(id);
  for (const std::uint64_t id : ids) {
    const auto found = followers_.find(id);
    if (found == followers_.end()) continue;
    // A copy: the call may end this very subscription.
    const std::function<void(GDBusConnection*)> follower = found->second;
    atCallbackBoundary("following the session bus", [&] { follower(connection_.get()); });
  }
}

void SessionBus::watchForBus() {
  if (!socket_ || folderWatch_) return;
  folderWatch_ = std::make_unique<FolderEntryWatch>(socket_->parent_path(), [this] {
    retries_ = 0;
    connect();
  });
  if (!folderWatch_->active()) folderWatch_.reset();
}

void SessionBus::connect() {
  if (connecting_ || connection_ || address_.empty()) return;
  connecting_ = true;
  retry_.reset();
  g_dbus_connection_new_for_address(address_.c_str(), kConnectionFlags, nullptr, cancellable_.get(),
                                    &onConnected, this);
}

void SessionBus::onConnected(GObject*, GAsyncResult* result, gpointer self) {
  GErrorHandle error;
  GObjectPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_finish(result, error.out()));
  if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;  // self may be gone.
  auto* bus = static_cast<SessionBus*>(self);
  // Its followers' calls may end the last subscription that holds it.
  const std::shared_ptr<SessionBus> keep = bus->weak_from_this().lock();
  bus->connecting_ = false;
  if (!connection) {
    g_debug("No session bus at %s: %s", bus->address_.c_str(), error ? error->message : "");
    bus->retryLater();
    return;
  }
  bus->adopt(std::move(connection));
  bus->tellFollowers();
}

void SessionBus::retryLater() {
  // The socket appears when the daemon binds it, a moment before it listens: a connection refused right
  // after the event is tried again a few times, briefly. Without a new event nothing more is tried.
  if (!folderWatch_ || retries_ >= 4) return;
  const guint delay = 50u << retries_;
  ++retries_;
  GSource* source = g_timeout_source_new(delay);
  g_source_set_callback(
      source,
      [](gpointer self) -> gboolean {
        auto* bus = static_cast<SessionBus*>(self);
        bus->retry_.reset();
        bus->connect();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(source, g_main_context_get_thread_default());
  retry_ = SourceHandle(source);
}

void SessionBus::adopt(GObjectPtr<GDBusConnection> connection) {
  connection_ = std::move(connection);
  g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);
  closedHandler_ = g_signal_connect(connection_.get(), "closed", G_CALLBACK(&onClosed), this);
  folderWatch_.reset();
  retry_.reset();
}

void SessionBus::dropConnection() {
  if (connection_ && closedHandler_ != 0) g_signal_handler_disconnect(connection_.get(), closedHandler_);
  closedHandler_ = 0;
  connection_.reset();
}

void SessionBus::onClosed(GDBusConnection*, gboolean, GError*, gpointer self) {
  auto* bus = static_cast<SessionBus*>(self);
  const std::shared_ptr<SessionBus> keep = bus->weak_from_this().lock();
  // The session bus went away (a restart, a crashed daemon): every follower lets go of the old connection
  // before a new one is sought.
  bus->dropConnection();
  bus->tellFollowers();
  bus->watchForBus();
  bus->retries_ = 0;
  bus->connect();
}

}  // namespace glowmark
