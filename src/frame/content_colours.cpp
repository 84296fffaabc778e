#include "frame/content_colours.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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
  if (x1 <= x0 || y1 <= y0 || (x1 - x0) * (y1 - y0) <= limit) return true;
  // The distinct keys go into an open-addressed table at most half full,
  // left as soon as one more would pass the limit. A key has 63 bits, so the
  // all-ones word marks an empty slot.
  constexpr uint64_t EMPTY = ~uint64_t{0};
  unsigned bits = 6;
  while ((uint64_t{1} << bits) < 2 * (limit + 1)) ++bits;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  keys.assign(mask + 1, EMPTY);
  uint64_t distinct = 0, previous = EMPTY;
  // The samples of the pixel `previous` was made from: a pixel of the same
  // three bit patterns has its key, which is not made again. No pattern is
  // held before the first pixel.
  bool held = false;
  uint32_t held_bits[3] = {0, 0, 0};
  for (uint64_t y = y0; y < y1; ++y) {
    for (uint64_t x = x0; x < x1; ++x) {
      const uint64_t i = y * xyb.width + x;
      uint32_t sample_bits[3];
      for (size_t c = 0; c < 3; ++c) std::memcpy(&sample_bits[c], &xyb.planes[c][i], sizeof(float));
      if (held && sample_bits[0] == held_bits[0] && sample_bits[1] == held_bits[1] &&
          sample_bits[2] == held_bits[2]) {
        continue;
      }
      held = true;
      for (size_t c = 0; c < 3; ++c) held_bits[c] = sample_bits[c];
      const uint64_t key = colour_key(xyb.planes[0][i], xyb.planes[1][i], xyb.planes[2][i]);
      if (key == previous) continue;
      previous = key;
      uint64_t slot = (key * 0x9E3779B97F4A7C15ull) >> (64 - bits);
      while (keys[slot] != EMPTY && keys[slot] != key) slot = (slot + 1) & mask;
      if (keys[slot] == key) continue;
      if (distinct == limit) return false;
      keys[slot] = key;
      ++distinct;
    }
  }
  return true;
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
