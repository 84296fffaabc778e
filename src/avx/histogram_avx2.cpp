// AVX2+FMA forms of the Shannon-cost kernels. The baseline forms
// (src/sse/histogram_sse.cpp) reproduce their values exactly.
#include <immintrin.h>

#include <algorithm>

#include "avx/fast_log2_lanes.h"
#include "entropy/histogram.h"
#include "kernel_forms.h"

namespace trovex {

namespace {

// log2 of eight positive floats with fused multiply-adds; `exact_div` picks a
// true division for z, else the approximate reciprocal with one Newton step.
__attribute__((target("avx2,fma"))) inline __m256 log2_fma(__m256 x, bool exact_div) {
  const __m256i i = _mm256_add_epi32(_mm256_castps_si256(x), _mm256_set1_epi32(0x004AFB0D));
  const __m256 e = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_srli_epi32(i, 23), _mm256_set1_epi32(127)));
  const __m256 m = _mm256_castsi256_ps(
      _mm256_add_epi32(_mm256_and_si256(i, _mm256_set1_epi32(0x007FFFFF)), _mm256_set1_epi32(0x3F3504F3)));
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 mm1 = _mm256_sub_ps(m, one);
  const __m256 mp1 = _mm256_add_ps(m, one);
  __m256 z;
  if (exact_div) {
    z = _mm256_div_ps(mm1, mp1);
  } else {
    const __m256 r = _mm256_rcp_ps(mp1);
    const __m256 nr = _mm256_fnmadd_ps(mp1, r, _mm256_set1_ps(2.0f));
    z = _mm256_mul_ps(_mm256_mul_ps(mm1, r), nr);
  }
  const __m256 z2 = _mm256_mul_ps(z, z);
  const __m256 z3 = _mm256_mul_ps(z2, z);
  const __m256 t = _mm256_fmadd_ps(z, _mm256_set1_ps(2.88539f), e);
  const __m256 p =
      _mm256_fmadd_ps(_mm256_fmadd_ps(z2, _mm256_set1_ps(0.41219857f), _mm256_set1_ps(0.57707804f)), z2,
                      _mm256_set1_ps(0.9617967f));
  return _mm256_fmadd_ps(p, z3, t);
}

}  // namespace

namespace {

// Subtracts count * log2(count / total) of the first `lanes` lanes from
// `cost`, one lane at a time in lane order.
__attribute__((target("avx2,fma"))) float shannon_group(float* lane_counts, size_t lanes, __m256 t, float cost) {
  for (size_t k = lanes; k < 8; ++k) lane_counts[k] = 1.0f;  // unused lanes
  const __m256 c = _mm256_loadu_ps(lane_counts);
  const __m256 l = log2_fma(_mm256_div_ps(c, t), true);
  alignas(32) float products[8];
  _mm256_store_ps(products, _mm256_mul_ps(c, l));
  for (size_t k = 0; k < lanes; ++k) cost = cost - products[k];
  return cost;
}

}  // namespace

__attribute__((target("avx2,fma"))) float histogram_shannon_cost_avx2(const uint64_t* counts, size_t n,
                                                                       uint64_t total) {
  if (total == 0) return 0.0f;
  const __m256 t = _mm256_set1_ps(float(total));
  float cost = 0.0f;
  float lane_counts[8];
  size_t filled = 0;
  for (size_t i = 0; i < n; ++i) {
    if (counts[i] == 0) continue;
    lane_counts[filled++] = float(counts[i]);
    if (filled == 8) {
      cost = shannon_group(lane_counts, 8, t, cost);
      filled = 0;
    }
  }
  if (filled > 0) cost = shannon_group(lane_counts, filled, t, cost);
  return cost;
}

namespace {

// Adds the terms of eight counts (not all 0) to their lanes of `acc`.
__attribute__((target("avx2,fma"))) inline __m256 add_token_terms(__m256i ci, __m256 lt, __m256 acc) {
  const __m256i hi = _mm256_srli_epi32(ci, 16);
  const __m256i lo = _mm256_and_si256(ci, _mm256_set1_epi32(0xFFFF));
  const __m256 cf = _mm256_fmadd_ps(_mm256_cvtepi32_ps(hi), _mm256_set1_ps(65536.0f), _mm256_cvtepi32_ps(lo));
  const __m256 l = log2_fma(_mm256_max_ps(cf, _mm256_set1_ps(1.0f)), false);
  return _mm256_fmadd_ps(_mm256_sub_ps(lt, l), cf, acc);
}

// ((a0 + a4) + (a1 + a5)) + ((a2 + a6) + (a3 + a7)), clamped below at 0.
__attribute__((target("avx2,fma"))) inline float sum_of_lanes(__m256 acc) {
  // s = (a0 + a4, a1 + a5, a2 + a6, a3 + a7); t = (s0 + s1, ., s2 + s3, .).
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  const __m128 t = _mm_add_ps(s, _mm_shuffle_ps(s, s, _MM_SHUFFLE(2, 3, 0, 1)));
  const float sum = _mm_cvtss_f32(_mm_add_ss(t, _mm_movehl_ps(t, t)));
  return sum > 0.0f ? sum : 0.0f;
}

}  // namespace

__attribute__((target("avx2,fma"))) float token_histogram_cost_avx2(const uint32_t* counts, uint32_t total) {
  const __m256 lt = _mm256_set1_ps(fast_log2(float(total)));
  __m256 acc = _mm256_setzero_ps();
  for (size_t j = 0; j < ALPHABET_SIZE; j += 8) {
    const __m256i ci = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(counts + j));
    if (_mm256_testz_si256(ci, ci)) continue;
    acc = add_token_terms(ci, lt, acc);
  }
  return sum_of_lanes(acc);
}

namespace {

// The sum cost of a + b over `blocks` blocks with lt = fast_log2 of its total.
__attribute__((target("avx2,fma"))) inline float sum_cost_with_log2_total(const uint32_t* a, const uint32_t* b,
                                                                           size_t blocks, __m256 lt,
                                                                           uint32_t* nonzero) {
  __m256 acc = _mm256_setzero_ps();
  uint32_t zeros = 0;
  for (size_t k = 0; k < blocks; ++k) {
    const __m256i ci = _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 8 * k)),
                                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 8 * k)));
    const int zero_lanes =
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(ci, _mm256_setzero_si256())));
    if (zero_lanes == 0xFF) {
      zeros += 8;
      continue;
    }
    zeros += static_cast<uint32_t>(__builtin_popcount(static_cast<unsigned>(zero_lanes)));
    acc = add_token_terms(ci, lt, acc);
  }
  *nonzero = static_cast<uint32_t>(8 * blocks) - zeros;
  return sum_of_lanes(acc);
}

// fast_log2 of eight unsigned 32-bit totals, operation for operation as the
// scalar form computes it (no fused steps), so every lane equals
// fast_log2(float(total)) to the bit.
__attribute__((target("avx2,fma"))) inline __m256 fast_log2_of_totals(__m256i totals) {
  // Unsigned to f32 as two exact halves and one rounding, as float() rounds.
  const __m256 x = _mm256_add_ps(
      _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(totals, 16)), _mm256_set1_ps(65536.0f)),
      _mm256_cvtepi32_ps(_mm256_and_si256(totals, _mm256_set1_epi32(0xFFFF))));
  return fast_log2_exact_lanes(x);
}

}  // namespace

__attribute__((target("avx2,fma"))) void token_histogram_sum_costs_avx2(const SumCostOperand& a,
                                                                         const SumCostOperand* b, size_t m,
                                                                         float* costs, uint32_t* nonzero) {
  for (size_t i0 = 0; i0 < m; i0 += 8) {
    const size_t lanes = std::min<size_t>(8, m - i0);
    alignas(32) uint32_t totals[8] = {};
    for (size_t l = 0; l < lanes; ++l) totals[l] = a.total + b[i0 + l].total;
    alignas(32) float lts[8];
    _mm256_store_ps(lts, fast_log2_of_totals(_mm256_load_si256(reinterpret_cast<const __m256i*>(totals))));
    for (size_t l = 0; l < lanes; ++l) {
      const SumCostOperand& o = b[i0 + l];
      costs[i0 + l] = sum_cost_with_log2_total(a.counts, o.counts, std::max(a.blocks, o.blocks),
                                               _mm256_set1_ps(lts[l]), &nonzero[i0 + l]);
    }
  }
}

}  // namespace trovex
