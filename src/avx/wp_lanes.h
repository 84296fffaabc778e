// Lane helpers shared by the AVX2 forms of the weighted-predictor kernels
// (the preset kernel and the row kernel), which keep four predictors' or four
// sub-predictors' values in the 64-bit lanes of one register.
#pragma once

#include <immintrin.h>

namespace trovex::wp_lanes {

#define TROVEX_WP_LANES __attribute__((target("avx2"), always_inline)) inline

// a * b mod 2^64 for lanes b below 2^32.
TROVEX_WP_LANES __m256i mul_small(__m256i a, __m256i b) {
  const __m256i lo = _mm256_mul_epu32(a, b);
  const __m256i hi = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), b);
  return _mm256_add_epi64(lo, _mm256_slli_epi64(hi, 32));
}

// floor(log2(x)) of lanes 1 <= x < 2^52, through the exponent of the double.
TROVEX_WP_LANES __m256i floor_log2(__m256i x) {
  const __m256i magic = _mm256_set1_epi64x(0x4330000000000000LL);
  const __m256d d = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(x, magic)), _mm256_castsi256_pd(magic));
  return _mm256_sub_epi64(_mm256_srli_epi64(_mm256_castpd_si256(d), 52), _mm256_set1_epi64x(1023));
}

// The low 32 bits of each 64-bit lane, packed.
TROVEX_WP_LANES __m128i low_words(__m256i v) {
  const __m256i packed = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
  return _mm256_castsi256_si128(packed);
}

#undef TROVEX_WP_LANES

}  // namespace trovex::wp_lanes
