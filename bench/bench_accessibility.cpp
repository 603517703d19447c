// Accessibility over AT-SPI: sampling a window of 5,000 elements, and the time from a button's label
// change in a real GTK window to the rewritten evidence report.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "controls/ControlsSampler.h"
#include "platform/linux/accessibility/LinuxAccessibility.h"
#include "tests/support/AccessibleSession.h"
#include "tests/support/AtspiDesktop.h"
#include "tests/support/FileContents.h"
#include "tests/support/RunningProgram.h"

namespace glowmark {
namespace {

using Clock = std::chrono::steady_clock;
using testing::AtspiDesktop;

// Times of single runs, reported as median and 99th percentile in milliseconds.
class Timings {
 public:
  void add(Clock::duration elapsed, benchmark::State& state) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    state.SetIterationTime(seconds);
    milliseconds_.push_back(seconds * 1000);
  }
  void report(benchmark::State& state) {
    if (milliseconds_.empty()) return;
    std::sort(milliseconds_.begin(), milliseconds_.end());
    const auto at = [&](double share) {
      return milliseconds_[std::min(milliseconds_.size() - 1,
                                    static_cast<std::size_t>(share * milliseconds_.size()))];
    };
    state.counters["median_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
  }

 private:
  std::vector<double> milliseconds_;
};

const ApplicationSnapshot chat{static_cast<std::int32_t>(getpid()), "com.openai.chat", Date{}};

// A conversation window as an app's cache serves it: 250 groups of 20 text elements, and a Stop button
// after them, 5,003 elements in all. The app answers from memory, so the figure is this side's cost: the
// transfer, reading the reply and the walk.
void BM_SampleServedWindow(benchmark::State& state) {
  AtspiDesktop desktop;
  std::map<std::string, AtspiDesktop::Node> tree;
  const auto path = [](int index) { return "/org/a11y/atspi/accessible/" + std::to_string(index); };
  tree[AtspiDesktop::root].role = 75;
  tree[AtspiDesktop::root].children = {path(1)};
  AtspiDesktop::Node& window = tree[path(1)];
  window.role = AtspiDesktop::frame;
  int next = 2;
  for (int group = 0; group < 250; ++group) {
    const std::string groupPath = path(next++);
    tree[path(1)].children.push_back(groupPath);
    for (int line = 0; line < 20; ++line) {
      const std::string linePath = path(next++);
      tree[linePath].role = AtspiDesktop::label;
      tree[linePath].name = "line " + std::to_string(line);
      tree[groupPath].children.push_back(linePath);
    }
  }
  tree[path(next)].role = AtspiDesktop::pushButton;
  tree[path(next)].name = "Stop";
  tree[path(1)].children.push_back(path(next));
  desktop.setTree(std::move(tree));
  const GObjectPtr<GDBusConnection> session = desktop.connectSession();
  LinuxAccessibility accessibility(session.get());

  Timings timings;
  if (state.range(0) == 0) {
    for (auto _ : state) {
      const auto start = Clock::now();
      const Observation observation = sampleControls(accessibility, chat, AccessibilityTrust::trusted);
      timings.add(Clock::now() - start, state);
      if (observation.activity != Activity::working) state.SkipWithError(observation.detail.c_str());
    }
  } else {
    // The floor beside it: the GetItems call alone, its reply received and dropped.
    const std::string application = desktop.applicationName();
    for (auto _ : state) {
      const auto start = Clock::now();
      GVariantPtr reply(g_dbus_connection_call_sync(
          session.get(), application.c_str(), "/org/a11y/atspi/cache", "org.a11y.atspi.Cache", "GetItems",
          nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
      timings.add(Clock::now() - start, state);
      if (!reply) state.SkipWithError("no reply");
    }
  }
  timings.report(state);
}
BENCHMARK(BM_SampleServedWindow)
    ->ArgName("getItemsOnly")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

// The same size of window in a real GTK 3 app under Xvfb, with an observer registered as in monitoring
// (toolkits keep their cache only while someone listens). GTK computes each element's place among its
// siblings as it answers, which dominates this figure.
void BM_SampleGtkWindow(benchmark::State& state) {
  testing::AccessibleSession session;
  if (!session.ready()) return state.SkipWithError(session.problem().c_str());
  testing::ChatApp app(session);
  if (!app.ready() || !app.command("labels 4990") || !app.command("buttons|Stop generating")) {
    return state.SkipWithError("the GTK window did not start");
  }
  const GObjectPtr<GDBusConnection> bus = [&] {
    const std::string address = [&] {
      for (const std::string& entry : session.environment()) {
        if (entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) return entry.substr(entry.find('=') + 1);
      }
      return std::string();
    }();
    return GObjectPtr<GDBusConnection>(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
  }();
  LinuxAccessibility accessibility(bus.get());
  auto observer = accessibility.createObserver(app.pid(), [](const Element&, std::string_view, void*) {});
  if (!observer) return state.SkipWithError("no observer");
  observer->addNotification(accessibility.applicationElement(app.pid()), ax::layoutChanged, nullptr);
  observer->attachToMainLoop();
  const ApplicationSnapshot snapshot{app.pid(), "com.openai.chat", Date{}};
  // The app learns of the listener and builds its cache; the first samples may still ask element by element.
  for (int warm = 0; warm < 3; ++warm)
    (void)sampleControls(accessibility, snapshot, AccessibilityTrust::trusted);

  Timings timings;
  for (auto _ : state) {
    const auto start = Clock::now();
    const Observation observation = sampleControls(accessibility, snapshot, AccessibilityTrust::trusted);
    timings.add(Clock::now() - start, state);
    if (observation.activity != Activity::working) state.SkipWithError(observation.detail.c_str());
  }
  timings.report(state);
}
BENCHMARK(BM_SampleGtkWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// The running program with "--evidence" and the GTK window: from sending a new label for its button to the
// evidence report showing the new status, alternating between "Stop generating" and "Send".
void BM_LabelChangeToEvidence(benchmark::State& state) {
  testing::AccessibleSession session;
  if (!session.ready()) return state.SkipWithError(session.problem().c_str());
  testing::ChatApp app(session);
  if (!app.ready()) return state.SkipWithError("the GTK window did not start");
  const std::filesystem::path out = session.home() / "out";
  std::filesystem::create_directories(out);
  const std::filesystem::path json = out / "E.json";
  const auto status = [&] {
    const nlohmann::json parsed = nlohmann::json::parse(testing::fileContents(json), nullptr, false);
    return parsed.is_object() ? parsed.value("status", "") : std::string();
  };
  testing::RunningProgram program(GLOWMARK_BINARY, {"--evidence", (out / "E").string()},
                                  session.environment(), session.home() / "stdout");
  if (!testing::waitForFolderChange(out, [&] {
        const std::string text = testing::fileContents(json);
        return text.find("checking") == std::string::npos && text.find("connecting") == std::string::npos &&
               !status().empty();
      })) {
    return state.SkipWithError("no evidence");
  }
  const std::string resting = status();

  Timings timings;
  bool stop = true;
  for (auto _ : state) {
    const std::string expected = stop ? "working" : resting;
    const auto start = Clock::now();
    app.command(stop ? "relabel|Stop generating" : "relabel|Send");
    if (!testing::waitForFolderChange(out, [&] { return status() == expected; })) {
      state.SkipWithError("the evidence did not follow");
      break;
    }
    timings.add(Clock::now() - start, state);
    stop = !stop;
  }
  timings.report(state);
  program.stop(SIGTERM);
}
BENCHMARK(BM_LabelChangeToEvidence)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace
}  // namespace glowmark

BENCHMARK_MAIN();
