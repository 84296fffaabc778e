// Baseline form of the weighted-predictor row kernel: the per-sample step of
// the predictor's header, one sample after the other.
#include "kernel_forms.h"
#include "lossless/predictor/weighted_predictor.h"

namespace trovex {

void wp_row_baseline(WeightedPredictorState& state, uint64_t y, const int32_t* cur, const int32_t* prev,
                     const int32_t* prev2, int64_t* predictions, int64_t* max_errors) {
  const uint64_t width = state.width;
  const WpRowOffsets rows = wp_row_offsets(width, y);
  const wp_detail::Core core(state);
  for (uint64_t x = 0; x < width; ++x) {
    const WpNeighbours nb = wp_neighbours(cur, prev, prev2, x, y, width);
    wp_detail::Prediction p;
    predictions[x] = core.step(cur[x], x, rows.current, rows.previous, nb, p);
    max_errors[x] = p.max_error;
  }
}

}  // namespace trovex
