/*
 * Holds the latest observation for a dock-style status tile, pulses its brightness while the
 * activity calls for it, and renders the tile to a cairo surface or a PNG file. present() stores
 * each observation, restarts the pulse clock when the activity changes, starts or drops the
 * DockPulse, refreshes the accessibility label and calls onRedraw. pulseTick() recomputes
 * brightness from the time since started_, and draw() paints with that brightness. render() scales
 * the drawing from view units to pixels, and writePNG() renders at the rounded bounds.
 */
#include "Glowmark/DockStatusView.h"

#include <glib.h>

#include <cmath>

#include "Glowmark/PngEncoding.h"
#include "Glowmark/StatusPresentation.h"
#include "Glowmark/TileDrawing.h"
#include "platform/SystemUptime.h"

namespace glowmark {

// A null setting reads as reduce motion off.
DockEnvironment systemDockEnvironment(std::shared_ptr<ReduceMotionSetting> reduceMotion) {
  return DockEnvironment{
      .uptime = systemUptime,
      .reduceMotion = [setting = std::move(reduceMotion)] { return setting && setting->enabled(); },
      .frameTimers = startFrameTimer,
  };
}

Observation initialDockObservation() {
  Observation observation;
  observation.activity = Activity::unavailable;
  observation.detail = "Connecting";
  observation.sources = {"Codex"};
  return observation;
}

// Handing out a shared_ptr is what lets present() take weak_from_this() for the pulse callback.
std::shared_ptr<DockStatusView> DockStatusView::create(ViewSize bounds, DockEnvironment environment) {
  return std::shared_ptr<DockStatusView>(new DockStatusView(bounds, std::move(environment)));
}

DockStatusView::DockStatusView(ViewSize bounds, DockEnvironment environment)
    : bounds_(bounds), environment_(std::move(environment)), observation_(initialDockObservation()) {
  // Without an uptime clock the start is 0, and pulseTick() then measures no elapsed time at all.
  started_ = environment_.uptime ? environment_.uptime() : 0.0;
  accessibilityLabel_ = statusLine(observation_);
}

void DockStatusView::present(const Observation& observation) {
  const bool activityChanged = observation.activity != observation_.activity;
  observation_ = observation;
  // Only a change of activity restarts the clock, so the pulse phase begins at zero for each new
  // activity and runs on through repeats of the same one.
  if (activityChanged && environment_.uptime) started_ = environment_.uptime();

  if (tilePulses(observation_.activity, environment_.reduceMotion)) {
    // A running pulse keeps going untouched, so repeated waiting observations do not restart it.
    if (!pulse_) {
      pulse_ = DockPulse::start(environment_.frameTimers, [weak = weak_from_this()] {
        // The weak pointer lets the view be destroyed while the timer still runs; a tick after
        // that does nothing.
        if (const std::shared_ptr<DockStatusView> view = weak.lock()) view->pulseTick();
      });
    }
  } else {
    pulse_.reset();
    // Full brightness, so a tile that stops pulsing is not left dimmed at whatever point the pulse
    // reached.
    brightness_ = 1.0;
  }

  accessibilityLabel_ = statusLine(observation_);
  if (onRedraw) onRedraw();
}

void DockStatusView::pulseTick() {
  const double now = environment_.uptime ? environment_.uptime() : started_;
  brightness_ = pulseBrightness(now - started_);
  if (onRedraw) onRedraw();
}

void DockStatusView::draw(cairo_t* cr) const {
  drawTile(cr, bounds_.width, bounds_.height, observation_.activity, brightness_);
}

CairoSurface DockStatusView::render(int pixelWidth, int pixelHeight) const {
  // Written as !(x > 0) so that NaN bounds are rejected as well.
  if (pixelWidth <= 0 || pixelHeight <= 0 || !(bounds_.width > 0) || !(bounds_.height > 0)) return nullptr;
  CairoSurface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixelWidth, pixelHeight));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_t* cr = cairo_create(surface.get());
  // Maps view units to pixels; for example, 64 by 64 bounds rendered at 128 by 128 pixels scale by
  // 2 on each axis.
  cairo_scale(cr, pixelWidth / bounds_.width, pixelHeight / bounds_.height);
  draw(cr);
  const cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  if (status != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_surface_flush(surface.get());
  return surface;
}

std::optional<std::string> DockStatusView::writePNG(const std::filesystem::path& path) const {
  const CairoSurface image =
      render(static_cast<int>(std::lround(bounds_.width)), static_cast<int>(std::lround(bounds_.height)));
  if (!image) return std::nullopt;
  const std::optional<std::string> png = encodePNG(image.get());
  if (!png) return std::nullopt;
  // A temporary file in the same folder renamed over the target: readers see the old image or the new
  // one, never part of one, and a failure removes the temporary file.
  GError* error = nullptr;
  if (!g_file_set_contents_full(path.c_str(), png->data(), static_cast<gssize>(png->size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0644, &error)) {
    std::string message = error != nullptr ? error->message : "The image could not be written.";
    g_clear_error(&error);
    return message;
  }
  return std::nullopt;
}

}  // namespace glowmark
