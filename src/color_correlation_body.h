// Bodies of the chroma-from-luma and block-statistics kernels, shared by the
// baseline and the AVX2 translation units (internal linkage, always inlined):
// each unit compiles them for its own instruction set.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "check.h"
#include "color_correlation_kernels.h"

namespace trovex {
namespace cfl_body {

// Scalar loops that subtract scaled luma from chroma, prepare and price the data for choosing the
// scale, and measure or soften 8x8 blocks. The product kernels bring luma and chroma to the chroma
// channel's quantisation steps; their output pairs are the p (luma) and q (chroma) that the fit
// sums and candidate costs read. The integer kernels work on quantised levels instead, voting for
// a factor or forming residuals. Nothing is kept between calls: results leave through output rows
// or return values. Float sums run in a fixed order, and regrouping them can change the low bits.
#define TROVEX_CFL_INLINE inline __attribute__((always_inline))

// Round half away from zero.
static TROVEX_CFL_INLINE float round_half_away(float v) {
  // Truncating first keeps the fraction exact. Adding 0.5 before truncating would turn 0.49999997
  // into 1. Here 2.5 gives 3 and -2.5 gives -3.
  const float t = std::trunc(v);
  if (std::fabs(v - t) >= 0.5f) return t + (v < 0.0f ? -1.0f : 1.0f);
  return t;
}

// Float to 32 bits with saturation; NaN gives 0.
static TROVEX_CFL_INLINE int32_t saturate_i32(float v) {
  if (!(v == v)) return 0;
  // Converting an out-of-range float to an integer is undefined in C++, so both ends are caught
  // before the cast. 2^31 is exact as a float, while INT32_MAX is not.
  if (v >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// log2 of a positive float: exponent plus an odd series of the mantissa
// scaled into [sqrt 1/2, sqrt 2).
static TROVEX_CFL_INLINE float series_log2(float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  // The constant is the bits of 1.0 minus the bits of 0.70710677, so the exponent field steps at
  // sqrt 1/2 instead of at 1. For v = 1.5, e becomes 1 and m 0.75, giving 1 + log2(0.75), about
  // 0.585.
  const uint32_t k = u + 0x4AFB0Du;
  const int32_t e = static_cast<int32_t>(k >> 23) - 127;
  const uint32_t mbits = (k & 0x7FFFFFu) + 0x3F3504F3u;  // + bits of 0.70710677
  float m;
  std::memcpy(&m, &mbits, 4);
  // With m in that range |s| stays below about 0.172, which is why four odd terms are enough.
  const float s = (m - 1.0f) / (m + 1.0f);
  const float s2 = s * s;
  return static_cast<float>(e) + 2.88539f * s + s2 * s * (0.9617967f + s2 * (0.57707804f + s2 * 0.41219857f));
}

static TROVEX_CFL_INLINE void apply_cfl(std::span<float> x, std::span<const float> y, std::span<float> b,
                                        const CflFactors& f) {
  TROVEX_CHECK(y.size() == x.size() && b.size() == x.size(), "chroma-from-luma rows have one length");
  const size_t n = x.size();
  for (size_t i = 0; i < n; ++i) {
    x[i] = x[i] - f.fx * y[i];
    b[i] = b[i] - f.fb * y[i];
  }
}

static TROVEX_CFL_INLINE void weighted_products(std::span<float> out_yx, std::span<float> out_x,
                                                std::span<float> out_yb, std::span<float> out_b,
                                                std::span<const float> y, std::span<const float> x,
                                                std::span<const float> b, std::span<const float> wx,
                                                std::span<const float> wb, const CflProductParams& p) {
  const size_t n = y.size();
  TROVEX_CHECK(out_yx.size() == n && out_x.size() == n && out_yb.size() == n && out_b.size() == n &&
                   x.size() == n && b.size() == n && wx.size() == n && wb.size() == n,
               "chroma-from-luma product rows have one length");
  for (size_t i = 0; i < n; ++i) {
    // Float products depend on grouping, so these brackets are part of the result.
    const float mx = (wx[i] * p.quant_multiplier) * p.x_channel_factor;
    const float mb = (wb[i] * p.quant_multiplier) * p.b_channel_factor;
    out_yx[i] = y[i] * mx;
    out_x[i] = (p.x_offset * y[i] + x[i]) * mx;
    out_yb[i] = y[i] * mb;
    out_b[i] = (p.b_offset * y[i] + b[i]) * mb;
  }
}

static TROVEX_CFL_INLINE void dct8_products(float* out_yx, float* out_x, float* out_yb, float* out_b,
                                            const float* y, const float* x, const float* b, const float* wx,
                                            const float* wb, float s) {
  // Starts at 1 to leave out the DC coefficient. Coefficient k lands at k - 1, so each output
  // needs room for 63 values, which the raw pointers can't check.
  for (int k = 1; k < 64; ++k) {
    const float mx = wx[k] * s, mb = wb[k] * s;
    out_yx[k - 1] = y[k] * mx;
    out_x[k - 1] = x[k] * mx;
    out_yb[k - 1] = y[k] * mb;
    out_b[k - 1] = b[k] * mb;
  }
}

static TROVEX_CFL_INLINE CflFitSums fit_sums(std::span<const float> p, std::span<const float> q) {
  const size_t n = std::min(p.size(), q.size());
  CflFitSums s;
  for (size_t i = 0; i < n; ++i) {
    // For these sums, sum_pq / sum_pp is the least-squares factor of q on p; sum_pp is 0 when p is
    // empty or all zero.
    s.sum_pq += p[i] * q[i];
    s.sum_pp += p[i] * p[i];
    s.sum_qq += q[i] * q[i];
    s.sum_abs_q += std::fabs(q[i]);
  }
  return s;
}

// The cost of one value m (chroma in quantisation steps after prediction).
static TROVEX_CFL_INLINE float value_cost(float m, float dw, float lambda, float bias_one, float bias_num) {
  const float r = round_half_away(m);
  const float zero_cost = dw * (m * m);
  if (r == 0.0f) return zero_cost;
  const float ar = std::fabs(r);
  // r is a whole number, so the 1.125 test only separates magnitude 1 from 2 and up. Dividing by r
  // gives the correction the sign of r, so a positive bias_num pulls both signs towards zero.
  const float recon = ar >= 1.125f ? r - bias_num / r : (r < 0.0f ? -bias_one : bias_one);
  const float d = m - recon;
  // For m = 2.3, dw = 1, lambda = 0.5 and bias_num = 0.2, recon is 1.9 and the coded cost 0.16 +
  // 0.5 * 5.5 = 2.91, which beats the zeroing cost of 5.29.
  const float coded = dw * (d * d) + lambda * (4.0f + 1.5f * series_log2(ar));
  return std::min(zero_cost, coded);
}

// The costs of the values of p and q added onto total in index order.
static TROVEX_CFL_INLINE float add_candidate_cost(std::span<const float> p, std::span<const float> q, float factor,
                                                  float dw, float lambda, float bias_one, float bias_num, float total) {
  const size_t n = std::min(p.size(), q.size());
  // Adds straight into the running total. A separate subtotal added at the end could round
  // differently and break agreement between a set taken whole and one taken in pieces.
  for (size_t i = 0; i < n; ++i) total += value_cost(q[i] - factor * p[i], dw, lambda, bias_one, bias_num);
  return total;
}

static TROVEX_CFL_INLINE float candidate_cost(std::span<const float> p, std::span<const float> q, float factor,
                                              float dw, float lambda, float bias_one, float bias_num) {
  return add_candidate_cost(p, q, factor, dw, lambda, bias_one, bias_num, 0.0f);
}

static TROVEX_CFL_INLINE void factor_histogram(std::span<const int32_t> num, std::span<const int32_t> den,
                                               std::span<uint64_t> histogram, float scale) {
  const size_t n = std::min(num.size(), den.size());
  for (size_t i = 0; i < n; ++i) {
    if (den[i] == 0) continue;
    // For num = -30, den = 10 and scale = 0.5, v is -6, so bin 121 gains 10.
    const float v = static_cast<float>(num[i]) / (static_cast<float>(den[i]) * scale);
    const int32_t r = std::clamp(saturate_i32(std::nearbyint(v)), -127, 127);
    const size_t bin = static_cast<size_t>(r + 127);
    TROVEX_CHECK(bin < histogram.size(), "factor bin inside the histogram");
    // Widened before abs because the magnitude of INT32_MIN does not fit in 32 bits.
    histogram[bin] += static_cast<uint64_t>(std::abs(static_cast<int64_t>(den[i])));
  }
}

static TROVEX_CFL_INLINE void gradient_rows(std::span<int32_t> out_a, std::span<int32_t> out_b,
                                            std::span<const int16_t> cur_a, std::span<const int16_t> cur_b,
                                            std::span<const int16_t> prev_a, std::span<const int16_t> prev_b) {
  const size_t n = std::min({out_a.size(), out_b.size(), cur_a.size(), cur_b.size(), prev_a.size(), prev_b.size()});
  if (n == 0) return;
  auto one = [n](std::span<int32_t> out, std::span<const int16_t> cur, std::span<const int16_t> prev) {
    // The first column has no left neighbour, so the sample above is its prediction.
    out[0] = int32_t{cur[0]} - int32_t{prev[0]};
    for (size_t i = 1; i < n; ++i) {
      const int32_t nn = prev[i], w = cur[i - 1], nw = prev[i - 1];
      // With 10 above, 20 to the left and 5 above left, the gradient 25 is clamped to 20; a
      // current sample of 22 leaves 2.
      const int32_t pred = std::clamp(nn + w - nw, std::min(nn, w), std::max(nn, w));
      out[i] = int32_t{cur[i]} - pred;
    }
  };
  one(out_a, cur_a, prev_a);
  one(out_b, cur_b, prev_b);
}

static TROVEX_CFL_INLINE void factor_residual_row(std::span<int32_t> out, std::span<const int16_t> b,
                                                  std::span<const int16_t> y, float s) {
  const size_t n = std::min({out.size(), b.size(), y.size()});
  for (size_t i = 0; i < n; ++i) {
    const int32_t t = saturate_i32(std::nearbyint(static_cast<float>(y[i]) * s));
    // b - t leaves 32 bits when t has saturated: the difference saturates too.
    out[i] = static_cast<int32_t>(std::clamp<int64_t>(static_cast<int64_t>(b[i]) - t, INT32_MIN, INT32_MAX));
  }
}

static TROVEX_CFL_INLINE void shrink_block(float* block, float t) {
  // Written as a negation so that a NaN threshold also leaves the block alone.
  if (!(t > 0.0f)) return;
  for (int i = 0; i < 64; ++i) {
    // Row plus column up to 2 picks the six lowest coefficients, DC included.
    if ((i >> 3) + (i & 7) <= 2) continue;
    const float c = block[i];
    const float c2 = c * c;
    // This branch also catches c = 0, which would otherwise divide by zero below.
    if (c2 <= t) {
      block[i] = c * 0.0f;
      continue;
    }
    // For c = 3 and t = 4 the factor is 5/9, giving about 1.67.
    block[i] = c * std::max((c2 - t) / c2, 0.0f);
  }
}

static TROVEX_CFL_INLINE float self_similarity(const float* x) {
  float sad[20];
  int k = 0;
  // The displaced patch covers rows 0..6 and columns 0..6, inside the block. Displacement (0, 0)
  // is one of the 20 and contributes a sum of 0 for finite input.
  for (int dr = -2; dr <= 1; ++dr) {
    for (int dc = -2; dc <= 2; ++dc) {
      float s = 0.0f;
      for (int r = 2; r <= 5; ++r) {
        for (int c = 2; c <= 4; ++c) s += std::fabs(x[r * 8 + c] - x[(r + dr) * 8 + (c + dc)]);
      }
      sad[k++] = s;
    }
  }
  // Insertion sort (NaN-free inputs; sums of absolute values are >= 0).
  for (int i = 1; i < 20; ++i) {
    for (int j = i; j > 0 && sad[j] < sad[j - 1]; --j) std::swap(sad[j], sad[j - 1]);
  }
  float sum = 0.0f;
  for (int i = 0; i < 10; ++i) sum += sad[i];
  return sum * 0.1f;
}

static TROVEX_CFL_INLINE LaplacianStats laplacian_stats(const float* x) {
  // Mirrors without repeating the border sample: -1 reads 1 and 8 reads 6.
  auto m = [](int i) { return i < 0 ? -i : (i > 7 ? 14 - i : i); };
  auto at = [&](int r, int c) { return x[m(r) * 8 + m(c)]; };
  float sum = 0.0f, act = 0.0f;
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      const float cross = ((at(r, c - 1) + at(r, c + 1)) + at(r - 1, c)) + at(r + 1, c);
      const float diag = ((at(r - 1, c - 1) + at(r - 1, c + 1)) + at(r + 1, c - 1)) + at(r + 1, c + 1);
      // The weights cancel (5 - 4 - 4 * 0.25 = 0), so a flat block has zero activity.
      act += std::fabs(5.0f * at(r, c) - cross - 0.25f * diag);
      sum += at(r, c);
    }
  }
  return {sum * 0.015625f, act * 0.015625f};
}

static TROVEX_CFL_INLINE std::array<float, 4> gradient_activity(std::span<const float> p, std::span<const float> q,
                                                                std::span<const float> r, size_t w) {
  std::array<float, 4> s{};
  // A single column has no horizontal neighbours, and a width of 0 would divide by zero below.
  if (w <= 1) return s;
  // Whole rows of the shortest span; a partial last row is ignored.
  const size_t rows = std::min({p.size(), q.size(), r.size()}) / w;
  for (size_t row = 0; row < rows; row += 4) {
    const float* pp = &p[row * w];
    const float* qq = &q[row * w];
    const float* rr = &r[row * w];
    for (size_t i = 0; i + 1 < w; ++i) {
      const float dq = std::fabs(qq[i + 1] - qq[i]);
      s[0] += std::fabs(pp[i + 1] - pp[i]);
      s[1] += dq;
      s[2] += std::fabs((rr[i + 1] - qq[i + 1]) - (rr[i] - qq[i]));
      s[3] += dq;
    }
  }
  return s;
}

}  // namespace cfl_body
}  // namespace trovex
