#pragma once

#include <cairo.h>

#include <string_view>

#include "tile/StatusPresentation.h"

namespace glowmark {

enum class FontWeight { medium, semibold };

// "Inter, sans-serif": fontconfig alone would pick a family without medium or semibold weights.
inline constexpr const char* tileFontFamilies = "Inter, sans-serif";

struct TextSize {
  double width = 0;
  double height = 0;
};

// A rectangle in cairo's user space (y grows downwards).
struct TextBox {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The one-line extent of `text` at `size` units, independent of any drawing transform, so that a tile
// rendered at any pixel size fits its word the same way.
TextSize measureText(std::string_view text, FontWeight weight, double size);

// Draws one line centred horizontally in `box`, its line box starting at the box's top edge.
void drawTextCentred(cairo_t* cr, std::string_view text, FontWeight weight, double size, const TextBox& box,
                     const Color& color);

// How many characters of `text` the tile's fonts cannot show (they would come out as boxes).
int missingGlyphCount(std::string_view text, FontWeight weight);

}  // namespace glowmark
