#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "platform/linux/handles/GioHandles.h"
#include "tests/support/DbusDaemon.h"

namespace glowmark::testing {

// A desktop's accessibility services on a private bus, for trees that no toolkit builds on demand
// (cycles, vanishing elements, values of the wrong kind, apps that never answer): the launcher's
// org.a11y.Bus and org.a11y.Status, the registry, and one application whose tree the test writes. The
// one bus serves as session bus and accessibility bus. Calls are answered from GDBus's own thread, so
// the code under test may block on them.
//
// The application's connection belongs to the test process: its pid is getpid().
class AtspiDesktop {
 public:
  // Protocol numbers used by tests.
  static constexpr std::uint32_t pushButton = 43;
  static constexpr std::uint32_t toggleButton = 62;
  static constexpr std::uint32_t frame = 23;
  static constexpr std::uint32_t panel = 39;
  static constexpr std::uint32_t label = 29;
  static constexpr std::uint64_t enabledAndSensitive = (1ULL << 8) | (1ULL << 24);
  static constexpr const char* root = "/org/a11y/atspi/accessible/root";

  struct Node {
    std::uint32_t role = panel;
    std::string name;
    std::string description;
    std::optional<std::string> helpText;  // absent: the app has no such property
    std::uint64_t states = enabledAndSensitive;
    std::vector<std::string> children;  // object paths in this app
    bool nameOfOtherKind = false;       // the Name property answers with a number
  };

  // How the application answers GetItems.
  enum class Cache { none, current, older };

  AtspiDesktop();
  ~AtspiDesktop();
  AtspiDesktop(const AtspiDesktop&) = delete;
  AtspiDesktop& operator=(const AtspiDesktop&) = delete;

  bool running() const { return bus_.running() && application_ && services_; }
  const std::string& address() const { return bus_.address(); }
  // A new connection to the bus for the code under test, as its session bus.
  GObjectPtr<GDBusConnection> connectSession() const { return bus_.connect(); }
  std::string applicationName() const;

  // A change is announced as the real launcher does: PropertiesChanged of org.a11y.Status.
  void setEnabled(bool enabled);
  bool enabled() const;
  // The launcher's name given up or taken again, as when the launcher stops or starts.
  bool setLauncherRunning(bool running);
  // Without an address the launcher answers GetAddress with an empty text.
  void setAddressOffered(bool offered);
  // The tree, keyed by object path; the application element is `root`.
  void setTree(std::map<std::string, Node> tree);
  void setName(const std::string& path, const std::string& name);
  void setCache(Cache cache);
  // GetItems answered with `reply` (sunk here) whatever the tree, as a broken or hostile app would; null
  // goes back to the tree's cache.
  void setCacheReply(GVariant* reply);
  // A silent application receives calls and never answers them; `path` silences only calls to it.
  void setSilent(bool silent);
  void setSilentAt(const std::string& path);

  // Live registrations, as "sender event" in registration order. Each change is announced with the
  // registry's EventListenerRegistered or EventListenerDeregistered signal.
  std::vector<std::string> registrations() const;
  // How many calls of `member` the application received; "registry:" + member for the launcher and
  // the registry.
  int calls(const std::string& member) const;

  // An event signal from the application, as a toolkit sends it.
  void emit(const char* path, const char* interface, const char* member, const char* detail, int detail1 = 0);
  // A signal of the same kind from another connection, which an observer of the app must ignore.
  void emitFromElsewhere(const char* path, const char* interface, const char* member, const char* detail);

 private:
  static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                              gpointer data);
  GDBusMessage* answer(GDBusConnection* connection, GDBusMessage* message);
  GDBusMessage* answerApplication(GDBusMessage* message);
  GDBusMessage* answerServices(GDBusMessage* message);
  GVariant* cacheItems() const;

  DbusDaemon bus_;
  GObjectPtr<GDBusConnection> services_;
  GObjectPtr<GDBusConnection> application_;
  GObjectPtr<GDBusConnection> elsewhere_;
  guint servicesFilter_ = 0;
  guint applicationFilter_ = 0;

  mutable std::mutex mutex_;
  bool enabled_ = true;
  bool addressOffered_ = true;
  std::map<std::string, Node> tree_;
  Cache cache_ = Cache::current;
  bool silent_ = false;
  std::string silentPath_;
  std::vector<std::pair<std::string, std::string>> registrations_;
  std::map<std::string, int> calls_;
  std::vector<GDBusMessage*> unanswered_;
  GVariantPtr items_;  // GetItems's reply, kept until the tree or the cache kind changes
  GVariantPtr cacheReply_;
};

}  // namespace glowmark::testing
