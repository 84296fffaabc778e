// Baseline forms of the Shannon-cost kernels (plain x86-64: SSE2).
#include <emmintrin.h>

#include "entropy/histogram.h"
#include "kernel_forms.h"

namespace trovex {

float histogram_shannon_cost_baseline(const uint64_t* counts, size_t n, uint64_t total) {
  if (total == 0) return 0.0f;
  const float t = float(total);
  float cost = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t c = counts[i];
    if (c == 0) continue;
    const float cf = float(c);
    const float p = cf / t;
    const float product = cf * fast_log2(p);
    cost = cost - product;
  }
  return cost;
}

float token_histogram_cost_baseline(const uint32_t* counts, uint32_t total) {
  const float lt = fast_log2(float(total));
  const __m128 vlt = _mm_set1_ps(lt);
  const __m128i magic = _mm_set1_epi32(0x004AFB0D);
  const __m128i mant_mask = _mm_set1_epi32(0x007FFFFF);
  const __m128i mant_base = _mm_set1_epi32(0x3F3504F3);
  const __m128i bias = _mm_set1_epi32(127);
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 two = _mm_set1_ps(2.0f);
  const __m128 c1 = _mm_set1_ps(2.88539f);
  const __m128 c2 = _mm_set1_ps(0.9617967f);
  const __m128 c3 = _mm_set1_ps(0.57707804f);
  const __m128 c4 = _mm_set1_ps(0.41219857f);
  __m128 acc = _mm_setzero_ps();
  for (size_t j = 0; j < ALPHABET_SIZE; j += 4) {
    const __m128i ci = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + j));
    // Unsigned 32-bit to f32: counts below 2^31 convert directly; larger
    // ones as two halves.
    const __m128i hi = _mm_srli_epi32(ci, 16);
    const __m128i lo = _mm_and_si128(ci, _mm_set1_epi32(0xFFFF));
    const __m128 cf = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(hi), _mm_set1_ps(65536.0f)), _mm_cvtepi32_ps(lo));
    const __m128 x = _mm_max_ps(cf, one);
    const __m128i i = _mm_add_epi32(_mm_castps_si128(x), magic);
    const __m128 e = _mm_cvtepi32_ps(_mm_sub_epi32(_mm_srli_epi32(i, 23), bias));
    const __m128 m = _mm_castsi128_ps(_mm_add_epi32(_mm_and_si128(i, mant_mask), mant_base));
    const __m128 mp1 = _mm_add_ps(m, one);
    const __m128 r = _mm_rcp_ps(mp1);
    const __m128 z = _mm_mul_ps(_mm_mul_ps(_mm_sub_ps(m, one), r), _mm_sub_ps(two, _mm_mul_ps(mp1, r)));
    const __m128 z2 = _mm_mul_ps(z, z);
    const __m128 z3 = _mm_mul_ps(z2, z);
    const __m128 p = _mm_add_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(z2, c4), c3), z2), c2);
    const __m128 l = _mm_add_ps(_mm_add_ps(_mm_mul_ps(z, c1), e), _mm_mul_ps(z3, p));
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_sub_ps(vlt, l), cf));
  }
  alignas(16) float a[4];
  _mm_store_ps(a, acc);
  const float sum = (a[0] + a[1]) + (a[2] + a[3]);
  return sum > 0.0f ? sum : 0.0f;
}

}  // namespace trovex
