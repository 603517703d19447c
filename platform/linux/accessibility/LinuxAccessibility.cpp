#include "platform/linux/accessibility/LinuxAccessibility.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "platform/linux/dbus/DbusObject.h"
#include "platform/linux/handles/GioHandles.h"

namespace glowmark {

namespace {

constexpr const char* launcherName = "org.a11y.Bus";
constexpr const char* launcherPath = "/org/a11y/bus";
constexpr const char* registryName = "org.a11y.atspi.Registry";
constexpr const char* registryPath = "/org/a11y/atspi/registry";
constexpr const char* registryInterface = "org.a11y.atspi.Registry";
constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

// Role and state numbers of the protocol (AtspiRole, AtspiStateType).
constexpr std::uint32_t roleAlert = 2;
constexpr std::uint32_t roleDialog = 16;
constexpr std::uint32_t roleFrame = 23;
constexpr std::uint32_t rolePushButton = 43;
constexpr std::uint32_t roleWindow = 69;
constexpr std::uint32_t roleApplication = 75;
constexpr unsigned stateEnabled = 8;
constexpr unsigned stateSensitive = 24;

// Where each attribute the callers read comes from on AT-SPI. Anything not listed reads as absent.
enum class Source { windows, children, none, role, name, description, help, enabled };

struct AttributeMapping {
  std::string_view attribute;
  Source source;
};

constexpr AttributeMapping attributeTable[] = {
    // An application's children on AT-SPI are its top-level windows; only the application has them.
    {ax::windows, Source::windows},
    {ax::children, Source::children},
    // Dialogs are windows of their own on AT-SPI and come through "AXWindows"; nothing is a sheet.
    {ax::sheets, Source::none},
    {ax::role, Source::role},
    // The accessible name is what a button shows or what its label says for it.
    {ax::title, Source::name},
    {ax::description, Source::description},
    // The HelpText property exists only on newer toolkits; where the app has none it reads as absent.
    {ax::help, Source::help},
    // A greyed-out control keeps "enabled" on some toolkits and drops only "sensitive": both must be set.
    {ax::enabled, Source::enabled},
};

std::optional<Source> sourceOf(std::string_view attribute) {
  for (const AttributeMapping& mapping : attributeTable) {
    if (mapping.attribute == attribute) return mapping.source;
  }
  return std::nullopt;
}

struct RoleMapping {
  std::uint32_t role;
  std::string_view text;
};

// Only the push-button role is a button. Toggle buttons are left out: Chromium gives the toggle-button
// role only to buttons with a pressed state, which are check boxes rather than buttons where the
// sampler's rule comes from, and the apps' Stop and Approve buttons are plain push buttons.
constexpr RoleMapping roleTable[] = {
    {rolePushButton, ax::buttonRole}, {roleApplication, "AXApplication"}, {roleFrame, "AXWindow"},
    {roleWindow, "AXWindow"},         {roleDialog, "AXWindow"},           {roleAlert, "AXWindow"},
};

std::string roleText(std::uint32_t role) {
  for (const RoleMapping& mapping : roleTable) {
    if (mapping.role == role) return std::string(mapping.text);
  }
  return "AXUnknown";
}

bool hasState(std::uint64_t states, unsigned state) {
  return ((states >> state) & 1U) != 0;
}

// One notification as AT-SPI signals: the signal, an optional first argument (the event's detail), and
// the registry event that makes the app send it.
struct SignalRoute {
  std::string_view notification;
  const char* interface;
  const char* member;
  const char* detail;  // null: any
  bool setOnly;        // state changes: only when the state is switched on
  std::string_view event;
};

constexpr SignalRoute signalRoutes[] = {
    {ax::focusedWindowChanged, "org.a11y.atspi.Event.Window", "Activate", nullptr, false, "window:activate"},
    {ax::windowCreated, "org.a11y.atspi.Event.Window", "Create", nullptr, false, "window:create"},
    {ax::layoutChanged, "org.a11y.atspi.Event.Object", "ChildrenChanged", "add", false,
     "object:children-changed"},
    {ax::valueChanged, "org.a11y.atspi.Event.Object", "PropertyChange", "accessible-name", false,
     "object:property-change:accessible-name"},
    {ax::valueChanged, "org.a11y.atspi.Event.Object", "TextChanged", nullptr, false, "object:text-changed"},
    {ax::elementDestroyed, "org.a11y.atspi.Event.Object", "ChildrenChanged", "remove", false,
     "object:children-changed"},
    {ax::elementDestroyed, "org.a11y.atspi.Event.Object", "StateChanged", "defunct", true,
     "object:state-changed:defunct"},
    {ax::elementDestroyed, "org.a11y.atspi.Event.Window", "Destroy", nullptr, false, "window:destroy"},
};

// The registry events that make an app send what a notification stands for.
std::vector<std::string_view> atspiEventsFor(std::string_view notification) {
  std::vector<std::string_view> events;
  for (const SignalRoute& route : signalRoutes) {
    if (route.notification == notification &&
        std::find(events.begin(), events.end(), route.event) == events.end()) {
      events.push_back(route.event);
    }
  }
  return events;
}

struct CallResult {
  GVariantPtr reply;
  bool timedOut = false;
};

// A blocking call with the timeout; `replyType` null accepts any reply. A connection that is missing
// gives no reply. Never starts a service unless `flags` says so.
CallResult callSync(GDBusConnection* connection, const std::string& destination, const char* path,
                    const char* interface, const char* method, GVariant* parameters, const char* replyType,
                    GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NO_AUTO_START,
                    std::chrono::milliseconds timeout = LinuxAccessibility::callTimeout) {
  if (connection == nullptr || !g_dbus_is_name(destination.c_str())) {
    if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
    return {};
  }
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(connection, destination.c_str(), path, interface, method,
                                                parameters,
                                                replyType != nullptr ? G_VARIANT_TYPE(replyType) : nullptr,
                                                flags, static_cast<int>(timeout.count()), nullptr, &raw));
  GErrorHandle error(raw);
  return {std::move(reply), error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)};
}

GObjectPtr<GDBusConnection> reference(GDBusConnection* connection) {
  return GObjectPtr<GDBusConnection>(connection != nullptr ? G_DBUS_CONNECTION(g_object_ref(connection))
                                                           : nullptr);
}

// One element as the app's cache describes it.
struct Node {
  std::uint32_t role = 0;
  std::string name;
  std::string description;
  std::uint64_t states = 0;
  std::int32_t childCount = -1;
  std::vector<std::pair<std::int32_t, std::string>> children;  // (index in parent, path)
  // The cache lists every child: it leaves out the children of elements that manage their own
  // (long lists) and transient ones, and it learns of new children only after the app's next idle.
  bool childrenComplete = false;
};

}  // namespace

// What one read of an application shares with every element reached from it: the app's cached tree,
// fetched once with a single call, and whether the app stopped answering. Its lifetime is one walk.
struct Walk {
  Walk(std::string bus, GObjectPtr<GDBusConnection> connection)
      : bus(std::move(bus)), connection(std::move(connection)) {}

  const std::string bus;
  const GObjectPtr<GDBusConnection> connection;
  std::once_flag treeLoaded;
  std::unordered_map<std::string, Node> tree;  // written once, inside treeLoaded
  std::atomic<bool> unresponsive{false};
  std::atomic<bool> noHelpText{false};
};

namespace {

class AtspiElement final : public AccessibilityElement {
 public:
  AtspiElement(std::string bus, std::string path, std::shared_ptr<Walk> walk, bool application)
      : bus(std::move(bus)),
        path(std::move(path)),
        walk(std::move(walk)),
        application(application),
        hash_(std::hash<std::string>{}(this->bus) * 31 + std::hash<std::string>{}(this->path)) {}

  std::size_t hash() const override { return hash_; }
  bool equals(const AccessibilityElement& other) const override {
    const auto* element = dynamic_cast<const AtspiElement*>(&other);
    return element != nullptr && element->bus == bus && element->path == path;
  }

  const std::string bus;
  const std::string path;
  const std::shared_ptr<Walk> walk;  // null for elements that events name
  const bool application;

 private:
  const std::size_t hash_;
};

const AtspiElement* atspi(const Element& element) {
  return dynamic_cast<const AtspiElement*>(element.get());
}

std::uint64_t statesOf(GVariant* words) {
  std::uint64_t states = 0;
  const gsize count = g_variant_n_children(words);
  for (gsize index = 0; index < count && index < 2; ++index) {
    GVariantPtr word(g_variant_get_child_value(words, index));
    states |= static_cast<std::uint64_t>(g_variant_get_uint32(word.get())) << (32 * index);
  }
  return states;
}

// Fields of a received value, read without g_variant_get: its "&s" conversions would make GLib
// serialise every item of a reply that GDBus built as a tree, which costs more than the whole rest.
class Fields {
 public:
  explicit Fields(GVariant* value) : value_(value) {}
  GVariantPtr at(gsize index) const { return GVariantPtr(g_variant_get_child_value(value_, index)); }
  std::string text(gsize index) const { return g_variant_get_string(at(index).get(), nullptr); }
  // The two strings of an object reference (so).
  std::pair<std::string, std::string> reference(gsize index) const {
    const GVariantPtr pair = at(index);
    const Fields fields(pair.get());
    return {fields.text(0), fields.text(1)};
  }

 private:
  GVariant* value_;
};

// Reads GetItems's reply into `tree`. Two layouts are in use: the current one gives each element's index
// in its parent and its child count, the older one (still sent by Qt) lists the children themselves.
void readCache(GVariant* reply, const std::string& bus, std::unordered_map<std::string, Node>& tree) {
  const bool current = g_variant_is_of_type(reply, G_VARIANT_TYPE("(a((so)(so)(so)iiassusau))"));
  const bool older = g_variant_is_of_type(reply, G_VARIANT_TYPE("(a((so)(so)(so)a(so)assusau))"));
  if (!current && !older) return;
  GVariantPtr items(g_variant_get_child_value(reply, 0));
  struct Link {
    std::string parent;
    std::int32_t index;
    std::string child;
  };
  std::vector<Link> links;
  const gsize count = g_variant_n_children(items.get());
  tree.reserve(count);
  links.reserve(count);
  // Field positions after the three references; the older layout has the child list in place of the
  // index and the count.
  const gsize name = current ? 6 : 5;
  for (gsize position = 0; position < count; ++position) {
    const GVariantPtr item(g_variant_get_child_value(items.get(), position));
    const Fields fields(item.get());
    auto [itemBus, path] = fields.reference(0);
    if (itemBus != bus) continue;
    Node& node = tree[path];
    node.name = fields.text(name);
    node.role = g_variant_get_uint32(fields.at(name + 1).get());
    node.description = fields.text(name + 2);
    node.states = statesOf(fields.at(name + 3).get());
    if (current) {
      node.childCount = g_variant_get_int32(fields.at(4).get());
      auto [parentBus, parentPath] = fields.reference(2);
      if (parentBus == bus)
        links.push_back({std::move(parentPath), g_variant_get_int32(fields.at(3).get()), path});
    } else {
      const GVariantPtr children = fields.at(3);
      const gsize listed = g_variant_n_children(children.get());
      node.childCount = static_cast<std::int32_t>(listed);
      for (gsize index = 0; index < listed; ++index) {
        auto [childBus, childPath] = Fields(children.get()).reference(index);
        // A child on another connection (an embedded app) has no place in this tree: ask for it.
        if (childBus != bus) node.childCount = -1;
        node.children.emplace_back(static_cast<std::int32_t>(index), std::move(childPath));
      }
    }
  }
  for (Link& link : links) {
    const auto parent = tree.find(link.parent);
    if (parent != tree.end()) parent->second.children.emplace_back(link.index, std::move(link.child));
  }
  for (auto& [path, node] : tree) {
    std::sort(node.children.begin(), node.children.end());
    node.childrenComplete =
        node.childCount >= 0 && node.children.size() == static_cast<std::size_t>(node.childCount);
  }
}

}  // namespace

struct AtspiBus : std::enable_shared_from_this<AtspiBus> {
  explicit AtspiBus(GDBusConnection* session) : session(reference(session)) {}

  // `timedOut`, when given, tells whether the launcher let the call time out.
  std::optional<std::string> address(bool* timedOut = nullptr) const;
  bool enabled(bool* timedOut = nullptr) const;
  GObjectPtr<GDBusConnection> accessibilityBus();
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

  const GObjectPtr<GDBusConnection> session;

  mutable std::mutex mutex;
  GObjectPtr<GDBusConnection> connection;       // to the accessibility bus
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

std::optional<std::string> AtspiBus::address(bool* timedOut) const {
  CallResult result =
      callSync(session.get(), launcherName, launcherPath, launcherName, "GetAddress", nullptr, "(s)");
  if (timedOut != nullptr) *timedOut = *timedOut || result.timedOut;
  if (!result.reply) return std::nullopt;
  const char* text = nullptr;
  g_variant_get(result.reply.get(), "(&s)", &text);
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::string(text);
}

bool AtspiBus::enabled(bool* timedOut) const {
  CallResult result = callSync(session.get(), launcherName, launcherPath, propertiesInterface, "Get",
                               g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), "(v)");
  if (timedOut != nullptr) *timedOut = *timedOut || result.timedOut;
  if (!result.reply) return false;
  GVariant* raw = nullptr;
  g_variant_get(result.reply.get(), "(v)", &raw);
  GVariantPtr value(raw);
  return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.get());
}

GObjectPtr<GDBusConnection> AtspiBus::accessibilityBus() {
  std::lock_guard lock(mutex);
  if (connection && !g_dbus_connection_is_closed(connection.get())) return reference(connection.get());
  // A new bus (the launcher restarted) knows nothing of this process: names and registrations start over.
  connection.reset();
  owners.clear();
  const std::optional<std::string> where = address();
  if (!where) return {};
  GError* raw = nullptr;
  connection.reset(g_dbus_connection_new_for_address_sync(
      where->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  GErrorHandle error(raw);
  return reference(connection.get());
}

std::optional<std::pair<std::string, std::string>> AtspiBus::applicationOf(GDBusConnection* bus,
                                                                           std::int32_t pid) {
  CallResult listing = callSync(bus, registryName, "/org/a11y/atspi/accessible/root", accessibleInterface,
                                "GetChildren", nullptr, "(a(so))");
  if (!listing.reply) return std::nullopt;
  GVariantPtr applications(g_variant_get_child_value(listing.reply.get(), 0));
  GVariantIter iterator;
  g_variant_iter_init(&iterator, applications.get());
  const char* name = nullptr;
  const char* path = nullptr;
  std::optional<std::pair<std::string, std::string>> found;
  std::map<std::string, std::uint32_t> listed;
  while (g_variant_iter_next(&iterator, "(&s&o)", &name, &path)) {
    std::optional<std::uint32_t> owner;
    {
      std::lock_guard lock(mutex);
      if (const auto known = owners.find(name); known != owners.end()) owner = known->second;
    }
    if (!owner) {
      CallResult answer =
          callSync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
      if (!answer.reply) continue;
      guint32 value = 0;
      g_variant_get(answer.reply.get(), "(u)", &value);
      owner = value;
    }
    listed.emplace(name, *owner);
    if (!found && *owner == static_cast<std::uint32_t>(pid)) found.emplace(name, path);
  }
  // Only the apps still listed are remembered, so the map stays as small as the desktop.
  std::lock_guard lock(mutex);
  owners = std::move(listed);
  return found;
}

const Node* AtspiBus::node(const AtspiElement& element) {
  Walk* walk = element.walk.get();
  if (walk == nullptr || walk->bus != element.bus) return nullptr;
  std::call_once(walk->treeLoaded, [walk] {
    if (walk->unresponsive) return;
    CallResult result = callSync(walk->connection.get(), walk->bus, "/org/a11y/atspi/cache",
                                 "org.a11y.atspi.Cache", "GetItems", nullptr, nullptr,
                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, LinuxAccessibility::treeTimeout);
    if (result.timedOut) walk->unresponsive = true;
    if (result.reply) readCache(result.reply.get(), walk->bus, walk->tree);
  });
  const auto found = walk->tree.find(element.path);
  return found == walk->tree.end() ? nullptr : &found->second;
}

GVariantPtr AtspiBus::ask(const AtspiElement& element, const char* interface, const char* method,
                          GVariant* parameters, const char* replyType) {
  Walk* walk = element.walk.get();
  GObjectPtr<GDBusConnection> own;
  GDBusConnection* bus = nullptr;
  if (walk != nullptr) {
    bus = walk->connection.get();
  } else {
    own = accessibilityBus();
    bus = own.get();
  }
  // An app that let one call time out is not asked again in this walk: the rest would time out too.
  if (walk != nullptr && walk->unresponsive) bus = nullptr;
  CallResult result =
      callSync(bus, element.bus, element.path.c_str(), interface, method, parameters, replyType);
  if (result.timedOut && walk != nullptr) walk->unresponsive = true;
  return std::move(result.reply);
}

std::optional<std::string> AtspiBus::property(const AtspiElement& element, const char* name) {
  GVariantPtr reply =
      ask(element, propertiesInterface, "Get", g_variant_new("(ss)", accessibleInterface, name), "(v)");
  if (!reply) return std::nullopt;
  GVariant* raw = nullptr;
  g_variant_get(reply.get(), "(v)", &raw);
  GVariantPtr value(raw);
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
  return std::string(g_variant_get_string(value.get(), nullptr));
}

std::optional<std::vector<Element>> AtspiBus::children(const AtspiElement& element, bool useCache) {
  std::vector<Element> result;
  if (const Node* cached = useCache ? node(element) : nullptr;
      cached != nullptr && cached->childrenComplete) {
    result.reserve(cached->children.size());
    for (const auto& [index, path] : cached->children) {
      result.push_back(std::make_shared<AtspiElement>(element.bus, path, element.walk, false));
    }
    return result;
  }
  GVariantPtr reply = ask(element, accessibleInterface, "GetChildren", nullptr, "(a(so))");
  if (!reply) return std::nullopt;
  GVariantPtr list(g_variant_get_child_value(reply.get(), 0));
  GVariantIter iterator;
  g_variant_iter_init(&iterator, list.get());
  const char* bus = nullptr;
  const char* path = nullptr;
  while (g_variant_iter_next(&iterator, "(&s&o)", &bus, &path)) {
    if (!g_dbus_is_name(bus)) continue;
    const bool sameApp = element.bus == bus;
    result.push_back(std::make_shared<AtspiElement>(bus, path, sameApp ? element.walk : nullptr, false));
  }
  return result;
}

namespace {

// Registers one event with the registry without waiting. Registries before the property list took the
// event name alone: a refusal of the newer form is retried in the older one.
void registerEvent(GDBusConnection* connection, const std::string& event) {
  struct Pending {
    GObjectPtr<GDBusConnection> connection;
    std::string event;
  };
  g_dbus_connection_call(
      connection, registryName, registryPath, registryInterface, "RegisterEvent",
      g_variant_new("(s@as)", event.c_str(), g_variant_new_strv(nullptr, 0)), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(LinuxAccessibility::callTimeout.count()), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* raw = nullptr;
        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
        GErrorHandle error(raw);
        if (reply || !error || g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return;
        g_dbus_connection_call(pending->connection.get(), registryName, registryPath, registryInterface,
                               "RegisterEvent", g_variant_new("(s)", pending->event.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
      },
      new Pending{reference(connection), event});
}

void deregisterEvent(GDBusConnection* connection, const std::string& event) {
  g_dbus_connection_call(connection, registryName, registryPath, registryInterface, "DeregisterEvent",
                         g_variant_new("(s)", event.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                         nullptr, nullptr, nullptr);
}

}  // namespace

void AtspiBus::retain(GDBusConnection* bus, const std::vector<std::string>& events) {
  std::lock_guard lock(mutex);
  if (registeredOn.get() != bus) {
    // Registrations on an earlier bus died with it.
    registered.clear();
    registeredOn = reference(bus);
  }
  for (const std::string& event : events) {
    ++eventUsers[event];
    if (registered.insert(event).second) registerEvent(bus, event);
  }
}

void AtspiBus::release(const std::vector<std::string>& events) {
  std::lock_guard lock(mutex);
  bool unused = false;
  for (const std::string& event : events) {
    const auto found = eventUsers.find(event);
    if (found == eventUsers.end()) continue;
    if (--found->second <= 0) {
      eventUsers.erase(found);
      unused = true;
    }
  }
  if (!unused || pendingDeregistration) return;
  // Deregistered from the next main-loop turn, not at once: a rebuild detaches every observer and then
  // attaches their successors in one go, and the apps need not hear of a gap.
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        if (auto self = static_cast<std::weak_ptr<AtspiBus>*>(data)->lock()) self->deregisterUnused();
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<AtspiBus>(weak_from_this()),
      [](gpointer data) { delete static_cast<std::weak_ptr<AtspiBus>*>(data); });
  GMainContext* context = g_main_context_ref_thread_default();
  g_source_attach(source, context);
  g_main_context_unref(context);
  pendingDeregistration = SourceHandle(source);
}

void AtspiBus::deregisterUnused() {
  std::lock_guard lock(mutex);
  // Released here rather than reset, since this runs inside the source's own dispatch.
  pendingDeregistration = SourceHandle();
  for (auto event = registered.begin(); event != registered.end();) {
    if (eventUsers.contains(*event)) {
      ++event;
      continue;
    }
    if (registeredOn) deregisterEvent(registeredOn.get(), *event);
    event = registered.erase(event);
  }
}

namespace {

struct ObserverCore {
  std::shared_ptr<AtspiBus> bus;
  GObjectPtr<GDBusConnection> connection;
  std::string application;  // the app's unique name on the accessibility bus
  AccessibilityCallback callback;
  std::vector<std::pair<std::string, void*>>
      registrations;  // notification, context of its first registration
};

struct SignalTarget {
  std::weak_ptr<ObserverCore> core;
  const SignalRoute* route;
};

void onSignal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
              GVariant* parameters, gpointer data) {
  const auto* target = static_cast<const SignalTarget*>(data);
  const std::shared_ptr<ObserverCore> core = target->core.lock();
  if (!core || sender == nullptr || path == nullptr) return;
  const SignalRoute& route = *target->route;
  if (route.setOnly) {
    if (g_variant_n_children(parameters) < 2) return;
    GVariantPtr detail(g_variant_get_child_value(parameters, 1));
    if (!g_variant_is_of_type(detail.get(), G_VARIANT_TYPE_INT32) || g_variant_get_int32(detail.get()) != 1)
      return;
  }
  const auto registration =
      std::find_if(core->registrations.begin(), core->registrations.end(),
                   [&](const auto& entry) { return entry.first == route.notification; });
  if (registration == core->registrations.end()) return;
  if (route.notification == ax::focusedWindowChanged) {
    std::function<void()> activated;
    {
      std::lock_guard lock(core->bus->mutex);
      activated = core->bus->windowActivated;
    }
    if (activated) activated();
  }
  const Element element = std::make_shared<AtspiElement>(sender, path, nullptr, false);
  core->callback(element, route.notification, registration->second);
}

class AtspiObserver final : public AccessibilityObserver {
 public:
  explicit AtspiObserver(std::shared_ptr<ObserverCore> core) : core_(std::move(core)) {}
  ~AtspiObserver() override { detachFromMainLoop(); }

  void addNotification(const Element& element, std::string_view notification, void* context) override {
    const AtspiElement* target = atspi(element);
    if (target == nullptr || target->bus != core_->application || atspiEventsFor(notification).empty())
      return;
    for (const auto& registration : core_->registrations) {
      if (registration.first == notification) return;
    }
    core_->registrations.emplace_back(std::string(notification), context);
    if (attached_) {
      std::vector<std::string> events = subscribe(notification);
      core_->bus->retain(core_->connection.get(), events);
      events_.insert(events_.end(), events.begin(), events.end());
    }
  }

  void attachToMainLoop() override {
    if (attached_) return;
    attached_ = true;
    for (const auto& registration : core_->registrations) {
      std::vector<std::string> events = subscribe(registration.first);
      events_.insert(events_.end(), events.begin(), events.end());
    }
    core_->bus->retain(core_->connection.get(), events_);
  }

  void detachFromMainLoop() override {
    if (!attached_) return;
    attached_ = false;
    // Unsubscribing on the thread the callbacks run on guarantees that none comes after this.
    for (guint subscription : subscriptions_) {
      g_dbus_connection_signal_unsubscribe(core_->connection.get(), subscription);
    }
    subscriptions_.clear();
    core_->bus->release(events_);
    events_.clear();
  }

 private:
  std::vector<std::string> subscribe(std::string_view notification) {
    std::vector<std::string> events;
    for (const SignalRoute& route : signalRoutes) {
      if (route.notification != notification) continue;
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(
          core_->connection.get(), core_->application.c_str(), route.interface, route.member, nullptr,
          route.detail, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, new SignalTarget{core_, &route},
          [](gpointer data) { delete static_cast<SignalTarget*>(data); }));
      events.emplace_back(route.event);
    }
    return events;
  }

  const std::shared_ptr<ObserverCore> core_;
  std::vector<guint> subscriptions_;
  std::vector<std::string> events_;
  bool attached_ = false;
};

}  // namespace

LinuxAccessibility::LinuxAccessibility(GDBusConnection* session, TrustAnswers answers)
    : bus_(std::make_shared<AtspiBus>(session)) {
  if (session == nullptr || answers != TrustAnswers::keptUntilAnnounced) return;
  const GDBusSignalCallback forget = [](GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                        const gchar*, GVariant*, gpointer data) {
    if (const auto bus = static_cast<std::weak_ptr<AtspiBus>*>(data)->lock()) {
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
  const GDestroyNotify release = [](gpointer data) { delete static_cast<std::weak_ptr<AtspiBus>*>(data); };
  // From any sender: a stranger's announcement only costs one more asking.
  announcements_.emplace_back(
      session, g_dbus_connection_signal_subscribe(session, nullptr, propertiesInterface, "PropertiesChanged",
                                                  launcherPath, "org.a11y.Status", G_DBUS_SIGNAL_FLAGS_NONE,
                                                  forget, new std::weak_ptr<AtspiBus>(bus_), release));
  announcements_.emplace_back(
      session, g_dbus_connection_signal_subscribe(session, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                  "NameOwnerChanged", "/org/freedesktop/DBus", launcherName,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, forget,
                                                  new std::weak_ptr<AtspiBus>(bus_), release));
}

LinuxAccessibility::~LinuxAccessibility() = default;

std::shared_ptr<LinuxAccessibility> LinuxAccessibility::connect(TrustAnswers answers) {
  GObjectPtr<GDBusConnection> session;
  if (const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    session.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  }
  return std::make_shared<LinuxAccessibility>(session.get(), answers);
}

Subscription LinuxAccessibility::watchTrust(std::function<void()> handler) {
  if (announcements_.empty()) return {};
  {
    std::lock_guard lock(bus_->mutex);
    bus_->trustAnnounced = std::move(handler);
  }
  return Subscription([weak = std::weak_ptr<AtspiBus>(bus_)] {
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

bool LinuxAccessibility::isProcessTrusted() {
  std::uint64_t generation = 0;
  if (!announcements_.empty()) {
    std::lock_guard lock(bus_->mutex);
    if (bus_->keptTrust) return *bus_->keptTrust;
    generation = bus_->trustGeneration;
  }
  // The subscriptions were made before the first asking, and the bus delivers in order: a change after
  // the launcher answered comes as an announcement after the answer.
  bool timedOut = false;
  const bool trusted = bus_->address(&timedOut).has_value() && bus_->enabled(&timedOut);
  // A launcher too busy to answer in time is asked again next time.
  if (!announcements_.empty() && !timedOut) {
    std::lock_guard lock(bus_->mutex);
    if (bus_->trustGeneration == generation) bus_->keptTrust = trusted;
  }
  return trusted;
}

bool LinuxAccessibility::isProcessTrustedPrompting() {
  {
    // The launcher announces the switch; until that arrives, the answer below must be asked.
    std::lock_guard lock(bus_->mutex);
    bus_->keptTrust.reset();
    ++bus_->trustGeneration;
  }
  // Asking may start the desktop's launcher, which is what switching accessibility on means.
  (void)callSync(bus_->session.get(), launcherName, launcherPath, propertiesInterface, "Set",
                 g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
                 G_DBUS_CALL_FLAGS_NONE);
  return isProcessTrusted();
}

Element LinuxAccessibility::applicationElement(std::int32_t pid) {
  GObjectPtr<GDBusConnection> connection = bus_->accessibilityBus();
  if (!connection) return nullptr;
  const auto application = bus_->applicationOf(connection.get(), pid);
  if (!application) return nullptr;
  auto walk = std::make_shared<Walk>(application->first, std::move(connection));
  return std::make_shared<AtspiElement>(application->first, application->second, std::move(walk), true);
}

std::optional<std::vector<Element>> LinuxAccessibility::elements(const Element& element,
                                                                 std::string_view attribute) {
  const AtspiElement* target = atspi(element);
  const std::optional<Source> source = sourceOf(attribute);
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
      return std::vector<Element>{};
    default:
      return std::nullopt;
  }
}

std::optional<std::string> LinuxAccessibility::text(const Element& element, std::string_view attribute) {
  const AtspiElement* target = atspi(element);
  const std::optional<Source> source = sourceOf(attribute);
  if (target == nullptr || !source) return std::nullopt;
  const Node* cached = nullptr;
  if (*source == Source::role || *source == Source::name || *source == Source::description) {
    cached = bus_->node(*target);
  }
  switch (*source) {
    case Source::role: {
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

std::optional<bool> LinuxAccessibility::boolean(const Element& element, std::string_view attribute) {
  const AtspiElement* target = atspi(element);
  if (target == nullptr || sourceOf(attribute) != Source::enabled) return std::nullopt;
  std::uint64_t states = 0;
  if (const Node* cached = bus_->node(*target)) {
    states = cached->states;
  } else {
    GVariantPtr reply = bus_->ask(*target, accessibleInterface, "GetState", nullptr, "(au)");
    if (!reply) return std::nullopt;
    GVariantPtr words(g_variant_get_child_value(reply.get(), 0));
    states = statesOf(words.get());
  }
  return hasState(states, stateEnabled) && hasState(states, stateSensitive);
}

std::unique_ptr<AccessibilityObserver> LinuxAccessibility::createObserver(std::int32_t pid,
                                                                          AccessibilityCallback callback) {
  GObjectPtr<GDBusConnection> connection = bus_->accessibilityBus();
  if (!connection || !callback) return nullptr;
  auto application = bus_->applicationOf(connection.get(), pid);
  if (!application) return nullptr;
  auto core = std::make_shared<ObserverCore>();
  core->bus = bus_;
  core->connection = std::move(connection);
  core->application = std::move(application->first);
  core->callback = std::move(callback);
  return std::make_unique<AtspiObserver>(std::move(core));
}

}  // namespace glowmark
