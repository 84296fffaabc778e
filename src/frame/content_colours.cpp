#include "frame/content_colours.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "frame/vardct.h"
#include "xyb.h"
#include "yellow_opsin.h"

namespace trovex {

uint64_t colour_key(float x, float y, float b) {
  const auto q = [](float v) -> uint64_t {
    const float t = v * 1024.0f + 0.5f;
    int64_t i = 0;
    if (t >= 9.2233715e18f) {
      i = std::numeric_limits<int64_t>::max();
    } else if (t <= -9.2233715e18f) {
      i = std::numeric_limits<int64_t>::min();
    } else if (!std::isnan(t)) {
      i = static_cast<int64_t>(t);
    }
    return static_cast<uint64_t>(i) & 0x1FFFFF;
  };
  return (q(x) << 42) | (q(y) << 21) | q(b);
}

bool transform_has_few_colours(const XybPlanes& xyb, uint64_t x0, uint64_t y0, uint64_t width, uint64_t height,
                               std::vector<uint64_t>& keys) {
  const uint64_t blocks = (width / 8) * (height / 8);
  const uint64_t limit = 24 * blocks;
  const uint64_t x1 = std::min(x0 + width, xyb.width), y1 = std::min(y0 + height, xyb.height);
  keys.clear();
  if (blocks < 3) {
    // Few keys at most: a list searched for each pixel, left as soon as it
    // would grow past the limit.
    for (uint64_t y = y0; y < y1; ++y) {
      for (uint64_t x = x0; x < x1; ++x) {
        const uint64_t i = y * xyb.width + x;
        const uint64_t key = colour_key(xyb.planes[0][i], xyb.planes[1][i], xyb.planes[2][i]);
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        if (keys.size() == limit) return false;
        keys.push_back(key);
      }
    }
    return true;
  }
  for (uint64_t y = y0; y < y1; ++y) {
    for (uint64_t x = x0; x < x1; ++x) {
      const uint64_t i = y * xyb.width + x;
      keys.push_back(colour_key(xyb.planes[0][i], xyb.planes[1][i], xyb.planes[2][i]));
    }
  }
  std::sort(keys.begin(), keys.end());
  return static_cast<uint64_t>(std::unique(keys.begin(), keys.end()) - keys.begin()) <= limit;
}

SaturatedLuma saturated_luma(const std::array<float, 9>& m) {
  const auto luma = [&](float level) {
    const float l = cbrt_exact_estimate(std::max(0.0f, (m[0] + m[1] + m[2]) * level + OPSIN_BIAS)) - OPSIN_CBRT_BIAS;
    const float mm = cbrt_exact_estimate(std::max(0.0f, (m[3] + m[4] + m[5]) * level + OPSIN_BIAS)) - OPSIN_CBRT_BIAS;
    return (l + mm) / 2.0f;
  };
  return SaturatedLuma{luma(1.0f), luma(0.0f)};
}

}  // namespace trovex
