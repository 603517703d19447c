/*
 * Answers accessibility questions about other apps over AT-SPI, mapping the callers' attribute
 * names to cached tree fields, D-Bus properties or method calls. Trust is whether the
 * accessibility bus has an address and is enabled; when answers are kept until announced, that
 * result is stored on the shared AtspiBus and dropped whenever the launcher announces a status
 * change or its name changes owner. A generation counter, bumped on every drop under the bus
 * mutex, keeps an answer asked for before a drop from being stored after it. Elements made here
 * carry one Walk per application read, which every element reached from them shares.
 */
#include "platform/linux/accessibility/LinuxAccessibility.h"

#include <mutex>
#include <utility>

#include "platform/linux/accessibility/AtspiBus.h"
#include "platform/linux/accessibility/AtspiCache.h"
#include "platform/linux/accessibility/AtspiObserver.h"
#include "platform/linux/accessibility/AtspiProtocol.h"
#include "platform/linux/dbus/SessionBus.h"
#include "platform/linux/handles/GioHandles.h"

namespace glowmark {

using namespace atspi;  // this file is the protocol's one public face

LinuxAccessibility::LinuxAccessibility(GDBusConnection* session, TrustAnswers answers)
    : bus_(std::make_shared<atspi::AtspiBus>(nullptr)), answers_(answers) {
  useSession(session);
}

LinuxAccessibility::~LinuxAccessibility() = default;

// keeping_ goes false first and true only after both announcement subscriptions exist, so a trust
// answer is never kept for a session whose announcements are not being watched.
void LinuxAccessibility::useSession(GDBusConnection* session) {
  keeping_ = false;
  // Dropping the old subscriptions frees their weak pointers through the release notify.
  announcements_.clear();
  bus_->setSession(session);
  {
    // Whatever was kept came from the old bus's launcher.
    std::lock_guard lock(bus_->mutex);
    bus_->keptTrust.reset();
    ++bus_->trustGeneration;
  }
  if (session == nullptr || answers_ != TrustAnswers::keptUntilAnnounced) return;
  // Runs on every announcement: drops the kept trust, bumps the generation so an asking already in
  // flight is not stored, and tells the trust handler.
  const GDBusSignalCallback forget = [](GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                        const gchar*, GVariant*, gpointer data) {
    // Each subscription holds its own weak pointer, so an announcement after the bus is gone does
    // nothing.
    if (const auto bus = static_cast<std::weak_ptr<atspi::AtspiBus>*>(data)->lock()) {
      std::function<void()> announced;
      {
        std::lock_guard lock(bus->mutex);
        bus->keptTrust.reset();
        ++bus->trustGeneration;
        announced = bus->trustAnnounced;
      }
      // Outside the lock: the handler asks for the trust again.
      if (announced) announced();
    }
  };
  const GDestroyNotify release = [](gpointer data) {
    delete static_cast<std::weak_ptr<atspi::AtspiBus>*>(data);
  };
  // From any sender: a stranger's announcement only costs one more asking.
  announcements_.emplace_back(
      session, g_dbus_connection_signal_subscribe(session, nullptr, propertiesInterface, "PropertiesChanged",
                                                  launcherPath, "org.a11y.Status", G_DBUS_SIGNAL_FLAGS_NONE,
                                                  forget, new std::weak_ptr<atspi::AtspiBus>(bus_), release));
  // A change of owner of the launcher's well-known name, such as the launcher exiting or starting,
  // also makes the kept answer stale.
  announcements_.emplace_back(
      session, g_dbus_connection_signal_subscribe(session, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                  "NameOwnerChanged", "/org/freedesktop/DBus", launcherName,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, forget,
                                                  new std::weak_ptr<atspi::AtspiBus>(bus_), release));
  keeping_ = true;
}

// The callback runs for each session connection the shared bus follows, so a new session redoes
// the subscriptions above.
void LinuxAccessibility::followSession(SessionBus& bus) {
  // This object owns the subscription, so no connection reaches it once it is gone.
  session_ = bus.follow([this](GDBusConnection* session) { useSession(session); });
}

std::shared_ptr<LinuxAccessibility> LinuxAccessibility::connect(TrustAnswers answers) {
  // Starts without a session; followSession supplies the connection.
  auto accessibility = std::make_shared<LinuxAccessibility>(nullptr, answers);
  accessibility->followSession(*SessionBus::shared());
  return accessibility;
}

Subscription LinuxAccessibility::watchTrust(std::function<void()> handler) {
  // Without announcement subscriptions no handler could ever be called, so none is stored and an
  // empty Subscription is returned.
  if (announcements_.empty()) return {};
  {
    std::lock_guard lock(bus_->mutex);
    // A later handler replaces an earlier one.
    bus_->trustAnnounced = std::move(handler);
  }
  // Holds the bus weakly, so ending the subscription after the bus is gone does nothing.
  return Subscription([weak = std::weak_ptr<atspi::AtspiBus>(bus_)] {
    if (const auto bus = weak.lock()) {
      std::lock_guard lock(bus->mutex);
      bus->trustAnnounced = nullptr;
    }
  });
}

void LinuxAccessibility::setWindowActivated(std::function<void()> handler) {
  std::lock_guard lock(bus_->mutex);
  bus_->windowActivated = std::move(handler);
}

// Trusted means the accessibility bus has an address and the launcher says accessibility is
// enabled; enabled is not asked when there is no address.
bool LinuxAccessibility::isProcessTrusted() {
  std::uint64_t generation = 0;
  const bool keeping = keeping_;
  if (keeping) {
    std::lock_guard lock(bus_->mutex);
    // A kept answer is returned without asking the launcher at all.
    if (bus_->keptTrust) return *bus_->keptTrust;
    generation = bus_->trustGeneration;
  }
  // The subscriptions were made before the first asking, and the bus delivers in order: a change after
  // the launcher answered comes as an announcement after the answer.
  const auto address = bus_->address();
  const auto enabled = address.value ? bus_->enabled() : LauncherAnswer<bool>{};
  const bool trusted = address.value && enabled.value;
  const bool timedOut = address.timedOut || enabled.timedOut;
  // A launcher too busy to answer in time is asked again next time.
  if (keeping && !timedOut) {
    std::lock_guard lock(bus_->mutex);
    // Stored only if no announcement came while asking: with generation 4 read before asking and
    // an announcement making it 5, this answer is discarded and the next call asks again.
    if (bus_->trustGeneration == generation) bus_->keptTrust = trusted;
  }
  return trusted;
}

bool LinuxAccessibility::isProcessTrustedPrompting() {
  {
    // The launcher announces the switch; until that arrives, the answer below must be asked.
    std::lock_guard lock(bus_->mutex);
    // Dropping the kept answer and bumping the generation makes the isProcessTrusted call below
    // ask the launcher instead of returning a stale no.
    bus_->keptTrust.reset();
    ++bus_->trustGeneration;
  }
  // Asking may start the desktop's launcher, which is what switching accessibility on means.
  (void)callSync(bus_->session().get(), launcherName, launcherPath, propertiesInterface, "Set",
                 g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
                 G_DBUS_CALL_FLAGS_NONE);
  // The Set reply is ignored; trust is judged only by asking again.
  return isProcessTrusted();
}

Element LinuxAccessibility::applicationElement(std::int32_t pid) {
  // Each application element gets a fresh Walk, so a later call reads the app's tree anew.
  GObjectPtr<GDBusConnection> connection = bus_->accessibilityBus();
  if (!connection) return nullptr;
  const auto application = bus_->applicationOf(connection.get(), pid);
  if (!application) return nullptr;
  // The app's bus name and the accessibility bus address are shared by every element reached from
  // this one.
  auto walk = std::make_shared<Walk>(application->first, std::move(connection), bus_->accessibilityAddress());
  return std::make_shared<AtspiElement>(application->first, application->second, std::move(walk), true);
}

std::optional<std::vector<Element>> LinuxAccessibility::elements(const Element& element,
                                                                 std::string_view attribute) {
  const AtspiElement* target = asAtspi(element);
  const std::optional<Source> source = sourceOf(attribute);
  // Attributes missing from attributeTable, and elements of another backend, read as absent.
  if (target == nullptr || !source) return std::nullopt;
  switch (*source) {
    case Source::windows:
      if (!target->application) return std::nullopt;
      // Asked directly: observers read only the windows, on the main loop, and must not wait for the
      // whole tree.
      return bus_->children(*target, false);
    case Source::children:
      return bus_->children(*target, true);
    case Source::none:
      // Sheets always read as an empty list.
      return std::vector<Element>{};
    default:
      // Text and boolean attributes are not element lists, so they read as absent here.
      return std::nullopt;
  }
}

std::optional<std::string> LinuxAccessibility::text(const Element& element, std::string_view attribute) {
  const AtspiElement* target = asAtspi(element);
  const std::optional<Source> source = sourceOf(attribute);
  if (target == nullptr || !source) return std::nullopt;
  const Node* cached = nullptr;
  // The cached node is looked up only for the three attributes the cache holds; help and the rest
  // always go to the app.
  if (*source == Source::role || *source == Source::name || *source == Source::description) {
    cached = bus_->node(*target);
  }
  switch (*source) {
    case Source::role: {
      // Role numbers outside roleTable read as "AXUnknown".
      if (cached != nullptr) return roleText(cached->role);
      GVariantPtr reply = bus_->ask(*target, accessibleInterface, "GetRole", nullptr, "(u)");
      if (!reply) return std::nullopt;
      guint32 role = 0;
      g_variant_get(reply.get(), "(u)", &role);
      return roleText(role);
    }
    case Source::name:
      if (cached != nullptr) return cached->name;
      return bus_->property(*target, "Name");
    case Source::description:
      if (cached != nullptr) return cached->description;
      return bus_->property(*target, "Description");
    case Source::help: {
      Walk* walk = target->walk.get();
      // Elements named by events have no walk, so for them HelpText is asked every time.
      if (walk != nullptr && walk->noHelpText) return std::nullopt;
      std::optional<std::string> help = bus_->property(*target, "HelpText");
      // An app without the property refuses it for every element: no need to ask each one.
      if (!help && walk != nullptr) walk->noHelpText = true;
      return help;
    }
    default:
      return std::nullopt;
  }
}

// Only the enabled attribute is a boolean; every other one reads as absent.
std::optional<bool> LinuxAccessibility::boolean(const Element& element, std::string_view attribute) {
  const AtspiElement* target = asAtspi(element);
  if (target == nullptr || sourceOf(attribute) != Source::enabled) return std::nullopt;
  std::uint64_t states = 0;
  // The cached states are used when the tree has the element; otherwise GetState is asked, whose
  // reply's first child is the word array.
  if (const Node* cached = bus_->node(*target)) {
    states = cached->states;
  } else {
    GVariantPtr reply = bus_->ask(*target, accessibleInterface, "GetState", nullptr, "(au)");
    if (!reply) return std::nullopt;
    GVariantPtr words(g_variant_get_child_value(reply.get(), 0));
    states = statesOf(words.get());
  }
  // Both bits must be set: states with bit 8 set and bit 24 clear read as disabled.
  return hasState(states, stateEnabled) && hasState(states, stateSensitive);
}

std::unique_ptr<AccessibilityObserver> LinuxAccessibility::createObserver(std::int32_t pid,
                                                                          AccessibilityCallback callback) {
  GObjectPtr<GDBusConnection> connection = bus_->accessibilityBus();
  // An observer without a callback could deliver nothing, so none is made.
  if (!connection || !callback) return nullptr;
  auto application = bus_->applicationOf(connection.get(), pid);
  if (!application) return nullptr;
  auto core = std::make_shared<ObserverCore>();
  core->bus = bus_;
  core->connection = std::move(connection);
  core->application = std::move(application->first);
  core->callback = std::move(callback);
  // The observer starts detached; its owner must call attachToMainLoop before any signal is
  // subscribed.
  return makeObserver(std::move(core));
}

}  // namespace glowmark
