#include "platform/linux/workspace/LinuxWorkspaceNotifications.h"

#include <arpa/inet.h>
#include <glib-unix.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "platform/Diagnostics.h"
#include "platform/linux/handles/GioHandles.h"
#include "platform/linux/workspace/ProgramExecutions.h"

namespace glowmark {

bool isApplicationUnit(std::string_view unit) {
  return unit.starts_with("app-") && (unit.ends_with(".scope") || unit.ends_with(".service"));
}

namespace {

using ProcessKey = std::pair<std::int32_t, Date::rep>;

ProcessKey keyOf(const ApplicationSnapshot& process) {
  return {process.pid, process.launch.time_since_epoch().count()};
}

// An open pidfd and its main-loop source; destroying it stops the source before closing the fd.
class ProcessWatch {
 public:
  ProcessWatch(int fd, GSource* source) : fd_(fd), source_(source) {}
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;
  ~ProcessWatch() {
    source_.reset();
    close(fd_);
  }

 private:
  int fd_;
  SourceHandle source_;
};

// Owns a signal subscription; the callback's data is freed by GDBus once no delivery can come.
class SignalSubscription {
 public:
  SignalSubscription(GDBusConnection* connection, guint id)
      : connection_(G_DBUS_CONNECTION(g_object_ref(connection))), id_(id) {}
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;
  ~SignalSubscription() { g_dbus_connection_signal_unsubscribe(connection_.get(), id_); }

 private:
  GObjectPtr<GDBusConnection> connection_;
  guint id_;
};

// A listen request that names the events wanted (`struct proc_input` in linux/cn_proc.h from kernel 6.6
// on, which Debian 12's headers predate). Kernels before 6.6 ignore a request of this length.
struct ProcessEventsRequest {
  std::uint32_t operation;  // enum proc_cn_mcast_op
  std::uint32_t events;     // enum proc_cn_event: a set of proc_event::what bits
};
static_assert(sizeof(ProcessEventsRequest) == 8);

// Sends a request to the process connector; false when the kernel did not take it.
template <typename Request>
bool sendRequest(int fd, const Request& payload) {
  // A netlink header, the connector's header and the request right after it, unpadded.
  constexpr std::size_t size = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(Request));
  alignas(nlmsghdr) char request[size] = {};
  nlmsghdr header{};
  header.nlmsg_len = size;
  header.nlmsg_type = NLMSG_DONE;
  cn_msg message{};
  message.id.idx = CN_IDX_PROC;
  message.id.val = CN_VAL_PROC;
  message.len = sizeof(Request);
  std::memcpy(request, &header, sizeof header);
  std::memcpy(request + NLMSG_HDRLEN, &message, sizeof message);
  std::memcpy(request + NLMSG_HDRLEN + sizeof message, &payload, sizeof payload);
  return send(fd, request, size, 0) == static_cast<ssize_t>(size);
}

// A socket filter that keeps only the connector's exec events. Whatever the kernel multicasts (every
// fork, exit, uid and comm change of the machine, and every listener's acknowledgements) is dropped
// before it is queued, so it never wakes the program. The program reads nothing else: the
// acknowledgement goes unread, and a queue overflow is reported as the socket's error, not as a message.
// Loads from the packet read big-endian, so the host-order fields are compared with swapped constants.
bool attachExecFilter(int fd) {
  constexpr std::uint32_t type = offsetof(nlmsghdr, nlmsg_type);
  constexpr std::uint32_t index = NLMSG_HDRLEN + offsetof(cn_msg, id) + offsetof(cb_id, idx);
  constexpr std::uint32_t value = NLMSG_HDRLEN + offsetof(cn_msg, id) + offsetof(cb_id, val);
  constexpr std::uint32_t what = NLMSG_HDRLEN + sizeof(cn_msg) + offsetof(proc_event, what);
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, type),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htons(NLMSG_DONE), 0, 7),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, index),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(CN_IDX_PROC), 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, value),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(CN_VAL_PROC), 0, 3),
      // A packet too short for the field ends the filter with 0: dropped.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, what),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXEC), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0;
}

// The kernel's process connector: a netlink socket on which the kernel multicasts process events, and
// its main-loop source. Destroying it stops the source, tells the kernel to stop, and closes it.
class ProcessConnector {
 public:
  ProcessConnector(int fd, GSource* source) : fd_(fd), source_(source) {}
  ProcessConnector(const ProcessConnector&) = delete;
  ProcessConnector& operator=(const ProcessConnector&) = delete;
  ~ProcessConnector() {
    source_.reset();
    sendRequest(fd_, PROC_CN_MCAST_IGNORE);
    close(fd_);
  }

 private:
  int fd_;
  SourceHandle source_;
};

// The pids of the exec events in one datagram of the process connector.
std::vector<std::int32_t> execedProcesses(const char* data, std::size_t size) {
  std::vector<std::int32_t> pids;
  // The walk of NLMSG_OK and NLMSG_NEXT, without their mix of signed and unsigned lengths.
  for (std::size_t offset = 0; size - offset >= sizeof(nlmsghdr);) {
    const auto* header = reinterpret_cast<const nlmsghdr*>(data + offset);
    if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > size - offset) break;
    offset += std::min<std::size_t>(NLMSG_ALIGN(header->nlmsg_len), size - offset);
    if (header->nlmsg_type != NLMSG_DONE) continue;
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
    const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
    if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC) continue;
    proc_event event;
    std::memcpy(&event, message->data, sizeof event);
    // After an exec the process is a single thread whose id is the process id.
    if (event.what == proc_event::PROC_EVENT_EXEC &&
        event.event_data.exec.process_pid == event.event_data.exec.process_tgid)
      pids.push_back(event.event_data.exec.process_pid);
  }
  return pids;
}

}  // namespace

struct LinuxWorkspaceNotifications::State : std::enable_shared_from_this<State> {
  std::map<std::uint64_t, WorkspaceHandler> handlers;
  std::uint64_t nextHandler = 0;
  std::map<ProcessKey, std::unique_ptr<ProcessWatch>> processes;
  // Processes whose end was reported. A process that has ended but is not yet reaped still shows in
  // listings; following it again would report its end again, and every report leads to a new listing.
  std::set<ProcessKey> ended;
  std::vector<std::unique_ptr<SignalSubscription>> signals;
  std::unique_ptr<ProcessConnector> executions;
  // Declared before its source, which goes first.
  std::unique_ptr<ProgramExecutions> programExecutions;
  SourceHandle programExecutionsSource;
  // The unit signals of the session's systemd manager are subscribed to.
  bool unitsHeard = false;
  // Some listed process could not be followed (no pidfd): its end would go unreported.
  bool unfollowed = false;
  // Something may have exec'd an installed program since the last listing took this.
  bool executionsUnseen = true;

  void emit(WorkspaceEvent event) {
    // Handlers may subscribe or unsubscribe while being called.
    std::vector<WorkspaceHandler> current;
    for (const auto& [id, handler] : handlers) current.push_back(handler);
    for (const auto& handler : current) {
      try {
        handler(event);
      } catch (...) {
        diagnoseCaught("a workspace notification handler");
      }
    }
  }

  std::function<bool(std::int32_t)> isApplicationStart;

  void processEnded(ProcessKey key) {
    const auto keep = shared_from_this();
    processes.erase(key);
    ended.insert(key);
    emit(WorkspaceEvent::terminated);
  }
};

namespace {

struct ProcessCallback {
  std::weak_ptr<LinuxWorkspaceNotifications::State> state;
  ProcessKey key;
};

gboolean onProcessReadable(gint, GIOCondition, gpointer data) {
  const auto* callback = static_cast<ProcessCallback*>(data);
  const auto key = callback->key;
  // Ending the process's watch destroys this source and this callback data: read them first.
  if (auto state = callback->state.lock()) state->processEnded(key);
  return G_SOURCE_REMOVE;
}

gboolean onExecutions(gint fd, GIOCondition, gpointer data) {
  const auto* weak = static_cast<std::weak_ptr<LinuxWorkspaceNotifications::State>*>(data);
  const auto state = weak->lock();
  if (!state) return G_SOURCE_REMOVE;
  bool launched = false;
  // A burst of execs leads to one report at most. The reads stop after a bounded number, so that a
  // machine busy starting programs cannot hold the main loop here; the rest wait for the next turn.
  alignas(nlmsghdr) char buffer[16384];
  for (int datagrams = 0; datagrams < 256; ++datagrams) {
    const ssize_t count = recv(fd, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == ENOBUFS) {
      // The kernel dropped events it could not queue: one of them may have been a launch.
      launched = true;
      state->executionsUnseen = true;
      continue;
    }
    if (count <= 0) break;
    state->executionsUnseen = true;
    if (launched) continue;
    for (std::int32_t pid : execedProcesses(buffer, static_cast<std::size_t>(count))) {
      try {
        if (state->isApplicationStart && state->isApplicationStart(pid)) {
          launched = true;
          break;
        }
      } catch (...) {
        diagnoseCaught("checking whether a new process is an application");
        // Nothing may cross the main loop's C callback; an unanswerable check is no launch.
      }
    }
  }
  if (launched) state->emit(WorkspaceEvent::launched);
  return G_SOURCE_CONTINUE;
}

gboolean onProgramExecutions(gint, GIOCondition, gpointer data) {
  const auto* weak = static_cast<std::weak_ptr<LinuxWorkspaceNotifications::State>*>(data);
  const auto state = weak->lock();
  if (!state || !state->programExecutions) return G_SOURCE_REMOVE;
  // Whatever came (an exec, lost events, a program replaced before its new mark), some listed process may
  // run another program now.
  state->executionsUnseen = true;
  if (state->programExecutions->consumeEvents()) state->emit(WorkspaceEvent::launched);
  return G_SOURCE_CONTINUE;
}

// The kernel's initial namespaces have fixed inode numbers (PROC_USER_INIT_INO, PROC_PID_INIT_INO).
bool inInitialNamespaces() {
  struct stat user {};
  struct stat pid {};
  return ::stat("/proc/self/ns/user", &user) == 0 && ::stat("/proc/self/ns/pid", &pid) == 0 &&
         user.st_ino == 0xEFFFFFFDU && pid.st_ino == 0xEFFFFFFCU;
}

using SignalCallback = void (*)(LinuxWorkspaceNotifications::State&, GVariant*);

struct SignalData {
  std::weak_ptr<LinuxWorkspaceNotifications::State> state;
  SignalCallback callback;
};

void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
              gpointer data) {
  const auto* signal = static_cast<SignalData*>(data);
  if (auto state = signal->state.lock()) signal->callback(*state, parameters);
}

void unitNew(LinuxWorkspaceNotifications::State& state, GVariant* parameters) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(so)"))) return;
  const gchar* unit = nullptr;
  g_variant_get(parameters, "(&s&o)", &unit, nullptr);
  if (isApplicationUnit(unit)) state.emit(WorkspaceEvent::launched);
}

void prepareForSleep(LinuxWorkspaceNotifications::State& state, GVariant* parameters) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean sleeping = TRUE;
  g_variant_get(parameters, "(b)", &sleeping);
  if (!sleeping) {
    // Events may have been missed while the machine slept.
    state.executionsUnseen = true;
    state.emit(WorkspaceEvent::woke);
  }
}

std::unique_ptr<SignalSubscription> subscribeSignal(
    GDBusConnection* connection, const std::shared_ptr<LinuxWorkspaceNotifications::State>& state,
    const char* sender, const char* interface, const char* member, const char* path,
    SignalCallback callback) {
  const guint id = g_dbus_connection_signal_subscribe(
      connection, sender, interface, member, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal,
      new SignalData{state, callback}, [](gpointer data) { delete static_cast<SignalData*>(data); });
  return std::make_unique<SignalSubscription>(connection, id);
}

}  // namespace

LinuxWorkspaceNotifications::LinuxWorkspaceNotifications(GDBusConnection* session, GDBusConnection* system)
    : state_(std::make_shared<State>()) {
  if (session != nullptr) {
    state_->signals.push_back(subscribeSignal(session, state_, "org.freedesktop.systemd1",
                                              "org.freedesktop.systemd1.Manager", "UnitNew",
                                              "/org/freedesktop/systemd1", unitNew));
    // The manager sends its unit signals only to clients that asked for them. The answer does not
    // matter: without a manager there is nothing to hear.
    g_dbus_connection_call(session, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                           "org.freedesktop.systemd1.Manager", "Subscribe", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    state_->unitsHeard = true;
  }
  if (system != nullptr) {
    state_->signals.push_back(subscribeSignal(system, state_, "org.freedesktop.login1",
                                              "org.freedesktop.login1.Manager", "PrepareForSleep",
                                              "/org/freedesktop/login1", prepareForSleep));
  }
}

LinuxWorkspaceNotifications::~LinuxWorkspaceNotifications() = default;

std::shared_ptr<LinuxWorkspaceNotifications> LinuxWorkspaceNotifications::connect() {
  GObjectPtr<GDBusConnection> session;
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    session.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  }
  const GObjectPtr<GDBusConnection> system(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  // The shared connections would otherwise end the whole process when their bus goes away (a restarted
  // session bus, a system bus upgrade); the program runs on without those notifications instead.
  for (GDBusConnection* bus : {session.get(), system.get()}) {
    if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
  }
  return std::make_shared<LinuxWorkspaceNotifications>(session.get(), system.get());
}

Subscription LinuxWorkspaceNotifications::subscribe(WorkspaceHandler handler) {
  const std::uint64_t id = state_->nextHandler++;
  state_->handlers.emplace(id, std::move(handler));
  return Subscription([weak = std::weak_ptr(state_), id] {
    if (auto state = weak.lock()) state->handlers.erase(id);
  });
}

void LinuxWorkspaceNotifications::followProcesses(std::span<const ApplicationSnapshot> processes) {
  std::set<ProcessKey> listed;
  for (const auto& process : processes) listed.insert(keyOf(process));
  std::erase_if(state_->processes, [&](const auto& entry) { return !listed.contains(entry.first); });
  // An ended process is forgotten only once it is reaped: until then it may show in a listing taken by
  // someone else, and must not be followed (or listed) again.
  std::erase_if(state_->ended,
                [](const ProcessKey& key) { return kill(key.first, 0) != 0 && errno == ESRCH; });
  state_->unfollowed = false;
  for (const ProcessKey& key : listed) {
    if (state_->processes.contains(key) || state_->ended.contains(key)) continue;
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, key.first, 0));
    if (fd < 0) {
      if (errno != ESRCH) state_->unfollowed = true;
      // Gone between the listing and now: its end is reported like any other, since a caller that keeps
      // its listing until the next notification would otherwise keep it listed for good.
      if (errno == ESRCH) {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
              if (auto state = static_cast<std::weak_ptr<State>*>(data)->lock())
                state->emit(WorkspaceEvent::terminated);
              return G_SOURCE_REMOVE;
            },
            new std::weak_ptr<State>(state_),
            [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
      }
      continue;
    }
    GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_callback(source, G_SOURCE_FUNC(onProcessReadable), new ProcessCallback{state_, key},
                          [](gpointer data) { delete static_cast<ProcessCallback*>(data); });
    g_source_attach(source, g_main_context_default());
    state_->processes.emplace(key, std::make_unique<ProcessWatch>(fd, source));
  }
}

bool LinuxWorkspaceNotifications::reportsEveryChange() const {
  if (state_->unfollowed) return false;
  if (state_->executions) return true;
  return state_->unitsHeard && state_->programExecutions && state_->programExecutions->coversAll();
}

void LinuxWorkspaceNotifications::applicationActivated() {
  state_->emit(WorkspaceEvent::activated);
}

void LinuxWorkspaceNotifications::applicationLaunched() {
  state_->executionsUnseen = true;
  state_->emit(WorkspaceEvent::launched);
}

bool LinuxWorkspaceNotifications::takeExecutionsUnseen() {
  const bool unseen = state_->executionsUnseen || !reportsEveryChange();
  state_->executionsUnseen = false;
  return unseen;
}

int openExecEventSocket(ExecEventFilters filters) {
  // Elsewhere (a container, a sandbox) the kernel ignores the listen request although every call
  // succeeds, and no event would ever come.
  if (!inInitialNamespaces()) return -1;
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (fd < 0) return -1;
  // Filtered from the start: no event queued before the filter is in place wakes anyone.
  if (filters.socket && !attachExecFilter(fd)) {
    close(fd);
    return -1;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = CN_IDX_PROC;
  // Joining the group is where an unprivileged process is refused (EPERM) on most kernels. The plain
  // listen request is the one every kernel takes; kernels from 6.6 then take the narrower one, which
  // replaces the events wanted without counting a second listener, while older ones ignore it and the
  // socket filter alone keeps the other events out.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !sendRequest(fd, PROC_CN_MCAST_LISTEN) ||
      (filters.kernel &&
       !sendRequest(fd, ProcessEventsRequest{PROC_CN_MCAST_LISTEN, proc_event::PROC_EVENT_EXEC}))) {
    close(fd);
    return -1;
  }
  return fd;
}

bool LinuxWorkspaceNotifications::followExecutions(std::function<bool(std::int32_t pid)> isApplicationStart) {
  state_->isApplicationStart = std::move(isApplicationStart);
  if (state_->executions) return true;
  const int fd = openExecEventSocket();
  if (fd < 0) return false;
  // Room for bursts (a build starts thousands of programs); the kernel caps it at its limit.
  const int size = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
  g_source_set_callback(source, G_SOURCE_FUNC(onExecutions), new std::weak_ptr<State>(state_),
                        [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
  g_source_attach(source, g_main_context_default());
  state_->executions = std::make_unique<ProcessConnector>(fd, source);
  return true;
}

bool LinuxWorkspaceNotifications::followProgramExecutions(const DesktopPrograms& programs) {
  // Until the new marks are in place, execs of the new programs go unheard.
  state_->executionsUnseen = true;
  if (!state_->programExecutions) {
    state_->programExecutions = ProgramExecutions::open();
    if (!state_->programExecutions) return false;
    GSource* source = g_unix_fd_source_new(state_->programExecutions->descriptor(), G_IO_IN);
    g_source_set_callback(source, G_SOURCE_FUNC(onProgramExecutions), new std::weak_ptr<State>(state_),
                          [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
    g_source_attach(source, g_main_context_default());
    state_->programExecutionsSource = SourceHandle(source);
  }
  return state_->programExecutions->mark(programs);
}

std::vector<RunningApplication> LinuxWorkspaceNotifications::withoutEnded(
    std::vector<RunningApplication> applications) const {
  std::erase_if(applications, [&](const RunningApplication& application) {
    return application.launchDate &&
           state_->ended.contains({application.pid, application.launchDate->time_since_epoch().count()});
  });
  return applications;
}

}  // namespace glowmark
