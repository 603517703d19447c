/*
 * Runs a private dbus-daemon and talks to it through GDBus. start writes a session-bus
 * configuration into the daemon's folder, spawns dbus-daemon with its stdout on a pipe and keeps
 * the first line it prints as the bus address; stop and restart end it with SIGTERM and reap it.
 * Calls, signal recording and the test watcher all complete on the main context, so results appear
 * only while runMainLoopUntil turns the loop.
 */
#include "tests/support/DbusDaemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

extern char** environ;

namespace glowmark::testing {

namespace {

constexpr const char* watcherXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

GDBusInterfaceInfo* watcherInterface() {
  // Parsed once on first use and kept for the whole process, so the interface info stays valid for
  // every registration.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcherXml, nullptr);
  return g_dbus_node_info_lookup_interface(node, "org.kde.StatusNotifierWatcher");
}

// Reads the daemon's address line from its pipe, waiting at most `timeout`.
std::string readAddress(int fd, std::chrono::milliseconds timeout) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (text.find('\n') == std::string::npos) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The deadline covers the whole wait, so repeated short polls cannot stretch it past
    // `timeout`.
    if (left.count() <= 0) return {};
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    ssize_t got = read(fd, buffer, sizeof buffer);
    // End of file (the daemon exited) or a read error gives an empty address, which running()
    // reports as not running.
    if (got <= 0) return {};
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text.substr(0, text.find('\n'));
}

}  // namespace

DbusDaemon::DbusDaemon(Socket socket) : socket_(socket) {
  start();
}

void DbusDaemon::start() {
  std::filesystem::path config = folder_.path() / "bus.conf";
  {
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>"
        << (socket_ == Socket::fixed ? "unix:path=" + (folder_.path() / "bus").string()
                                     : "unix:dir=" + folder_.path().string())
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           // As a desktop's session bus allows (its session.conf): the daemon's own default of 128
           // pending calls per connection would turn a flood away before it reaches the program.
           "  <limit name=\"max_replies_per_connection\">50000</limit>\n"
           "</busconfig>\n";
  }
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The daemon's stdout becomes the pipe's write end; dup2 clears close-on-exec on the copy, so
  // that descriptor survives the exec.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  std::string configArgument = "--config-file=" + config.string();
  // --print-address=1 writes the address to descriptor 1, the pipe, and --nofork keeps the spawned
  // pid the daemon's own, so stop can signal and reap it.
  const char* argv[] = {"dbus-daemon", configArgument.c_str(), "--print-address=1", "--nofork", nullptr};
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end so the pipe reports end of file once the daemon exits or closes
  // its stdout.
  close(pipeFds[1]);
  if (spawned == 0) {
    pid_ = pid;
    address_ = readAddress(pipeFds[0], std::chrono::seconds(20));
  }
  close(pipeFds[0]);
}

DbusDaemon::~DbusDaemon() {
  stop();
}

void DbusDaemon::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Waits for the exit and reaps it; pid_ = -1 then makes a second stop do nothing.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool DbusDaemon::restart() {
  stop();
  const std::string before = address_;
  // A daemon that died leaves its socket file; the new one binds the same path afresh.
  if (socket_ == Socket::fixed) std::filesystem::remove(folder_.path() / "bus");
  address_.clear();
  start();
  // Addresses carry a per-daemon guid after the first comma, so only the part before it is
  // compared: "unix:path=/tmp/d/bus,guid=11" matches "unix:path=/tmp/d/bus,guid=22". A random
  // socket only has to run.
  return running() && (socket_ != Socket::fixed ||
                       address_.substr(0, address_.find(',')) == before.substr(0, before.find(',')));
}

GObjectPtr<GDBusConnection> DbusDaemon::connect() const {
  if (address_.empty()) return nullptr;
  // Authenticates as a client and registers on the bus with Hello, so the connection has a unique
  // name and can own names.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  return GObjectPtr<GDBusConnection>(
      g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, nullptr));
}

CallOutcome callMethod(GDBusConnection* connection, const std::string& destination, const std::string& path,
                       const std::string& interface, const std::string& method, GVariant* parameters) {
  struct Pending {
    bool done = false;
    CallOutcome outcome;
  } pending;
  // A floating `parameters` value is taken over by the call, so callers can pass g_variant_new
  // results directly.
  g_dbus_connection_call(
      connection, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters, nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 20000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* state = static_cast<Pending*>(data);
        GError* error = nullptr;
        state->outcome.reply.reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
        if (error != nullptr) {
          gchar* name = g_dbus_error_get_remote_error(error);
          // The D-Bus error name when the error came from the peer or the bus, else GLib's message
          // text.
          state->outcome.errorName = name != nullptr ? name : error->message;
          g_free(name);
          g_error_free(error);
        }
        state->done = true;
      },
      &pending);
  // The reply always comes: from the callee, or as a timeout error from GDBus itself.
  runMainLoopUntil([&] { return pending.done; }, std::chrono::seconds(30));
  return std::move(pending.outcome);
}

std::string printed(GVariant* value) {
  if (value == nullptr) return "(null)";
  gchar* text = g_variant_print(value, FALSE);
  std::string result = text;
  g_free(text);
  return result;
}

GVariantPtr readProperty(GDBusConnection* connection, const std::string& destination, const std::string& path,
                         const std::string& interface, const std::string& name) {
  CallOutcome outcome = callMethod(connection, destination, path, "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", interface.c_str(), name.c_str()));
  if (!outcome.ok()) return nullptr;
  GVariant* value = nullptr;
  // The reply is a tuple holding one variant; "(v)" hands out a new reference to the value inside,
  // which GVariantPtr then owns.
  g_variant_get(outcome.reply.get(), "(v)", &value);
  return GVariantPtr(value);
}

SignalRecorder::SignalRecorder(GDBusConnection* connection, const std::string& interface)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))) {
  // Matches every sender, path and member of `interface`; the callback runs on this thread's
  // default main context and keeps a reference to each signal's parameters.
  subscription_ = g_dbus_connection_signal_subscribe(
      connection, nullptr, interface.c_str(), nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* parameters,
         gpointer self) {
        static_cast<SignalRecorder*>(self)->signals_.push_back(
            {name, GVariantPtr(parameters ? g_variant_ref(parameters) : nullptr)});
      },
      this, nullptr);
  // The match rule reaches the bus asynchronously; a round trip to the bus makes sure it is in place
  // before the test makes anything happen. The bus is another process, so a blocking call is safe here.
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

SignalRecorder::~SignalRecorder() {
  g_dbus_connection_signal_unsubscribe(connection_.get(), subscription_);
}

std::size_t SignalRecorder::count(const std::string& name) const {
  std::size_t n = 0;
  for (const Signal& signal : signals_) n += signal.name == name ? 1 : 0;
  return n;
}

std::string SignalRecorder::lastParameters(const std::string& name) const {
  for (auto it = signals_.rbegin(); it != signals_.rend(); ++it) {
    if (it->name == name) return printed(it->parameters.get());
  }
  return "";
}

bool SignalRecorder::waitFor(const std::string& name, std::size_t wanted) {
  // Counts include signals recorded before the call, so waiting for a second signal of a kind
  // after one has arrived needs wanted 2 or a clear() first.
  return runMainLoopUntil([&] { return count(name) >= wanted; });
}

TestWatcher::TestWatcher(const DbusDaemon& bus) : connection_(bus.connect()) {
  // Without a bus connection nothing is registered or owned: owned_ stays false and stop returns
  // at once.
  if (!connection_) return;
  // A tray's watcher runs with its host: it says so when asked.
  static const GDBusInterfaceVTable vtable = {
      &onMethodCall,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
         gpointer) -> GVariant* {
        if (std::string_view(property) == "IsStatusNotifierHostRegistered")
          return g_variant_new_boolean(TRUE);
        return g_variant_new_int32(0);
      },
      nullptr,
      {}};
  // The vtable is static because GDBus uses it for as long as the object stays registered; `this`
  // is the user data of both handlers.
  registration_ = g_dbus_connection_register_object(connection_.get(), "/StatusNotifierWatcher",
                                                    watcherInterface(), &vtable, this, nullptr, nullptr);
  // No flags: the name is neither taken from a current owner nor offered for taking; the acquired
  // and lost handlers keep owned_ in step with the bus.
  name_ = g_bus_own_name_on_connection(
      connection_.get(), "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer self) { static_cast<TestWatcher*>(self)->owned_ = true; },
      [](GDBusConnection*, const gchar*, gpointer self) { static_cast<TestWatcher*>(self)->owned_ = false; },
      this, nullptr);
}

TestWatcher::~TestWatcher() {
  stop();
}

void TestWatcher::stop() {
  if (!connection_) return;
  if (name_ != 0) g_bus_unown_name(name_);
  if (registration_ != 0) g_dbus_connection_unregister_object(connection_.get(), registration_);
  name_ = registration_ = 0;
  owned_ = false;
  g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  // connection_ is null afterwards, so a second stop, as from the destructor, returns at once.
  connection_.reset();
}

bool TestWatcher::waitUntilOwned() {
  return runMainLoopUntil([this] { return owned_; });
}

bool TestWatcher::waitForRegistrations(std::size_t count) {
  return runMainLoopUntil([&] { return registrations_.size() >= count; });
}

void TestWatcher::onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                               gpointer self) {
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    static_cast<TestWatcher*>(self)->registrations_.emplace_back(service);
  }
  // Both methods get an empty reply; RegisterStatusNotifierHost is accepted and not recorded.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace glowmark::testing
