#include "tile/TileView.h"

#include <glib.h>

#include <cmath>

#include "platform/AtomicFile.h"
#include "platform/SystemUptime.h"
#include "tile/PngEncoding.h"
#include "tile/StatusPresentation.h"
#include "tile/TileDrawing.h"
#include "tile/TrayTileDrawing.h"

namespace glowmark {

TileEnvironment systemTileEnvironment(std::shared_ptr<ReduceMotionSetting> reduceMotion) {
  return TileEnvironment{
      .uptime = systemUptime,
      .reduceMotion = [setting = std::move(reduceMotion)] { return setting && setting->enabled(); },
      .frameTimers = startFrameTimer,
  };
}

Observation initialTileObservation() {
  Observation observation;
  observation.activity = Activity::unavailable;
  observation.detail = "Connecting";
  observation.sources = {"Codex"};
  return observation;
}

std::shared_ptr<TileView> TileView::create(ViewSize bounds, TileEnvironment environment) {
  return std::shared_ptr<TileView>(new TileView(bounds, std::move(environment)));
}

TileView::TileView(ViewSize bounds, TileEnvironment environment)
    : bounds_(bounds), environment_(std::move(environment)), observation_(initialTileObservation()) {
  started_ = environment_.uptime ? environment_.uptime() : 0.0;
  accessibilityLabel_ = statusLine(observation_);
}

void TileView::present(const Observation& observation) {
  const bool activityChanged = observation.activity != observation_.activity;
  observation_ = observation;
  if (activityChanged && environment_.uptime) started_ = environment_.uptime();

  if (tilePulses(observation_.activity, environment_.reduceMotion)) {
    // A running pulse keeps going untouched, so repeated waiting observations do not restart it.
    if (!pulse_) {
      pulse_ = TilePulse::start(
          environment_.frameTimers,
          [weak = weak_from_this()] {
            if (const std::shared_ptr<TileView> view = weak.lock()) view->pulseTick();
          },
          framePeriod_);
    }
  } else {
    pulse_.reset();
    brightness_ = 1.0;
  }

  accessibilityLabel_ = statusLine(observation_);
  ++presentations_;
  if (onRedraw) onRedraw();
}

void TileView::setFramePeriod(std::optional<std::int64_t> microseconds) {
  if (microseconds == framePeriod_) return;
  framePeriod_ = microseconds;
  if (pulse_) pulse_->setPeriod(microseconds);
}

void TileView::pulseTick() {
  const double now = environment_.uptime ? environment_.uptime() : started_;
  brightness_ = pulseBrightness(now - started_);
  if (onRedraw) onRedraw();
}

void TileView::draw(cairo_t* cr) const {
  drawTile(cr, bounds_.width, bounds_.height, observation_.activity, brightness_);
}

namespace {

CairoSurface newImage(int width, int height) {
  CairoSurface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  return surface;
}

}  // namespace

const TileView::LayerImages* TileView::layersFor(int pixelWidth, int pixelHeight) const {
  for (const LayerImages& entry : layerCache_) {
    if (entry.width == pixelWidth && entry.height == pixelHeight && entry.activity == observation_.activity) {
      return &entry;
    }
  }
  LayerImages made{pixelWidth, pixelHeight, observation_.activity, newImage(pixelWidth, pixelHeight),
                   newImage(pixelWidth, pixelHeight)};
  if (!made.below || !made.above) return nullptr;
  for (auto [surface, layer] : {std::pair{made.below.get(), TileLayer::belowFill},
                                std::pair{made.above.get(), TileLayer::aboveFill}}) {
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, pixelWidth / bounds_.width, pixelHeight / bounds_.height);
    drawTileLayer(cr, bounds_.width, bounds_.height, layer, observation_.activity, brightness_);
    const cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    if (status != CAIRO_STATUS_SUCCESS) return nullptr;
  }
  // Room for the tray's icon sizes and the snapshot size of one activity; older entries go first.
  constexpr std::size_t capacity = 8;
  if (layerCache_.size() == capacity) layerCache_.erase(layerCache_.begin());
  layerCache_.push_back(std::move(made));
  return &layerCache_.back();
}

CairoSurface TileView::render(int pixelWidth, int pixelHeight) const {
  return renderAt(pixelWidth, pixelHeight, brightness_);
}

CairoSurface TileView::renderAt(int pixelWidth, int pixelHeight, double brightness) const {
  if (pixelWidth <= 0 || pixelHeight <= 0 || !(bounds_.width > 0) || !(bounds_.height > 0)) return nullptr;
  CairoSurface surface = newImage(pixelWidth, pixelHeight);
  if (!surface) return nullptr;
  if (pixelWidth == pixelHeight && pixelWidth <= trayTileMaximumSize) {
    cairo_t* cr = cairo_create(surface.get());
    drawTrayTile(cr, pixelWidth, observation_.activity, brightness);
    const cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    if (status != CAIRO_STATUS_SUCCESS) return nullptr;
    cairo_surface_flush(surface.get());
    return surface;
  }
  const LayerImages* layers = layersFor(pixelWidth, pixelHeight);
  cairo_t* cr = cairo_create(surface.get());
  if (layers != nullptr) {
    cairo_set_source_surface(cr, layers->below.get(), 0, 0);
    cairo_paint(cr);
    cairo_save(cr);
    cairo_scale(cr, pixelWidth / bounds_.width, pixelHeight / bounds_.height);
    drawTileLayer(cr, bounds_.width, bounds_.height, TileLayer::statusFill, observation_.activity,
                  brightness);
    cairo_restore(cr);
    cairo_set_source_surface(cr, layers->above.get(), 0, 0);
    cairo_paint(cr);
  } else {
    cairo_scale(cr, pixelWidth / bounds_.width, pixelHeight / bounds_.height);
    drawTile(cr, bounds_.width, bounds_.height, observation_.activity, brightness);
  }
  const cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  if (status != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_surface_flush(surface.get());
  return surface;
}

const std::string* TileView::encodedFor(const ImageKey& key) const {
  for (const auto* images : {&encodedCache_, &pulseFrames_}) {
    for (const EncodedImage& entry : *images) {
      if (entry.key == key) return &entry.png;
    }
  }
  const CairoSurface image = renderAt(key.width, key.height, key.brightness);
  if (!image) return nullptr;
  std::optional<std::string> png = encodePNG(image.get());
  if (!png) return nullptr;
  // One steady image per activity at the snapshot size. A pulse's frames are kept apart, so that they never
  // push out the steady images of the states that streaming flips between; their brightness comes in steps
  // (see writePNG), so a few serve every wait.
  const bool pulseFrame = key.brightness != 1.0;
  std::vector<EncodedImage>& images = pulseFrame ? pulseFrames_ : encodedCache_;
  const std::size_t capacity = pulseFrame ? 24 : activityCount;
  if (images.size() == capacity) images.erase(images.begin());
  images.push_back({key, std::move(*png)});
  return &images.back().png;
}

TileView::ImageKey TileView::currentImage() const {
  // A pulse that does not tick (nobody is shown the tile) has no current brightness of its own: the image
  // shows the frame of this moment.
  double brightness = brightness_;
  if (pulse_ && !pulse_->ticking() && environment_.uptime) {
    // To the nearest of 32 steps, which the eye cannot tell apart: a wait's evidence is rewritten at
    // every change, and its frames then come from those already encoded.
    constexpr double steps = 32;
    brightness = std::round(pulseBrightness(environment_.uptime() - started_) * steps) / steps;
  }
  return {static_cast<int>(std::lround(bounds_.width)), static_cast<int>(std::lround(bounds_.height)),
          observation_.activity, brightness};
}

const std::string* TileView::encodedPNG() const {
  return encodedFor(currentImage());
}

std::optional<std::string> TileView::writePNG(const std::filesystem::path& path) const {
  const std::string* png = encodedPNG();
  if (png == nullptr) return std::nullopt;
  // A temporary file in the same folder renamed over the target: readers see the old image or the new
  // one, never part of one, and a failure removes the temporary file.
  return writeFileAtomically(path, *png);
}

}  // namespace glowmark
