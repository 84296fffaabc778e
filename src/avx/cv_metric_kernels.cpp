// AVX2 form of the masking blur's row kernels: four samples a vector and
// four vectors a step (independent sums side by side), with the operations
// of the baseline in the same order (separate multiplies and adds, no fused
// multiply-add), so both forms give the same bits; the masked difference
// four samples a vector (IEEE divisions, exact in every lane).
#include <immintrin.h>

#include "cv_metric_kernels.h"

namespace trovex::cv_metric_kernels {
namespace {

// Computes weighted sums of kMaskTaps doubles, taken down a set of rows or along a single row, and
// a masked, limited difference that is narrowed to float. The three kernels share no state and
// meet only in the kAvx2 table. Each carries one index through loops of falling step size and ends
// in a scalar loop, so a width of any size, zero included, is covered exactly.
#define TROVEX_AVX2 __attribute__((target("avx2")))

// out[i] is the sum of w[k] * rows[k][i]. The sum starts from the k = 0 product and takes the
// other terms in rising k in all three loops; another order could change the last bits. Every row
// needs n readable samples.
TROVEX_AVX2 void blur_columns_avx2(const double* const* rows, const double* w, double* out, size_t n) {
  size_t i = 0;
  // For n = 23 this loop does 16 samples, the next one 4 and the scalar loop the last 3.
  for (; i + 16 <= n; i += 16) {
    const __m256d w0 = _mm256_set1_pd(w[0]);
    __m256d a = _mm256_mul_pd(w0, _mm256_loadu_pd(rows[0] + i));
    __m256d b = _mm256_mul_pd(w0, _mm256_loadu_pd(rows[0] + i + 4));
    __m256d c = _mm256_mul_pd(w0, _mm256_loadu_pd(rows[0] + i + 8));
    __m256d d = _mm256_mul_pd(w0, _mm256_loadu_pd(rows[0] + i + 12));
    for (int k = 1; k < kMaskTaps; ++k) {
      const __m256d wk = _mm256_set1_pd(w[k]);
      const double* r = rows[k] + i;
      a = _mm256_add_pd(a, _mm256_mul_pd(wk, _mm256_loadu_pd(r)));
      b = _mm256_add_pd(b, _mm256_mul_pd(wk, _mm256_loadu_pd(r + 4)));
      c = _mm256_add_pd(c, _mm256_mul_pd(wk, _mm256_loadu_pd(r + 8)));
      d = _mm256_add_pd(d, _mm256_mul_pd(wk, _mm256_loadu_pd(r + 12)));
    }
    _mm256_storeu_pd(out + i, a);
    _mm256_storeu_pd(out + i + 4, b);
    _mm256_storeu_pd(out + i + 8, c);
    _mm256_storeu_pd(out + i + 12, d);
  }
  for (; i + 4 <= n; i += 4) {
    __m256d a = _mm256_mul_pd(_mm256_set1_pd(w[0]), _mm256_loadu_pd(rows[0] + i));
    for (int k = 1; k < kMaskTaps; ++k)
      a = _mm256_add_pd(a, _mm256_mul_pd(_mm256_set1_pd(w[k]), _mm256_loadu_pd(rows[k] + i)));
    _mm256_storeu_pd(out + i, a);
  }
  for (; i < n; ++i) {
    double sum = w[0] * rows[0][i];
    for (int k = 1; k < kMaskTaps; ++k) sum = sum + w[k] * rows[k][i];
    out[i] = sum;
  }
}

// out[i] is the sum of w[k] * in[i + k]. The window runs forward from i, so for a nonzero n the
// input must have n + kMaskTaps - 1 readable samples, and a caller wanting a centred window has to
// pass in already shifted back.
TROVEX_AVX2 void blur_row_avx2(const double* in, const double* w, double* out, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256d w0 = _mm256_set1_pd(w[0]);
    const double* s = in + i;
    __m256d a = _mm256_mul_pd(w0, _mm256_loadu_pd(s));
    __m256d b = _mm256_mul_pd(w0, _mm256_loadu_pd(s + 4));
    __m256d c = _mm256_mul_pd(w0, _mm256_loadu_pd(s + 8));
    __m256d d = _mm256_mul_pd(w0, _mm256_loadu_pd(s + 12));
    for (int k = 1; k < kMaskTaps; ++k) {
      const __m256d wk = _mm256_set1_pd(w[k]);
      // Lane j of a gathers in[i + j + k], so moving the load by one sample per tap slides all the
      // windows together.
      a = _mm256_add_pd(a, _mm256_mul_pd(wk, _mm256_loadu_pd(s + k)));
      b = _mm256_add_pd(b, _mm256_mul_pd(wk, _mm256_loadu_pd(s + k + 4)));
      c = _mm256_add_pd(c, _mm256_mul_pd(wk, _mm256_loadu_pd(s + k + 8)));
      d = _mm256_add_pd(d, _mm256_mul_pd(wk, _mm256_loadu_pd(s + k + 12)));
    }
    _mm256_storeu_pd(out + i, a);
    _mm256_storeu_pd(out + i + 4, b);
    _mm256_storeu_pd(out + i + 8, c);
    _mm256_storeu_pd(out + i + 12, d);
  }
  for (; i + 4 <= n; i += 4) {
    __m256d a = _mm256_mul_pd(_mm256_set1_pd(w[0]), _mm256_loadu_pd(in + i));
    for (int k = 1; k < kMaskTaps; ++k)
      a = _mm256_add_pd(a, _mm256_mul_pd(_mm256_set1_pd(w[k]), _mm256_loadu_pd(in + i + k)));
    _mm256_storeu_pd(out + i, a);
  }
  for (; i < n; ++i) {
    double sum = w[0] * in[i];
    for (int k = 1; k < kMaskTaps; ++k) sum = sum + w[k] * in[i + k];
    out[i] = sum;
  }
}

// The weighted sum of three masks, mx, divides the power, and the quotient du is then bent towards
// the limit. With mx = 1, power = 8 and limit = 4, du is 4 and d is 16 / 8 = 2. For positive
// inputs d stays below the limit however large du grows.
TROVEX_AVX2 void masked_difference_avx2(const double* const* mask, const double* w, const double* power,
                                        double limit, float* out, size_t n) {
  size_t i = 0;
  const __m256d w0 = _mm256_set1_pd(w[0]), w1 = _mm256_set1_pd(w[1]), w2 = _mm256_set1_pd(w[2]);
  const __m256d one = _mm256_set1_pd(1.0), lim = _mm256_set1_pd(limit);
  // eps2 is the same product that de * de gives when d is 0, so zero power yields exactly 0 when
  // the limit is nonzero.
  const __m256d eps = _mm256_set1_pd(kEpsilon), eps2 = _mm256_set1_pd(kEpsilon * kEpsilon);
  for (; i + 4 <= n; i += 4) {
    __m256d mx = _mm256_mul_pd(w0, _mm256_loadu_pd(mask[0] + i));
    mx = _mm256_add_pd(mx, _mm256_mul_pd(w1, _mm256_loadu_pd(mask[1] + i)));
    mx = _mm256_add_pd(mx, _mm256_mul_pd(w2, _mm256_loadu_pd(mask[2] + i)));
    const __m256d du = _mm256_div_pd(_mm256_loadu_pd(power + i), _mm256_add_pd(one, mx));
    const __m256d d = _mm256_div_pd(_mm256_mul_pd(lim, du), _mm256_add_pd(lim, du));
    const __m256d de = _mm256_add_pd(d, eps);
    // Everything up to the subtraction stays in double; narrowing sooner would lose small
    // differences beside the epsilon terms.
    _mm_storeu_ps(out + i, _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_mul_pd(de, de), eps2)));
  }
  for (; i < n; ++i) {
    const double mx = w[0] * mask[0][i] + w[1] * mask[1][i] + w[2] * mask[2][i];
    const double du = power[i] / (1.0 + mx);
    const double d = limit * du / (limit + du);
    out[i] = static_cast<float>((d + kEpsilon) * (d + kEpsilon) - kEpsilon * kEpsilon);
  }
}

#undef TROVEX_AVX2

constexpr Kernels kAvx2{&blur_columns_avx2, &blur_row_avx2, &masked_difference_avx2};

}  // namespace

// The table has static storage, so the reference stays valid for the whole run.
const Kernels& avx2_kernels() { return kAvx2; }

}  // namespace trovex::cv_metric_kernels
