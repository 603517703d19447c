#pragma once

#include <cairo.h>

#include "model/Activity.h"

namespace glowmark {

// Side of the square design space that the tile is drawn in, whatever the view's size.
inline constexpr double tileDesignSize = 128.0;

// Draws the whole tile for `activity` over a view of `width` x `height` units at the origin of cr's user
// space: clears the view, then the shadowed outline, the status fill darkened by 1 - `brightness`, the
// glyph, the badge with the status word, and the rim. The design space is stretched onto the view, so a
// view that is not square stretches the tile with it.
void drawTile(cairo_t* cr, double width, double height, Activity activity, double brightness);

// The tile in three layers over a transparent view, drawn in this order: the shadow and the dark base,
// the status fill (the only part that depends on `brightness`), and everything above it (glyph, badge,
// word, rim). All draw with the "over" operator, so a frame of the pulse may composite cached images of
// the outer two around a freshly drawn fill and get the same picture.
enum class TileLayer { belowFill, statusFill, aboveFill };
void drawTileLayer(cairo_t* cr, double width, double height, TileLayer layer, Activity activity,
                   double brightness);

}  // namespace glowmark
