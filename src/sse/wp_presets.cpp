// Baseline form of the weighted-predictor preset kernel: one predictor state
// per parameter set, stepped one after the other over each sample.
#include <array>
#include <bit>

#include "kernel_forms.h"
#include "lossless/predictor/predictors.h"
#include "lossless/predictor/weighted_predictor.h"

namespace trovex {

namespace {

// Token 0 costs 1 bit and 15 costs 5; from 16 on, the width of the token less 3 is added, so 16
// costs 5 + 2 = 7. Widening before the + 1 keeps the largest token from wrapping to 0.
inline uint64_t estimated_token_bits(uint32_t t) {
  uint64_t bits = static_cast<uint64_t>(std::bit_width(uint64_t{t} + 1));
  if (t >= 16) bits += static_cast<uint64_t>(std::bit_width(t)) - 3;
  return bits;
}

}  // namespace

// Adds to the four totals in bits without clearing them, so the caller sets their start values and
// can sum over several calls.
void wp_preset_bits_baseline(const int32_t* samples, size_t stride, size_t width, size_t height,
                             const uint32_t (*params)[11], uint64_t* bits) {
  if (width == 0 || height == 0) return;
  std::array<WeightedPredictorState, 4> states;
  for (size_t b = 0; b < 4; ++b) {
    WeightedPredictorState& s = states[b];
    s.sub_predictor_errors.assign(4 * (2 * width + 4), 0);
    s.true_errors.assign(2 * width + 4, 0);
    s.width = width;
    const uint32_t* p = params[b];
    s.params = {p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10]};
  }
  const std::array<wp_detail::Core, 4> cores{wp_detail::Core(states[0]), wp_detail::Core(states[1]),
                                             wp_detail::Core(states[2]), wp_detail::Core(states[3])};
  for (size_t y = 0; y < height; ++y) {
    const int32_t* cur = samples + y * stride;
    const int32_t* prev = y >= 1 ? cur - stride : nullptr;
    // Row 1 has no second row above and uses prev for both; in row 0 both are null.
    const int32_t* prev2 = y >= 2 ? prev - stride : prev;
    const WpRowOffsets rows = wp_row_offsets(width, y);
    for (size_t x = 0; x < width; ++x) {
      // The neighbours depend only on the samples, so one lookup serves all four parameter sets.
      const WpNeighbours nb = wp_neighbours(cur, prev, prev2, x, y, width);
      const int64_t value = cur[x];
      for (size_t b = 0; b < 4; ++b) {
        wp_detail::Prediction p;
        const int64_t prediction = cores[b].step(value, x, rows.current, rows.previous, nb, p);
        bits[b] += estimated_token_bits(zigzag_residual(value, prediction));
      }
    }
  }
}

}  // namespace trovex
