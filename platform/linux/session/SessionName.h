#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gio/gio.h>

#include "platform/linux/dbus/DbusObject.h"
#include "platform/linux/handles/GioHandles.h"

namespace glowmark {

class FolderEntryWatch;

// The program's well-known name on the session bus, which makes it the one copy of the session. It
// answers org.freedesktop.Application's Activate, which another launch calls to have this one show
// itself. When the session bus restarts at the same address, the name is taken again on the new bus.
// Main loop only.
class SessionName {
 public:
  enum class Claim {
    // This program holds the name now.
    owned,
    // Another program holds it, and was asked to show itself.
    ownedElsewhere,
    // No session bus answered: the program runs as if alone.
    noBus,
  };

  static constexpr const char* objectPath = "/local/glowmark/Glowmark";

  // Asks the bus at `address` for `name` without queueing: of two programs asking at once, exactly one
  // gets it. The loser calls the winner's Activate (waiting for the answer, so the winner has heard it
  // before the loser ends). `session` is set only when the name is owned.
  static Claim claim(const std::string& address, const std::string& name,
                     std::unique_ptr<SessionName>* session);

  ~SessionName();
  SessionName(const SessionName&) = delete;
  SessionName& operator=(const SessionName&) = delete;

  // Runs on the main loop when another launch asks this one to show itself.
  void setOnActivate(std::function<void()> onActivate) { onActivate_ = std::move(onActivate); }
  // Whether the name is held on the bus now (not while the bus is away).
  bool owned() const { return static_cast<bool>(object_); }

 private:
  SessionName(std::string address, std::string name);

  static void onClosed(GDBusConnection* connection, gboolean remotePeerVanished, GError* error,
                       gpointer self);
  // Exports the object and asks for the name on this connection: owned, owned elsewhere, or an error.
  Claim takeName(GObjectPtr<GDBusConnection> connection);
  void watchForBus();
  void reconnect();
  void retryLater();
  void dropConnection();

  std::string address_;
  std::string name_;
  std::function<void()> onActivate_;
  GObjectPtr<GDBusConnection> connection_;
  gulong closedHandler_ = 0;
  int retries_ = 0;

  // Declared last so they go first: no callback can reach a half-destroyed object.
  SourceHandle retry_;
  std::unique_ptr<FolderEntryWatch> folderWatch_;
  std::unique_ptr<DbusObject> object_;
};

// The bus address of the session named in the environment; empty when there is none.
std::string sessionBusAddress();

}  // namespace glowmark
