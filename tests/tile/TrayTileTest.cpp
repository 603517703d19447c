#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdint>
#include <string>
#include <vector>

#include "model/Activity.h"
#include "tests/support/FileContents.h"
#include "tests/support/TempFolder.h"
#include "tile/TileView.h"
#include "tile/TrayTileDrawing.h"

namespace glowmark {
namespace {

struct StillFrames final : FrameTimer {};

// A view on a clock of the test's own; its pulse ticks only when the test says so.
struct Tile {
  double now = 100.0;
  std::vector<FrameTick> ticks;
  std::shared_ptr<TileView> view;

  Tile() {
    view = TileView::create({128, 128}, TileEnvironment{[this] { return now; }, [] { return false; },
                                                        [this](FrameTick tick, std::int64_t) {
                                                          ticks.push_back(std::move(tick));
                                                          return std::make_unique<StillFrames>();
                                                        }});
  }
  void show(Activity activity, double secondsSinceChange) {
    Observation observation = initialTileObservation();
    observation.activity = activity;
    view->present(observation);
    now = view->started() + secondsSinceChange;
    view->pulseTick();
  }
};

// The white of a mark: where the state's shape is, whatever the fill's colour.
std::vector<bool> markMask(cairo_surface_t* image) {
  const int size = cairo_image_surface_get_width(image);
  std::vector<bool> mask;
  for (int y = 0; y < size; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(image) +
                                                             y * cairo_image_surface_get_stride(image));
    for (int x = 0; x < size; ++x) {
      const std::uint32_t pixel = row[x];
      const bool opaque = (pixel >> 24) >= 224;
      const bool white =
          ((pixel >> 16) & 0xFF) >= 224 && ((pixel >> 8) & 0xFF) >= 224 && (pixel & 0xFF) >= 224;
      mask.push_back(opaque && white);
    }
  }
  return mask;
}

// Two tray tiles tell their states apart at a glance when their marks differ in at least this many whole
// pixels: 16 of the 484 pixels of a 22-pixel tile is more than the dot of the "!" and a third of the
// smallest mark, so no state can pass for another by colour alone, in any frame of the pulse.
constexpr int shapeMargin = 16;

TEST(TrayTile, EveryTwoStatesDifferInShapeAtTraySizesInEveryFrameOfThePulse) {
  struct Frame {
    Activity activity;
    double seconds;
  };
  // Waiting at full, middle and lowest brightness and on the way back; the others do not pulse.
  const Frame frames[] = {{Activity::idle, 0},      {Activity::working, 0},   {Activity::unavailable, 0},
                          {Activity::waiting, 0.0}, {Activity::waiting, 0.4}, {Activity::waiting, 0.8},
                          {Activity::waiting, 1.2}};
  for (int size : {16, 22, 24, 32, 48, 64}) {
    std::vector<std::pair<Frame, std::vector<bool>>> masks;
    for (const Frame& frame : frames) {
      Tile tile;
      tile.show(frame.activity, frame.seconds);
      CairoSurface image = tile.view->render(size, size);
      ASSERT_TRUE(image);
      masks.emplace_back(frame, markMask(image.get()));
    }
    for (std::size_t a = 0; a < masks.size(); ++a) {
      for (std::size_t b = a + 1; b < masks.size(); ++b) {
        if (masks[a].first.activity == masks[b].first.activity) continue;
        int differing = 0;
        for (std::size_t i = 0; i < masks[a].second.size(); ++i)
          differing += masks[a].second[i] != masks[b].second[i];
        EXPECT_GE(differing, shapeMargin * size * size / (22 * 22))
            << rawText(masks[a].first.activity) << " at " << masks[a].first.seconds << " s and "
            << rawText(masks[b].first.activity) << " at " << masks[b].first.seconds << " s, " << size
            << " px";
      }
    }
  }
}

TEST(TrayTile, WaitingsMarkIsBoldAndWhiteAndTheGlyphFillsTheTile) {
  Tile tile;
  tile.show(Activity::waiting, 0.8);  // the darkest frame
  CairoSurface image = tile.view->render(22, 22);
  ASSERT_TRUE(image);
  std::vector<bool> mask = markMask(image.get());
  int columns = 0;
  int top = 22;
  int bottom = 0;
  for (int x = 0; x < 22; ++x) {
    bool any = false;
    for (int y = 0; y < 22; ++y) {
      if (!mask[static_cast<std::size_t>(y * 22 + x)]) continue;
      any = true;
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
    columns += any;
  }
  EXPECT_GE(columns, 3) << "a bold stroke: at least three solid white columns";
  EXPECT_GE(bottom - top + 1, 12) << "the mark spans more than half the tile";
  // The outline fills the tile: its corners' middles are opaque one pixel in from every edge.
  const auto* pixels = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(image.get()));
  const int stride = cairo_image_surface_get_stride(image.get()) / 4;
  for (auto [x, y] : {std::pair{11, 1}, {11, 20}, {1, 11}, {20, 11}}) {
    EXPECT_EQ(pixels[y * stride + x] >> 24, 255u) << x << "," << y;
  }
}

TEST(TrayTile, TheFullTileAndItsImageFileAreExactlyAsBefore) {
  // Written by the program before the tray rendering existed, with --fixture STATE --snapshot.
  for (Activity activity : {Activity::idle, Activity::working, Activity::waiting, Activity::unavailable}) {
    SCOPED_TRACE(rawText(activity));
    Tile tile;
    tile.show(activity, 0.0);
    testing::TempFolder folder;
    const std::filesystem::path written = folder.path() / "tile.png";
    ASSERT_FALSE(tile.view->writePNG(written).has_value());
    const std::string golden =
        testing::fileContents(std::filesystem::path(GLOWMARK_SOURCE_DIR) / "tests" / "tile" / "golden" /
                              ("tile-" + std::string(rawText(activity)) + ".png"));
    ASSERT_FALSE(golden.empty());
    EXPECT_TRUE(testing::fileContents(written) == golden) << "the 128-pixel tile changed";
  }
}

}  // namespace
}  // namespace glowmark
