#include "tile/TrayTileDrawing.h"

#include <algorithm>
#include <cmath>

#include "tile/IconShape.h"
#include "tile/StatusPresentation.h"
#include "tile/TileDrawing.h"

namespace glowmark {

namespace {

// The outline in the unit square, y growing downwards, from the design's rounded square (12...116).
void addOutline(cairo_t* cr, double size, double margin) {
  const double scale = (size - 2 * margin) / 104.0;
  auto x = [&](double designX) { return margin + (designX - 12.0) * scale; };
  auto y = [&](double designY) { return margin + (116.0 - designY) * scale; };
  cairo_new_path(cr);
  for (const PathElement& element : iconShape()) {
    switch (element.verb) {
      case PathVerb::move:
        cairo_move_to(cr, x(element.point.x), y(element.point.y));
        break;
      case PathVerb::line:
        cairo_line_to(cr, x(element.point.x), y(element.point.y));
        break;
      case PathVerb::curve:
        cairo_curve_to(cr, x(element.control1.x), y(element.control1.y), x(element.control2.x),
                       y(element.control2.y), x(element.point.x), y(element.point.y));
        break;
      case PathVerb::close:
        cairo_close_path(cr);
        break;
    }
  }
}

// A rectangle with slightly rounded corners, on whole pixels.
void addBlock(cairo_t* cr, double left, double top, double width, double height) {
  const double radius = std::min(width, height) * 0.3;
  cairo_new_sub_path(cr);
  cairo_arc(cr, left + width - radius, top + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, left + width - radius, top + height - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, left + radius, top + height - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, left + radius, top + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Marks are laid out on the tile's own pixel grid as fractions of its side. Strokes are at least two
// pixels wide, and the straight ones sit on whole pixels: at 22 pixels a stroke across a pixel boundary
// would come out as two grey half-columns instead of a white bar.
void drawMark(cairo_t* cr, double size, TrayMark mark) {
  const double stroke = std::max(2.0, std::round(size * 0.14));
  // The middle of the tile, moved by half a pixel when the stroke is an odd number of pixels wide.
  const double middle = std::fmod(stroke, 2.0) == 1.0 ? std::floor(size / 2) + 0.5 : std::round(size / 2);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_new_path(cr);
  switch (mark) {
    case TrayMark::checkMark:
      cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
      cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
      cairo_set_line_width(cr, stroke);
      cairo_move_to(cr, size * 0.27, size * 0.53);
      cairo_line_to(cr, size * 0.43, size * 0.69);
      cairo_line_to(cr, size * 0.74, size * 0.34);
      cairo_stroke(cr);
      break;
    case TrayMark::threeDots: {
      // Three dots in a row, as far apart as they are wide: the busy mark, the only one made of parts
      // side by side.
      const double dot = stroke;
      const double left = std::round((size - 5 * dot) / 2);
      for (int index = 0; index < 3; ++index)
        addBlock(cr, left + 2 * dot * index, middle - dot / 2, dot, dot);
      cairo_fill(cr);
      break;
    }
    case TrayMark::exclamationMark: {
      // A bold upright bar over a dot of its own width.
      const double top = std::round(size * 0.19);
      const double barEnd = std::round(size * 0.6);
      const double dotTop = barEnd + std::max(2.0, std::round(size * 0.08));
      addBlock(cr, middle - stroke / 2, top, stroke, barEnd - top);
      addBlock(cr, middle - stroke / 2, dotTop, stroke, stroke);
      cairo_fill(cr);
      break;
    }
    case TrayMark::minus: {
      const double left = std::round(size * 0.28);
      addBlock(cr, left, middle - stroke / 2, size - 2 * left, stroke);
      cairo_fill(cr);
      break;
    }
  }
}

}  // namespace

TrayMark trayMark(Activity activity) {
  switch (activity) {
    case Activity::idle:
      return TrayMark::checkMark;
    case Activity::working:
      return TrayMark::threeDots;
    case Activity::waiting:
      return TrayMark::exclamationMark;
    case Activity::unavailable:
      return TrayMark::minus;
  }
  return TrayMark::minus;
}

void drawTrayTile(cairo_t* cr, int size, Activity activity, double brightness) {
  if (size <= 0) return;
  const double side = size;
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_rectangle(cr, 0, 0, side, side);
  cairo_fill(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);

  // No shadow and no rim: at this size they only blur the edge. A dark edge of one pixel keeps the tile
  // apart from a light panel.
  const double margin = std::max(1.0, std::round(side / 22.0));
  addOutline(cr, side, margin - 0.5);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.45);
  cairo_fill(cr);
  addOutline(cr, side, margin);
  const Color fill = statusColor(activity).blendedTowardsBlack(1.0 - brightness);
  cairo_set_source_rgba(cr, fill.red, fill.green, fill.blue, fill.alpha);
  cairo_fill(cr);

  drawMark(cr, side, trayMark(activity));
  cairo_restore(cr);
}

}  // namespace glowmark
