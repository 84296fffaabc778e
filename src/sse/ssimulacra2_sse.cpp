// Baseline form of the SSIMULACRA2 row kernels (plain x86-64: SSE2, separate
// multiply and add).
#include <emmintrin.h>

#include <algorithm>
#include <cmath>

#include "avx/ssimulacra2_avx2.h"

namespace trovex::ssimulacra2_kernels {
namespace {

// Each output weighs the kTaps inputs starting at its own index, so the caller must supply n +
// kTaps - 1 readable inputs.
void blur_row_baseline(const float* in, const float* w, float* out, size_t n) {
  __m128 wv[kTaps];
  for (int k = 0; k < kTaps; ++k) wv[k] = _mm_set1_ps(w[k]);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128 acc = _mm_mul_ps(wv[0], _mm_loadu_ps(in + i));
    for (int k = 1; k < kTaps; ++k) acc = _mm_add_ps(acc, _mm_mul_ps(wv[k], _mm_loadu_ps(in + i + k)));
    _mm_storeu_ps(out + i, acc);
  }
  // The tail adds its terms in the same order as the vector loop, so a value does not depend on
  // which loop produced it.
  for (; i < n; ++i) {
    float acc = w[0] * in[i];
    for (int k = 1; k < kTaps; ++k) acc = acc + w[k] * in[i + k];
    out[i] = acc;
  }
}

// Returns b when a is NaN, as _mm_max_ps does with its second operand, so both loops turn a NaN
// into 0.
inline float max_scalar(float a, float b) { return a > b ? a : b; }

// Blurs five planes down the columns and turns them into three error maps in the same pass. rows
// holds five groups of kTaps row pointers: the two images, their squares, then their product. With
// kHeld, the blurred first image and its blurred square are passed in ready-made, and row groups 0
// and 2 are not read.
template <bool kHeld>
inline void blur_columns_and_maps_body(const float* const* rows, const float* held_mean, const float* held_square,
                                       const float* w, const float* img1, const float* img2, float offset,
                                       const float* border, float border_row, size_t n, float* ssim, float* artifact,
                                       float* detail_lost) {
  __m128 wv[kTaps];
  for (int k = 0; k < kTaps; ++k) wv[k] = _mm_set1_ps(w[k]);
  const __m128 c2 = _mm_set1_ps(kC2);
  const __m128 off = _mm_set1_ps(offset);
  const __m128 off2 = _mm_set1_ps(offset * offset);
  const __m128 brow = _mm_set1_ps(border_row);
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 zero = _mm_setzero_ps();
  const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128 q[5];
    for (int m = 0; m < 5; ++m) {
      if (kHeld && (m == 0 || m == 2)) {
        q[m] = _mm_loadu_ps((m == 0 ? held_mean : held_square) + i);
        continue;
      }
      const float* const* r = rows + m * kTaps;
      __m128 acc = _mm_mul_ps(wv[0], _mm_loadu_ps(r[0] + i));
      for (int k = 1; k < kTaps; ++k) acc = _mm_add_ps(acc, _mm_mul_ps(wv[k], _mm_loadu_ps(r[k] + i)));
      q[m] = acc;
    }
    const __m128 mu1 = q[0], mu2 = q[1];
    const __m128 dmu = _mm_sub_ps(mu1, mu2);
    // An offset common to both images cancels in the difference of the means, so this term needs
    // no border correction.
    const __m128 num_m = _mm_sub_ps(one, _mm_mul_ps(dmu, dmu));
    // g acts as the share of the blur weight that falls inside the image, split into a column and
    // a row factor. Where g is 1, u is 0 and every correction below vanishes.
    const __m128 g = _mm_mul_ps(_mm_loadu_ps(border + i), brow);
    const __m128 u = _mm_sub_ps(one, g);
    const __m128 og = _mm_mul_ps(off2, g);
    // Gives the variance as if offset had been added to each pixel before a blur that sees zeros
    // outside the image. With mean 0.3, mean square 0.1, offset 0.5 and g = 0.8, the plain
    // variance is 0.01 and the correction 0.2 x (0.5 x 0.6 + 0.2) = 0.1. Directly, the shifted
    // mean is 0.7 and the shifted mean square 0.6, which also gives 0.11.
    const __m128 var1 = _mm_add_ps(_mm_sub_ps(q[2], _mm_mul_ps(mu1, mu1)),
                                   _mm_mul_ps(u, _mm_add_ps(_mm_mul_ps(off, _mm_add_ps(mu1, mu1)), og)));
    const __m128 var2 = _mm_add_ps(_mm_sub_ps(q[3], _mm_mul_ps(mu2, mu2)),
                                   _mm_mul_ps(u, _mm_add_ps(_mm_mul_ps(off, _mm_add_ps(mu2, mu2)), og)));
    // The same derivation for the product of the two images, so the sum of both means replaces
    // twice one mean.
    const __m128 cov = _mm_add_ps(_mm_sub_ps(q[4], _mm_mul_ps(mu1, mu2)),
                                  _mm_mul_ps(u, _mm_add_ps(_mm_mul_ps(off, _mm_add_ps(mu1, mu2)), og)));
    const __m128 ou = _mm_mul_ps(off, u);
    const __m128 num_s = _mm_add_ps(_mm_add_ps(cov, cov), c2);
    const __m128 den_s = _mm_add_ps(_mm_add_ps(var1, var2), c2);
    // For equal images num_m is 1 and num_s equals den_s, so the error is 0. kC2 stands in both
    // sums, so flat areas compare as equal instead of giving 0 / 0.
    const __m128 d = _mm_sub_ps(one, _mm_div_ps(_mm_mul_ps(num_m, num_s), den_s));
    // Zero must stay the second operand: _mm_max_ps returns that one when the first is NaN.
    _mm_storeu_ps(ssim + i, _mm_max_ps(d, zero));

    // Distance of the pixel from its local mean, both with the offset applied: the pixel gains
    // off, the mean off x g, which leaves off x u.
    const __m128 r1 = _mm_and_ps(_mm_add_ps(_mm_sub_ps(_mm_loadu_ps(img1 + i), mu1), ou), abs_mask);
    const __m128 r2 = _mm_and_ps(_mm_add_ps(_mm_sub_ps(_mm_loadu_ps(img2 + i), mu2), ou), abs_mask);
    // The sign of e tells which image has more local detail. With r1 = 0.2 and r2 = 0.5, e is 0.3
    // / 1.2 = 0.25 and goes to artifact; with the two swapped, e is -0.2 and detail_lost gets 0.2.
    const __m128 e = _mm_div_ps(_mm_sub_ps(r2, r1), _mm_add_ps(one, r1));
    _mm_storeu_ps(artifact + i, _mm_max_ps(e, zero));
    _mm_storeu_ps(detail_lost + i, _mm_max_ps(_mm_sub_ps(zero, e), zero));
  }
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
    // The grouping follows the vector loop, where the offset is squared first; keep both loops in
    // step when changing a formula.
    const float og = (offset * offset) * g;
    const float var1 = (q[2] - mu1 * mu1) + u * (offset * (mu1 + mu1) + og);
    const float var2 = (q[3] - mu2 * mu2) + u * (offset * (mu2 + mu2) + og);
    const float cov = (q[4] - mu1 * mu2) + u * (offset * (mu1 + mu2) + og);
    const float ou = offset * u;
    const float num_s = (cov + cov) + kC2;
    const float den_s = (var1 + var2) + kC2;
    ssim[i] = max_scalar(1.0f - (num_m * num_s) / den_s, 0.0f);
    const float r1 = std::fabs((img1[i] - mu1) + ou);
    const float r2 = std::fabs((img2[i] - mu2) + ou);
    const float e = (r2 - r1) / (1.0f + r1);
    artifact[i] = max_scalar(e, 0.0f);
    detail_lost[i] = max_scalar(0.0f - e, 0.0f);
  }
}

void blur_columns_and_maps_baseline(const float* const* rows, const float* w, const float* img1, const float* img2,
                                    float offset, const float* border, float border_row, size_t n, float* ssim,
                                    float* artifact, float* detail_lost) {
  // The null pointers are not read, since this instantiation blurs all five planes itself.
  blur_columns_and_maps_body<false>(rows, nullptr, nullptr, w, img1, img2, offset, border, border_row, n, ssim,
                                    artifact, detail_lost);
}

void blur_columns_and_maps_held_baseline(const float* const* rows, const float* held_mean, const float* held_square,
                                         const float* w, const float* img1, const float* img2, float offset,
                                         const float* border, float border_row, size_t n, float* ssim, float* artifact,
                                         float* detail_lost) {
  blur_columns_and_maps_body<true>(rows, held_mean, held_square, w, img1, img2, offset, border, border_row, n, ssim,
                                   artifact, detail_lost);
}

// Writes six doubles per tile: for each of the three maps the sum of v, then the sum of v^4. Sums
// are kept in double in four interleaved parts, and the last tile may be narrower than
// kTileColumns.
void tile_terms_baseline(const float* const* maps, size_t n, double* out) {
  for (size_t t0 = 0; t0 < n; t0 += kTileColumns, out += 6) {
    const size_t count = std::min(n - t0, kTileColumns);
    for (int m = 0; m < 3; ++m) {
      const float* v = maps[m] + t0;
      // Partial sums 0-1 and 2-3 in two registers each.
      __m128d s1_lo = _mm_setzero_pd(), s1_hi = _mm_setzero_pd();
      __m128d s4_lo = _mm_setzero_pd(), s4_hi = _mm_setzero_pd();
      size_t i = 0;
      for (; i + 4 <= count; i += 4) {
        const __m128 f = _mm_loadu_ps(v + i);
        const __m128d lo = _mm_cvtps_pd(f);
        const __m128d hi = _mm_cvtps_pd(_mm_movehl_ps(f, f));
        s1_lo = _mm_add_pd(s1_lo, lo);
        s1_hi = _mm_add_pd(s1_hi, hi);
        const __m128d lo2 = _mm_mul_pd(lo, lo);
        const __m128d hi2 = _mm_mul_pd(hi, hi);
        s4_lo = _mm_add_pd(s4_lo, _mm_mul_pd(lo2, lo2));
        s4_hi = _mm_add_pd(s4_hi, _mm_mul_pd(hi2, hi2));
      }
      double s1[4], s4[4];
      _mm_storeu_pd(s1, s1_lo);
      _mm_storeu_pd(s1 + 2, s1_hi);
      _mm_storeu_pd(s4, s4_lo);
      _mm_storeu_pd(s4 + 2, s4_hi);
      // Leftover values go on to parts 0, 1 and 2, as if the vector had been filled up with zeros.
      // With count = 6, part 0 holds elements 0 and 4, and part 1 holds elements 1 and 5.
      for (size_t j = 0; i < count; ++i, ++j) {
        const double d = v[i];
        const double d2 = d * d;
        s1[j] += d;
        s4[j] += d2 * d2;
      }
      out[m * 2] = (s1[0] + s1[1]) + (s1[2] + s1[3]);
      out[m * 2 + 1] = (s4[0] + s4[1]) + (s4[2] + s4[3]);
    }
  }
}

// Per map, partial sums 0-1 and 2-3 of v, then of v^4.
using TileSums = __m128d[3][4];

// The state takes 24 doubles, eight per map: four partial sums of v, then four of v^4.
inline void store_tile_state(const TileSums& acc, double* at) {
  for (int m = 0; m < 3; ++m)
    for (int j = 0; j < 4; ++j) _mm_storeu_pd(at + 8 * m + 2 * j, acc[m][j]);
}

inline void add_tile_columns(const float* const* maps, size_t i, TileSums& acc) {
  for (int m = 0; m < 3; ++m) {
    const __m128 f = _mm_loadu_ps(maps[m] + i);
    const __m128d lo = _mm_cvtps_pd(f);
    const __m128d hi = _mm_cvtps_pd(_mm_movehl_ps(f, f));
    acc[m][0] = _mm_add_pd(acc[m][0], lo);
    acc[m][1] = _mm_add_pd(acc[m][1], hi);
    const __m128d lo2 = _mm_mul_pd(lo, lo);
    const __m128d hi2 = _mm_mul_pd(hi, hi);
    acc[m][2] = _mm_add_pd(acc[m][2], _mm_mul_pd(lo2, lo2));
    acc[m][3] = _mm_add_pd(acc[m][3], _mm_mul_pd(hi2, hi2));
  }
}

// Sums one tile in a way that can be resumed: state receives the sums of the columns before
// keep_to, and a later call with from set to that column continues from them. With from = 8,
// keep_to = 16 and n = 22, columns 8 to 15 enter the state, while 16 to 21 count only towards out.
void tile_terms_from_baseline(const float* const* maps, size_t n, size_t from, size_t keep_to, double* state,
                              double* out) {
  TileSums acc;
  // With from = 0 the state is not read, so it may be uninitialised.
  for (int m = 0; m < 3; ++m)
    for (int j = 0; j < 4; ++j)
      acc[m][j] = from == 0 ? _mm_setzero_pd() : _mm_loadu_pd(state + 8 * m + 2 * j);
  size_t i = from;
  // keep_to - from must be a multiple of 4, or the loop would run past keep_to and save columns
  // that a resumed call adds again.
  for (; i < keep_to; i += 4) add_tile_columns(maps, i, acc);
  if (keep_to != from) store_tile_state(acc, state);
  for (; i + 4 <= n; i += 4) add_tile_columns(maps, i, acc);
  for (int m = 0; m < 3; ++m) {
    double s1[4], s4[4];
    _mm_storeu_pd(s1, acc[m][0]);
    _mm_storeu_pd(s1 + 2, acc[m][1]);
    _mm_storeu_pd(s4, acc[m][2]);
    _mm_storeu_pd(s4 + 2, acc[m][3]);
    // Works on copies of the sums, so these last columns do not reach the saved state.
    for (size_t k = i, j = 0; k < n; ++k, ++j) {
      const double d = maps[m][k];
      const double d2 = d * d;
      s1[j] += d;
      s4[j] += d2 * d2;
    }
    out[m * 2] = (s1[0] + s1[1]) + (s1[2] + s1[3]);
    out[m * 2 + 1] = (s4[0] + s4[1]) + (s4[2] + s4[3]);
  }
}

inline __m128 cbrt_nonneg4(__m128 x) {
  // Dividing the bit pattern by 3 divides the exponent by 3, and the constant restores the
  // exponent bias. For x = 1 the guess is about 0.984.
  const __m128i guess = _mm_add_epi32(
      _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(_mm_castps_si128(x)), _mm_set1_ps(1.0f / 3.0f))),
      _mm_set1_epi32(0x2a514067));
  __m128 y = _mm_castsi128_ps(guess);
  const __m128 two = _mm_set1_ps(2.0f);
  __m128 y3 = _mm_mul_ps(_mm_mul_ps(y, y), y);
  // Halley's step y (y^3 + 2x) / (2 y^3 + x); the second pass refines the result of the first.
  y = _mm_div_ps(_mm_mul_ps(y, _mm_add_ps(y3, _mm_mul_ps(two, x))), _mm_add_ps(_mm_mul_ps(two, y3), x));
  y3 = _mm_mul_ps(_mm_mul_ps(y, y), y);
  y = _mm_div_ps(_mm_mul_ps(y, _mm_add_ps(y3, _mm_mul_ps(two, x))), _mm_add_ps(_mm_mul_ps(two, y3), x));
  // At x = 0 each step would only halve the guess, so the mask supplies the exact 0.
  return _mm_and_ps(_mm_cmpgt_ps(x, _mm_setzero_ps()), y);
}

void xyb_row_baseline(const float* r, const float* g, const float* b, size_t n, float* ox, float* oy, float* ob) {
  const __m128 zero = _mm_setzero_ps();
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 x_scale = _mm_set1_ps(14.0f);
  const __m128 x_add = _mm_set1_ps(0.42f);
  const __m128 y_add = _mm_set1_ps(0.01f);
  const __m128 b_add = _mm_set1_ps(0.55f);
  const __m128 bias = _mm_set1_ps(kOpsinBias);
  const __m128 cbrt_bias = _mm_set1_ps(kCbrtBias);
  __m128 mat[9];
  for (int i = 0; i < 9; ++i) mat[i] = _mm_set1_ps(kOpsin[i]);
  size_t x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m128 vr = _mm_loadu_ps(r + x), vg = _mm_loadu_ps(g + x), vb = _mm_loadu_ps(b + x);
    __m128 lms[3];
    for (int k = 0; k < 3; ++k) {
      __m128 v = _mm_add_ps(_mm_mul_ps(mat[3 * k], vr), _mm_mul_ps(mat[3 * k + 1], vg));
      v = _mm_add_ps(_mm_add_ps(v, _mm_mul_ps(mat[3 * k + 2], vb)), bias);
      // The cube root handles only non-negative input, so negative mixes are clamped first.
      lms[k] = _mm_sub_ps(cbrt_nonneg4(_mm_max_ps(v, zero)), cbrt_bias);
    }
    const __m128 y = _mm_mul_ps(_mm_add_ps(lms[0], lms[1]), half);
    _mm_storeu_ps(ox + x, _mm_add_ps(_mm_mul_ps(_mm_mul_ps(_mm_sub_ps(lms[0], lms[1]), half), x_scale), x_add));
    _mm_storeu_ps(oy + x, _mm_add_ps(y, y_add));
    // Subtracts y before its own 0.01 is added. If all three values in lms are 0.5, the outputs
    // are 0.42, 0.51 and 0.55.
    _mm_storeu_ps(ob + x, _mm_add_ps(_mm_sub_ps(lms[2], y), b_add));
  }
  for (; x < n; ++x) to_xyb(r[x], g[x], b[x], ox + x, oy + x, ob + x);
}

}  // namespace

const Kernels& baseline_kernels() {
  // The entries are matched by position, so their order must follow the fields of Kernels.
  static const Kernels kernels{blur_row_baseline,   blur_columns_and_maps_baseline, blur_columns_and_maps_held_baseline,
                               tile_terms_baseline, tile_terms_from_baseline,       xyb_row_baseline};
  return kernels;
}

}  // namespace trovex::ssimulacra2_kernels
