// fast_log2 of eight positive floats with the scalar form's operations in its
// order (no fused steps: the build does not contract), so every lane equals
// the scalar fast_log2 of the same float to the bit. Shared by the AVX2
// kernels whose sums must match their baseline forms.
#pragma once

#include <immintrin.h>

namespace trovex {

__attribute__((target("avx2"), always_inline)) inline __m256 fast_log2_exact_lanes(__m256 x) {
  const __m256i i = _mm256_add_epi32(_mm256_castps_si256(x), _mm256_set1_epi32(0x004AFB0D));
  const __m256 e = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_srli_epi32(i, 23), _mm256_set1_epi32(127)));
  const __m256 m = _mm256_castsi256_ps(
      _mm256_add_epi32(_mm256_and_si256(i, _mm256_set1_epi32(0x007FFFFF)), _mm256_set1_epi32(0x3F3504F3)));
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 z = _mm256_div_ps(_mm256_sub_ps(m, one), _mm256_add_ps(m, one));
  const __m256 z2 = _mm256_mul_ps(z, z);
  const __m256 z3 = _mm256_mul_ps(z2, z);
  const __m256 p = _mm256_add_ps(
      _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(z2, _mm256_set1_ps(0.41219857f)), _mm256_set1_ps(0.57707804f)), z2),
      _mm256_set1_ps(0.9617967f));
  return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(z, _mm256_set1_ps(2.88539f)), e), _mm256_mul_ps(z3, p));
}

}  // namespace trovex
