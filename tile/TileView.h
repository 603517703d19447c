#pragma once

#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/Observation.h"
#include "platform/FrameTimer.h"
#include "platform/ReduceMotion.h"
#include "tile/CairoSurface.h"
#include "tile/TilePulse.h"

namespace glowmark {

// What the view needs from the desktop, injected so that tests can drive time and frames by hand.
struct TileEnvironment {
  std::function<double()> uptime;      // seconds on a monotonic clock
  std::function<bool()> reduceMotion;  // the desktop's reduce-motion preference
  FrameTimerFactory frameTimers;       // starts the pulse's frame ticks on the main loop
};

// The desktop's clock, frame timer and the given reduce-motion setting (off when absent).
TileEnvironment systemTileEnvironment(std::shared_ptr<ReduceMotionSetting> reduceMotion);

// The view's size in its own units; the tile is rendered at 1 pixel per unit unless asked otherwise.
struct ViewSize {
  double width = 128;
  double height = 128;
};

// The status tile: a rounded square in the status colour with a glyph and a badge carrying the status word,
// pulsing while the assistant waits for the user. Main thread only. Always held by a shared_ptr, because
// its pulse refers back to it weakly.
class TileView : public std::enable_shared_from_this<TileView> {
 public:
  static std::shared_ptr<TileView> create(ViewSize bounds, TileEnvironment environment);

  TileView(const TileView&) = delete;
  TileView& operator=(const TileView&) = delete;

  // Called after every redraw request (each presentation and each pulse frame).
  std::function<void()> onRedraw;

  const Observation& observation() const { return observation_; }
  bool hasPulse() const { return pulse_ != nullptr; }
  double started() const { return started_; }
  double brightness() const { return brightness_; }
  const std::string& accessibilityLabel() const { return accessibilityLabel_; }
  ViewSize bounds() const { return bounds_; }

  // Shows `observation`: restarts the pulse phase when the activity changed, starts or stops the pulse,
  // updates the label and asks for a redraw.
  void present(const Observation& observation);

  // One pulse frame: brightness from the time since the activity changed, then a redraw request.
  void pulseTick();

  // How often the pulse ticks: a frame period in microseconds (60 Hz until told otherwise), or none while
  // nobody is shown the tile, when the pulse costs no wake-ups at all. Images written meanwhile show the
  // pulse's frame of the moment they are written.
  void setFramePeriod(std::optional<std::int64_t> microseconds);
  bool pulseTicking() const { return pulse_ && pulse_->ticking(); }

  // Counts the observations presented, so that whoever shows the tile can tell a new observation from a
  // pulse frame.
  std::uint64_t presentations() const { return presentations_; }

  // Draws the whole tile over the view's bounds in cr's user space.
  void draw(cairo_t* cr) const;

  // The current tile at any pixel size as an ARGB32 image (the view's bounds stretched onto it); none for
  // an empty size or when cairo cannot make the image.
  CairoSurface render(int pixelWidth, int pixelHeight) const;

  // Renders the bounds at one pixel per unit and replaces `path` atomically with the PNG. Gives the file
  // system's error, after which nothing is left behind; an image that cannot be made writes nothing and is
  // no error.
  [[nodiscard]] std::optional<std::string> writePNG(const std::filesystem::path& path) const;
  // The PNG that `writePNG` would write now, encoded once per look; null when no image can be made.
  const std::string* encodedPNG() const;

 private:
  TileView(ViewSize bounds, TileEnvironment environment);

  ViewSize bounds_;
  TileEnvironment environment_;
  Observation observation_;
  std::unique_ptr<TilePulse> pulse_;
  double started_ = 0;
  double brightness_ = 1.0;
  std::string accessibilityLabel_;
  std::optional<std::int64_t> framePeriod_ = framePeriodMicroseconds;
  std::uint64_t presentations_ = 0;

  // Images of the layers below and above the status fill at one pixel size, so that a pulse frame only
  // draws the fill between them.
  struct LayerImages {
    int width = 0;
    int height = 0;
    Activity activity = Activity::unavailable;
    CairoSurface below;
    CairoSurface above;
  };
  const LayerImages* layersFor(int pixelWidth, int pixelHeight) const;
  CairoSurface renderAt(int pixelWidth, int pixelHeight, double brightness) const;
  mutable std::vector<LayerImages> layerCache_;

  // The tile's pixels follow from these alone, so an image once encoded serves every later write of the
  // same state: while Codex streams, the evidence flips between a few states many times a second.
  struct ImageKey {
    int width = 0;
    int height = 0;
    Activity activity = Activity::unavailable;
    double brightness = 1.0;
    bool operator==(const ImageKey&) const = default;
  };
  struct EncodedImage {
    ImageKey key;
    std::string png;
  };
  const std::string* encodedFor(const ImageKey& key) const;
  ImageKey currentImage() const;
  mutable std::vector<EncodedImage> encodedCache_;
  mutable std::vector<EncodedImage> pulseFrames_;
};

// The observation a view shows before the first one arrives.
Observation initialTileObservation();

}  // namespace glowmark
