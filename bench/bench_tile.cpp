// The tile's drawing costs: one full draw plus PNG encoding (the snapshot and evidence path), renders at the
// tray's icon sizes (from cached layers), and the CPU share of a running 60 Hz pulse that redraws the tile on
// every frame.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tile/PngEncoding.h"
#include "tile/ShadowBlur.h"
#include "tile/TileView.h"

namespace glowmark {
namespace {

std::shared_ptr<TileView> viewShowing(Activity activity) {
  auto view = TileView::create({128, 128}, systemTileEnvironment(nullptr));
  Observation observation = initialTileObservation();
  observation.activity = activity;
  view->present(observation);
  return view;
}

void BM_DrawAndEncodePNG128(benchmark::State& state) {
  const auto view = viewShowing(static_cast<Activity>(state.range(0)));
  std::string png;
  for (auto _ : state) {
    // A full draw, not the view's cached layers: the cost of the first image after a status change.
    CairoSurface image(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 128, 128));
    cairo_t* cr = cairo_create(image.get());
    view->draw(cr);
    cairo_destroy(cr);
    png = encodePNG(image.get()).value_or("");
    benchmark::DoNotOptimize(png.data());
  }
  state.SetLabel(std::string(rawText(static_cast<Activity>(state.range(0)))));
  state.counters["png_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_DrawAndEncodePNG128)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

void BM_WritePNG128(benchmark::State& state) {
  std::string folder = (std::filesystem::temp_directory_path() / "glowmark-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const auto view = viewShowing(Activity::waiting);
  const std::filesystem::path path = std::filesystem::path(folder) / "tile.png";
  for (auto _ : state) {
    if (view->writePNG(path)) state.SkipWithError("write failed");
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_WritePNG128)->Unit(benchmark::kMicrosecond);

void BM_RenderAtTraySize(benchmark::State& state) {
  const auto view = viewShowing(Activity::idle);
  const int size = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const CairoSurface image = view->render(size, size);
    benchmark::DoNotOptimize(image.get());
  }
}
BENCHMARK(BM_RenderAtTraySize)->Arg(22)->Arg(32)->Arg(48)->Arg(64)->Arg(128)->Unit(benchmark::kMicrosecond);

// The shadow's blur, which a draw pays once per render size (the mask is cached after that).
void BM_BlurShadowMask128(benchmark::State& state) {
  constexpr int size = 124;
  std::vector<std::uint8_t> alpha(size * size);
  for (int y = 12; y < 112; ++y) {
    for (int x = 12; x < 112; ++x) alpha[y * size + x] = 255;
  }
  for (auto _ : state) {
    blurAlpha(alpha, size, size, size, 3.0);
    benchmark::DoNotOptimize(alpha.data());
  }
}
BENCHMARK(BM_BlurShadowMask128)->Unit(benchmark::kMicrosecond);

double processSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Runs a real main loop with a waiting view for a few seconds of wall time. With range(0) = 1 every frame
// also renders the 128 x 128 tile, as a consumer of onRedraw does; with 0 it measures the pulse alone.
void BM_Pulse60HzCpuShare(benchmark::State& state) {
  const bool render = state.range(0) != 0;
  constexpr double seconds = 3.0;
  for (auto _ : state) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    {
      auto view = TileView::create({128, 128}, systemTileEnvironment(nullptr));
      int frames = 0;
      view->onRedraw = [&] {
        ++frames;
        if (render) benchmark::DoNotOptimize(view->render(128, 128).get());
      };
      Observation observation = initialTileObservation();
      observation.activity = Activity::waiting;
      view->present(observation);

      const gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
      const double cpuBefore = processSeconds();
      const gint64 wallBefore = g_get_monotonic_time();
      while (g_get_monotonic_time() < end) g_main_context_iteration(context, TRUE);
      const double wall = static_cast<double>(g_get_monotonic_time() - wallBefore) / G_USEC_PER_SEC;
      const double cpu = processSeconds() - cpuBefore;
      state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
      state.counters["frames_per_second"] = frames / wall;
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
  state.SetLabel(render ? "render 128 px per frame" : "ticks only");
}
BENCHMARK(BM_Pulse60HzCpuShare)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace glowmark

BENCHMARK_MAIN();
