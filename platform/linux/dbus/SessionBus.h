#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gio/gio.h>

#include "platform/Subscription.h"
#include "platform/linux/handles/FileDescriptor.h"
#include "platform/linux/handles/GioHandles.h"

namespace glowmark {

// The socket file of a session bus address of the form "unix:path=..."; nothing for other forms
// (abstract sockets, tcp), whose return cannot be seen on the file system.
std::optional<std::filesystem::path> sessionBusSocket(const std::string& address);

// Calls the handler on the main loop whenever an entry is created in, moved into or changed in a folder.
class FolderEntryWatch {
 public:
  FolderEntryWatch(const std::filesystem::path& folder, std::function<void()> onEntry);
  ~FolderEntryWatch();
  FolderEntryWatch(const FolderEntryWatch&) = delete;
  FolderEntryWatch& operator=(const FolderEntryWatch&) = delete;

  bool active() const { return static_cast<bool>(fd_); }

 private:
  static gboolean onReadable(gint fd, GIOCondition condition, gpointer self);

  std::function<void()> onEntry_;
  // Its own inotify instance, as for the desktop entries (see DesktopProgramsWatch): it must work before
  // and without the monitor's file watcher, whose mask and path identities do not fit a folder.
  FileDescriptor fd_;
  SourceHandle source_;
};

// The one connection to the session bus that every part of the program uses, for as long as there is a
// bus: it notices the bus closing (a restarted session bus, a crashed daemon) and connects again when a bus
// answers at the same address, woken by the bus socket's folder changing, never by polling. Each user
// follows it and makes its names, objects and subscriptions again on every new connection. Main thread
// only.
class SessionBus : public std::enable_shared_from_this<SessionBus> {
 public:
  // Connects at once (the first answers are wanted at start-up, as from GLib's own session bus), then
  // without blocking after the bus went away. An empty address: no bus, never connected.
  explicit SessionBus(std::string address);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // The session bus the environment names (DBUS_SESSION_BUS_ADDRESS, else the login's
  // $XDG_RUNTIME_DIR/bus when it exists; never one started on the program's behalf). One per process
  // while anything follows it: every caller gets the same.
  static std::shared_ptr<SessionBus> shared();

  // The connection while the bus is there; null otherwise.
  GDBusConnection* connection() const { return connection_.get(); }

  // Calls `onConnection` on the main loop with each connection: at once with the present one (if any),
  // then with null when the bus goes away and with the new connection when it comes back. Ends when the
  // subscription does; the subscription keeps the bus. A follower may end its own or another's
  // subscription from the call.
  Subscription follow(std::function<void(GDBusConnection*)> onConnection);

 private:
  static void onConnected(GObject* source, GAsyncResult* result, gpointer self);
  static void onClosed(GDBusConnection* connection, gboolean remotePeerVanished, GError* error,
                       gpointer self);

  void watchForBus();
  void connect();
  void retryLater();
  void adopt(GObjectPtr<GDBusConnection> connection);
  void dropConnection();
  void tellFollowers();

  std::string address_;
  std::optional<std::filesystem::path> socket_;
  GObjectPtr<GCancellable> cancellable_;
  bool connecting_ = false;
  int retries_ = 0;
  GObjectPtr<GDBusConnection> connection_;
  gulong closedHandler_ = 0;
  std::map<std::uint64_t, std::function<void(GDBusConnection*)>> followers_;
  GObjectPtr<GDBusConnection> glibShared_;
  std::uint64_t nextFollower_ = 0;

  // Declared last so they go first: no callback can reach a half-destroyed object.
  SourceHandle retry_;
  std::unique_ptr<FolderEntryWatch> folderWatch_;
};

}  // namespace glowmark
