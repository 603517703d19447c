/*
 * Paints the status tile with cairo: it clears the area, scales a square design of tileDesignSize
 * units to the given size, fills the icon shape over a blurred drop shadow, tints it with the
 * activity's colour dimmed by brightness, then draws the glyph, a black label pill holding the
 * fitted status word, and a faint outline. The design has y growing upwards, so every point and
 * box passes through flipped() or designBox(). drawTile captures the view matrix before the design
 * scale and hands it to drawShadow, which keeps the shadow's blur and offset in view units.
 */
#include "Glowmark/TileDrawing.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <span>

#include "Glowmark/IconShape.h"
#include "Glowmark/ShadowBlur.h"
#include "Glowmark/StatusPresentation.h"
#include "Glowmark/TileText.h"

namespace glowmark {
namespace {

// The design is laid out with y growing upwards; cairo's y grows downwards.
double flipped(double y) {
  return tileDesignSize - y;
}

// A rectangle given as in the design (lower-left origin) in cairo's user space.
TextBox designBox(double x, double y, double width, double height) {
  // The design's lower-left corner becomes cairo's top edge: a box at y 20 with height 25 has its
  // top at flipped(45).
  return {x, flipped(y + height), width, height};
}

void addIconShape(cairo_t* cr) {
  cairo_new_path(cr);
  // The same shape is added twice, once for the fill and clip and once for the outline stroke.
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
  // The corners run top-right, bottom-right, bottom-left, top-left; with the pill's height of 25
  // and a radius of 12.5, the ends are full half circles.
  cairo_arc(cr, right - radius, box.y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, right - radius, bottom - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, box.x + radius, bottom - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, box.x + radius, box.y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void setColor(cairo_t* cr, const Color& color) {
  cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha);
}

struct SurfaceRelease {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextRelease {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

// The shadow of the current path. Like a platform shadow, its blur and offset are measured in the view's
// units (`view` maps them to device pixels), not in the stretched design space. cairo has no blur: the
// path is rasterised into an alpha mask, blurred, and painted through it in device space.
void drawShadow(cairo_t* cr, const cairo_matrix_t& view) {
  constexpr double blurRadius = 3.0;
  constexpr double alpha = 0.25;
  constexpr double offsetDown = 2.0;  // (0, -2) with y growing upwards

  double left, top, right, bottom;
  // The extents are in user space; all four corners go to device space so that a rotated or skewed
  // matrix still gets a box that covers the path.
  cairo_fill_extents(cr, &left, &top, &right, &bottom);
  double xs[4] = {left, right, left, right};
  double ys[4] = {top, top, bottom, bottom};
  for (int corner = 0; corner < 4; ++corner) cairo_user_to_device(cr, &xs[corner], &ys[corner]);
  // The square root of the determinant's magnitude is the mean scale of the two axes: a view that
  // doubles both axes turns a blur radius of 3 into 6 device pixels.
  const double scale = std::sqrt(std::abs(view.xx * view.yy - view.xy * view.yx));
  const double radius = blurRadius * scale;
  double offsetX = 0, offsetY = offsetDown;
  // Only the distance is transformed and translation is ignored; at scale 2 the offset of 2
  // becomes 4 device pixels downwards.
  cairo_matrix_transform_distance(&view, &offsetX, &offsetY);

  // Room for the blur to spread beyond the shape: a radius of 6 gives ceil(9) + 2 = 11 pixels on
  // each side.
  const int margin = static_cast<int>(std::ceil(1.5 * radius)) + 2;
  const int originX = static_cast<int>(std::floor(*std::min_element(xs, xs + 4))) - margin;
  const int originY = static_cast<int>(std::floor(*std::min_element(ys, ys + 4))) - margin;
  const int width = static_cast<int>(std::ceil(*std::max_element(xs, xs + 4))) + margin - originX;
  const int height = static_cast<int>(std::ceil(*std::max_element(ys, ys + 4))) + margin - originY;
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return;

  std::unique_ptr<cairo_surface_t, SurfaceRelease> mask(
      cairo_image_surface_create(CAIRO_FORMAT_A8, width, height));
  if (cairo_surface_status(mask.get()) != CAIRO_STATUS_SUCCESS) return;
  {
    std::unique_ptr<cairo_t, ContextRelease> maskContext(cairo_create(mask.get()));
    cairo_matrix_t toMask;
    cairo_get_matrix(cr, &toMask);
    // Shifts the user-to-device translation so that device point (originX, originY) lands on the
    // mask's pixel (0, 0).
    toMask.x0 -= originX;
    toMask.y0 -= originY;
    cairo_set_matrix(maskContext.get(), &toMask);
    cairo_path_t* path = cairo_copy_path(cr);
    cairo_append_path(maskContext.get(), path);
    cairo_path_destroy(path);
    cairo_fill(maskContext.get());
  }
  // Cairo must be flushed before its pixels are touched directly, and marked dirty afterwards so
  // that it uses the blurred data.
  cairo_surface_flush(mask.get());
  const int stride = cairo_image_surface_get_stride(mask.get());
  blurAlpha(std::span(cairo_image_surface_get_data(mask.get()), static_cast<std::size_t>(stride) * height),
            width, height, stride, radius);
  cairo_surface_mark_dirty(mask.get());

  cairo_save(cr);
  // An identity matrix makes the mask position and the offset device pixels, matching how both
  // were computed.
  cairo_identity_matrix(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, alpha);
  cairo_mask_surface(cr, mask.get(), originX + offsetX, originY + offsetY);
  cairo_restore(cr);
}

}  // namespace

void drawTile(cairo_t* cr, double width, double height, Activity activity, double brightness) {
  if (!(width > 0) || !(height > 0)) return;
  cairo_save(cr);
  // SOURCE replaces the pixels with transparency instead of blending, so nothing from an earlier
  // frame shows through.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_rectangle(cr, 0, 0, width, height);
  cairo_fill(cr);
  cairo_restore(cr);

  cairo_save(cr);
  cairo_matrix_t view;
  // The matrix is captured before the design scale so the shadow is measured in view units.
  cairo_get_matrix(cr, &view);
  cairo_scale(cr, width / tileDesignSize, height / tileDesignSize);

  addIconShape(cr);
  // The shadow is painted first so that the fill covers it; the current path is left in place for
  // the fill.
  drawShadow(cr, view);
  cairo_set_source_rgba(cr, 0.13, 0.13, 0.13, 1.0);
  // The path is preserved because it is also the clip below.
  cairo_fill_preserve(cr);

  cairo_save(cr);
  // Everything up to the matching restore stays inside the icon shape.
  cairo_clip(cr);
  const Color color = statusColor(activity);
  // A brightness of 1 blends by 0 and gives the full colour; a brightness of 0.6 moves it 0.4 of
  // the way towards black.
  setColor(cr, color.blendedTowardsBlack(1.0 - brightness));
  cairo_paint(cr);

  drawTextCentred(cr, statusGlyph(activity), FontWeight::medium, 40.0, designBox(25, 53, 78, 51),
                  Color{1, 1, 1, 1});

  // Clears whatever path is left after the clip and the glyph, so the pill is the only shape
  // filled.
  cairo_new_path(cr);
  addRoundedRectangle(cr, designBox(21, 20, 86, 25), 12.5);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_fill(cr);

  const std::string_view word = statusWord(activity);
  const TextSize measured = measureText(word, FontWeight::semibold, 14.0);
  if (measured.width > 0 && measured.height > 0) {
    // Scales the 14-point size so the word fits the 82 by 18 box: a word measuring 100 by 16 gets
    // 14 × min(0.82, 1.125) ≈ 11.5 points.
    const double fitted = 14.0 * std::min(82.0 / measured.width, 18.0 / measured.height);
    drawTextCentred(cr, word, FontWeight::semibold, fitted, designBox(23, 24, 82, 18), color);
  }
  // The restore drops the clip, so the outline stroke is not cut in half at the edge of the shape.
  cairo_restore(cr);

  addIconShape(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.16);
  // The line width is in design units and grows or shrinks with the tile.
  cairo_set_line_width(cr, 0.75);
  cairo_stroke(cr);
  cairo_restore(cr);
}

}  // namespace glowmark
