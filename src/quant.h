// Quantisation of transform coefficients and DC values to integers.
//
// The kernels that do the arithmetic exist in a baseline form (src/sse/) and
// an AVX2 form (src/avx/); the kernel table (kernels.h) holds the form this
// process runs. Both forms of every kernel give identical results (no fused
// multiply-add anywhere), so output never depends on the processor.
//
// Shared numeric rules:
//   - rounding is half away from zero: 2.5 -> 3, -2.5 -> -3, 0.4 -> 0;
//   - a conversion to 32 bits saturates (a rounded value >= 2^31 gives
//     2147483647, one below -2^31 gives -2147483648) and NaN gives 0;
//   - a conversion to 16 bits is the 32-bit one, then clamped to
//     -32768 .. 32767.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace trovex {

struct TokenCostTable;

// ---------------------------------------------------------------------------
// Kernel forms

// Quantises a width x height block of coefficients (row-major) with a dead
// zone per quadrant: v = (multiplier * weights[i]) * coefficients[i];
// out[i] = round(v) when |v| >= thresholds[q], else 0, where q is
// 2 * (row >= height / 2) + (column >= width / 2). width is a multiple of 8.
// A NaN coefficient gives 0; a level beyond the 32-bit range saturates.
using QuantizeBlockKernel = void (*)(const float* coefficients, const float* weights, float multiplier,
                                     const float* thresholds, uint32_t width, uint32_t height, int32_t* out);
void quantize_block_baseline(const float* coefficients, const float* weights, float multiplier,
                             const float* thresholds, uint32_t width, uint32_t height, int32_t* out);
void quantize_block_avx2(const float* coefficients, const float* weights, float multiplier, const float* thresholds,
                         uint32_t width, uint32_t height, int32_t* out);

// Dequantises the levels of one channel of a transform in place of the
// per-coefficient loop of the frame's quantisation: n levels in rows of
// row_length; the lowest-frequency corner (rows < corner_rows, columns <
// corner_columns) is set to level 0 and value 0; every other level is
// clamped to +-limit and gives
//   out[k] = biased(l) * (steps[k] * scale) + luma_factor * y,
// where biased(0) = 0, biased(+-1) = +-bias_one, biased(l) = l -
// bias_numerator / l, and y is luma[k] (0 where luma is null). Both forms
// give identical bits.
struct DequantLevelsArgs {
  int32_t* levels = nullptr;
  float* out = nullptr;
  const float* steps = nullptr;
  const float* luma = nullptr;
  size_t n = 0, row_length = 0, corner_columns = 0, corner_rows = 0;
  int32_t limit = 0;
  float scale = 0.0f, luma_factor = 0.0f, bias_one = 0.0f, bias_numerator = 0.0f;
};
using DequantLevelsKernel = void (*)(const DequantLevelsArgs& args);
// The coefficients [begin, n) one at a time, without the corner (both forms
// end with it; the AVX2 form runs this over its tail).
inline void dequant_levels_scalar(const DequantLevelsArgs& a, size_t begin) {
  for (size_t k = begin; k < a.n; ++k) {
    const int32_t l = std::clamp(a.levels[k], -a.limit, a.limit);
    a.levels[k] = l;
    float v;
    if (l == 0) {
      v = 0.0f;
    } else if (l == 1) {
      v = a.bias_one;
    } else if (l == -1) {
      v = -a.bias_one;
    } else {
      const float f = static_cast<float>(l);
      v = f - a.bias_numerator / f;
    }
    const float y = a.luma != nullptr ? a.luma[k] : 0.0f;
    a.out[k] = v * (a.steps[k] * a.scale) + a.luma_factor * y;
  }
}
void dequant_levels_baseline(const DequantLevelsArgs& args);
void dequant_levels_avx2(const DequantLevelsArgs& args);

// Row quantisers: dst[i] = round(src[i] * scale), or for the residual forms
// round(src[i] * scale - factor * prev[i]), converted to 16 or 32 bits. All
// rows of one call have the same length (an invariant).
struct QuantRowKernels {
  void (*row_i16)(std::span<const float> src, std::span<int16_t> dst, float scale);
  void (*residual_row_i16)(std::span<const float> src, std::span<const int16_t> prev, std::span<int16_t> dst,
                           float scale, float factor);
  void (*row_i32)(std::span<const float> src, std::span<int32_t> dst, float scale);
  void (*residual_row_i32)(std::span<const float> src, std::span<const int32_t> prev, std::span<int32_t> dst,
                           float scale, float factor);
};
const QuantRowKernels& quant_row_kernels_baseline();
// Only for processors with AVX2.
const QuantRowKernels& quant_row_kernels_avx2();

// DC rows between the 16-bit quantised domain and floats. All rows of one
// call have the length of the first (an invariant).
//   quantize_corrected_row: dst[i] = to_i16(round((a src[i] - c luma_q[i])
//                                     + 0.75 (b luma_q[i] - a luma[i])));
//   add_correction_row:     acc[i] += 0.75 (b luma_q[i] - a luma[i]);
//   dequantize_rows:        X = (Xq + kx Yq) mx, Y = Yq my, B = (Bq + kb Yq) mb.
struct DcOpsKernels {
  void (*quantize_corrected_row)(std::span<const float> src, std::span<const float> luma,
                                 std::span<const int16_t> luma_q, float a, float b, float c, std::span<int16_t> dst);
  void (*add_correction_row)(std::span<float> acc, std::span<const float> luma, std::span<const int16_t> luma_q,
                             float a, float b);
  void (*dequantize_rows)(std::span<const int16_t> xq, std::span<const int16_t> yq, std::span<const int16_t> bq,
                          float kx, float kb, float mx, float my, float mb, std::span<float> x, std::span<float> y,
                          std::span<float> b);
};
const DcOpsKernels& dc_ops_kernels_baseline();
// Only for processors with AVX2.
const DcOpsKernels& dc_ops_kernels_avx2();

// The weight of the luma quantisation error in the DC correction.
inline constexpr float DC_CORRECTION_WEIGHT = 0.75f;

// ---------------------------------------------------------------------------
// Quantiser arithmetic (through the kernel table)

// The four dead-zone thresholds [top-left, top-right, bottom-left,
// bottom-right quadrant] of a transform covering blocks_x x blocks_y blocks
// in `channel` (0 X, 1 Y, 2 B). channel_factor is the channel's quantiser
// factor (B uses tighter thresholds above 1). A channel above 2 is an
// invariant failure.
std::array<float, 4> channel_rounding_params(uint32_t channel, uint32_t blocks_x, uint32_t blocks_y, float distance,
                                             float channel_factor);

// Quantises one channel of a transform (8 blocks_x columns, 8 blocks_y rows
// of coefficients, row-major) into `out` with the multiplier
// (scale * quant) * channel_factor and the thresholds of
// channel_rounding_params. Every span must hold at least the transform's
// coefficient count (invariant); only that many entries are read or written.
void quantize_block(std::span<const float> coefficients, uint32_t channel, std::span<const float> weights,
                    int32_t quant, float scale, float channel_factor, float distance, uint32_t blocks_x,
                    uint32_t blocks_y, std::span<int32_t> out);

// The dequantised value of level v before the step: 0, +-bias_one for +-1,
// v - bias_num / v for |v| >= 2.
inline float dequantize_level(int32_t v, float bias_one, float bias_num) {
  if (v == 0) return 0.0f;
  if (v == 1) return bias_one;
  if (v == -1) return -bias_one;
  const float f = static_cast<float>(v);
  return f - bias_num / f;
}

// ---------------------------------------------------------------------------
// Rate-distortion optimised quantisation

// One channel of one transform as the trellis sees it. Contexts are in the
// numbering of the cost table (as for block_ac_token_cost).
struct RdoqBlock {
  std::span<const uint32_t> order;     // scan index -> coefficient position
  std::span<const float> coefficients;  // unquantised (after chroma from luma)
  std::span<const float> weights;       // quantisation weights
  uint32_t covered = 1;                 // blocks the transform covers (a power of two)
  uint32_t channel = 1;                 // 0 X, 1 Y, 2 B
  float channel_weight = 1.0f;          // distortion weight of the channel
  float multiplier = 1.0f;              // quantiser multiplier of the channel
  float bias_one = 0.0f, bias_num = 0.0f;
  float distance = 1.0f;
  float lambda = 1.0f;              // rate weight
  float new_nonzero_factor = 1.0f;  // rate factor of a nonzero that the plain quantiser zeroed
  uint32_t coeff_context_base = 0;  // added to the zero-density context
  uint32_t count_context = 0;       // context of the nonzero-count token
  // No token of the cost table costs fewer than 0 bits (see
  // token_costs_nonnegative): lets the trellis settle a block without a
  // nonzero level before its search.
  bool rates_nonnegative = false;
};

// Whether every token of the table costs at least 0 bits.
bool token_costs_nonnegative(const TokenCostTable& costs);

// Reusable working memory of the trellis (kept per worker).
struct RdoqScratch {
  std::vector<uint8_t> choices;
  std::vector<int32_t> candidates;
  std::vector<uint8_t> candidate_counts;
  std::vector<uint32_t> band_low;
};

// Rounds half away from zero, saturating a little inside the 32-bit range.
inline int32_t rdoq_round_half_away(float v) {
  float t = std::trunc(v);
  if (std::fabs(v - t) >= 0.5f) t += std::copysign(1.0f, v);
  return static_cast<int32_t>(std::clamp(t, -2147483520.0f, 2147483520.0f));
}

// The candidate levels at a scan position with scaled value x and plain
// level q, in the order the trellis tries them. In the leading positions of
// the window (`leading`) a value that sits close to a level above 2.5 keeps
// it; else the list is q, 0, round(x), round(x) - 1, round(x) + 1 without
// repeats. Later positions only lower: {0}, {q, 0} or {q, q - sign(q), 0}.
inline int rdoq_candidates(float x, int32_t q, bool leading, int32_t out[5]) {
  int n = 0;
  auto add = [&](int32_t v) {
    for (int i = 0; i < n; ++i) {
      if (out[i] == v) return;
    }
    out[n++] = v;
  };
  if (leading) {
    const int32_t r = rdoq_round_half_away(x);
    if (std::fabs(x) > 2.5f && std::fabs(x - static_cast<float>(r)) < 0.25f) {
      out[n++] = q;
      return n;
    }
    add(q);
    add(0);
    add(r);
    add(r - 1);
    add(r + 1);
    return n;
  }
  if (q == 0) {
    out[n++] = 0;
  } else if (q == 1 || q == -1) {
    out[n++] = q;
    out[n++] = 0;
  } else {
    out[n++] = q;
    out[n++] = q - (q > 0 ? 1 : -1);
    out[n++] = 0;
  }
  return n;
}

// Rewrites the plain quantiser's `levels` of the block's leading AC scan
// positions (64 for an 8x8 block; up to 1024 after the lowest frequencies of
// a larger one) so that weighted squared error plus lambda times the bits of
// the block's AC tokens under `costs` is smallest. The trellis state is the
// number of nonzeros still to come and whether the previous coefficient is
// nonzero, which is what the token contexts depend on. Positions after the
// window keep their levels.
void rdoq_block(const TokenCostTable& costs, const RdoqBlock& block, std::span<int32_t> levels,
                RdoqScratch& scratch);

}  // namespace trovex
