#include "quant.h"

#include <algorithm>
#include <string>

#include "check.h"
#include "kernels.h"

namespace trovex {

std::array<float, 4> channel_rounding_params(uint32_t channel, uint32_t blocks_x, uint32_t blocks_y, float distance,
                                             float channel_factor) {
  TROVEX_CHECK(channel <= 2, "invalid channel " + std::to_string(channel));
  std::array<float, 4> hi;
  if (channel == 1) {
    hi = {0.58f, 0.635f, 0.66f, 0.7f};
  } else if (channel == 0) {
    const float t =
        std::min(std::clamp(4.0f * (distance - 0.5f), 0.0f, 1.0f), std::clamp(2.0f * (2.0f - distance), 0.0f, 1.0f));
    const float u = 0.08f * (1.0f - t);
    hi = {0.58f - 0.07999998f * t, 0.635f + u, 0.66f + u, 0.7f + u};
  } else {
    const float side = channel_factor > 1.0f ? 0.65f : 0.75f;
    hi = {0.58f, side, side, side};
  }
  if (blocks_x > 1 || blocks_y > 1) {
    const float cap = channel == 0 ? 0.12f : 0.08f;
    const float lower = std::min(cap, 0.003f * static_cast<float>(uint64_t{blocks_x} * blocks_y));
    for (float& v : hi) v -= lower;
  }
  if (channel != 1) return hi;
  constexpr std::array<float, 4> lo = {0.5f, 0.51f, 0.52f, 0.54f};
  const float u = std::clamp((distance - 0.1f) / 0.9f, 0.0f, 1.0f);
  std::array<float, 4> out;
  for (size_t i = 0; i < 4; ++i) out[i] = lo[i] + u * (hi[i] - lo[i]);
  return out;
}

void quantize_block(std::span<const float> coefficients, uint32_t channel, std::span<const float> weights,
                    int32_t quant, float scale, float channel_factor, float distance, uint32_t blocks_x,
                    uint32_t blocks_y, std::span<int32_t> out) {
  TROVEX_CHECK(blocks_x >= 1 && blocks_y >= 1, "a quantised transform covers at least one block");
  const size_t n = size_t{64} * blocks_x * blocks_y;
  TROVEX_CHECK(coefficients.size() >= n, "the coefficients cover the transform");
  TROVEX_CHECK(weights.size() >= n, "the weights cover the transform");
  TROVEX_CHECK(out.size() >= n, "the levels cover the transform");
  const std::array<float, 4> t = channel_rounding_params(channel, blocks_x, blocks_y, distance, channel_factor);
  const float multiplier = (scale * static_cast<float>(quant)) * channel_factor;
  kernels().quantize_block(coefficients.data(), weights.data(), multiplier, t.data(), 8 * blocks_x, 8 * blocks_y,
                           out.data());
}

}  // namespace trovex
