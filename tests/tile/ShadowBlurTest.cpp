/*
 * Checks blurAlpha on a padded 8-bit alpha buffer. A three-pixel horizontal bar must spread evenly
 * in both directions and keep roughly its total, and the padding bytes past each row must stay
 * zero. A zero or negative radius, or geometry that does not fit the buffer, must leave the buffer
 * unchanged.
 */
#include "tile/ShadowBlur.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace glowmark {
namespace {

TEST(ShadowBlur, SpreadsAlphaSymmetricallyAndKeepsItsMass) {
  constexpr int size = 21;
  constexpr int stride = 24;
  // A stride of 24 against a width of 21 leaves three padding bytes per row that the blur must not
  // write.
  std::vector<std::uint8_t> pixels(stride * size, 0);
  pixels[10 * stride + 10] = 255;
  pixels[10 * stride + 9] = 255;
  pixels[10 * stride + 11] = 255;
  blurAlpha(pixels, size, size, stride, 3.0);

  auto at = [&](int x, int y) { return static_cast<int>(pixels[y * stride + x]); };
  EXPECT_LT(at(10, 10), 255);
  EXPECT_GT(at(10, 13), 0);
  // The bar covers x 9 to 11 on row 10, so rows 7 and 13 mirror each other, as do columns 6 and
  // 14, four pixels out from each end of the bar.
  EXPECT_EQ(at(10, 7), at(10, 13));
  EXPECT_EQ(at(6, 10), at(14, 10));
  EXPECT_GT(at(10, 10), at(10, 12));
  EXPECT_EQ(at(0, 0), 0);
  int total = 0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) total += at(x, y);
    for (int x = size; x < stride; ++x) EXPECT_EQ(pixels[y * stride + x], 0) << "padding was written";
  }
  // Three full pixels are 765 in total; rounding and clipping at the edges may lose or gain up to
  // 8 % of that.
  EXPECT_NEAR(total, 3 * 255, 3 * 255 * 0.08);
}

TEST(ShadowBlur, NoRadiusOrBadGeometryChangesNothing) {
  std::vector<std::uint8_t> pixels = {0, 255, 0, 7, 0, 255, 0, 7};
  const std::vector<std::uint8_t> original = pixels;
  blurAlpha(pixels, 3, 2, 4, 0.0);
  blurAlpha(pixels, 3, 2, 4, -1.0);
  blurAlpha(pixels, 3, 2, 2, 3.0);  // stride shorter than a row
  // Three rows at stride 4 need 12 bytes, but the buffer holds 8.
  blurAlpha(pixels, 3, 3, 4, 3.0);  // more rows than the buffer holds
  EXPECT_EQ(pixels, original);
}

}  // namespace
}  // namespace glowmark
