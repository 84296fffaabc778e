// AVX2 form of the lattice profile's lag-block sums: the eight lags in one
// vector, a broadcast sample times each lag's sample, multiply then add (no
// fused multiply-add), so both forms give the same bits.
#include <immintrin.h>

#include "lattice_lag_kernels.h"

namespace trovex {

__attribute__((target("avx2"))) void lattice_lag_block_avx2(const float* a, const float* b, const float* s,
                                                            size_t count, float* x, float* z) {
  __m256 xv = _mm256_loadu_ps(x);
  __m256 zv = _mm256_loadu_ps(z);
  for (size_t i = 0; i < count; ++i) {
    xv = _mm256_add_ps(xv, _mm256_mul_ps(_mm256_broadcast_ss(a + i), _mm256_loadu_ps(b + i)));
    zv = _mm256_add_ps(zv, _mm256_loadu_ps(s + i));
  }
  _mm256_storeu_ps(x, xv);
  _mm256_storeu_ps(z, zv);
}

}  // namespace trovex
