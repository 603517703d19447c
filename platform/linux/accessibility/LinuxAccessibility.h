#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Accessibility.h"
#include "platform/Subscription.h"

namespace glowmark {

namespace atspi {
struct AtspiBus;
}
class SignalSubscription;
class SessionBus;

// Whether the trust is asked of the launcher at every call, or kept until the launcher announces a change.
enum class TrustAnswers { askedEachTime, keptUntilAnnounced };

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
  // trusted, as on a machine without a desktop session. With `keptUntilAnnounced`, made on the main
  // thread, the trust is asked once and kept until the launcher announces its switch changed, or its
  // name changes owner (the launcher started, stopped or restarted): asking costs two calls on the
  // session bus, and the menu and the evidence report ask on every published change.
  explicit LinuxAccessibility(GDBusConnection* session, TrustAnswers answers = TrustAnswers::askedEachTime);
  ~LinuxAccessibility() override;
  LinuxAccessibility(const LinuxAccessibility&) = delete;
  LinuxAccessibility& operator=(const LinuxAccessibility&) = delete;

  // On the session bus (SessionBus::shared), followed when it comes back; without one, never trusted.
  // Never starts a bus.
  static std::shared_ptr<LinuxAccessibility> connect(TrustAnswers answers = TrustAnswers::askedEachTime);
  // Main thread: asks the launcher on each connection `bus` gets from now on.
  void followSession(SessionBus& bus);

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
  // The launcher's announcements that make the kept trust stale; none when the trust is asked each time.
  Subscription watchTrust(std::function<void()> handler) override;

 private:
  std::shared_ptr<atspi::AtspiBus> bus_;
  void useSession(GDBusConnection* session);

  TrustAnswers answers_;
  // The launcher's announcements, while the trust is kept; none when it is asked each time.
  std::vector<SignalSubscription> announcements_;
  // Whether they are subscribed to, for the threads that ask for the trust.
  std::atomic<bool> keeping_ = false;
  Subscription session_;
};

}  // namespace glowmark
