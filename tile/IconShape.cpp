/*
 * Builds the tile's outline as a path once and shares it. The lower-right corner is a table of ten
 * cubic segments. The other three corners are reflections or a half turn of it, joined by straight
 * edges. Mirrored corners are run backwards so the outline keeps one direction of travel.
 */
#include "tile/IconShape.h"

#include <array>

namespace glowmark {
namespace {

// A cubic segment. Its start is the previous segment's end, or `cornerStart` for the first.
struct CornerSegment {
  DesignPoint end;
  DesignPoint control1;
  DesignPoint control2;
};

// The lower-right corner, from the right edge down to the bottom edge.
constexpr DesignPoint cornerStart{116.0, 49.8828125};
// The corner runs from `cornerStart` (116, 49.88) to (78.117, 12). The straight edges in
// `buildIconShape` join these end points, moved to each corner.
constexpr std::array<CornerSegment, 10> firstCorner{{
    {{115.99146875, 45.54345312}, {116.0, 48.43625781}, {116.00060938, 46.99000781}},
    {{115.9374375, 41.88892969}, {115.98446094, 44.32510938}, {115.97044531, 43.10696875}},
    {{115.23746875, 33.93272656}, {115.86542969, 39.23469531}, {115.70922656, 36.55750781}},
    {{112.74624219, 26.37271875}, {114.75880469, 31.2700625}, {113.9776875, 28.7919375}},
    {{108.06776563, 19.93223437}, {111.53592187, 23.99483594}, {109.95439063, 21.81896094}},
    {{101.62728125, 15.25375781}, {106.18103906, 18.04560938}, {104.00516406, 16.46407813}},
    {{94.06727344, 12.76253125}, {99.2080625, 14.0223125}, {96.7299375, 13.24119531}},
    {{86.11107031, 12.0625625}, {91.44249219, 12.29077344}, {88.76530469, 12.13457031}},
    {{82.45654688, 12.00853125}, {84.89303125, 12.02955469}, {83.67489063, 12.01553906}},
    {{78.1171875, 12.0}, {81.00999219, 11.99939063}, {79.56374219, 12.0}},
}};

DesignPoint mirrorX(DesignPoint p) {
  return {128.0 - p.x, p.y};
}
DesignPoint mirrorY(DesignPoint p) {
  return {p.x, 128.0 - p.y};
}
DesignPoint halfTurn(DesignPoint p) {
  return {128.0 - p.x, 128.0 - p.y};
}

// Keeps the segment order, so it fits only maps that keep the sense of rotation: the identity and
// the half turn.
void appendCorner(std::vector<PathElement>& path, DesignPoint (*map)(DesignPoint)) {
  for (const CornerSegment& segment : firstCorner) {
    path.push_back({PathVerb::curve, map(segment.end), map(segment.control1), map(segment.control2)});
  }
}

// A reflection reverses the sense of rotation, so a mirrored corner must also be run backwards to keep the
// outline clockwise: each segment then ends at its predecessor's end point and swaps its control points.
void appendCornerBackwards(std::vector<PathElement>& path, DesignPoint (*map)(DesignPoint)) {
  // Counting down with `index-- > 0` visits 9 through 0 without wrapping the unsigned index below
  // zero.
  for (std::size_t index = firstCorner.size(); index-- > 0;) {
    // Run backwards, segment 0 ends where the corner began, at `cornerStart`.
    const DesignPoint end = index == 0 ? cornerStart : firstCorner[index - 1].end;
    const CornerSegment& segment = firstCorner[index];
    path.push_back({PathVerb::curve, map(end), map(segment.control2), map(segment.control1)});
  }
}

std::vector<PathElement> buildIconShape() {
  std::vector<PathElement> path;
  path.push_back({PathVerb::move, cornerStart, {}, {}});
  appendCorner(path, [](DesignPoint p) { return p; });
  // (49.88, 12) is `mirrorX` of the first corner's end (78.117, 12), so this edge meets the start
  // of the mirrored corner.
  path.push_back({PathVerb::line, {49.8828125, 12.0}, {}, {}});
  appendCornerBackwards(path, mirrorX);
  // The mirrored corner ended at `mirrorX(cornerStart)` (12, 49.88). This edge runs up to
  // `halfTurn(cornerStart)` (12, 78.117).
  path.push_back({PathVerb::line, {12.0, 78.1171875}, {}, {}});
  appendCorner(path, halfTurn);
  // The half-turned corner ends at (49.88, 116). This edge reaches (78.117, 116), where the
  // `mirrorY` corner, run backwards, starts.
  path.push_back({PathVerb::line, {78.1171875, 116.0}, {}, {}});
  appendCornerBackwards(path, mirrorY);
  // The last corner ends at (116, 78.117). Closing draws the right edge back down to the start.
  path.push_back({PathVerb::close, {}, {}, {}});
  return path;
}

}  // namespace

// A function-local static is built once, on first use and thread-safely. The returned reference
// stays valid for the life of the program.
const std::vector<PathElement>& iconShape() {
  static const std::vector<PathElement> shape = buildIconShape();
  return shape;
}

}  // namespace glowmark
