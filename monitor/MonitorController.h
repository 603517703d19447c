#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codex/SourceMonitor.h"
#include "evaluation/EvaluationPass.h"
#include "evaluation/TerminalChats.h"
#include "model/ApplicationSnapshot.h"
#include "model/Observation.h"
#include "monitor/ControllerFileWatches.h"
#include "monitor/MonitorServices.h"
#include "platform/FileWatcher.h"
#include "platform/Subscription.h"

namespace glowmark {

// Whether publishing treats two observations as the same: every field but `supplemental`. The chats
// count too, so a chat's row that changes is published while the status stays.
bool sameObservation(const Observation& a, const Observation& b);

// Coalesces the requests for one kind of run: one run at a time, and every request made while it is in
// flight becomes one more run after it.
struct RunCoalescer {
  // True when the caller is to dispatch a run now; otherwise the request waits for the one in flight.
  bool start() {
    if (running) {
      requested = true;
      return false;
    }
    running = true;
    return true;
  }
  // Ends the run in flight; true when a request came meanwhile (it is taken: the caller dispatches).
  bool finish() {
    running = false;
    return std::exchange(requested, false);
  }

  bool running = false;
  bool requested = false;
};

// What the local runs may use again while nothing that can change it happens. A request from outside
// (start, a workspace notification, the menu, a caller) means anything may have changed: `forget`.
struct KeptAnswers {
  void forget() {
    runSettled = false;
    listing.reset();
    doubtedListing.reset();
    databaseStale = true;
    settledPaths.reset();
  }

  // The running-application listing as last taken. It is kept until something that can change it
  // happens: a workspace notification, a request from outside, and, where the workspace cannot report
  // every launch, an event on Codex's folder or databases (a Codex app that starts opens them).
  std::optional<std::vector<ApplicationSnapshot>> listing;
  // The kept listing that a database event put in doubt. When the new listing differs, the apps changed
  // without a notification, and the controls and observers follow as they would after one.
  std::optional<std::vector<ApplicationSnapshot>> doubtedListing;
  // The databases may have changed since the last query (or a watch on them was just armed).
  bool databaseStale = true;
  // The followed rollouts of the last watch update that left every wanted file watched (a database file
  // may be absent, its folder's watch then tells when it appears). Until a watch goes or a database event
  // arrives (lost events come as one on each of them), an update for the same rollouts has nothing to do.
  std::optional<std::set<std::string>> settledPaths;
  // The last local run read everything it tried and had the databases' answer, over a kept listing whose
  // Codex processes all have an answer kept; nothing but file events has happened since. Until then every
  // append needs a run.
  bool runSettled = false;
};

// Keeps the status current while the program runs: runs local and controls evaluations on their
// serial queues, coalesces requests, and publishes the merged result when it changes. The file watches
// are defined in ControllerFileWatches.cpp, the accessibility observers in ControllerObservers.cpp.
//
// Every operation is for the main thread. Jobs on the queues hold the controller strongly, so a
// dispatched run always reaches its finishing step; closures handed to event sources hold it weakly.
class MonitorController : public std::enable_shared_from_this<MonitorController> {
 public:
  using SnapshotProvider = std::function<std::vector<ApplicationSnapshot>()>;
  using ControlsSampler =
      std::function<Observation(const std::vector<ApplicationSnapshot>&, AccessibilityTrust)>;

  static std::shared_ptr<MonitorController> create(std::shared_ptr<SourceMonitor> monitor,
                                                   MonitorServices services,
                                                   SnapshotProvider snapshotProvider = {},
                                                   ControlsSampler controlsSampler = {});
  ~MonitorController();
  MonitorController(const MonitorController&) = delete;
  MonitorController& operator=(const MonitorController&) = delete;

  // Receiver of published observations; set before `start`.
  std::function<void(const Observation&)> onChange;

  // Subscribes to the workspace notifications, then requests the first evaluations.
  void start();
  void requestLocal();
  void requestControls();
  void rebuildObservers();
  std::vector<ApplicationSnapshot> currentSnapshots();

  // Whether chats run outside the desktop app count; a change requests a local run.
  void setTerminalChats(TerminalChatsMode mode);
  TerminalChatsMode terminalChats() const { return terminal_.mode; }

  // True while the next local run may use the databases' last answer again: every database file is
  // watched and none changed since the last query.
  bool databaseUnchanged() const { return !kept_.databaseStale && databaseWatched_; }

  // Brings the file watches in line with the active rollouts of the latest local run.
  void updateWatches(const std::set<std::string>& activePaths);
  // The handler behind every folder watch: routes an entry's events to its file's handling, and drops
  // everything else (Codex's log databases are written all through a turn) by name alone.
  void folderChanged(const std::string& folder, std::string_view name, FileEvents events);
  // What a change of a database file, Codex's folder or a followed rollout means.
  void fileChanged(const std::string& path, FileEvents events);

  // The callback of every accessibility observer; `context` is the controller, never owned.
  static void accessibilityNotified(const std::weak_ptr<MonitorController>& controller,
                                    std::string_view notification, void* context);

  // Read-only views for tests and benchmarks.
  const SourceMonitor& monitor() const { return *monitor_; }
  const std::map<std::string, WatchedFolder>& watchedFolders() const { return folders_; }
  // Whether a change of `path` (a database file or a followed rollout) reaches the controller.
  bool watchesFile(const std::string& path) const;
  std::size_t observerCount() const { return axObservers_.size(); }
  std::set<pid_t> followedChatWriters() const;
  bool localRunning() const { return localRuns_.running; }
  std::uint64_t localRunsDispatched() const { return localRunsDispatched_; }
  bool localRequested() const { return localRuns_.requested; }
  bool controlsRunning() const { return controlsRuns_.running; }
  bool controlsRequested() const { return controlsRuns_.requested; }
  const Observation& localResult() const { return localResult_; }
  const Observation& controlsResult() const { return controlsResult_; }
  const std::optional<Observation>& lastPublished() const { return lastPublished_; }

 private:
  MonitorController(std::shared_ptr<SourceMonitor> monitor, MonitorServices services,
                    SnapshotProvider snapshotProvider, ControlsSampler controlsSampler);

  struct LocalOutcome {
    LocalRunResult run;
    std::set<std::string> activePaths;
    std::set<pid_t> chatWriters;
    // When the run was handed out, on the clock of `rolloutWatches_`.
    std::uint64_t dispatchedAt = 0;
    // Every rollout it tried to read could be read.
    bool everyRead = false;
  };
  // On the local queue: the only code that touches the monitor's mutable state.
  LocalOutcome runLocal(const std::vector<ApplicationSnapshot>& snapshots, const TerminalChats& terminal,
                        DatabaseState database);
  // What a request from outside (start, a workspace notification, the menu, a caller) means: anything may
  // have changed, so the next runs list the applications, query the databases and look at every rollout
  // anew.
  void forgetKeptState();
  // The requests behind the public ones, for events that tell what changed.
  void dispatchLocal();
  // An append to a followed rollout while the last run left nothing to look at again: every input of a
  // run but these bytes is as it was then. When they leave the chat's state as it was, reading them is
  // the whole run; true then. False when a run is needed (the bytes may have been read already).
  bool readAppendOnly(const std::string& path);
  // Whether a local run over `snapshots` whose databases are unchanged would only read the new bytes of
  // rollouts: the databases' answer is kept for every Codex process, and for terminal chats when they
  // are watched.
  bool onlyReadsRollouts(const std::vector<ApplicationSnapshot>& snapshots) const;
  void dispatchControls();
  void rebuildObserversFor(const std::vector<ApplicationSnapshot>& snapshots);
  void applicationsChangedUnannounced();
  bool isDatabasePath(const std::string& path) const;
  // Takes what a followed rollout's folder reported of it into its record.
  void noteRolloutEvents(const std::string& path, FileEvents events);
  // On the controls queue.
  Observation runControls(const std::vector<ApplicationSnapshot>& snapshots, AccessibilityTrust trust);
  void finishLocal(LocalOutcome outcome);
  // Whether `result` equals the kept local result in every field, so that merging it changes nothing.
  bool sameLocalResult(const Observation& result) const;
  void finishControls(Observation result);
  void publish();
  static constexpr std::chrono::milliseconds placeholderDelay{1000};
  // Tells the monitor what the rollouts' watches reported since the runs that last read them; returns
  // the dispatch's time on their clock. Only while no run is in flight.
  std::uint64_t tellRolloutNews();
  // The rollouts a run dispatched at `dispatchedAt` brought up to date, which it read while their
  // watches were already armed: from now on only their events say what to read.
  void vouchForRollouts(std::uint64_t dispatchedAt, const std::set<std::string>& readPaths);
  void workspaceChanged(WorkspaceEvent event);
  // Follows the end of every process writing a live terminal chat; each end requests a local run.
  void followChatWriters(const std::set<pid_t>& writers);

  // The services come first, so that they outlive what uses them.
  MonitorServices services_;
  const std::shared_ptr<SourceMonitor> monitor_;
  const SnapshotProvider snapshotProvider_;
  const ControlsSampler controlsSampler_;
  const std::vector<std::string> databasePaths_;
  // By folder path; Codex's own folder is `databasePaths_.front()`.
  std::map<std::string, WatchedFolder> folders_;
  std::vector<std::unique_ptr<AccessibilityObserver>> axObservers_;
  RunCoalescer localRuns_;
  std::uint64_t localRunsDispatched_ = 0;
  // A run found the databases locked and the one immediate retry has been made.
  bool busyRetried_ = false;
  RunCoalescer controlsRuns_;
  Observation localResult_;
  Observation controlsResult_;
  std::optional<Observation> lastPublished_;
  // The local run has answered once; or it has not within placeholderDelay of the start, and the
  // placeholder may be published.
  bool localAnswered_ = false;
  bool placeholderDue_ = false;
  // Some wanted file has no watch because the system has none left.
  bool watchesShort_ = false;
  // Codex's folder is watched, so no change of its database files goes unnoticed. Without that, every
  // run queries.
  bool databaseWatched_ = false;
  KeptAnswers kept_;
  Subscription workspaceSubscription_;
  TerminalChats terminal_;
  std::map<pid_t, Subscription> chatWriters_;
  RolloutWatches rolloutWatches_;
};

}  // namespace glowmark
