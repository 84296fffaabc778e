// AVX2 forms of the chroma-from-luma tile kernels and the block statistics:
// the shared bodies compiled for AVX2. They perform the baseline's operations
// in the baseline's order (no fused multiply-adds are formed, sums run in
// index order), so the chosen factors, and with them the output bytes, never
// depend on the processor.
#include <immintrin.h>

#include <algorithm>
#include <array>

#include "color_correlation_body.h"

namespace trovex {

#define TROVEX_AVX2_FMA __attribute__((target("avx2,fma")))
#define TROVEX_AVX2_ONLY __attribute__((target("avx2")))

TROVEX_AVX2_FMA void apply_cfl_avx2(std::span<float> x, std::span<const float> y, std::span<float> b,
                                    const CflFactors& f) {
  cfl_body::apply_cfl(x, y, b, f);
}

TROVEX_AVX2_FMA void cfl_weighted_products_avx2(std::span<float> out_yx, std::span<float> out_x,
                                                std::span<float> out_yb, std::span<float> out_b,
                                                std::span<const float> y, std::span<const float> x,
                                                std::span<const float> b, std::span<const float> wx,
                                                std::span<const float> wb, const CflProductParams& p) {
  cfl_body::weighted_products(out_yx, out_x, out_yb, out_b, y, x, b, wx, wb, p);
}

TROVEX_AVX2_ONLY void cfl_dct8_products_avx2(float* out_yx, float* out_x, float* out_yb, float* out_b,
                                             const float* y, const float* x, const float* b, const float* wx,
                                             const float* wb, float s) {
  cfl_body::dct8_products(out_yx, out_x, out_yb, out_b, y, x, b, wx, wb, s);
}

TROVEX_AVX2_FMA CflFitSums cfl_fit_sums_avx2(std::span<const float> p, std::span<const float> q) {
  return cfl_body::fit_sums(p, q);
}

namespace {

// series_log2 of eight magnitudes, operation for operation as the scalar form.
TROVEX_AVX2_FMA inline __m256 series_log2_8(__m256 ar) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256i k = _mm256_add_epi32(_mm256_castps_si256(ar), _mm256_set1_epi32(0x4AFB0D));
  const __m256 e = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_srli_epi32(k, 23), _mm256_set1_epi32(127)));
  const __m256 mant = _mm256_castsi256_ps(
      _mm256_add_epi32(_mm256_and_si256(k, _mm256_set1_epi32(0x7FFFFF)), _mm256_set1_epi32(0x3F3504F3)));
  const __m256 s = _mm256_div_ps(_mm256_sub_ps(mant, one), _mm256_add_ps(mant, one));
  const __m256 s2 = _mm256_mul_ps(s, s);
  const __m256 inner = _mm256_add_ps(
      _mm256_set1_ps(0.9617967f),
      _mm256_mul_ps(s2, _mm256_add_ps(_mm256_set1_ps(0.57707804f), _mm256_mul_ps(s2, _mm256_set1_ps(0.41219857f)))));
  return _mm256_add_ps(_mm256_add_ps(e, _mm256_mul_ps(_mm256_set1_ps(2.88539f), s)),
                       _mm256_mul_ps(_mm256_mul_ps(s2, s), inner));
}

// The rate lambda (4 + 1.5 log2 |r|) of rounded values r.
TROVEX_AVX2_FMA inline __m256 rate8(__m256 ar, float lambda) {
  return _mm256_mul_ps(_mm256_set1_ps(lambda),
                       _mm256_add_ps(_mm256_set1_ps(4.0f), _mm256_mul_ps(_mm256_set1_ps(1.5f), series_log2_8(ar))));
}

// What a rounded value of magnitude 1 to 8 (lane |r| - 1) needs, worked out
// once by the very operations a value's lane performs: its rate and
// bias_num / |r| (a division by -|r| gives the same quotient negated).
struct SmallRounded {
  __m256 rate, quotient;
};

TROVEX_AVX2_FMA inline SmallRounded small_rounded(float lambda, float bias_num) {
  const __m256 ar = _mm256_setr_ps(1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f);
  return {rate8(ar, lambda), _mm256_div_ps(_mm256_set1_ps(bias_num), ar)};
}

// The baseline's value cost of eight values at once: each lane performs its
// operations in its order (series_log2's integer steps included), so every
// lane has the scalar form's bits. Rounded magnitudes up to 8 (nearly all)
// take their rate and quotient from `table`.
TROVEX_AVX2_FMA inline __m256 value_costs8(__m256 m, float dw, float lambda, float bias_one, float bias_num,
                                           const SmallRounded& table) {
  const __m256 sign = _mm256_set1_ps(-0.0f), one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
  const __m256 vdw = _mm256_set1_ps(dw);
  const __m256 zero_cost = _mm256_mul_ps(vdw, _mm256_mul_ps(m, m));
  // A value rounds to zero exactly when its magnitude is below a half (a
  // NaN does not). Eight values that all round to zero (the common case)
  // cost their squares alone, found before any rounding is done.
  const __m256 rounds_to_zero = _mm256_cmp_ps(_mm256_andnot_ps(sign, m), _mm256_set1_ps(0.5f), _CMP_LT_OQ);
  if (_mm256_movemask_ps(rounds_to_zero) == 0xFF) return zero_cost;
  // round_half_away: the truncation, one step away from zero from a half on.
  const __m256 t = _mm256_round_ps(m, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256 negative = _mm256_cmp_ps(m, zero, _CMP_LT_OQ);
  const __m256 step = _mm256_blendv_ps(one, _mm256_set1_ps(-1.0f), negative);
  const __m256 away = _mm256_cmp_ps(_mm256_andnot_ps(sign, _mm256_sub_ps(m, t)), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
  const __m256 r = _mm256_blendv_ps(t, _mm256_add_ps(t, step), away);
  const __m256 ar = _mm256_andnot_ps(sign, r);
  __m256 quotient, rate;
  if (_mm256_movemask_ps(_mm256_cmp_ps(ar, _mm256_set1_ps(8.0f), _CMP_LE_OQ)) == 0xFF) {
    // Lanes of magnitude 0 read entry 8; they take the zero cost below.
    const __m256i at = _mm256_sub_epi32(_mm256_cvttps_epi32(ar), _mm256_set1_epi32(1));
    quotient = _mm256_xor_ps(_mm256_permutevar8x32_ps(table.quotient, at), _mm256_and_ps(r, sign));
    rate = _mm256_permutevar8x32_ps(table.rate, at);
  } else {
    quotient = _mm256_div_ps(_mm256_set1_ps(bias_num), r);
    rate = rate8(ar, lambda);
  }
  const __m256 big = _mm256_sub_ps(r, quotient);
  const __m256 small = _mm256_blendv_ps(_mm256_set1_ps(bias_one), _mm256_set1_ps(-bias_one),
                                        _mm256_cmp_ps(r, zero, _CMP_LT_OQ));
  const __m256 recon = _mm256_blendv_ps(small, big, _mm256_cmp_ps(ar, _mm256_set1_ps(1.125f), _CMP_GE_OQ));
  const __m256 d = _mm256_sub_ps(m, recon);
  const __m256 coded = _mm256_add_ps(_mm256_mul_ps(vdw, _mm256_mul_ps(d, d)), rate);
  // std::min(zero_cost, coded): coded only where coded < zero_cost.
  const __m256 cost = _mm256_min_ps(coded, zero_cost);
  return _mm256_blendv_ps(cost, zero_cost, rounds_to_zero);
}

}  // namespace

// Eight value costs at a time, added to the total one by one in index order
// as the baseline adds them.
TROVEX_AVX2_FMA float cfl_candidate_cost_avx2(std::span<const float> p, std::span<const float> q, float factor,
                                              float distortion_weight, float lambda, float bias_one,
                                              float bias_num) {
  const size_t n = std::min(p.size(), q.size());
  const __m256 f = _mm256_set1_ps(factor);
  const SmallRounded table = small_rounded(lambda, bias_num);
  float total = 0.0f;
  size_t i = 0;
  alignas(32) float costs[8];
  for (; i + 8 <= n; i += 8) {
    const __m256 m = _mm256_sub_ps(_mm256_loadu_ps(q.data() + i), _mm256_mul_ps(f, _mm256_loadu_ps(p.data() + i)));
    _mm256_store_ps(costs, value_costs8(m, distortion_weight, lambda, bias_one, bias_num, table));
    for (float c : costs) total += c;
  }
  for (; i < n; ++i) {
    total += cfl_body::value_cost(q[i] - factor * p[i], distortion_weight, lambda, bias_one, bias_num);
  }
  return total;
}

namespace {

// Lane u of column l is lane l of row u: the 8 by 8 transpose.
TROVEX_AVX2_FMA inline void transpose8(__m256 (&v)[8]) {
  __m256 t[8], u[8];
  for (int k = 0; k < 8; k += 2) {
    t[k] = _mm256_unpacklo_ps(v[k], v[k + 1]);
    t[k + 1] = _mm256_unpackhi_ps(v[k], v[k + 1]);
  }
  for (int k = 0; k < 8; k += 4) {
    u[k] = _mm256_shuffle_ps(t[k], t[k + 2], 0x44);
    u[k + 1] = _mm256_shuffle_ps(t[k], t[k + 2], 0xEE);
    u[k + 2] = _mm256_shuffle_ps(t[k + 1], t[k + 3], 0x44);
    u[k + 3] = _mm256_shuffle_ps(t[k + 1], t[k + 3], 0xEE);
  }
  for (int k = 0; k < 4; ++k) {
    v[k] = _mm256_permute2f128_ps(u[k], u[k + 4], 0x20);
    v[k + 4] = _mm256_permute2f128_ps(u[k], u[k + 4], 0x31);
  }
}

// Eight factors over the same products, lane u of `total` the running total
// of factor u: the costs of eight values of every factor are turned so that
// each of the eight additions adds one value's cost to every factor's total,
// in index order, as the single-factor form adds them.
TROVEX_AVX2_FMA inline void price_eight_factors(const float* p, const float* q, size_t n, const float* fs,
                                                float distortion_weight, float lambda, float bias_one,
                                                float bias_num, const SmallRounded& table, float* totals) {
  __m256 f[8];
  for (size_t u = 0; u < 8; ++u) f[u] = _mm256_set1_ps(fs[u]);
  __m256 total = _mm256_loadu_ps(totals);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 vp = _mm256_loadu_ps(p + i), vq = _mm256_loadu_ps(q + i);
    __m256 c[8];
    for (size_t u = 0; u < 8; ++u) {
      c[u] = value_costs8(_mm256_sub_ps(vq, _mm256_mul_ps(f[u], vp)), distortion_weight, lambda, bias_one, bias_num,
                          table);
    }
    transpose8(c);
    for (size_t l = 0; l < 8; ++l) total = _mm256_add_ps(total, c[l]);
  }
  _mm256_storeu_ps(totals, total);
  for (; i < n; ++i) {
    for (size_t u = 0; u < 8; ++u) {
      totals[u] += cfl_body::value_cost(q[i] - fs[u] * p[i], distortion_weight, lambda, bias_one, bias_num);
    }
  }
}

}  // namespace

// Eight factors at a time over the same products when more than four are
// left, else four: each factor's costs are added onto its own total in index
// order, as the single-factor form adds them, and the independent sums keep
// the adder busy.
TROVEX_AVX2_FMA void cfl_candidate_costs_avx2(std::span<const float> p, std::span<const float> q,
                                              std::span<const float> factors, float distortion_weight, float lambda,
                                              float bias_one, float bias_num, float* out) {
  const size_t n = std::min(p.size(), q.size());
  const SmallRounded table = small_rounded(lambda, bias_num);
  for (size_t j = 0; j < factors.size();) {
    const size_t left = factors.size() - j;
    if (left > 4) {
      constexpr size_t W = 8;
      const size_t k = std::min(W, left);
      // A short group repeats its last factor in the spare lanes.
      std::array<float, W> fs, total;
      for (size_t u = 0; u < W; ++u) {
        fs[u] = factors[j + std::min(u, k - 1)];
        total[u] = out[j + std::min(u, k - 1)];
      }
      price_eight_factors(p.data(), q.data(), n, fs.data(), distortion_weight, lambda, bias_one, bias_num, table,
                          total.data());
      for (size_t u = 0; u < k; ++u) out[j + u] = total[u];
      j += k;
      continue;
    }
    constexpr size_t K = 4;
    const size_t k = left;
    // A short last group repeats its last factor in the spare lanes.
    std::array<float, K> fs;
    for (size_t u = 0; u < K; ++u) fs[u] = factors[j + std::min(u, k - 1)];
    __m256 f[K];
    for (size_t u = 0; u < K; ++u) f[u] = _mm256_set1_ps(fs[u]);
    std::array<float, K> total;
    for (size_t u = 0; u < K; ++u) total[u] = out[j + std::min(u, k - 1)];
    alignas(32) float costs[K][8];
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const __m256 vp = _mm256_loadu_ps(p.data() + i), vq = _mm256_loadu_ps(q.data() + i);
      for (size_t u = 0; u < K; ++u) {
        _mm256_store_ps(costs[u], value_costs8(_mm256_sub_ps(vq, _mm256_mul_ps(f[u], vp)), distortion_weight, lambda,
                                               bias_one, bias_num, table));
      }
      for (size_t l = 0; l < 8; ++l) {
        for (size_t u = 0; u < K; ++u) total[u] += costs[u][l];
      }
    }
    for (; i < n; ++i) {
      for (size_t u = 0; u < K; ++u) {
        total[u] += cfl_body::value_cost(q[i] - fs[u] * p[i], distortion_weight, lambda, bias_one, bias_num);
      }
    }
    for (size_t u = 0; u < k; ++u) out[j + u] = total[u];
    j += k;
  }
}

TROVEX_AVX2_ONLY void shrink_block_coefficients_avx2(float* block, float t) { cfl_body::shrink_block(block, t); }

TROVEX_AVX2_ONLY float block_self_similarity_avx2(const float* block) { return cfl_body::self_similarity(block); }

TROVEX_AVX2_ONLY LaplacianStats block_laplacian_stats_avx2(const float* block) {
  return cfl_body::laplacian_stats(block);
}

TROVEX_AVX2_ONLY std::array<float, 4> channel_gradient_activity_avx2(std::span<const float> p,
                                                                     std::span<const float> q,
                                                                     std::span<const float> r, size_t w) {
  return cfl_body::gradient_activity(p, q, r, w);
}

}  // namespace trovex
