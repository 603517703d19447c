#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gio/gio.h>

#include "platform/StatusItem.h"
#include "platform/linux/handles/FileDescriptor.h"
#include "platform/linux/handles/GioHandles.h"

namespace glowmark {

class StatusNotifierItem;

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

// The tile on the session bus, for as long as there is one: it connects without blocking start-up,
// notices the bus closing (a restarted session bus, a crashed daemon), and publishes the item again when a
// bus answers at the same address, woken by the bus socket's folder changing, never by polling.
class SessionStatusItem final : public StatusItem {
 public:
  SessionStatusItem(StatusItemContent content, std::string address);
  ~SessionStatusItem() override;
  SessionStatusItem(const SessionStatusItem&) = delete;
  SessionStatusItem& operator=(const SessionStatusItem&) = delete;

  void changed(StatusItemChange change) override;

  bool published() const { return item_ != nullptr; }

 private:
  static void onConnected(GObject* source, GAsyncResult* result, gpointer self);
  static void onClosed(GDBusConnection* connection, gboolean remotePeerVanished, GError* error,
                       gpointer self);

  void watchForBus();
  void connect();
  void retryLater();
  void adopt(GObjectPtr<GDBusConnection> connection);
  void dropConnection();

  StatusItemContent content_;
  std::string address_;
  std::optional<std::filesystem::path> socket_;
  GObjectPtr<GCancellable> cancellable_;
  bool connecting_ = false;
  int retries_ = 0;
  GObjectPtr<GDBusConnection> connection_;
  gulong closedHandler_ = 0;

  // Declared last so they go first: no callback can reach a half-destroyed object.
  SourceHandle retry_;
  std::unique_ptr<FolderEntryWatch> folderWatch_;
  std::unique_ptr<StatusNotifierItem> item_;
};

}  // namespace glowmark
