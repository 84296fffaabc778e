/*
 * Holds the out-of-line part of the predictors: the failure path for an unknown identifier,
 * prediction without a weighted predictor, and the gradient tokens of one row. The row function
 * settles entry 0 itself, then passes a row that has another above it to the given kernel and
 * codes a first row with its own loop.
 */
#include "lossless/predictor/predictors.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "check.h"
#include "kernels.h"

namespace trovex {

void unsupported_predictor(uint32_t id) {
  fatal("internal error: entered unreachable code: unsupported modular predictor " + std::to_string(id));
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
  // For example, the row 10, 12, 11 has residuals 10, 2, -1 and so tokens 20, 4, 1.
  for (size_t x = 1; x < n; ++x) out[x] = zigzag_residual(cur[x], cur[x - 1]);
}

}  // namespace trovex
