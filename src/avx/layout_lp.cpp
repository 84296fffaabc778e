// AVX2 form of the packing programme's elimination: four lanes at a time,
// the baseline's operations in the baseline's order (no fused multiply-add).
#include <immintrin.h>

#include "ac_strategy_kernels.h"

namespace trovex {

namespace {

// One row's step, in a function of its own that starts on a 64-byte line:
// its loop then lies within one line of code wherever the linker puts the
// kernel (split over two lines, the loop ran about half as fast).
__attribute__((target("avx2"), aligned(64), noinline)) void eliminate_row(double* r, const double* p, size_t cols,
                                                                           double f) {
  const __m256d ff = _mm256_set1_pd(f);
  size_t col = 0;
  for (; col + 4 <= cols; col += 4) {
    const __m256d product = _mm256_mul_pd(ff, _mm256_loadu_pd(p + col));
    _mm256_storeu_pd(r + col, _mm256_sub_pd(_mm256_loadu_pd(r + col), product));
  }
  for (; col < cols; ++col) r[col] -= f * p[col];
}

}  // namespace

__attribute__((target("avx2"))) void lp_eliminate_avx2(double* t, size_t rows, size_t cols, size_t pivot,
                                                       size_t enter) {
  const double* p = t + pivot * cols;
  for (size_t row = 0; row < rows; ++row) {
    if (row == pivot) continue;
    double* r = t + row * cols;
    const double f = r[enter];
    if (f == 0.0) continue;
    eliminate_row(r, p, cols, f);
    r[enter] = 0.0;
  }
}

}  // namespace trovex
