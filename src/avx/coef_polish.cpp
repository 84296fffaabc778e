// AVX2 forms of the coefficient polish kernels: eight lanes at a time, the
// baseline's operations in the baseline's order (no fused multiply-add).
#include <immintrin.h>

#include "check.h"
#include "coef_polish_kernels.h"

namespace trovex {

// Counts the nonzero entries of an integer row and adds a scaled float row into another, eight
// lanes per step with a scalar loop for the last n % 8 elements.
#define TROVEX_AVX2_ONLY __attribute__((target("avx2")))

TROVEX_AVX2_ONLY uint64_t count_nonzero_coeffs_avx2(std::span<const int32_t> values) {
  const size_t n = values.size();
  uint64_t zeros = 0;
  size_t i = 0;
  const __m256i zero = _mm256_setzero_si256();
  for (; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values.data() + i));
    const unsigned mask =
        static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(v, zero))));
    // Each lane equal to zero sets one mask bit, so {0,5,0,0,1,0,0,2} adds 5 here and the function
    // returns 8 - 5 = 3.
    zeros += static_cast<uint64_t>(__builtin_popcount(mask));
  }
  for (; i < n; ++i) zeros += values[i] == 0;
  return n - zeros;
}

TROVEX_AVX2_ONLY void coef_polish_axpy_avx2(std::span<float> out, std::span<const float> in, float k) {
  TROVEX_CHECK(out.size() == in.size(), "polish rows of equal length");
  const size_t n = out.size();
  size_t i = 0;
  const __m256 kk = _mm256_set1_ps(k);
  for (; i + 8 <= n; i += 8) {
    const __m256 product = _mm256_mul_ps(_mm256_loadu_ps(in.data() + i), kk);
    _mm256_storeu_ps(out.data() + i, _mm256_add_ps(product, _mm256_loadu_ps(out.data() + i)));
  }
  for (; i < n; ++i) {
    // The product is rounded before the add, as in the vector loop, so a value does not depend on
    // falling in the tail.
    const float product = in[i] * k;
    out[i] = product + out[i];
  }
}

}  // namespace trovex
