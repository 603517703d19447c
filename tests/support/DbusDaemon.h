#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "platform/linux/handles/GioHandles.h"
#include "tests/support/RunMainLoop.h"
#include "tests/support/TempFolder.h"

namespace glowmark::testing {

// A dbus-daemon of the test's own, started from a configuration in the test's own folder and listening
// there; stopped on destruction. Unlike GTestDBus it can be stopped under a running program and gives its
// address to child processes.
class DbusDaemon {
 public:
  // Where it listens: a socket of a random name in its folder, or always the same path, so that a restarted
  // daemon answers at the same address, as a restarted session bus does.
  enum class Socket { random, fixed };

  explicit DbusDaemon(Socket socket = Socket::random);
  ~DbusDaemon();
  DbusDaemon(const DbusDaemon&) = delete;
  DbusDaemon& operator=(const DbusDaemon&) = delete;

  bool running() const { return pid_ > 0 && !address_.empty(); }
  const std::string& address() const { return address_; }
  // A new connection of its own to this bus; null when the bus cannot be reached.
  GObjectPtr<GDBusConnection> connect() const;
  // Ends the daemon now, as when a session ends under a running program.
  void stop();
  // Ends the daemon and starts a new one with the same configuration; with a fixed socket, at the same
  // address. Whether the new one runs (at that address).
  bool restart();

 private:
  void start();

  Socket socket_;
  TempFolder folder_;
  pid_t pid_ = -1;
  std::string address_;
};

// The outcome of one method call: a reply, or the D-Bus error name.
struct CallOutcome {
  GVariantPtr reply;
  std::string errorName;
  bool ok() const { return static_cast<bool>(reply); }
};

// Calls a method without blocking the main context (the callee may live on this very thread).
CallOutcome callMethod(GDBusConnection* connection, const std::string& destination, const std::string& path,
                       const std::string& interface, const std::string& method, GVariant* parameters);

// The GVariant text form of a value, for comparisons.
std::string printed(GVariant* value);

// Reads one property through org.freedesktop.DBus.Properties; null on error.
GVariantPtr readProperty(GDBusConnection* connection, const std::string& destination, const std::string& path,
                         const std::string& interface, const std::string& name);

// Records the signals of one interface as they arrive on the main context.
class SignalRecorder {
 public:
  struct Signal {
    std::string name;
    GVariantPtr parameters;
  };

  SignalRecorder(GDBusConnection* connection, const std::string& interface);
  ~SignalRecorder();
  SignalRecorder(const SignalRecorder&) = delete;
  SignalRecorder& operator=(const SignalRecorder&) = delete;

  const std::vector<Signal>& signals() const { return signals_; }
  std::size_t count(const std::string& name) const;
  bool waitFor(const std::string& name, std::size_t count = 1);
  // The parameters of the latest signal of that name, printed; "" when there was none.
  std::string lastParameters(const std::string& name) const;
  void clear() { signals_.clear(); }

 private:
  GObjectPtr<GDBusConnection> connection_;
  guint subscription_ = 0;
  std::vector<Signal> signals_;
};

// A tray's watcher for tests: owns org.kde.StatusNotifierWatcher on its own connection and records every
// item that registers. Stopping it drops the name, as when the tray restarts.
class TestWatcher {
 public:
  explicit TestWatcher(const DbusDaemon& bus);
  ~TestWatcher();
  TestWatcher(const TestWatcher&) = delete;
  TestWatcher& operator=(const TestWatcher&) = delete;

  // Waits until the watcher owns its name on the bus.
  bool waitUntilOwned();
  const std::vector<std::string>& registrations() const { return registrations_; }
  bool waitForRegistrations(std::size_t count);
  void stop();

 private:
  static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant*, GDBusMethodInvocation*, gpointer);

  GObjectPtr<GDBusConnection> connection_;
  guint registration_ = 0;
  guint name_ = 0;
  bool owned_ = false;
  std::vector<std::string> registrations_;
};

}  // namespace glowmark::testing
