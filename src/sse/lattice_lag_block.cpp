// Baseline form of the lattice profile's lag-block sums (plain x86-64: SSE,
// the eight lags in two vectors, a broadcast sample times each lag's sample,
// multiply then add). The AVX2 form is in src/avx/lattice_lag_block.cpp.
#include <xmmintrin.h>

#include "lattice_lag_kernels.h"

namespace trovex {

void lattice_lag_block_baseline(const float* a, const float* b, const float* s, size_t count, float* x, float* z) {
  __m128 x0 = _mm_loadu_ps(x), x1 = _mm_loadu_ps(x + 4);
  __m128 z0 = _mm_loadu_ps(z), z1 = _mm_loadu_ps(z + 4);
  for (size_t i = 0; i < count; ++i) {
    const __m128 ai = _mm_set1_ps(a[i]);
    x0 = _mm_add_ps(x0, _mm_mul_ps(ai, _mm_loadu_ps(b + i)));
    x1 = _mm_add_ps(x1, _mm_mul_ps(ai, _mm_loadu_ps(b + i + 4)));
    z0 = _mm_add_ps(z0, _mm_loadu_ps(s + i));
    z1 = _mm_add_ps(z1, _mm_loadu_ps(s + i + 4));
  }
  _mm_storeu_ps(x, x0);
  _mm_storeu_ps(x + 4, x1);
  _mm_storeu_ps(z, z0);
  _mm_storeu_ps(z + 4, z1);
}

}  // namespace trovex
