// Baseline form of the masking blur's row kernels (plain x86-64: SSE2, two
// samples a vector, separate multiply and add).
#include <emmintrin.h>

#include "cv_metric_kernels.h"

namespace trovex::cv_metric_kernels {
namespace {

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

constexpr Kernels kBaseline{&blur_columns_baseline, &blur_row_baseline};

}  // namespace

const Kernels& baseline_kernels() { return kBaseline; }

}  // namespace trovex::cv_metric_kernels
