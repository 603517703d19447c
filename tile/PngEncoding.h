#pragma once

#include <cairo.h>

#include <optional>
#include <string>

namespace glowmark {

// Encodes an ARGB32 image surface as an 8-bit RGBA PNG. Cheaper than cairo's own writer, which compresses
// harder than a small, mostly flat tile needs; the tile is encoded on every status change. None when the
// surface is not an ARGB32 image or the compressor fails.
[[nodiscard]] std::optional<std::string> encodePNG(cairo_surface_t* image);

}  // namespace glowmark
