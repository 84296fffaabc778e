// AVX2 forms of the chroma-from-luma tile kernels and the block statistics.
// The subtraction, the weighted products and the fit sums run eight lanes
// with fused multiply-adds (their last bits may differ from the baseline);
// the others compile the shared bodies for AVX2.
#include <immintrin.h>

#include "color_correlation_body.h"

namespace trovex {

#define TROVEX_AVX2_FMA __attribute__((target("avx2,fma")))
#define TROVEX_AVX2_ONLY __attribute__((target("avx2")))

TROVEX_AVX2_FMA void apply_cfl_avx2(std::span<float> x, std::span<const float> y, std::span<float> b,
                                    const CflFactors& f) {
  TROVEX_CHECK(y.size() == x.size() && b.size() == x.size(), "chroma-from-luma rows have one length");
  const size_t n = x.size();
  const __m256 fx = _mm256_set1_ps(f.fx), fb = _mm256_set1_ps(f.fb);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 yv = _mm256_loadu_ps(&y[i]);
    _mm256_storeu_ps(&x[i], _mm256_fnmadd_ps(fx, yv, _mm256_loadu_ps(&x[i])));
    _mm256_storeu_ps(&b[i], _mm256_fnmadd_ps(fb, yv, _mm256_loadu_ps(&b[i])));
  }
  for (; i < n; ++i) {
    x[i] = std::fma(-f.fx, y[i], x[i]);
    b[i] = std::fma(-f.fb, y[i], b[i]);
  }
}

TROVEX_AVX2_FMA void cfl_weighted_products_avx2(std::span<float> out_yx, std::span<float> out_x,
                                                std::span<float> out_yb, std::span<float> out_b,
                                                std::span<const float> y, std::span<const float> x,
                                                std::span<const float> b, std::span<const float> wx,
                                                std::span<const float> wb, const CflProductParams& p) {
  const size_t n = y.size();
  TROVEX_CHECK(out_yx.size() == n && out_x.size() == n && out_yb.size() == n && out_b.size() == n &&
                   x.size() == n && b.size() == n && wx.size() == n && wb.size() == n,
               "chroma-from-luma product rows have one length");
  const __m256 qm = _mm256_set1_ps(p.quant_multiplier);
  const __m256 xf = _mm256_set1_ps(p.x_channel_factor), bf = _mm256_set1_ps(p.b_channel_factor);
  const __m256 xo = _mm256_set1_ps(p.x_offset), bo = _mm256_set1_ps(p.b_offset);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 yv = _mm256_loadu_ps(&y[i]);
    const __m256 mx = _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(&wx[i]), qm), xf);
    const __m256 mb = _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(&wb[i]), qm), bf);
    _mm256_storeu_ps(&out_yx[i], _mm256_mul_ps(yv, mx));
    _mm256_storeu_ps(&out_x[i], _mm256_mul_ps(_mm256_fmadd_ps(xo, yv, _mm256_loadu_ps(&x[i])), mx));
    _mm256_storeu_ps(&out_yb[i], _mm256_mul_ps(yv, mb));
    _mm256_storeu_ps(&out_b[i], _mm256_mul_ps(_mm256_fmadd_ps(bo, yv, _mm256_loadu_ps(&b[i])), mb));
  }
  for (; i < n; ++i) {
    const float mx = (wx[i] * p.quant_multiplier) * p.x_channel_factor;
    const float mb = (wb[i] * p.quant_multiplier) * p.b_channel_factor;
    out_yx[i] = y[i] * mx;
    out_x[i] = std::fma(p.x_offset, y[i], x[i]) * mx;
    out_yb[i] = y[i] * mb;
    out_b[i] = std::fma(p.b_offset, y[i], b[i]) * mb;
  }
}

TROVEX_AVX2_ONLY void cfl_dct8_products_avx2(float* out_yx, float* out_x, float* out_yb, float* out_b,
                                             const float* y, const float* x, const float* b, const float* wx,
                                             const float* wb, float s) {
  cfl_body::dct8_products(out_yx, out_x, out_yb, out_b, y, x, b, wx, wb, s);
}

namespace {
TROVEX_AVX2_FMA inline float lane_sum(__m256 v) {
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}
}  // namespace

TROVEX_AVX2_FMA CflFitSums cfl_fit_sums_avx2(std::span<const float> p, std::span<const float> q) {
  const size_t n = std::min(p.size(), q.size());
  __m256 pq = _mm256_setzero_ps(), pp = pq, qq = pq, aq = pq;
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 pv = _mm256_loadu_ps(&p[i]), qv = _mm256_loadu_ps(&q[i]);
    pq = _mm256_fmadd_ps(pv, qv, pq);
    pp = _mm256_fmadd_ps(pv, pv, pp);
    qq = _mm256_fmadd_ps(qv, qv, qq);
    aq = _mm256_add_ps(aq, _mm256_and_ps(qv, abs_mask));
  }
  CflFitSums s{lane_sum(pq), lane_sum(pp), lane_sum(qq), lane_sum(aq)};
  for (; i < n; ++i) {
    s.sum_pq = std::fma(p[i], q[i], s.sum_pq);
    s.sum_pp = std::fma(p[i], p[i], s.sum_pp);
    s.sum_qq = std::fma(q[i], q[i], s.sum_qq);
    s.sum_abs_q += std::fabs(q[i]);
  }
  return s;
}

TROVEX_AVX2_FMA float cfl_candidate_cost_avx2(std::span<const float> p, std::span<const float> q, float factor,
                                              float distortion_weight, float lambda, float bias_one,
                                              float bias_num) {
  return cfl_body::candidate_cost(p, q, factor, distortion_weight, lambda, bias_one, bias_num);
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
