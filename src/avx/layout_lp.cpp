// AVX2 form of the packing programme's elimination: four lanes at a time,
// the baseline's operations in the baseline's order (no fused multiply-add).
#include <immintrin.h>

#include "ac_strategy_kernels.h"

namespace trovex {

__attribute__((target("avx2"))) void lp_eliminate_avx2(double* t, size_t rows, size_t cols, size_t pivot,
                                                       size_t enter) {
  const double* p = t + pivot * cols;
  for (size_t row = 0; row < rows; ++row) {
    if (row == pivot) continue;
    double* r = t + row * cols;
    const double f = r[enter];
    if (f == 0.0) continue;
    const __m256d ff = _mm256_set1_pd(f);
    size_t col = 0;
    for (; col + 4 <= cols; col += 4) {
      const __m256d product = _mm256_mul_pd(ff, _mm256_loadu_pd(p + col));
      _mm256_storeu_pd(r + col, _mm256_sub_pd(_mm256_loadu_pd(r + col), product));
    }
    for (; col < cols; ++col) r[col] -= f * p[col];
    r[enter] = 0.0;
  }
}

}  // namespace trovex
