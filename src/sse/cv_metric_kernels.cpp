// Baseline form of the masking blur's row kernels (plain x86-64: SSE2, two
// samples a vector, separate multiply and add; the masked difference two
// samples a vector, its divisions exact as in the scalar tail).
#include <emmintrin.h>

#include "cv_metric_kernels.h"

namespace trovex::cv_metric_kernels {
namespace {

// Each output is the sum over k of w[k] * rows[k][i], so every one of the kMaskTaps rows needs n
// readable samples. Vectors a and b cover four columns per pass, and the terms are added in the
// same order of k as in the tail, so a column's value does not depend on which loop handles it.
void blur_columns_baseline(const double* const* rows, const double* w, double* out, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128d a = _mm_mul_pd(_mm_set1_pd(w[0]), _mm_loadu_pd(rows[0] + i));
    __m128d b = _mm_mul_pd(_mm_set1_pd(w[0]), _mm_loadu_pd(rows[0] + i + 2));
    for (int k = 1; k < kMaskTaps; ++k) {
      const __m128d wk = _mm_set1_pd(w[k]);
      a = _mm_add_pd(a, _mm_mul_pd(wk, _mm_loadu_pd(rows[k] + i)));
      b = _mm_add_pd(b, _mm_mul_pd(wk, _mm_loadu_pd(rows[k] + i + 2)));
    }
    _mm_storeu_pd(out + i, a);
    _mm_storeu_pd(out + i + 2, b);
  }
  for (; i < n; ++i) {
    double sum = w[0] * rows[0][i];
    for (int k = 1; k < kMaskTaps; ++k) sum = sum + w[k] * rows[k][i];
    out[i] = sum;
  }
}

// The window starts at sample i and runs forward, so out[0] uses in[0] to in[kMaskTaps - 1]. For n
// above zero the caller must provide n + kMaskTaps - 1 readable input samples; a centred blur
// needs the input pointer offset to match.
void blur_row_baseline(const double* in, const double* w, double* out, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128d a = _mm_mul_pd(_mm_set1_pd(w[0]), _mm_loadu_pd(in + i));
    __m128d b = _mm_mul_pd(_mm_set1_pd(w[0]), _mm_loadu_pd(in + i + 2));
    for (int k = 1; k < kMaskTaps; ++k) {
      const __m128d wk = _mm_set1_pd(w[k]);
      a = _mm_add_pd(a, _mm_mul_pd(wk, _mm_loadu_pd(in + i + k)));
      b = _mm_add_pd(b, _mm_mul_pd(wk, _mm_loadu_pd(in + i + k + 2)));
    }
    _mm_storeu_pd(out + i, a);
    _mm_storeu_pd(out + i + 2, b);
  }
  for (; i < n; ++i) {
    double sum = w[0] * in[i];
    for (int k = 1; k < kMaskTaps; ++k) sum = sum + w[k] * in[i + k];
    out[i] = sum;
  }
}

// Power is divided by one plus the weighted mask sum, then bent toward limit by limit * du /
// (limit + du). With power 30, mask sum 2 and limit 10, du is 10 and d is 100 / 20 = 5. The last
// step equals d * d + 2 * d * kEpsilon, which is zero at d = 0.
void masked_difference_baseline(const double* const* mask, const double* w, const double* power, double limit,
                                float* out, size_t n) {
  size_t i = 0;
  const __m128d w0 = _mm_set1_pd(w[0]), w1 = _mm_set1_pd(w[1]), w2 = _mm_set1_pd(w[2]);
  const __m128d one = _mm_set1_pd(1.0), lim = _mm_set1_pd(limit);
  const __m128d eps = _mm_set1_pd(kEpsilon), eps2 = _mm_set1_pd(kEpsilon * kEpsilon);
  for (; i + 2 <= n; i += 2) {
    __m128d mx = _mm_mul_pd(w0, _mm_loadu_pd(mask[0] + i));
    mx = _mm_add_pd(mx, _mm_mul_pd(w1, _mm_loadu_pd(mask[1] + i)));
    mx = _mm_add_pd(mx, _mm_mul_pd(w2, _mm_loadu_pd(mask[2] + i)));
    const __m128d du = _mm_div_pd(_mm_loadu_pd(power + i), _mm_add_pd(one, mx));
    const __m128d d = _mm_div_pd(_mm_mul_pd(lim, du), _mm_add_pd(lim, du));
    const __m128d de = _mm_add_pd(d, eps);
    const __m128 f = _mm_cvtpd_ps(_mm_sub_pd(_mm_mul_pd(de, de), eps2));
    // Stores just the two low floats, so the write stays within the two outputs of this pass.
    _mm_storel_pi(reinterpret_cast<__m64*>(out + i), f);
  }
  for (; i < n; ++i) {
    const double mx = w[0] * mask[0][i] + w[1] * mask[1][i] + w[2] * mask[2][i];
    const double du = power[i] / (1.0 + mx);
    const double d = limit * du / (limit + du);
    out[i] = static_cast<float>((d + kEpsilon) * (d + kEpsilon) - kEpsilon * kEpsilon);
  }
}

// Entries are matched to the fields of Kernels by position, so their order must follow the struct.
constexpr Kernels kBaseline{&blur_columns_baseline, &blur_row_baseline, &masked_difference_baseline};

}  // namespace

const Kernels& baseline_kernels() { return kBaseline; }

}  // namespace trovex::cv_metric_kernels
