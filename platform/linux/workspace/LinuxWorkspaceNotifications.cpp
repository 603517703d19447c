#include "platform/linux/workspace/LinuxWorkspaceNotifications.h"

#include <glib-unix.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/Diagnostics.h"
#include "platform/linux/handles/GioHandles.h"
#include "platform/linux/processes/PidfdProcessExits.h"
#include "platform/linux/workspace/ProcessConnector.h"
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

}  // namespace

struct WorkspaceState : std::enable_shared_from_this<WorkspaceState> {
  std::map<std::uint64_t, WorkspaceHandler> handlers;
  std::uint64_t nextHandler = 0;
  PidfdProcessExits exits;
  std::map<ProcessKey, Subscription> processes;
  // Processes whose end was reported. A process that has ended but is not yet reaped still shows in
  // listings; following it again would report its end again, and every report leads to a new listing.
  std::set<ProcessKey> ended;
  std::vector<SignalSubscription> signals;
  // The unit signals, on the session connection in use.
  SignalSubscription unitSignals;
  Subscription sessionBus;
  // Some session connection was in use before: a new one means the bus came back.
  bool sessionSeen = false;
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

// What the connector read: a launch when one of the processes is an app's start, or when events were lost.
void executionsRead(WorkspaceState& state, const ExecBurst& burst) {
  state.executionsUnseen = true;
  bool launched = burst.lost;
  for (std::int32_t pid : burst.processes) {
    if (launched) break;
    try {
      launched = state.isApplicationStart && state.isApplicationStart(pid);
    } catch (...) {
      diagnoseCaught("checking whether a new process is an application");
      // An unanswerable check is no launch.
    }
  }
  if (launched) state.emit(WorkspaceEvent::launched);
}

gboolean onProgramExecutions(gint, GIOCondition, gpointer data) {
  const auto* weak = static_cast<std::weak_ptr<WorkspaceState>*>(data);
  const auto state = weak->lock();
  if (!state || !state->programExecutions) return G_SOURCE_REMOVE;
  // Whatever came (an exec, lost events, a program replaced before its new mark), some listed process may
  // run another program now.
  state->executionsUnseen = true;
  if (state->programExecutions->consumeEvents()) state->emit(WorkspaceEvent::launched);
  return G_SOURCE_CONTINUE;
}

using SignalCallback = void (*)(WorkspaceState&, GVariant*);

struct SignalData {
  std::weak_ptr<WorkspaceState> state;
  SignalCallback callback;
};

void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
              gpointer data) {
  const auto* signal = static_cast<SignalData*>(data);
  if (auto state = signal->state.lock()) signal->callback(*state, parameters);
}

void unitNew(WorkspaceState& state, GVariant* parameters) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(so)"))) return;
  const gchar* unit = nullptr;
  g_variant_get(parameters, "(&s&o)", &unit, nullptr);
  if (isApplicationUnit(unit)) state.emit(WorkspaceEvent::launched);
}

void prepareForSleep(WorkspaceState& state, GVariant* parameters) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean sleeping = TRUE;
  g_variant_get(parameters, "(b)", &sleeping);
  if (!sleeping) {
    // Events may have been missed while the machine slept.
    state.executionsUnseen = true;
    state.emit(WorkspaceEvent::woke);
  }
}

SignalSubscription subscribeSignal(GDBusConnection* connection, const std::shared_ptr<WorkspaceState>& state,
                                   const char* sender, const char* interface, const char* member,
                                   const char* path, SignalCallback callback) {
  const guint id = g_dbus_connection_signal_subscribe(
      connection, sender, interface, member, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal,
      new SignalData{state, callback}, [](gpointer data) { delete static_cast<SignalData*>(data); });
  return SignalSubscription(connection, id);
}

// Listens to the session's systemd manager on `session` (null: no session bus), in place of the connection
// used before.
void useSession(const std::shared_ptr<WorkspaceState>& state, GDBusConnection* session) {
  const bool again = state->sessionSeen;
  state->unitSignals.reset();
  state->unitsHeard = false;
  if (session == nullptr) return;
  state->unitSignals =
      subscribeSignal(session, state, "org.freedesktop.systemd1", "org.freedesktop.systemd1.Manager",
                      "UnitNew", "/org/freedesktop/systemd1", unitNew);
  // The manager sends its unit signals only to clients that asked for them. The answer does not
  // matter: without a manager there is nothing to hear.
  g_dbus_connection_call(session, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                         "org.freedesktop.systemd1.Manager", "Subscribe", nullptr, nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
  state->unitsHeard = true;
  state->sessionSeen = true;
  if (again) {
    // A bus that came back: units started while it was gone went unheard.
    state->executionsUnseen = true;
    state->emit(WorkspaceEvent::launched);
  }
}

}  // namespace

LinuxWorkspaceNotifications::LinuxWorkspaceNotifications(GDBusConnection* session, GDBusConnection* system)
    : state_(std::make_shared<WorkspaceState>()) {
  useSession(state_, session);
  if (system != nullptr) {
    state_->signals.push_back(subscribeSignal(system, state_, "org.freedesktop.login1",
                                              "org.freedesktop.login1.Manager", "PrepareForSleep",
                                              "/org/freedesktop/login1", prepareForSleep));
  }
}

LinuxWorkspaceNotifications::~LinuxWorkspaceNotifications() = default;

void LinuxWorkspaceNotifications::followSession(SessionBus& bus) {
  state_->sessionBus = bus.follow([weak = std::weak_ptr(state_)](GDBusConnection* session) {
    if (const auto state = weak.lock()) useSession(state, session);
  });
}

std::shared_ptr<LinuxWorkspaceNotifications> LinuxWorkspaceNotifications::connect() {
  const GObjectPtr<GDBusConnection> system(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  // The shared connection would otherwise end the whole process when its bus goes away (a system bus
  // upgrade); the program runs on without those notifications instead.
  if (system) g_dbus_connection_set_exit_on_close(system.get(), FALSE);
  auto notifications = std::make_shared<LinuxWorkspaceNotifications>(nullptr, system.get());
  notifications->followSession(*SessionBus::shared());
  return notifications;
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
    // A process gone between the listing and now is reported ended like any other, since a caller that
    // keeps its listing until the next notification would otherwise keep it listed for good.
    std::optional<Subscription> exit =
        state_->exits.followIfPossible(key.first, [weak = std::weak_ptr(state_), key] {
          if (auto state = weak.lock()) state->processEnded(key);
        });
    if (!exit) {
      state_->unfollowed = true;
      continue;
    }
    state_->processes.emplace(key, std::move(*exit));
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

bool LinuxWorkspaceNotifications::followExecutions(std::function<bool(std::int32_t pid)> isApplicationStart) {
  state_->isApplicationStart = std::move(isApplicationStart);
  if (state_->executions) return true;
  state_->executions = ProcessConnector::open([weak = std::weak_ptr(state_)](const ExecBurst& burst) {
    if (auto state = weak.lock()) executionsRead(*state, burst);
  });
  return state_->executions != nullptr;
}

bool LinuxWorkspaceNotifications::followProgramExecutions(const DesktopPrograms& programs) {
  // Until the new marks are in place, execs of the new programs go unheard.
  state_->executionsUnseen = true;
  if (!state_->programExecutions) {
    state_->programExecutions = ProgramExecutions::open();
    if (!state_->programExecutions) return false;
    GSource* source = g_unix_fd_source_new(state_->programExecutions->descriptor(), G_IO_IN);
    g_source_set_callback(source, G_SOURCE_FUNC(onProgramExecutions),
                          new std::weak_ptr<WorkspaceState>(state_),
                          [](gpointer data) { delete static_cast<std::weak_ptr<WorkspaceState>*>(data); });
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
