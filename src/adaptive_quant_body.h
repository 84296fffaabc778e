// Body of the adaptive quantiser field, shared by the baseline and the AVX2
// translation units: each compiles it for its own instruction set (internal
// linkage, always inlined), so both forms perform the same operations in the
// same order and give the same bytes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "adaptive_quant.h"
#include "check.h"

namespace trovex {
namespace aq_body {

#define TROVEX_AQ_INLINE inline __attribute__((always_inline))

// Breakpoint, base level, adaptation share.
constexpr float DISTANCE_TABLE[7][3] = {
    {0.5f, 0.636493f, 0.26565f}, {1.0f, 0.648351f, 0.275459f}, {1.4f, 0.606759f, 0.058287f},
    {1.75f, 0.48f, 0.0f},        {3.0f, 0.48f, 0.0f},          {5.0f, 0.48f, 0.0f},
    {8.0f, 0.48f, 0.0f},
};
constexpr float EROSION_TOTAL = 0.29959705f;

static TROVEX_AQ_INLINE AdaptiveQuantParams params(float d) {
  const float q = 0.8294f / d;
  float base, share;
  if (!(d > DISTANCE_TABLE[0][0])) {
    base = DISTANCE_TABLE[0][1];
    share = DISTANCE_TABLE[0][2];
  } else if (d > DISTANCE_TABLE[6][0]) {
    base = DISTANCE_TABLE[6][1];
    share = DISTANCE_TABLE[6][2];
  } else {
    int k = 1;
    while (DISTANCE_TABLE[k][0] < d) ++k;
    const float b0 = DISTANCE_TABLE[k - 1][0], b1 = DISTANCE_TABLE[k][0];
    const float t = (d - b0) / (b1 - b0);
    base = DISTANCE_TABLE[k - 1][1] + (DISTANCE_TABLE[k][1] - DISTANCE_TABLE[k - 1][1]) * t;
    share = DISTANCE_TABLE[k - 1][2] + (DISTANCE_TABLE[k][2] - DISTANCE_TABLE[k - 1][2]) * t;
  }
  share = std::clamp(share, 0.0f, 1.0f);
  AdaptiveQuantParams p;
  p.mul = q * share;
  p.add = q * base * (1.0f - share);
  const float h = std::min(std::max(1.06836f * d, 0.1f), 0.890398f);
  p.detail_slope = -0.506626f * h;
  const float m = d < 2.0f ? (2.0f - d) * 0.5f : 0.0f;
  const float raw[4] = {0.125f + 0.0f * m, 0.1f - 0.1f * m, 0.09f - 0.09f * m, 0.06f - 0.06f * m};
  const float sum = ((raw[0] + raw[1]) + raw[2]) + raw[3];
  for (int i = 0; i < 4; ++i) p.erosion_weights[i] = raw[i] * (EROSION_TOTAL / sum);
  return p;
}

static TROVEX_AQ_INLINE uint32_t bits_of(float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  return u;
}
static TROVEX_AQ_INLINE float float_of(uint32_t u) {
  float v;
  std::memcpy(&v, &u, 4);
  return v;
}

// log2 of a positive float: exponent plus an odd series in
// z = (m - 1) / (m + 1), m the mantissa scaled into [sqrt 1/2, sqrt 2).
static TROVEX_AQ_INLINE float fast_log2(float v) {
  const uint32_t k = bits_of(v) + 0x4AFB0Du;
  const int32_t e = static_cast<int32_t>(k >> 23) - 127;
  const float m = float_of((k & 0x7FFFFFu) + bits_of(0.70710677f));
  const float z = (m - 1.0f) / (m + 1.0f);
  const float z2 = z * z;
  return static_cast<float>(e) + 2.88539f * z + z2 * z * (0.9617967f + z2 * (0.57707804f + 0.41219857f * z2));
}

// e^v as 2^n times a polynomial of the fraction f = t - n, t = v log2 e,
// n = t rounded to nearest (ties to even).
static TROVEX_AQ_INLINE float fast_exp(float v) {
  const float t = v * 1.442695f;
  if (!(t < 127.0f)) return t != t ? t : INFINITY;
  if (t < -126.0f) return 0.0f;
  const float n = std::nearbyint(t);
  const float f = t - n;
  const float p =
      1.0000001f + f * (0.69314706f + f * (0.24022041f + f * (0.055505678f + f * (0.009678089f + f * 0.001332188f))));
  return p * float_of(static_cast<uint32_t>(static_cast<int32_t>(n) + 127) << 23);
}

struct Reader {
  const XybView& img;
  int64_t xmax, ymax;
  TROVEX_AQ_INLINE float y(int64_t x, int64_t yy) const {
    return img.y[std::clamp<int64_t>(yy, 0, ymax) * static_cast<int64_t>(img.xsize) + std::clamp<int64_t>(x, 0, xmax)];
  }
  TROVEX_AQ_INLINE float x(int64_t x, int64_t yy) const {
    return img.x[std::clamp<int64_t>(yy, 0, ymax) * static_cast<int64_t>(img.xsize) + std::clamp<int64_t>(x, 0, xmax)];
  }
  TROVEX_AQ_INLINE float b(int64_t x, int64_t yy) const {
    return img.b[std::clamp<int64_t>(yy, 0, ymax) * static_cast<int64_t>(img.xsize) + std::clamp<int64_t>(x, 0, xmax)];
  }
};

// The activity of the 4x4 cell whose top-left pixel is (px, py).
static TROVEX_AQ_INLINE float cell_activity(const Reader& r, int64_t px, int64_t py) {
  float total = 0.0f;
  for (int64_t dy = 0; dy < 4; ++dy) {
    float row = 0.0f;
    for (int64_t dx = 0; dx < 4; ++dx) {
      const int64_t x = px + dx, y = py + dy;
      const float p = r.y(x, y);
      const float n = 0.25f * (((r.y(x, y - 1) + r.y(x, y + 1)) + r.y(x - 1, y)) + r.y(x + 1, y));
      const float g = std::max(p + 0.019f, 0.0f);
      const float g2 = g * g;
      const float gain = (157.18648f * g * g2 + 5.4044867f) / (119.90658f * g2 + 0.01f);
      const float d = (p - n) * gain;
      row += std::sqrt(std::min(d * d, 0.2f) * 145487.34f + 27.505836f);
    }
    total += row;
  }
  return total * (1.0f / 16.0f);
}

// The weighted four smallest of the 3x3 neighbourhood of cell (ci, cj),
// neighbours clamped to the tile's cell grid (cw x ch).
static TROVEX_AQ_INLINE float erode_cell(const float* cells, int64_t cw, int64_t ch, int64_t ci, int64_t cj,
                                         const float* w) {
  const int64_t l = std::max<int64_t>(ci - 1, 0), rr = std::min<int64_t>(ci + 1, cw - 1);
  const int64_t u = std::max<int64_t>(cj - 1, 0), dn = std::min<int64_t>(cj + 1, ch - 1);
  auto at = [&](int64_t i, int64_t j) { return cells[j * cw + i]; };
  float m[4] = {at(ci, cj), at(l, cj), at(rr, cj), at(l, u)};
  // Sort the first four.
  for (int i = 1; i < 4; ++i) {
    for (int j = i; j > 0 && m[j] < m[j - 1]; --j) std::swap(m[j], m[j - 1]);
  }
  const float rest[5] = {at(ci, u), at(rr, u), at(l, dn), at(ci, dn), at(rr, dn)};
  for (float v : rest) {
    if (!(v < m[3])) continue;
    int j = 3;
    while (j > 0 && v < m[j - 1]) {
      m[j] = m[j - 1];
      --j;
    }
    m[j] = v;
  }
  return ((w[0] * m[0] + w[1] * m[1]) + w[2] * m[2]) + w[3] * m[3];
}

// Mean gamma ratio of the 8x8 window at (wx, wy): the brightness offset's
// input.
static TROVEX_AQ_INLINE float block_gamma_sum(const Reader& r, int64_t wx, int64_t wy) {
  float sum = 0.0f;
  for (int64_t y = wy; y < wy + 8; ++y) {
    for (int64_t x = wx; x < wx + 8; ++x) {
      const float c = r.y(x, y) + 0.16f;
      const float xv = r.x(x, y);
      const float u1 = std::max(c - xv, 0.0f), u2 = std::max(c + xv, 0.0f);
      const float r1 = (119.90658f * u1 * u1 + 0.01f) / (157.18648f * u1 * (u1 * u1) + 5.4044867f);
      const float r2 = (119.90658f * u2 * u2 + 0.01f) / (157.18648f * u2 * (u2 * u2) + 5.4044867f);
      sum += 0.5f * (r1 + r2);
    }
  }
  return sum;
}

static TROVEX_AQ_INLINE float gamma_offset_of(float gamma_sum, float masking) {
  return masking + 0.119146f * fast_log2(gamma_sum * (1.0f / 64.0f));
}

static TROVEX_AQ_INLINE float block_detail_sum(const Reader& r, int64_t wx, int64_t wy) {
  float s = 0.0f;
  for (int64_t y = wy; y < wy + 8; ++y) {
    for (int64_t x = wx; x < wx + 7; ++x) s += std::min(std::fabs(r.y(x, y) - r.y(x + 1, y)), 0.0206f);
  }
  for (int64_t y = wy; y < wy + 7; ++y) {
    for (int64_t x = wx; x < wx + 8; ++x) s += std::min(std::fabs(r.y(x, y) - r.y(x, y + 1)), 0.0206f);
  }
  return s;
}

static TROVEX_AQ_INLINE float block_blue_sum(const Reader& r, int64_t wx, int64_t wy) {
  float t = 0.0f;
  for (int64_t y = wy; y < wy + 8; ++y) {
    for (int64_t x = wx; x < wx + 8; ++x) {
      const float excess = r.b(x, y) - (r.y(x, y) + 0.003199477f + std::fabs(r.x(x, y)));
      t += std::min(std::max(excess, 0.0f), 0.010474085f);
    }
  }
  return t;
}

static TROVEX_AQ_INLINE float detail_offset_of(float detail_sum, float gamma_offset, float slope) {
  return gamma_offset + (0.655866f + slope * detail_sum);
}

static TROVEX_AQ_INLINE float blue_offset_of(float t, float gamma_offset) {
  const float tp = t >= 0.33517072f ? 0.67034143f - t : t;
  return gamma_offset + 0.127191f * std::min(tp, 0.16196494f);
}

// The three sums of the 8x8 window whose top-left pixel is (wx, wy): the
// gamma sum, the detail sum and the blue sum, each added up term by term in
// the order of block_gamma_sum, block_detail_sum and block_blue_sum.
struct BlockSums {
  float gamma = 0.0f, detail = 0.0f, blue = 0.0f;
};

// No wide block sums: every window through the scalar sums.
struct NoBlockSums {
  TROVEX_AQ_INLINE bool operator()(const Reader&, int64_t, int64_t, BlockSums&) const { return false; }
};

static TROVEX_AQ_INLINE uint8_t field_byte(float f, const AdaptiveQuantParams& p, float inv_quant_step) {
  const float v = (fast_exp(f) * p.mul + p.add) * inv_quant_step + 0.5f;
  if (!(v >= 1.0f)) return 1;  // below 1, or not a number
  if (v >= 255.0f) return 255;
  return static_cast<uint8_t>(static_cast<int32_t>(v));
}

// The activity of the pixel (x, y) of a cell: what cell_activity sums.
// Forms that compute it for several pixels at once perform these
// operations in this order on each lane.
//
// No cell pairs: every cell through cell_activity.
struct NoCellPairs {
  TROVEX_AQ_INLINE bool operator()(const Reader&, int64_t, int64_t, float*) const { return false; }
};

// `cell_pair(r, px, py, out)` may fill the activities of the two cells
// whose top-left pixels are (px, py) and (px + 4, py) into out[0], out[1]
// with cell_activity's bits and return true, or return false.
//
// Only the block rows row0 .. row1 - 1 of the tile are filled (the whole
// tile with row1 = tile.ysize): each row gets the bytes the whole tile's
// computation gives it, its erosion still clamped at the tile's edges, so
// that bands of rows may be filled apart, side by side.
//
// `block_sums(r, wx, wy, out)` may fill the BlockSums of a window with the
// scalar sums' bits and return true, or return false. Each block's
// offset (the smaller of its detail and blue offsets) is left in
// scratch.block_values.
template <class CellPair = NoCellPairs, class WideBlockSums = NoBlockSums>
static TROVEX_AQ_INLINE void compute(AdaptiveQuantScratch& scratch, const XybView& img, QuantField& tile,
                                     uint64_t x0, uint64_t y0, float distance, float inv_quant_step,
                                     uint64_t row0, uint64_t row1, const CellPair& cell_pair = CellPair(),
                                     const WideBlockSums& block_sums = WideBlockSums()) {
  const uint64_t xb = tile.xsize, yb = tile.ysize;
  if (xb == 0 || yb == 0) return;
  TROVEX_CHECK(row0 <= row1 && row1 <= yb, "block rows inside the tile");
  if (row0 == row1) return;
  TROVEX_CHECK(tile.data.size() >= xb * yb, "a tile's bytes cover its blocks");
  if (x0 >= img.xsize || y0 >= img.ysize || img.xsize == 0 || img.ysize == 0) {
    std::fill(tile.data.begin() + row0 * xb, tile.data.begin() + row1 * xb, uint8_t{1});
    return;
  }
  const AdaptiveQuantParams p = params(distance);
  const Reader r{img, static_cast<int64_t>(img.xsize) - 1, static_cast<int64_t>(img.ysize) - 1};
  const int64_t cw = static_cast<int64_t>(2 * xb), ch = static_cast<int64_t>(2 * yb);
  if (scratch.cell_values.size() < 4 * xb * yb) scratch.cell_values.resize(4 * xb * yb, 0.0f);
  if (scratch.block_values.size() < xb * yb) scratch.block_values.resize(xb * yb, 0.0f);
  float* cells = scratch.cell_values.data();
  float* blocks = scratch.block_values.data();
  // The cell rows the erosion of block rows row0 .. row1 - 1 reads.
  const int64_t cell_first = std::max<int64_t>(2 * static_cast<int64_t>(row0) - 1, 0);
  const int64_t cell_end = std::min<int64_t>(2 * static_cast<int64_t>(row1) + 1, ch);
  for (int64_t cj = cell_first; cj < cell_end; ++cj) {
    for (int64_t ci = 0; ci < cw;) {
      const int64_t px = static_cast<int64_t>(x0) + 4 * ci, py = static_cast<int64_t>(y0) + 4 * cj;
      if (ci + 1 < cw && cell_pair(r, px, py, &cells[cj * cw + ci])) {
        ci += 2;
        continue;
      }
      cells[cj * cw + ci] = cell_activity(r, px, py);
      ++ci;
    }
  }
  for (uint64_t j = row0; j < row1; ++j) {
    for (uint64_t i = 0; i < xb; ++i) {
      const int64_t ci = 2 * static_cast<int64_t>(i), cj = 2 * static_cast<int64_t>(j);
      const float e00 = erode_cell(cells, cw, ch, ci, cj, p.erosion_weights);
      const float e10 = erode_cell(cells, cw, ch, ci + 1, cj, p.erosion_weights);
      const float e01 = erode_cell(cells, cw, ch, ci, cj + 1, p.erosion_weights);
      const float e11 = erode_cell(cells, cw, ch, ci + 1, cj + 1, p.erosion_weights);
      blocks[j * xb + i] = ((e00 + e10) + e01) + e11;
    }
  }
  const int64_t wx_max = std::max<int64_t>(static_cast<int64_t>(img.xsize) - 8, 0);
  const int64_t wy_max = std::max<int64_t>(static_cast<int64_t>(img.ysize) - 8, 0);
  for (uint64_t j = row0; j < row1; ++j) {
    const uint64_t py = y0 + 8 * j;
    uint8_t* row = &tile.data[j * xb];
    if (py >= img.ysize) {
      std::fill_n(row, xb, uint8_t{1});
      continue;
    }
    for (uint64_t i = 0; i < xb; ++i) {
      const uint64_t px = x0 + 8 * i;
      if (px >= img.xsize) {
        row[i] = 1;
        continue;
      }
      const int64_t wx = std::min(static_cast<int64_t>(px), wx_max);
      const int64_t wy = std::min(static_cast<int64_t>(py), wy_max);
      const float v = std::max(1.07267f * blocks[j * xb + i], 0.001f);
      const float v2 = v * v;
      const float masking =
          ((17.350365f / (v + 302.5959f) + 6.794325f / (v2 + 3.7179635f)) + 9.470874f / (v2 + 0.92949086f)) -
          0.699765f;
      BlockSums sums;
      if (!block_sums(r, wx, wy, sums)) {
        sums.gamma = block_gamma_sum(r, wx, wy);
        sums.detail = block_detail_sum(r, wx, wy);
        sums.blue = block_blue_sum(r, wx, wy);
      }
      const float a = gamma_offset_of(sums.gamma, masking);
      const float h = detail_offset_of(sums.detail, a, p.detail_slope);
      const float bl = blue_offset_of(sums.blue, a);
      const float offset = std::min(h, bl);
      blocks[j * xb + i] = offset;
      row[i] = field_byte(offset, p, inv_quant_step);
    }
  }
}

static TROVEX_AQ_INLINE RegionStats region_stats(const XybView& img, uint64_t x0, uint64_t y0, uint64_t width,
                                                 uint64_t height) {
  RegionStats s;
  if (width == 0 || height == 0) return s;
  const size_t stride = img.xsize;
  for (uint64_t y = y0; y < y0 + height; ++y) {
    for (uint64_t x = x0; x < x0 + width; ++x) {
      const size_t i = y * stride + x;
      s.chroma_level += std::fabs(img.b[i] - img.y[i]) + std::fabs(img.x[i]);
    }
  }
  if (width >= 2) {
    for (uint64_t y = y0; y < y0 + height; ++y) {
      for (uint64_t x = x0; x + 1 < x0 + width; ++x) {
        const size_t i = y * stride + x;
        s.chroma_gradient += std::fabs(img.x[i + 1] - img.x[i]) +
                             std::fabs((img.b[i + 1] - img.y[i + 1]) - (img.b[i] - img.y[i]));
        s.luma_gradient += std::fabs(img.y[i + 1] - img.y[i]);
      }
    }
    s.pair_count = (width - 1) * height;
  }
  if (height >= 2) {
    for (uint64_t y = y0; y + 1 < y0 + height; ++y) {
      for (uint64_t x = x0; x < x0 + width; ++x) {
        const size_t i = y * stride + x, k = i + stride;
        s.chroma_gradient +=
            std::fabs(img.x[k] - img.x[i]) + std::fabs((img.b[k] - img.y[k]) - (img.b[i] - img.y[i]));
        s.luma_gradient += std::fabs(img.y[k] - img.y[i]);
      }
    }
    s.pair_count += width * (height - 1);
  }
  return s;
}

}  // namespace aq_body
}  // namespace trovex
