// Baseline bodies of the XYB kernels: four lanes per step, plain x86-64
// (SSE2) instructions only.
#include <emmintrin.h>

#include <cmath>

#include <cstring>

#include "xyb.h"

namespace trovex {

namespace {

// x * 341 for 32-bit lanes whose product fits: 341 = 256 + 64 + 16 + 4 + 1.
inline __m128i times341(__m128i x) {
  const __m128i a = _mm_add_epi32(_mm_slli_epi32(x, 8), _mm_slli_epi32(x, 6));
  const __m128i b = _mm_add_epi32(_mm_slli_epi32(x, 4), _mm_slli_epi32(x, 2));
  return _mm_add_epi32(_mm_add_epi32(a, b), x);
}

inline __m128 cbrt4(__m128 v) {
  const __m128i u = _mm_castps_si128(v);
  // floor(u * 341 / 1024) without leaving 32 bits: u = 1024 a + r.
  const __m128i a = times341(_mm_srli_epi32(u, 10));
  // With u = 1024 a + r, the product splits into 341 a plus floor(341 r / 1024). Multiplying u by
  // 341 directly would overflow 32 bits.
  const __m128i r = _mm_srli_epi32(times341(_mm_and_si128(u, _mm_set1_epi32(1023))), 10);
  __m128 y = _mm_castsi128_ps(_mm_add_epi32(_mm_add_epi32(a, r), _mm_set1_epi32(709958130)));
  // Two Halley steps, each scaling y by (2v + y^3) / (2y^3 + v), which is 1 once y^3 equals v.
  for (int i = 0; i < 2; ++i) {
    const __m128 y3 = _mm_mul_ps(_mm_mul_ps(y, y), y);
    const __m128 num = _mm_add_ps(_mm_add_ps(v, v), y3);
    const __m128 den = _mm_add_ps(_mm_add_ps(y3, y3), v);
    y = _mm_mul_ps(_mm_div_ps(num, den), y);
  }
  // Zero is forced because the steps only halve the guess there. Negative input is not handled;
  // mix4 clamps it beforehand.
  return _mm_andnot_ps(_mm_cmpeq_ps(v, _mm_setzero_ps()), y);
}

inline __m128 mix4(__m128 r, __m128 g, __m128 b, float m0, float m1, float m2) {
  const __m128 t = _mm_add_ps(_mm_mul_ps(g, _mm_set1_ps(m1)),
                              _mm_add_ps(_mm_mul_ps(b, _mm_set1_ps(m2)), _mm_set1_ps(OPSIN_BIAS)));
  // With zero as the second operand, the maximum also turns a NaN mix into 0.
  return _mm_max_ps(_mm_add_ps(_mm_mul_ps(r, _mm_set1_ps(m0)), t), _mm_setzero_ps());
}

inline void opsin4(const float* m, __m128 r, __m128 g, __m128 b, __m128& x, __m128& y, __m128& bo) {
  const __m128 c = _mm_set1_ps(OPSIN_CBRT_BIAS);
  const __m128 l = _mm_sub_ps(cbrt4(mix4(r, g, b, m[0], m[1], m[2])), c);
  const __m128 mm = _mm_sub_ps(cbrt4(mix4(r, g, b, m[3], m[4], m[5])), c);
  const __m128 s = _mm_sub_ps(cbrt4(mix4(r, g, b, m[6], m[7], m[8])), c);
  const __m128 half = _mm_set1_ps(0.5f);
  // Half the difference and half the sum, so that to_linear4 can recover l as y + x and mm as y -
  // x.
  x = _mm_mul_ps(_mm_sub_ps(l, mm), half);
  y = _mm_mul_ps(_mm_add_ps(l, mm), half);
  bo = s;
}

// Truncation towards zero: through the integers below 2^23, where floats
// can have a fraction; larger magnitudes (and NaN) are already whole.
inline __m128 trunc4(__m128 v) {
  // -0.0f has only the sign bit set, so it serves as the sign mask here and in round4.
  const __m128 abs = _mm_andnot_ps(_mm_set1_ps(-0.0f), v);
  const __m128 small = _mm_cmplt_ps(abs, _mm_set1_ps(8388608.0f));
  const __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(v));
  // Keep the sign of -0.5 .. -0 (the result is -0 there).
  const __m128 signed_t = _mm_or_ps(t, _mm_and_ps(v, _mm_set1_ps(-0.0f)));
  return _mm_or_ps(_mm_and_ps(small, signed_t), _mm_andnot_ps(small, v));
}

// Round halves away from zero and saturate; NaN gives 0.
inline __m128i round4(__m128 v) {
  __m128 t = trunc4(v);
  // The sign comes from v, so -2.5 truncates to -2 and moves to -3.
  const __m128 sign = _mm_and_ps(v, _mm_set1_ps(-0.0f));
  const __m128 one = _mm_or_ps(_mm_set1_ps(1.0f), sign);
  const __m128 absdiff = _mm_andnot_ps(_mm_set1_ps(-0.0f), _mm_sub_ps(v, t));
  t = _mm_add_ps(t, _mm_and_ps(one, _mm_cmpge_ps(absdiff, _mm_set1_ps(0.5f))));
  __m128i i = _mm_cvttps_epi32(t);
  // The conversion gives INT32_MIN for every value out of range. That is right for large negative
  // values, so only those from 2^31 up are replaced.
  const __m128i hi = _mm_castps_si128(_mm_cmpge_ps(t, _mm_set1_ps(2147483648.0f)));
  i = _mm_or_si128(_mm_andnot_si128(hi, i), _mm_and_si128(hi, _mm_set1_epi32(INT32_MAX)));
  const __m128 nan = _mm_cmpunord_ps(v, v);
  return _mm_andnot_si128(_mm_castps_si128(nan), i);
}

// The same rule on one value.
inline int32_t round1(float v) {
  alignas(16) int32_t out[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(out), round4(_mm_set1_ps(v)));
  return out[0];
}

// The factors in f are in the order x, y, b, but the outputs are y, x, and b less y. The
// subtraction uses the rounded levels: with y at 10 and b at 13, o2 gets 3, and adding o0 back
// restores b exactly.
void quantize_planes_sse(const float* x, const float* y, const float* b, int32_t* o0, int32_t* o1, int32_t* o2,
                         size_t n, const float* f) {
  const __m128 sx = _mm_set1_ps(f[0]), sy = _mm_set1_ps(f[1]), sb = _mm_set1_ps(f[2]);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i qy = round4(_mm_mul_ps(_mm_loadu_ps(y + i), sy));
    const __m128i qx = round4(_mm_mul_ps(_mm_loadu_ps(x + i), sx));
    const __m128i qb = round4(_mm_mul_ps(_mm_loadu_ps(b + i), sb));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o0 + i), qy);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o1 + i), qx);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o2 + i), _mm_sub_epi32(qb, qy));
  }
  for (; i < n; ++i) {
    const int32_t qy = round1(y[i] * f[1]);
    o0[i] = qy;
    o1[i] = round1(x[i] * f[0]);
    // Unsigned arithmetic wraps on overflow as _mm_sub_epi32 does; a signed subtraction would be
    // undefined there.
    o2[i] = static_cast<int32_t>(static_cast<uint32_t>(round1(b[i] * f[2])) -
                                 static_cast<uint32_t>(qy));
  }
}

// Writes triples in the order y, x, b. Here b is stored as its own level, without the subtraction
// of y that the planar form makes.
void quantize_interleaved_sse(const float* x, const float* y, const float* b, int32_t* out, size_t n,
                              const float* f) {
  const __m128 sx = _mm_set1_ps(f[0]), sy = _mm_set1_ps(f[1]), sb = _mm_set1_ps(f[2]);
  size_t i = 0;
  alignas(16) int32_t qy[4], qx[4], qb[4];
  for (; i + 4 <= n; i += 4) {
    _mm_store_si128(reinterpret_cast<__m128i*>(qy), round4(_mm_mul_ps(_mm_loadu_ps(y + i), sy)));
    _mm_store_si128(reinterpret_cast<__m128i*>(qx), round4(_mm_mul_ps(_mm_loadu_ps(x + i), sx)));
    _mm_store_si128(reinterpret_cast<__m128i*>(qb), round4(_mm_mul_ps(_mm_loadu_ps(b + i), sb)));
    for (int k = 0; k < 4; ++k) {
      out[3 * (i + k)] = qy[k];
      out[3 * (i + k) + 1] = qx[k];
      out[3 * (i + k) + 2] = qb[k];
    }
  }
  for (; i < n; ++i) {
    out[3 * i] = round1(y[i] * f[1]);
    out[3 * i + 1] = round1(x[i] * f[0]);
    out[3 * i + 2] = round1(b[i] * f[2]);
  }
}

// Reverses the cube root and the bias added in mix4. Cubing keeps the sign, so negative input
// needs no special case.
inline __m128 cube_minus_bias(__m128 t) {
  return _mm_sub_ps(_mm_mul_ps(_mm_mul_ps(t, t), t), _mm_set1_ps(OPSIN_BIAS));
}

inline void to_linear4(const float* m, __m128 x, __m128 y, __m128 b, __m128& r, __m128& g, __m128& bo) {
  const __m128 c = _mm_set1_ps(OPSIN_CBRT_BIAS);
  // Undoes the half sum and half difference: x = 0.1 and y = 0.5 give 0.6 here and 0.4 for mm,
  // before c is added.
  const __m128 l = cube_minus_bias(_mm_add_ps(_mm_add_ps(x, y), c));
  const __m128 mm = cube_minus_bias(_mm_add_ps(_mm_sub_ps(y, x), c));
  const __m128 s = cube_minus_bias(_mm_add_ps(b, c));
  // Row k of the 3 by 3 matrix, stored row by row. The products for mm and s are added first and
  // the one for l last; another order could change the last bits.
  auto row = [&](int k) {
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(m[3 * k + 1]), mm), _mm_mul_ps(_mm_set1_ps(m[3 * k + 2]), s)),
                      _mm_mul_ps(_mm_set1_ps(m[3 * k]), l));
  };
  r = row(0);
  g = row(1);
  bo = row(2);
}

}  // namespace

void xyb_opsin_rows_baseline(const float* m, const float* r, const float* g, const float* b, float* x,
                             float* y, float* bo, size_t w, size_t rows) {
  for (size_t row = 0; row < rows; ++row) {
    // Rows lie back to back with no padding, so a row's tail must not write past w, where the next
    // row begins.
    const size_t o = row * w;
    size_t i = 0;
    __m128 vx, vy, vb;
    for (; i + 4 <= w; i += 4) {
      opsin4(m, _mm_loadu_ps(r + o + i), _mm_loadu_ps(g + o + i), _mm_loadu_ps(b + o + i), vx, vy, vb);
      _mm_storeu_ps(x + o + i, vx);
      _mm_storeu_ps(y + o + i, vy);
      _mm_storeu_ps(bo + o + i, vb);
    }
    if (i < w) {
      const size_t rest = w - i;
      // The spare lanes are zero and their results are dropped; only rest floats of 4 bytes each
      // are copied back.
      alignas(16) float tr[4] = {}, tg[4] = {}, tb[4] = {}, ox[4], oy[4], ob[4];
      std::memcpy(tr, r + o + i, rest * 4);
      std::memcpy(tg, g + o + i, rest * 4);
      std::memcpy(tb, b + o + i, rest * 4);
      opsin4(m, _mm_load_ps(tr), _mm_load_ps(tg), _mm_load_ps(tb), vx, vy, vb);
      _mm_store_ps(ox, vx);
      _mm_store_ps(oy, vy);
      _mm_store_ps(ob, vb);
      std::memcpy(x + o + i, ox, rest * 4);
      std::memcpy(y + o + i, oy, rest * 4);
      std::memcpy(bo + o + i, ob, rest * 4);
    }
  }
}

const XybIntKernels& xyb_int_kernels_baseline() {
  static const XybIntKernels k{&quantize_planes_sse, &quantize_interleaved_sse};
  return k;
}

// Converts only the leading whole vectors and returns how many values were done. For n = 10 it
// returns 8, and the caller must convert the last two itself.
size_t xyb_to_linear_kernel_baseline(const OpsinMatrices& mats, const float* x, const float* y, const float* b,
                                     float* r, float* g, float* bo, size_t n) {
  const float* m = mats.inverse.data();
  const size_t k = n & ~size_t{3};
  for (size_t i = 0; i < k; i += 4) {
    __m128 vr, vg, vb;
    to_linear4(m, _mm_loadu_ps(x + i), _mm_loadu_ps(y + i), _mm_loadu_ps(b + i), vr, vg, vb);
    _mm_storeu_ps(r + i, vr);
    _mm_storeu_ps(g + i, vg);
    _mm_storeu_ps(bo + i, vb);
  }
  return k;
}

}  // namespace trovex
