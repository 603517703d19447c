/*
 * Exercises TileView with a hand-driven environment: a settable clock, a reduce-motion flag and
 * ManualFrames, which stores each frame tick so tests can fire it when they choose. Rendering
 * tests read back straight colour with pixelAt and compare it against Color values through
 * expected and near. Pulse tests call present, move now, fire ticks, and then watch redraws,
 * brightness, hasPulse, started and the number of live timers. The writePNG tests check the
 * written file and the reported failures inside a temporary folder.
 */
#include "tile/TileView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/FileContents.h"
#include "tests/support/TempFolder.h"
#include "tile/StatusPresentation.h"
#include "tile/TileText.h"

namespace glowmark {
namespace {

// Frames fired by hand. Ticks of released timers stay stored, so a test can also play a tick that comes
// after its pulse or its view is gone.
struct ManualFrames {
  // The destructor clears the timer's live slot, so liveCount reports how many timers the view
  // still holds, while the stored tick stays callable.
  struct Timer final : FrameTimer {
    Timer(ManualFrames& frames, std::size_t index) : frames(frames), index(index) {}
    ~Timer() override { frames.live[index] = false; }
    ManualFrames& frames;
    std::size_t index;
  };

  // ticks and live are kept index for index and never shrink, so each Timer's index stays valid.
  std::vector<FrameTick> ticks;
  std::vector<bool> live;
  // When set, the factory returns nullptr, as a platform without a frame timer would.
  bool failing = false;

  FrameTimerFactory factory() {
    // The int64 argument is ignored; each call stores its tick and marks it live.
    return [this](FrameTick tick, std::int64_t) -> std::unique_ptr<FrameTimer> {
      if (failing) return nullptr;
      ticks.push_back(std::move(tick));
      live.push_back(true);
      return std::make_unique<Timer>(*this, ticks.size() - 1);
    };
  }
  int liveCount() const { return static_cast<int>(std::count(live.begin(), live.end(), true)); }
  // Skips ticks whose Timer has been destroyed, so cancelled pulses stay silent.
  void fireLive() {
    for (std::size_t index = 0; index < ticks.size(); ++index) {
      if (live[index]) ticks[index]();
    }
  }
};

// A tile view whose clock, reduce-motion setting and frames the test drives by hand, counting its redraws.
struct HandDrivenTileView {
  // Starts at 1000 so that expected started() values are round numbers.
  double now = 1000.0;
  bool reduceMotion = false;
  ManualFrames frames;
  int redraws = 0;
  std::shared_ptr<TileView> view;

  // The lambdas capture this, so the object must stay where it was built; each test uses it in
  // place.
  explicit HandDrivenTileView(ViewSize size = {128, 128}) {
    view = TileView::create(
        size, TileEnvironment{[this] { return now; }, [this] { return reduceMotion; }, frames.factory()});
    view->onRedraw = [this] { ++redraws; };
  }
};

// Built from initialTileObservation, so only activity and detail differ from a fresh tile.
Observation observationOf(Activity activity, std::string detail = "detail") {
  Observation observation = initialTileObservation();
  observation.activity = activity;
  observation.detail = std::move(detail);
  return observation;
}

struct Pixel {
  int red, green, blue, alpha;
};

// Straight (not premultiplied) components of an ARGB32 pixel.
Pixel pixelAt(cairo_surface_t* surface, int x, int y) {
  const unsigned char* row =
      cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
  const std::uint32_t argb = reinterpret_cast<const std::uint32_t*>(row)[x];
  const int alpha = static_cast<int>(argb >> 24);
  auto channel = [&](int shift) {
    const int premultiplied = static_cast<int>((argb >> shift) & 0xFF);
    // Undoes premultiplication with rounding: premultiplied 64 at alpha 128 gives (16320 + 64) /
    // 128 = 128, and a fully clear pixel reports black.
    return alpha == 0 ? 0 : (premultiplied * 255 + alpha / 2) / alpha;
  };
  return {channel(16), channel(8), channel(0), alpha};
}

// Rounds each 0..1 component to 0..255, so 0x95 / 255.0 comes back as 149.
Pixel expected(const Color& color) {
  return {static_cast<int>(std::lround(color.red * 255)), static_cast<int>(std::lround(color.green * 255)),
          static_cast<int>(std::lround(color.blue * 255)), static_cast<int>(std::lround(color.alpha * 255))};
}

// The tolerance applies to each channel separately, alpha included.
bool near(const Pixel& a, const Pixel& b, int tolerance) {
  return std::abs(a.red - b.red) <= tolerance && std::abs(a.green - b.green) <= tolerance &&
         std::abs(a.blue - b.blue) <= tolerance && std::abs(a.alpha - b.alpha) <= tolerance;
}

std::string describe(const Pixel& pixel) {
  char text[64];
  std::snprintf(text, sizeof text, "(%d, %d, %d, a %d)", pixel.red, pixel.green, pixel.blue, pixel.alpha);
  return text;
}

// Pixels of the rectangle [x0, x1) x [y0, y1) within `tolerance` of `colour`.
int countNear(cairo_surface_t* surface, int x0, int y0, int x1, int y1, const Pixel& colour, int tolerance) {
  int count = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) count += near(pixelAt(surface, x, y), colour, tolerance) ? 1 : 0;
  }
  return count;
}

// Coordinates below are pixels of a 128 x 128 render, y down: the glyph box spans rows 24-75, the badge rows
// 83-108, the word box rows 86-104, and the outline runs from 12 to 116.
TEST(TileView, EachActivityDrawsItsColourGlyphBadgeAndWord) {
  struct Row {
    Activity activity;
    bool hasGlyph;
  };
  for (const Row row : {Row{Activity::idle, true}, Row{Activity::working, false},
                        Row{Activity::waiting, true}, Row{Activity::unavailable, true}}) {
    SCOPED_TRACE(std::string(rawText(row.activity)));
    HandDrivenTileView tile;
    tile.view->present(observationOf(row.activity));
    const CairoSurface image = tile.view->render(128, 128);
    ASSERT_TRUE(image);
    const Pixel fill = expected(statusColor(row.activity));

    // The four image corners, and two points just inside the top corners of the outline, must have
    // zero alpha.
    for (auto [x, y] : {std::pair{0, 0}, {127, 0}, {0, 127}, {127, 127}, {13, 13}, {114, 13}}) {
      EXPECT_EQ(pixelAt(image.get(), x, y).alpha, 0) << x << ", " << y;
    }
    // Points on the fill outside the glyph, badge and word boxes carry the status colour to within
    // 1.
    for (auto [x, y] : {std::pair{18, 64}, {109, 64}, {64, 16}, {64, 79}, {30, 79}}) {
      const Pixel pixel = pixelAt(image.get(), x, y);
      EXPECT_TRUE(near(pixel, fill, 1)) << x << ", " << y << ": " << describe(pixel);
    }
    // Points on the edge of the badge are opaque black.
    for (auto [x, y] : {std::pair{64, 84}, {64, 107}, {24, 95}, {104, 95}}) {
      const Pixel pixel = pixelAt(image.get(), x, y);
      EXPECT_TRUE(near(pixel, {0, 0, 0, 255}, 0)) << x << ", " << y << ": " << describe(pixel);
    }
    // The glyph box is 78 x 51; any pixel farther than 8 from the fill counts as glyph, so
    // working, which has no glyph, must leave 0.
    const int glyphPixels = 78 * 51 - countNear(image.get(), 25, 24, 103, 75, fill, 8);
    if (row.hasGlyph) {
      EXPECT_GT(glyphPixels, 40);
      EXPECT_GT(countNear(image.get(), 25, 24, 103, 75, {255, 255, 255, 255}, 2), 10) << "glyph is white";
    } else {
      EXPECT_EQ(glyphPixels, 0);
    }
    EXPECT_GT(countNear(image.get(), 23, 86, 105, 104, fill, 2), 20) << "the word has the status colour";
    // Both texts must have no missing glyphs at the weights used to draw them.
    EXPECT_EQ(missingGlyphCount(statusGlyph(row.activity), FontWeight::medium), 0);
    EXPECT_EQ(missingGlyphCount(statusWord(row.activity), FontWeight::semibold), 0);
  }
}

TEST(TileView, FreshViewShowsTheGreyOfflineTile) {
  HandDrivenTileView tile;
  EXPECT_EQ(tile.view->observation().activity, Activity::unavailable);
  EXPECT_EQ(tile.view->observation().detail, "Connecting");
  EXPECT_EQ(tile.view->accessibilityLabel(), "Codex: Offline");
  EXPECT_FALSE(tile.view->hasPulse());
  // started is read from the clock at creation, 1000.
  EXPECT_EQ(tile.view->started(), 1000.0);
  const CairoSurface image = tile.view->render(128, 128);
  EXPECT_TRUE(near(pixelAt(image.get(), 18, 64), expected(systemGrey), 1));
}

TEST(TileView, PulseDarkensOnlyTheFillNotTheWord) {
  HandDrivenTileView tile;
  tile.view->present(observationOf(Activity::waiting));
  // At 0.8 s after the change the pulse reaches its lowest brightness, 0.4.
  tile.now += 0.8;
  tile.frames.fireLive();
  ASSERT_DOUBLE_EQ(tile.view->brightness(), 0.4);
  const CairoSurface image = tile.view->render(128, 128);

  // A brightness of 0.4 is orange blended towards black by 0.6, which scales each channel by 0.4.
  const Pixel dark = expected(systemOrange.blendedTowardsBlack(0.6));
  EXPECT_TRUE(near(pixelAt(image.get(), 18, 64), dark, 1)) << describe(pixelAt(image.get(), 18, 64));
  EXPECT_TRUE(near(pixelAt(image.get(), 64, 79), dark, 1));
  EXPECT_GT(countNear(image.get(), 23, 86, 105, 104, expected(systemOrange), 2), 20)
      << "the word keeps its colour";
}

TEST(TileView, ShadowIsSoftAndFallsBelowTheTile) {
  HandDrivenTileView tile;
  const CairoSurface image = tile.view->render(128, 128);
  // Row 10 is above the tile and rows 117 and 119 are below it; more alpha below than above means
  // the shadow falls downward, fading out by row 124.
  const int above = pixelAt(image.get(), 64, 10).alpha;
  const int below = pixelAt(image.get(), 64, 117).alpha;
  const int further = pixelAt(image.get(), 64, 119).alpha;
  EXPECT_GT(below, above);
  EXPECT_GT(further, 0);
  EXPECT_LT(further, below);
  EXPECT_LE(below, 64) << "black at 25 % at most";
  EXPECT_EQ(pixelAt(image.get(), 64, 124).alpha, 0);
}

// Opaque pixels along a row or column: where the tile starts and ends.
std::pair<int, int> opaqueSpan(cairo_surface_t* surface, bool row, int at) {
  const int length = row ? cairo_image_surface_get_width(surface) : cairo_image_surface_get_height(surface);
  // Both stay -1 when no pixel on the line is fully opaque.
  int first = -1, last = -1;
  for (int i = 0; i < length; ++i) {
    if ((row ? pixelAt(surface, i, at) : pixelAt(surface, at, i)).alpha == 255) {
      if (first < 0) first = i;
      last = i;
    }
  }
  return {first, last};
}

TEST(TileView, DesignSpaceStretchesOntoTheBounds) {
  struct Row {
    ViewSize bounds;
    int renderWidth, renderHeight;
    std::pair<int, int> across, down;
  };
  // The 128 design square stretches on each axis on its own: a width of 256 turns 12..115 into
  // 24..231, and a 96 render scales by 0.75 to 9..86.
  const Row rows[] = {
      {{128, 128}, 128, 128, {12, 115}, {12, 115}},
      {{256, 128}, 256, 128, {24, 231}, {12, 115}},
      {{128, 128}, 96, 96, {9, 86}, {9, 86}},  // a smaller render of the same view, above tray size
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.renderWidth) + " x " + std::to_string(row.renderHeight));
    HandDrivenTileView tile(row.bounds);
    const CairoSurface image = tile.view->render(row.renderWidth, row.renderHeight);
    ASSERT_TRUE(image);
    ASSERT_EQ(cairo_image_surface_get_width(image.get()), row.renderWidth);
    EXPECT_EQ(opaqueSpan(image.get(), true, row.renderHeight / 2), row.across);
    EXPECT_EQ(opaqueSpan(image.get(), false, row.renderWidth / 2), row.down);
  }
  // A zero-width view renders no image, and writePNG then returns no error and writes nothing.
  HandDrivenTileView empty({0, 128});
  EXPECT_FALSE(empty.view->render(128, 128));
  EXPECT_FALSE(empty.view->writePNG("/nonexistent/never.png")) << "no image is no write and no error";
}

// The image render reuses layer images between frames; it must always match drawing the tile afresh
// (above tray size, where the tile is the full design).
TEST(TileView, RenderMatchesAFreshDrawAcrossFramesSizesAndActivities) {
  struct Step {
    Activity activity;
    double secondsSinceChange;
    int size;
  };
  HandDrivenTileView tile;
  const Step steps[] = {
      {Activity::waiting, 0.0, 128}, {Activity::waiting, 0.8, 128}, {Activity::waiting, 0.4, 96},
      {Activity::idle, 0.0, 80},     {Activity::idle, 0.0, 128},    {Activity::unavailable, 0.0, 96},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(rawText(step.activity)) + " at " + std::to_string(step.size));
    // present runs only when the activity changes, so consecutive waiting steps keep the running
    // pulse and its started time.
    if (tile.view->observation().activity != step.activity) tile.view->present(observationOf(step.activity));
    // Time is set relative to started, so secondsSinceChange selects the pulse phase, and fireLive
    // applies it before the render.
    tile.now = tile.view->started() + step.secondsSinceChange;
    tile.frames.fireLive();

    const CairoSurface rendered = tile.view->render(step.size, step.size);
    CairoSurface fresh(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, step.size, step.size));
    cairo_t* cr = cairo_create(fresh.get());
    // Scaling by size / 128 maps the 128 design onto the fresh surface, the same mapping render is
    // expected to use.
    cairo_scale(cr, step.size / 128.0, step.size / 128.0);
    tile.view->draw(cr);
    cairo_destroy(cr);
    cairo_surface_flush(fresh.get());

    int worst = 0;
    for (int y = 0; y < step.size; ++y) {
      for (int x = 0; x < step.size; ++x) {
        const Pixel a = pixelAt(rendered.get(), x, y);
        const Pixel b = pixelAt(fresh.get(), x, y);
        if (a.alpha < 8 && b.alpha < 8) {  // straight colour of nearly clear pixels is mostly rounding
          worst = std::max(worst, std::abs(a.alpha - b.alpha));
          continue;
        }
        worst = std::max({worst, std::abs(a.red - b.red), std::abs(a.green - b.green),
                          std::abs(a.blue - b.blue), std::abs(a.alpha - b.alpha)});
      }
    }
    EXPECT_LE(worst, 2);
  }
}

TEST(TileView, WritePNGReplacesTheFileAtomically) {
  testing::TempFolder folder;
  const std::filesystem::path path = folder.path() / "tile.png";
  testing::writeFile(path, "old");
  HandDrivenTileView tile;
  tile.view->present(observationOf(Activity::idle));

  // nullopt means success; a failure would return an error string.
  EXPECT_EQ(tile.view->writePNG(path), std::nullopt);
  const std::string bytes = testing::fileContents(path);
  ASSERT_GE(bytes.size(), 8u);
  // The first 8 bytes must be the standard PNG signature, so "old" was replaced, not appended to.
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  CairoSurface decoded(cairo_image_surface_create_from_png(path.c_str()));
  ASSERT_EQ(cairo_surface_status(decoded.get()), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(decoded.get()), 128);
  EXPECT_EQ(cairo_image_surface_get_height(decoded.get()), 128);
  // Idle fills the tile with green.
  EXPECT_TRUE(near(pixelAt(decoded.get(), 18, 64), expected(systemGreen), 1));
  // Only tile.png remains, so no temporary file from the replace is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1)
      << "temporary file left";
}

TEST(TileView, WritePNGFailureIsReportedAndLeavesNothing) {
  struct Row {
    const char* name;
    std::filesystem::path target;
  };
  testing::TempFolder folder;
  // A directory at the target path makes the final write fail.
  std::filesystem::create_directory(folder.path() / "occupied.png");
  const Row rows[] = {
      {"folder missing", folder.path() / "missing" / "tile.png"},
      {"a folder in the way", folder.path() / "occupied.png"},
  };
  HandDrivenTileView tile;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<std::string> error = tile.view->writePNG(row.target);
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(error->empty());
  }
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    left.push_back(entry.path().filename().string());
  }
  // The failed writes leave no temporary files, and the directory that was in the way stays empty.
  EXPECT_EQ(left, std::vector<std::string>{"occupied.png"});
  EXPECT_TRUE(std::filesystem::is_empty(folder.path() / "occupied.png"));
}

TEST(TileView, PulseBrightnessFollowsTheTimeSinceTheChange) {
  struct Row {
    double seconds;
    double brightness;
  };
  HandDrivenTileView tile;
  tile.view->present(observationOf(Activity::waiting));
  const double started = tile.view->started();
  EXPECT_EQ(started, 1000.0);
  // Brightness is 1.0 at the change, 0.4 at 0.8 s and back to 1.0 at 1.6 s, then repeats every 1.6
  // s, so 2.0 s matches 0.4 s at 0.7.
  for (const Row row : {Row{0, 1.0}, Row{0.4, 0.7}, Row{0.8, 0.4}, Row{1.6, 1.0}, Row{2.0, 0.7}}) {
    tile.now = started + row.seconds;
    const int redraws = tile.redraws;
    tile.frames.fireLive();
    EXPECT_NEAR(tile.view->brightness(), row.brightness, 1e-9) << row.seconds;
    // Each fired tick produces exactly one redraw.
    EXPECT_EQ(tile.redraws, redraws + 1);
  }
}

TEST(TileView, RepeatedWaitingKeepsTheRunningPulseAndItsPhase) {
  HandDrivenTileView tile;
  tile.view->present(observationOf(Activity::waiting, "first"));
  tile.now += 5;
  tile.view->present(observationOf(Activity::waiting, "second"));
  // The second waiting present keeps the running timer: one tick stored, one live, and started
  // still 1000.
  EXPECT_EQ(tile.frames.ticks.size(), 1u);
  EXPECT_EQ(tile.frames.liveCount(), 1);
  EXPECT_EQ(tile.view->started(), 1000.0);
  EXPECT_EQ(tile.view->observation().detail, "second");
  // Both presents redraw, even though the pulse carries on.
  EXPECT_EQ(tile.redraws, 2);

  tile.view->present(observationOf(Activity::idle));
  // A change of activity resets started to the clock, 1000 + 5; a change of detail alone leaves
  // it.
  EXPECT_EQ(tile.view->started(), 1005.0) << "the activity changed";
  tile.now += 1;
  tile.view->present(observationOf(Activity::idle, "other detail"));
  EXPECT_EQ(tile.view->started(), 1005.0) << "only the detail changed";
}

TEST(TileView, LeavingWaitingStopsThePulseBeforeTheRedraw) {
  HandDrivenTileView tile;
  tile.view->present(observationOf(Activity::waiting));
  tile.now += 0.8;
  tile.frames.fireLive();
  ASSERT_DOUBLE_EQ(tile.view->brightness(), 0.4);

  bool pulseAtRedraw = true;
  double brightnessAtRedraw = 0;
  // Sampling state inside onRedraw proves the pulse was stopped and brightness reset before the
  // redraw was triggered.
  tile.view->onRedraw = [&] {
    pulseAtRedraw = tile.view->hasPulse();
    brightnessAtRedraw = tile.view->brightness();
  };
  Observation idle = observationOf(Activity::idle);
  idle.sources = {"Codex", "ChatGPT"};
  tile.view->present(idle);
  EXPECT_FALSE(pulseAtRedraw);
  EXPECT_EQ(brightnessAtRedraw, 1.0);
  EXPECT_EQ(tile.frames.liveCount(), 0) << "the frame timer is released";
  EXPECT_EQ(tile.view->accessibilityLabel(), "Codex + ChatGPT: Ready");
}

TEST(TileView, ReduceMotionKeepsTheTileStillUntilItIsSwitchedOff) {
  HandDrivenTileView tile;
  tile.reduceMotion = true;
  tile.view->present(observationOf(Activity::waiting));
  EXPECT_FALSE(tile.view->hasPulse());
  EXPECT_EQ(tile.view->brightness(), 1.0);
  // With reduce motion on, no frame timer is even requested.
  EXPECT_TRUE(tile.frames.ticks.empty());

  // The shell re-presents the current observation when the preference changes.
  tile.reduceMotion = false;
  tile.now += 0.4;
  tile.view->present(tile.view->observation());
  EXPECT_TRUE(tile.view->hasPulse());
  tile.frames.fireLive();
  // started stayed at 1000 from the first waiting present, so 0.4 s later brightness is 0.7
  // instead of a fresh 1.0.
  EXPECT_NEAR(tile.view->brightness(), 0.7, 1e-9) << "the phase counts from the change to waiting";

  tile.reduceMotion = true;
  tile.view->present(tile.view->observation());
  EXPECT_FALSE(tile.view->hasPulse());
  EXPECT_EQ(tile.view->brightness(), 1.0);
  EXPECT_EQ(tile.frames.liveCount(), 0);
}

TEST(TileView, NoFrameTimerMeansNoPulse) {
  HandDrivenTileView tile;
  tile.frames.failing = true;
  tile.view->present(observationOf(Activity::waiting));
  EXPECT_FALSE(tile.view->hasPulse());
  EXPECT_EQ(tile.view->brightness(), 1.0);
  // Even when no timer is available, present still redraws once.
  EXPECT_EQ(tile.redraws, 1);
  // The next waiting observation tries again.
  tile.frames.failing = false;
  tile.view->present(observationOf(Activity::waiting));
  EXPECT_TRUE(tile.view->hasPulse());
}

TEST(TileView, TickAfterTheViewIsGoneDoesNothing) {
  HandDrivenTileView tile;
  // The counter lives in a shared_ptr, so the callback does not depend on the view's lifetime.
  auto redraws = std::make_shared<int>(0);
  tile.view->onRedraw = [redraws] { ++*redraws; };
  tile.view->present(observationOf(Activity::waiting));
  ASSERT_EQ(*redraws, 1);
  // The tick is copied before the view goes; its Timer is destroyed with the view, which leaves no
  // live timers.
  const FrameTick tick = tile.frames.ticks.at(0);
  tile.view.reset();
  EXPECT_EQ(tile.frames.liveCount(), 0);
  // Playing the stale tick after the view is gone must not redraw.
  tick();
  EXPECT_EQ(*redraws, 1);
}

}  // namespace
}  // namespace glowmark
