#include "frame/content_statistics.h"

#include <algorithm>
#include <cmath>

namespace trovex {

namespace {

// max of two differences, a NaN one giving the other.
float max_difference(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

}  // namespace

std::pair<uint32_t, uint32_t> content_statistics(const Image3& image) {
  const uint64_t w = image.xsize();
  if (w < 2) return {0, 0};
  uint64_t rows = image.plane(0).size() / w;
  for (size_t c = 1; c < 3; ++c) rows = std::min<uint64_t>(rows, image.plane(c).size() / w);
  if (rows < 2 || image.ysize() < 2) return {0, 0};
  const float* px = image.plane(0).f32();
  const float* py = image.plane(1).f32();
  const float* pb = image.plane(2).f32();
  uint32_t nx15 = 0, nx22 = 0, nx26 = 0, nc28 = 0, nc33 = 0, nc38 = 0, ne = 0;
  for (uint64_t y = 1; y < rows; ++y) {
    for (uint64_t x = 1; x < w; ++x) {
      const uint64_t i = y * w + x, l = i - 1, u = i - w;
      const float gx = max_difference(std::fabs(px[i] - px[l]), std::fabs(px[i] - px[u]));
      const float c = pb[i] - py[i], cl = pb[l] - py[l], cu = pb[u] - py[u];
      const float gc = max_difference(std::fabs(c - cl), std::fabs(c - cu));
      const float e = (pb[i] - 1.2f * py[i]) * (std::fabs(pb[i] - pb[u]) + std::fabs(pb[i] - pb[l]));
      nx15 += gx >= 0.015f;
      nx22 += gx >= 0.022f;
      nx26 += gx >= 0.026f;
      nc28 += gc > 0.28f;
      nc33 += gc > 0.33f;
      nc38 += gc > 0.38f;
      ne += e >= 0.13f;
    }
    if (nx26 >= 4 && nc38 >= 4 && ne >= 1) return {3, 3};
  }
  const uint32_t x_level = (nx15 >= 4) + (nx22 >= 4) + (nx26 >= 4);
  const uint32_t s = (nc28 >= 4) + (nc33 >= 4) + (nc38 >= 4);
  const uint32_t blue_level = s == 0 ? 0 : (ne == 0 ? s - 1 : s);
  return {x_level, blue_level};
}

}  // namespace trovex
