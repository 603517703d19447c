#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Accessibility.h"

namespace glowmark {

struct AtspiBus;

// The accessibility service over AT-SPI 2, the desktop's accessibility bus.
//
// Threads: reads come from the controls queue while observers live on the main loop. libatspi keeps
// process-wide state and is meant for one thread, so this speaks the protocol itself over a GDBus
// connection of its own to the accessibility bus. A GDBus connection may be called from any thread, and
// a signal subscription delivers on the main context of the thread that made it: observers are made on
// the main thread, so their callbacks come on the main loop.
class LinuxAccessibility final : public Accessibility {
 public:
  // Every call to the bus or to an app waits at most this long; an app that misses it once is not
  // asked again during the same walk.
  static constexpr std::chrono::milliseconds callTimeout{250};
  // Reading an app's whole tree in one call saves thousands of calls, and may take longer than one.
  static constexpr std::chrono::milliseconds treeTimeout{1000};

  // `session`: the session bus, where org.a11y.Bus tells the accessibility bus's address. Null: never
  // trusted, as on a machine without a desktop session.
  explicit LinuxAccessibility(GDBusConnection* session);
  ~LinuxAccessibility() override;
  LinuxAccessibility(const LinuxAccessibility&) = delete;
  LinuxAccessibility& operator=(const LinuxAccessibility&) = delete;

  // On the session bus named in the environment; without one, never trusted. Never starts a bus.
  static std::shared_ptr<LinuxAccessibility> connect();

  // Called on the main loop whenever an observed app reports one of its windows activated.
  void setWindowActivated(std::function<void()> handler);

  // Trusted: the session bus gives an accessibility bus address and org.a11y.Status IsEnabled is true.
  bool isProcessTrusted() override;
  // Switches org.a11y.Status IsEnabled on, the desktop's own accessibility switch, then answers as above.
  bool isProcessTrustedPrompting() override;
  // The registry's child application whose bus connection belongs to `pid`; null when there is none.
  Element applicationElement(std::int32_t pid) override;
  std::optional<std::vector<Element>> elements(const Element& element, std::string_view attribute) override;
  std::optional<std::string> text(const Element& element, std::string_view attribute) override;
  std::optional<bool> boolean(const Element& element, std::string_view attribute) override;
  std::unique_ptr<AccessibilityObserver> createObserver(std::int32_t pid,
                                                        AccessibilityCallback callback) override;

 private:
  std::shared_ptr<AtspiBus> bus_;
};

}  // namespace glowmark
