#include "lossless/predictor/predictors.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "check.h"
#include "kernels.h"

namespace trovex {

namespace {

[[noreturn]] void unsupported_predictor(uint32_t id) {
  fatal("internal error: entered unreachable code: unsupported modular predictor " + std::to_string(id));
}

inline int64_t abs64(int64_t v) { return v < 0 ? -v : v; }

// The clamped gradient, exact for any 32-bit inputs: W + N - NW lies between
// min(W, N) and max(W, N) exactly when NW does, and is pinned to the far
// bound otherwise.
inline int64_t clamped_gradient(int64_t w, int64_t n, int64_t nw) {
  const int64_t lo = std::min(w, n);
  const int64_t hi = std::max(w, n);
  return std::clamp(w + n - nw, lo, hi);
}

}  // namespace

int64_t predict_value(uint32_t id, const PredictorNeighbours& nb, int64_t weighted) {
  switch (id) {
    case ModularPredictor::Zero:
      return 0;
    case ModularPredictor::West:
      return nb.w;
    case ModularPredictor::North:
      return nb.n;
    case ModularPredictor::AverageWestNorth:
      return (nb.w + nb.n) / 2;
    case ModularPredictor::Select:
      return abs64(nb.n - nb.nw) < abs64(nb.w - nb.nw) ? nb.w : nb.n;
    case ModularPredictor::Gradient:
      return clamped_gradient(nb.w, nb.n, nb.nw);
    case ModularPredictor::Weighted:
      return weighted;
    case ModularPredictor::NorthEast:
      return nb.ne;
    case ModularPredictor::NorthWest:
      return nb.nw;
    case ModularPredictor::WestWest:
      return nb.ww;
    case ModularPredictor::AverageWestNorthWest:
      return (nb.w + nb.nw) / 2;
    case ModularPredictor::AverageNorthNorthWest:
      return (nb.n + nb.nw) / 2;
    case ModularPredictor::AverageNorthNorthEast:
      return (nb.n + nb.ne) / 2;
    case ModularPredictor::AverageAll:
      return (6 * nb.n - 2 * nb.nn + 7 * nb.w + nb.ww + nb.nee + 3 * nb.ne + 8) / 16;
    default:
      unsupported_predictor(id);
  }
}

int64_t predict_fixed_value(uint32_t id, const PredictorNeighbours& nb) {
  TROVEX_CHECK(id != ModularPredictor::Weighted,
               "the weighted predictor must run for a sample predicted by predictor 6");
  return predict_value(id, nb, 0);
}

// ---------------------------------------------------------------------------
// Gradient residual rows

GradientRowKernel gradient_row_kernel() { return kernels().gradient_residual_row; }

void gradient_residual_row_zigzag(std::span<const int32_t> cur, std::optional<std::span<const int32_t>> prev,
                                  std::span<uint32_t> out, GradientRowKernel kernel) {
  const size_t n = cur.size();
  TROVEX_CHECK(out.size() == n, "gradient residual row must have the row's length");
  if (prev) TROVEX_CHECK(prev->size() == n, "row above must have the row's length");
  if (n == 0) return;
  if (prev) {
    // At x = 0 the gradient collapses to N.
    out[0] = zigzag_residual(cur[0], (*prev)[0]);
    kernel(cur, *prev, out, n);
    return;
  }
  // First row: the first sample is predicted by 0, the others by W.
  out[0] = zigzag_encode(cur[0]);
  for (size_t x = 1; x < n; ++x) out[x] = zigzag_residual(cur[x], cur[x - 1]);
}

}  // namespace trovex
