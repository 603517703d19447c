#include "monitor/MonitorController.h"

#include <algorithm>
#include <cassert>
#include <chrono>

#include "evaluation/EvaluationPass.h"
#include "model/Merge.h"

namespace glowmark {

bool sameObservation(const Observation& a, const Observation& b) {
  return a.activity == b.activity && a.detail == b.detail && a.incomplete == b.incomplete &&
         a.sources == b.sources && a.lastEvent == b.lastEvent && a.completionEvent == b.completionEvent &&
         a.chats == b.chats && a.waitingControl == b.waitingControl;
}

std::shared_ptr<MonitorController> MonitorController::create(std::shared_ptr<SourceMonitor> monitor,
                                                             MonitorServices services,
                                                             SnapshotProvider snapshotProvider,
                                                             ControlsSampler controlsSampler) {
  assert(services.complete() && "the composition root must pass every required service");
  return std::shared_ptr<MonitorController>(new MonitorController(
      std::move(monitor), std::move(services), std::move(snapshotProvider), std::move(controlsSampler)));
}

MonitorController::MonitorController(std::shared_ptr<SourceMonitor> monitor, MonitorServices services,
                                     SnapshotProvider snapshotProvider, ControlsSampler controlsSampler)
    : services_(std::move(services)),
      monitor_(std::move(monitor)),
      snapshotProvider_(std::move(snapshotProvider)),
      controlsSampler_(std::move(controlsSampler)),
      databasePaths_(controllerDatabasePaths(monitor_->home())),
      localResult_(localPlaceholder()),
      controlsResult_(controlsPlaceholder()) {
  // Terminal chats count from now on, and those still written by a process however old they are.
  terminal_.since = std::chrono::system_clock::now();
  terminal_.files = services_.openFiles;
}

MonitorController::~MonitorController() = default;

std::vector<ApplicationSnapshot> MonitorController::currentSnapshots() {
  if (snapshotProvider_) return snapshotProvider_();
  // Reading every process of the machine costs far more than a run caused by a rollout append, so the
  // listing is taken only when something that can change it happened.
  if (kept_.listing) return *kept_.listing;
  std::vector<ApplicationSnapshot> snapshots;
  if (services_.runningApplications) snapshots = monitoredSnapshots(services_.runningApplications());
  // Every listing refreshes which processes' ends are reported as terminations.
  if (services_.workspace) services_.workspace->followProcesses(snapshots);
  kept_.listing = snapshots;
  if (kept_.doubtedListing) {
    const bool changed = *kept_.doubtedListing != snapshots;
    kept_.doubtedListing.reset();
    // As its own job: this listing may be taken in the middle of another request.
    if (changed) {
      services_.main->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->applicationsChangedUnannounced();
      });
    }
  }
  return snapshots;
}

void MonitorController::applicationsChangedUnannounced() {
  const std::weak_ptr<MonitorController> weak = weak_from_this();
  rebuildObserversFor(currentSnapshots());
  if (auto self = weak.lock()) self->dispatchControls();
}

void MonitorController::forgetKeptState() {
  kept_.forget();
  rolloutWatches_.forgetVouches();
}

void MonitorController::requestLocal() {
  forgetKeptState();
  dispatchLocal();
}

void MonitorController::dispatchLocal() {
  if (!localRuns_.start()) return;
  ++localRunsDispatched_;
  kept_.runSettled = false;
  const DatabaseState database = databaseUnchanged() ? DatabaseState::unchanged : DatabaseState::changed;
  kept_.databaseStale = false;
  std::vector<ApplicationSnapshot> snapshots = currentSnapshots();
  const std::uint64_t dispatchedAt = tellRolloutNews();
  // A run that only reads appended bytes costs less than handing it to the worker and back, which would
  // be two thread wake-ups for every line Codex writes. No run is in flight, so nothing else touches the
  // monitor meanwhile. Whatever may block (a query waiting out a lock, a listing) stays on the worker.
  if (database == DatabaseState::unchanged && onlyReadsRollouts(snapshots)) {
    LocalOutcome outcome = runLocal(snapshots, terminal_, database);
    outcome.dispatchedAt = dispatchedAt;
    finishLocal(std::move(outcome));
    return;
  }
  services_.localQueue->post([self = shared_from_this(), snapshots = std::move(snapshots),
                              terminal = terminal_, database, dispatchedAt]() mutable {
    LocalOutcome outcome = self->runLocal(snapshots, terminal, database);
    outcome.dispatchedAt = dispatchedAt;
    const auto main = self->services_.main;
    // The strong reference moves on with the finishing step, so it is released on the main thread.
    main->post([self = std::move(self), outcome = std::move(outcome)]() mutable {
      self->finishLocal(std::move(outcome));
    });
  });
}

bool MonitorController::onlyReadsRollouts(const std::vector<ApplicationSnapshot>& snapshots) const {
  if (terminal_.watched() && monitor_->terminalAnswer() == nullptr) return false;
  return std::ranges::all_of(snapshots, [&](const ApplicationSnapshot& snapshot) {
    return !isCodex(snapshot) || monitor_->hasAnswer(snapshot.launch);
  });
}

void MonitorController::requestControls() {
  forgetKeptState();
  dispatchControls();
}

void MonitorController::dispatchControls() {
  if (!controlsRuns_.start()) return;
  auto snapshots = currentSnapshots();
  const AccessibilityTrust trust =
      services_.accessibility ? accessibilityTrust(*services_.accessibility) : AccessibilityTrust::untrusted;
  services_.controlsQueue->post(
      [self = shared_from_this(), snapshots = std::move(snapshots), trust]() mutable {
        Observation result = self->runControls(snapshots, trust);
        const auto main = self->services_.main;
        main->post([self = std::move(self), result = std::move(result)]() mutable {
          self->finishControls(std::move(result));
        });
      });
}

MonitorController::LocalOutcome MonitorController::runLocal(const std::vector<ApplicationSnapshot>& snapshots,
                                                            const TerminalChats& terminal,
                                                            DatabaseState database) {
  std::set<pid_t> chatWriters;
  LocalRunResult run = localRun(*monitor_, snapshots, terminal, chatWriters, database);
  return {.run = std::move(run),
          .activePaths = monitor_->activePaths(),
          .chatWriters = std::move(chatWriters),
          .everyRead = monitor_->everyReadSucceeded()};
}

Observation MonitorController::runControls(const std::vector<ApplicationSnapshot>& snapshots,
                                           AccessibilityTrust trust) {
  if (controlsSampler_) return controlsSampler_(snapshots, trust);
  return controlsRun(*services_.accessibility, snapshots, trust);
}

void MonitorController::finishLocal(LocalOutcome outcome) {
  // A lock says nothing about the chats: without an answer the run leaves the shown result and the
  // watches as they were, and the databases are asked again.
  if (outcome.run.databaseBusy) kept_.databaseStale = true;
  // Most runs during a turn find what the last one found: then the merged result cannot differ either.
  const bool unchanged =
      lastPublished_ && (!outcome.run.answered || sameLocalResult(outcome.run.observation));
  if (outcome.run.answered) {
    localResult_ = std::move(outcome.run.observation);
    localAnswered_ = true;
  }
  if (!unchanged) publish();
  if (outcome.run.answered) {
    vouchForRollouts(outcome.dispatchedAt, outcome.activePaths);
    // Before the watches: arming one dispatches another run at once. A listing from outside may differ
    // at every call, so only a kept one is known to stay the same; the answers change only in runs.
    kept_.runSettled = !outcome.run.databaseBusy && outcome.everyRead && !snapshotProvider_ &&
                       kept_.listing && onlyReadsRollouts(*kept_.listing);
    updateWatches(outcome.activePaths);
    followChatWriters(outcome.chatWriters);
  }
  const bool requested = localRuns_.finish();
  // The writer that held the lock may have made its last change already (Codex removing its log on
  // exit), so waiting for the next event could wait for good: one more run asks again at once. Should
  // that be locked too, the next event of the databases asks again.
  bool retry = false;
  if (!outcome.run.databaseBusy) {
    busyRetried_ = false;
  } else if (!busyRetried_) {
    busyRetried_ = true;
    retry = true;
  }
  if (requested || retry) dispatchLocal();
}

bool MonitorController::sameLocalResult(const Observation& result) const {
  return sameObservation(localResult_, result) && localResult_.supplemental == result.supplemental;
}

void MonitorController::setTerminalChats(TerminalChatsMode mode) {
  if (terminal_.mode == mode) return;
  terminal_.mode = mode;
  requestLocal();
}

std::set<pid_t> MonitorController::followedChatWriters() const {
  std::set<pid_t> pids;
  for (const auto& [pid, subscription] : chatWriters_) pids.insert(pid);
  return pids;
}

void MonitorController::followChatWriters(const std::set<pid_t>& writers) {
  std::erase_if(chatWriters_, [&](const auto& entry) { return !writers.contains(entry.first); });
  if (!services_.processExits) return;
  for (const pid_t pid : writers) {
    if (chatWriters_.contains(pid)) continue;
    chatWriters_.emplace(pid, services_.processExits->follow(pid, [weak = weak_from_this(), pid] {
      const auto self = weak.lock();
      if (!self) return;
      // As its own job, so the subscription is not ended from inside its own report.
      self->services_.main->post([weak, pid] {
        const auto controller = weak.lock();
        if (!controller) return;
        controller->chatWriters_.erase(pid);
        controller->requestLocal();
      });
    }));
  }
}

void MonitorController::finishControls(Observation result) {
  controlsResult_ = std::move(result);
  publish();
  if (controlsRuns_.finish()) dispatchControls();
}

void MonitorController::publish() {
  // Nothing is shown before the local run's first answer: its placeholder would flash "Offline" on every
  // start. Only a first run slower than placeholderDelay lets the placeholder out.
  if (!localAnswered_ && !placeholderDue_) return;
  const Observation both[] = {localResult_, controlsResult_};
  Observation merged = merge(both);
  if (watchesShort_) {
    // Merging a merged result again is stable, so the note costs nothing while watches suffice.
    const Observation withNote[] = {std::move(merged), watchShortageNote()};
    merged = merge(withNote);
  }
  if (lastPublished_ && sameObservation(*lastPublished_, merged)) return;
  lastPublished_ = merged;
  if (onChange) onChange(merged);
}

void MonitorController::start() {
  if (services_.workspace) {
    workspaceSubscription_ = services_.workspace->subscribe([weak = weak_from_this()](WorkspaceEvent event) {
      const auto self = weak.lock();
      if (!self) return;
      // The work runs as its own main-loop job, after the notification's delivery has returned.
      self->services_.main->post([weak, event] {
        if (auto controller = weak.lock()) controller->workspaceChanged(event);
      });
    });
  }
  services_.main->postAfter(placeholderDelay, [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self || self->localAnswered_) return;
    self->placeholderDue_ = true;
    self->publish();
  });
  requestLocal();
  rebuildObservers();
  requestControls();
}

void MonitorController::workspaceChanged(WorkspaceEvent event) {
  // Any notification may mean another set of apps: one new listing serves the three steps.
  forgetKeptState();
  // Each call may be the last thing that holds the controller (an observer or watch handler of the
  // shell dropping it), so it is looked up again before each.
  const std::weak_ptr<MonitorController> weak = weak_from_this();
  if (event != WorkspaceEvent::activated) {
    if (auto self = weak.lock()) self->dispatchLocal();
  }
  if (auto self = weak.lock()) self->rebuildObserversFor(self->currentSnapshots());
  if (auto self = weak.lock()) self->dispatchControls();
}

}  // namespace glowmark
