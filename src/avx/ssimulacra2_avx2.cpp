// AVX2 form of the SSIMULACRA2 row kernels: eight lanes where the baseline
// has four, with the same operations in the same order (separate multiplies
// and adds, no fused multiply-add), so both forms give the same bits and an
// encoder that follows the scores makes the same choices on any processor.
#include "avx/ssimulacra2_avx2.h"

#include <immintrin.h>

namespace trovex::ssimulacra2_kernels {
namespace {

#define TROVEX_AVX2 __attribute__((target("avx2")))

TROVEX_AVX2 void blur_row_avx2(const float* in, const float* w, float* out, size_t n) {
  __m256 wv[kTaps];
  for (int k = 0; k < kTaps; ++k) wv[k] = _mm256_set1_ps(w[k]);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 acc = _mm256_mul_ps(wv[0], _mm256_loadu_ps(in + i));
    for (int k = 1; k < kTaps; ++k) acc = _mm256_add_ps(acc, _mm256_mul_ps(wv[k], _mm256_loadu_ps(in + i + k)));
    _mm256_storeu_ps(out + i, acc);
  }
  for (; i < n; ++i) {
    float acc = w[0] * in[i];
    for (int k = 1; k < kTaps; ++k) acc = acc + w[k] * in[i + k];
    out[i] = acc;
  }
}

TROVEX_AVX2 inline float max_scalar(float a, float b) { return a > b ? a : b; }

TROVEX_AVX2 void blur_columns_and_maps_avx2(const float* const* rows, const float* w, const float* img1,
                                            const float* img2, float offset, size_t n, float* ssim,
                                            float* artifact, float* detail_lost) {
  __m256 wv[kTaps];
  for (int k = 0; k < kTaps; ++k) wv[k] = _mm256_set1_ps(w[k]);
  const __m256 off = _mm256_set1_ps(offset);
  const __m256 c1 = _mm256_set1_ps(kC1);
  const __m256 c2 = _mm256_set1_ps(kC2);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 q[5];
    for (int m = 0; m < 5; ++m) {
      const float* const* r = rows + m * kTaps;
      __m256 acc = _mm256_mul_ps(wv[0], _mm256_loadu_ps(r[0] + i));
      for (int k = 1; k < kTaps; ++k) acc = _mm256_add_ps(acc, _mm256_mul_ps(wv[k], _mm256_loadu_ps(r[k] + i)));
      q[m] = acc;
    }
    // The blurred values are of the offset planes; add the offset back for
    // the mean term only. With a = dm / den_m and b = ds / den_s, where dm and
    // ds are what the numerators lack of the denominators, 1 - ratio equals
    // a + b - a * b, which keeps its precision when both are small.
    const __m256 m1 = q[0], m2 = q[1];
    const __m256 mu1 = _mm256_add_ps(m1, off), mu2 = _mm256_add_ps(m2, off);
    const __m256 den_m = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(mu1, mu1), _mm256_mul_ps(mu2, mu2)), c1);
    const __m256 dmu = _mm256_sub_ps(m1, m2);
    const __m256 dm = _mm256_mul_ps(dmu, dmu);
    const __m256 var1 = _mm256_sub_ps(q[2], _mm256_mul_ps(m1, m1));
    const __m256 var2 = _mm256_sub_ps(q[3], _mm256_mul_ps(m2, m2));
    const __m256 cov = _mm256_sub_ps(q[4], _mm256_mul_ps(m1, m2));
    const __m256 vsum = _mm256_add_ps(var1, var2);
    const __m256 den_s = _mm256_add_ps(vsum, c2);
    const __m256 ds = _mm256_sub_ps(vsum, _mm256_add_ps(cov, cov));
    const __m256 a = _mm256_div_ps(dm, den_m);
    const __m256 b = _mm256_div_ps(ds, den_s);
    const __m256 d = _mm256_sub_ps(_mm256_add_ps(a, b), _mm256_mul_ps(a, b));
    _mm256_storeu_ps(ssim + i, _mm256_max_ps(d, zero));

    // (1 + |r2|) / (1 + |r1|) - 1 written as (|r2| - |r1|) / (1 + |r1|).
    const __m256 r1 = _mm256_and_ps(_mm256_sub_ps(_mm256_loadu_ps(img1 + i), m1), abs_mask);
    const __m256 r2 = _mm256_and_ps(_mm256_sub_ps(_mm256_loadu_ps(img2 + i), m2), abs_mask);
    const __m256 e = _mm256_div_ps(_mm256_sub_ps(r2, r1), _mm256_add_ps(one, r1));
    _mm256_storeu_ps(artifact + i, _mm256_max_ps(e, zero));
    _mm256_storeu_ps(detail_lost + i, _mm256_max_ps(_mm256_sub_ps(zero, e), zero));
  }
  for (; i < n; ++i) {
    float q[5];
    for (int m = 0; m < 5; ++m) {
      const float* const* r = rows + m * kTaps;
      float acc = w[0] * r[0][i];
      for (int k = 1; k < kTaps; ++k) acc = acc + w[k] * r[k][i];
      q[m] = acc;
    }
    const float m1 = q[0], m2 = q[1];
    const float mu1 = m1 + offset, mu2 = m2 + offset;
    const float den_m = (mu1 * mu1 + mu2 * mu2) + kC1;
    const float dmu = m1 - m2;
    const float dm = dmu * dmu;
    const float var1 = q[2] - m1 * m1;
    const float var2 = q[3] - m2 * m2;
    const float cov = q[4] - m1 * m2;
    const float vsum = var1 + var2;
    const float den_s = vsum + kC2;
    const float ds = vsum - (cov + cov);
    const float a = dm / den_m;
    const float b = ds / den_s;
    ssim[i] = max_scalar((a + b) - a * b, 0.0f);
    const float r1 = __builtin_fabsf(img1[i] - m1);
    const float r2 = __builtin_fabsf(img2[i] - m2);
    const float e = (r2 - r1) / (1.0f + r1);
    artifact[i] = max_scalar(e, 0.0f);
    detail_lost[i] = max_scalar(0.0f - e, 0.0f);
  }
}

}  // namespace

const Kernels& avx2_kernels() {
  static const Kernels kernels{blur_row_avx2, blur_columns_and_maps_avx2};
  return kernels;
}

}  // namespace trovex::ssimulacra2_kernels
