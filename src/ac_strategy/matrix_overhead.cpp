#include "ac_strategy/matrix_overhead.h"

#include <algorithm>
#include <limits>

#include "check.h"
#include "dct.h"

namespace trovex {

uint8_t merged_block_quant(const QuantField& field, uint64_t bx, uint64_t by, uint64_t kx, uint64_t ky,
                           float distance) {
  TROVEX_CHECK(kx > 0 && ky > 0 && bx + kx <= field.xsize && by + ky <= field.ysize,
               "slice range: merged quantiser outside the quantiser field");
  uint32_t max = 1, sum = 0;
  for (uint64_t y = by; y < by + ky; ++y) {
    for (uint64_t x = bx; x < bx + kx; ++x) {
      const uint8_t v = field.at(x, y);
      max = std::max<uint32_t>(max, v);
      sum += v;
    }
  }
  const uint64_t e = kx * ky;
  if (e == 1) return field.at(bx, by);
  if (e < 4) return static_cast<uint8_t>(max);
  const float w = std::max(0.0f, 1.0f - 0.56391f * std::max(0.0f, distance - 1.54138f));
  const float mean = static_cast<float>(sum) / static_cast<float>(e);
  const float v = std::clamp((1.0f - w) * mean + w * static_cast<float>(max) + 0.5f, 1.0f, 255.0f);
  return static_cast<uint8_t>(v);
}

uint8_t merged_quant_for_strategy(const QuantField& field, uint8_t code, uint64_t bx, uint64_t by, float distance) {
  return merged_block_quant(field, bx, by, strategy_covered_x(code), strategy_covered_y(code), distance);
}

void new_cost_memo(CostMemo& out) {
  out.pair_bytes.assign(256 * 257 / 2, 255);
  out.costs.assign(1028, std::numeric_limits<float>::infinity());
  out.cost_count = 1028;
}

}  // namespace trovex
