// The application's own work on the main thread: the handler of a published observation (tile, completion
// check, evidence JSON and PNG written atomically), building the status menu, and the pure parts.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "app/AppDelegate.h"
#include "app/EvidenceReport.h"
#include "menu/DateText.h"
#include "platform/linux/accessibility/LinuxAccessibility.h"
#include "platform/linux/desktop/XdgDesktop.h"
#include "platform/linux/files/InotifyFileWatcher.h"
#include "platform/linux/settings/AutostartLoginItem.h"
#include "platform/linux/settings/PackageManagedUpdater.h"

namespace glowmark {
namespace {

namespace fs = std::filesystem;

struct StillMonitoring final : Monitoring {
  std::function<void(const Observation&)> onChange;
  void setOnChange(std::function<void(const Observation&)> handler) override {
    onChange = std::move(handler);
  }
  void start() override {}
  void requestLocal() override {}
  void requestControls() override {}
  void rebuildObservers() override {}
  void setTerminalChats(TerminalChatsMode) override {}
};

struct Silent final : CompletionSound {
  void play() override {}
};

struct NoTimers final : FrameTimer {};

struct Inline final : Executor {
  void post(Job job) override { job(); }
};

// A real application on real files in a temporary folder; only the controller is driven by hand.
struct Application {
  fs::path folder;
  std::shared_ptr<StillMonitoring> controller = std::make_shared<StillMonitoring>();
  const std::shared_ptr<FileWatcher> files = makeInotifyFileWatcher();
  std::shared_ptr<UserDefaults> defaults;
  std::shared_ptr<AppDelegate> delegate;

  explicit Application(bool evidence) {
    std::string pattern = (fs::temp_directory_path() / "glowmark-bench-XXXXXX").string();
    folder = mkdtemp(pattern.data());
    fs::create_directories(folder / "config" / "glowmark");
    fs::create_directories(folder / "config" / "autostart");
    defaults = std::make_shared<UserDefaults>(folder / "config" / "glowmark" / "defaults", "Glowmark", files);
    Arguments arguments = {"glowmark"};
    if (evidence) arguments.insert(arguments.end(), {"--evidence", (folder / "evidence").string()});
    AppServices services{
        .arguments = arguments,
        .homeFolder = folder,
        .makeController = [this](std::shared_ptr<SourceMonitor>) { return controller; },
        .surface = std::make_shared<HeadlessTileSurface>(),
        .tileEnvironment =
            TileEnvironment{
                .uptime = [] { return 0.0; },
                .reduceMotion = [] { return false; },
                .frameTimers = [](FrameTick, std::int64_t) { return std::make_unique<NoTimers>(); }},
        .reduceMotion = nullptr,
        .mainThread = std::make_shared<Inline>(),
        // Kept between reads as the program keeps them; nothing edits them while this runs.
        .defaults = defaults,
        .loginItem =
            std::make_shared<AutostartLoginItem>(folder / "config" / "autostart" / "glowmark.desktop",
                                                 fs::path("/usr/bin/true"), std::nullopt, files),
        .makeUpdater = [this] { return std::make_unique<PackageManagedUpdater>(*defaults); },
        .sound = std::make_shared<Silent>(),
        .notifications = nullptr,
        .notices = nullptr,
        .doNotDisturb = nullptr,
        .desktop = std::make_shared<XdgDesktop>(std::vector<fs::path>{}),
        .accessibility = LinuxAccessibility::connect(TrustAnswers::keptUntilAnnounced),
        .runOnceAfter = nullptr,
        .trayHostGrace = {},
        .loginRuntimeFolder = {},
        .terminate = [] {},
        .printLine = [](const std::string&) {},
        .now = [] { return std::chrono::system_clock::now(); },
        .formatDate = [](Date date) { return menuDateText(date); },
        .processIdentifier = 1,
        .version = "0.1.0",
        .build = "0.1.0",
    };
    delegate = AppDelegate::create(std::move(services));
    delegate->applicationDidFinishLaunching();
  }
  ~Application() { fs::remove_all(folder); }
};

Observation sample(Activity activity) {
  Observation observation;
  observation.activity = activity;
  observation.detail = "Codex local chats: " + std::string(rawText(activity)) +
                       ".\nCodex visible controls: Accessibility is disabled.";
  observation.sources = {"Codex"};
  observation.incomplete = true;
  observation.lastEvent = std::chrono::system_clock::now();
  observation.completionEvent = observation.lastEvent;
  return observation;
}

// One published observation as the running program handles it, alternating working and idle so that the
// tile really changes each time. With the evidence switch this includes both atomic file writes.
void BM_ObservationChanged(benchmark::State& state) {
  Application app(state.range(0) != 0);
  const Observation working = sample(Activity::working);
  const Observation idle = sample(Activity::idle);
  bool flip = false;
  for (auto _ : state) {
    app.controller->onChange(flip ? idle : working);
    flip = !flip;
  }
  state.SetLabel(state.range(0) != 0 ? "with --evidence" : "without --evidence");
}
BENCHMARK(BM_ObservationChanged)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A menu opening: the settings, the autostart status and the accessibility answer (kept since the last
// change), and both dates formatted in the user's locale.
void BM_StatusMenu(benchmark::State& state) {
  Application app(false);
  app.controller->onChange(sample(Activity::waiting));
  for (auto _ : state) benchmark::DoNotOptimize(app.delegate->statusMenu());
}
BENCHMARK(BM_StatusMenu)->Unit(benchmark::kMicrosecond);

void BM_EvidenceJSON(benchmark::State& state) {
  EvidenceState evidence;
  evidence.observation = sample(Activity::waiting);
  evidence.scope = "Codex";
  evidence.menuItems = std::vector<std::string>(20, "Codex local chats: waiting.");
  for (auto _ : state) benchmark::DoNotOptimize(evidenceJSON(evidence));
}
BENCHMARK(BM_EvidenceJSON)->Unit(benchmark::kMicrosecond);

void BM_MenuDate(benchmark::State& state) {
  const Date now = std::chrono::system_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(menuDateText(now));
}
BENCHMARK(BM_MenuDate)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace glowmark

BENCHMARK_MAIN();
