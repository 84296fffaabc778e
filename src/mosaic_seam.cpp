/*
 * Scores how much a group of neighbouring 8x8 blocks steps at the edges they share. For each
 * channel it walks the vertical seams, then the horizontal ones, setting the error samples on both
 * sides against the source samples at the same places. The masking floor is computed once from the
 * distance; the pair lambda squares what exceeds it and feeds both the channel sum and the running
 * maximum.
 */
#include "mosaic_seam.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "check.h"
#include "image.h"

namespace trovex {

// At d = 1.95, t is 0.5 and the result is 0.003 * 1.95 = 0.00585.
float seam_masking_floor(float d) {
  const float t = std::min(1.0f, std::max(0.0f, (d + -1.9f) / 0.1f));
  return (t * 0.0029999998f + 0.0015f) * d;
}

MosaicSeamCost mosaic_seam_cost(const std::array<float, 3>& weights, const Image3& image, size_t x0, size_t y0,
                                size_t blocks_x, size_t blocks_y, float d, const float* const* blocks, size_t count) {
  MosaicSeamCost result;
  // A single block has no shared edge, so it costs zero and neither the blocks nor the image are
  // read.
  if (blocks_x == 0 || blocks_y == 0 || (blocks_x < 2 && blocks_y < 2)) return result;
  const float floor = seam_masking_floor(d);
  auto block = [&](size_t i, size_t j) {
    const size_t index = j * blocks_x + i;
    if (index >= count) {
      fatal("index out of bounds: the len is " + std::to_string(count) + " but the index is " + std::to_string(index));
    }
    return blocks[index];
  };
  for (size_t c = 0; c < 3; ++c) {
    const ImagePlane& plane = image.plane(c);
    const size_t W = plane.xsize(), H = plane.ysize();
    TROVEX_CHECK(W != 0 && H != 0, "index out of bounds: the seam cost needs a non-empty source plane");
    TROVEX_CHECK(plane.size() >= W * H, "range end index out of range for slice");
    auto source = [&](size_t x, size_t y) { return plane.f32()[std::min(y, H - 1) * W + std::min(x, W - 1)]; };
    float sum = 0.0f;
    auto pair = [&](float ea, float eb, float oa, float ob) {
      // std::fmax returns the other operand of a NaN: a NaN difference counts as 0.
      const float e = std::fmax(std::fabs(ea - eb) - 0.5f * std::fabs(oa - ob) - floor, 0.0f);
      // An error jump of 0.10, a source jump of 0.06 and a floor of 0.01 give e = 0.10 - 0.03 -
      // 0.01 = 0.06, which adds 0.0036.
      const float sq = e * e;
      sum += sq;
      result.max = std::max(result.max, weights[c] * sq);
    };
    // Vertical seams: the right block's column 0 against the left block's column 7.
    for (size_t i = 1; i < blocks_x; ++i) {
      for (size_t j = 0; j < blocks_y; ++j) {
        const float* left = block(i - 1, j) + 64 * c;
        const float* right = block(i, j) + 64 * c;
        for (size_t k = 0; k < 8; ++k) {
          const size_t y = y0 + 8 * j + k;
          // i starts at 1, so x0 + 8 * i - 1 cannot wrap below zero.
          pair(right[8 * k], left[8 * k + 7], source(x0 + 8 * i, y), source(x0 + 8 * i - 1, y));
        }
      }
    }
    // Horizontal seams: the lower block's row 0 against the upper block's row 7.
    for (size_t j = 1; j < blocks_y; ++j) {
      for (size_t i = 0; i < blocks_x; ++i) {
        const float* upper = block(i, j - 1) + 64 * c;
        const float* lower = block(i, j) + 64 * c;
        for (size_t k = 0; k < 8; ++k) {
          const size_t x = x0 + 8 * i + k;
          pair(lower[k], upper[56 + k], source(x, y0 + 8 * j), source(x, y0 + 8 * j - 1));
        }
      }
    }
    result.total += weights[c] * sum;
  }
  return result;
}

}  // namespace trovex
