// Row kernels of chroma from luma and of the block statistics beside them.
//
// Chroma from luma predicts the X and B coefficients of a block from its Y
// coefficients: X loses fx * Y and B loses fb * Y. The kernels here perform
// that subtraction, gather and price the coefficients of a 64x64 tile when
// its factors are searched, and work on the quantised LF planes when the
// frame's LF factor is chosen. Each has a baseline form and an AVX2 form
// (slots of the kernel table).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace trovex {

// The factors subtracted from X and from B; fy is always 0.
struct CflFactors {
  float fx = 0.0f;
  float fy = 0.0f;
  float fb = 0.0f;
};

// The block's quantiser multiplier (quantiser byte x the frame's quantiser
// step), the X and B channel factors of the frame, and the multiples of Y
// added to X and B before weighting.
struct CflProductParams {
  float quant_multiplier = 0.0f;
  float x_channel_factor = 1.0f;
  float b_channel_factor = 1.0f;
  float x_offset = 0.0f;
  float b_offset = 0.0f;
};

// Sums over two rows p and q.
struct CflFitSums {
  float sum_pq = 0.0f;
  float sum_pp = 0.0f;
  float sum_qq = 0.0f;
  float sum_abs_q = 0.0f;
};

// x[i] -= fx y[i]; b[i] -= fb y[i]. The three rows have one length.
using ApplyCflKernel = void (*)(std::span<float> x, std::span<const float> y, std::span<float> b,
                                const CflFactors& factors);
// Luma and chroma in quantisation steps of their chroma channel:
// out_yx = y mx, out_x = (x_offset y + x) mx, out_yb = y mb,
// out_b = (b_offset y + b) mb with mx = wx qm xf, mb = wb qm bf. All nine rows
// have one length.
using CflWeightedProductsKernel = void (*)(std::span<float> out_yx, std::span<float> out_x,
                                           std::span<float> out_yb, std::span<float> out_b,
                                           std::span<const float> y, std::span<const float> x,
                                           std::span<const float> b, std::span<const float> wx,
                                           std::span<const float> wb, const CflProductParams& params);
// The same for the 63 AC coefficients of one 8x8 DCT (64 in, 63 out), with
// one scale s and no offsets.
using CflDct8ProductsKernel = void (*)(float* out_yx, float* out_x, float* out_yb, float* out_b, const float* y,
                                       const float* x, const float* b, const float* wx, const float* wb, float s);
using CflFitSumsKernel = CflFitSums (*)(std::span<const float> p, std::span<const float> q);
// Quantisation cost of the chroma q left after subtracting factor x p: per
// value the cheaper of zeroing it and coding its rounded level.
using CflCandidateCostKernel = float (*)(std::span<const float> p, std::span<const float> q, float factor,
                                         float distortion_weight, float lambda, float bias_one, float bias_num);
// The candidate costs of every factor of `factors` over one set of products,
// added value by value in index order onto out[j]: from out[j] = 0, out[j] is
// bit for bit the single-factor kernel's cost of factors[j], and a product
// set taken in pieces, each piece adding onto the last one's totals, gives
// the whole set's totals. out holds at least factors.size() values.
using CflCandidateCostsKernel = void (*)(std::span<const float> p, std::span<const float> q,
                                         std::span<const float> factors, float distortion_weight, float lambda,
                                         float bias_one, float bias_num, float* out);
// Each sample with den != 0 votes |den| for factor round(num / (den scale)),
// clamped to -127..127, in histogram[factor + 127] (255 bins).
using CflFactorHistogramKernel = void (*)(std::span<const int32_t> num, std::span<const int32_t> den,
                                          std::span<uint64_t> histogram, float scale);
// Clamped-gradient residuals of two rows of LF levels against the rows above.
using LfGradientResidualRowsKernel = void (*)(std::span<int32_t> out_a, std::span<int32_t> out_b,
                                              std::span<const int16_t> cur_a, std::span<const int16_t> cur_b,
                                              std::span<const int16_t> prev_a, std::span<const int16_t> prev_b);
// out[i] = b[i] - round(y[i] s) (ties to even, saturating).
using LfFactorResidualRowKernel = void (*)(std::span<int32_t> out, std::span<const int16_t> b,
                                           std::span<const int16_t> y, float s);

// Block statistics (64 floats, row-major 8x8).
// Soft threshold of every coefficient but the six lowest: c (c^2 - t)/c^2,
// 0 where c^2 <= t; nothing unless t > 0.
using ShrinkBlockKernel = void (*)(float* block, float t);
// Mean of the ten smallest sums of absolute differences between the patch
// rows 2..5, columns 2..4 and its 20 displacements (-2..1, -2..2).
using BlockSelfSimilarityKernel = float (*)(const float* block);
struct LaplacianStats {
  float mean = 0.0f;
  float activity = 0.0f;
};
// The block mean and the mean absolute 3x3 Laplacian (mirrored borders).
using BlockLaplacianStatsKernel = LaplacianStats (*)(const float* block);
// Over every fourth row of width w: the sums of |dp|, |dq|, |d(r - q)| and
// |dq| between horizontal neighbours.
using ChannelGradientActivityKernel = std::array<float, 4> (*)(std::span<const float> p, std::span<const float> q,
                                                               std::span<const float> r, size_t w);

#define TROVEX_CFL_FORMS(suffix)                                                                                  \
  void apply_cfl_##suffix(std::span<float> x, std::span<const float> y, std::span<float> b,                       \
                          const CflFactors& factors);                                                              \
  void cfl_weighted_products_##suffix(std::span<float> out_yx, std::span<float> out_x, std::span<float> out_yb,   \
                                      std::span<float> out_b, std::span<const float> y, std::span<const float> x, \
                                      std::span<const float> b, std::span<const float> wx,                        \
                                      std::span<const float> wb, const CflProductParams& params);                 \
  void cfl_dct8_products_##suffix(float* out_yx, float* out_x, float* out_yb, float* out_b, const float* y,       \
                                  const float* x, const float* b, const float* wx, const float* wb, float s);     \
  CflFitSums cfl_fit_sums_##suffix(std::span<const float> p, std::span<const float> q);                           \
  float cfl_candidate_cost_##suffix(std::span<const float> p, std::span<const float> q, float factor,             \
                                    float distortion_weight, float lambda, float bias_one, float bias_num);        \
  void cfl_candidate_costs_##suffix(std::span<const float> p, std::span<const float> q,                          \
                                    std::span<const float> factors, float distortion_weight, float lambda,        \
                                    float bias_one, float bias_num, float* out);                                  \
  void cfl_factor_histogram_##suffix(std::span<const int32_t> num, std::span<const int32_t> den,                 \
                                     std::span<uint64_t> histogram, float scale);                                 \
  void lf_gradient_residual_rows_##suffix(std::span<int32_t> out_a, std::span<int32_t> out_b,                    \
                                          std::span<const int16_t> cur_a, std::span<const int16_t> cur_b,         \
                                          std::span<const int16_t> prev_a, std::span<const int16_t> prev_b);      \
  void lf_factor_residual_row_##suffix(std::span<int32_t> out, std::span<const int16_t> b,                       \
                                       std::span<const int16_t> y, float s);                                      \
  void shrink_block_coefficients_##suffix(float* block, float t);                                                 \
  float block_self_similarity_##suffix(const float* block);                                                       \
  LaplacianStats block_laplacian_stats_##suffix(const float* block);                                              \
  std::array<float, 4> channel_gradient_activity_##suffix(std::span<const float> p, std::span<const float> q,     \
                                                          std::span<const float> r, size_t w);

TROVEX_CFL_FORMS(baseline)
TROVEX_CFL_FORMS(avx2)
#undef TROVEX_CFL_FORMS

}  // namespace trovex
