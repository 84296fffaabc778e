// AVX2 form of the bounds of a 32-bit property column: sixteen values a step
// into two vectors of running minima and two of maxima, then the rest one at
// a time. Integer bounds: the same result as the baseline form in any order.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernel_forms.h"

namespace trovex {

namespace {

// The least of eight lanes and the greatest of eight lanes.
__attribute__((target("avx2"))) inline int32_t least_lane(__m256i v) {
  __m128i x = _mm_min_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  x = _mm_min_epi32(x, _mm_shuffle_epi32(x, 0x4E));
  x = _mm_min_epi32(x, _mm_shuffle_epi32(x, 0xB1));
  return _mm_cvtsi128_si32(x);
}

__attribute__((target("avx2"))) inline int32_t greatest_lane(__m256i v) {
  __m128i x = _mm_max_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  x = _mm_max_epi32(x, _mm_shuffle_epi32(x, 0x4E));
  x = _mm_max_epi32(x, _mm_shuffle_epi32(x, 0xB1));
  return _mm_cvtsi128_si32(x);
}

}  // namespace

__attribute__((target("avx2"))) void column_bounds_avx2(const int32_t* values, size_t count, int32_t* least,
                                                         int32_t* most) {
  int32_t l = values[0];
  int32_t h = values[0];
  size_t i = 0;
  if (count >= 16) {
    __m256i l0 = _mm256_set1_epi32(l), l1 = l0, h0 = l0, h1 = l0;
    for (; i + 16 <= count; i += 16) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i + 8));
      l0 = _mm256_min_epi32(l0, a);
      h0 = _mm256_max_epi32(h0, a);
      l1 = _mm256_min_epi32(l1, b);
      h1 = _mm256_max_epi32(h1, b);
    }
    l = least_lane(_mm256_min_epi32(l0, l1));
    h = greatest_lane(_mm256_max_epi32(h0, h1));
  }
  for (; i < count; ++i) {
    l = values[i] < l ? values[i] : l;
    h = values[i] > h ? values[i] : h;
  }
  *least = l;
  *most = h;
}

}  // namespace trovex
