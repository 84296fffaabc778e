// The kernel table: the one place that decides which form of each SIMD
// kernel this process runs.
//
// The processor is probed once per process (CPUID leaves 1 and 7, and XGETBV
// to check that the operating system saves the YMM registers). Two tables are
// built from the probe under one-time initialisation: the baseline table
// (every slot its plain x86-64 form) and the processor's table (each slot its
// AVX2 form when the processor has what that form needs, else the baseline).
// kernels() answers with the processor's table, or with the baseline table
// for the whole process when TROVEX_KERNELS=baseline is set at start-up.
//
// Adding a kernel:
//   1. declare its two forms in kernel_forms.h (bodies in src/sse/ and
//      src/avx/; the AVX2 body carries __attribute__((target("avx2,fma"))) or
//      target("avx2"));
//   2. add ONE member line to KernelTable below, in its group:
//        FooKernel foo = avx2_fma(&foo_avx2, &foo_baseline);   // AVX2 + FMA
//        BarKernel bar = avx2_only(&bar_avx2, &bar_baseline);  // AVX2 alone
//   3. call it as kernels().foo(...).
// The compiler checks that both forms have the slot's type.
//
// Forcing the baseline (tests, and to check that output does not depend on
// the processor): TROVEX_KERNELS=baseline in the environment, read once by the
// probe, makes the whole process run the baseline forms (e.g. a trovexenc
// run). The choice never changes during a run. Tests compare the two forms
// by calling the slots of baseline_kernel_table() and kernels() directly, or
// by running a whole operation again in a child process under the variable.
#pragma once

#include "cv_metric_kernels.h"
#include "kernel_forms.h"

namespace trovex {

// What the probe found. avx2 is set only when the processor has AVX and AVX2
// and the operating system saves the YMM state (OSXSAVE and XCR0 bits 1, 2).
struct CpuFeatures {
  bool avx2 = false;
  bool fma = false;
};

// The processor's answers that the decision reads: the highest CPUID leaf,
// leaf 1's ECX, XCR0's low word (read only when leaf 1 reports OSXSAVE) and
// leaf 7's EBX.
struct CpuidWords {
  unsigned max_leaf = 0;
  unsigned leaf1_ecx = 0;
  unsigned xcr0 = 0;
  unsigned leaf7_ebx = 0;
};

// The decision behind every AVX2 slot: AVX2 (and FMA) count only when the
// processor has AVX and the operating system saves the XMM and YMM state
// (OSXSAVE, XCR0 bits 1 and 2); without that, every slot is baseline.
CpuFeatures cpu_features_from(const CpuidWords& words);

// The probe's result, read once per process (not affected by forcing).
const CpuFeatures& cpu_features();

struct KernelTable {
  explicit KernelTable(const CpuFeatures& features) : cpu(features) {}

  // The features this table was built for (all false in the baseline table).
  CpuFeatures cpu;

  // ---- Entropy coding: Shannon bit costs
  ShannonCostKernel histogram_shannon_cost = avx2_fma(&histogram_shannon_cost_avx2, &histogram_shannon_cost_baseline);
  TokenHistogramCostKernel token_histogram_cost = avx2_fma(&token_histogram_cost_avx2, &token_histogram_cost_baseline);
  TokenHistogramSumCostsKernel token_histogram_sum_costs =
      avx2_fma(&token_histogram_sum_costs_avx2, &token_histogram_sum_costs_baseline);
  // ---- Entropy coding: the first pass of a full-precision ANS pricing's
  // normalisation (AVX2 alone: both forms give the same counts)
  AnsNormalizeKernel ans_normalize_pass = avx2_only(&ans_normalize_pass_avx2, &ans_normalize_pass_baseline);

  // ---- Lossless: LZ77 match lengths (wide and packed tokens), gradient rows
  MatchLengthKernel match_length = avx2_only(&match_length_avx2, &match_length_baseline);
  PackedMatchLengthKernel match_length_packed = avx2_only(&match_length_packed_avx2, &match_length_packed_baseline);
  GradientRowKernel gradient_residual_row = avx2_only(&gradient_residual_row_avx2, &gradient_residual_row_baseline);
  // ---- Lossless: the weighted-predictor preset search (four sets side by side)
  WpPresetBitsKernel wp_preset_bits = avx2_only(&wp_preset_bits_avx2, &wp_preset_bits_baseline);
  // ... and one set stepped over a row (sub-predictors side by side)
  WpRowKernel wp_row = avx2_only(&wp_row_avx2, &wp_row_baseline);
  // ---- Lossless tree learning: the candidate-split sweep of small nodes
  // (AVX2 alone: both forms agree to the bit)
  SplitSweepKernel split_sweep = avx2_only(&split_sweep_avx2, &split_sweep_baseline);
  // ... and of large nodes, whose counts may pass the log2 table
  SplitSweepKernel split_sweep_large = avx2_only(&split_sweep_large_avx2, &split_sweep_large_baseline);
  // ... and the bounds of a node's 32-bit property column
  ColumnBoundsKernel column_bounds = avx2_only(&column_bounds_avx2, &column_bounds_baseline);
  // ---- Alpha of lossy frames: gradient tokens with their two contexts
  GradientFirstRowU8Kernel gradient_first_row_u8 =
      avx2_only(&gradient_first_row_u8_avx2, &gradient_first_row_u8_baseline);
  GradientNextRowU8Kernel gradient_next_row_u8 = avx2_only(&gradient_next_row_u8_avx2, &gradient_next_row_u8_baseline);
  GradientFirstRowU16Kernel gradient_first_row_u16 =
      avx2_only(&gradient_first_row_u16_avx2, &gradient_first_row_u16_baseline);
  GradientNextRowU16Kernel gradient_next_row_u16 =
      avx2_only(&gradient_next_row_u16_avx2, &gradient_next_row_u16_baseline);

  // ---- SSIMULACRA2: blur and map rows (one group of two kernels)
  ssimulacra2_kernels::Kernels ssimulacra2 =
      avx2_only(ssimulacra2_kernels::avx2_kernels(), ssimulacra2_kernels::baseline_kernels());
  // ---- Visible-difference metric: the masking blur's column and row sums
  // (one group; AVX2 alone: both forms agree to the bit)
  cv_metric_kernels::Kernels cv_metric =
      avx2_only(cv_metric_kernels::avx2_kernels(), cv_metric_kernels::baseline_kernels());

  // ---- Lossy colour: linearisation with a primaries matrix (one group of
  // four layouts), RGB to XYB rows, XYB to integers (one group of two),
  // inverse XYB
  LinearMatrixKernels linear_matrix = avx2_fma(linear_matrix_kernels_avx2(), linear_matrix_kernels_baseline());
  XybOpsinKernel xyb_opsin_rows = avx2_fma(&xyb_opsin_rows_avx2, &xyb_opsin_rows_baseline);
  XybIntKernels xyb_int = avx2_only(xyb_int_kernels_avx2(), xyb_int_kernels_baseline());
  XybToLinearKernel xyb_to_linear = avx2_only(&xyb_to_linear_kernel_avx2, &xyb_to_linear_kernel_baseline);

  // ---- Block transforms: the 8x8-class forward transforms (identity and
  // 2x2 need AVX2 alone) and the inverse kernels (all AVX2 + FMA)
  DctKernel forward_dct_8x8 = avx2_fma(&forward_dct_8x8_avx2, &forward_dct_8x8_baseline);
  DctKernel forward_dct4x4 = avx2_fma(&forward_dct4x4_avx2, &forward_dct4x4_baseline);
  DctKernel forward_dct4x8 = avx2_fma(&forward_dct4x8_avx2, &forward_dct4x8_baseline);
  DctKernel forward_dct8x4 = avx2_fma(&forward_dct8x4_avx2, &forward_dct8x4_baseline);
  DctKernel forward_identity = avx2_only(&forward_identity_avx2, &forward_identity_baseline);
  DctKernel forward_dct2x2 = avx2_only(&forward_dct2x2_avx2, &forward_dct2x2_baseline);
  DctKernel inverse_dct_8x8 = avx2_fma(&inverse_dct_8x8_avx2, &inverse_dct_8x8_baseline);
  DctKernel inverse_identity = avx2_fma(&inverse_identity_avx2, &inverse_identity_baseline);
  DctKernel inverse_dct2x2 = avx2_fma(&inverse_dct2x2_avx2, &inverse_dct2x2_baseline);
  // The larger DCT shapes (forward and inverse), AFV and the
  // lowest-frequency-to-DC conversions: one group, one form.
  DctShapeKernels dct_shapes = avx2_fma(dct_shape_kernels_avx2(), dct_shape_kernels_baseline());

  // ---- Block costs: quantisation error, pixel error terms and colour-edge
  // rows (one group, one form; the forms give identical bits)
  CostKernels cost = avx2_fma(cost_kernels_avx2(), cost_kernels_baseline());

  // ---- Lossy DC: the Haar shrink of DC planes
  HaarRowsKernel haar_quantize_rows = avx2_only(&haar_quantize_rows_avx2, &haar_quantize_rows_baseline);

  // ---- Quantisers: the dead-zone block quantiser (AVX2 alone), the DC row
  // quantisers (one group of four) and the DC row conversions (one group of
  // three). Both forms of each give identical results.
  QuantizeBlockKernel quantize_block = avx2_only(&quantize_block_avx2, &quantize_block_baseline);
  DequantLevelsKernel dequant_levels = avx2_only(&dequant_levels_avx2, &dequant_levels_baseline);
  QuantRowKernels quant_rows = avx2_fma(quant_row_kernels_avx2(), quant_row_kernels_baseline());
  DcOpsKernels dc_ops = avx2_fma(dc_ops_kernels_avx2(), dc_ops_kernels_baseline());

  // ---- Chroma from luma: the subtraction, the tile search's products, fit
  // sums and candidate prices; the block statistics; the LF factor kernels
  ApplyCflKernel apply_cfl = avx2_fma(&apply_cfl_avx2, &apply_cfl_baseline);
  CflDct8ProductsKernel cfl_dct8_products = avx2_only(&cfl_dct8_products_avx2, &cfl_dct8_products_baseline);
  CflWeightedProductsKernel cfl_weighted_products =
      avx2_fma(&cfl_weighted_products_avx2, &cfl_weighted_products_baseline);
  CflFitSumsKernel cfl_fit_sums = avx2_fma(&cfl_fit_sums_avx2, &cfl_fit_sums_baseline);
  CflCandidateCostKernel cfl_candidate_cost = avx2_fma(&cfl_candidate_cost_avx2, &cfl_candidate_cost_baseline);
  CflCandidateCostsKernel cfl_candidate_costs = avx2_fma(&cfl_candidate_costs_avx2, &cfl_candidate_costs_baseline);
  ShrinkBlockKernel shrink_block_coefficients =
      avx2_only(&shrink_block_coefficients_avx2, &shrink_block_coefficients_baseline);
  BlockSelfSimilarityKernel block_self_similarity =
      avx2_only(&block_self_similarity_avx2, &block_self_similarity_baseline);
  BlockLaplacianStatsKernel block_laplacian_stats =
      avx2_only(&block_laplacian_stats_avx2, &block_laplacian_stats_baseline);
  ChannelGradientActivityKernel channel_gradient_activity =
      avx2_only(&channel_gradient_activity_avx2, &channel_gradient_activity_baseline);
  LfFactorResidualRowKernel lf_factor_residual_row =
      avx2_only(&lf_factor_residual_row_avx2, &lf_factor_residual_row_baseline);
  CflFactorHistogramKernel cfl_factor_histogram = avx2_only(&cfl_factor_histogram_avx2, &cfl_factor_histogram_baseline);
  LfGradientResidualRowsKernel lf_gradient_residual_rows =
      avx2_only(&lf_gradient_residual_rows_avx2, &lf_gradient_residual_rows_baseline);

  // ---- Block-shape search: quantise and measure one channel (levels kept,
  // or the rate proxy)
  QuantizeSaveLevelsKernel quantize_save_levels = avx2_fma(&quantize_save_levels_avx2, &quantize_save_levels_baseline);
  QuantizeComputeRateKernel quantize_compute_rate =
      avx2_fma(&quantize_compute_rate_avx2, &quantize_compute_rate_baseline);
  // ... and the layout search's packing programme (one pivot's elimination;
  // AVX2 alone, both forms agree to the bit)
  LpEliminateKernel lp_eliminate = avx2_only(&lp_eliminate_avx2, &lp_eliminate_baseline);
  // Texture of a pixel rectangle (luma, then luma and chroma) and the
  // chroma-from-luma fit sums of one 8x8 block
  RegionTextureStatsKernel region_texture_stats =
      avx2_fma(&region_texture_stats_avx2, &region_texture_stats_baseline);
  RegionTextureStatsKernel region_texture_chroma_stats =
      avx2_fma(&region_texture_chroma_stats_avx2, &region_texture_chroma_stats_baseline);
  CflBlockFitSumsKernel cfl_block_fit_sums = avx2_fma(&cfl_block_fit_sums_avx2, &cfl_block_fit_sums_baseline);

  // ---- Coefficient polish: nonzero count of a slice and the delta rows
  // (AVX2 alone: no form uses FMA)
  CountNonzeroKernel count_nonzero_coeffs = avx2_only(&count_nonzero_coeffs_avx2, &count_nonzero_coeffs_baseline);
  PolishAxpyKernel coef_polish_axpy = avx2_only(&coef_polish_axpy_avx2, &coef_polish_axpy_baseline);

  // ---- Adaptive quantiser field, and the chroma and gradient sums of a block
  AdaptiveQuantKernel compute_adaptive_quant_field =
      avx2_fma(&compute_adaptive_quant_field_avx2, &compute_adaptive_quant_field_baseline);
  AdaptiveQuantRowsKernel compute_adaptive_quant_rows =
      avx2_fma(&compute_adaptive_quant_rows_avx2, &compute_adaptive_quant_rows_baseline);
  RegionStatsKernel region_statistics = avx2_fma(&region_statistics_avx2, &region_statistics_baseline);

  // ---- Restoration-filter models: the edge-preserving filter's rows, the
  // 3x3 smoothing row and the DC smoothing correction's rows (one group of
  // eight), and the filter search's box and statistics rows (one group).
  // Chosen on AVX2 alone: no form uses FMA.
  EpfKernels epf = avx2_only(epf_kernels_avx2(), epf_kernels_baseline());
  EpfProxyKernels epf_proxy = avx2_only(epf_proxy_kernels_avx2(), epf_proxy_kernels_baseline());

  // ---- Lattices: the autocorrelation profile's lag-block sums (AVX2 alone:
  // both forms agree to the bit)
  LatticeLagBlockKernel lattice_lag_block = avx2_only(&lattice_lag_block_avx2, &lattice_lag_block_baseline);

  // ---- Splines: the cosine series of a spline, one row of a segment, the
  // distance from a point to a polyline's segments, and the line response
  // of detection (AVX2 alone: both forms avoid fused multiply-adds and agree
  // to the bit)
  ContinuousIdct32Kernel continuous_idct32 = avx2_only(&continuous_idct32_avx2, &continuous_idct32_baseline);
  DrawSegmentRowKernel draw_spline_segment_row =
      avx2_only(&draw_spline_segment_row_avx2, &draw_spline_segment_row_baseline);
  MinSegmentDistanceKernel min_segment_distance_sq =
      avx2_only(&min_segment_distance_sq_avx2, &min_segment_distance_sq_baseline);
  RidgeResponseKernel ridge_response_update =
      avx2_only(&ridge_response_update_avx2, &ridge_response_update_baseline);
  // ... and the trigonometric functions of detection (cosine, sine and
  // cosine, atan2; one group, one form; the fused form may differ from the
  // baseline in the last bit of a double before the rounding to float)
  TrigKernels trig = avx2_fma(trig_kernels_avx2(), trig_kernels_baseline());

 private:
  template <class F>
  F avx2_fma(F avx2_form, F baseline_form) const {
    return cpu.avx2 && cpu.fma ? avx2_form : baseline_form;
  }
  template <class F>
  F avx2_only(F avx2_form, F baseline_form) const {
    return cpu.avx2 ? avx2_form : baseline_form;
  }
};

// The table every kernel call goes through, fixed for the whole process.
const KernelTable& kernels();

// The all-baseline table, whatever the processor.
const KernelTable& baseline_kernel_table();

}  // namespace trovex
