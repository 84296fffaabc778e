// AVX2 bodies of the spline kernels: eight lanes per step, the same
// operations as the baseline in the same order and no fused multiply-adds,
// so that both forms give the same bits.
#include <immintrin.h>

#include <limits>

#include "splines/spline_kernels.h"

namespace trovex {

namespace {

// Sums a 32-term cosine series for four values at once, adds a soft-edged segment to three colour
// rows, finds the smallest squared distance from a point to a set of segments, and keeps the
// strongest ridge response per sample. The cosine helper serves the series and the erf helper the
// drawing. The kernels share no changing state; results go to the return value or into the
// caller's rows. The two row kernels pass a remainder of fewer than eight samples to the baseline
// with their pointers moved forward.
#define TROVEX_AVX2 __attribute__((target("avx2")))

// Multiples of pi / 32, the angle step of the 32-term series. The alignment is required by the
// aligned loads that read the table.
alignas(32) const float kCosineSteps[32] = {
    0 * 0.09817477f,  1 * 0.09817477f,  2 * 0.09817477f,  3 * 0.09817477f,  4 * 0.09817477f,  5 * 0.09817477f,
    6 * 0.09817477f,  7 * 0.09817477f,  8 * 0.09817477f,  9 * 0.09817477f,  10 * 0.09817477f, 11 * 0.09817477f,
    12 * 0.09817477f, 13 * 0.09817477f, 14 * 0.09817477f, 15 * 0.09817477f, 16 * 0.09817477f, 17 * 0.09817477f,
    18 * 0.09817477f, 19 * 0.09817477f, 20 * 0.09817477f, 21 * 0.09817477f, 22 * 0.09817477f, 23 * 0.09817477f,
    24 * 0.09817477f, 25 * 0.09817477f, 26 * 0.09817477f, 27 * 0.09817477f, 28 * 0.09817477f, 29 * 0.09817477f,
    30 * 0.09817477f, 31 * 0.09817477f};

// Folds the angle into the first quarter turn, approximates the cosine of a quarter of it, and
// applies the double-angle formula twice.
TROVEX_AVX2 inline __m256 cos8(__m256 a) {
  const __m256 two_pi = _mm256_set1_ps(6.2831855f);
  // Removes whole turns: 7 becomes about 0.717. As floor rounds down, a negative angle lands in
  // the positive range too, -1 becoming about 5.283.
  a = _mm256_sub_ps(a, _mm256_mul_ps(_mm256_floor_ps(_mm256_mul_ps(a, _mm256_set1_ps(0.15915494f))), two_pi));
  const __m256 mirrored = _mm256_sub_ps(two_pi, a);
  // The cosine is symmetric about pi, so the smaller of the two angles serves: 5 becomes about
  // 1.283. A blend takes its second operand where the mask is set.
  a = _mm256_blendv_ps(mirrored, a, _mm256_cmp_ps(a, mirrored, _CMP_LT_OQ));
  const __m256 negate = _mm256_cmp_ps(a, _mm256_set1_ps(1.5707964f), _CMP_GE_OQ);
  // Past a quarter turn cos(a) = -cos(pi - a): 2 becomes about 1.142, and the last line flips the
  // sign.
  a = _mm256_blendv_ps(a, _mm256_sub_ps(_mm256_set1_ps(3.1415927f), a), negate);
  const __m256 quarter = _mm256_mul_ps(a, _mm256_set1_ps(0.25f));
  const __m256 y = _mm256_mul_ps(quarter, quarter);
  const __m256 q = _mm256_add_ps(_mm256_sub_ps(_mm256_set1_ps(1.6817927f), _mm256_mul_ps(_mm256_set1_ps(0.8408737f), y)),
                                 _mm256_mul_ps(_mm256_set1_ps(0.06960438f), _mm256_mul_ps(y, y)));
  // q carries a factor of 2^0.75, so squaring and subtracting the square root of 2 gives that root
  // times the cosine of half the angle. The next squaring, less 1, gives the full cosine. At angle
  // 0, q = 1.6817927, h is about 1.4142 and the result about 1.
  const __m256 h = _mm256_sub_ps(_mm256_mul_ps(q, q), _mm256_set1_ps(1.4142135f));
  const __m256 c = _mm256_sub_ps(_mm256_mul_ps(h, h), _mm256_set1_ps(1.0f));
  return _mm256_blendv_ps(c, _mm256_sub_ps(_mm256_setzero_ps(), c), negate);
}

// erf as in spline_erf, eight lanes.
TROVEX_AVX2 inline __m256 erf8(__m256 z) {
  const __m256 sign_mask = _mm256_set1_ps(-0.0f);
  const __m256 u = _mm256_andnot_ps(sign_mask, z);
  __m256 p = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.07773944f), u), _mm256_set1_ps(0.00020526002f));
  p = _mm256_add_ps(_mm256_mul_ps(p, u), _mm256_set1_ps(0.23212022f));
  p = _mm256_add_ps(_mm256_mul_ps(p, u), _mm256_set1_ps(0.2778208f));
  p = _mm256_add_ps(_mm256_mul_ps(p, u), _mm256_set1_ps(1.0f));
  // The result is 1 - 1 / p^4 for |z|: at 0, p is 1 and the result 0, and for large |z| it tends
  // to 1. The sign is put back below, as the function is odd.
  const __m256 k = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_mul_ps(p, p));
  const __m256 v = _mm256_sub_ps(_mm256_set1_ps(1.0f), _mm256_mul_ps(k, k));
  const __m256 non_positive = _mm256_cmp_ps(z, _mm256_setzero_ps(), _CMP_LE_OQ);
  return _mm256_blendv_ps(v, _mm256_sub_ps(_mm256_setzero_ps(), v), non_positive);
}

// One field of two records as eight lanes, the first record low.
TROVEX_AVX2 inline __m256 pair(const SegmentQuad& a, const SegmentQuad& b,
                               const std::array<float, 4> SegmentQuad::*field) {
  // The intrinsic takes its high half first, hence b before a.
  return _mm256_set_m128(_mm_loadu_ps((b.*field).data()), _mm_loadu_ps((a.*field).data()));
}

}  // namespace

TROVEX_AVX2 std::array<float, 4> continuous_idct32_avx2(const DequantizedSpline& coefficients, float t) {
  // Term i uses the angle i * (t + 0.5) * pi / 32. At t = 15.5 term 1 is at a quarter turn and
  // adds almost nothing.
  const __m256 tt = _mm256_set1_ps(t + 0.5f);
  alignas(32) float cosines[32];
  for (int i = 0; i < 32; i += 8) {
    _mm256_store_ps(cosines + i, cos8(_mm256_mul_ps(_mm256_load_ps(kCosineSteps + i), tt)));
  }
  __m128 out = _mm_setzero_ps();
  // Terms are added in index order, one weight for four values at a time; another grouping could
  // change the last bits.
  for (int i = 0; i < 32; ++i) {
    out = _mm_add_ps(out, _mm_mul_ps(_mm_loadu_ps(coefficients.c[i].data()), _mm_set1_ps(cosines[i])));
  }
  std::array<float, 4> r;
  _mm_storeu_ps(r.data(), out);
  return r;
}

TROVEX_AVX2 void draw_spline_segment_row_avx2(const SplineSegment& segment, uint64_t x_start, float* row_x,
                                              float* row_y, float* row_b, size_t n, float dy, float scale) {
  const float dy2 = dy * dy;
  const __m256 vdy2 = _mm256_set1_ps(dy2);
  const __m256 cx = _mm256_set1_ps(segment.center_x);
  const __m256 inv = _mm256_set1_ps(segment.inv_sigma);
  const __m256 half_step = _mm256_set1_ps(0.35355338f);
  const __m256 vscale = _mm256_set1_ps(scale);
  const __m256 c0 = _mm256_set1_ps(segment.color[0]);
  const __m256 c1 = _mm256_set1_ps(segment.color[1]);
  const __m256 c2 = _mm256_set1_ps(segment.color[2]);
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    alignas(32) float xs[8];
    // Converts the exact integer column for each lane, so large columns do not gather error from
    // float steps.
    for (int l = 0; l < 8; ++l) xs[l] = static_cast<float>(x_start + k + l);
    const __m256 dx = _mm256_sub_ps(_mm256_load_ps(xs), cx);
    // Half the distance from the sample to the centre: dx = 3 and dy = 4 give 2.5.
    const __m256 d = _mm256_mul_ps(_mm256_set1_ps(0.5f), _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), vdy2)));
    // The difference between erf on either side of d is greatest at the centre and fades with
    // distance. It is squared below before scaling.
    const __m256 v = _mm256_sub_ps(erf8(_mm256_mul_ps(_mm256_add_ps(d, half_step), inv)),
                                   erf8(_mm256_mul_ps(_mm256_sub_ps(d, half_step), inv)));
    const __m256 p = _mm256_mul_ps(vscale, _mm256_mul_ps(v, v));
    _mm256_storeu_ps(row_x + k, _mm256_add_ps(_mm256_loadu_ps(row_x + k), _mm256_mul_ps(c0, p)));
    _mm256_storeu_ps(row_y + k, _mm256_add_ps(_mm256_loadu_ps(row_y + k), _mm256_mul_ps(c1, p)));
    _mm256_storeu_ps(row_b + k, _mm256_add_ps(_mm256_loadu_ps(row_b + k), _mm256_mul_ps(c2, p)));
  }
  // The column moves along with the row pointers: for n = 19 the baseline draws the last three
  // samples from x_start + 16.
  if (k < n) draw_spline_segment_row_baseline(segment, x_start + k, row_x + k, row_y + k, row_b + k, n - k, dy, scale);
}

// Projects the point onto each segment, limits the projection to the segment's ends, and keeps the
// smallest squared distance. A record holds four segments, so one step covers eight. With no
// records the result is infinity.
TROVEX_AVX2 float min_segment_distance_sq_avx2(const SegmentQuad* records, size_t count, float px, float py) {
  if (count == 0) return std::numeric_limits<float>::infinity();
  const __m256 vpx = _mm256_set1_ps(px), vpy = _mm256_set1_ps(py);
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), tiny = _mm256_set1_ps(1e-12f);
  __m256 best = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  for (size_t r = 0; r < count; r += 2) {
    const SegmentQuad& a = records[r];
    const SegmentQuad& b = records[r + 1 < count ? r + 1 : r];  // an odd last record is taken twice
    const __m256 ax = pair(a, b, &SegmentQuad::ax), ay = pair(a, b, &SegmentQuad::ay);
    const __m256 dx = pair(a, b, &SegmentQuad::dx), dy = pair(a, b, &SegmentQuad::dy);
    const __m256 len_sq = pair(a, b, &SegmentQuad::len_sq);
    // For a segment from (0, 0) along (4, 0) and the point (6, 3), t is 24 / 16 = 1.5, limited to
    // 1; the nearest point is (4, 0) and the squared distance 4 + 9 = 13.
    __m256 t = _mm256_div_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(vpx, ax), dx),
                                           _mm256_mul_ps(_mm256_sub_ps(vpy, ay), dy)),
                             len_sq);
    // The operand order matters: max returns its second operand when t is NaN, so 0 / 0 becomes 0.
    t = _mm256_min_ps(_mm256_max_ps(t, zero), one);
    // A segment of almost no length is measured from its start point.
    t = _mm256_and_ps(t, _mm256_cmp_ps(len_sq, tiny, _CMP_GT_OQ));
    const __m256 ex = _mm256_sub_ps(vpx, _mm256_add_ps(ax, _mm256_mul_ps(dx, t)));
    const __m256 ey = _mm256_sub_ps(vpy, _mm256_add_ps(ay, _mm256_mul_ps(dy, t)));
    const __m256 d = _mm256_add_ps(_mm256_mul_ps(ex, ex), _mm256_mul_ps(ey, ey));
    best = _mm256_min_ps(d, best);  // a NaN distance keeps `best`
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, best);
  float m = lanes[0];
  for (int l = 1; l < 8; ++l) {
    if (lanes[l] < m) m = lanes[l];
  }
  return m;
}

// Updates the rows in place wherever this sigma responds more strongly than what they hold, so
// strength must be initialised before the first call and a tie keeps the earlier scale.
TROVEX_AVX2 void ridge_response_update_avx2(const RidgeRows& r, size_t n, float sigma) {
  const float s2f = sigma * sigma;
  const __m256 s2 = _mm256_set1_ps(s2f), vsigma = _mm256_set1_ps(sigma), half = _mm256_set1_ps(0.5f);
  const __m256 sign = _mm256_set1_ps(-0.0f), zero = _mm256_setzero_ps(), tiny = _mm256_set1_ps(1e-12f);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 lxx = _mm256_loadu_ps(r.lxx + i), lyy = _mm256_loadu_ps(r.lyy + i), lxy = _mm256_loadu_ps(r.lxy + i);
    const __m256 m = _mm256_mul_ps(_mm256_add_ps(lxx, lyy), half);
    const __m256 d = _mm256_mul_ps(_mm256_sub_ps(lxx, lyy), half);
    const __m256 t = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(d, d), _mm256_mul_ps(lxy, lxy)));
    const __m256 plus = _mm256_add_ps(m, t), minus = _mm256_sub_ps(m, t);
    // plus and minus are the eigenvalues of the matrix of second derivatives. a takes the one of
    // larger magnitude and b the other; a tie takes minus. With lxx = -4 and the others 0, a = -4
    // and b = 0.
    const __m256 plus_dominant = _mm256_cmp_ps(_mm256_andnot_ps(sign, plus), _mm256_andnot_ps(sign, minus), _CMP_GT_OQ);
    const __m256 a = _mm256_blendv_ps(minus, plus, plus_dominant);
    const __m256 b = _mm256_blendv_ps(plus, minus, plus_dominant);
    const __m256 abs_a = _mm256_andnot_ps(sign, a);
    // Strong curvature in both directions is not a ridge: a = -4 with b = -3 gives 4 - 4.5, which
    // is raised to 0.
    const __m256 excess = _mm256_sub_ps(abs_a, _mm256_mul_ps(_mm256_set1_ps(1.5f), _mm256_andnot_ps(sign, b)));
    const __m256 response = _mm256_mul_ps(s2, _mm256_max_ps(excess, zero));
    // Not-greater-or-equal is also true for unordered operands, so a NaN strength gets replaced.
    const __m256 raise = _mm256_cmp_ps(_mm256_loadu_ps(r.strength + i), response, _CMP_NGE_UQ);
    const __m256 lx = _mm256_loadu_ps(r.lx + i), ly = _mm256_loadu_ps(r.ly + i);
    const __m256 grad = _mm256_mul_ps(_mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(lx, lx), _mm256_mul_ps(ly, ly))), vsigma);
    // Rejects samples where the slope outweighs the curvature: sigma 2, gradient 7 and |a| = 3
    // compare 14 with 12.
    const __m256 edge = _mm256_cmp_ps(grad, _mm256_mul_ps(s2, abs_a), _CMP_GT_OQ);
    const int write = _mm256_movemask_ps(_mm256_andnot_ps(edge, raise));
    if (write == 0) continue;
    // (lxy, a - lxx) is an eigenvector for a. When both parts vanish it has no direction, and (1,
    // 0) is used.
    const __m256 ey = _mm256_sub_ps(a, lxx);
    const __m256 c = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(lxy, lxy), _mm256_mul_ps(ey, ey)));
    const __m256 degenerate = _mm256_cmp_ps(c, tiny, _CMP_LT_OQ);
    const __m256 nx = _mm256_blendv_ps(_mm256_div_ps(lxy, c), _mm256_set1_ps(1.0f), degenerate);
    const __m256 ny = _mm256_blendv_ps(_mm256_div_ps(ey, c), zero, degenerate);
    // One Newton step along the normal to where the slope is zero: slope 1 and a = -4 give 0.25.
    __m256 off = _mm256_div_ps(_mm256_xor_ps(sign, _mm256_add_ps(_mm256_mul_ps(lx, nx), _mm256_mul_ps(ly, ny))), a);
    // The negated compares send a NaN to -0.75. The reset for a tiny curvature must follow both
    // limits so that it ends at 0.
    off = _mm256_blendv_ps(off, _mm256_set1_ps(-0.75f), _mm256_cmp_ps(off, _mm256_set1_ps(-0.75f), _CMP_NGT_UQ));
    off = _mm256_blendv_ps(off, _mm256_set1_ps(0.75f), _mm256_cmp_ps(off, _mm256_set1_ps(0.75f), _CMP_NLT_UQ));
    off = _mm256_blendv_ps(off, zero, _mm256_cmp_ps(abs_a, tiny, _CMP_LT_OQ));
    alignas(32) float v_resp[8], v_nx[8], v_ny[8], v_off[8], v_a[8];
    _mm256_store_ps(v_resp, response);
    _mm256_store_ps(v_nx, nx);
    _mm256_store_ps(v_ny, ny);
    _mm256_store_ps(v_off, off);
    _mm256_store_ps(v_a, a);
    for (int l = 0; l < 8; ++l) {
      // Lanes that are not selected keep the values from earlier calls in all six output rows.
      if ((write >> l & 1) == 0) continue;
      r.strength[i + l] = v_resp[l];
      r.normal_x[i + l] = v_nx[l];
      r.normal_y[i + l] = v_ny[l];
      r.scale[i + l] = sigma;
      r.polarity[i + l] = v_a[l] > 0.0f ? -1 : 1;
      r.offset[i + l] = v_off[l];
    }
  }
  if (i < n) {
    // The initialisers are positional, so they must follow the field order of RidgeRows, and all
    // pointers move by the same i.
    const RidgeRows tail{r.lxx + i, r.lyy + i, r.lxy + i, r.lx + i, r.ly + i, r.strength + i,
                         r.normal_x + i, r.normal_y + i, r.scale + i, r.polarity + i, r.offset + i};
    ridge_response_update_baseline(tail, n - i, sigma);
  }
}

}  // namespace trovex
