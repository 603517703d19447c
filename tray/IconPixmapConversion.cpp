/*
 * Turns cairo's premultiplied ARGB32 pixels into a straight-alpha pixmap whose bytes run alpha,
 * red, green, blue. iconPixmapFromSurface checks that it has an ARGB32 image surface without
 * error, flushes it and hands its data, size and stride to iconPixmapFromPremultiplied, which
 * walks the rows by stride.
 */
#include "tray/IconPixmapConversion.h"

#include <cstring>

namespace glowmark {

namespace {

// Only called with alpha from 1 to 254, so the division is defined; e.g. channel 64 at alpha 128
// gives (16320 + 64) / 128 = 128.
std::uint8_t unpremultiply(std::uint32_t channel, std::uint32_t alpha) {
  // Rounded, and clamped because a malformed premultiplied pixel may carry a channel above its alpha.
  std::uint32_t value = (channel * 255 + alpha / 2) / alpha;
  return static_cast<std::uint8_t>(value > 255 ? 255 : value);
}

}  // namespace

IconPixmap iconPixmapFromPremultiplied(const std::uint8_t* data, int width, int height, int stride) {
  IconPixmap pixmap;
  // Bad input yields a default pixmap with no pixels copied.
  if (data == nullptr || width <= 0 || height <= 0 || stride < width * 4) return pixmap;
  pixmap.width = width;
  pixmap.height = height;
  pixmap.argb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  std::uint8_t* out = pixmap.argb.data();
  for (int y = 0; y < height; ++y) {
    // Rows advance by stride, so padding past width * 4 bytes is skipped.
    const std::uint8_t* row = data + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    for (int x = 0; x < width; ++x) {
      std::uint32_t pixel;
      // memcpy reads the word in native order, so alpha is the top byte on any endianness.
      std::memcpy(&pixel, row + static_cast<std::size_t>(x) * 4, sizeof pixel);
      std::uint32_t alpha = pixel >> 24;
      // Most of a tile is either fully transparent or opaque; only its edges need the division.
      if (alpha == 0) {
        out[0] = out[1] = out[2] = out[3] = 0;
      } else if (alpha == 255) {
        out[0] = 255;
        out[1] = static_cast<std::uint8_t>(pixel >> 16);
        out[2] = static_cast<std::uint8_t>(pixel >> 8);
        out[3] = static_cast<std::uint8_t>(pixel);
      } else {
        out[0] = static_cast<std::uint8_t>(alpha);
        out[1] = unpremultiply((pixel >> 16) & 0xff, alpha);
        out[2] = unpremultiply((pixel >> 8) & 0xff, alpha);
        out[3] = unpremultiply(pixel & 0xff, alpha);
      }
      out += 4;
    }
  }
  return pixmap;
}

std::optional<IconPixmap> iconPixmapFromSurface(cairo_surface_t* surface) {
  if (surface == nullptr || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
      cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32) {
    return std::nullopt;
  }
  // Pending drawing must reach memory before the bytes are read.
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  if (data == nullptr) return std::nullopt;
  return iconPixmapFromPremultiplied(data, cairo_image_surface_get_width(surface),
                                     cairo_image_surface_get_height(surface),
                                     cairo_image_surface_get_stride(surface));
}

}  // namespace glowmark
