#include "platform/linux/accessibility/AtspiBus.h"

#include <dbus/dbus.h>

#include "platform/linux/accessibility/AtspiProtocol.h"

namespace glowmark::atspi {

namespace {

// The largest cache reply taken: thirteen times a 5,000-element window's. libdbus drops the connection on
// a larger one, before it is held in memory whole.
constexpr long maxCacheReply = 16L * 1024 * 1024;

// The connection GetItems goes over. libdbus hands back a reply's bytes as they came, checked against the
// wire format, where GDBus would first build a tree of values from them (thirty times the cost of reading
// the bytes). A libdbus connection serves one thread: each thread that reads caches has its own, made on
// its first read and again whenever the accessibility bus moves or drops it.
class CacheConnection {
 public:
  CacheConnection() = default;
  CacheConnection(const CacheConnection&) = delete;
  CacheConnection& operator=(const CacheConnection&) = delete;
  ~CacheConnection() { close(); }

  DBusConnection* to(const std::string& address) {
    if (connection_ != nullptr &&
        (address != address_ || dbus_connection_get_is_connected(connection_) == FALSE)) {
      close();
    }
    if (connection_ != nullptr || address.empty()) return connection_;
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* opened = dbus_connection_open_private(address.c_str(), &error);
    if (opened != nullptr) {
      dbus_connection_set_exit_on_disconnect(opened, FALSE);
      dbus_connection_set_max_message_size(opened, maxCacheReply);
      if (dbus_bus_register(opened, &error) == FALSE) {
        dbus_connection_close(opened);
        dbus_connection_unref(opened);
        opened = nullptr;
      }
    }
    dbus_error_free(&error);
    connection_ = opened;
    address_ = address;
    return connection_;
  }

  // Whatever came unasked (calls or signals sent to this name) is dropped, so nothing piles up.
  void drain() {
    while (DBusMessage* message = dbus_connection_pop_message(connection_)) dbus_message_unref(message);
  }

 private:
  void close() {
    if (connection_ == nullptr) return;
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
    connection_ = nullptr;
  }

  DBusConnection* connection_ = nullptr;
  std::string address_;
};

struct MessageReleaser {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageReleaser>;

struct BlobReleaser {
  void operator()(char* blob) const { dbus_free(blob); }
};

// The reply's body, read where libdbus's copy of the message holds it.
bool readReply(DBusMessage* reply, const std::string& destination,
               std::unordered_map<std::string, Node>& tree) {
  char* raw = nullptr;
  int length = 0;
  if (dbus_message_marshal(reply, &raw, &length) == FALSE) return false;
  const std::unique_ptr<char, BlobReleaser> blob(raw);
  // The fixed header: byte order, type, flags, version, body length; the body ends the message.
  if (length < 16) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw);
  const bool bigEndian = bytes[0] == 'B';
  const std::uint32_t bodyLength =
      bigEndian ? static_cast<std::uint32_t>(bytes[4]) << 24 | static_cast<std::uint32_t>(bytes[5]) << 16 |
                      static_cast<std::uint32_t>(bytes[6]) << 8 | bytes[7]
                : static_cast<std::uint32_t>(bytes[7]) << 24 | static_cast<std::uint32_t>(bytes[6]) << 16 |
                      static_cast<std::uint32_t>(bytes[5]) << 8 | bytes[4];
  if (bodyLength > static_cast<std::uint32_t>(length) - 16) return false;
  const char* signature = dbus_message_get_signature(reply);
  const MessageBody body{signature != nullptr ? signature : "",
                         bytes + (static_cast<std::size_t>(length) - bodyLength), bodyLength, bigEndian};
  return readCacheBody(body, destination, tree);
}

}  // namespace

bool readCache(const std::string& address, const std::string& destination,
               std::unordered_map<std::string, Node>& tree, std::chrono::milliseconds timeout) {
  tree.clear();
  thread_local CacheConnection connection;
  DBusConnection* bus = connection.to(address);
  if (bus == nullptr || !g_dbus_is_name(destination.c_str())) return false;
  const MessagePtr call(dbus_message_new_method_call(destination.c_str(), "/org/a11y/atspi/cache",
                                                     "org.a11y.atspi.Cache", "GetItems"));
  if (!call) return false;
  dbus_message_set_auto_start(call.get(), FALSE);
  DBusError error;
  dbus_error_init(&error);
  const MessagePtr reply(
      dbus_connection_send_with_reply_and_block(bus, call.get(), static_cast<int>(timeout.count()), &error));
  // libdbus ends a call on a dropped connection (as after a reply over the limit) with the same error as a
  // timeout: only a call on a connection still open timed out.
  const bool timedOut = dbus_error_has_name(&error, DBUS_ERROR_NO_REPLY) == TRUE &&
                        dbus_connection_get_is_connected(bus) == TRUE;
  dbus_error_free(&error);
  connection.drain();
  if (reply) (void)readReply(reply.get(), destination, tree);
  return timedOut;
}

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
  connectedAddress.clear();
  owners.clear();
  const std::optional<std::string> where = address().value;
  if (!where) return {};
  connectedAddress = *where;
  GErrorHandle error;
  connection.reset(g_dbus_connection_new_for_address_sync(
      where->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out()));
  return reference(connection.get());
}

std::string AtspiBus::accessibilityAddress() const {
  std::lock_guard lock(mutex);
  return connectedAddress;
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
    if (readCache(walk->address, walk->bus, walk->tree)) walk->unresponsive = true;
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
