#include "tile/TileDrawing.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tile/CairoSurface.h"
#include "tile/IconShape.h"
#include "tile/ShadowBlur.h"
#include "tile/StatusPresentation.h"
#include "tile/TileText.h"

namespace glowmark {
namespace {

// The design is laid out with y growing upwards; cairo's y grows downwards.
double flipped(double y) {
  return tileDesignSize - y;
}

// A rectangle given as in the design (lower-left origin) in cairo's user space.
TextBox designBox(double x, double y, double width, double height) {
  return {x, flipped(y + height), width, height};
}

void addIconShape(cairo_t* cr) {
  cairo_new_path(cr);
  for (const PathElement& element : iconShape()) {
    switch (element.verb) {
      case PathVerb::move:
        cairo_move_to(cr, element.point.x, flipped(element.point.y));
        break;
      case PathVerb::line:
        cairo_line_to(cr, element.point.x, flipped(element.point.y));
        break;
      case PathVerb::curve:
        cairo_curve_to(cr, element.control1.x, flipped(element.control1.y), element.control2.x,
                       flipped(element.control2.y), element.point.x, flipped(element.point.y));
        break;
      case PathVerb::close:
        cairo_close_path(cr);
        break;
    }
  }
}

void addRoundedRectangle(cairo_t* cr, const TextBox& box, double radius) {
  const double right = box.x + box.width;
  const double bottom = box.y + box.height;
  cairo_new_sub_path(cr);
  cairo_arc(cr, right - radius, box.y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, right - radius, bottom - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, box.x + radius, bottom - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, box.x + radius, box.y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void setColor(cairo_t* cr, const Color& color) {
  cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha);
}

struct ContextRelease {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

// The outline's alpha, blurred, on the device pixel grid: `mask` belongs at (originX, originY).
struct ShadowMask {
  cairo_matrix_t shape;  // the outline's user-to-device matrix it was made for
  double radius = 0;
  CairoSurface mask;
  int originX = 0;
  int originY = 0;
};

bool sameMatrix(const cairo_matrix_t& a, const cairo_matrix_t& b) {
  return a.xx == b.xx && a.yx == b.yx && a.xy == b.xy && a.yy == b.yy && a.x0 == b.x0 && a.y0 == b.y0;
}

// Rasterises the current path (the outline) into an alpha mask with room for the blur, and blurs it.
std::optional<ShadowMask> makeShadowMask(cairo_t* cr, const cairo_matrix_t& shape, double radius) {
  double left, top, right, bottom;
  cairo_fill_extents(cr, &left, &top, &right, &bottom);
  double xs[4] = {left, right, left, right};
  double ys[4] = {top, top, bottom, bottom};
  for (int corner = 0; corner < 4; ++corner) cairo_user_to_device(cr, &xs[corner], &ys[corner]);
  const int margin = static_cast<int>(std::ceil(1.5 * radius)) + 2;
  const int originX = static_cast<int>(std::floor(*std::min_element(xs, xs + 4))) - margin;
  const int originY = static_cast<int>(std::floor(*std::min_element(ys, ys + 4))) - margin;
  const int width = static_cast<int>(std::ceil(*std::max_element(xs, xs + 4))) + margin - originX;
  const int height = static_cast<int>(std::ceil(*std::max_element(ys, ys + 4))) + margin - originY;
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return std::nullopt;

  CairoSurface mask(cairo_image_surface_create(CAIRO_FORMAT_A8, width, height));
  if (cairo_surface_status(mask.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  {
    std::unique_ptr<cairo_t, ContextRelease> maskContext(cairo_create(mask.get()));
    cairo_matrix_t toMask = shape;
    toMask.x0 -= originX;
    toMask.y0 -= originY;
    cairo_set_matrix(maskContext.get(), &toMask);
    cairo_path_t* path = cairo_copy_path(cr);
    cairo_append_path(maskContext.get(), path);
    cairo_path_destroy(path);
    cairo_fill(maskContext.get());
  }
  cairo_surface_flush(mask.get());
  const int stride = cairo_image_surface_get_stride(mask.get());
  blurAlpha(std::span(cairo_image_surface_get_data(mask.get()), static_cast<std::size_t>(stride) * height),
            width, height, stride, radius);
  cairo_surface_mark_dirty(mask.get());
  return ShadowMask{shape, radius, std::move(mask), originX, originY};
}

// The blur is most of a frame's work, yet the shadow never changes for a given render size: a pulsing
// tile, or the tray's few icon sizes, reuse their masks. Per thread, because cairo surfaces are not shared
// across threads here.
const ShadowMask* cachedShadowMask(cairo_t* cr, double radius) {
  constexpr std::size_t capacity = 8;
  thread_local std::vector<ShadowMask> cache;
  cairo_matrix_t shape;
  cairo_get_matrix(cr, &shape);
  for (const ShadowMask& entry : cache) {
    if (entry.radius == radius && sameMatrix(entry.shape, shape)) return &entry;
  }
  std::optional<ShadowMask> made = makeShadowMask(cr, shape, radius);
  if (!made) return nullptr;
  if (cache.size() == capacity) cache.erase(cache.begin());
  cache.push_back(std::move(*made));
  return &cache.back();
}

// The shadow of the current path. Like a platform shadow, its blur and offset are measured in the view's
// units (`view` maps them to device pixels), not in the stretched design space. cairo has no blur: the
// path is rasterised into an alpha mask, blurred, and painted through it in device space.
void drawShadow(cairo_t* cr, const cairo_matrix_t& view) {
  constexpr double blurRadius = 3.0;
  constexpr double alpha = 0.25;
  constexpr double offsetDown = 2.0;  // (0, -2) with y growing upwards

  const double scale = std::sqrt(std::abs(view.xx * view.yy - view.xy * view.yx));
  const ShadowMask* shadow = cachedShadowMask(cr, blurRadius * scale);
  if (shadow == nullptr) return;
  double offsetX = 0, offsetY = offsetDown;
  cairo_matrix_transform_distance(&view, &offsetX, &offsetY);

  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, alpha);
  cairo_mask_surface(cr, shadow->mask.get(), shadow->originX + offsetX, shadow->originY + offsetY);
  cairo_restore(cr);
}

}  // namespace

void drawTileLayer(cairo_t* cr, double width, double height, TileLayer layer, Activity activity,
                   double brightness) {
  if (!(width > 0) || !(height > 0)) return;
  cairo_save(cr);
  cairo_matrix_t view;
  cairo_get_matrix(cr, &view);
  cairo_scale(cr, width / tileDesignSize, height / tileDesignSize);
  addIconShape(cr);
  const Color color = statusColor(activity);

  switch (layer) {
    case TileLayer::belowFill:
      drawShadow(cr, view);
      cairo_set_source_rgba(cr, 0.13, 0.13, 0.13, 1.0);
      cairo_fill(cr);
      break;

    case TileLayer::statusFill:
      setColor(cr, color.blendedTowardsBlack(1.0 - brightness));
      cairo_fill(cr);
      break;

    case TileLayer::aboveFill: {
      cairo_save(cr);
      cairo_clip(cr);
      drawTextCentred(cr, statusGlyph(activity), FontWeight::medium, 40.0, designBox(25, 53, 78, 51),
                      Color{1, 1, 1, 1});

      cairo_new_path(cr);
      addRoundedRectangle(cr, designBox(21, 20, 86, 25), 12.5);
      cairo_set_source_rgb(cr, 0, 0, 0);
      cairo_fill(cr);

      const std::string_view word = statusWord(activity);
      const TextSize measured = measureText(word, FontWeight::semibold, 14.0);
      if (measured.width > 0 && measured.height > 0) {
        const double fitted = 14.0 * std::min(82.0 / measured.width, 18.0 / measured.height);
        drawTextCentred(cr, word, FontWeight::semibold, fitted, designBox(23, 24, 82, 18), color);
      }
      cairo_restore(cr);

      addIconShape(cr);
      cairo_set_source_rgba(cr, 1, 1, 1, 0.16);
      cairo_set_line_width(cr, 0.75);
      cairo_stroke(cr);
      break;
    }
  }
  cairo_new_path(cr);
  cairo_restore(cr);
}

void drawTile(cairo_t* cr, double width, double height, Activity activity, double brightness) {
  if (!(width > 0) || !(height > 0)) return;
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_rectangle(cr, 0, 0, width, height);
  cairo_fill(cr);
  cairo_restore(cr);
  for (TileLayer layer : {TileLayer::belowFill, TileLayer::statusFill, TileLayer::aboveFill}) {
    drawTileLayer(cr, width, height, layer, activity, brightness);
  }
}

}  // namespace glowmark
