#include "tile/IconShape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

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

}  // namespace
}  // namespace glowmark
