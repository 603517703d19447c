// Build-time tool: draws the application's icons and screenshot with the program's own tile renderer, so
// the launcher icon is the tile the tray shows. Icons are the tray's drawing (the state's mark, no word):
// a word is a smudge at launcher sizes, and the application's icon must not claim a status.
//
//   glowmark-tile-art png STATE SIZE FILE   the tile of STATE (idle, working, waiting, unavailable) as a
//                                           SIZE x SIZE PNG
//   glowmark-tile-art svg STATE FILE        the same as SVG, drawn through cairo's SVG backend
//   glowmark-tile-art sheet FILE            the four states side by side, the screenshot for software
//                                           centres
#include <cairo-svg.h>
#include <cairo.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/Activity.h"
#include "tile/PngEncoding.h"
#include "tile/TileView.h"
#include "tile/TrayTileDrawing.h"

namespace {

using glowmark::Activity;

// A still tile: no clock, no pulse (reduce motion), so waiting is drawn at full brightness.
std::shared_ptr<glowmark::TileView> stillTile(Activity activity) {
  glowmark::TileEnvironment environment{
      .uptime = [] { return 0.0; },
      .reduceMotion = [] { return true; },
      .frameTimers = [](const glowmark::FrameTick&,
                        std::int64_t) { return std::unique_ptr<glowmark::FrameTimer>(); },
  };
  auto view = glowmark::TileView::create({}, std::move(environment));
  glowmark::Observation observation;
  observation.activity = activity;
  observation.sources = {"Codex"};
  view->present(observation);
  return view;
}

bool writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

bool writePng(cairo_surface_t* image, const std::string& path) {
  const std::optional<std::string> png = image != nullptr ? glowmark::encodePNG(image) : std::nullopt;
  return png && writeFile(path, *png);
}

std::optional<Activity> stateNamed(std::string_view name) {
  for (Activity activity : {Activity::idle, Activity::working, Activity::waiting, Activity::unavailable}) {
    if (glowmark::rawText(activity) == name) return activity;
  }
  return std::nullopt;
}

// Still, at full brightness: an installed icon does not breathe.
bool writeIconPng(Activity activity, int size, const std::string& path) {
  glowmark::CairoSurface image(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
  cairo_t* cr = cairo_create(image.get());
  glowmark::drawTrayTile(cr, size, activity, 1.0);
  const cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  cairo_surface_flush(image.get());
  return status == CAIRO_STATUS_SUCCESS && writePng(image.get(), path);
}

bool writeIconSvg(Activity activity, const std::string& path) {
  constexpr int side = 128;
  glowmark::CairoSurface surface(cairo_svg_surface_create(path.c_str(), side, side));
  cairo_svg_surface_set_document_unit(surface.get(), CAIRO_SVG_UNIT_PX);
  cairo_t* cr = cairo_create(surface.get());
  glowmark::drawTrayTile(cr, side, activity, 1.0);
  cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  cairo_surface_finish(surface.get());
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface.get());
  return status == CAIRO_STATUS_SUCCESS;
}

// 16:9, as software centres show screenshots; the tiles at twice their designed size on a light ground.
bool writeSheet(const std::string& path) {
  constexpr int width = 1280, height = 720, tile = 256, gap = 32;
  glowmark::CairoSurface sheet(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  cairo_t* cr = cairo_create(sheet.get());
  cairo_set_source_rgb(cr, 0xF2 / 255.0, 0xF2 / 255.0, 0xF7 / 255.0);
  cairo_paint(cr);
  double x = (width - 4 * tile - 3 * gap) / 2.0;
  for (Activity activity : {Activity::idle, Activity::working, Activity::waiting, Activity::unavailable}) {
    const glowmark::CairoSurface image = stillTile(activity)->render(tile, tile);
    if (image) {
      cairo_set_source_surface(cr, image.get(), x, (height - tile) / 2.0);
      cairo_paint(cr);
    }
    x += tile + gap;
  }
  const cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  cairo_surface_flush(sheet.get());
  return status == CAIRO_STATUS_SUCCESS && writePng(sheet.get(), path);
}

int usage() {
  std::fputs("usage: glowmark-tile-art png STATE SIZE FILE | svg STATE FILE | sheet FILE\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  bool written = false;
  const std::optional<Activity> state = argc > 2 ? stateNamed(argv[2]) : std::nullopt;
  if (mode == "png" && argc == 5 && state) {
    const std::string_view text = argv[3];
    int size = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
    if (error != std::errc() || end != text.data() + text.size() || size <= 0 || size > 1024) return usage();
    written = writeIconPng(*state, size, argv[4]);
  } else if (mode == "svg" && argc == 4 && state) {
    written = writeIconSvg(*state, argv[3]);
  } else if (mode == "sheet" && argc == 3) {
    written = writeSheet(argv[2]);
  } else {
    return usage();
  }
  if (!written) std::fprintf(stderr, "glowmark-tile-art: could not write %s\n", argv[argc - 1]);
  return written ? 0 : 1;
}
