/*
 * Tests the conversion of cairo's premultiplied ARGB32 pixels into the straight A, R, G, B bytes
 * of an `IconPixmap`. Single-pixel cases check how alpha is undone. Padded rows check the stride
 * handling. Bad input and unsuitable surfaces must give empty or missing results. A real cairo
 * drawing is read back through `iconPixmapFromSurface`.
 */
#include <cairo.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "tray/IconPixmapConversion.h"

namespace glowmark {
namespace {

struct PixelCase {
  const char* name;
  // The word is handed over through its own bytes, so the function under test sees it in host byte
  // order, just as cairo stores it.
  std::uint32_t premultiplied;           // cairo's native-endian 0xAARRGGBB word
  std::array<std::uint8_t, 4> expected;  // A, R, G, B as sent
};

TEST(IconPixmapConversion, UndoesPremultiplicationAndWritesNetworkOrder) {
  // Worked values for a channel c at alpha a, straightened as c * 255 / a: 0x40 at 0x80 gives
  // 127.5, rounded to 0x80; 0x01 at 0x03 gives exactly 0x55. In the clamp case, 0xff at 0x10 would
  // give far above 255, so it becomes 0xff.
  const PixelCase cases[] = {
      {"opaque keeps its colour", 0xff34c759, {0xff, 0x34, 0xc7, 0x59}},
      {"fully transparent is all zero", 0x00000000, {0, 0, 0, 0}},
      {"half alpha doubles the channels", 0x80402000, {0x80, 0x80, 0x40, 0x00}},
      {"rounds to the nearest value", 0x03010203, {0x03, 0x55, 0xaa, 0xff}},
      {"a channel above its alpha is clamped", 0x10ff2010, {0x10, 0xff, 0xff, 0xff}},
  };
  for (const PixelCase& c : cases) {
    SCOPED_TRACE(c.name);
    IconPixmap pixmap =
        iconPixmapFromPremultiplied(reinterpret_cast<const std::uint8_t*>(&c.premultiplied), 1, 1, 4);
    // `ASSERT` stops this case before the indexed reads can go past a shorter vector.
    ASSERT_EQ(pixmap.argb.size(), 4u);
    EXPECT_EQ(pixmap.argb[0], c.expected[0]);
    EXPECT_EQ(pixmap.argb[1], c.expected[1]);
    EXPECT_EQ(pixmap.argb[2], c.expected[2]);
    EXPECT_EQ(pixmap.argb[3], c.expected[3]);
  }
}

TEST(IconPixmapConversion, DropsRowPaddingAndKeepsPixelOrder) {
  // Two rows of two pixels with a stride of three pixels: the third word of each row is padding.
  const std::uint32_t words[] = {0xff010203, 0xff040506, 0xdeadbeef, 0xff070809, 0xff0a0b0c, 0xdeadbeef};
  // The stride of 12 bytes covers three 4-byte words, while the width is two pixels, so each row's
  // third word must not reach the output.
  IconPixmap pixmap = iconPixmapFromPremultiplied(reinterpret_cast<const std::uint8_t*>(words), 2, 2, 12);
  EXPECT_EQ(pixmap.width, 2);
  EXPECT_EQ(pixmap.height, 2);
  const std::vector<std::uint8_t> expected = {0xff, 1, 2, 3, 0xff, 4, 5, 6, 0xff, 7, 8, 9, 0xff, 10, 11, 12};
  EXPECT_EQ(pixmap.argb, expected);
}

TEST(IconPixmapConversion, RejectsWhatCannotBeAnImage) {
  const std::uint32_t word = 0xffffffff;
  const auto* data = reinterpret_cast<const std::uint8_t*>(&word);
  EXPECT_TRUE(iconPixmapFromPremultiplied(nullptr, 1, 1, 4).argb.empty());
  EXPECT_TRUE(iconPixmapFromPremultiplied(data, 0, 1, 4).argb.empty());
  // A width of 2 needs 8 bytes per row, but the stride is only 4.
  EXPECT_TRUE(iconPixmapFromPremultiplied(data, 2, 1, 4).argb.empty());  // stride shorter than a row

  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> a8(
      cairo_image_surface_create(CAIRO_FORMAT_A8, 4, 4), &cairo_surface_destroy);
  EXPECT_FALSE(iconPixmapFromSurface(a8.get()).has_value());
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> broken(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, -1, -1), &cairo_surface_destroy);
  EXPECT_FALSE(iconPixmapFromSurface(broken.get()).has_value());
}

TEST(IconPixmapConversion, ReadsWhatCairoDrew) {
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 3, 2), &cairo_surface_destroy);
  cairo_t* cr = cairo_create(surface.get());
  // cairo stores this premultiplied: green 149 at alpha 0.5 becomes about 74 or 75. Straightening
  // that at alpha 128 can land one or two away from 149, hence the wider tolerance for green.
  cairo_set_source_rgba(cr, 1.0, 149.0 / 255.0, 0.0, 0.5);  // orange at half alpha
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);

  std::optional<IconPixmap> pixmap = iconPixmapFromSurface(surface.get());
  ASSERT_TRUE(pixmap.has_value());
  ASSERT_EQ(pixmap->argb.size(), 3u * 2u * 4u);
  for (std::size_t i = 0; i < pixmap->argb.size(); i += 4) {
    EXPECT_NEAR(pixmap->argb[i], 128, 1);
    EXPECT_NEAR(pixmap->argb[i + 1], 255, 1);
    EXPECT_NEAR(pixmap->argb[i + 2], 149, 2);
    EXPECT_EQ(pixmap->argb[i + 3], 0);
  }
}

}  // namespace
}  // namespace glowmark
