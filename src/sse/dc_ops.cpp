// Baseline bodies of the DC row kernels: sixteen elements per pass, then four
// at a time, then the tail through zero-filled temporaries; plain x86-64
// (SSE2). Every product is rounded before it is added, as in the AVX2 bodies.
#include <emmintrin.h>

#include <algorithm>

#include "check.h"
#include "quant.h"

namespace trovex {

namespace {

// Reads exactly four values. Pairing each with itself puts it in the upper half of a 32-bit lane,
// and the arithmetic shift brings it down with its sign: -2 becomes 0xFFFEFFFE, then -2 again.
inline __m128 load_i16(const int16_t* p) {
  const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16));
}

inline __m128 round_half_away(__m128 v) {
  const __m128 mask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  const __m128 sign = _mm_andnot_ps(mask, v);
  // From 2^23 upward a float has no fraction, and large values would not survive the integer
  // conversion, so these lanes keep v. The negated comparison is also true for NaN, which passes
  // through.
  const __m128 big = _mm_cmpnlt_ps(_mm_and_ps(v, mask), _mm_set1_ps(8388608.0f));  // NaN too
  __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(v));
  t = _mm_or_ps(_mm_and_ps(big, v), _mm_andnot_ps(big, t));
  const __m128 up = _mm_cmpge_ps(_mm_and_ps(_mm_sub_ps(v, t), mask), _mm_set1_ps(0.5f));
  return _mm_add_ps(t, _mm_and_ps(up, _mm_or_ps(_mm_set1_ps(1.0f), sign)));
}

// Saturating conversion. The instruction gives 0x80000000 for whatever does not fit; flipping all
// bits of lanes at or above 2^31 turns that into the largest integer, values too far below keep
// the smallest, and NaN lanes are masked to 0.
inline __m128i to_i32(__m128 r) {
  __m128i i = _mm_cvttps_epi32(r);
  i = _mm_xor_si128(i, _mm_castps_si128(_mm_cmpge_ps(r, _mm_set1_ps(2147483648.0f))));
  return _mm_and_si128(i, _mm_castps_si128(_mm_cmpord_ps(r, r)));
}

// 0.75 (b luma_q - a luma)
inline __m128 correction(__m128 luma, __m128 luma_q, __m128 a, __m128 b) {
  return _mm_mul_ps(_mm_set1_ps(DC_CORRECTION_WEIGHT), _mm_sub_ps(_mm_mul_ps(b, luma_q), _mm_mul_ps(a, luma)));
}

// step(i) on groups of four (sixteen per pass), tail(i, k) on the rest.
template <class Step, class Tail>
void for_rows(size_t n, Step&& step, Tail&& tail) {
  // For n = 23 this is one pass of sixteen, one step at 16 and tail(20, 3). The tail gets 1 to 3
  // elements and is not called for none, so an empty row indexes nothing.
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    step(i);
    step(i + 4);
    step(i + 8);
    step(i + 12);
  }
  for (; i + 4 <= n; i += 4) step(i);
  if (i < n) tail(i, n - i);
}

// Computes a * src - c * luma_q plus the luma correction, and rounds once at the end, halves away
// from zero.
void quantize_corrected_row(std::span<const float> src, std::span<const float> luma, std::span<const int16_t> luma_q,
                            float a, float b, float c, std::span<int16_t> dst) {
  const size_t n = src.size();
  TROVEX_CHECK(luma.size() == n && luma_q.size() == n && dst.size() == n, "DC rows have equal lengths");
  const __m128 va = _mm_set1_ps(a), vb = _mm_set1_ps(b), vc = _mm_set1_ps(c);
  auto body = [&](const float* s, const float* l, const int16_t* lq, int16_t* out) {
    const __m128 q = load_i16(lq);
    const __m128 base = _mm_sub_ps(_mm_mul_ps(va, _mm_loadu_ps(s)), _mm_mul_ps(vc, q));
    const __m128i v = to_i32(round_half_away(_mm_add_ps(base, correction(_mm_loadu_ps(l), q, va, vb))));
    // The pack saturates to 16 bits, so 40000 is stored as 32767. to_i32 has to saturate first, or
    // a huge positive value would arrive here as the smallest integer and come out as -32768.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(v, v));
  };
  for_rows(
      n, [&](size_t i) { body(&src[i], &luma[i], &luma_q[i], &dst[i]); },
      [&](size_t i, size_t k) {
        // The body reads and writes four elements whatever k is, so the tail works on copies and
        // returns just k results; working on the spans directly would run past their ends.
        float s[4] = {}, l[4] = {};
        int16_t lq[4] = {}, out[4] = {};
        std::copy_n(&src[i], k, s);
        std::copy_n(&luma[i], k, l);
        std::copy_n(&luma_q[i], k, lq);
        body(s, l, lq, out);
        std::copy_n(out, k, &dst[i]);
      });
}

// Adds the same correction term that quantize_corrected_row uses, but leaves the sum in float with
// no rounding. acc is both input and output, so the tail copies it in as well as out.
void add_correction_row(std::span<float> acc, std::span<const float> luma, std::span<const int16_t> luma_q, float a,
                        float b) {
  const size_t n = acc.size();
  TROVEX_CHECK(luma.size() == n && luma_q.size() == n, "DC rows have equal lengths");
  const __m128 va = _mm_set1_ps(a), vb = _mm_set1_ps(b);
  auto body = [&](float* ac, const float* l, const int16_t* lq) {
    _mm_storeu_ps(ac, _mm_add_ps(_mm_loadu_ps(ac), correction(_mm_loadu_ps(l), load_i16(lq), va, vb)));
  };
  for_rows(
      n, [&](size_t i) { body(&acc[i], &luma[i], &luma_q[i]); },
      [&](size_t i, size_t k) {
        float ac[4] = {}, l[4] = {};
        int16_t lq[4] = {};
        std::copy_n(&acc[i], k, ac);
        std::copy_n(&luma[i], k, l);
        std::copy_n(&luma_q[i], k, lq);
        body(ac, l, lq);
        std::copy_n(ac, k, &acc[i]);
      });
}

// The luma share is added back in quantised units, before the channel's own multiplier: with xq 3,
// yq 4, kx 0.5 and mx 0.25, x is (3 + 2) * 0.25 = 1.25. fy is therefore the unscaled luma value,
// and my applies to the y output alone.
void dequantize_rows(std::span<const int16_t> xq, std::span<const int16_t> yq, std::span<const int16_t> bq, float kx,
                     float kb, float mx, float my, float mb, std::span<float> x, std::span<float> y,
                     std::span<float> b) {
  const size_t n = xq.size();
  TROVEX_CHECK(yq.size() == n && bq.size() == n && x.size() == n && y.size() == n && b.size() == n,
               "DC rows have equal lengths");
  const __m128 vkx = _mm_set1_ps(kx), vkb = _mm_set1_ps(kb);
  const __m128 vmx = _mm_set1_ps(mx), vmy = _mm_set1_ps(my), vmb = _mm_set1_ps(mb);
  auto body = [&](const int16_t* qx, const int16_t* qy, const int16_t* qb, float* ox, float* oy, float* ob) {
    const __m128 fy = load_i16(qy);
    _mm_storeu_ps(ox, _mm_mul_ps(_mm_add_ps(load_i16(qx), _mm_mul_ps(vkx, fy)), vmx));
    _mm_storeu_ps(oy, _mm_mul_ps(fy, vmy));
    _mm_storeu_ps(ob, _mm_mul_ps(_mm_add_ps(load_i16(qb), _mm_mul_ps(vkb, fy)), vmb));
  };
  for_rows(
      n, [&](size_t i) { body(&xq[i], &yq[i], &bq[i], &x[i], &y[i], &b[i]); },
      [&](size_t i, size_t k) {
        int16_t qx[4] = {}, qy[4] = {}, qb[4] = {};
        // These need no zero fill, because the body writes all four lanes before any are copied
        // out.
        float ox[4], oy[4], ob[4];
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

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. Its entries follow the field order of DcOpsKernels.
const DcOpsKernels& dc_ops_kernels_baseline() {
  static const DcOpsKernels k{&quantize_corrected_row, &add_correction_row, &dequantize_rows};
  return k;
}

}  // namespace trovex
