// What the tray costs: the icon a host fetches after each NewIcon, a pulse frame included (every offered
// size drawn and converted), the conversion alone, and opening the menu over a real bus (AboutToShow plus
// GetLayout).
#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <atomic>
#include <thread>

#include "menu/StatusMenu.h"
#include "platform/linux/tray/StatusNotifierItem.h"
#include "tile/TileView.h"
#include "tray/IconPixmapConversion.h"
#include "tray/TrayTileSurface.h"

namespace {

using namespace glowmark;

std::shared_ptr<TileView> waitingView() {
  TileEnvironment environment{
      .uptime = [] { return 0.0; }, .reduceMotion = [] { return true; }, .frameTimers = {}};
  auto view = TileView::create({128, 128}, environment);
  Observation waiting;
  waiting.activity = Activity::waiting;
  waiting.sources = {"Codex"};
  view->present(waiting);
  return view;
}

void BM_IconPixmapsAllSizes(benchmark::State& state) {
  auto view = waitingView();
  for (auto _ : state) {
    for (int size : StatusNotifierItem::iconSizes) {
      CairoSurface surface = view->render(size, size);
      benchmark::DoNotOptimize(iconPixmapFromSurface(surface.get()));
    }
  }
}
BENCHMARK(BM_IconPixmapsAllSizes)->Unit(benchmark::kMicrosecond);

void BM_ConvertPremultiplied128(benchmark::State& state) {
  auto view = waitingView();
  CairoSurface surface = view->render(128, 128);
  for (auto _ : state) benchmark::DoNotOptimize(iconPixmapFromSurface(surface.get()));
}
BENCHMARK(BM_ConvertPremultiplied128)->Unit(benchmark::kMicrosecond);

// The item lives on a thread of its own with its own main loop, as it would on the program's main thread,
// so the benchmark can make blocking calls to it like a tray host in another process.
void BM_MenuOpeningOverTheBus(benchmark::State& state) {
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  std::string address = g_test_dbus_get_bus_address(bus);
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  std::atomic<bool> ready = false;
  std::string serverName;
  GMainLoop* loop = nullptr;
  std::thread server([&] {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* connection =
        g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
    {
      auto view = waitingView();
      struct Actions final : TileActions {
        explicit Actions(std::shared_ptr<TileView> v) : view(std::move(v)) {}
        Menu statusMenu() override {
          StatusMenuState menuState;
          menuState.statusLine = view->accessibilityLabel();
          menuState.observation = view->observation();
          return buildStatusMenu(menuState, [](Date) { return std::string("Dec 16, 2026, 11:40:00 PM"); });
        }
        void perform(MenuCommand) override {}
        void clickedTile() override {}
        std::shared_ptr<TileView> view;
      };
      auto actions = std::make_shared<Actions>(view);
      TrayTileSurface surface([connection](StatusItemContent content) -> std::unique_ptr<StatusItem> {
        return StatusNotifierItem::create(connection, std::move(content));
      });
      surface.install(view, actions);
      serverName = g_dbus_connection_get_unique_name(connection);
      loop = g_main_loop_new(context, FALSE);
      ready = true;
      g_main_loop_run(loop);
    }  // The surface and its item go first, on the thread they live on.
    g_main_context_pop_thread_default(context);
    g_object_unref(connection);
    g_main_context_unref(context);
  });
  while (!ready) std::this_thread::yield();

  GDBusConnection* client =
      g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
  for (auto _ : state) {
    GVariant* about = g_dbus_connection_call_sync(
        client, serverName.c_str(), StatusNotifierItem::menuPath, "com.canonical.dbusmenu", "AboutToShow",
        g_variant_new("(i)", 0), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    GVariant* layout = g_dbus_connection_call_sync(
        client, serverName.c_str(), StatusNotifierItem::menuPath, "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    if (about == nullptr || layout == nullptr) state.SkipWithError("the menu did not answer");
    if (about != nullptr) g_variant_unref(about);
    if (layout != nullptr) g_variant_unref(layout);
  }
  g_main_loop_quit(loop);
  server.join();
  g_main_loop_unref(loop);
  g_object_unref(client);
  g_test_dbus_down(bus);
  g_object_unref(bus);
}
BENCHMARK(BM_MenuOpeningOverTheBus)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
