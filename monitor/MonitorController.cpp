#include "monitor/MonitorController.h"

#include <cassert>
#include <chrono>
#include "evaluation/EvaluationPass.h"
#include "model/Merge.h"

namespace glowmark {
namespace {

Observation makeObservation(Activity activity, std::string detail, bool supplemental,
                            std::vector<std::string> sources) {
  Observation observation;
  observation.activity = activity;
  observation.detail = std::move(detail);
  observation.supplemental = supplemental;
  observation.sources = std::move(sources);
  return observation;
}

const std::string codexSource(codexDisplayName);

}  // namespace

bool sameObservation(const Observation& a, const Observation& b) {
  return a.activity == b.activity && a.detail == b.detail && a.incomplete == b.incomplete &&
         a.sources == b.sources && a.lastEvent == b.lastEvent && a.completionEvent == b.completionEvent;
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
      localResult_(makeObservation(Activity::unavailable, "Codex: connecting.", false, {codexSource})),
      controlsResult_(makeObservation(Activity::unavailable, "ChatGPT: checking connection.", true, {})) {
  // Terminal chats count from now on, and those still written by a process however old they are.
  terminal_.since = std::chrono::system_clock::now();
  terminal_.files = services_.openFiles;
}

MonitorController::~MonitorController() = default;

std::vector<ApplicationSnapshot> MonitorController::currentSnapshots() {
  if (snapshotProvider_) return snapshotProvider_();
  std::vector<ApplicationSnapshot> snapshots;
  if (services_.runningApplications) snapshots = monitoredSnapshots(services_.runningApplications());
  // Every listing refreshes which processes' ends are reported as terminations.
  if (services_.workspace) services_.workspace->followProcesses(snapshots);
  return snapshots;
}

void MonitorController::requestLocal() {
  if (localRunning_) {
    localRequested_ = true;
    return;
  }
  localRunning_ = true;
  services_.localQueue->post(
      [self = shared_from_this(), snapshots = currentSnapshots(), terminal = terminal_]() mutable {
        LocalOutcome outcome = self->runLocal(snapshots, terminal);
        const auto main = self->services_.main;
        // The strong reference moves on with the finishing step, so it is released on the main thread.
        main->post([self = std::move(self), outcome = std::move(outcome)]() mutable {
          self->finishLocal(std::move(outcome));
        });
      });
}

void MonitorController::requestControls() {
  if (controlsRunning_) {
    controlsRequested_ = true;
    return;
  }
  controlsRunning_ = true;
  auto snapshots = currentSnapshots();
  const bool trusted = services_.accessibility && services_.accessibility->isProcessTrusted();
  services_.controlsQueue->post(
      [self = shared_from_this(), snapshots = std::move(snapshots), trusted]() mutable {
        Observation result = self->runControls(snapshots, trusted);
        const auto main = self->services_.main;
        main->post([self = std::move(self), result = std::move(result)]() mutable {
          self->finishControls(std::move(result));
        });
      });
}

MonitorController::LocalOutcome MonitorController::runLocal(const std::vector<ApplicationSnapshot>& snapshots,
                                                            const TerminalChats& terminal) {
  std::set<pid_t> chatWriters;
  Observation result = localRun(*monitor_, snapshots, terminal, chatWriters);
  return {std::move(result), monitor_->activePaths, std::move(chatWriters)};
}

Observation MonitorController::runControls(const std::vector<ApplicationSnapshot>& snapshots, bool trusted) {
  if (controlsSampler_) return controlsSampler_(snapshots, trusted);
  return controlsRun(*services_.accessibility, snapshots, trusted);
}

void MonitorController::finishLocal(LocalOutcome outcome) {
  localResult_ = std::move(outcome.result);
  publish();
  updateWatches(outcome.activePaths);
  followChatWriters(outcome.chatWriters);
  localRunning_ = false;
  if (localRequested_) {
    localRequested_ = false;
    requestLocal();
  }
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
  controlsRunning_ = false;
  if (controlsRequested_) {
    controlsRequested_ = false;
    requestControls();
  }
}

void MonitorController::publish() {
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
  requestLocal();
  rebuildObservers();
  requestControls();
}

void MonitorController::workspaceChanged(WorkspaceEvent event) {
  // Each call may be the last thing that holds the controller (an observer or watch handler of the
  // shell dropping it), so it is looked up again before each.
  const std::weak_ptr<MonitorController> weak = weak_from_this();
  if (event != WorkspaceEvent::activated) {
    if (auto self = weak.lock()) self->requestLocal();
  }
  if (auto self = weak.lock()) self->rebuildObservers();
  if (auto self = weak.lock()) self->requestControls();
}

}  // namespace glowmark
