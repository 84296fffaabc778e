// Quantise-and-measure kernels of the block-shape search: one channel of one
// transformed block is scaled into quantisation steps, cut by its quadrant
// dead-zone thresholds, rounded, rebuilt with the dequantisation bias, and
// measured (squared error and non-zero count). Two variants: one also writes
// the levels, the other accumulates a rate proxy (log2(1 + |q|) over the
// non-zero levels and the last non-zero scan position).
//
// Both variants have a baseline and an AVX2+FMA form (the same operations,
// compiled for each instruction set); the kernel table picks one per process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trovex {

struct QuantizeMeasureResult {
  int64_t nonzeros = 0;
  float squared_error = 0.0f;
  float log_sum = 0.0f;        // rate variant only
  uint32_t last_position = 0;  // rate variant only
};

// The arguments of one call. Coefficients and weights are rows of `width`
// values; `rows` rows. split is the first column of the right-hand
// thresholds (width / 2); the llf_cols x llf_rows corner is left out.
// thresholds: top-left, top-right, bottom-left, bottom-right.
struct QuantizeMeasureArgs {
  const float* coeffs = nullptr;
  size_t coeffs_len = 0;
  const float* weights = nullptr;
  size_t weights_len = 0;
  size_t width = 0;
  size_t rows = 0;
  float scale = 0.0f;
  float one_value = 0.0f;
  float numerator = 0.0f;
  size_t split = 0;
  size_t llf_cols = 0;
  size_t llf_rows = 0;
  const float* thresholds = nullptr;
};

// Writes the levels (ties away from zero) into levels[0 .. width x rows).
// Aborts when a buffer is shorter than width x rows or width is 0.
using QuantizeSaveLevelsKernel = QuantizeMeasureResult (*)(const QuantizeMeasureArgs& args, int32_t* levels,
                                                           size_t levels_len);
// Accumulates the rate proxy; scan_pos holds each position's natural scan
// index. Aborts as above.
using QuantizeComputeRateKernel = QuantizeMeasureResult (*)(const QuantizeMeasureArgs& args,
                                                            const uint32_t* scan_pos, size_t scan_len);

QuantizeMeasureResult quantize_save_levels_baseline(const QuantizeMeasureArgs& args, int32_t* levels,
                                                    size_t levels_len);
QuantizeMeasureResult quantize_save_levels_avx2(const QuantizeMeasureArgs& args, int32_t* levels,
                                                size_t levels_len);
QuantizeMeasureResult quantize_compute_rate_baseline(const QuantizeMeasureArgs& args, const uint32_t* scan_pos,
                                                     size_t scan_len);
QuantizeMeasureResult quantize_compute_rate_avx2(const QuantizeMeasureArgs& args, const uint32_t* scan_pos,
                                                 size_t scan_len);

// log2(x) for x >= 1 from the float's bits and a degree-7 polynomial of the
// mantissa (the rate proxy's logarithm; within 1e-4 of the exact value).
float rate_log2(float x);

// ---------------------------------------------------------------------------
// Texture and chroma-from-luma statistics

// The XYB planes a statistics kernel reads: three f32 planes of width x
// height samples, row stride width.
struct TexturePlanes {
  const float* x = nullptr;
  const float* y = nullptr;
  const float* b = nullptr;
  size_t width = 0;
  size_t height = 0;
};

// Over the 4x4-pixel cells of a pixel rectangle (edge samples repeated
// outside the planes): structure_ratio = V / (eps + mean in-cell variance +
// V) with V the variance of the cell means of Y; mean_luma = mean of the
// cell means; chroma_activity = sum of |X| + |B - Y| over the cells' samples
// / (w h) (the chroma variant), else 0 / (w h).
struct TextureStats {
  float structure_ratio = 0.0f;
  float mean_luma = 0.0f;
  float chroma_activity = 0.0f;
};
// More than 256 cells is an internal error.
using RegionTextureStatsKernel = TextureStats (*)(const TexturePlanes& planes, size_t x, size_t y, size_t w, size_t h,
                                                  float eps);

// Least-squares sums of one 8x8 block for a chroma-from-luma factor in units
// of 1/84: with u = p a / 84 and v = q a / 84, sxx = sum u^2, sxy = -sum u p b,
// sbb = sum v^2, sby = sum v q (a - c). a luma, b X, c B coefficients; p, q
// the X and B weights (64 values each).
struct CflBlockFitSums {
  float sxx = 0.0f;
  float sxy = 0.0f;
  float sbb = 0.0f;
  float sby = 0.0f;
};
using CflBlockFitSumsKernel = CflBlockFitSums (*)(const float* a, const float* b, const float* c, const float* p,
                                             const float* q);

TextureStats region_texture_stats_baseline(const TexturePlanes& planes, size_t x, size_t y, size_t w, size_t h,
                                           float eps);
TextureStats region_texture_stats_avx2(const TexturePlanes& planes, size_t x, size_t y, size_t w, size_t h,
                                       float eps);
TextureStats region_texture_chroma_stats_baseline(const TexturePlanes& planes, size_t x, size_t y, size_t w,
                                                  size_t h, float eps);
TextureStats region_texture_chroma_stats_avx2(const TexturePlanes& planes, size_t x, size_t y, size_t w, size_t h,
                                              float eps);
CflBlockFitSums cfl_block_fit_sums_baseline(const float* a, const float* b, const float* c, const float* p,
                                       const float* q);
CflBlockFitSums cfl_block_fit_sums_avx2(const float* a, const float* b, const float* c, const float* p, const float* q);

// ---------------------------------------------------------------------------
// The layout search's packing programme: one pivot's elimination. Every row
// r of the rows x cols tableau other than `pivot` whose entry in column
// `enter` is nonzero becomes r - f x (pivot row) with f that entry (a
// separate multiply and subtract, never a fused one, so both forms agree to
// the bit), and its entry in `enter` then 0. The pivot row is left as it is.
using LpEliminateKernel = void (*)(double* tableau, size_t rows, size_t cols, size_t pivot, size_t enter);
void lp_eliminate_baseline(double* tableau, size_t rows, size_t cols, size_t pivot, size_t enter);
void lp_eliminate_avx2(double* tableau, size_t rows, size_t cols, size_t pivot, size_t enter);

}  // namespace trovex
