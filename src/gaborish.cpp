/*
 * Runs a symmetric 5x5 filter in place over the three planes of an image when bit 0 of the flags
 * is set. The weights are laid out once, then each plane is filtered row by row, with taps outside
 * the picture mirrored back in. Finished rows wait in a three-row ring until no later row needs
 * the input they replace.
 */
#include "gaborish.h"

#include <cstring>
#include <vector>

#include "check.h"

namespace trovex {

namespace {

// Mirror with the edge sample repeated, repeated until inside [0, n).
long long mirror(long long i, long long n) {
  while (i < 0 || i >= n) i = i < 0 ? -i - 1 : 2 * n - 1 - i;
  // One reflection may not be enough: with n = 1, i = -2 goes to 1 and then to 0. n must be at
  // least 1 or the loop never ends.
  return i;
}

// The weight of tap (dx, dy), |dx|, |dy| <= 2.
float tap_weight(int dx, int dy) {
  // The weight depends only on the two distances, whatever their sign or order, so 25 taps share
  // six values.
  const GaborishSharpenWeights& w = GABORISH_SHARPEN_WEIGHTS;
  const int a = dx < 0 ? -dx : dx, b = dy < 0 ? -dy : dy;
  const int lo = a < b ? a : b, hi = a < b ? b : a;
  if (hi == 0) return w.centre;
  if (hi == 1) return lo == 0 ? w.axial1 : w.diagonal;
  if (lo == 0) return w.axial2;
  return lo == 1 ? w.knight : w.corner;
}

}  // namespace

void apply_gaborish(Image3& image, uint8_t flags) {
  if ((flags & 1) == 0) return;
  const size_t xsize = image.xsize(), ysize = image.ysize();
  for (size_t c = 0; c < 3; ++c) {
    TROVEX_CHECK(image.plane(c).xsize() == xsize && image.plane(c).ysize() == ysize,
                 "sharpened planes share plane 0's size");
  }
  if (xsize == 0 || ysize == 0) return;
  float weights[5][5];
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) weights[dy + 2][dx + 2] = tap_weight(dx, dy);
  }
  const long long w = static_cast<long long>(xsize), h = static_cast<long long>(ysize);
  const size_t ring_rows = ysize < 3 ? ysize : 3;
  std::vector<float> ring(xsize * ring_rows, 0.0f);
  for (size_t c = 0; c < 3; ++c) {
    ImagePlane& plane = image.plane(c);
    for (long long y = 0; y < h; ++y) {
      const float* rows[5];
      for (int dy = -2; dy <= 2; ++dy) rows[dy + 2] = plane.row_f32(static_cast<size_t>(mirror(y + dy, h)));
      // Row 5 goes to slot 2, after which row 3 leaves slot 0, just in time for row 6.
      float* out = ring.data() + static_cast<size_t>(y % 3) * xsize;
      for (long long x = 0; x < w; ++x) {
        float sum = 0.0f;
        if (x >= 2 && x + 2 < w) {
          for (int dy = 0; dy < 5; ++dy) {
            const float* r = rows[dy] + x - 2;
            sum += ((weights[dy][0] * r[0] + weights[dy][4] * r[4]) + (weights[dy][1] * r[1] + weights[dy][3] * r[3])) +
                   weights[dy][2] * r[2];
          }
        } else {
          // Same grouping of additions as above, so border and interior samples round alike.
          for (int dy = 0; dy < 5; ++dy) {
            const float* r = rows[dy];
            sum += ((weights[dy][0] * r[mirror(x - 2, w)] + weights[dy][4] * r[mirror(x + 2, w)]) +
                    (weights[dy][1] * r[mirror(x - 1, w)] + weights[dy][3] * r[mirror(x + 1, w)])) +
                   weights[dy][2] * r[x];
          }
        }
        out[x] = sum;
      }
      // Row y - 2 feeds no later output row: write it back now.
      if (y >= 2) {
        std::memcpy(plane.row_f32(static_cast<size_t>(y - 2)), ring.data() + static_cast<size_t>((y - 2) % 3) * xsize,
                    xsize * sizeof(float));
      }
    }
    // The loop above wrote back rows up to h - 3; the last two, or the single row when h = 1, are
    // still in the ring.
    for (long long y = h >= 2 ? h - 2 : 0; y < h; ++y) {
      std::memcpy(plane.row_f32(static_cast<size_t>(y)), ring.data() + static_cast<size_t>(y % 3) * xsize,
                  xsize * sizeof(float));
    }
  }
}

}  // namespace trovex
