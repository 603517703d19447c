#include "tile/IconShape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "tile/ShadowBlur.h"

namespace glowmark {
namespace {

void expectNear(DesignPoint actual, DesignPoint expected) {
  EXPECT_NEAR(actual.x, expected.x, 0.0002);
  EXPECT_NEAR(actual.y, expected.y, 0.0002);
}

TEST(IconShape, FourCornersJoinedByStraightEdgesInClockwiseOrder) {
  const std::vector<PathElement>& shape = iconShape();
  ASSERT_EQ(shape.size(), 1u + 4 * 10 + 3 + 1);
  EXPECT_EQ(shape.front().verb, PathVerb::move);
  EXPECT_EQ(shape.back().verb, PathVerb::close);
  expectNear(shape.front().point, {116, 49.8828125});

  // Where each corner ends, and the straight edge that follows it.
  const struct {
    std::size_t index;
    PathVerb verb;
    DesignPoint point;
  } joints[] = {
      {10, PathVerb::curve, {78.1171875, 12}},  {11, PathVerb::line, {49.8828125, 12}},
      {21, PathVerb::curve, {12, 49.8828125}},  {22, PathVerb::line, {12, 78.1171875}},
      {32, PathVerb::curve, {49.8828125, 116}}, {33, PathVerb::line, {78.1171875, 116}},
      {43, PathVerb::curve, {116, 78.1171875}},
  };
  for (const auto& joint : joints) {
    SCOPED_TRACE(joint.index);
    EXPECT_EQ(shape[joint.index].verb, joint.verb);
    expectNear(shape[joint.index].point, joint.point);
  }

  // Shoelace over the end points: negative area with y up means clockwise on screen.
  double twiceArea = 0;
  for (std::size_t index = 0; index + 1 < shape.size(); ++index) {
    const DesignPoint a = shape[index].point;
    const DesignPoint b = shape[(index + 1) % (shape.size() - 1)].point;
    twiceArea += a.x * b.y - b.x * a.y;
  }
  EXPECT_LT(twiceArea, 0);
  for (const PathElement& element : shape) {
    if (element.verb == PathVerb::close) continue;
    EXPECT_GE(element.point.x, 12 - 0.001);
    EXPECT_LE(element.point.x, 116 + 0.001);
    EXPECT_GE(element.point.y, 12 - 0.001);
    EXPECT_LE(element.point.y, 116 + 0.001);
  }
}

// The whole outline must look the same after a quarter turn about the centre: this catches a mistyped
// coordinate in the first corner as well as a wrongly mirrored or wrongly reversed copy.
TEST(IconShape, OutlineIsSymmetricUnderTheSquaresReflections) {
  const std::vector<PathElement>& shape = iconShape();
  std::vector<DesignPoint> points;
  for (const PathElement& element : shape) {
    if (element.verb == PathVerb::close) continue;
    points.push_back(element.point);
    if (element.verb == PathVerb::curve) {
      points.push_back(element.control1);
      points.push_back(element.control2);
    }
  }
  auto contains = [&](DesignPoint wanted) {
    for (const DesignPoint& point : points) {
      if (std::abs(point.x - wanted.x) < 0.0002 && std::abs(point.y - wanted.y) < 0.0002) return true;
    }
    return false;
  };
  for (const DesignPoint& point : points) {
    EXPECT_TRUE(contains({128 - point.y, 128 - point.x})) << point.x << ", " << point.y;
    EXPECT_TRUE(contains({128 - point.x, point.y})) << point.x << ", " << point.y;
    EXPECT_TRUE(contains({point.x, 128 - point.y})) << point.x << ", " << point.y;
  }
  // The mirrored corners run backwards: the segment leaving the bottom edge starts tangent to it.
  EXPECT_NEAR(shape[12].control1.y, 12.0, 0.0002);
  EXPECT_LT(shape[12].control1.x, 49.8828125);
}

TEST(ShadowBlur, SpreadsAlphaSymmetricallyAndKeepsItsMass) {
  constexpr int size = 21;
  constexpr int stride = 24;
  std::vector<std::uint8_t> pixels(stride * size, 0);
  pixels[10 * stride + 10] = 255;
  pixels[10 * stride + 9] = 255;
  pixels[10 * stride + 11] = 255;
  blurAlpha(pixels, size, size, stride, 3.0);

  auto at = [&](int x, int y) { return static_cast<int>(pixels[y * stride + x]); };
  EXPECT_LT(at(10, 10), 255);
  EXPECT_GT(at(10, 13), 0);
  EXPECT_EQ(at(10, 7), at(10, 13));
  EXPECT_EQ(at(6, 10), at(14, 10));
  EXPECT_GT(at(10, 10), at(10, 12));
  EXPECT_EQ(at(0, 0), 0);
  int total = 0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) total += at(x, y);
    for (int x = size; x < stride; ++x) EXPECT_EQ(pixels[y * stride + x], 0) << "padding was written";
  }
  EXPECT_NEAR(total, 3 * 255, 3 * 255 * 0.08);
}

TEST(ShadowBlur, NoRadiusOrBadGeometryChangesNothing) {
  std::vector<std::uint8_t> pixels = {0, 255, 0, 7, 0, 255, 0, 7};
  const std::vector<std::uint8_t> original = pixels;
  blurAlpha(pixels, 3, 2, 4, 0.0);
  blurAlpha(pixels, 3, 2, 4, -1.0);
  blurAlpha(pixels, 3, 2, 2, 3.0);  // stride shorter than a row
  blurAlpha(pixels, 3, 3, 4, 3.0);  // more rows than the buffer holds
  EXPECT_EQ(pixels, original);
}

}  // namespace
}  // namespace glowmark
