// Body of the quantise-and-measure kernels, shared by the baseline and the
// AVX2 translation units (internal linkage, always inlined): each unit
// compiles it for its own instruction set. Sums run in eight lanes (lane =
// column mod 8) added in a fixed order at the end.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "ac_strategy_kernels.h"
#include "check.h"

namespace trovex {
namespace ac_strategy_body {

// Quantises one channel of a transformed block and measures the loss in a single pass, and also
// gathers two kinds of statistics: variance within and between the 4x4 cells of a pixel rectangle,
// and least-squares sums over 64 coefficients. The functions keep no state between calls and
// return their results by value; the saved levels are the one output written to a caller's buffer.
// Template flags pick the variant at compile time, so the inner loops carry no test for work they
// skip.
#define TROVEX_ACS_INLINE inline __attribute__((always_inline))

// Splits x into its exponent e and a mantissa m in [1, 2), then adds a polynomial in m - 1. For 6
// the exponent is 2 and m is 1.5, so the result is about 2 + 0.585. The polynomial is multiplied
// by f, which makes powers of two exact. x must be positive and normal, because a sign bit would
// be read as part of the exponent; the caller here passes at least 1.
static TROVEX_ACS_INLINE float log2_poly(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, 4);
  const float e = static_cast<float>(static_cast<int32_t>(bits >> 23) - 127);
  const uint32_t mb = (bits & 0x7FFFFFu) | 0x3F800000u;
  float m;
  std::memcpy(&m, &mb, 4);
  const float f = m - 1.0f;
  const float p =
      1.4426935f +
      f * (-0.7211792f + f * (0.4779001f + f * (-0.34008008f + f * (0.21719778f + f * (-0.09749894f + f * 0.020968417f)))));
  return e + f * p;
}

template <bool kSaveLevels>
static TROVEX_ACS_INLINE QuantizeMeasureResult quantize_measure(const QuantizeMeasureArgs& a, int32_t* levels,
                                                                 size_t levels_len, const uint32_t* scan_pos,
                                                                 size_t scan_len) {
  const size_t n = a.width * a.rows;
  TROVEX_CHECK(a.coeffs_len >= n && a.weights_len >= n,
               "assertion failed: coeff.len() >= n && inv_matrix.len() >= n");
  TROVEX_CHECK(kSaveLevels ? levels_len >= n : scan_len >= n,
               "assertion failed: if SAVE_LEVELS { levels.len() >= n } else { scan_pos.len() >= n }");
  TROVEX_CHECK(a.width != 0, "chunk size must be non-zero");
  float err[8] = {}, logs[8] = {};
  int64_t nz[8] = {};
  uint32_t last[8] = {};
  const size_t half_rows = a.rows / 2;
  for (size_t r = 0; r < a.rows; ++r) {
    const float* c = a.coeffs + r * a.width;
    const float* w = a.weights + r * a.width;
    // Thresholds are stored top pair first, so the lower half of the rows starts at index 2 and
    // the right-hand columns add 1.
    const size_t tb = r >= half_rows ? 2 : 0;
    const bool llf_row = r < a.llf_rows;
    for (size_t x0 = 0; x0 < a.width; x0 += 8) {
      for (size_t l = 0; l < 8 && x0 + l < a.width; ++l) {
        const size_t x = x0 + l;
        const float g = a.scale * w[x] * c[x];
        const float t = a.thresholds[tb + (x >= a.split ? 1 : 0)];
        // Positions in the excluded corner still get a level written, but it is 0, and they add
        // nothing to the error, the count or the rate.
        const bool counted = !(llf_row && x < a.llf_cols);
        const float ag = std::fabs(g);
        // nearbyint follows the current rounding mode, by default ties to even, while the saved
        // level rounds ties away from zero: 2.5 is measured as 2 but saved as 3.
        const float q = ag >= t ? std::nearbyint(g) : 0.0f;
        if constexpr (kSaveLevels) {
          int32_t level = 0;
          if (ag >= t && counted) {
            const float tr = std::trunc(g);
            const float adj = std::fabs(g - tr) >= 0.5f ? (g < 0.0f ? -1.0f : 1.0f) : 0.0f;
            level = static_cast<int32_t>(tr + adj);
          }
          levels[r * a.width + x] = level;
        }
        const float aq = std::fabs(q);
        // q is a whole number, so 1.125 separates magnitude 1 from the rest. Larger values move by
        // numerator / q, which carries q's sign: with a numerator of 0.2, 4 becomes 3.95 and -4
        // becomes -3.95. Testing for zero first avoids the division by zero.
        const float recon = q == 0.0f ? 0.0f : (aq < 1.125f ? std::copysign(a.one_value, q) : q - a.numerator / q);
        if (counted) {
          const float d = g - recon;
          err[l] += d * d;
          if (q != 0.0f) {
            nz[l] += 1;
            if constexpr (!kSaveLevels) {
              logs[l] += log2_poly(aq + 1.0f);
              const uint32_t s = scan_pos[r * a.width + x];
              if (s > last[l]) last[l] = s;
            }
          }
        }
      }
    }
  }
  QuantizeMeasureResult out;
  for (size_t l = 0; l < 8; ++l) {
    out.squared_error += err[l];
    out.nonzeros += nz[l];
    if constexpr (!kSaveLevels) {
      out.log_sum += logs[l];
      if (last[l] > out.last_position) out.last_position = last[l];
    }
  }
  return out;
}

template <bool kChroma>
static TROVEX_ACS_INLINE TextureStats texture_stats(const TexturePlanes& pl, size_t x, size_t y, size_t w, size_t h,
                                                    float eps) {
  const size_t cw = w / 4, ch = h / 4, n = cw * ch;
  // The cell means live in a fixed array of 256, which a 64x64 rectangle (16 x 16 cells) fills
  // exactly.
  TROVEX_CHECK(n <= 256, "slice range: more than 256 cells in a texture rectangle");
  TROVEX_CHECK(pl.width > 0 && pl.height > 0, "texture statistics of an empty image");
  float means[256];
  float acc = 0.0f, chroma = 0.0f, sum_means = 0.0f;
  for (size_t i = 0; i < ch; ++i) {
    for (size_t j = 0; j < cw; ++j) {
      float s = 0.0f, ss = 0.0f;
      for (size_t r = 0; r < 4; ++r) {
        const size_t py = y + 4 * i + r < pl.height ? y + 4 * i + r : pl.height - 1;
        for (size_t c = 0; c < 4; ++c) {
          const size_t px = x + 4 * j + c < pl.width ? x + 4 * j + c : pl.width - 1;
          const size_t at = py * pl.width + px;
          const float v = pl.y[at];
          s += v;
          ss += v * v;
          if constexpr (kChroma) chroma += std::fabs(pl.x[at]) + std::fabs(pl.b[at] - v);
        }
      }
      const float m = 0.0625f * s, e2 = 0.0625f * ss;
      means[i * cw + j] = m;
      sum_means += m;
      const float var = e2 - m * m;
      // Rounding can push the variance of a nearly flat cell just below zero, so it is clamped
      // before it is summed.
      acc += var > 0.0f ? var : 0.0f;
    }
  }
  const float nf = static_cast<float>(n);
  const float mean = sum_means / nf;
  float v = 0.0f;
  for (size_t k = 0; k < n; ++k) v += (means[k] - mean) * (means[k] - mean);
  v /= nf;
  TextureStats out;
  // With a mean in-cell variance of 1 and a variance of 3 between cells, the ratio is close to 3 /
  // 4 for a small eps. A positive eps keeps a flat rectangle from dividing zero by zero.
  out.structure_ratio = v / (eps + (acc / nf + v));
  out.mean_luma = mean;
  out.chroma_activity = (kChroma ? chroma : 0.0f) / static_cast<float>(w * h);
  return out;
}

static TROVEX_ACS_INLINE CflBlockFitSums cfl_fit_sums(const float* a, const float* b, const float* c, const float* p,
                                                 const float* q) {
  constexpr float r = 0.011904762f;
  float sxx[8] = {}, sxy[8] = {}, sbb[8] = {}, sby[8] = {};
  for (size_t i0 = 0; i0 < 64; i0 += 8) {
    for (size_t l = 0; l < 8; ++l) {
      const size_t i = i0 + l;
      const float u = p[i] * a[i] * r, v = q[i] * a[i] * r;
      sxx[l] += u * u;
      sxy[l] += u * (p[i] * b[i]);
      sbb[l] += v * v;
      sby[l] += v * q[i] * (a[i] - c[i]);
    }
  }
  CflBlockFitSums out;
  for (size_t l = 0; l < 8; ++l) {
    out.sxx += sxx[l];
    out.sxy += sxy[l];
    out.sbb += sbb[l];
    out.sby += sby[l];
  }
  // The flip gives both pairs one sign convention: the best factor is -sxy / sxx for X and -sby /
  // sbb for B. Where luma is zero throughout, all four sums are 0.
  out.sxy = -out.sxy;
  return out;
}

}  // namespace ac_strategy_body
}  // namespace trovex
