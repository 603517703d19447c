/*
 * Starts and tears down a real accessibility stack for end-to-end tests, and drives a Python test
 * window inside it. The AccessibleSession constructor brings services up in a fixed order, each
 * needing the one before: the private session bus, Xvfb (whose display number goes into every
 * later environment), the at-spi bus launcher on the session bus, then the registry daemon pointed
 * at the accessibility bus the launcher reports. The first failure stops the sequence and leaves a
 * message in problem_. Every started pid is recorded and ended in reverse order on destruction,
 * and waits re-check D-Bus state inside the main loop, woken by a signal subscription.
 */
#include "tests/support/AccessibleSession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tests/support/FileContents.h"
#include "tests/support/IsolatedEnvironment.h"
#include "tests/support/RunMainLoop.h"
#include "tests/support/SpawnVectors.h"

namespace glowmark::testing {

namespace {

// Applies separately to each step, so every service start and every bus name gets this much time
// of its own, not a share of a total.
constexpr auto startLimit = std::chrono::seconds(20);

// Milliseconds left until `deadline`, as a poll timeout. A past deadline gives 0 and never a
// negative value, because poll treats a negative timeout as waiting forever; for example, 30 ms
// overdue yields 0 and poll returns at once.
int remaining(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads from `fd` until `text` holds a whole line, at most until `deadline`.
bool readUntilLine(int fd, std::string& text, std::chrono::steady_clock::time_point deadline) {
  // Returns at once when `text` already holds a newline, so leftover lines from an earlier read
  // are served without touching `fd`. One read may append several lines; callers keep whatever
  // follows the first.
  while (text.find('\n') == std::string::npos) {
    pollfd readable{fd, POLLIN, 0};
    const int polled = ::poll(&readable, 1, remaining(deadline));
    // A signal interrupting poll is not a timeout; the loop retries with the time still left.
    if (polled < 0 && errno == EINTR) continue;
    // 0 means the deadline passed; a negative value is any other poll failure.
    if (polled <= 0) return false;
    char buffer[512];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // 0 is end of file: every writer has closed, for example because the child died, so no line
    // can come.
    if (got <= 0) return false;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

// Ends a child: `signal` first, then SIGKILL if it is still there after `limit`.
void endChild(pid_t pid, int signal, std::chrono::milliseconds limit) {
  // A failed spawn leaves -1; kill with -1 would signal every process the caller may signal, so
  // non-positive pids are never passed on.
  if (pid <= 0) return;
  // Opened before the signal, so the descriptor refers to this process even if it exits at once;
  // it turns readable when the process ends. If it cannot be opened, the wait is skipped and the
  // check below kills the child if it is still alive.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Signal 0 sends nothing: the child only gets `limit` to end by itself, as ChatApp's destructor
  // uses it.
  if (signal != 0) ::kill(pid, signal);
  if (pidfd >= 0) {
    pollfd ended{pidfd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The poll result is not needed: either the child ended or the time ran out, and waitpid below
    // tells which.
    while (::poll(&ended, 1, remaining(deadline)) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
  }
  // WNOHANG reaps a child that has ended and returns 0 for one still running. Only a running child
  // gets SIGKILL and a blocking wait, so no zombie is left either way.
  if (::waitpid(pid, nullptr, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

// Synchronous call with a 5 s timeout. NO_AUTO_START keeps the bus from starting a service to
// answer, so a name only counts once a process started by the test owns it. Errors are dropped:
// any failure, including a reply of a type other than `type`, gives a null pointer, and a null
// `type` accepts any reply.
GVariantPtr callSync(GDBusConnection* connection, const char* destination, const char* path,
                     const char* interface, const char* method, GVariant* parameters, const char* type) {
  return GVariantPtr(g_dbus_connection_call_sync(connection, destination, path, interface, method, parameters,
                                                 type != nullptr ? G_VARIANT_TYPE(type) : nullptr,
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr));
}

// Wakes the main loop on every signal that matches, so that a wait re-checks its condition.
class Wakeup {
 public:
  // Subscribes to `member` of `interface` from any sender and object path, narrowed to signals
  // whose first argument is `arg0` when that is not null.
  Wakeup(GDBusConnection* connection, const char* interface, const char* member, const char* arg0)
      : connection_(connection),
        id_(g_dbus_connection_signal_subscribe(connection, nullptr, interface, member, nullptr, arg0,
                                               G_DBUS_SIGNAL_FLAGS_NONE, ignore, nullptr, nullptr)) {}
  ~Wakeup() { g_dbus_connection_signal_unsubscribe(connection_, id_); }
  // Not copyable, since two copies would both unsubscribe the same id.
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

 private:
  // Receiving the signal is what wakes the loop; its content does not matter.
  static void ignore(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                     gpointer) {}

  GDBusConnection* connection_;
  guint id_;
};

}  // namespace

// Each failure sets problem_ and returns, leaving later members empty; children already started
// are still ended by the destructor.
AccessibleSession::AccessibleSession() {
  const std::filesystem::path& home = folder_.path();
  // Becomes XDG_RUNTIME_DIR, which the XDG base directory rules require to be private to its
  // owner, hence 0700.
  std::filesystem::create_directories(home / "run");
  ::chmod((home / "run").c_str(), 0700);
  // XDG_DATA_DIRS points at home/share, so the session's desktop files belong in this applications
  // folder.
  std::filesystem::create_directories(home / "share" / "applications");
  switchOffTerminalChats(home);
  if (!bus_.running()) {
    problem_ = "no session bus";
    return;
  }
  session_ = bus_.connect();

  // O_CLOEXEC keeps both ends out of every other child; spawn duplicates the write end onto fd 3
  // of Xvfb alone, and dup2 clears that flag on the copy.
  int displayPipe[2];
  if (::pipe2(displayPipe, O_CLOEXEC) != 0) {
    problem_ = "no pipe";
    return;
  }
  // Xvfb writes the number of the display it found free once it accepts clients.
  const pid_t xvfb = spawn("Xvfb", {"-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                           environment(), displayPipe[1]);
  ::close(displayPipe[1]);
  std::string number;
  // The parent has already closed its copy of the write end, so an Xvfb that exits without writing
  // gives end of file here rather than a 20 s wait.
  const bool shown =
      xvfb > 0 && readUntilLine(displayPipe[0], number, std::chrono::steady_clock::now() + startLimit);
  ::close(displayPipe[0]);
  if (!shown) {
    problem_ = "Xvfb did not start: " + fileContents(home / "Xvfb.log");
    return;
  }
  // Only the first line counts: "99\n" gives display_ ":99". From here on environment() includes
  // DISPLAY, which Xvfb itself was started without.
  display_ = ":" + number.substr(0, number.find('\n'));

  // Success means the launcher's name org.a11y.Bus has appeared on the session bus, not merely
  // that a process is running.
  if (spawn("/usr/libexec/at-spi-bus-launcher", {"--launch-immediately", "--a11y=1"}, environment()) <= 0 ||
      !waitForName(session_.get(), "org.a11y.Bus")) {
    problem_ =
        "the accessibility bus launcher did not start: " + fileContents(home / "at-spi-bus-launcher.log");
    return;
  }
  // The accessibility bus is reachable only through the address the launcher hands out.
  GVariantPtr address =
      callSync(session_.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)");
  if (!address) {
    problem_ = "the launcher gave no accessibility bus";
    return;
  }
  const char* text = nullptr;
  // &s borrows the string from `address`; it is copied into accessibilityAddress_ while `address`
  // is still alive.
  g_variant_get(address.get(), "(&s)", &text);
  accessibilityAddress_ = text;
  // A bus-client connection that authenticates and registers with the bus, so it gets a unique
  // name and can call the bus daemon. A null result is caught by the registry check below.
  accessibility_.reset(g_dbus_connection_new_for_address_sync(
      accessibilityAddress_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr));
  std::vector<std::string> registryEnvironment = environment();
  // The registry finds the accessibility bus through this variable rather than through the session
  // bus.
  registryEnvironment.push_back("AT_SPI_BUS_ADDRESS=" + accessibilityAddress_);
  // Short-circuit order: without an accessibility connection the registry is never spawned.
  if (!accessibility_ || spawn("/usr/libexec/at-spi2-registryd", {}, registryEnvironment) <= 0 ||
      !waitForName(accessibility_.get(), "org.a11y.atspi.Registry")) {
    problem_ = "the accessibility registry did not start: " + fileContents(home / "at-spi2-registryd.log");
  }
}

// Connections are dropped before the services behind them are stopped. Children end in reverse
// start order (registry, launcher, Xvfb); the bus_ daemon and then the folder holding the logs are
// destroyed after this body, as members in reverse declaration order.
AccessibleSession::~AccessibleSession() {
  accessibility_.reset();
  session_.reset();
  // The launcher takes its accessibility bus with it; the registry leaves with that bus.
  for (auto child = children_.rbegin(); child != children_.rend(); ++child) {
    endChild(*child, SIGTERM, std::chrono::seconds(5));
  }
}

// Every path points into the test folder, so nothing reads or writes the user's real home,
// settings or runtime folder. Settings stay in memory, and the system bus address names a socket
// under home that this code never creates. DISPLAY is added only once Xvfb has reported its
// number.
std::vector<std::string> AccessibleSession::environment() const {
  const std::string home = folder_.path().string();
  std::vector<std::string> entries = {
      "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "XDG_DATA_HOME=" + home + "/.local/share",
      "XDG_CACHE_HOME=" + home + "/.cache", "XDG_RUNTIME_DIR=" + home + "/run",
      "XDG_DATA_DIRS=" + home + "/share", "GSETTINGS_BACKEND=memory",
      // The launcher reads the desktop's accessibility setting from the
      // system's schemas, which the private data folders leave out.
      "GSETTINGS_SCHEMA_DIR=/usr/share/glib-2.0/schemas", "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(),
      "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + home + "/no-system-bus", "LANG=C.UTF-8", "TZ=UTC"};
  if (!display_.empty()) entries.push_back("DISPLAY=" + display_);
  return entries;
}

// Starts `program` by PATH lookup with the given arguments and a complete environment, and records
// its pid for the destructor. When `outputFd` is set, that descriptor becomes fd 3 in the child.
pid_t AccessibleSession::spawn(const std::string& program, const std::vector<std::string>& arguments,
                               const std::vector<std::string>& environment, int outputFd) {
  SpawnVectors vectors(program, arguments, environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outputFd >= 0) posix_spawn_file_actions_adddup2(&actions, outputFd, 3);
  // The services' own chatter goes to a log in the test's folder.
  const std::string log =
      (folder_.path() / (std::filesystem::path(program).filename().string() + ".log")).string();
  // Stdout and stderr both go to "<program file name>.log" in home, opened for appending; the
  // constructor quotes these logs in problem_.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawnp searches the caller's PATH, not the one in `environment`. Any non-zero result is
  // mapped to -1.
  if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, vectors.argv(), vectors.envp()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // Only real children are recorded, so the destructor never receives -1.
  if (pid > 0) children_.push_back(pid);
  return pid;
}

// Subscribes before the first check, so an owner that appears between a check and the wait still
// wakes the loop. Waits at most startLimit.
bool AccessibleSession::waitForName(GDBusConnection* connection, const char* name) {
  const Wakeup wakeup(connection, "org.freedesktop.DBus", "NameOwnerChanged", name);
  return runMainLoopUntil(
      [&] {
        GVariantPtr owned =
            callSync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "NameHasOwner", g_variant_new("(s)", name), "(b)");
        // A failed call counts as not owned, so the loop keeps checking until the limit.
        gboolean has = FALSE;
        if (owned) g_variant_get(owned.get(), "(b)", &has);
        return has == TRUE;
      },
      startLimit);
}

bool AccessibleSession::waitUntilEnabled(bool enabled) {
  // The launcher announces each change of the switch.
  const Wakeup wakeup(session_.get(), "org.freedesktop.DBus.Properties", "PropertiesChanged",
                      "org.a11y.Status");
  // A switch that cannot be read gives nullopt, which never equals `enabled`, so the wait goes on.
  return runMainLoopUntil([&] { return this->enabled() == enabled; });
}

// True when the launcher replies without error.
bool AccessibleSession::setEnabled(bool enabled) {
  return callSync(session_.get(), "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                  g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(enabled)),
                  nullptr) != nullptr;
}

std::optional<bool> AccessibleSession::enabled() {
  GVariantPtr reply =
      callSync(session_.get(), "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
               g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), "(v)");
  if (!reply) return std::nullopt;
  GVariant* raw = nullptr;
  // The v form hands back a new reference, which `value` releases.
  g_variant_get(reply.get(), "(v)", &raw);
  GVariantPtr value(raw);
  // A value of any other type reads as unknown rather than false.
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
  return g_variant_get_boolean(value.get()) == TRUE;
}

// Asks the registry root for its children, each a bus name and object path on the accessibility
// bus, then asks that bus's daemon for each name's process id. Children whose pid query fails are
// left out, so the list can be shorter than the registry's.
std::vector<pid_t> AccessibleSession::registeredApplications() {
  std::vector<pid_t> pids;
  if (!accessibility_) return pids;
  GVariantPtr children =
      callSync(accessibility_.get(), "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
               "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))");
  if (!children) return pids;
  GVariantIter* iterator = nullptr;
  g_variant_get(children.get(), "(a(so))", &iterator);
  const char* name = nullptr;
  const char* path = nullptr;
  // &s and &o borrow from `children`, which outlives the loop.
  while (g_variant_iter_next(iterator, "(&s&o)", &name, &path)) {
    GVariantPtr pid =
        callSync(accessibility_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                 "org.freedesktop.DBus", "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
    guint32 value = 0;
    if (pid) g_variant_get(pid.get(), "(u)", &value);
    if (pid) pids.push_back(static_cast<pid_t>(value));
  }
  g_variant_iter_free(iterator);
  return pids;
}

// Returns false at once when the accessibility connection never came up.
bool AccessibleSession::waitForApplication(pid_t pid, std::chrono::milliseconds limit) {
  if (!accessibility_) return false;
  // The registry announces each application it embeds as a new child of its root.
  const Wakeup wakeup(accessibility_.get(), "org.a11y.atspi.Event.Object", "ChildrenChanged", nullptr);
  return runMainLoopUntil(
      [&] {
        const std::vector<pid_t> pids = registeredApplications();
        return std::find(pids.begin(), pids.end(), pid) != pids.end();
      },
      limit);
}

// Two pipes: commands go to the window's stdin, and its replies come back on its stdout. On a pipe
// failure pid_ stays -1 and ready_ stays false.
ChatApp::ChatApp(AccessibleSession& session) {
  int input[2];
  int output[2];
  if (::pipe2(input, O_CLOEXEC) != 0) return;
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    return;
  }
  std::vector<std::string> environment = session.environment();
  // GIO_LAUNCHED_DESKTOP_FILE names com.openai.chat's desktop file in the session's applications
  // folder, the id the window poses as.
  environment.push_back("GIO_LAUNCHED_DESKTOP_FILE=" +
                        (session.home() / "share" / "applications" / "com.openai.chat.desktop").string());
  // Debian's own interpreter, which has the GObject introspection bindings.
  SpawnVectors vectors("/usr/bin/python3", {GLOWMARK_SOURCE_DIR "/tests/e2e/chat_app.py"}, environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  if (posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, vectors.argv(), vectors.envp()) != 0)
    pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  // The parent keeps only its own ends. Since the child's ends are closed here, closing input_
  // gives the window end of file, and the window's exit gives readUntilLine end of file.
  input_ = input[1];
  output_ = output[0];
  // Ready only once the window prints "ready" within 30 s and then shows up in the registry within
  // waitForApplication's default 20 s.
  ready_ = pid_ > 0 && readLine("ready", std::chrono::seconds(30)) && session.waitForApplication(pid_);
}

ChatApp::~ChatApp() {
  // Without input the window closes by itself.
  if (input_ >= 0) ::close(input_);
  // No signal is sent: the window gets 5 s to close on its own before SIGKILL. Output is closed
  // only afterwards, so its last writes still have a reader.
  endChild(pid_, 0, std::chrono::seconds(5));
  if (output_ >= 0) ::close(output_);
}

bool ChatApp::command(const std::string& line) {
  const std::string text = line + "\n";
  // A short write counts as a failure.
  if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
  // The command name is the text before the first '|' or space. For example, "set|label" waits for
  // "done set", and a line with neither character uses the whole line.
  const std::string name = line.substr(0, line.find_first_of("| "));
  return readLine("done " + name, std::chrono::seconds(20));
}

// Reads lines until one equals `expected` and drops the others; text after it stays in buffered_
// for the next call. One deadline covers every line read.
bool ChatApp::readLine(const std::string& expected, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (!readUntilLine(output_, buffered_, deadline)) return false;
    const std::size_t end = buffered_.find('\n');
    const std::string line = buffered_.substr(0, end);
    buffered_.erase(0, end + 1);
    if (line == expected) return true;
  }
}

}  // namespace glowmark::testing
