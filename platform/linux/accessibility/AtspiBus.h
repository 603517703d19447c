#pragma once

// The blocking side of AT-SPI: the session bus's launcher (the accessibility bus's address and switch),
// the connection to the accessibility bus, the registry's applications, calls to an app's elements, and
// the registry events that observers need. Changes when the protocol's calls do.

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/linux/accessibility/AtspiCache.h"
#include "platform/linux/accessibility/LinuxAccessibility.h"
#include "platform/linux/handles/GioHandles.h"

namespace glowmark::atspi {

inline constexpr std::chrono::milliseconds callTimeout = LinuxAccessibility::callTimeout;
inline constexpr std::chrono::milliseconds treeTimeout = LinuxAccessibility::treeTimeout;

// The reply of a blocking call, and whether the callee let it time out.
struct CallResult {
  GVariantPtr reply;
  bool timedOut = false;
};

// An app's GetItems reply read into `tree`, asked on this thread's own connection to the accessibility
// bus at `address`. Answers whether the app let the call time out; any other failure leaves `tree` empty.
bool readCache(const std::string& address, const std::string& destination,
               std::unordered_map<std::string, Node>& tree, std::chrono::milliseconds timeout = treeTimeout);

// A blocking call with the timeout; `replyType` null accepts any reply. A connection that is missing
// gives no reply. Never starts a service unless `flags` says so.
CallResult callSync(GDBusConnection* connection, const std::string& destination, const char* path,
                    const char* interface, const char* method, GVariant* parameters, const char* replyType,
                    GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NO_AUTO_START,
                    std::chrono::milliseconds timeout = callTimeout);

GObjectPtr<GDBusConnection> reference(GDBusConnection* connection);

// An answer of the launcher, and whether it let the call time out (then it is asked again next time).
template <typename Value>
struct LauncherAnswer {
  Value value{};
  bool timedOut = false;
};

struct AtspiBus : std::enable_shared_from_this<AtspiBus> {
  explicit AtspiBus(GDBusConnection* session) : session_(reference(session)) {}

  // The session bus's connection in use; null while there is none. Any thread.
  GObjectPtr<GDBusConnection> session() const;
  // Main thread: the session bus came back (or went away).
  void setSession(GDBusConnection* session);

  // The accessibility bus's address, when the launcher gives one.
  LauncherAnswer<std::optional<std::string>> address() const;
  // Whether org.a11y.Status IsEnabled is true.
  LauncherAnswer<bool> enabled() const;
  GObjectPtr<GDBusConnection> accessibilityBus();
  // The address `accessibilityBus` connected to; empty before it has.
  std::string accessibilityAddress() const;
  // The registry's child application of `pid`: its bus name and root path.
  std::optional<std::pair<std::string, std::string>> applicationOf(GDBusConnection* connection,
                                                                   std::int32_t pid);
  const Node* node(const AtspiElement& element);
  GVariantPtr ask(const AtspiElement& element, const char* interface, const char* method,
                  GVariant* parameters, const char* replyType);
  std::optional<std::string> property(const AtspiElement& element, const char* name);
  // `cached` false asks the app directly, without loading its tree.
  std::optional<std::vector<Element>> children(const AtspiElement& element, bool cached);

  // Observers' events: registered with the registry while any attached observer needs them.
  void retain(GDBusConnection* connection, const std::vector<std::string>& events);
  void release(const std::vector<std::string>& events);
  void deregisterUnused();

  // Its own lock: the launcher is asked while `mutex` is held.
  mutable std::mutex sessionMutex;
  GObjectPtr<GDBusConnection> session_;

  mutable std::mutex mutex;
  GObjectPtr<GDBusConnection> connection;       // to the accessibility bus
  std::string connectedAddress;                 // its address
  std::map<std::string, std::uint32_t> owners;  // unique name -> pid; a bus never reuses a unique name
  std::map<std::string, int> eventUsers;
  std::set<std::string> registered;
  GObjectPtr<GDBusConnection> registeredOn;
  SourceHandle pendingDeregistration;
  std::function<void()> windowActivated;

  // The trust as last asked, while no announcement of the launcher has made it stale (under `mutex`).
  // Every announcement starts a new generation, so an answer asked before it is never kept after it.
  std::optional<bool> keptTrust;
  std::uint64_t trustGeneration = 0;
  // Told of each announcement after the kept trust is dropped (watchTrust).
  std::function<void()> trustAnnounced;
};

}  // namespace glowmark::atspi
