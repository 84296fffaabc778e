// Bodies of the block cost kernels, shared by the baseline and the AVX2
// translation units. Each unit instantiates them with its own lane type
// (declared there in an anonymous namespace: eight floats as two SSE vectors
// or one AVX2 vector) and compiles them for its own instruction set;
// floating-point contraction is off for the whole build, so both forms
// perform the same operations in the same order and give identical bits.
//
// A lane type L provides V (eight floats), load/store, splat, add, sub, mul,
// div, max, abs, copysign, trunc, the comparisons ge, gt and ne (all-ones
// lanes where true), select(mask, a, b), any(mask), mask_bits(mask) (lane k
// as bit k) and total(v), the lanes added as lane_total adds them.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "check.h"
#include "image.h"
#include "inflated_cost.h"

namespace trovex::cost_bodies {

// ---------------------------------------------------------------------------
// Quantisation error

// One coefficient: its level (0 when |u| is below the threshold or u is not
// a number; halves round away from zero) and its error.
template <class L>
inline float quantize_one(float coeff, float inv, float scale, float threshold, float bias_magnitude,
                          float numerator, float* error) {
  const float step = inv * scale;
  const float u = coeff * step;
  float q = 0.0f;
  if (std::fabs(u) >= threshold) q = std::trunc(u + std::copysign(0.49999997f, u));
  const float magnitude = std::fabs(q);
  float dq = 0.0f;
  if (magnitude >= 1.125f) {
    dq = q - numerator / q;
  } else if (q != 0.0f) {
    dq = std::copysign(bias_magnitude, q);
  }
  *error = (u - dq) / step;
  return q;
}

// The same for eight coefficients side by side, each lane with its own
// threshold. The lane type's truncation is exact (the baseline's through the
// integer conversion below 2^23; above, the sum is already whole). Only the
// sign of a zero level can differ from quantize_one or between the forms,
// and a zero level is never used.
//
// Returns the lanes whose level is nonzero, lane k as bit k; the levels of
// the other lanes may be left unwritten.
template <class L>
inline uint32_t quantize_lanes(const float* coeff, const float* inv, float scale, typename L::V threshold,
                               float bias_magnitude, float numerator, float* error, float* levels) {
  using V = typename L::V;
  const V step = L::mul(L::load(inv), L::splat(scale));
  const V u = L::mul(L::load(coeff), step);
  const V quantized = L::ge(L::abs(u), threshold);
  if (!L::any(quantized)) {
    // No lane reaches its threshold (most groups away from the lowest
    // frequencies): every level is zero and every error is u over the step
    // (u less a zero dequantised value is u, -0 included).
    L::store(error, L::div(u, step));
    return 0;
  }
  const V rounded = L::trunc(L::add(u, L::copysign(L::splat(0.49999997f), u)));
  const V q = L::select(quantized, rounded, L::splat(0.0f));
  const V magnitude = L::abs(q);
  const V one = L::copysign(L::splat(bias_magnitude), q);
  const V nonzero = L::ne(q, L::splat(0.0f));
  const V big = L::ge(magnitude, L::splat(1.125f));
  V dq = L::select(nonzero, one, L::splat(0.0f));
  // The division for levels of 2 and more only where there are any (most
  // groups away from the lowest frequencies hold none).
  if (L::any(big)) dq = L::select(big, L::sub(q, L::div(L::splat(numerator), q)), dq);
  L::store(error, L::div(L::sub(u, dq), step));
  L::store(levels, q);
  return L::mask_bits(nonzero);
}

template <class L>
inline uint32_t quantize_eight(const float* coeff, const float* inv, float scale, float threshold,
                               float bias_magnitude, float numerator, float* error, float* levels) {
  return quantize_lanes<L>(coeff, inv, scale, L::splat(threshold), bias_magnitude, numerator, error, levels);
}

// quantize_eight across a column split: lanes from column `split` on (the
// group's first column is `first`) take `right`, the others `left`.
template <class L>
inline uint32_t quantize_eight_split(const float* coeff, const float* inv, float scale, size_t first, size_t split,
                                     float left, float right, float bias_magnitude, float numerator, float* error,
                                     float* levels) {
  using V = typename L::V;
  static constexpr float LANE[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  const V column = L::add(L::splat(static_cast<float>(first)), L::load(LANE));
  const V threshold = L::select(L::ge(column, L::splat(static_cast<float>(split))), L::splat(right), L::splat(left));
  return quantize_lanes<L>(coeff, inv, scale, threshold, bias_magnitude, numerator, error, levels);
}

template <class L, bool RATE>
float quantization_error(std::span<const float> coeff, std::span<const float> inv, const float* thresholds,
                         size_t columns, float scale, float bias, float numerator, size_t rows, size_t column_split,
                         size_t corner_width, size_t corner_height, std::span<float> coeff_error,
                         const float* log2_table, std::span<const uint32_t> scan_pos) {
  size_t n;
  if (__builtin_mul_overflow(rows, columns, &n)) fatal("coefficient size overflow");
  TROVEX_CHECK(coeff.size() >= n && inv.size() >= n && coeff_error.size() >= n,
               "assertion failed: coeff.len() >= n && inv.len() >= n && coeff_error.len() >= n");
  if constexpr (RATE) {
    TROVEX_CHECK(scan_pos.size() >= n, "assertion failed: !COMPUTE_RATE || scan_pos.len() >= n");
  }
  TROVEX_CHECK(columns != 0, "chunk size must be non-zero");
  const float bias_magnitude = std::fabs(bias);
  uint32_t count = 0, last = 0;
  float log_sum = 0.0f;
  // The nonzero levels of a group in column order (most groups hold none).
  const auto take_levels = [&](uint32_t nonzero, const float* levels, size_t base) {
    while (nonzero != 0) {
      const size_t k = static_cast<size_t>(__builtin_ctz(nonzero));
      nonzero &= nonzero - 1;
      const float magnitude = std::fabs(levels[k]);
      ++count;
      log_sum += magnitude < 1024.0f ? log2_table[static_cast<uint32_t>(magnitude)] : std::log2(1.0f + magnitude);
      last = std::max(last, scan_pos[base + k]);
    }
  };
  using V = typename L::V;
  constexpr size_t MAX_GROUPS = 32;  // 256 columns
  if (columns % 8 == 0 && columns / 8 <= MAX_GROUPS) {
    // Whole groups of eight: each group's thresholds (both sides of the
    // split where it crosses it) are the same in every row of a half, and
    // the corner's lanes are cleared after the group is quantised.
    const size_t groups = columns / 8;
    V upper[MAX_GROUPS], lower[MAX_GROUPS];
    static constexpr float LANE[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    for (size_t g = 0; g < groups; ++g) {
      const size_t c0 = 8 * g;
      if (c0 + 8 <= column_split || c0 >= column_split) {
        upper[g] = L::splat(c0 >= column_split ? thresholds[1] : thresholds[0]);
        lower[g] = L::splat(c0 >= column_split ? thresholds[3] : thresholds[2]);
      } else {
        const V column = L::add(L::splat(static_cast<float>(c0)), L::load(LANE));
        const V right = L::ge(column, L::splat(static_cast<float>(column_split)));
        upper[g] = L::select(right, L::splat(thresholds[1]), L::splat(thresholds[0]));
        lower[g] = L::select(right, L::splat(thresholds[3]), L::splat(thresholds[2]));
      }
    }
    for (size_t r = 0; r < rows; ++r) {
      const V* t = r >= rows / 2 ? lower : upper;
      const size_t corner_end = r < corner_height ? corner_width : 0;
      for (size_t g = 0, base = r * columns; g < groups; ++g, base += 8) {
        float levels[8];
        [[maybe_unused]] uint32_t nonzero = quantize_lanes<L>(coeff.data() + base, inv.data() + base, scale, t[g],
                                                              bias_magnitude, numerator, coeff_error.data() + base,
                                                              levels);
        for (size_t k = 0; k < 8 && 8 * g + k < corner_end; ++k) {
          coeff_error[base + k] = 0.0f;
          levels[k] = 0.0f;
          nonzero &= ~(uint32_t{1} << k);
        }
        if constexpr (RATE) take_levels(nonzero, levels, base);
      }
    }
  } else {
    for (size_t r = 0; r < rows; ++r) {
      const float* t = thresholds + (r >= rows / 2 ? 2 : 0);
      const size_t corner_end = r < corner_height ? corner_width : 0;
      for (size_t c0 = 0; c0 < columns; c0 += 8) {
        const size_t len = std::min<size_t>(8, columns - c0);
        const size_t base = r * columns + c0;
        float levels[8];
        [[maybe_unused]] uint32_t nonzero = 0;
        // Whole groups of eight on one side of the split and clear of the
        // corner run side by side; the others one by one.
        const bool one_side = c0 + 8 <= column_split || c0 >= column_split;
        if (len == 8 && one_side && c0 >= corner_end) {
          nonzero = quantize_eight<L>(coeff.data() + base, inv.data() + base, scale,
                                      c0 >= column_split ? t[1] : t[0], bias_magnitude, numerator,
                                      coeff_error.data() + base, levels);
        } else if (len == 8) {
          // Eight across the split or touching the corner: each lane takes
          // its side's threshold, and the corner's lanes are cleared
          // afterwards.
          nonzero = quantize_eight_split<L>(coeff.data() + base, inv.data() + base, scale, c0, column_split, t[0],
                                            t[1], bias_magnitude, numerator, coeff_error.data() + base, levels);
          for (size_t k = 0; k < 8 && c0 + k < corner_end; ++k) {
            coeff_error[base + k] = 0.0f;
            levels[k] = 0.0f;
            nonzero &= ~(uint32_t{1} << k);
          }
        } else {
          for (size_t k = 0; k < len; ++k) {
            const size_t c = c0 + k;
            if (c < corner_end) {
              coeff_error[base + k] = 0.0f;
              levels[k] = 0.0f;
              continue;
            }
            levels[k] = quantize_one<L>(coeff[base + k], inv[base + k], scale, c >= column_split ? t[1] : t[0],
                                        bias_magnitude, numerator, &coeff_error[base + k]);
            nonzero |= static_cast<uint32_t>(levels[k] != 0.0f) << k;
          }
        }
        if constexpr (RATE) take_levels(nonzero, levels, base);
      }
    }
  }
  if constexpr (!RATE) {
    return 0.0f;
  } else {
    const float log_count = count < 1024 ? log2_table[count] : std::log2(1.0f + static_cast<float>(count));
    const float bits = (log_sum + 1.6f * static_cast<float>(count)) + 0.4f * log_count;
    float zeros = 0.0f;
    if (count > 0) {
      const int64_t skipped = int64_t{last} + 1 - (int64_t{count} + static_cast<int64_t>(corner_width * corner_height));
      zeros = 0.5f * static_cast<float>(std::max<int64_t>(0, skipped));
    }
    return bits + zeros;
  }
}

// ---------------------------------------------------------------------------
// Pixel error kernels

// The rows run eight samples at a time: the source part copied from the
// plane, the replicated edge after it, then reconstruction = source - error.
template <class L>
void extract_block_pair(const ImagePlane& plane, size_t x0, size_t y0, size_t width, size_t height,
                        std::span<const float> error, std::span<float> original, std::span<float> reconstructed) {
  size_t n;
  if (__builtin_mul_overflow(width, height, &n)) fatal("reconstruction size overflow");
  TROVEX_CHECK(error.size() >= n && original.size() >= n && reconstructed.size() >= n,
               "assertion failed: error.len() >= n && original.len() >= n && reconstructed.len() >= n");
  const size_t xsize = plane.xsize(), ysize = plane.ysize();
  TROVEX_CHECK(xsize != 0 && ysize != 0, "assertion failed: image_width != 0 && image_height != 0");
  TROVEX_CHECK(width != 0, "chunk size must be non-zero");
  const size_t xs = std::min(xsize - 1, x0);
  const size_t k = std::min(xsize - xs, width);
  for (size_t j = 0; j < height; ++j) {
    const size_t yj = y0 + j < y0 ? SIZE_MAX : y0 + j;
    const float* row = plane.f32() + std::min(ysize - 1, yj) * xsize + xs;
    float* o = original.data() + j * width;
    float* r = reconstructed.data() + j * width;
    const float* e = error.data() + j * width;
    size_t c = 0;
    for (; c + 8 <= k; c += 8) {
      const typename L::V v = L::load(row + c);
      L::store(o + c, v);
      L::store(r + c, L::sub(v, L::load(e + c)));
    }
    for (; c < k; ++c) {
      o[c] = row[c];
      r[c] = row[c] - e[c];
    }
    const float edge = row[xsize - 1 - xs];
    for (; c < width; ++c) {
      o[c] = edge;
      r[c] = edge - e[c];
    }
  }
}

// Eight running sums, one per column position k (the terms of columns
// c = k mod 8), added up in a fixed order at the end: the loops over k run
// in vectors, and every form adds the same numbers in the same order.
template <class Tag>
inline float lane_total(const float* partial) {
  return ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
         ((partial[4] + partial[5]) + (partial[6] + partial[7]));
}

// (1 - SSIM) x N of one window of w x h samples (w <= 8), rows `stride` apart.
template <class Tag>
float window_dissimilarity(const float* x, const float* y, size_t stride, size_t w, size_t h) {
  const float count = static_cast<float>(w * h);
  const float x0 = x[0], y0 = y[0];
  float sx[8] = {}, sy[8] = {};
  for (size_t r = 0; r < h; ++r) {
    for (size_t c = 0; c < w; ++c) {
      sx[c] += x[r * stride + c] - x0;
      sy[c] += y[r * stride + c] - y0;
    }
  }
  const float mx = x0 + lane_total<Tag>(sx) / count, my = y0 + lane_total<Tag>(sy) / count;
  float vx[8] = {}, vy[8] = {}, cxy[8] = {};
  for (size_t r = 0; r < h; ++r) {
    for (size_t c = 0; c < w; ++c) {
      const float dx = x[r * stride + c] - mx, dy = y[r * stride + c] - my;
      vx[c] += dx * dx;
      vy[c] += dy * dy;
      cxy[c] += dx * dy;
    }
  }
  const float var_x = lane_total<Tag>(vx) / count, var_y = lane_total<Tag>(vy) / count;
  const float cov = lane_total<Tag>(cxy) / count;
  constexpr float C1 = 0.0001f, C2 = 0.0009f;
  const float ssim = ((2.0f * mx * my + C1) * (2.0f * cov + C2)) / ((mx * mx + my * my + C1) * (var_x + var_y + C2));
  return (1.0f - ssim) * count;
}

// The same for a whole 8 x 8 window, a row per vector: each lane adds the
// very terms that running sum c above adds, in the same order.
template <class L>
float window_dissimilarity_8(const float* x, const float* y, size_t stride) {
  using V = typename L::V;
  const float x0 = x[0], y0 = y[0];
  const V vx0 = L::splat(x0), vy0 = L::splat(y0);
  V sx = L::splat(0.0f), sy = L::splat(0.0f);
  for (size_t r = 0; r < 8; ++r) {
    sx = L::add(sx, L::sub(L::load(x + r * stride), vx0));
    sy = L::add(sy, L::sub(L::load(y + r * stride), vy0));
  }
  const float count = 64.0f;
  const float mx = x0 + L::total(sx) / count, my = y0 + L::total(sy) / count;
  const V vmx = L::splat(mx), vmy = L::splat(my);
  V vx = L::splat(0.0f), vy = L::splat(0.0f), cxy = L::splat(0.0f);
  for (size_t r = 0; r < 8; ++r) {
    const V dx = L::sub(L::load(x + r * stride), vmx), dy = L::sub(L::load(y + r * stride), vmy);
    vx = L::add(vx, L::mul(dx, dx));
    vy = L::add(vy, L::mul(dy, dy));
    cxy = L::add(cxy, L::mul(dx, dy));
  }
  const float var_x = L::total(vx) / count, var_y = L::total(vy) / count;
  const float cov = L::total(cxy) / count;
  constexpr float C1 = 0.0001f, C2 = 0.0009f;
  const float ssim = ((2.0f * mx * my + C1) * (2.0f * cov + C2)) / ((mx * mx + my * my + C1) * (var_x + var_y + C2));
  return (1.0f - ssim) * count;
}

template <class L>
float block_ssim_error(std::span<const float> orig, std::span<const float> recon, size_t width, size_t height) {
  size_t n;
  if (__builtin_mul_overflow(width, height, &n)) fatal("SSIM dimensions overflow");
  TROVEX_CHECK(width != 0 && height != 0, "assertion failed: width != 0 && height != 0");
  TROVEX_CHECK(width % 8 == 0 && height % 8 == 0,
               "assertion failed: width.is_multiple_of(8) && height.is_multiple_of(8)");
  TROVEX_CHECK(orig.size() >= n && recon.size() >= n, "assertion failed: orig.len() >= n && recon.len() >= n");
  float sum = 0.0f;
  for (size_t y = 0; y < height; y += 8) {
    for (size_t x = 0; x < width; x += 8) {
      sum += window_dissimilarity_8<L>(orig.data() + y * width + x, recon.data() + y * width + x, width);
    }
  }
  return sum;
}

// The same dissimilarity with the source read in place (rows `stride`
// apart) and the reconstruction formed as source - error on the way (rows
// `error_stride` apart): the subtraction extract_block_pair makes, so the
// windows see the very samples an extracted pair holds. The source's mean
// and variance come from source_window_stats (they do not depend on the
// error, so a block priced at several quantiser values measures them once).
template <class L>
void source_window_stats_8(const float* x, size_t stride, float* mean, float* variance) {
  using V = typename L::V;
  const float x0 = x[0];
  const V vx0 = L::splat(x0);
  V sx = L::splat(0.0f);
  for (size_t r = 0; r < 8; ++r) sx = L::add(sx, L::sub(L::load(x + r * stride), vx0));
  const float count = 64.0f;
  const float mx = x0 + L::total(sx) / count;
  const V vmx = L::splat(mx);
  V vx = L::splat(0.0f);
  for (size_t r = 0; r < 8; ++r) {
    const V dx = L::sub(L::load(x + r * stride), vmx);
    vx = L::add(vx, L::mul(dx, dx));
  }
  *mean = mx;
  *variance = L::total(vx) / count;
}

template <class L>
float window_dissimilarity_source_8(const float* x, size_t stride, const float* e, size_t error_stride, float mx,
                                    float var_x) {
  using V = typename L::V;
  const float y0 = x[0] - e[0];
  const V vy0 = L::splat(y0);
  V sy = L::splat(0.0f);
  for (size_t r = 0; r < 8; ++r) {
    const V y = L::sub(L::load(x + r * stride), L::load(e + r * error_stride));
    sy = L::add(sy, L::sub(y, vy0));
  }
  const float count = 64.0f;
  const float my = y0 + L::total(sy) / count;
  const V vmx = L::splat(mx), vmy = L::splat(my);
  V vy = L::splat(0.0f), cxy = L::splat(0.0f);
  for (size_t r = 0; r < 8; ++r) {
    const V xr = L::load(x + r * stride);
    const V dx = L::sub(xr, vmx), dy = L::sub(L::sub(xr, L::load(e + r * error_stride)), vmy);
    vy = L::add(vy, L::mul(dy, dy));
    cxy = L::add(cxy, L::mul(dx, dy));
  }
  const float var_y = L::total(vy) / count;
  const float cov = L::total(cxy) / count;
  constexpr float C1 = 0.0001f, C2 = 0.0009f;
  const float ssim = ((2.0f * mx * my + C1) * (2.0f * cov + C2)) / ((mx * mx + my * my + C1) * (var_x + var_y + C2));
  return (1.0f - ssim) * count;
}

// The checks of a block read in place: width x height inside the plane,
// both nonzero multiples of 8.
inline const float* source_block(const ImagePlane& plane, size_t x0, size_t y0, size_t width, size_t height) {
  TROVEX_CHECK(width != 0 && height != 0 && width % 8 == 0 && height % 8 == 0,
               "source block: width and height nonzero multiples of 8");
  TROVEX_CHECK(x0 <= plane.xsize() && width <= plane.xsize() - x0 && y0 <= plane.ysize() &&
                   height <= plane.ysize() - y0,
               "source block: inside the plane");
  return plane.f32() + y0 * plane.xsize() + x0;
}

template <class L>
void source_window_stats(const ImagePlane& plane, size_t x0, size_t y0, size_t width, size_t height,
                         std::span<float> stats) {
  const float* source = source_block(plane, x0, y0, width, height);
  TROVEX_CHECK(stats.size() >= width * height / 32, "source window statistics: two floats per window");
  const size_t stride = plane.xsize();
  float* out = stats.data();
  for (size_t y = 0; y < height; y += 8) {
    for (size_t x = 0; x < width; x += 8, out += 2) {
      source_window_stats_8<L>(source + y * stride + x, stride, out, out + 1);
    }
  }
}

template <class L>
float source_ssim_error(const ImagePlane& plane, size_t x0, size_t y0, std::span<const float> error, size_t width,
                        size_t height, std::span<const float> stats) {
  const float* source = source_block(plane, x0, y0, width, height);
  TROVEX_CHECK(error.size() >= width * height && stats.size() >= width * height / 32,
               "assertion failed: error.len() >= n && stats.len() >= n / 32");
  const size_t stride = plane.xsize();
  const float* s = stats.data();
  float sum = 0.0f;
  for (size_t y = 0; y < height; y += 8) {
    for (size_t x = 0; x < width; x += 8, s += 2) {
      sum += window_dissimilarity_source_8<L>(source + y * stride + x, stride, error.data() + y * width + x, width,
                                              s[0], s[1]);
    }
  }
  return sum;
}

// Lane k adds the squared differences of the columns x = k mod 8 (of the
// left sample for the horizontal ones), row by row.
template <class L>
float gradient_energy(const float* e, size_t stride, size_t width, size_t height) {
  using V = typename L::V;
  if (width == 0 || height == 0) return 0.0f;
  static constexpr float LANE[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  const V first_seven = L::gt(L::splat(7.0f), L::load(LANE));
  float horizontal[8] = {}, vertical[8] = {};
  for (size_t y = 0; y < height; ++y) {
    const float* row = e + y * stride;
    V acc = L::load(horizontal);
    size_t x = 0;
    for (; x + 8 < width; x += 8) {
      const V d = L::sub(L::load(row + x + 1), L::load(row + x));
      acc = L::add(acc, L::mul(d, d));
    }
    if (x + 8 == width && y + 1 < height) {
      // A last group of eight with a row after it: its eighth difference
      // reads past the row (inside the buffer, as a row follows) and adds
      // zero instead, as the one-by-one tail leaves that lane alone (the
      // sums are never -0, so adding +0 keeps them).
      const V d = L::sub(L::load(row + x + 1), L::load(row + x));
      L::store(horizontal, L::add(acc, L::select(first_seven, L::mul(d, d), L::splat(0.0f))));
      continue;
    }
    L::store(horizontal, acc);
    for (size_t k = 0; x + k + 1 < width; ++k) {
      const float d = row[x + k + 1] - row[x + k];
      horizontal[k] += d * d;
    }
  }
  for (size_t y = 0; y + 1 < height; ++y) {
    const float* row = e + y * stride;
    V acc = L::load(vertical);
    size_t x = 0;
    for (; x + 8 <= width; x += 8) {
      const V d = L::sub(L::load(row + stride + x), L::load(row + x));
      acc = L::add(acc, L::mul(d, d));
    }
    L::store(vertical, acc);
    for (size_t k = 0; x + k < width; ++k) {
      const float d = row[stride + x + k] - row[x + k];
      vertical[k] += d * d;
    }
  }
  return lane_total<L>(horizontal) + lane_total<L>(vertical);
}

template <class L>
float error_gradient_energy(std::span<const float> error, size_t width, size_t height) {
  size_t n;
  if (__builtin_mul_overflow(width, height, &n)) fatal("gradient plane size overflow");
  TROVEX_CHECK(error.size() >= n, "assertion failed: error.len() >= n");
  return gradient_energy<L>(error.data(), width, width, height);
}

static inline float masked_excess(float de, float dor, float floor) {
  const float t = std::fabs(de) + -0.5f * std::fabs(dor) - floor;
  return t > 0.0f ? t * t : 0.0f;
}

template <class L>
typename L::V masked_excess_lanes(typename L::V de, typename L::V dor, float floor) {
  const typename L::V t = L::sub(L::add(L::abs(de), L::mul(L::splat(-0.5f), L::abs(dor))), L::splat(floor));
  return L::select(L::gt(t, L::splat(0.0f)), L::mul(t, t), L::splat(0.0f));
}

// Per 4x4 cell the largest horizontal and vertical excess, summed over the
// cells in raster order. The column maxima of a row of cells are gathered
// first (maxima do not depend on their order; a missing neighbour reads the
// sample itself, which gives no excess), then each cell takes the largest of
// its columns.
// (The source's rows may lie apart from the error's: `source_stride`.)
template <class L>
float masked_cells(const float* e, const float* o, size_t stride, size_t source_stride, size_t width, size_t height,
                   float floor) {
  using V = typename L::V;
  constexpr size_t SPAN = 64;
  float sum = 0.0f;
  for (size_t cy = 0; cy < height; cy += 4) {
    const size_t y_end = std::min(cy + 4, height);
    for (size_t x0 = 0; x0 < width; x0 += SPAN) {
      const size_t span = std::min(SPAN, width - x0);
      float most_h[SPAN] = {}, most_v[SPAN] = {};
      for (size_t y = cy; y < y_end; ++y) {
        const bool last = y + 1 >= height;
        const size_t down = last ? 0 : stride, source_down = last ? 0 : source_stride;
        const float* er = e + y * stride + x0;
        const float* orow = o + y * source_stride + x0;
        size_t k = 0;
        // Eight columns at once while all of them have a right neighbour.
        for (; k + 8 <= span && x0 + k + 8 < width; k += 8) {
          const V e0 = L::load(er + k), o0 = L::load(orow + k);
          const V h = masked_excess_lanes<L>(L::sub(L::load(er + k + 1), e0), L::sub(L::load(orow + k + 1), o0), floor);
          const V v = masked_excess_lanes<L>(L::sub(L::load(er + k + down), e0),
                                             L::sub(L::load(orow + k + source_down), o0), floor);
          L::store(most_h + k, L::max(L::load(most_h + k), h));
          L::store(most_v + k, L::max(L::load(most_v + k), v));
        }
        for (; k < span; ++k) {
          const size_t right = x0 + k + 1 < width ? 1 : 0;
          const float h = masked_excess(er[k + right] - er[k], orow[k + right] - orow[k], floor);
          const float v = masked_excess(er[k + down] - er[k], orow[k + source_down] - orow[k], floor);
          most_h[k] = std::max(most_h[k], h);
          most_v[k] = std::max(most_v[k], v);
        }
      }
      for (size_t c = 0; c < span; c += 4) {
        float h = 0.0f, v = 0.0f;
        for (size_t k = c; k < std::min(c + 4, span); ++k) {
          h = std::max(h, most_h[k]);
          v = std::max(v, most_v[k]);
        }
        sum += h + v;
      }
    }
  }
  return sum;
}

static inline void check_floor(float floor) {
  TROVEX_CHECK(std::isfinite(floor) && floor >= 0.0f, "assertion failed: floor.is_finite() && floor >= 0.0");
}

template <class L>
float masked_gradient_error(std::span<const float> error, std::span<const float> original, size_t width,
                            size_t height, float floor) {
  size_t n;
  if (__builtin_mul_overflow(width, height, &n)) fatal("gradient plane size overflow");
  TROVEX_CHECK(error.size() >= n && original.size() >= n,
               "assertion failed: error.len() >= n && original.len() >= n");
  check_floor(floor);
  return masked_cells<L>(error.data(), original.data(), width, width, width, height, floor);
}

// The same with the source read in place from its plane.
template <class L>
float source_masked_gradient_error(const ImagePlane& plane, size_t x0, size_t y0, std::span<const float> error,
                                   size_t width, size_t height, float floor) {
  const float* source = source_block(plane, x0, y0, width, height);
  TROVEX_CHECK(error.size() >= width * height, "assertion failed: error.len() >= n");
  check_floor(floor);
  return masked_cells<L>(error.data(), source, width, plane.xsize(), width, height, floor);
}

template <class Tag>
void scaled_add(std::span<const float> a, std::span<const float> b, std::span<float> out, float factor) {
  const size_t n = std::min({a.size(), b.size(), out.size()});
  for (size_t i = 0; i < n; ++i) out[i] = a[i] + factor * b[i];
}

// ---------------------------------------------------------------------------
// Colour-edge region error

// Cube root of x >= 0: a bit estimate and two Halley steps.
template <class Tag>
float cube_root(float x) {
  if (x == 0.0f) return 0.0f;
  uint32_t bits;
  std::memcpy(&bits, &x, 4);
  bits = bits / 3 + 709958130u;
  float t;
  std::memcpy(&t, &bits, 4);
  for (int i = 0; i < 2; ++i) {
    const float t3 = t * t * t;
    t = t * (t3 + 2.0f * x) / (2.0f * t3 + x);
  }
  return t;
}

template <class Tag>
std::array<float, 3> oklab(float X, float Y, float B, const float* m) {
  auto mix = [](float v) {
    const float s = v + 0.1559542f;
    return s * s * s - 0.0037930734f;
  };
  const float p0 = mix(X + Y), p1 = mix(Y - X), p2 = mix(B);
  const float r = m[0] * p0 + m[1] * p1 + m[2] * p2;
  const float g = m[3] * p0 + m[4] * p1 + m[5] * p2;
  const float b = m[6] * p0 + m[7] * p1 + m[8] * p2;
  const float l = std::max(0.0f, 0.41222146f * r + 0.53633255f * g + 0.051445995f * b);
  const float mm = std::max(0.0f, 0.2119035f * r + 0.6806995f * g + 0.10739696f * b);
  const float s = std::max(0.0f, 0.08830246f * r + 0.28171885f * g + 0.6299787f * b);
  const float l1 = cube_root<Tag>(l), m1 = cube_root<Tag>(mm), s1 = cube_root<Tag>(s);
  return {0.21045426f * l1 + 0.7936178f * m1 + -0.004072047f * s1,
          1.9779985f * l1 + -2.4285922f * m1 + 0.4505937f * s1,
          0.025904037f * l1 + 0.78277177f * m1 + -0.80867577f * s1};
}

static inline float clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

template <class Tag>
float region_error(const Image3& opsin, size_t x0, size_t y0, size_t stride, size_t width, size_t height,
                   const std::array<std::span<const float>, 3>& errors, const float* matrices) {
  TROVEX_CHECK(width <= stride, "assertion failed: width <= stride");
  if (width == 0 || height == 0) return 0.0f;
  const ImagePlane& px = opsin.plane(0);
  const ImagePlane& py = opsin.plane(1);
  const ImagePlane& pb = opsin.plane(2);
  const size_t xsize = px.xsize(), ysize = px.ysize();
  TROVEX_CHECK(xsize != 0 && ysize != 0, "index out of bounds: the colour-edge planes are empty");
  for (size_t c = 0; c < 3; ++c) {
    TROVEX_CHECK(opsin.plane(c).size() >= xsize * ysize, "range end index out of range for slice");
    TROVEX_CHECK(errors[c].size() >= stride * (height - 1) + width, "range end index out of range for slice");
  }
  const float* m = matrices + 9;
  auto at = [&](const ImagePlane& p, size_t x, size_t y) { return p.f32()[y * xsize + x]; };
  float sum = 0.0f;
  for (size_t j = 0; j < height; ++j) {
    const size_t y = std::min(ysize - 1, y0 + j);
    for (size_t i = 0; i < width; ++i) {
      const size_t x = std::min(xsize - 1, x0 + i);
      const float X = at(px, x, y), Y = at(py, x, y), B = at(pb, x, y), D = B - Y;
      float f = 0.0f;
      if (i + 1 < width && x + 1 < xsize) {
        f = std::fabs(at(px, x + 1, y) - X) + std::fabs((at(pb, x + 1, y) - at(py, x + 1, y)) - D);
      }
      if (j + 1 < height && y + 1 < ysize) {
        const float v = std::fabs(at(px, x, y + 1) - X) + std::fabs((at(pb, x, y + 1) - at(py, x, y + 1)) - D);
        if (v > f) f = v;
      }
      const float edge_w = clamp01((f - 0.006f) * 33.333336f);
      if (edge_w == 0.0f) continue;
      const size_t e = j * stride + i;
      const auto src = oklab<Tag>(X, Y, B, m);
      const auto rec = oklab<Tag>(X - errors[0][e], Y - errors[1][e], B - errors[2][e], m);
      const float ao = src[1], bo = src[2], ar = rec[1], br = rec[2];
      const float chroma = std::sqrt(ao * ao + bo * bo);
      const float radial = std::max(0.0f, ((ao - ar) * ao + (bo - br) * bo) / std::max(chroma, 0.0001f));
      const float turn = (br * ao - ar * bo) / (chroma + 0.0001f);
      const float chroma_w = clamp01((chroma - 0.03f) * 8.333334f);
      const float light_w = clamp01((src[0] - 0.35f - std::min(bo, 0.0f)) * 2.5f);
      sum += (radial * radial + 0.75f * turn * turn) * edge_w * light_w * chroma_w;
    }
  }
  return sum;
}

// The colour conversion of region_error for eight pixels: the same
// operations in the same order, lane by lane.
template <class L>
typename L::V cube_root_lanes(typename L::V x) {
  using V = typename L::V;
  V t = L::cube_root_estimate(x);
  for (int i = 0; i < 2; ++i) {
    const V t3 = L::mul(L::mul(t, t), t);
    t = L::div(L::mul(t, L::add(t3, L::mul(L::splat(2.0f), x))), L::add(L::mul(L::splat(2.0f), t3), x));
  }
  return L::select(L::ne(x, L::splat(0.0f)), t, L::splat(0.0f));
}

// (Helpers as templates rather than lambdas: they must be compiled for the
// lane type's instruction set.)
template <class L>
typename L::V mix_lanes(typename L::V v) {
  const typename L::V s = L::add(v, L::splat(0.1559542f));
  return L::sub(L::mul(L::mul(s, s), s), L::splat(0.0037930734f));
}

template <class L>
typename L::V dot_lanes(float a, typename L::V p, float b, typename L::V q, float c, typename L::V w) {
  return L::add(L::add(L::mul(L::splat(a), p), L::mul(L::splat(b), q)), L::mul(L::splat(c), w));
}

template <class L>
typename L::V non_negative_lanes(typename L::V v) {
  return L::select(L::gt(v, L::splat(0.0f)), v, L::splat(0.0f));
}

template <class L>
std::array<typename L::V, 3> oklab_lanes(typename L::V X, typename L::V Y, typename L::V B, const float* m) {
  using V = typename L::V;
  constexpr auto mix = &mix_lanes<L>;
  constexpr auto dot = &dot_lanes<L>;
  constexpr auto non_negative = &non_negative_lanes<L>;
  const V p0 = mix(L::add(X, Y)), p1 = mix(L::sub(Y, X)), p2 = mix(B);
  const V r = dot(m[0], p0, m[1], p1, m[2], p2);
  const V g = dot(m[3], p0, m[4], p1, m[5], p2);
  const V b = dot(m[6], p0, m[7], p1, m[8], p2);
  const V l = non_negative(dot(0.41222146f, r, 0.53633255f, g, 0.051445995f, b));
  const V mm = non_negative(dot(0.2119035f, r, 0.6806995f, g, 0.10739696f, b));
  const V sv = non_negative(dot(0.08830246f, r, 0.28171885f, g, 0.6299787f, b));
  const V l1 = cube_root_lanes<L>(l), m1 = cube_root_lanes<L>(mm), s1 = cube_root_lanes<L>(sv);
  return {dot(0.21045426f, l1, 0.7936178f, m1, -0.004072047f, s1), dot(1.9779985f, l1, -2.4285922f, m1, 0.4505937f, s1),
          dot(0.025904037f, l1, 0.78277177f, m1, -0.80867577f, s1)};
}

template <class L>
typename L::V clamp01_lanes(typename L::V v) {
  return L::select(L::gt(v, L::splat(0.0f)), L::select(L::lt(v, L::splat(1.0f)), v, L::splat(1.0f)), L::splat(0.0f));
}

// The row form: whole blocks inside the image whose width is a multiple of
// eight, eight pixels at a time; anything else goes to the scalar kernel.
// Inside the block the right neighbour of the last column and the lower
// neighbour of the last row are the pixel itself (no difference), which
// gives the scalar kernel's edge strength; the pixel terms are added in the
// scalar kernel's order, so both give the same bits.
template <class L>
float region_error_rows(const Image3& opsin, size_t x0, size_t y0, size_t width, size_t height,
                        const std::array<std::span<const float>, 3>& errors, const float* matrices) {
  using V = typename L::V;
  const size_t xsize = opsin.plane(0).xsize(), ysize = opsin.plane(0).ysize();
  const bool whole = width != 0 && height != 0 && x0 + width >= x0 && y0 + height >= y0 && width % 8 == 0 &&
                     x0 + width <= xsize && y0 + height <= ysize;
  if (!whole) return inflated_region_error(opsin, x0, y0, width, width, height, errors, matrices);
  for (size_t c = 0; c < 3; ++c) {
    TROVEX_CHECK(opsin.plane(c).size() >= xsize * ysize, "range end index out of range for slice");
    TROVEX_CHECK(errors[c].size() >= width * height, "range end index out of range for slice");
  }
  const float* m = matrices + 9;
  const float* planes[3] = {opsin.plane(0).f32(), opsin.plane(1).f32(), opsin.plane(2).f32()};
  float sum = 0.0f;
  for (size_t j = 0; j < height; ++j) {
    const size_t y = y0 + j, below = j + 1 < height ? y + 1 : y;
    for (size_t i0 = 0; i0 < width; i0 += 8) {
      V here[3], right[3], down[3];
      for (size_t c = 0; c < 3; ++c) {
        const float* row = planes[c] + y * xsize + x0 + i0;
        here[c] = L::load(row);
        down[c] = L::load(planes[c] + below * xsize + x0 + i0);
        if (i0 + 8 < width) {
          right[c] = L::load(row + 1);
        } else {
          float shifted[8];
          for (size_t k = 0; k < 7; ++k) shifted[k] = row[k + 1];
          shifted[7] = row[7];
          right[c] = L::load(shifted);
        }
      }
      const V d = L::sub(here[2], here[1]);
      const V h = L::add(L::abs(L::sub(right[0], here[0])), L::abs(L::sub(L::sub(right[2], right[1]), d)));
      const V v = L::add(L::abs(L::sub(down[0], here[0])), L::abs(L::sub(L::sub(down[2], down[1]), d)));
      const V f = L::select(L::gt(v, h), v, h);
      const V edge_w = clamp01_lanes<L>(L::mul(L::sub(f, L::splat(0.006f)), L::splat(33.333336f)));
      float weights[8];
      L::store(weights, edge_w);
      bool any = false;
      for (float w : weights) any |= w != 0.0f;
      if (!any) continue;
      const size_t e = j * width + i0;
      const auto src = oklab_lanes<L>(here[0], here[1], here[2], m);
      const auto rec = oklab_lanes<L>(L::sub(here[0], L::load(errors[0].data() + e)),
                                      L::sub(here[1], L::load(errors[1].data() + e)),
                                      L::sub(here[2], L::load(errors[2].data() + e)), m);
      const V ao = src[1], bo = src[2], ar = rec[1], br = rec[2];
      const V chroma = L::sqrt(L::add(L::mul(ao, ao), L::mul(bo, bo)));
      const V floor_c = L::select(L::lt(chroma, L::splat(0.0001f)), L::splat(0.0001f), chroma);
      const V along = L::div(L::add(L::mul(L::sub(ao, ar), ao), L::mul(L::sub(bo, br), bo)), floor_c);
      const V radial = L::select(L::gt(along, L::splat(0.0f)), along, L::splat(0.0f));
      const V turn = L::div(L::sub(L::mul(br, ao), L::mul(ar, bo)), L::add(chroma, L::splat(0.0001f)));
      const V chroma_w = clamp01_lanes<L>(L::mul(L::sub(chroma, L::splat(0.03f)), L::splat(8.333334f)));
      const V bluish = L::select(L::gt(bo, L::splat(0.0f)), L::splat(0.0f), bo);
      const V light_w =
          clamp01_lanes<L>(L::mul(L::sub(L::sub(src[0], L::splat(0.35f)), bluish), L::splat(2.5f)));
      const V core = L::add(L::mul(radial, radial), L::mul(L::mul(L::splat(0.75f), turn), turn));
      const V term = L::mul(L::mul(L::mul(core, edge_w), light_w), chroma_w);
      float terms[8];
      L::store(terms, L::select(L::ne(edge_w, L::splat(0.0f)), term, L::splat(0.0f)));
      for (size_t k = 0; k < 8; ++k) {
        if (weights[k] != 0.0f) sum += terms[k];
      }
    }
  }
  return sum;
}

}  // namespace trovex::cost_bodies
