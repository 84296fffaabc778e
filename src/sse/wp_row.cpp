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
    WpNeighbours nb;
    if (y == 0) {
      nb.w = x > 0 ? cur[x - 1] : 0;
      nb.n = nb.nw = nb.ne = nb.nn = nb.w;
    } else {
      nb.n = prev[x];
      nb.w = x > 0 ? cur[x - 1] : prev[0];
      nb.ne = x + 1 < width ? prev[x + 1] : nb.n;
      nb.nw = x > 0 ? prev[x - 1] : nb.w;
      nb.nn = prev2[x];
    }
    wp_detail::Prediction p;
    predictions[x] = core.step(cur[x], x, rows.current, rows.previous, nb, p);
    max_errors[x] = p.max_error;
  }
}

}  // namespace trovex
