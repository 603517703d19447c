/*
 * Fakes the AT-SPI side of a desktop on one private D-Bus daemon, so tests can drive the
 * accessibility reader without real services. Three connections share that bus: services_ owns
 * org.a11y.Bus and org.a11y.atspi.Registry and answers launcher and registry calls, application_
 * plays one accessible application whose tree and cache the test sets, and elsewhere_ only emits
 * signals from a different sender. A message filter catches incoming method calls and answers them
 * from state that the setters change under mutex_, since GDBus runs filters on its worker thread.
 * Replies can be withheld to mimic a hung app, and tests read back event registrations and
 * per-member call counts.
 */
#include "tests/support/AtspiDesktop.h"

#include <algorithm>
#include <cstring>

namespace glowmark::testing {

namespace {

constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

// Asks the bus daemon for `name`. Any reply counts as success whatever reply code it carries; only
// a failed call returns false. The error, if any, is freed by its handle.
bool ownName(GDBusConnection* connection, const char* name) {
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 4U), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw));
  GErrorHandle error(raw);
  return reply != nullptr;
}

// Broadcasts PropertiesChanged for org.a11y.Status on /org/a11y/bus, with IsEnabled as the only
// changed property and an empty invalidated list.
void announceEnabled(GDBusConnection* connection, bool enabled) {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "IsEnabled", g_variant_new_boolean(enabled));
  g_dbus_connection_emit_signal(connection, nullptr, "/org/a11y/bus", propertiesInterface,
                                "PropertiesChanged",
                                g_variant_new("(sa{sv}as)", "org.a11y.Status", &changed, nullptr), nullptr);
}

// Splits a 64-bit state set into two 32-bit words, low word first: states (1<<33)|1 gives [1, 2].
GVariant* stateWords(std::uint64_t states) {
  GVariantBuilder words;
  g_variant_builder_init(&words, G_VARIANT_TYPE("au"));
  g_variant_builder_add(&words, "u", static_cast<guint32>(states & 0xffffffffU));
  g_variant_builder_add(&words, "u", static_cast<guint32>(states >> 32));
  return g_variant_builder_end(&words);
}

// Null-safe comparison, since GDBus gives null for a message's path, interface or member when the
// message has none.
bool is(const char* text, const char* expected) {
  return text != nullptr && std::strcmp(text, expected) == 0;
}

}  // namespace

// If the bus is not running, every connection stays null and each later call that needs one
// returns early. Filters are installed before the names are owned, so every call addressed to
// those names passes through them. When either name cannot be owned, services_ is dropped and the
// fake offers no launcher or registry.
AtspiDesktop::AtspiDesktop() {
  if (!bus_.running()) return;
  services_ = bus_.connect();
  application_ = bus_.connect();
  elsewhere_ = bus_.connect();
  if (!services_ || !application_ || !elsewhere_) return;
  servicesFilter_ = g_dbus_connection_add_filter(services_.get(), filter, this, nullptr);
  applicationFilter_ = g_dbus_connection_add_filter(application_.get(), filter, this, nullptr);
  if (!ownName(services_.get(), "org.a11y.Bus") || !ownName(services_.get(), "org.a11y.atspi.Registry")) {
    services_.reset();
  }
  // The root node exists from the start, so calls on the root path are answered before any
  // setTree.
  tree_[root].role = 75;
}

AtspiDesktop::~AtspiDesktop() {
  // Closed first, so no call reaches a filter while it is being removed.
  for (GDBusConnection* connection : {services_.get(), application_.get()}) {
    if (connection != nullptr) g_dbus_connection_close_sync(connection, nullptr, nullptr);
  }
  if (servicesFilter_ != 0) g_dbus_connection_remove_filter(services_.get(), servicesFilter_);
  if (applicationFilter_ != 0) g_dbus_connection_remove_filter(application_.get(), applicationFilter_);
  // Calls withheld by silence are released without ever being answered.
  for (GDBusMessage* message : unanswered_) g_object_unref(message);
}

// Unique bus name of the application connection; GetChildren replies and cache items name it as
// the owner of every node. Empty without a bus.
std::string AtspiDesktop::applicationName() const {
  return application_ ? g_dbus_connection_get_unique_name(application_.get()) : "";
}

// The lock covers only the store. The broadcast and flush run outside it, and the flush makes sure
// the signal has left before the test continues.
void AtspiDesktop::setEnabled(bool enabled) {
  {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
  }
  if (!services_) return;
  announceEnabled(services_.get(), enabled);
  g_dbus_connection_flush_sync(services_.get(), nullptr, nullptr);
}

// Lets a test make the launcher vanish and come back: releasing org.a11y.Bus shows an owner change
// on the bus while the registry name stays owned. True when the daemon replied.
bool AtspiDesktop::setLauncherRunning(bool running) {
  if (!services_) return false;
  if (running) return ownName(services_.get(), "org.a11y.Bus");
  GError* raw = nullptr;
  GVariantPtr reply(
      g_dbus_connection_call_sync(services_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", "org.a11y.Bus"),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw));
  GErrorHandle error(raw);
  return reply != nullptr;
}

bool AtspiDesktop::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

// With the address withheld, GetAddress answers with an empty string instead of failing.
void AtspiDesktop::setAddressOffered(bool offered) {
  std::lock_guard lock(mutex_);
  addressOffered_ = offered;
}

void AtspiDesktop::setTree(std::map<std::string, Node> tree) {
  std::lock_guard lock(mutex_);
  tree_ = std::move(tree);
  // Every change to the tree or the cache mode drops items_, so the next GetItems builds a fresh
  // reply.
  items_.reset();
}

void AtspiDesktop::setName(const std::string& path, const std::string& name) {
  std::lock_guard lock(mutex_);
  // operator[] adds a node at `path` if none exists yet.
  tree_[path].name = name;
  items_.reset();
}

void AtspiDesktop::setCache(Cache cache) {
  std::lock_guard lock(mutex_);
  cache_ = cache;
  items_.reset();
}

// A canned GetItems reply that takes precedence over the built one, even under Cache::none; null
// goes back to the built reply. g_variant_ref_sink takes ownership of a floating value.
void AtspiDesktop::setCacheReply(GVariant* reply) {
  std::lock_guard lock(mutex_);
  cacheReply_.reset(reply != nullptr ? g_variant_ref_sink(reply) : nullptr);
}

// When set, the application connection holds every call unanswered. setSilentAt does this only for
// calls at one path, and an empty path turns it off.
void AtspiDesktop::setSilent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}

void AtspiDesktop::setSilentAt(const std::string& path) {
  std::lock_guard lock(mutex_);
  silentPath_ = path;
}

// One "sender event" string for each registration still held, in registration order; repeated
// registrations stay separate.
std::vector<std::string> AtspiDesktop::registrations() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> result;
  for (const auto& [sender, event] : registrations_) result.push_back(sender + " " + event);
  return result;
}

// Counts by member name. Calls answered by the services connection carry a "registry:" prefix, so
// GetChildren on the registry root counts as "registry:GetChildren" and on the app as
// "GetChildren". Withheld calls are counted too.
int AtspiDesktop::calls(const std::string& member) const {
  std::lock_guard lock(mutex_);
  const auto found = calls_.find(member);
  return found == calls_.end() ? 0 : found->second;
}

// Emits from the application connection, so the sender is the app's unique name. The body is
// detail, detail1, a second integer 0, a variant holding int32 0 and an empty property map; it is
// flushed before returning.
void AtspiDesktop::emit(const char* path, const char* interface, const char* member, const char* detail,
                        int detail1) {
  g_dbus_connection_emit_signal(
      application_.get(), nullptr, path, interface, member,
      g_variant_new("(siiva{sv})", detail, detail1, 0, g_variant_new_int32(0), nullptr), nullptr);
  g_dbus_connection_flush_sync(application_.get(), nullptr, nullptr);
}

// Same body from a third connection, so the sender is not the application; detail1 is always 0
// here.
void AtspiDesktop::emitFromElsewhere(const char* path, const char* interface, const char* member,
                                     const char* detail) {
  g_dbus_connection_emit_signal(elsewhere_.get(), nullptr, path, interface, member,
                                g_variant_new("(siiva{sv})", detail, 0, 0, g_variant_new_int32(0), nullptr),
                                nullptr);
  g_dbus_connection_flush_sync(elsewhere_.get(), nullptr, nullptr);
}

GDBusMessage* AtspiDesktop::filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                   gpointer data) {
  // Outgoing messages, replies and signals pass on untouched.
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  auto* self = static_cast<AtspiDesktop*>(data);
  // The filter owns `message`; answer either returns a reply or keeps the message.
  GDBusMessage* reply = self->answer(connection, message);
  if (reply == nullptr) return nullptr;  // kept unanswered; the desktop owns the call now
  g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
  // Returning null after dropping the message keeps GDBus from dispatching the call as well, so it
  // is answered once.
  g_object_unref(message);
  return nullptr;
}

GDBusMessage* AtspiDesktop::answer(GDBusConnection* connection, GDBusMessage* message) {
  // elsewhere_ has no filter, so only the other two connections reach here.
  if (connection == application_.get()) return answerApplication(message);
  return answerServices(message);
}

GDBusMessage* AtspiDesktop::answerServices(GDBusMessage* message) {
  const char* path = g_dbus_message_get_path(message);
  const char* interface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  const char* sender = g_dbus_message_get_sender(message);
  GVariant* body = g_dbus_message_get_body(message);
  // The lock stays held for the whole answer, including the signals it emits.
  std::lock_guard lock(mutex_);
  ++calls_[std::string("registry:") + (member != nullptr ? member : "")];
  GVariant* result = nullptr;
  if (is(path, "/org/a11y/bus") && is(member, "GetAddress")) {
    // The accessibility bus offered is this same bus, so a reader connecting to it meets the
    // registry and the application here.
    result = g_variant_new("(s)", addressOffered_ ? bus_.address().c_str() : "");
  } else if (is(path, "/org/a11y/bus") && is(interface, propertiesInterface) && is(member, "Get") &&
             body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)"))) {
    const char* name = nullptr;
    // The interface argument is ignored. Only IsEnabled is known; any other name leaves result
    // null and ends in UnknownMethod.
    g_variant_get(body, "(&s&s)", nullptr, &name);
    if (is(name, "IsEnabled")) result = g_variant_new("(v)", g_variant_new_boolean(enabled_));
  } else if (is(path, "/org/a11y/bus") && is(interface, propertiesInterface) && is(member, "Set") &&
             body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(ssv)"))) {
    const char* name = nullptr;
    GVariant* raw = nullptr;
    g_variant_get(body, "(&s&sv)", nullptr, &name, &raw);
    GVariantPtr value(raw);
    // A Set with a non-boolean value, or of another property, falls through to the error below.
    if (is(name, "IsEnabled") && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) {
      enabled_ = g_variant_get_boolean(value.get());
      // The change is broadcast while the lock is held, then acknowledged with an empty reply.
      announceEnabled(services_.get(), enabled_);
      result = g_variant_new("()");
    }
  } else if (is(path, root) && is(member, "GetChildren")) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("a(so)"));
    // The registry root has exactly one child: the application's root object.
    g_variant_builder_add(&children, "(so)", g_dbus_connection_get_unique_name(application_.get()), root);
    result = g_variant_new("(a(so))", &children);
  } else if (is(path, "/org/a11y/atspi/registry") && is(member, "RegisterEvent") && body != nullptr &&
             g_variant_n_children(body) >= 1) {
    // Only the first argument is read, so extra arguments are accepted; a repeated registration is
    // stored again.
    GVariantPtr event(g_variant_get_child_value(body, 0));
    if (g_variant_is_of_type(event.get(), G_VARIANT_TYPE_STRING)) {
      registrations_.emplace_back(sender, g_variant_get_string(event.get(), nullptr));
      // As the registry does, so that apps (and tests) hear of the change.
      g_dbus_connection_emit_signal(services_.get(), nullptr, "/org/a11y/atspi/registry",
                                    "org.a11y.atspi.Registry", "EventListenerRegistered",
                                    g_variant_new("(ss)", sender, registrations_.back().second.c_str()),
                                    nullptr);
      result = g_variant_new("()");
    }
  } else if (is(path, "/org/a11y/atspi/registry") && is(member, "DeregisterEvent") && body != nullptr &&
             g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
    const char* event = nullptr;
    g_variant_get(body, "(&s)", &event);
    // Removes every matching entry, duplicates included, and still replies and announces when
    // nothing matched.
    std::erase_if(registrations_,
                  [&](const auto& entry) { return entry.first == sender && entry.second == event; });
    g_dbus_connection_emit_signal(services_.get(), nullptr, "/org/a11y/atspi/registry",
                                  "org.a11y.atspi.Registry", "EventListenerDeregistered",
                                  g_variant_new("(ss)", sender, event), nullptr);
    result = g_variant_new("()");
  }
  if (result == nullptr) {
    // Anything unmatched, including a Get or Set of an unknown property, gets UnknownMethod.
    return g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.UnknownMethod", "not here");
  }
  GDBusMessage* reply = g_dbus_message_new_method_reply(message);
  g_dbus_message_set_body(reply, result);
  return reply;
}

// Builds the GetItems reply from tree_ under the caller's lock. Each node takes as its parent the
// first node, in path order, that lists it; a root without a parent points to the registry, and
// other orphans point to a null reference. Cache::current sends the index in the parent and the
// child count, and the other layout sends the child list itself.
GVariant* AtspiDesktop::cacheItems() const {
  const std::string app = g_dbus_connection_get_unique_name(application_.get());
  std::map<std::string, std::pair<std::string, int>> parents;
  for (const auto& [path, node] : tree_) {
    for (std::size_t index = 0; index < node.children.size(); ++index) {
      // try_emplace keeps the first parent found. tree_ is ordered by path, so if "/a" and "/b"
      // both list "/c", "/c" gets "/a".
      parents.try_emplace(node.children[index], path, static_cast<int>(index));
    }
  }
  const bool current = cache_ == Cache::current;
  GVariantBuilder items;
  g_variant_builder_init(&items, current ? G_VARIANT_TYPE("a((so)(so)(so)iiassusau)")
                                         : G_VARIANT_TYPE("a((so)(so)(so)a(so)assusau)"));
  for (const auto& [path, node] : tree_) {
    const auto parent = parents.find(path);
    GVariant* parentReference = parent != parents.end()
                                    ? g_variant_new("(so)", app.c_str(), parent->second.first.c_str())
                                : path == root ? g_variant_new("(so)", "org.a11y.atspi.Registry", root)
                                               : g_variant_new("(so)", "", "/org/a11y/atspi/null");
    const char* interfaces[] = {"org.a11y.atspi.Accessible", nullptr};
    // A name of the other kind appears in the cache as an empty string, while a Get of Name
    // returns it as an int32.
    const std::string name = node.nameOfOtherKind ? "" : node.name;
    if (current) {
      // @(so) takes the prebuilt parent value and ^as the null-ended interface list; -1 is the
      // index of a node without a parent.
      g_variant_builder_add(&items, "((so)(so)@(so)ii^assus@au)", app.c_str(), path.c_str(), app.c_str(),
                            root, parentReference, parent != parents.end() ? parent->second.second : -1,
                            static_cast<int>(node.children.size()), interfaces, name.c_str(), node.role,
                            node.description.c_str(), stateWords(node.states));
    } else {
      GVariantBuilder children;
      g_variant_builder_init(&children, G_VARIANT_TYPE("a(so)"));
      // Children are listed even when no node exists at their path.
      for (const std::string& child : node.children)
        g_variant_builder_add(&children, "(so)", app.c_str(), child.c_str());
      g_variant_builder_add(&items, "((so)(so)@(so)a(so)^assus@au)", app.c_str(), path.c_str(), app.c_str(),
                            root, parentReference, &children, interfaces, name.c_str(), node.role,
                            node.description.c_str(), stateWords(node.states));
    }
  }
  return current ? g_variant_new("(a((so)(so)(so)iiassusau))", &items)
                 : g_variant_new("(a((so)(so)(so)a(so)assusau))", &items);
}

// Calls are counted and, when silent, held before the path is looked up, so even calls at unknown
// paths can be withheld.
GDBusMessage* AtspiDesktop::answerApplication(GDBusMessage* message) {
  const char* path = g_dbus_message_get_path(message);
  const char* interface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  GVariant* body = g_dbus_message_get_body(message);
  std::lock_guard lock(mutex_);
  ++calls_[member != nullptr ? member : ""];
  if (silent_ || (!silentPath_.empty() && is(path, silentPath_.c_str()))) {
    unanswered_.push_back(message);
    return nullptr;
  }
  const auto error = [message](const char* name) {
    return g_dbus_message_new_method_error(message, name, "%s", name);
  };
  GVariant* result = nullptr;
  if (is(path, "/org/a11y/atspi/cache") && is(member, "GetItems")) {
    // Without a cache and without a canned reply, the app answers like one that has no cache
    // interface.
    if (!cacheReply_ && cache_ == Cache::none) return error("org.freedesktop.DBus.Error.UnknownMethod");
    // Built once per tree, as an app keeps its cache, so that benchmarks measure the reader.
    if (!items_) items_.reset(g_variant_ref_sink(cacheItems()));
    // An extra reference, so the kept value survives the reply taking its own.
    result = g_variant_ref(cacheReply_ ? cacheReply_.get() : items_.get());
  } else {
    // Every other member needs a known path. The members below are matched by name alone, without
    // checking their interface.
    const auto found = path != nullptr ? tree_.find(path) : tree_.end();
    if (found == tree_.end()) return error("org.freedesktop.DBus.Error.UnknownObject");
    const Node& node = found->second;
    if (is(member, "GetChildren")) {
      GVariantBuilder children;
      g_variant_builder_init(&children, G_VARIANT_TYPE("a(so)"));
      for (const std::string& child : node.children) {
        g_variant_builder_add(&children, "(so)", g_dbus_connection_get_unique_name(application_.get()),
                              child.c_str());
      }
      result = g_variant_new("(a(so))", &children);
    } else if (is(member, "GetRole")) {
      result = g_variant_new("(u)", node.role);
    } else if (is(member, "GetState")) {
      result = g_variant_new("(@au)", stateWords(node.states));
    } else if (is(interface, propertiesInterface) && is(member, "Get") && body != nullptr &&
               g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)"))) {
      const char* name = nullptr;
      g_variant_get(body, "(&s&s)", nullptr, &name);
      if (is(name, "Name")) {
        // A node whose name is of the other kind answers with an int32 rather than a string.
        result = g_variant_new(
            "(v)", node.nameOfOtherKind ? g_variant_new_int32(7) : g_variant_new_string(node.name.c_str()));
      } else if (is(name, "Description")) {
        result = g_variant_new("(v)", g_variant_new_string(node.description.c_str()));
      } else if (is(name, "HelpText") && node.helpText) {
        result = g_variant_new("(v)", g_variant_new_string(node.helpText->c_str()));
      } else {
        return error("org.freedesktop.DBus.Error.UnknownProperty");
      }
    }
  }
  // Known paths with unmatched members end up here.
  if (result == nullptr) return error("org.freedesktop.DBus.Error.UnknownMethod");
  GDBusMessage* reply = g_dbus_message_new_method_reply(message);
  g_dbus_message_set_body(reply, result);
  return reply;
}

}  // namespace glowmark::testing
