#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "monitor/MonitorController.h"
#include "tests/support/ManualExecutor.h"
#include "tests/support/MemoryAccessibility.h"
#include "tests/support/TempFolder.h"

namespace glowmark::testing {

inline RunningApplication runningApp(std::int32_t pid, std::optional<std::string> bundle,
                                     std::optional<Date> launch = Date(std::chrono::seconds(1'000'000))) {
  return {pid, std::move(bundle), launch};
}

inline Observation observation(Activity activity, std::string detail, std::vector<std::string> sources = {},
                               bool supplemental = false) {
  Observation result;
  result.activity = activity;
  result.detail = std::move(detail);
  result.sources = std::move(sources);
  result.supplemental = supplemental;
  return result;
}

// A controller whose main loop and queues are manual executors that the test steps by hand, with an
// in-memory accessibility tree and a listing the test sets. Codex's folder is `home/.codex` in a fresh
// temporary folder.
struct ControllerHarness {
  struct Options {
    MonitorController::SnapshotProvider snapshotProvider = {};
    MonitorController::ControlsSampler controlsSampler = {};
    std::shared_ptr<FileWatcher> files = nullptr;
    std::shared_ptr<WorkspaceNotifications> workspace = nullptr;
    std::shared_ptr<OpenFiles> openFiles = nullptr;
    std::shared_ptr<ProcessExits> processExits = nullptr;
    // Another Codex folder than the harness's own, to run two controllers over the same data.
    std::filesystem::path codexFolder = {};
  };

  ControllerHarness() : ControllerHarness(Options{}) {}
  explicit ControllerHarness(Options options) : sharedCodexFolder(std::move(options.codexFolder)) {
    accessibility->setTrusted(true);
    MonitorServices services;
    services.main = main;
    services.localQueue = local;
    services.controlsQueue = controls;
    services.accessibility = accessibility;
    services.runningApplications = [this] {
      ++listings;
      return running;
    };
    services.files = std::move(options.files);
    services.workspace = std::move(options.workspace);
    services.openFiles = std::move(options.openFiles);
    services.processExits = std::move(options.processExits);
    controller =
        MonitorController::create(std::make_shared<SourceMonitor>(codexFolder()), std::move(services),
                                  std::move(options.snapshotProvider), std::move(options.controlsSampler));
    controller->onChange = [this](const Observation& published) { this->published.push_back(published); };
  }

  ~ControllerHarness() {
    // Queued runs hold the controller, and the controller holds its queues.
    main->clear();
    local->clear();
    controls->clear();
  }
  ControllerHarness(const ControllerHarness&) = delete;
  ControllerHarness& operator=(const ControllerHarness&) = delete;

  std::filesystem::path codexFolder() const {
    return sharedCodexFolder.empty() ? temp.path() / ".codex" : sharedCodexFolder;
  }

  // Runs the oldest job of the queue and then every main-loop job, its finishing step included.
  void finishLocal() {
    ASSERT_TRUE(local->runOne());
    main->runAll();
  }
  void finishControls() {
    ASSERT_TRUE(controls->runOne());
    main->runAll();
  }
  // Runs until nothing is left on any queue.
  void settle() {
    while (local->runOne() || controls->runOne() || main->runOne()) {
    }
  }

  std::filesystem::path sharedCodexFolder;
  TempFolder temp;
  std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
  std::shared_ptr<ManualExecutor> local = std::make_shared<ManualExecutor>();
  std::shared_ptr<ManualExecutor> controls = std::make_shared<ManualExecutor>();
  std::shared_ptr<MemoryAccessibility> accessibility = std::make_shared<MemoryAccessibility>();
  std::vector<RunningApplication> running;
  int listings = 0;  // how often the running applications were listed
  std::vector<Observation> published;
  std::shared_ptr<MonitorController> controller;
};

}  // namespace glowmark::testing
