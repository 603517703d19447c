// The monitoring runtime on the real main loop, worker queues and inotify, over a real .codex folder:
// - Latency: a "task_complete" appended to an active rollout until onChange receives idle (p50, p99).
// - Idle cost: context switches of the process's threads while nothing changes for 10 seconds.
// - Scale: 1,000 active rollouts followed and watched; a local run that finds no new bytes.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/LinuxMonitorServices.h"
#include "monitor/MonitorController.h"
#include "platform/Workspace.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/CodexFixture.h"
#include "tests/support/KernelWatches.h"
#include "tests/support/RunMainLoop.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace codexRecord = testing::codexRecord;

// A process that the real /proc listing recognises as the Codex app, started before the chats' turns.
struct CodexApp {
  CodexApp() : process(testing::ChildProcess::posingAs("com.openai.codex")) {
    for (const RunningApplication& application : runningApplications()) {
      if (application.pid == process.pid() && application.launchDate) launch = *application.launchDate;
    }
  }
  testing::ChildProcess process;
  Date launch = std::chrono::system_clock::now();
};

// The program's own services, the real running-application listing among them: a stand-in Codex app
// runs among the machine's processes.
std::shared_ptr<MonitorController> makeController(const std::filesystem::path& codexFolder) {
  return MonitorController::create(std::make_shared<SourceMonitor>(codexFolder), linuxMonitorServices());
}

bool settled(const MonitorController& controller) {
  return !controller.localRunning() && !controller.controlsRunning() &&
         controller.lastPublished().has_value();
}

double percentile(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1))];
}

void BM_TaskCompleteToIdle(benchmark::State& state) {
  testing::TempFolder temp;
  testing::CodexFixture codex(temp.path());
  CodexApp app;
  const Date launch = app.launch;
  codex.addThread("chat");
  codex.startTurn("chat", launch + 1s);
  auto controller = makeController(codex.codexFolder());
  std::optional<Activity> latest;
  Clock::time_point receivedAt;
  controller->onChange = [&](const Observation& observation) {
    latest = observation.activity;
    receivedAt = Clock::now();
  };
  controller->start();
  testing::runMainLoopUntil([&] { return settled(*controller) && latest == Activity::working; });

  std::vector<double> samples;
  int turn = 0;
  for (auto _ : state) {
    // Not measured: a new turn starts, and the tile shows it working.
    const Date at = launch + 2s + std::chrono::seconds(++turn);
    codex.appendRecord("chat", codexRecord::taskStarted(at));
    testing::runMainLoopUntil([&] { return latest == Activity::working; });
    testing::runMainLoopUntil([&] { return settled(*controller); });

    const auto appendedAt = Clock::now();
    codex.appendRecord("chat", codexRecord::taskComplete(at + 500ms));
    if (!testing::runMainLoopUntil([&] { return latest == Activity::idle; })) {
      state.SkipWithError("no idle observation");
      break;
    }
    const std::chrono::duration<double> elapsed = receivedAt - appendedAt;
    samples.push_back(elapsed.count() * 1e3);
    state.SetIterationTime(elapsed.count());
  }
  if (!samples.empty()) {
    state.counters["p50_ms"] = percentile(samples, 0.50);
    state.counters["p99_ms"] = percentile(samples, 0.99);
    state.counters["max_ms"] = percentile(samples, 1.0);
  }
}
BENCHMARK(BM_TaskCompleteToIdle)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

// Context switches per thread, from /proc (voluntary and involuntary together).
std::map<std::string, long> contextSwitches() {
  std::map<std::string, long> result;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string name, line;
    long switches = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) name = line.substr(6);
      if (line.find("ctxt_switches:") != std::string::npos)
        switches += std::stol(line.substr(line.find(':') + 1));
    }
    result[task.path().filename().string() + " " + name] = switches;
  }
  return result;
}

void BM_IdleForTenSeconds(benchmark::State& state) {
  testing::TempFolder temp;
  testing::CodexFixture codex(temp.path());
  CodexApp app;
  const Date launch = app.launch;
  codex.addThread("chat");
  codex.startTurn("chat", launch + 1s);
  auto controller = makeController(codex.codexFolder());
  controller->start();
  testing::runMainLoopUntil([&] { return settled(*controller); });
  // Whatever the start caused (the reads' own folder events included) dies down first.
  testing::runMainLoopUntil([] { return false; }, 500ms);
  testing::runMainLoopUntil([&] { return settled(*controller); });

  const std::string mainThread = std::to_string(gettid()) + " ";
  for (auto _ : state) {
    const auto before = contextSwitches();
    // The main loop runs; its only timer is this one, whose expiry is one wake-up of the main thread.
    testing::runMainLoopUntil([] { return false; }, 10s);
    const auto after = contextSwitches();
    long main = 0, others = 0;
    for (const auto& [thread, count] : after) {
      const long added = count - (before.contains(thread) ? before.at(thread) : 0);
      (thread.starts_with(mainThread) ? main : others) += added;
    }
    state.counters["main_thread_switches"] = static_cast<double>(main);
    state.counters["other_thread_switches"] = static_cast<double>(others);
    state.counters["threads"] = static_cast<double>(after.size());
  }
}
BENCHMARK(BM_IdleForTenSeconds)->Iterations(1)->Unit(benchmark::kSecond);

// Nanoseconds on a CPU so far of the thread named `name`: the machine may be shared, and wall time then
// includes the time a runnable thread waits for a CPU.
double cpuNanoseconds(const std::string& name) {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    double onCpu = 0;
    std::ifstream(task.path() / "schedstat") >> onCpu;
    total += onCpu;
  }
  return total;
}

void BM_LocalRunWithoutNewBytes(benchmark::State& state) {
  const int rollouts = static_cast<int>(state.range(0));
  // 0: a write event on a followed rollout (the listing and the databases' answer are kept);
  // 1: a request from outside (the menu's refresh), which lists the apps and queries anew.
  const bool full = state.range(1) != 0;
  // The sessions day folders the chats' rollouts are spread over.
  const int days = static_cast<int>(state.range(2));
  testing::TempFolder temp;
  testing::CodexFixture codex(temp.path());
  CodexApp app;
  const Date launch = app.launch;
  const Date now = std::chrono::system_clock::now();
  for (int index = 0; index < rollouts; ++index) {
    const std::string id = "chat-" + std::to_string(index);
    codex.addThread(id, {.created = now - std::chrono::hours(24) * (index % days)});
    codex.startTurn(id, launch + 1s);
  }
  const auto kernelBefore = testing::kernelWatchCount();
  auto controller = makeController(codex.codexFolder());
  controller->start();
  testing::runMainLoopUntil([&] { return settled(*controller); });
  testing::runMainLoopUntil([] { return false; }, 200ms);
  testing::runMainLoopUntil([&] { return settled(*controller); });

  double workerCpu = 0;
  double mainCpu = 0;
  const std::string mainThread =
      std::filesystem::path(program_invocation_name).filename().string().substr(0, 15);
  for (auto _ : state) {
    const double cpuBefore = cpuNanoseconds("local.glowmark.");
    const double mainBefore = cpuNanoseconds(mainThread);
    const auto start = Clock::now();
    if (full) {
      controller->requestLocal();
    } else {
      controller->fileChanged(codex.rolloutPath("chat-0").string(), FileEvents{.write = true});
    }
    testing::runMainLoopUntil([&] { return !controller->localRunning(); });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    workerCpu += cpuNanoseconds("local.glowmark.") - cpuBefore;
    // The main thread lists the applications (with `full`), takes the events and finishes the run.
    mainCpu += cpuNanoseconds(mainThread) - mainBefore;
  }
  state.counters["worker_cpu_ms"] = workerCpu / 1e6 / static_cast<double>(state.iterations());
  state.counters["main_cpu_ms"] = mainCpu / 1e6 / static_cast<double>(state.iterations());
  state.counters["active"] = static_cast<double>(controller->monitor().activePaths().size());
  state.counters["watches"] = static_cast<double>(controller->watchedFolders().size());
  state.counters["kernel_watches"] = static_cast<double>(testing::kernelWatchCount() - kernelBefore);
}
BENCHMARK(BM_LocalRunWithoutNewBytes)
    ->ArgNames({"rollouts", "full", "days"})
    ->Args({1, 0, 1})
    ->Args({1, 1, 1})
    ->Args({1000, 0, 1})
    ->Args({1000, 1, 1})
    ->Args({3000, 0, 30})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace glowmark

BENCHMARK_MAIN();
