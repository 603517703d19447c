/*
 * Blurs an 8-bit alpha plane in place with a separable Gaussian. The horizontal pass writes float
 * sums to a scratch buffer. The vertical pass reads that buffer and writes rounded bytes back into
 * `pixels`. Taps that fall outside the image are skipped without renormalising the kernel, which
 * is what makes the edges fade.
 */
#include "tile/ShadowBlur.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace glowmark {
namespace {

// Sigma is half the radius, and the kernel reaches three sigmas each way. For radius 4: sigma 2,
// half 6, 13 taps. The weights are divided by their sum so a flat interior keeps its value.
std::vector<float> gaussianKernel(double radius) {
  const double sigma = radius / 2.0;
  const int half = static_cast<int>(std::ceil(3.0 * sigma));
  std::vector<float> kernel(2 * half + 1);
  double sum = 0;
  for (int offset = -half; offset <= half; ++offset) {
    const double weight = std::exp(-(offset * offset) / (2.0 * sigma * sigma));
    kernel[offset + half] = static_cast<float>(weight);
    sum += weight;
  }
  for (float& weight : kernel) weight = static_cast<float>(weight / sum);
  return kernel;
}

}  // namespace

void blurAlpha(std::span<std::uint8_t> pixels, int width, int height, int stride, double radius) {
  // `!(radius > 0)` also turns away a NaN radius.
  if (!(radius > 0) || width <= 0 || height <= 0 || stride < width) return;
  // Only the last row may be short of a full stride. For width 4, height 3 and stride 8, the span
  // needs 8 * 2 + 4 = 20 bytes.
  if (pixels.size() < static_cast<std::size_t>(stride) * (height - 1) + width) return;

  const std::vector<float> kernel = gaussianKernel(radius);
  const int half = static_cast<int>(kernel.size() / 2);
  // Floats between the passes avoid rounding twice.
  std::vector<float> rows(static_cast<std::size_t>(width) * height);

  for (int y = 0; y < height; ++y) {
    const std::uint8_t* source = pixels.data() + static_cast<std::size_t>(y) * stride;
    float* target = rows.data() + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      // Near an edge, only the taps inside the row are summed, so missing neighbours count as zero
      // and the border darkens towards transparent.
      const int first = std::max(0, x - half);
      const int last = std::min(width - 1, x + half);
      float sum = 0;
      for (int sx = first; sx <= last; ++sx) sum += kernel[sx - x + half] * static_cast<float>(source[sx]);
      target[x] = sum;
    }
  }
  // Row by row, so the inner loop runs over contiguous memory.
  std::vector<float> sums(width);
  for (int y = 0; y < height; ++y) {
    // The column sums start over for each output row.
    std::fill(sums.begin(), sums.end(), 0.0f);
    const int first = std::max(0, y - half);
    const int last = std::min(height - 1, y + half);
    for (int sy = first; sy <= last; ++sy) {
      const float weight = kernel[sy - y + half];
      const float* source = rows.data() + static_cast<std::size_t>(sy) * width;
      for (int x = 0; x < width; ++x) sums[x] += weight * source[x];
    }
    std::uint8_t* target = pixels.data() + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      // The sums are rounded to the nearest value and clamped to 0 to 255 before being stored as
      // bytes.
      target[x] = static_cast<std::uint8_t>(std::clamp(std::lround(sums[x]), 0L, 255L));
    }
  }
}

}  // namespace glowmark
