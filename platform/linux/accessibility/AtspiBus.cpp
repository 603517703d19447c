#include "platform/linux/accessibility/AtspiBus.h"

#include "platform/linux/accessibility/AtspiProtocol.h"

namespace glowmark::atspi {

// A blocking call with the timeout; `replyType` null accepts any reply. A connection that is missing
// gives no reply. Never starts a service unless `flags` says so.
CallResult callSync(GDBusConnection* connection, const std::string& destination, const char* path,
                    const char* interface, const char* method, GVariant* parameters, const char* replyType,
                    GDBusCallFlags flags, std::chrono::milliseconds timeout) {
  if (connection == nullptr || !g_dbus_is_name(destination.c_str())) {
    if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
    return {};
  }
  GErrorHandle error;
  GVariantPtr reply(
      g_dbus_connection_call_sync(connection, destination.c_str(), path, interface, method, parameters,
                                  replyType != nullptr ? G_VARIANT_TYPE(replyType) : nullptr, flags,
                                  static_cast<int>(timeout.count()), nullptr, error.out()));
  return {std::move(reply), error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)};
}

GObjectPtr<GDBusConnection> reference(GDBusConnection* connection) {
  return GObjectPtr<GDBusConnection>(connection != nullptr ? G_DBUS_CONNECTION(g_object_ref(connection))
                                                           : nullptr);
}

GObjectPtr<GDBusConnection> AtspiBus::session() const {
  std::lock_guard lock(sessionMutex);
  return reference(session_.get());
}

void AtspiBus::setSession(GDBusConnection* session) {
  std::lock_guard lock(sessionMutex);
  session_ = reference(session);
}

LauncherAnswer<std::optional<std::string>> AtspiBus::address() const {
  CallResult result =
      callSync(session().get(), launcherName, launcherPath, launcherName, "GetAddress", nullptr, "(s)");
  LauncherAnswer<std::optional<std::string>> answer{std::nullopt, result.timedOut};
  if (!result.reply) return answer;
  const char* text = nullptr;
  g_variant_get(result.reply.get(), "(&s)", &text);
  if (text != nullptr && *text != '\0') answer.value = std::string(text);
  return answer;
}

LauncherAnswer<bool> AtspiBus::enabled() const {
  CallResult result = callSync(session().get(), launcherName, launcherPath, propertiesInterface, "Get",
                               g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), "(v)");
  LauncherAnswer<bool> answer{false, result.timedOut};
  if (!result.reply) return answer;
  GVariant* raw = nullptr;
  g_variant_get(result.reply.get(), "(v)", &raw);
  GVariantPtr value(raw);
  answer.value =
      g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.get());
  return answer;
}

GObjectPtr<GDBusConnection> AtspiBus::accessibilityBus() {
  std::lock_guard lock(mutex);
  if (connection && !g_dbus_connection_is_closed(connection.get())) return reference(connection.get());
  // A new bus (the launcher restarted) knows nothing of this process: names and registrations start over.
  connection.reset();
  owners.clear();
  const std::optional<std::string> where = address().value;
  if (!where) return {};
  GErrorHandle error;
  connection.reset(g_dbus_connection_new_for_address_sync(
      where->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out()));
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
    CallResult result =
        callSync(walk->connection.get(), walk->bus, "/org/a11y/atspi/cache", "org.a11y.atspi.Cache",
                 "GetItems", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, treeTimeout);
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
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(callTimeout.count()), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GErrorHandle error;
        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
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

}  // namespace glowmark::atspi
