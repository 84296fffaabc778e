// Baseline form of the packing programme's elimination: two lanes at a time.
#include <emmintrin.h>

#include "ac_strategy_kernels.h"

namespace trovex {

// Subtracts multiples of the pivot row from the other rows of a row-major table to clear column
// enter there, which assumes the pivot row already holds 1 in that column.
void lp_eliminate_baseline(double* t, size_t rows, size_t cols, size_t pivot, size_t enter) {
  const double* p = t + pivot * cols;
  for (size_t row = 0; row < rows; ++row) {
    if (row == pivot) continue;
    double* r = t + row * cols;
    const double f = r[enter];
    if (f == 0.0) continue;
    const __m128d ff = _mm_set1_pd(f);
    size_t col = 0;
    for (; col + 2 <= cols; col += 2) {
      const __m128d product = _mm_mul_pd(ff, _mm_loadu_pd(p + col));
      _mm_storeu_pd(r + col, _mm_sub_pd(_mm_loadu_pd(r + col), product));
    }
    for (; col < cols; ++col) r[col] -= f * p[col];
    // Stores an exact zero, so no rounding residue can defeat the f == 0.0 test later.
    r[enter] = 0.0;
  }
}

}  // namespace trovex
