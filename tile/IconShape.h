#pragma once

#include <vector>

namespace glowmark {

// A point in the tile's 128 x 128 design space, y growing upwards (origin lower left).
struct DesignPoint {
  double x = 0;
  double y = 0;
};

enum class PathVerb { move, line, curve, close };

// One element of a path; `control1`/`control2` only mean something for curves.
struct PathElement {
  PathVerb verb = PathVerb::move;
  DesignPoint point;
  DesignPoint control1;
  DesignPoint control2;
};

// The tile's outline, a continuous-curvature rounded square from (12, 12) to (116, 116), clockwise on
// screen from (116, 49.8828125). Built once; the three other corners are reflections of the first.
const std::vector<PathElement>& iconShape();

}  // namespace glowmark
