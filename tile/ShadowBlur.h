#pragma once

#include <cstdint>
#include <span>

namespace glowmark {

// Blurs an 8-bit alpha image in place with a Gaussian whose standard deviation is half the blur radius,
// the usual reading of a shadow's blur radius. Pixels outside the image count as transparent, so alpha
// spreads out and fades at the borders; callers leave room around the shape. A radius <= 0 changes nothing.
// `stride` is the distance between rows in bytes (at least `width`).
void blurAlpha(std::span<std::uint8_t> pixels, int width, int height, int stride, double radius);

}  // namespace glowmark
