// AVX2+FMA forms of the quantise-and-measure kernels and the statistics
// kernels. Both quantise-and-measure variants run eight coefficients per
// vector (thresholds and the lowest-frequency corner as lane masks); the
// others are the shared body compiled for AVX2 and FMA. Sums are kept per lane (lane = column mod
// 8) and added in lane order, and no multiply-add is fused, so both forms
// give the same bits and the chosen shapes never depend on the processor.
#include <immintrin.h>

#include <algorithm>

#include "ac_strategy_body.h"

namespace trovex {

#define TROVEX_AVX2_FMA __attribute__((target("avx2,fma")))

namespace {

// The four sums of the rate variant, one per lane (lane = column mod 8).
struct RateLanes {
  __m256 err, logs, nz;
  __m256i last;
};

// One group of eight coefficients at offset i, with its thresholds t and,
// in the corner rows (kCorner), the lanes counted there.
template <bool kCorner>
TROVEX_AVX2_FMA __attribute__((always_inline)) inline void rate_group(const QuantizeMeasureArgs& a,
                                                                      const uint32_t* scan_pos, size_t i,
                                                                      const __m256* t, const __m256* counted_corner,
                                                                      RateLanes& lanes) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 g = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(a.scale), _mm256_loadu_ps(a.weights + i)),
                                 _mm256_loadu_ps(a.coeffs + i));
  const __m256 ag = _mm256_andnot_ps(sign, g);
  const __m256 keep = _mm256_cmp_ps(ag, *t, _CMP_GE_OQ);
  if (_mm256_movemask_ps(keep) == 0) {
    // Eight zeros below their thresholds (the usual case away from the
    // lowest frequencies): nothing reconstructed, counted or logged; every
    // counted lane's error counts. A group whose kept lanes all round to
    // zero takes the path below, which adds the same error bits.
    const __m256 g2 = _mm256_mul_ps(g, g);
    lanes.err = _mm256_add_ps(lanes.err, kCorner ? _mm256_and_ps(*counted_corner, g2) : g2);
    return;
  }
  const __m256 counted = kCorner ? *counted_corner : _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  const __m256 q = _mm256_and_ps(keep, _mm256_round_ps(g, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  const __m256 aq = _mm256_andnot_ps(sign, q);
  const __m256 nonzero = _mm256_cmp_ps(q, _mm256_setzero_ps(), _CMP_NEQ_OQ);
  const __m256 big = _mm256_sub_ps(q, _mm256_div_ps(_mm256_set1_ps(a.numerator), _mm256_blendv_ps(one, q, nonzero)));
  const __m256 unit = _mm256_or_ps(_mm256_set1_ps(a.one_value), _mm256_and_ps(sign, q));
  const __m256 recon = _mm256_and_ps(
      nonzero, _mm256_blendv_ps(big, unit, _mm256_cmp_ps(aq, _mm256_set1_ps(1.125f), _CMP_LT_OQ)));
  const __m256 d = _mm256_sub_ps(g, recon);
  lanes.err = _mm256_add_ps(lanes.err, _mm256_and_ps(counted, _mm256_mul_ps(d, d)));
  const __m256 take = _mm256_and_ps(counted, nonzero);
  lanes.nz = _mm256_add_ps(lanes.nz, _mm256_and_ps(take, one));
  // log2(|q| + 1): exponent plus a polynomial of the mantissa.
  const __m256 x = _mm256_add_ps(aq, one);
  const __m256i bits = _mm256_castps_si256(x);
  const __m256 e = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(127)));
  const __m256 m = _mm256_castsi256_ps(
      _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x7FFFFF)), _mm256_set1_epi32(0x3F800000)));
  const __m256 f = _mm256_sub_ps(m, one);
  // Separate multiplies and adds, in the baseline's order, so that both
  // forms give the same bits.
  __m256 p = _mm256_set1_ps(0.020968417f);
  p = _mm256_add_ps(_mm256_set1_ps(-0.09749894f), _mm256_mul_ps(f, p));
  p = _mm256_add_ps(_mm256_set1_ps(0.21719778f), _mm256_mul_ps(f, p));
  p = _mm256_add_ps(_mm256_set1_ps(-0.34008008f), _mm256_mul_ps(f, p));
  p = _mm256_add_ps(_mm256_set1_ps(0.4779001f), _mm256_mul_ps(f, p));
  p = _mm256_add_ps(_mm256_set1_ps(-0.7211792f), _mm256_mul_ps(f, p));
  p = _mm256_add_ps(_mm256_set1_ps(1.4426935f), _mm256_mul_ps(f, p));
  lanes.logs = _mm256_add_ps(lanes.logs, _mm256_and_ps(take, _mm256_add_ps(e, _mm256_mul_ps(f, p))));
  const __m256i sp = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(scan_pos + i));
  lanes.last = _mm256_max_epu32(lanes.last, _mm256_and_si256(sp, _mm256_castps_si256(take)));
}

// The rows at [begin, end) (offsets of row starts), all of them with the
// same thresholds t_row and the same corner: kCorner leaves the lanes out
// that counted_corner clears. kGroups is the number of groups of eight
// columns in a row where it is one of the usual ones (the group loop is
// unrolled and no row pays for its bookkeeping), 0 for any other number.
template <bool kCorner, size_t kGroups>
TROVEX_AVX2_FMA void rate_stretch(const QuantizeMeasureArgs& a, const uint32_t* scan_pos, size_t begin, size_t end,
                                  size_t groups, const __m256* t_row, const __m256* counted_corner,
                                  RateLanes& lanes) {
  RateLanes l = lanes;
  if constexpr (kGroups != 0) {
    for (size_t i = begin; i < end; i += 8 * kGroups) {
#pragma GCC unroll 4
      for (size_t k = 0; k < kGroups; ++k) rate_group<kCorner>(a, scan_pos, i + 8 * k, t_row + k, counted_corner + k, l);
    }
  } else {
    for (size_t i = begin; i < end; i += 8 * groups) {
      for (size_t k = 0; k < groups; ++k) rate_group<kCorner>(a, scan_pos, i + 8 * k, t_row + k, counted_corner + k, l);
    }
  }
  lanes = l;
}

template <size_t kGroups>
TROVEX_AVX2_FMA void rate_rows(const QuantizeMeasureArgs& a, const uint32_t* scan_pos, size_t first, size_t end,
                               bool corner, size_t groups, const __m256* t_row, const __m256* counted_corner,
                               RateLanes& lanes) {
  if (first >= end) return;
  if (corner) {
    rate_stretch<true, kGroups>(a, scan_pos, first * a.width, end * a.width, groups, t_row, counted_corner, lanes);
  } else {
    rate_stretch<false, kGroups>(a, scan_pos, first * a.width, end * a.width, groups, t_row, counted_corner, lanes);
  }
}

// The rows in three stretches, each with one set of thresholds (upper or
// lower half) and in or out of the corner rows throughout; each lane still
// takes its groups in row order.
template <size_t kGroups>
TROVEX_AVX2_FMA void rate_all(const QuantizeMeasureArgs& a, const uint32_t* scan_pos, size_t groups,
                              const __m256* t_upper, const __m256* t_lower, const __m256* counted_corner,
                              RateLanes& lanes) {
  const size_t half_rows = a.rows / 2;
  const size_t corner_rows = std::min(a.llf_rows, a.rows);
  const size_t b1 = std::min(corner_rows, half_rows), b2 = std::max(corner_rows, half_rows);
  const bool middle_lower = corner_rows > half_rows;
  rate_rows<kGroups>(a, scan_pos, 0, b1, true, groups, t_upper, counted_corner, lanes);
  rate_rows<kGroups>(a, scan_pos, b1, b2, middle_lower, groups, middle_lower ? t_lower : t_upper, counted_corner,
                       lanes);
  rate_rows<kGroups>(a, scan_pos, b2, a.rows, false, groups, t_lower, counted_corner, lanes);
}

// The levels variant's group of eight at offset i: the levels (ties away
// from zero) stored, the error and the count of the values rounded to even.
template <bool kCorner>
TROVEX_AVX2_FMA __attribute__((always_inline)) inline void save_group(const QuantizeMeasureArgs& a, int32_t* levels,
                                                                      size_t i, const __m256* t,
                                                                      const __m256* counted_corner, RateLanes& lanes) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 g = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(a.scale), _mm256_loadu_ps(a.weights + i)),
                                 _mm256_loadu_ps(a.coeffs + i));
  const __m256 ag = _mm256_andnot_ps(sign, g);
  const __m256 keep = _mm256_cmp_ps(ag, *t, _CMP_GE_OQ);
  if (_mm256_movemask_ps(keep) == 0) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(levels + i), _mm256_setzero_si256());
    const __m256 g2 = _mm256_mul_ps(g, g);
    lanes.err = _mm256_add_ps(lanes.err, kCorner ? _mm256_and_ps(*counted_corner, g2) : g2);
    return;
  }
  const __m256 counted = kCorner ? *counted_corner : _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  // The stored level: the truncated value, one step further from zero
  // where the fraction is at least a half.
  const __m256 tr = _mm256_round_ps(g, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256 half_up = _mm256_cmp_ps(_mm256_andnot_ps(sign, _mm256_sub_ps(g, tr)), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
  const __m256 adj = _mm256_and_ps(half_up, _mm256_or_ps(one, _mm256_and_ps(sign, g)));
  const __m256i level = _mm256_and_si256(_mm256_castps_si256(_mm256_and_ps(keep, counted)),
                                         _mm256_cvttps_epi32(_mm256_add_ps(tr, adj)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(levels + i), level);
  const __m256 q = _mm256_and_ps(keep, _mm256_round_ps(g, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  const __m256 aq = _mm256_andnot_ps(sign, q);
  const __m256 nonzero = _mm256_cmp_ps(q, _mm256_setzero_ps(), _CMP_NEQ_OQ);
  const __m256 big = _mm256_sub_ps(q, _mm256_div_ps(_mm256_set1_ps(a.numerator), _mm256_blendv_ps(one, q, nonzero)));
  const __m256 unit = _mm256_or_ps(_mm256_andnot_ps(sign, _mm256_set1_ps(a.one_value)), _mm256_and_ps(sign, q));
  const __m256 recon = _mm256_and_ps(
      nonzero, _mm256_blendv_ps(big, unit, _mm256_cmp_ps(aq, _mm256_set1_ps(1.125f), _CMP_LT_OQ)));
  const __m256 d = _mm256_sub_ps(g, recon);
  lanes.err = _mm256_add_ps(lanes.err, _mm256_and_ps(counted, _mm256_mul_ps(d, d)));
  lanes.nz = _mm256_add_ps(lanes.nz, _mm256_and_ps(_mm256_and_ps(counted, nonzero), one));
}

// The levels variant's rows, in the same three stretches as the rate
// variant's (rate_stretch, rate_rows, rate_all): kept apart so that the
// rate variant's code stays as it is.
template <bool kCorner, size_t kGroups>
TROVEX_AVX2_FMA void save_stretch(const QuantizeMeasureArgs& a, int32_t* levels, size_t begin, size_t end,
                                  size_t groups, const __m256* t_row, const __m256* counted_corner,
                                  RateLanes& lanes) {
  RateLanes l = lanes;
  if constexpr (kGroups != 0) {
    for (size_t i = begin; i < end; i += 8 * kGroups) {
#pragma GCC unroll 4
      for (size_t k = 0; k < kGroups; ++k) save_group<kCorner>(a, levels, i + 8 * k, t_row + k, counted_corner + k, l);
    }
  } else {
    for (size_t i = begin; i < end; i += 8 * groups) {
      for (size_t k = 0; k < groups; ++k) save_group<kCorner>(a, levels, i + 8 * k, t_row + k, counted_corner + k, l);
    }
  }
  lanes = l;
}

template <size_t kGroups>
TROVEX_AVX2_FMA void save_rows(const QuantizeMeasureArgs& a, int32_t* levels, size_t first, size_t end, bool corner,
                               size_t groups, const __m256* t_row, const __m256* counted_corner, RateLanes& lanes) {
  if (first >= end) return;
  if (corner) {
    save_stretch<true, kGroups>(a, levels, first * a.width, end * a.width, groups, t_row, counted_corner, lanes);
  } else {
    save_stretch<false, kGroups>(a, levels, first * a.width, end * a.width, groups, t_row, counted_corner, lanes);
  }
}

template <size_t kGroups>
TROVEX_AVX2_FMA void save_all(const QuantizeMeasureArgs& a, int32_t* levels, size_t groups, const __m256* t_upper,
                              const __m256* t_lower, const __m256* counted_corner, RateLanes& lanes) {
  const size_t half_rows = a.rows / 2;
  const size_t corner_rows = std::min(a.llf_rows, a.rows);
  const size_t b1 = std::min(corner_rows, half_rows), b2 = std::max(corner_rows, half_rows);
  const bool middle_lower = corner_rows > half_rows;
  save_rows<kGroups>(a, levels, 0, b1, true, groups, t_upper, counted_corner, lanes);
  save_rows<kGroups>(a, levels, b1, b2, middle_lower, groups, middle_lower ? t_lower : t_upper, counted_corner,
                     lanes);
  save_rows<kGroups>(a, levels, b2, a.rows, false, groups, t_lower, counted_corner, lanes);
}

// The lane masks of each group of eight columns, the same in every row:
// the thresholds of the upper and lower half, and the columns counted in
// the rows of the lowest-frequency corner (all of them in the others).
constexpr size_t MAX_LANE_GROUPS = 32;  // 256 columns
TROVEX_AVX2_FMA inline void lane_masks(const QuantizeMeasureArgs& a, size_t groups, __m256* t_upper, __m256* t_lower,
                                       __m256* counted_corner) {
  TROVEX_CHECK(groups <= MAX_LANE_GROUPS, "a transform of at most 256 columns");
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (size_t k = 0; k < groups; ++k) {
    const __m256i column = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(8 * k)), lane);
    const __m256 right =
        _mm256_castsi256_ps(_mm256_cmpgt_epi32(column, _mm256_set1_epi32(static_cast<int32_t>(a.split) - 1)));
    t_upper[k] = _mm256_blendv_ps(_mm256_set1_ps(a.thresholds[0]), _mm256_set1_ps(a.thresholds[1]), right);
    t_lower[k] = _mm256_blendv_ps(_mm256_set1_ps(a.thresholds[2]), _mm256_set1_ps(a.thresholds[3]), right);
    counted_corner[k] = _mm256_castsi256_ps(
        _mm256_cmpgt_epi32(column, _mm256_set1_epi32(static_cast<int32_t>(a.llf_cols) - 1)));
  }
}

}  // namespace

TROVEX_AVX2_FMA QuantizeMeasureResult quantize_compute_rate_avx2(const QuantizeMeasureArgs& a,
                                                                 const uint32_t* scan_pos, size_t scan_len) {
  if (a.width == 0 || a.width % 8 != 0) {
    return ac_strategy_body::quantize_measure<false>(a, nullptr, 0, scan_pos, scan_len);
  }
  const size_t n = a.width * a.rows;
  TROVEX_CHECK(a.coeffs_len >= n && a.weights_len >= n,
               "assertion failed: coeff.len() >= n && inv_matrix.len() >= n");
  TROVEX_CHECK(scan_len >= n,
               "assertion failed: if SAVE_LEVELS { levels.len() >= n } else { scan_pos.len() >= n }");
  const size_t groups = a.width / 8;
  __m256 t_upper[MAX_LANE_GROUPS], t_lower[MAX_LANE_GROUPS], counted_corner[MAX_LANE_GROUPS];
  lane_masks(a, groups, t_upper, t_lower, counted_corner);
  RateLanes lanes{_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_si256()};
  switch (groups) {
    case 1: rate_all<1>(a, scan_pos, groups, t_upper, t_lower, counted_corner, lanes); break;
    case 2: rate_all<2>(a, scan_pos, groups, t_upper, t_lower, counted_corner, lanes); break;
    case 4: rate_all<4>(a, scan_pos, groups, t_upper, t_lower, counted_corner, lanes); break;
    default: rate_all<0>(a, scan_pos, groups, t_upper, t_lower, counted_corner, lanes); break;
  }
  alignas(32) float e8[8], l8[8], n8[8];
  alignas(32) uint32_t s8[8];
  _mm256_store_ps(e8, lanes.err);
  _mm256_store_ps(l8, lanes.logs);
  _mm256_store_ps(n8, lanes.nz);
  _mm256_store_si256(reinterpret_cast<__m256i*>(s8), lanes.last);
  QuantizeMeasureResult out;
  for (size_t l = 0; l < 8; ++l) {
    out.squared_error += e8[l];
    out.log_sum += l8[l];
    out.nonzeros += static_cast<int64_t>(n8[l]);
    if (s8[l] > out.last_position) out.last_position = s8[l];
  }
  return out;
}

TROVEX_AVX2_FMA QuantizeMeasureResult quantize_save_levels_avx2(const QuantizeMeasureArgs& a, int32_t* levels,
                                                                size_t levels_len) {
  if (a.width == 0 || a.width % 8 != 0) {
    return ac_strategy_body::quantize_measure<true>(a, levels, levels_len, nullptr, 0);
  }
  const size_t n = a.width * a.rows;
  TROVEX_CHECK(a.coeffs_len >= n && a.weights_len >= n,
               "assertion failed: coeff.len() >= n && inv_matrix.len() >= n");
  TROVEX_CHECK(levels_len >= n,
               "assertion failed: if SAVE_LEVELS { levels.len() >= n } else { scan_pos.len() >= n }");
  const size_t groups = a.width / 8;
  __m256 t_upper[MAX_LANE_GROUPS], t_lower[MAX_LANE_GROUPS], counted_corner[MAX_LANE_GROUPS];
  lane_masks(a, groups, t_upper, t_lower, counted_corner);
  RateLanes lanes{_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_si256()};
  switch (groups) {
    case 1: save_all<1>(a, levels, groups, t_upper, t_lower, counted_corner, lanes); break;
    case 2: save_all<2>(a, levels, groups, t_upper, t_lower, counted_corner, lanes); break;
    case 4: save_all<4>(a, levels, groups, t_upper, t_lower, counted_corner, lanes); break;
    default: save_all<0>(a, levels, groups, t_upper, t_lower, counted_corner, lanes); break;
  }
  alignas(32) float e8[8], n8[8];
  _mm256_store_ps(e8, lanes.err);
  _mm256_store_ps(n8, lanes.nz);
  QuantizeMeasureResult out;
  for (size_t l = 0; l < 8; ++l) {
    out.squared_error += e8[l];
    out.nonzeros += static_cast<int64_t>(n8[l]);
  }
  return out;
}

__attribute__((target("avx2,fma"))) TextureStats region_texture_stats_avx2(const TexturePlanes& planes, size_t x, size_t y, size_t w, size_t h,
                                           float eps) {
  return ac_strategy_body::texture_stats<false>(planes, x, y, w, h, eps);
}

__attribute__((target("avx2,fma"))) TextureStats region_texture_chroma_stats_avx2(const TexturePlanes& planes, size_t x, size_t y, size_t w,
                                                  size_t h, float eps) {
  return ac_strategy_body::texture_stats<true>(planes, x, y, w, h, eps);
}

__attribute__((target("avx2,fma"))) CflBlockFitSums cfl_block_fit_sums_avx2(const float* a, const float* b, const float* c, const float* p,
                                       const float* q) {
  return ac_strategy_body::cfl_fit_sums(a, b, c, p, q);
}

}  // namespace trovex
