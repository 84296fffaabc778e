// AVX2 forms of the adaptive quantiser field and the region sums. The field
// is the shared body compiled for AVX2 and FMA: it performs the baseline's
// operations in the baseline's order (no fused multiply-adds are formed), so
// the field's bytes never depend on the processor.
#include <immintrin.h>

#include "adaptive_quant_body.h"

namespace trovex {

namespace {

#define TROVEX_AVX2_FMA __attribute__((target("avx2,fma")))

// Two cells side by side whose reads (one pixel around the 8x4 pixels) all
// lie inside the image: the eight pixel terms of each row at once, with the
// scalar form's operations on every lane (no fused multiply-adds), then
// summed in its order.
struct WideCellPair {
  TROVEX_AVX2_FMA bool operator()(const aq_body::Reader& r, int64_t px, int64_t py, float* out) const {
    if (px < 1 || py < 1 || px + 8 > r.xmax || py + 4 > r.ymax) return false;
    const int64_t stride = static_cast<int64_t>(r.img.xsize);
    const __m256 zero = _mm256_setzero_ps();
    alignas(32) float terms[4][8];
    for (int64_t dy = 0; dy < 4; ++dy) {
      const float* c = r.img.y + (py + dy) * stride + px;
      const __m256 p = _mm256_loadu_ps(c);
      const __m256 up = _mm256_loadu_ps(c - stride), down = _mm256_loadu_ps(c + stride);
      const __m256 left = _mm256_loadu_ps(c - 1), right = _mm256_loadu_ps(c + 1);
      const __m256 n = _mm256_mul_ps(_mm256_set1_ps(0.25f),
                                     _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(up, down), left), right));
      // std::max(v, 0): v unless v < 0 (NaN and -0 kept).
      const __m256 g = _mm256_max_ps(zero, _mm256_add_ps(p, _mm256_set1_ps(0.019f)));
      const __m256 g2 = _mm256_mul_ps(g, g);
      const __m256 gain =
          _mm256_div_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(157.18648f), g), g2),
                                      _mm256_set1_ps(5.4044867f)),
                        _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(119.90658f), g2), _mm256_set1_ps(0.01f)));
      const __m256 d = _mm256_mul_ps(_mm256_sub_ps(p, n), gain);
      // std::min(d * d, 0.2f): 0.2 only where 0.2 < d * d.
      const __m256 capped = _mm256_min_ps(_mm256_set1_ps(0.2f), _mm256_mul_ps(d, d));
      _mm256_store_ps(terms[dy], _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(capped, _mm256_set1_ps(145487.34f)),
                                                              _mm256_set1_ps(27.505836f))));
    }
    for (int k = 0; k < 2; ++k) {
      float total = 0.0f;
      for (int dy = 0; dy < 4; ++dy) {
        float row = 0.0f;
        for (int dx = 0; dx < 4; ++dx) row += terms[dy][4 * k + dx];
        total += row;
      }
      out[k] = total * (1.0f / 16.0f);
    }
    return true;
  }
};

// The three sums of a window wholly inside the image: every term of a row
// at once, with the scalar form's operations on every lane, then added up
// one by one in its order (three independent chains side by side).
struct WideBlockSums {
  TROVEX_AVX2_FMA bool operator()(const aq_body::Reader& r, int64_t wx, int64_t wy, aq_body::BlockSums& out) const {
    if (wx < 0 || wy < 0 || wx + 8 > r.xmax + 1 || wy + 8 > r.ymax + 1) return false;
    const int64_t stride = static_cast<int64_t>(r.img.xsize);
    const __m256 zero = _mm256_setzero_ps(), sign = _mm256_set1_ps(-0.0f);
    const __m256 detail_cap = _mm256_set1_ps(0.0206f), blue_cap = _mm256_set1_ps(0.010474085f);
    // Lane k takes lane k + 1 (the last lane's value is not used).
    const __m256i next = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7);
    alignas(32) float gamma[8][8], across[8][8], down[8][8], blue[8][8];
    __m256 above = zero;
    for (int64_t dy = 0; dy < 8; ++dy) {
      const int64_t at = (wy + dy) * stride + wx;
      const __m256 yv = _mm256_loadu_ps(r.img.y + at);
      const __m256 xv = _mm256_loadu_ps(r.img.x + at);
      const __m256 bv = _mm256_loadu_ps(r.img.b + at);
      // block_gamma_sum's term.
      const __m256 c = _mm256_add_ps(yv, _mm256_set1_ps(0.16f));
      const __m256 u1 = _mm256_max_ps(zero, _mm256_sub_ps(c, xv));
      const __m256 u2 = _mm256_max_ps(zero, _mm256_add_ps(c, xv));
      const __m256 r1 = _mm256_div_ps(
          _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(119.90658f), u1), u1), _mm256_set1_ps(0.01f)),
          _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(157.18648f), u1), _mm256_mul_ps(u1, u1)),
                        _mm256_set1_ps(5.4044867f)));
      const __m256 r2 = _mm256_div_ps(
          _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(119.90658f), u2), u2), _mm256_set1_ps(0.01f)),
          _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(157.18648f), u2), _mm256_mul_ps(u2, u2)),
                        _mm256_set1_ps(5.4044867f)));
      _mm256_store_ps(gamma[dy], _mm256_mul_ps(_mm256_set1_ps(0.5f), _mm256_add_ps(r1, r2)));
      // block_detail_sum's terms: std::min(v, cap) is cap only where cap < v.
      const __m256 right = _mm256_permutevar8x32_ps(yv, next);
      _mm256_store_ps(across[dy], _mm256_min_ps(detail_cap, _mm256_andnot_ps(sign, _mm256_sub_ps(yv, right))));
      if (dy > 0) {
        _mm256_store_ps(down[dy - 1], _mm256_min_ps(detail_cap, _mm256_andnot_ps(sign, _mm256_sub_ps(above, yv))));
      }
      above = yv;
      // block_blue_sum's term: std::max(v, 0) is v unless v < 0.
      const __m256 excess = _mm256_sub_ps(
          bv, _mm256_add_ps(_mm256_add_ps(yv, _mm256_set1_ps(0.003199477f)), _mm256_andnot_ps(sign, xv)));
      _mm256_store_ps(blue[dy], _mm256_min_ps(blue_cap, _mm256_max_ps(zero, excess)));
    }
    float g = 0.0f, d = 0.0f, b = 0.0f;
    for (int dy = 0; dy < 8; ++dy) {
      for (int dx = 0; dx < 8; ++dx) {
        g += gamma[dy][dx];
        b += blue[dy][dx];
        if (dx < 7) d += across[dy][dx];
      }
    }
    for (int dy = 0; dy < 7; ++dy) {
      for (int dx = 0; dx < 8; ++dx) d += down[dy][dx];
    }
    out.gamma = g;
    out.detail = d;
    out.blue = b;
    return true;
  }
};

}  // namespace

TROVEX_AVX2_FMA void compute_adaptive_quant_field_avx2(AdaptiveQuantScratch& scratch, const XybView& xyb,
                                                       QuantField& tile, uint64_t x0, uint64_t y0, float distance,
                                                       float inv_quant_step) {
  if (tile.data.size() < tile.xsize * tile.ysize) tile.data.resize(tile.xsize * tile.ysize);
  aq_body::compute(scratch, xyb, tile, x0, y0, distance, inv_quant_step, 0, tile.ysize, WideCellPair(),
                   WideBlockSums());
}

TROVEX_AVX2_FMA void compute_adaptive_quant_rows_avx2(AdaptiveQuantScratch& scratch, const XybView& xyb,
                                                      QuantField& tile, uint64_t x0, uint64_t y0, float distance,
                                                      float inv_quant_step, uint64_t row0, uint64_t row1) {
  aq_body::compute(scratch, xyb, tile, x0, y0, distance, inv_quant_step, row0, row1, WideCellPair(),
                   WideBlockSums());
}

namespace {

// Lanes 0 .. n - 1 set.
TROVEX_AVX2_FMA inline __m256i lane_mask(uint64_t n) {
  const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int32_t>(n)), index);
}

TROVEX_AVX2_FMA inline __m256 abs8(__m256 v) {
  return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
}

TROVEX_AVX2_FMA inline __m256 load(const float* p, __m256i mask) { return _mm256_maskload_ps(p, mask); }

TROVEX_AVX2_FMA inline float lane_sum(__m256 v) {
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}

}  // namespace

// Each row of the rectangle is one masked 8-lane segment (lanes beyond the
// width read 0 and add nothing); the sums run lane-wise over the rows and
// the lanes are added at the end, so the last bits can differ from the
// baseline's.
TROVEX_AVX2_FMA RegionStats region_statistics_avx2(const XybView& xyb, uint64_t x0, uint64_t y0, uint64_t width,
                                                   uint64_t height) {
  RegionStats s;
  if (width == 0 || height == 0) return s;
  const size_t stride = xyb.xsize;
  const __m256i all = lane_mask(width), pairs = lane_mask(width - 1);
  __m256 level = _mm256_setzero_ps(), chroma = level, luma = level;
  for (uint64_t y = y0; y < y0 + height; ++y) {
    const size_t i = y * stride + x0;
    const __m256 xv = load(&xyb.x[i], all), yv = load(&xyb.y[i], all), bv = load(&xyb.b[i], all);
    level = _mm256_add_ps(level, _mm256_add_ps(abs8(_mm256_sub_ps(bv, yv)), abs8(xv)));
    if (width >= 2) {
      const __m256 x1 = load(&xyb.x[i + 1], pairs), y1 = load(&xyb.y[i + 1], pairs), b1 = load(&xyb.b[i + 1], pairs);
      const __m256 xa = load(&xyb.x[i], pairs), ya = load(&xyb.y[i], pairs), ba = load(&xyb.b[i], pairs);
      chroma = _mm256_add_ps(chroma, _mm256_add_ps(abs8(_mm256_sub_ps(x1, xa)),
                                                   abs8(_mm256_sub_ps(_mm256_sub_ps(b1, y1), _mm256_sub_ps(ba, ya)))));
      luma = _mm256_add_ps(luma, abs8(_mm256_sub_ps(y1, ya)));
    }
    if (y + 1 < y0 + height) {
      const size_t k = i + stride;
      const __m256 xk = load(&xyb.x[k], all), yk = load(&xyb.y[k], all), bk = load(&xyb.b[k], all);
      chroma = _mm256_add_ps(chroma, _mm256_add_ps(abs8(_mm256_sub_ps(xk, xv)),
                                                   abs8(_mm256_sub_ps(_mm256_sub_ps(bk, yk), _mm256_sub_ps(bv, yv)))));
      luma = _mm256_add_ps(luma, abs8(_mm256_sub_ps(yk, yv)));
    }
  }
  s.chroma_level = lane_sum(level);
  s.chroma_gradient = lane_sum(chroma);
  s.luma_gradient = lane_sum(luma);
  s.pair_count = (width >= 2 ? (width - 1) * height : 0) + width * (height - 1);
  return s;
}

}  // namespace trovex
