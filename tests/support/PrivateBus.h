#pragma once

#include <gio/gio.h>

namespace glowmark::testing {

// A private dbus-daemon for one test, with a connection for the code under test (`watched`) and one
// that plays the system services (`services`).
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // The services connection takes a well-known name; returns once the daemon has granted it.
  void own(const char* name);
  // Returns once the daemon has handled everything `watched` sent before, such as the match rules of
  // signal subscriptions (which GDBus sends without waiting).
  void sync();
  void emit(const char* path, const char* interface, const char* member, GVariant* parameters);
  // The systemd user manager's and logind's signals, as the services connection.
  void emitUnitNew(const char* unit);
  void emitPrepareForSleep(bool sleeping);

  GDBusConnection* watched = nullptr;
  GDBusConnection* services = nullptr;

 private:
  GTestDBus* bus_ = nullptr;
};

}  // namespace glowmark::testing
