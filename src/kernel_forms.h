// The two forms of every SIMD kernel: the baseline form (plain x86-64, in
// src/sse/) and the AVX2 form (src/avx/, compiled with a target attribute).
// Code calls a kernel through its slot in the kernel table (kernels.h), which
// holds the AVX2 form only when the processor has what that form needs; the
// forms themselves are declared here for the table and for the tests that
// compare them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ac_strategy_kernels.h"
#include "adaptive_quant.h"
#include "avx/ssimulacra2_avx2.h"
#include "color.h"
#include "coef_polish_kernels.h"
#include "color_correlation_kernels.h"
#include "dct.h"
#include "epf_filter/kernels.h"
#include "epf_proxy/row_kernels.h"
#include "haar.h"
#include "inflated_cost.h"
#include "lattice_lag_kernels.h"
#include "quant.h"
#include "splines/spline_kernels.h"
#include "token.h"
#include "xyb.h"

namespace trovex {

struct WeightedPredictorState;

// Shannon bits of n 64-bit counts against `total`; 0 when total is 0.
using ShannonCostKernel = float (*)(const uint64_t* counts, size_t n, uint64_t total);
float histogram_shannon_cost_baseline(const uint64_t* counts, size_t n, uint64_t total);
float histogram_shannon_cost_avx2(const uint64_t* counts, size_t n, uint64_t total);

// Shannon bits of the 128 counts of a token histogram against its total.
using TokenHistogramCostKernel = float (*)(const uint32_t* counts, uint32_t total);
float token_histogram_cost_baseline(const uint32_t* counts, uint32_t total);
float token_histogram_cost_avx2(const uint32_t* counts, uint32_t total);
// One token histogram and its total, whose counts from 8 x blocks on are 0.
struct SumCostOperand {
  const uint32_t* counts;
  uint32_t total;
  uint32_t blocks;
};
// The same bits for the sums of `a` with each of b[0..m), without forming
// them: costs[i] is token_histogram_cost of the 128 summed counts
// (a[k] + b[i][k], wrapping like uint32_t), read over max(a.blocks,
// b[i].blocks) blocks, against a.total + b[i].total; nonzero[i] receives how
// many of those summed counts are not 0.
using TokenHistogramSumCostsKernel = void (*)(const SumCostOperand& a, const SumCostOperand* b, size_t m,
                                              float* costs, uint32_t* nonzero);
void token_histogram_sum_costs_baseline(const SumCostOperand& a, const SumCostOperand* b, size_t m, float* costs,
                                        uint32_t* nonzero);
void token_histogram_sum_costs_avx2(const SumCostOperand& a, const SumCostOperand* b, size_t m, float* costs,
                                    uint32_t* nonzero);

// The first pass of the 4096-normalisation of n counts (n >= 1) whose
// total is below 2^32, `scale` being 4096 / total: out[i] = floor(counts[i] *
// scale) through the scaled product plus 2^-36, raised to 1 for a used
// count; with the sum of the results, the largest and its first position.
struct AnsNormalizePass {
  uint32_t sum = 0;
  uint32_t top = 0;
  uint32_t top_at = 0;
};
using AnsNormalizeKernel = AnsNormalizePass (*)(const uint32_t* counts, size_t n, double scale, uint16_t* out);
AnsNormalizePass ans_normalize_pass_baseline(const uint32_t* counts, size_t n, double scale, uint16_t* out);
AnsNormalizePass ans_normalize_pass_avx2(const uint32_t* counts, size_t n, double scale, uint16_t* out);

// Leading positions with equal values (contexts ignored), up to min(na, nb).
using MatchLengthKernel = size_t (*)(const Token* a, size_t na, const Token* b, size_t nb);
size_t match_length_baseline(const Token* a, size_t na, const Token* b, size_t nb);
size_t match_length_avx2(const Token* a, size_t na, const Token* b, size_t nb);
// The same over the 22 value bits of packed modular tokens.
using PackedMatchLengthKernel = size_t (*)(const uint32_t* a, size_t na, const uint32_t* b, size_t nb);
size_t match_length_packed_baseline(const uint32_t* a, size_t na, const uint32_t* b, size_t nb);
size_t match_length_packed_avx2(const uint32_t* a, size_t na, const uint32_t* b, size_t nb);

// The weighted predictor under four parameter sets side by side over a
// width x height region of samples (row stride `stride`), the region
// predicted as its own image (its first row and column see nothing outside
// it). params[b] is set b as {w0, w1, w2, w3, p1C, p2C, p3Ca, p3Cb, p3Cc,
// p3Cd, p3Ce}; bits[b] is added the estimated bits of every residual's token
// value t under set b: floor(log2(t + 1)) + 1, plus floor(log2(t)) - 2 from
// t = 16 on.
using WpPresetBitsKernel = void (*)(const int32_t* samples, size_t stride, size_t width, size_t height,
                                    const uint32_t (*params)[11], uint64_t* bits);
void wp_preset_bits_baseline(const int32_t* samples, size_t stride, size_t width, size_t height,
                             const uint32_t (*params)[11], uint64_t* bits);
void wp_preset_bits_avx2(const int32_t* samples, size_t stride, size_t width, size_t height,
                         const uint32_t (*params)[11], uint64_t* bits);

// Steps a weighted-predictor state over row y of its region, each sample
// predicted and then updated in raster order as the per-sample steps do (the
// flat-area shortcut included): cur is the row, prev and prev2 the rows one
// and two above (prev2 is prev on row 1; neither is read on row 0), each of
// the state's width. Writes every sample's prediction in sample units and its
// max-error property; the state's rows end as the per-sample steps leave them.
using WpRowKernel = void (*)(WeightedPredictorState& state, uint64_t y, const int32_t* cur, const int32_t* prev,
                             const int32_t* prev2, int64_t* predictions, int64_t* max_errors);
void wp_row_baseline(WeightedPredictorState& state, uint64_t y, const int32_t* cur, const int32_t* prev,
                     const int32_t* prev2, int64_t* predictions, int64_t* max_errors);
void wp_row_avx2(WeightedPredictorState& state, uint64_t y, const int32_t* cur, const int32_t* prev,
                 const int32_t* prev2, int64_t* predictions, int64_t* max_errors);

// Writes out[x] for 1 <= x < gw: the token value of the clamped-gradient
// residual of cur[x] with the row above `prev`.
using GradientRowKernel = void (*)(std::span<const int32_t> cur, std::span<const int32_t> prev,
                                   std::span<uint32_t> out, size_t gw);
void gradient_residual_row_baseline(std::span<const int32_t> cur, std::span<const int32_t> prev,
                                    std::span<uint32_t> out, size_t gw);
void gradient_residual_row_avx2(std::span<const int32_t> cur, std::span<const int32_t> prev,
                                std::span<uint32_t> out, size_t gw);

// One tried predictor's sweep over the candidate splits of a tree node of
// fewer than 4096 rows. `counts` holds, for each token at its offset, a row
// of bin_count counts (bin b: rows whose value lies above b - 1 candidates
// and not above b); n = bin_count - 1 <= 32 candidates. The rows may lie
// further apart than bin_count (the counts between them are not read). For
// each candidate i < n and each of the `tokens` in order, with a = the
// token's counts of bins 0..i and b = its node count - a:
//   sum_le[i] += (l_le[i] - log_table[a]) * a,
//   sum_gt[i] += (l_gt[i] - log_table[b]) * b,  raw_le[i] += a * raw_bits,
// every sum starting from zero. Every count row read is cleared, and no
// other row is written. The tokens' node counts sum to below 4096 and their
// raw bits are below 64: every count then lies inside the table and every
// raw-bit sum fits 32 bits. l_le, l_gt and the three outputs hold 32 entries
// (those past n are scratch).
struct SplitSweepToken {
  uint32_t index = 0;       // where in `counts` the token's row starts
  uint32_t node_count = 0;  // the token's count in the node
  uint32_t raw_bits = 0;
};
using SplitSweepKernel = void (*)(uint32_t* counts, size_t bin_count, const SplitSweepToken* tokens,
                                  size_t token_count, const float* log_table, const float* l_le, const float* l_gt,
                                  float* sum_le, float* sum_gt, uint64_t* raw_le);
void split_sweep_baseline(uint32_t* counts, size_t bin_count, const SplitSweepToken* tokens, size_t token_count,
                          const float* log_table, const float* l_le, const float* l_gt, float* sum_le, float* sum_gt,
                          uint64_t* raw_le);
void split_sweep_avx2(uint32_t* counts, size_t bin_count, const SplitSweepToken* tokens, size_t token_count,
                      const float* log_table, const float* l_le, const float* l_gt, float* sum_le, float* sum_gt,
                      uint64_t* raw_le);
// The same sweep for nodes of 4096 rows or more, where a count may lie
// beyond the table: log2 of a count below 4096 comes from `log_table`, of a
// larger one from fast_log2. The sums start at zero and take each token's
// terms in token order.
void split_sweep_large_baseline(uint32_t* counts, size_t bin_count, const SplitSweepToken* tokens,
                                size_t token_count, const float* log_table, const float* l_le, const float* l_gt,
                                float* sum_le, float* sum_gt, uint64_t* raw_le);
void split_sweep_large_avx2(uint32_t* counts, size_t bin_count, const SplitSweepToken* tokens, size_t token_count,
                            const float* log_table, const float* l_le, const float* l_gt, float* sum_le,
                            float* sum_gt, uint64_t* raw_le);

// The least and greatest of the `count` (at least one) values at `values`,
// into *least and *most: the bounds of a 32-bit property column of a tree
// node, read before a bin table over them is built.
using ColumnBoundsKernel = void (*)(const int32_t* values, size_t count, int32_t* least, int32_t* most);
void column_bounds_baseline(const int32_t* values, size_t count, int32_t* least, int32_t* most);
void column_bounds_avx2(const int32_t* values, size_t count, int32_t* least, int32_t* most);

// Gradient tokens of samples 1 .. width - 1 of one row of an alpha
// rectangle (the row's width; `out` as wide): the first row predicts from the
// left sample, a later row from the clamped gradient with `prev`, the row
// above; the context is 1 where W (first row) or W + N - NW is at most 0.
using GradientFirstRowU8Kernel = void (*)(std::span<const uint8_t> row, std::span<Token> out);
using GradientNextRowU8Kernel = void (*)(std::span<const uint8_t> row, std::span<const uint8_t> prev,
                                         std::span<Token> out);
using GradientFirstRowU16Kernel = void (*)(std::span<const uint16_t> row, std::span<Token> out);
using GradientNextRowU16Kernel = void (*)(std::span<const uint16_t> row, std::span<const uint16_t> prev,
                                          std::span<Token> out);
void gradient_first_row_u8_baseline(std::span<const uint8_t> row, std::span<Token> out);
void gradient_first_row_u8_avx2(std::span<const uint8_t> row, std::span<Token> out);
void gradient_next_row_u8_baseline(std::span<const uint8_t> row, std::span<const uint8_t> prev, std::span<Token> out);
void gradient_next_row_u8_avx2(std::span<const uint8_t> row, std::span<const uint8_t> prev, std::span<Token> out);
void gradient_first_row_u16_baseline(std::span<const uint16_t> row, std::span<Token> out);
void gradient_first_row_u16_avx2(std::span<const uint16_t> row, std::span<Token> out);
void gradient_next_row_u16_baseline(std::span<const uint16_t> row, std::span<const uint16_t> prev,
                                    std::span<Token> out);
void gradient_next_row_u16_avx2(std::span<const uint16_t> row, std::span<const uint16_t> prev, std::span<Token> out);

// The lossy path's forms are declared with their modules: linearisation
// with a primaries matrix (color.h), XYB, its integers and its inverse
// (xyb.h), the block transforms (dct.h), the block cost kernels
// (inflated_cost.h), the quantisers (quant.h), the Haar shrink of DC planes
// (haar.h), the adaptive quantiser field (adaptive_quant.h), chroma from luma
// with the block statistics (color_correlation_kernels.h), the
// restoration-filter models (epf_filter/kernels.h, epf_proxy/row_kernels.h),
// the spline series, segment rows and segment distances
// (splines/spline_kernels.h), the quantise-and-measure and texture kernels
// of the block-shape search (ac_strategy_kernels.h), and the lattice
// profile's lag-block sums (lattice_lag_kernels.h).

// The SSIMULACRA2 row kernels (blur and per-sample maps) come as one group:
// ssimulacra2_kernels::baseline_kernels() and avx2_kernels(), declared in
// avx/ssimulacra2_avx2.h.

}  // namespace trovex
