// AVX2 form of the SSIMULACRA2 row kernels: eight lanes where the baseline
// has four, with the same operations in the same order (separate multiplies
// and adds, no fused multiply-add), so both forms give the same bits and an
// encoder that follows the scores makes the same choices on any processor.
#include "avx/ssimulacra2_avx2.h"

#include <immintrin.h>

namespace trovex::ssimulacra2_kernels {
namespace {

// The attribute names avx2 alone and not fma, so it gives the compiler no fused instruction to
// contract the separate multiplies and adds into. Each function that uses the intrinsics carries
// it, helpers included, so that they can be inlined into one another.
#define TROVEX_AVX2 __attribute__((target("avx2")))

// The last full vector starts at n - 8 at the latest, and its ninth tap then loads in[n] to in[n +
// 7], the very end of the n + 8 samples the input must hold. With n = 20, vectors cover 0 to 15
// and the scalar loop 16 to 19.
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
    // Taps are added one by one from k = 0, as in the vector loop: float addition is not
    // associative, so another grouping could change the last bits.
    for (int k = 1; k < kTaps; ++k) acc = acc + w[k] * in[i + k];
    out[i] = acc;
  }
}

// Mirrors _mm256_max_ps, which gives its second operand when either one is NaN or both are zeros.
// Callers must keep the operand order of the vector code, with the zero second, so that a NaN
// becomes 0 in both loops.
TROVEX_AVX2 inline float max_scalar(float a, float b) { return a > b ? a : b; }

// kHeld is a compile-time constant, so the choice between held values and blurred rows costs no
// branch per sample. When it is false, the two held pointers are never read and may be null.
template <bool kHeld>
TROVEX_AVX2 inline void blur_columns_and_maps_body(const float* const* rows, const float* held_mean,
                                                   const float* held_square, const float* w, const float* img1,
                                                   const float* img2, float offset, const float* border,
                                                   float border_row, size_t n, float* ssim, float* artifact,
                                                   float* detail_lost) {
  __m256 wv[kTaps];
  for (int k = 0; k < kTaps; ++k) wv[k] = _mm256_set1_ps(w[k]);
  const __m256 c2 = _mm256_set1_ps(kC2);
  const __m256 off = _mm256_set1_ps(offset);
  const __m256 off2 = _mm256_set1_ps(offset * offset);
  const __m256 brow = _mm256_set1_ps(border_row);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 q[5];
    for (int m = 0; m < 5; ++m) {
      if (kHeld && (m == 0 || m == 2)) {
        q[m] = _mm256_loadu_ps((m == 0 ? held_mean : held_square) + i);
        continue;
      }
      // The nine row pointers of each quantity lie together, so quantity 4 (the product of both
      // images) starts at rows[36].
      const float* const* r = rows + m * kTaps;
      __m256 acc = _mm256_mul_ps(wv[0], _mm256_loadu_ps(r[0] + i));
      for (int k = 1; k < kTaps; ++k) acc = _mm256_add_ps(acc, _mm256_mul_ps(wv[k], _mm256_loadu_ps(r[k] + i)));
      q[m] = acc;
    }
    const __m256 mu1 = q[0], mu2 = q[1];
    // Both blurred means lack the same offset * g, which cancels in their difference, so this term
    // needs no border correction.
    const __m256 dmu = _mm256_sub_ps(mu1, mu2);
    const __m256 num_m = _mm256_sub_ps(one, _mm256_mul_ps(dmu, dmu));
    const __m256 g = _mm256_mul_ps(_mm256_loadu_ps(border + i), brow);
    const __m256 u = _mm256_sub_ps(one, g);
    const __m256 og = _mm256_mul_ps(off2, g);
    // With samples stored as x - offset, the true mean is mu1 + offset * g, and expanding mean of
    // squares less squared mean leaves u * (2 * offset * mu1 + offset^2 * g) to add back. Take an
    // image of all 1, offset 0.5 and g 0.75: mu1 is 0.375 and q[2] 0.1875, giving 0.046875 + 0.25
    // * (0.375 + 0.1875) = 0.1875, the same as 0.75 - 0.75^2 for the image itself. Where g is 1, u
    // is 0 and the correction vanishes.
    const __m256 var1 = _mm256_add_ps(_mm256_sub_ps(q[2], _mm256_mul_ps(mu1, mu1)),
                                   _mm256_mul_ps(u, _mm256_add_ps(_mm256_mul_ps(off, _mm256_add_ps(mu1, mu1)), og)));
    const __m256 var2 = _mm256_add_ps(_mm256_sub_ps(q[3], _mm256_mul_ps(mu2, mu2)),
                                   _mm256_mul_ps(u, _mm256_add_ps(_mm256_mul_ps(off, _mm256_add_ps(mu2, mu2)), og)));
    const __m256 cov = _mm256_add_ps(_mm256_sub_ps(q[4], _mm256_mul_ps(mu1, mu2)),
                                  _mm256_mul_ps(u, _mm256_add_ps(_mm256_mul_ps(off, _mm256_add_ps(mu1, mu2)), og)));
    // A sample less its true mean is (img - mu) + offset * (1 - g), so this is what the two
    // residuals below need near an edge.
    const __m256 ou = _mm256_mul_ps(off, u);
    const __m256 num_s = _mm256_add_ps(_mm256_add_ps(cov, cov), c2);
    const __m256 den_s = _mm256_add_ps(_mm256_add_ps(var1, var2), c2);
    const __m256 d = _mm256_sub_ps(one, _mm256_div_ps(_mm256_mul_ps(num_m, num_s), den_s));
    // Equal inputs make num_m 1 and num_s equal to den_s, so the error is exactly 0. A negative
    // result is cut to 0.
    _mm256_storeu_ps(ssim + i, _mm256_max_ps(d, zero));

    const __m256 r1 = _mm256_and_ps(_mm256_add_ps(_mm256_sub_ps(_mm256_loadu_ps(img1 + i), mu1), ou), abs_mask);
    const __m256 r2 = _mm256_and_ps(_mm256_add_ps(_mm256_sub_ps(_mm256_loadu_ps(img2 + i), mu2), ou), abs_mask);
    // The sign of e decides which map gets the sample, and the other gets 0. With r1 = 0.25 and r2
    // = 0.5, e is 0.25 / 1.25 = 0.2 and goes to artifact; a second image flatter than the first
    // makes e negative, and its size goes to detail_lost.
    const __m256 e = _mm256_div_ps(_mm256_sub_ps(r2, r1), _mm256_add_ps(one, r1));
    _mm256_storeu_ps(artifact + i, _mm256_max_ps(e, zero));
    _mm256_storeu_ps(detail_lost + i, _mm256_max_ps(_mm256_sub_ps(zero, e), zero));
  }
  // Up to seven samples remain. The parentheses below repeat the grouping of the vector code, for
  // instance (offset * offset) * g for og, and must change together with it.
  for (; i < n; ++i) {
    float q[5];
    for (int m = 0; m < 5; ++m) {
      if (kHeld && (m == 0 || m == 2)) {
        q[m] = (m == 0 ? held_mean : held_square)[i];
        continue;
      }
      const float* const* r = rows + m * kTaps;
      float acc = w[0] * r[0][i];
      for (int k = 1; k < kTaps; ++k) acc = acc + w[k] * r[k][i];
      q[m] = acc;
    }
    const float mu1 = q[0], mu2 = q[1];
    const float dmu = mu1 - mu2;
    const float num_m = 1.0f - dmu * dmu;
    const float g = border[i] * border_row;
    const float u = 1.0f - g;
    const float og = (offset * offset) * g;
    const float var1 = (q[2] - mu1 * mu1) + u * (offset * (mu1 + mu1) + og);
    const float var2 = (q[3] - mu2 * mu2) + u * (offset * (mu2 + mu2) + og);
    const float cov = (q[4] - mu1 * mu2) + u * (offset * (mu1 + mu2) + og);
    const float ou = offset * u;
    const float num_s = (cov + cov) + kC2;
    const float den_s = (var1 + var2) + kC2;
    ssim[i] = max_scalar(1.0f - (num_m * num_s) / den_s, 0.0f);
    const float r1 = __builtin_fabsf((img1[i] - mu1) + ou);
    const float r2 = __builtin_fabsf((img2[i] - mu2) + ou);
    const float e = (r2 - r1) / (1.0f + r1);
    artifact[i] = max_scalar(e, 0.0f);
    detail_lost[i] = max_scalar(0.0f - e, 0.0f);
  }
}

TROVEX_AVX2 void blur_columns_and_maps_avx2(const float* const* rows, const float* w, const float* img1,
                                            const float* img2, float offset, const float* border, float border_row,
                                            size_t n, float* ssim, float* artifact, float* detail_lost) {
  blur_columns_and_maps_body<false>(rows, nullptr, nullptr, w, img1, img2, offset, border, border_row, n, ssim,
                                    artifact, detail_lost);
}

TROVEX_AVX2 void blur_columns_and_maps_held_avx2(const float* const* rows, const float* held_mean,
                                                 const float* held_square, const float* w, const float* img1,
                                                 const float* img2, float offset, const float* border, float border_row,
                                                 size_t n, float* ssim, float* artifact, float* detail_lost) {
  blur_columns_and_maps_body<true>(rows, held_mean, held_square, w, img1, img2, offset, border, border_row, n, ssim,
                                   artifact, detail_lost);
}

TROVEX_AVX2 inline void store_tile_state(const __m256d* s1, const __m256d* s4, double* at) {
  for (int m = 0; m < 3; ++m) {
    _mm256_storeu_pd(at + 8 * m, s1[m]);
    _mm256_storeu_pd(at + 8 * m + 4, s4[m]);
  }
}

// Lane j takes column i + j, so i must be a multiple of 4 for sample i to land in partial sum i %
// 4. Samples are widened to double before any power is taken.
TROVEX_AVX2 inline void add_tile_columns(const float* const* maps, size_t i, __m256d* s1, __m256d* s4) {
  for (int m = 0; m < 3; ++m) {
    const __m256d d = _mm256_cvtps_pd(_mm_loadu_ps(maps[m] + i));
    s1[m] = _mm256_add_pd(s1[m], d);
    const __m256d d2 = _mm256_mul_pd(d, d);
    s4[m] = _mm256_add_pd(s4[m], _mm256_mul_pd(d2, d2));
  }
}

// A tile's six terms from its partial sums: columns i to n (fewer than four)
// go into partial sums 0, 1, ... in turn, then each map's four are combined
// as (s0 + s1) + (s2 + s3).
TROVEX_AVX2 inline void finish_tile_terms(const float* const* maps, size_t i, size_t n, const __m256d* s1,
                                          const __m256d* s4, double* out) {
  for (int m = 0; m < 3; ++m) {
    alignas(32) double a1[4], a4[4];
    _mm256_store_pd(a1, s1[m]);
    _mm256_store_pd(a4, s4[m]);
    // j can start at 0 because i is a multiple of 4 here. In a tile of 10 columns, the vector
    // steps stop at 8, and columns 8 and 9 go into sums 0 and 1.
    for (size_t k = i, j = 0; k < n; ++k, ++j) {
      const double d = maps[m][k];
      const double d2 = d * d;
      a1[j] += d;
      a4[j] += d2 * d2;
    }
    out[m * 2] = (a1[0] + a1[1]) + (a1[2] + a1[3]);
    out[m * 2 + 1] = (a4[0] + a4[1]) + (a4[2] + a4[3]);
  }
}

// The four partial sums of a map in the four lanes of one register, the
// three maps side by side.
TROVEX_AVX2 void tile_terms_avx2(const float* const* maps, size_t n, double* out) {
  // For n = 150 the tiles have 64, 64 and 22 columns and 18 doubles are written; n = 0 writes
  // nothing.
  for (size_t t0 = 0; t0 < n; t0 += kTileColumns, out += 6) {
    const size_t count = n - t0 < kTileColumns ? n - t0 : kTileColumns;
    const float* v[3] = {maps[0] + t0, maps[1] + t0, maps[2] + t0};
    __m256d s1[3], s4[3];
    for (int m = 0; m < 3; ++m) s1[m] = s4[m] = _mm256_setzero_pd();
    size_t i = 0;
    for (; i + 4 <= count; i += 4) add_tile_columns(v, i, s1, s4);
    finish_tile_terms(v, i, count, s1, s4, out);
  }
}

TROVEX_AVX2 void tile_terms_from_avx2(const float* const* maps, size_t n, size_t from, size_t keep_to,
                                     double* state, double* out) {
  __m256d s1[3], s4[3];
  for (int m = 0; m < 3; ++m) {
    if (from == 0) {
      s1[m] = s4[m] = _mm256_setzero_pd();
    } else {
      const double* at = state + 8 * m;
      s1[m] = _mm256_loadu_pd(at);
      s4[m] = _mm256_loadu_pd(at + 4);
    }
  }
  size_t i = from;
  // The condition tests only i, so it relies on from and keep_to being multiples of 4. Otherwise
  // the last step would pass keep_to and the stored sums would include columns beyond it.
  for (; i < keep_to; i += 4) add_tile_columns(maps, i, s1, s4);
  // The state is saved before later columns are added. If keep_to equals from, nothing was added:
  // the state already holds the right sums, or from is 0 and it stays unwritten.
  if (keep_to != from) store_tile_state(s1, s4, state);
  for (; i + 4 <= n; i += 4) add_tile_columns(maps, i, s1, s4);
  finish_tile_terms(maps, i, n, s1, s4, out);
}

// Dividing the float's bit pattern by three roughly divides its exponent by three, and the
// constant restores the exponent bias. For x = 1 the guess is about 0.984, and the first step
// brings it within about 0.000003 of 1. The conversion truncates, as the scalar form's cast does.
TROVEX_AVX2 inline __m256 cbrt_nonneg8(__m256 x) {
  const __m256i guess = _mm256_add_epi32(
      _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_castps_si256(x)), _mm256_set1_ps(1.0f / 3.0f))),
      _mm256_set1_epi32(0x2a514067));
  __m256 y = _mm256_castsi256_ps(guess);
  const __m256 two = _mm256_set1_ps(2.0f);
  __m256 y3 = _mm256_mul_ps(_mm256_mul_ps(y, y), y);
  y = _mm256_div_ps(_mm256_mul_ps(y, _mm256_add_ps(y3, _mm256_mul_ps(two, x))),
                    _mm256_add_ps(_mm256_mul_ps(two, y3), x));
  y3 = _mm256_mul_ps(_mm256_mul_ps(y, y), y);
  y = _mm256_div_ps(_mm256_mul_ps(y, _mm256_add_ps(y3, _mm256_mul_ps(two, x))),
                    _mm256_add_ps(_mm256_mul_ps(two, y3), x));
  // Zero still yields a nonzero guess, so the mask forces the result to 0 for any x that is not
  // above 0, NaN included.
  return _mm256_and_ps(_mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_GT_OQ), y);
}

TROVEX_AVX2 void xyb_row_avx2(const float* r, const float* g, const float* b, size_t n, float* ox, float* oy,
                              float* ob) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 x_scale = _mm256_set1_ps(14.0f);
  const __m256 x_add = _mm256_set1_ps(0.42f);
  const __m256 y_add = _mm256_set1_ps(0.01f);
  const __m256 b_add = _mm256_set1_ps(0.55f);
  const __m256 bias = _mm256_set1_ps(kOpsinBias);
  const __m256 cbrt_bias = _mm256_set1_ps(kCbrtBias);
  __m256 mat[9];
  for (int i = 0; i < 9; ++i) mat[i] = _mm256_set1_ps(kOpsin[i]);
  size_t x = 0;
  for (; x + 8 <= n; x += 8) {
    // All three inputs are loaded before the first store, which lets the outputs overwrite the
    // inputs in place.
    const __m256 vr = _mm256_loadu_ps(r + x), vg = _mm256_loadu_ps(g + x), vb = _mm256_loadu_ps(b + x);
    __m256 lms[3];
    for (int k = 0; k < 3; ++k) {
      __m256 v = _mm256_add_ps(_mm256_mul_ps(mat[3 * k], vr), _mm256_mul_ps(mat[3 * k + 1], vg));
      v = _mm256_add_ps(_mm256_add_ps(v, _mm256_mul_ps(mat[3 * k + 2], vb)), bias);
      // Subtracting the bias's own cube root brings black to zero here: r = g = b = 0 ends as
      // 0.42, 0.01 and 0.55, the added constants alone.
      lms[k] = _mm256_sub_ps(cbrt_nonneg8(_mm256_max_ps(v, zero)), cbrt_bias);
    }
    const __m256 y = _mm256_mul_ps(_mm256_add_ps(lms[0], lms[1]), half);
    _mm256_storeu_ps(ox + x, _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(lms[0], lms[1]), half), x_scale),
                                           x_add));
    _mm256_storeu_ps(oy + x, _mm256_add_ps(y, y_add));
    _mm256_storeu_ps(ob + x, _mm256_add_ps(_mm256_sub_ps(lms[2], y), b_add));
  }
  for (; x < n; ++x) to_xyb(r[x], g[x], b[x], ox + x, oy + x, ob + x);
}

}  // namespace

// Carries no target attribute, since it only takes the kernels' addresses; calling them is what
// needs the processor support. The initialiser is positional and must follow the field order of
// Kernels. The table is built once and the reference stays valid.
const Kernels& avx2_kernels() {
  static const Kernels kernels{blur_row_avx2,   blur_columns_and_maps_avx2, blur_columns_and_maps_held_avx2,
                               tile_terms_avx2, tile_terms_from_avx2,       xyb_row_avx2};
  return kernels;
}

}  // namespace trovex::ssimulacra2_kernels
