#include "ac_strategy/matrix_overhead.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "check.h"
#include "ac_strategy.h"
#include "dct.h"
#include "lossy_settings.h"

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

namespace trovex {

uint8_t matrix_kind_of_code(uint8_t code) {
  TROVEX_CHECK(code < STRATEGY_COUNT, "index out of bounds: transform code");
  static constexpr std::array<uint8_t, 24> KIND = {0,   3,   3,   1,   2,   255, 5,   5,   4,   4,   255, 255,
                                                   255, 255, 7,   6,   6,   8,   255, 255, 255, 255, 12,  12};
  return KIND[code];
}

double matrix_transform_bits(const MatrixOverheadContext& ctx, StrategyScratch& scratch, const MatrixOverheadItem& item,
                             uint8_t code, uint64_t bx, uint64_t by) {
  const QuantField& field = *ctx.quant_field;
  const uint64_t kx = strategy_covered_x(item.code), ky = strategy_covered_y(item.code);
  const uint8_t q = code == item.code || kx * ky == 1 ? field.at(bx, by)
                                                      : merged_quant_for_strategy(field, code, bx, by, ctx.distance);
  const float qac = static_cast<float>(q) * ctx.quant_scale;
  CflFactors cfl{};
  if (ctx.cfl != nullptr) {
    cfl = cfl_factors_at_block(ctx.settings->cfl_params, *ctx.cfl, bx, by);
  } else {
    const CflMaps none = new_cfl_maps(1, 1);
    cfl = cfl_factors_at_block(ctx.settings->cfl_params, none, 0, 0);
  }
  const QuantMatrixSet* saved = scratch.matrices;
  scratch.matrices = ctx.matrices;
  float cost;
  if (code == 14 || code == 15 || code == 16) {
    cost = block_strategy_cost(*ctx.settings, scratch, code, *ctx.image, 8 * bx, 8 * by, qac, ctx.x_multiplier,
                               ctx.distance, cfl);
  } else {
    cost = block_strategy_cost_with_overhead(*ctx.settings, scratch, code, *ctx.image, 8 * bx, 8 * by, qac,
                                             ctx.x_multiplier, 4.0f, ctx.distance, cfl)
               .cost;
  }
  scratch.matrices = saved;
  return static_cast<double>(cost) / static_cast<double>(STRATEGY_RATE_LAMBDA);
}

MatrixOverheadResult matrix_overhead_job(const MatrixOverheadContext& ctx, size_t job, bool non_square,
                                         const MatrixBitsFn& bits) {
  TROVEX_CHECK(job < MATRIX_OVERHEAD_KINDS.size(), "index out of bounds: matrix overhead job");
  const uint8_t kind = MATRIX_OVERHEAD_KINDS[job];
  // The tilings priced for each transform, smallest first.
  static constexpr std::array<uint8_t, 9> TILINGS = {0, 1, 2, 3, 8, 9, 4, 15, 16};
  const double threshold = static_cast<double>(ctx.signal_bits[kind] + 51);
  MatrixOverheadResult result;
  double running = 0.0;
  for (const MatrixOverheadItem& item : ctx.items[kind]) {
    TROVEX_CHECK(item.code < STRATEGY_COUNT, "index out of bounds: transform code");
    const uint64_t kx = strategy_covered_x(item.code), ky = strategy_covered_y(item.code);
    const double base = bits(item, item.code, item.bx, item.by);
    MatrixReplacement r;
    r.alternatives.push_back({0.0, static_cast<uint16_t>(1u << kind), item.code});
    for (const uint8_t c : TILINGS) {
      const uint64_t cx = strategy_covered_x(c), cy = strategy_covered_y(c);
      if (cx > kx || cy > ky) continue;
      if (c != 0 && !(cx * cy < kx * ky)) continue;
      if (cx != cy && !non_square) continue;
      double total = 0.0;
      for (uint64_t j = 0; j < (ky + cy - 1) / cy; ++j) {
        for (uint64_t i = 0; i < (kx + cx - 1) / cx; ++i) total += bits(item, c, item.bx + i * cx, item.by + j * cy);
      }
      if (!std::isfinite(base) || !std::isfinite(total)) continue;
      const uint8_t k = matrix_kind_of_code(c);
      const uint16_t kind_bits = k == 255 ? 0 : static_cast<uint16_t>((1u << k) & ctx.kind_mask);
      r.alternatives.push_back({std::max(total - base, 0.0), kind_bits, c});
    }
    double m = std::numeric_limits<double>::infinity();
    for (size_t a = 1; a < r.alternatives.size(); ++a) {
      if (r.alternatives[a].extra_bits < m) m = r.alternatives[a].extra_bits;
    }
    running += m;
    if (running > threshold) return {static_cast<uint16_t>(1u << kind), {}};
    r.bx = item.bx;
    r.by = item.by;
    r.kx = kx;
    r.ky = ky;
    result.items.push_back(std::move(r));
  }
  return result;
}

}  // namespace trovex
