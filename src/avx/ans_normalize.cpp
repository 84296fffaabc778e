// AVX2 form of the first pass of a full-precision ANS pricing's
// normalisation: eight counts at a time, as four doubles twice, each lane
// keeping its largest result and the position where it came first. The
// products and sums are the baseline form's (src/sse/ans_normalize.cpp), so
// both give the same counts.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernel_forms.h"

namespace trovex {

namespace {

// Four unsigned 32-bit counts as doubles, exactly.
__attribute__((target("avx2"))) inline __m256d counts_to_double(__m128i c) {
  const __m128i biased = _mm_xor_si128(c, _mm_set1_epi32(int32_t(0x80000000u)));
  return _mm256_add_pd(_mm256_cvtepi32_pd(biased), _mm256_set1_pd(2147483648.0));
}

__attribute__((target("avx2"))) inline __m128i lanes_fold(__m256i v, bool by_max) {
  const __m128i low = _mm256_castsi256_si128(v), high = _mm256_extracti128_si256(v, 1);
  __m128i s = by_max ? _mm_max_epu32(low, high) : _mm_min_epu32(low, high);
  const __m128i swapped = _mm_shuffle_epi32(s, 0x4E);
  s = by_max ? _mm_max_epu32(s, swapped) : _mm_min_epu32(s, swapped);
  const __m128i next = _mm_shuffle_epi32(s, 0xB1);
  return by_max ? _mm_max_epu32(s, next) : _mm_min_epu32(s, next);
}

}  // namespace

__attribute__((target("avx2"))) AnsNormalizePass ans_normalize_pass_avx2(const uint32_t* counts, size_t n,
                                                                        double scale, uint16_t* out) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256d scale4 = _mm256_set1_pd(scale);
  const __m256d lift = _mm256_set1_pd(0x1p-36);
  const __m256i zero = _mm256_setzero_si256();
  __m256i sum = zero, top = zero, top_at = zero;
  for (size_t base = 0; base < n; base += 8) {
    const __m256i index = _mm256_add_epi32(_mm256_set1_epi32(int32_t(base)), lane);
    const __m256i valid = _mm256_cmpgt_epi32(_mm256_set1_epi32(int32_t(n)), index);
    const __m256i c = _mm256_maskload_epi32(reinterpret_cast<const int*>(counts + base), valid);
    const __m128i low = _mm256_cvttpd_epi32(
        _mm256_add_pd(_mm256_mul_pd(counts_to_double(_mm256_castsi256_si128(c)), scale4), lift));
    const __m128i high = _mm256_cvttpd_epi32(
        _mm256_add_pd(_mm256_mul_pd(counts_to_double(_mm256_extracti128_si256(c, 1)), scale4), lift));
    __m256i v = _mm256_set_m128i(high, low);
    // All ones where a used count gave 0: subtracting it raises that to 1.
    const __m256i raise = _mm256_andnot_si256(_mm256_cmpeq_epi32(c, zero), _mm256_cmpeq_epi32(v, zero));
    v = _mm256_sub_epi32(v, raise);
    sum = _mm256_add_epi32(sum, v);
    const __m256i larger = _mm256_cmpgt_epi32(v, top);
    top = _mm256_max_epi32(top, v);
    top_at = _mm256_blendv_epi8(top_at, index, larger);
    const __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    if (base + 8 <= n) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + base), packed);
    } else {
      alignas(16) uint16_t tail[8];
      _mm_store_si128(reinterpret_cast<__m128i*>(tail), packed);
      for (size_t i = base; i < n; ++i) out[i] = tail[i - base];
    }
  }
  AnsNormalizePass r;
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  r.sum = uint32_t(_mm_cvtsi128_si32(s));
  r.top = uint32_t(_mm_cvtsi128_si32(lanes_fold(top, true)));
  // The first position of the largest: the least of the lanes that hold it
  // (a lane that never rose above 0 keeps position 0, as the baseline form
  // does when nothing does).
  const __m256i holds = _mm256_cmpeq_epi32(top, _mm256_set1_epi32(int32_t(r.top)));
  r.top_at = uint32_t(_mm_cvtsi128_si32(lanes_fold(_mm256_blendv_epi8(_mm256_set1_epi32(-1), top_at, holds), false)));
  return r;
}

}  // namespace trovex
