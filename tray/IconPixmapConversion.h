#pragma once

#include <cstdint>
#include <optional>

#include <cairo.h>

#include "platform/StatusItem.h"

namespace glowmark {

// cairo keeps ARGB32 pixels premultiplied, as native-endian 32-bit words; tray hosts want straight
// alpha with the bytes in network order.
IconPixmap iconPixmapFromPremultiplied(const std::uint8_t* data, int width, int height, int stride);

// The same for a whole image surface; nothing for another format or a surface in error.
std::optional<IconPixmap> iconPixmapFromSurface(cairo_surface_t* surface);

}  // namespace glowmark
