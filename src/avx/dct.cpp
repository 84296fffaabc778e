// AVX2 bodies of the 8x8 transforms: eight columns or rows per vector. The
// bodies perform the baseline's operations in the baseline's order (rows
// before columns, no fused multiply-adds) and give identical bits, so that
// quantised levels never depend on the processor.
#include <immintrin.h>

#include "check.h"
#include "dct.h"
#include "dct_small_bodies.h"

#include <array>
#include <cstddef>
#include <memory>

namespace trovex {

namespace {

// Runs the 8x8 forward and inverse transforms by applying a one-dimensional eight-point transform
// to eight lanes at once, with transposes between the passes. dct8 and idct8 fold their input into
// an even and an odd half and hand each to the four-point form. The small shapes go straight to
// the shared dct_small bodies, while Avx2Lanes supplies the vector operations for the dct_bodies
// templates. Forward and inverse 8x8 agree on one coefficient layout and one scale, so a change to
// either must be made in both.
#define TROVEX_AVX2_FMA __attribute__((target("avx2,fma")))

constexpr float M4[2] = {0.541196108f, 1.30656302f};
constexpr float M8[4] = {0.509795606f, 0.601344883f, 0.899976194f, 2.56291556f};
// These are the reciprocals of M4 and M8 (0.541196108 * 1.847759 is about 1), which lets the
// inverse undo the scaling of the odd half. Change them in pairs.
constexpr float IM4[2] = {1.847759f, 0.76536685f};
constexpr float IM8[4] = {1.9615705f, 1.6629392f, 1.1111405f, 0.39018062f};
constexpr float SQRT2 = 1.41421354f;
constexpr float HALF_SQRT2 = 0.70710677f;

TROVEX_AVX2_FMA inline __m256 mul(__m256 a, float c) { return _mm256_mul_ps(a, _mm256_set1_ps(c)); }

// Sums feed the even outputs and scaled differences the odd ones. Nothing is normalised: four
// inputs of 1 give out[0] = 4 and zeros elsewhere.
TROVEX_AVX2_FMA inline void dct4(const __m256* x, __m256* out) {
  const __m256 a0 = _mm256_add_ps(x[0], x[3]), a1 = _mm256_add_ps(x[1], x[2]);
  const __m256 b0 = mul(_mm256_sub_ps(x[0], x[3]), M4[0]), b1 = mul(_mm256_sub_ps(x[1], x[2]), M4[1]);
  const __m256 B1 = _mm256_sub_ps(b0, b1);
  out[0] = _mm256_add_ps(a0, a1);
  out[1] = _mm256_add_ps(mul(_mm256_add_ps(b0, b1), SQRT2), B1);
  out[2] = _mm256_sub_ps(a0, a1);
  out[3] = B1;
}

// The same folding one level up, with a gain of 8: eight inputs of 1 give out[0] = 8 and zeros
// elsewhere.
TROVEX_AVX2_FMA inline void dct8(const __m256* x, __m256* out) {
  __m256 a[4], b[4], A[4], B[4];
  for (int i = 0; i < 4; ++i) {
    a[i] = _mm256_add_ps(x[i], x[7 - i]);
    b[i] = mul(_mm256_sub_ps(x[i], x[7 - i]), M8[i]);
  }
  dct4(a, A);
  dct4(b, B);
  // Each line adds the next entry before that entry is itself changed, so the order must stay
  // rising; B[3] is final as it stands.
  B[0] = _mm256_add_ps(mul(B[0], SQRT2), B[1]);
  B[1] = _mm256_add_ps(B[1], B[2]);
  B[2] = _mm256_add_ps(B[2], B[3]);
  for (int i = 0; i < 4; ++i) {
    out[2 * i] = A[i];
    out[2 * i + 1] = B[i];
  }
}

// Undoes dct4 step by step, halving at each of its two stages to remove the gain of 4: {4,0,0,0}
// gives E0 = E1 = 2 and then four outputs of 1.
TROVEX_AVX2_FMA inline void idct4(const __m256* X, __m256* x) {
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 e0 = X[0], e1 = X[2], o1 = X[3];
  // dct4 added B1 into out[1] and stored it alone in out[3]. Subtracting it leaves (b0 + b1) *
  // SQRT2, and HALF_SQRT2 cancels the root.
  const __m256 o0 = mul(_mm256_sub_ps(X[1], o1), HALF_SQRT2);
  const __m256 E0 = _mm256_mul_ps(_mm256_add_ps(e0, e1), half), E1 = _mm256_mul_ps(_mm256_sub_ps(e0, e1), half);
  const __m256 O0 = mul(_mm256_mul_ps(_mm256_add_ps(o0, o1), half), IM4[0]);
  const __m256 O1 = mul(_mm256_mul_ps(_mm256_sub_ps(o0, o1), half), IM4[1]);
  x[0] = _mm256_mul_ps(_mm256_add_ps(E0, O0), half);
  x[3] = _mm256_mul_ps(_mm256_sub_ps(E0, O0), half);
  x[1] = _mm256_mul_ps(_mm256_add_ps(E1, O1), half);
  x[2] = _mm256_mul_ps(_mm256_sub_ps(E1, O1), half);
}

TROVEX_AVX2_FMA inline void idct8(const __m256* X, __m256* x) {
  __m256 e[4], o[4], E[4], O[4];
  for (int i = 0; i < 4; ++i) {
    e[i] = X[2 * i];
    o[i] = X[2 * i + 1];
  }
  // Reverses the running sums of dct8 from the top down: o[1] needs o[2] already restored. A
  // rising loop would subtract values that still hold their neighbour.
  for (int i = 2; i >= 0; --i) o[i] = _mm256_sub_ps(o[i], o[i + 1]);
  o[0] = mul(o[0], HALF_SQRT2);
  idct4(e, E);
  idct4(o, O);
  const __m256 half = _mm256_set1_ps(0.5f);
  for (int i = 0; i < 4; ++i) {
    O[i] = mul(O[i], IM8[i]);
    x[i] = _mm256_mul_ps(_mm256_add_ps(E[i], O[i]), half);
    x[7 - i] = _mm256_mul_ps(_mm256_sub_ps(E[i], O[i]), half);
  }
}

// Transposes in place, which works because all eight vectors are read into t0..t7 before r is
// written. Unpacks and shuffles collect four elements of a column within each 128-bit half, and
// the permutes join the halves: lane 2 of r[5] ends up as lane 5 of r[2].
TROVEX_AVX2_FMA inline __attribute__((always_inline)) void transpose8(__m256* r) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

}  // namespace

TROVEX_AVX2_FMA void forward_dct_8x8_avx2(const BlockView* view, float* out) {
  // The last row needs only its eight elements, not a full stride: a stride of 100 asks for 708
  // floats.
  TROVEX_CHECK(view->len >= 7 * view->stride + 8, "range end index out of range for slice");
  __m256 rows[8], v[8];
  for (int y = 0; y < 8; ++y) rows[y] = _mm256_loadu_ps(view->base + y * view->stride);
  transpose8(rows);  // rows[x], lanes y
  dct8(rows, v);     // horizontal: v[kx], lanes y
  transpose8(v);     // v[y], lanes kx
  dct8(v, rows);     // vertical: rows[ky], lanes kx
  // This last transpose sets the output layout: the coefficient for (kx, ky) lands at out[8 * kx +
  // ky], with horizontal frequency choosing the row.
  transpose8(rows);  // rows[kx], lanes ky
  // 1/64 cancels the gain of 8 from each of the two passes, so a block of ones gives out[0] = 1.
  const __m256 scale = _mm256_set1_ps(0.015625f);
  for (int kx = 0; kx < 8; ++kx) _mm256_storeu_ps(out + 8 * kx, _mm256_mul_ps(rows[kx], scale));
}

TROVEX_AVX2_FMA void inverse_dct_8x8_avx2(const BlockView* view, float* out) {
  TROVEX_CHECK(view->len >= 7 * view->stride + 8, "range end index out of range for slice");
  __m256 r[8], v[8];
  // Takes back the forward scale of 1/64; idct8 removes the gain of 8 per pass itself.
  const __m256 n = _mm256_set1_ps(64.0f);
  for (int kx = 0; kx < 8; ++kx) r[kx] = _mm256_mul_ps(_mm256_loadu_ps(view->base + kx * view->stride), n);
  transpose8(r);  // r[ky], lanes kx
  idct8(r, v);    // vertical per column: v[y], lanes kx
  transpose8(v);  // v[kx], lanes y
  idct8(v, r);    // horizontal per row: r[x], lanes y
  transpose8(r);  // r[y], lanes x
  for (int y = 0; y < 8; ++y) _mm256_storeu_ps(out + 8 * y, r[y]);
}

#define TROVEX_AVX2_ONLY __attribute__((target("avx2")))
TROVEX_AVX2_FMA void forward_dct4x4_avx2(const BlockView* v, float* out) { dct_small::forward_dct4x4(v, out); }
TROVEX_AVX2_FMA void forward_dct4x8_avx2(const BlockView* v, float* out) { dct_small::forward_dct4x8(v, out); }
TROVEX_AVX2_FMA void forward_dct8x4_avx2(const BlockView* v, float* out) { dct_small::forward_dct8x4(v, out); }
TROVEX_AVX2_ONLY void forward_identity_avx2(const BlockView* v, float* out) { dct_small::forward_identity(v, out); }
TROVEX_AVX2_ONLY void forward_dct2x2_avx2(const BlockView* v, float* out) { dct_small::forward_dct2x2(v, out); }
TROVEX_AVX2_FMA void inverse_identity_avx2(const BlockView* v, float* out) { dct_small::inverse_identity(v, out); }
TROVEX_AVX2_FMA void inverse_dct2x2_avx2(const BlockView* v, float* out) { dct_small::inverse_dct2x2(v, out); }

}  // namespace trovex

// The shared bodies, compiled for AVX2 with eight lanes. Multiplies and adds
// stay separate (no contraction), so the bits equal the baseline's.
// clang takes the target as a function attribute over the region.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif
#include "dct_bodies.h"

namespace trovex {

namespace {

struct Avx2Lanes {
  using V = __m256;
  static constexpr size_t LANES = 8;
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V splat(float f) { return _mm256_set1_ps(f); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static void transpose(V* v) { transpose8(v); }
};

}  // namespace

}  // namespace trovex
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#include "dct_bodies_table.h"

namespace trovex {

DctShapeKernels dct_shape_kernels_avx2() {
  // Built once, on the first call; callers receive a copy.
  static const DctShapeKernels k = dct_bodies::shape_kernels<Avx2Lanes>();
  return k;
}

}  // namespace trovex
