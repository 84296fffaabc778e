// AVX2 bodies of the DC row kernels: thirty-two elements per pass, then eight
// at a time, then the tail through zero-filled temporaries. Products are
// rounded before they are added, as in the baseline bodies, so both forms
// give identical results.
#include <immintrin.h>

#include <algorithm>

#include "check.h"
#include "quant.h"

namespace trovex {

namespace {

// Quantizes a row with a correction drawn from the error of the quantized luma, adds that same
// correction to a float row, and turns three quantized rows back into floats. for_rows8 drives all
// three kernels: it calls step at multiples of eight and tail at most once for what is left. Each
// kernel supplies a body for exactly eight elements, and its tail runs that body on padded copies,
// so the last elements get the same arithmetic as the rest.
#define TROVEX_AVX2 __attribute__((target("avx2")))

// Sign-extends before converting; every int16 value is exact in float.
TROVEX_AVX2 inline __m256 load_i16_8(const int16_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

// Rounds to nearest with ties away from zero. It truncates, then adds 1 with the sign of v where
// the dropped part is at least 0.5: -2.5 truncates to -2, the dropped part is 0.5, and adding -1
// gives -3. Adding 0.5 before truncating would differ, since 0.49999997 + 0.5 rounds up to 1.
TROVEX_AVX2 inline __m256 round_half_away8(__m256 v) {
  const __m256 mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 sign = _mm256_andnot_ps(mask, v);
  const __m256 t = _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256 up = _mm256_cmp_ps(_mm256_and_ps(_mm256_sub_ps(v, t), mask), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
  return _mm256_add_ps(t, _mm256_and_ps(up, _mm256_or_ps(_mm256_set1_ps(1.0f), sign)));
}

// The conversion gives 0x80000000 for NaN and for values out of range. That is already the right
// bound on the low side; the xor flips it to 0x7FFFFFFF for r >= 2^31, and the ordered compare
// clears NaN lanes to 0.
TROVEX_AVX2 inline __m256i to_i32_8(__m256 r) {
  __m256i i = _mm256_cvttps_epi32(r);
  i = _mm256_xor_si256(i, _mm256_castps_si256(_mm256_cmp_ps(r, _mm256_set1_ps(2147483648.0f), _CMP_GE_OQ)));
  return _mm256_and_si256(i, _mm256_castps_si256(_mm256_cmp_ps(r, r, _CMP_ORD_Q)));
}

// With a = 10, b = 1, luma = 0.26 and luma_q = 3 the bracket is 3 - 2.6 = 0.4, which the weight
// then scales.
TROVEX_AVX2 inline __m256 correction8(__m256 luma, __m256 luma_q, __m256 a, __m256 b) {
  return _mm256_mul_ps(_mm256_set1_ps(DC_CORRECTION_WEIGHT),
                       _mm256_sub_ps(_mm256_mul_ps(b, luma_q), _mm256_mul_ps(a, luma)));
}

// For n = 45, step runs at 0, 8, 16, 24 and 32, then tail(40, 5). When n is a multiple of eight,
// tail must not run, because its lambdas index the spans at i.
template <class Step, class Tail>
void for_rows8(size_t n, Step&& step, Tail&& tail) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    step(i);
    step(i + 8);
    step(i + 16);
    step(i + 24);
  }
  for (; i + 8 <= n; i += 8) step(i);
  if (i < n) tail(i, n - i);
}

TROVEX_AVX2 void quantize_corrected_row(std::span<const float> src, std::span<const float> luma,
                                        std::span<const int16_t> luma_q, float a, float b, float c,
                                        std::span<int16_t> dst) {
  const size_t n = src.size();
  // The body works on raw pointers and the loop knows only n, so this check is what keeps the
  // other three spans in bounds.
  TROVEX_CHECK(luma.size() == n && luma_q.size() == n && dst.size() == n, "DC rows have equal lengths");
  const __m256 va = _mm256_set1_ps(a), vb = _mm256_set1_ps(b), vc = _mm256_set1_ps(c);
  // The lambda's call operator is a function of its own, so it needs the target attribute again.
  auto body = [&](const float* s, const float* l, const int16_t* lq, int16_t* out) TROVEX_AVX2 {
    const __m256 q = load_i16_8(lq);
    const __m256 base = _mm256_sub_ps(_mm256_mul_ps(va, _mm256_loadu_ps(s)), _mm256_mul_ps(vc, q));
    const __m256i v = to_i32_8(round_half_away8(_mm256_add_ps(base, correction8(_mm256_loadu_ps(l), q, va, vb))));
    // The pack saturates, so 40000 becomes 32767. Packing two 128-bit halves keeps the elements in
    // order, where the 256-bit pack would interleave them by half.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
  };
  for_rows8(
      n, [&](size_t i) { body(&src[i], &luma[i], &luma_q[i], &dst[i]); },
      [&](size_t i, size_t k) {
        // Zero padding gives the unused lanes defined inputs, and only k results are copied back,
        // so nothing past the row is touched.
        float s[8] = {}, l[8] = {};
        int16_t lq[8] = {}, out[8] = {};
        std::copy_n(&src[i], k, s);
        std::copy_n(&luma[i], k, l);
        std::copy_n(&luma_q[i], k, lq);
        body(s, l, lq, out);
        std::copy_n(out, k, &dst[i]);
      });
}

// acc is both input and output, so a second call adds the correction again.
TROVEX_AVX2 void add_correction_row(std::span<float> acc, std::span<const float> luma,
                                    std::span<const int16_t> luma_q, float a, float b) {
  const size_t n = acc.size();
  TROVEX_CHECK(luma.size() == n && luma_q.size() == n, "DC rows have equal lengths");
  const __m256 va = _mm256_set1_ps(a), vb = _mm256_set1_ps(b);
  auto body = [&](float* ac, const float* l, const int16_t* lq) TROVEX_AVX2 {
    _mm256_storeu_ps(ac, _mm256_add_ps(_mm256_loadu_ps(ac), correction8(_mm256_loadu_ps(l), load_i16_8(lq), va, vb)));
  };
  for_rows8(
      n, [&](size_t i) { body(&acc[i], &luma[i], &luma_q[i]); },
      [&](size_t i, size_t k) {
        float ac[8] = {}, l[8] = {};
        int16_t lq[8] = {};
        std::copy_n(&acc[i], k, ac);
        std::copy_n(&luma[i], k, l);
        std::copy_n(&luma_q[i], k, lq);
        body(ac, l, lq);
        std::copy_n(ac, k, &acc[i]);
      });
}

// x and b first get back a multiple of the quantized y, before any scaling: xq = 3, yq = 10, kx =
// 0.5 and mx = 2 give (3 + 5) * 2 = 16.
TROVEX_AVX2 void dequantize_rows(std::span<const int16_t> xq, std::span<const int16_t> yq,
                                 std::span<const int16_t> bq, float kx, float kb, float mx, float my, float mb,
                                 std::span<float> x, std::span<float> y, std::span<float> b) {
  const size_t n = xq.size();
  TROVEX_CHECK(yq.size() == n && bq.size() == n && x.size() == n && y.size() == n && b.size() == n,
               "DC rows have equal lengths");
  const __m256 vkx = _mm256_set1_ps(kx), vkb = _mm256_set1_ps(kb);
  const __m256 vmx = _mm256_set1_ps(mx), vmy = _mm256_set1_ps(my), vmb = _mm256_set1_ps(mb);
  auto body = [&](const int16_t* qx, const int16_t* qy, const int16_t* qb, float* ox, float* oy,
                  float* ob) TROVEX_AVX2 {
    const __m256 fy = load_i16_8(qy);
    _mm256_storeu_ps(ox, _mm256_mul_ps(_mm256_add_ps(load_i16_8(qx), _mm256_mul_ps(vkx, fy)), vmx));
    _mm256_storeu_ps(oy, _mm256_mul_ps(fy, vmy));
    _mm256_storeu_ps(ob, _mm256_mul_ps(_mm256_add_ps(load_i16_8(qb), _mm256_mul_ps(vkb, fy)), vmb));
  };
  for_rows8(
      n, [&](size_t i) { body(&xq[i], &yq[i], &bq[i], &x[i], &y[i], &b[i]); },
      [&](size_t i, size_t k) {
        int16_t qx[8] = {}, qy[8] = {}, qb[8] = {};
        // These need no initial values, as the body writes all eight lanes.
        float ox[8], oy[8], ob[8];
        std::copy_n(&xq[i], k, qx);
        std::copy_n(&yq[i], k, qy);
        std::copy_n(&bq[i], k, qb);
        body(qx, qy, qb, ox, oy, ob);
        std::copy_n(ox, k, &x[i]);
        std::copy_n(oy, k, &y[i]);
        std::copy_n(ob, k, &b[i]);
      });
}

}  // namespace

const DcOpsKernels& dc_ops_kernels_avx2() {
  static const DcOpsKernels k{&quantize_corrected_row, &add_correction_row, &dequantize_rows};
  return k;
}

}  // namespace trovex
