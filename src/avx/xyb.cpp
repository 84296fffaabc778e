// AVX2 bodies of the XYB kernels: eight lanes per step. Every body uses the
// baseline's separate operations in the baseline's order and gives identical
// results, so that no output byte depends on the processor.
#include <immintrin.h>

#include "xyb.h"

namespace trovex {

namespace {

#define TROVEX_AVX2_FMA __attribute__((target("avx2,fma")))
#define TROVEX_AVX2 __attribute__((target("avx2")))

TROVEX_AVX2_FMA inline __m256 cbrt8(__m256 v) {
  const __m256i u = _mm256_castps_si256(v);
  // Approximates a third of the float's bit pattern as u * 341 / 1024. Splitting u into high and
  // low parts keeps the products within 32 bits, which u * 341 would exceed.
  const __m256i a = _mm256_mullo_epi32(_mm256_srli_epi32(u, 10), _mm256_set1_epi32(341));
  const __m256i r =
      _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_and_si256(u, _mm256_set1_epi32(1023)), _mm256_set1_epi32(341)), 10);
  // The offset restores the exponent bias. For v = 8 the starting estimate is about 1.925.
  __m256 y = _mm256_castsi256_ps(_mm256_add_epi32(_mm256_add_epi32(a, r), _mm256_set1_epi32(709958130)));
  // Each pass is a Halley step, y * (2v + y^3) / (2y^3 + v). From 1.925 the first pass already
  // reaches about 1.9999 for v = 8.
  for (int i = 0; i < 2; ++i) {
    const __m256 y3 = _mm256_mul_ps(_mm256_mul_ps(y, y), y);
    const __m256 num = _mm256_add_ps(_mm256_add_ps(v, v), y3);
    const __m256 den = _mm256_add_ps(_mm256_add_ps(y3, y3), v);
    y = _mm256_mul_ps(_mm256_div_ps(num, den), y);
  }
  // For a zero input each step merely halves the estimate, so the exact zero has to be put in.
  return _mm256_blendv_ps(y, _mm256_setzero_ps(), _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_EQ_OQ));
}

TROVEX_AVX2_FMA inline __m256 mix8(__m256 r, __m256 g, __m256 b, float m0, float m1, float m2) {
  // Separate multiplies and adds in the baseline's order: a fused form
  // rounds differently, and one last bit of a sample can change a chosen
  // transform and so the file.
  const __m256 t = _mm256_add_ps(_mm256_mul_ps(g, _mm256_set1_ps(m1)),
                                 _mm256_add_ps(_mm256_mul_ps(b, _mm256_set1_ps(m2)), _mm256_set1_ps(OPSIN_BIAS)));
  // Negative mixes are raised to zero because cbrt8's bit estimate expects a non-negative input.
  // The operand order matters: the instruction returns its second operand for a NaN, so a NaN also
  // becomes zero.
  return _mm256_max_ps(_mm256_add_ps(_mm256_mul_ps(r, _mm256_set1_ps(m0)), t), _mm256_setzero_ps());
}

TROVEX_AVX2_FMA inline void opsin8(const float* m, __m256 r, __m256 g, __m256 b, __m256& x, __m256& y,
                                   __m256& bo) {
  const __m256 c = _mm256_set1_ps(OPSIN_CBRT_BIAS);
  // Each row of m yields one biased mix, whose cube root has the bias's root removed. The half
  // difference and half sum of the first two become x and y, so y + x and y - x recover them.
  const __m256 l = _mm256_sub_ps(cbrt8(mix8(r, g, b, m[0], m[1], m[2])), c);
  const __m256 mm = _mm256_sub_ps(cbrt8(mix8(r, g, b, m[3], m[4], m[5])), c);
  const __m256 s = _mm256_sub_ps(cbrt8(mix8(r, g, b, m[6], m[7], m[8])), c);
  const __m256 half = _mm256_set1_ps(0.5f);
  x = _mm256_mul_ps(_mm256_sub_ps(l, mm), half);
  y = _mm256_mul_ps(_mm256_add_ps(l, mm), half);
  bo = s;
}

TROVEX_AVX2 inline __m256i tail_mask(size_t n) {
  const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  // Lanes with an index below n are set: n = 3 enables lanes 0, 1 and 2, and n = 8 enables all.
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), idx);
}

TROVEX_AVX2 inline __m256i round8(__m256 v) {
  // Rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3. Truncating first and testing
  // the remainder avoids the error of adding 0.5 directly, which would lift the float just below
  // 0.5 to 1.
  __m256 t = _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256 neg0 = _mm256_set1_ps(-0.0f);
  const __m256 one = _mm256_or_ps(_mm256_set1_ps(1.0f), _mm256_and_ps(v, neg0));
  const __m256 absdiff = _mm256_andnot_ps(neg0, _mm256_sub_ps(v, t));
  t = _mm256_add_ps(t, _mm256_and_ps(one, _mm256_cmp_ps(absdiff, _mm256_set1_ps(0.5f), _CMP_GE_OQ)));
  __m256i i = _mm256_cvttps_epi32(t);
  // The conversion returns INT32_MIN for anything out of range. That already saturates large
  // negatives, but large positives must be replaced with INT32_MAX.
  const __m256 hi = _mm256_cmp_ps(t, _mm256_set1_ps(2147483648.0f), _CMP_GE_OQ);
  i = _mm256_blendv_epi8(i, _mm256_set1_epi32(INT32_MAX), _mm256_castps_si256(hi));
  const __m256 nan = _mm256_cmp_ps(v, v, _CMP_UNORD_Q);
  // NaN lanes are cleared to zero.
  return _mm256_andnot_si256(_mm256_castps_si256(nan), i);
}

// The factors in f come in x, y, b order, but the outputs are y, x and then b minus y. Quantized
// values y = 10, x = -2, b = 14 are stored as 10, -2, 4.
TROVEX_AVX2 void quantize_planes_avx2(const float* x, const float* y, const float* b, int32_t* o0, int32_t* o1,
                                      int32_t* o2, size_t n, const float* f) {
  const __m256 sx = _mm256_set1_ps(f[0]), sy = _mm256_set1_ps(f[1]), sb = _mm256_set1_ps(f[2]);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i qy = round8(_mm256_mul_ps(_mm256_loadu_ps(y + i), sy));
    const __m256i qx = round8(_mm256_mul_ps(_mm256_loadu_ps(x + i), sx));
    const __m256i qb = round8(_mm256_mul_ps(_mm256_loadu_ps(b + i), sb));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o0 + i), qy);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o1 + i), qx);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o2 + i), _mm256_sub_epi32(qb, qy));
  }
  if (i < n) {
    // The masked loads and stores leave memory past n untouched, so the arrays need no padding.
    const __m256i mask = tail_mask(n - i);
    const __m256i qy = round8(_mm256_mul_ps(_mm256_maskload_ps(y + i, mask), sy));
    const __m256i qx = round8(_mm256_mul_ps(_mm256_maskload_ps(x + i, mask), sx));
    const __m256i qb = round8(_mm256_mul_ps(_mm256_maskload_ps(b + i, mask), sb));
    _mm256_maskstore_epi32(o0 + i, mask, qy);
    _mm256_maskstore_epi32(o1 + i, mask, qx);
    _mm256_maskstore_epi32(o2 + i, mask, _mm256_sub_epi32(qb, qy));
  }
}

// Writes y, x, b triples, so out needs 3 * n entries. Unlike the planar form, b is stored as it
// is, without y subtracted.
TROVEX_AVX2 void quantize_interleaved_avx2(const float* x, const float* y, const float* b, int32_t* out, size_t n,
                                           const float* f) {
  const __m256 sx = _mm256_set1_ps(f[0]), sy = _mm256_set1_ps(f[1]), sb = _mm256_set1_ps(f[2]);
  alignas(32) int32_t qy[8], qx[8], qb[8];
  // The last block may be partial: n = 10 runs with 8 live lanes and then 2, and the copy loop
  // writes only the live ones.
  for (size_t i = 0; i < n; i += 8) {
    const size_t live = n - i < 8 ? n - i : 8;
    const __m256i mask = tail_mask(live);
    _mm256_store_si256(reinterpret_cast<__m256i*>(qy), round8(_mm256_mul_ps(_mm256_maskload_ps(y + i, mask), sy)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(qx), round8(_mm256_mul_ps(_mm256_maskload_ps(x + i, mask), sx)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(qb), round8(_mm256_mul_ps(_mm256_maskload_ps(b + i, mask), sb)));
    for (size_t k = 0; k < live; ++k) {
      out[3 * (i + k)] = qy[k];
      out[3 * (i + k) + 1] = qx[k];
      out[3 * (i + k) + 2] = qb[k];
    }
  }
}

TROVEX_AVX2 inline __m256 cube_minus_bias8(__m256 t) {
  return _mm256_sub_ps(_mm256_mul_ps(_mm256_mul_ps(t, t), t), _mm256_set1_ps(OPSIN_BIAS));
}

}  // namespace

// The planes are packed with w samples per row. Each row finishes its own tail, so no vector spans
// two rows.
TROVEX_AVX2_FMA void xyb_opsin_rows_avx2(const float* m, const float* r, const float* g, const float* b, float* x,
                                         float* y, float* bo, size_t w, size_t rows) {
  for (size_t row = 0; row < rows; ++row) {
    const size_t o = row * w;
    size_t i = 0;
    __m256 vx, vy, vb;
    for (; i + 8 <= w; i += 8) {
      opsin8(m, _mm256_loadu_ps(r + o + i), _mm256_loadu_ps(g + o + i), _mm256_loadu_ps(b + o + i), vx, vy, vb);
      _mm256_storeu_ps(x + o + i, vx);
      _mm256_storeu_ps(y + o + i, vy);
      _mm256_storeu_ps(bo + o + i, vb);
    }
    if (i < w) {
      const __m256i mask = tail_mask(w - i);
      opsin8(m, _mm256_maskload_ps(r + o + i, mask), _mm256_maskload_ps(g + o + i, mask),
             _mm256_maskload_ps(b + o + i, mask), vx, vy, vb);
      _mm256_maskstore_ps(x + o + i, mask, vx);
      _mm256_maskstore_ps(y + o + i, mask, vy);
      _mm256_maskstore_ps(bo + o + i, mask, vb);
    }
  }
}

// The table is a function-local static, so the returned reference stays valid between calls.
const XybIntKernels& xyb_int_kernels_avx2() {
  static const XybIntKernels k{&quantize_planes_avx2, &quantize_interleaved_avx2};
  return k;
}

// Converts whole groups of eight and returns how many samples were done. For n = 21 it returns 16,
// and the remaining 5 are left to the caller.
TROVEX_AVX2 size_t xyb_to_linear_kernel_avx2(const OpsinMatrices& mats, const float* x, const float* y,
                                             const float* b, float* r, float* g, float* bo, size_t n) {
  const float* m = mats.inverse.data();
  const __m256 c = _mm256_set1_ps(OPSIN_CBRT_BIAS);
  const size_t k = n & ~size_t{7};
  for (size_t i = 0; i < k; i += 8) {
    const __m256 vx = _mm256_loadu_ps(x + i), vy = _mm256_loadu_ps(y + i), vb = _mm256_loadu_ps(b + i);
    // Reverses opsin8: x + y and y - x give back the first two roots, the root bias is added
    // again, and cubing then removes the mix bias.
    const __m256 l = cube_minus_bias8(_mm256_add_ps(_mm256_add_ps(vx, vy), c));
    const __m256 mm = cube_minus_bias8(_mm256_add_ps(_mm256_sub_ps(vy, vx), c));
    const __m256 s = cube_minus_bias8(_mm256_add_ps(vb, c));
    float* outs[3] = {r, g, bo};
    for (int row = 0; row < 3; ++row) {
      // Floating-point addition is not associative, so the first column's product must be added
      // last to keep the rounding unchanged.
      const __m256 v = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(m[3 * row + 1]), mm),
                                                   _mm256_mul_ps(_mm256_set1_ps(m[3 * row + 2]), s)),
                                     _mm256_mul_ps(_mm256_set1_ps(m[3 * row]), l));
      _mm256_storeu_ps(outs[row] + i, v);
    }
  }
  return k;
}

}  // namespace trovex
