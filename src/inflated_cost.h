// The inflated block cost: one candidate transform of one block priced by
// reconstructing it. The coefficients of the three XYB channels are quantised
// as the encoder would, the quantisation error is taken back to pixels, and
// the damage is measured with perceptual terms on top of the plain error:
// structural dissimilarity over 8x8 windows, the energy of the error's
// gradients, error gradients the source's own texture does not mask and,
// optionally, lost chroma and turned hue at colour edges. Beside that
// distortion it estimates the bits of the quantised levels.
//
// Every error here is source minus reconstruction.
//
// The per-form kernels (quantisation error, pixel error terms, colour-edge
// rows) come as one group of the kernel table; their baseline and AVX2 forms
// run the same operations in the same order and give identical bits. The
// scalar kernels (the clipped variants for blocks at the image edge, the
// scalar colour-edge error) have one body.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "unset_allocator.h"

namespace trovex {

class ImagePlane;
struct Image3;
struct InverseDctKernels;

// log2(1 + i) for i < 1024, built once.
const std::array<float, 1024>& log2p1_table();

// ---------------------------------------------------------------------------
// Quantisation error

// Quantises one channel of one block (rows x columns coefficients, row-major)
// and writes coefficient minus dequantised value for each coefficient. The
// lowest-frequency corner (row < corner_height, column < corner_width) is
// left out (error 0). thresholds: four quadrant thresholds, quadrant
// 2 (row >= rows / 2) + (column >= column_split). With rate, returns the bit
// estimate of the levels (log2_table = log2p1_table(), scan_pos = each
// coefficient's position in the shape's natural order); without, 0.
using QuantErrorKernel = float (*)(std::span<const float> coeff, std::span<const float> inv,
                                   const float* thresholds, size_t columns, float scale, float bias,
                                   float numerator, size_t rows, size_t column_split, size_t corner_width,
                                   size_t corner_height, std::span<float> coeff_error, const float* log2_table,
                                   std::span<const uint32_t> scan_pos);

// ---------------------------------------------------------------------------
// Pixel error kernels

// Rebuilds the source block at (x0, y0) (edges replicated) and the
// reconstruction = source - error, both width x height with row stride width.
using ExtractBlockPairKernel = void (*)(const ImagePlane& plane, size_t x0, size_t y0, size_t width, size_t height,
                                        std::span<const float> error, std::span<float> original,
                                        std::span<float> reconstructed);
// Sum over 8x8 windows of (1 - SSIM) x 64; width and height multiples of 8.
using BlockSsimKernel = float (*)(std::span<const float> orig, std::span<const float> recon, size_t width,
                                  size_t height);
// Sum of the squared horizontal and vertical differences of the error.
using GradientEnergyKernel = float (*)(std::span<const float> error, size_t width, size_t height);
// Per 4x4 cell the largest horizontal and the largest vertical squared
// excess of the error's gradient over half the source's gradient plus floor.
using MaskedGradientKernel = float (*)(std::span<const float> error, std::span<const float> original, size_t width,
                                       size_t height, float floor);
// out[i] = a[i] + factor b[i].
using ScaledAddKernel = void (*)(std::span<const float> a, std::span<const float> b, std::span<float> out,
                                 float factor);
// The colour-edge error of a block inside the image (errors X, Y, B with row
// stride width); falls back to the scalar kernel otherwise.
using RegionErrorRowsKernel = float (*)(const Image3& opsin, size_t x0, size_t y0, size_t width, size_t height,
                                        const std::array<std::span<const float>, 3>& errors, const float* matrices);

struct PixelErrorKernels {
  GradientEnergyKernel error_gradient_energy = nullptr;
  MaskedGradientKernel masked_gradient_error = nullptr;
  ScaledAddKernel scaled_add = nullptr;
  RegionErrorRowsKernel inflated_region_error_rows = nullptr;
};

// The pixel terms of a block lying wholly inside the image, its source read
// in place from the plane at (x0, y0) (width and height nonzero multiples
// of 8) rather than extracted: the same bits as extract_block_pair followed
// by block_ssim_error or masked_gradient_error.
// Per 8x8 window in raster order the source's mean and variance (two floats
// each): what the dissimilarity needs of the source alone.
using SourceStatsKernel = void (*)(const ImagePlane& plane, size_t x0, size_t y0, size_t width, size_t height,
                                   std::span<float> stats);
// block_ssim_error of the source and source - error (error row stride
// width), with the statistics SourceStatsKernel gave for the same block.
using SourceSsimKernel = float (*)(const ImagePlane& plane, size_t x0, size_t y0, std::span<const float> error,
                                   size_t width, size_t height, std::span<const float> stats);
using SourceMaskedGradientKernel = float (*)(const ImagePlane& plane, size_t x0, size_t y0,
                                             std::span<const float> error, size_t width, size_t height, float floor);

struct SourceKernels {
  SourceStatsKernel window_stats = nullptr;
  SourceSsimKernel ssim_error = nullptr;
  SourceMaskedGradientKernel masked_gradient_error = nullptr;
};

// The group of one form.
struct CostKernels {
  QuantErrorKernel quantization_error = nullptr;       // without rate
  QuantErrorKernel quantization_error_rate = nullptr;  // with rate
  ExtractBlockPairKernel extract_block_pair = nullptr;
  BlockSsimKernel block_ssim_error = nullptr;
  PixelErrorKernels pixel;
  SourceKernels source;
};
CostKernels cost_kernels_baseline();
CostKernels cost_kernels_avx2();

// The scalar kernels (one body), for the visible part of a block whose rows
// are `stride` apart.
float block_ssim_error_clipped(std::span<const float> orig, std::span<const float> recon, size_t stride, size_t width,
                               size_t height);
float error_gradient_energy_clipped(std::span<const float> error, size_t stride, size_t width, size_t height);
float masked_gradient_error_clipped(std::span<const float> error, std::span<const float> original, size_t stride,
                                    size_t width, size_t height, float floor);
// The colour-edge error of the width x height part of the block at (x0, y0):
// per pixel the chroma lost toward grey and the hue turned (in Oklab),
// weighted by the source's colour-edge strength, chroma and lightness.
// matrices: 18 floats, the last nine the inverse opsin mixing matrix.
float inflated_region_error(const Image3& opsin, size_t x0, size_t y0, size_t stride, size_t width, size_t height,
                            const std::array<std::span<const float>, 3>& errors, const float* matrices);

// ---------------------------------------------------------------------------
// The two steps

// The source statistics (mean, variance) of the 8x8 windows of a picture's
// three planes on the 8-pixel grid from (x0, y0), over a rectangle of whole
// windows inside the picture, measured once with the kernel a cost would
// measure them with: a block inside the picture whose windows are windows
// of the table copies their statistics instead of measuring them (the same
// kernel on the same samples gives the same values).
struct SourceWindowTable {
  const Image3* opsin = nullptr;
  uint64_t x0 = 0, y0 = 0;          // the first window's corner
  uint64_t columns = 0, rows = 0;   // windows across and down
  std::array<std::vector<float>, 3> stats;  // (mean, variance) per window, row-major
};
// The table of the whole windows of `opsin` in the xsize x ysize pixels from
// (x0, y0).
void build_source_window_table(SourceWindowTable& table, const Image3& opsin, uint64_t x0, uint64_t y0,
                               uint64_t xsize, uint64_t ysize, const CostKernels& kernels);

struct InflatedCostParams {
  uint64_t coeff_width = 1;   // coefficient columns / 8 (the longer side in blocks)
  uint64_t coeff_height = 1;  // coefficient rows / 8 (the shorter side in blocks)
  uint8_t code = 0;           // StrategyCode
  const Image3* opsin = nullptr;
  uint64_t x0 = 0, y0 = 0;
  const InverseDctKernels* inverse_kernels = nullptr;
  const float* log2_table = nullptr;
  std::array<std::span<const float>, 3> coeff;             // X, Y, B
  std::array<std::span<const float>, 3> inverse_matrices;  // X, Y, B
  std::array<std::array<float, 2>, 3> dequant{};           // per channel (bias, numerator)
  float qac = 1.0f;
  float qm_mult_x = 1.0f;
  float qm_mult_b = 1.0f;
  float distance = 1.0f;
  uint8_t compute_rate = 0;
  float cfl_x = 0.0f, cfl_b = 0.0f;
  std::array<float, 3> channel_weight{};
  std::array<float, 18> opsin_matrices{};
  float region_weight = 0.0f;
  float gradient_weight = 0.0f;
  float masked_weight = 0.0f;
  uint8_t keep_errors = 0;
  // The scratch still holds the source statistics of a whole cost (the luma
  // step and the full step) of this very block, same planes, place and
  // code, with no other step since: a block priced at several quantiser
  // values measures its source once.
  uint8_t source_stats_kept = 0;
  // The picture's window statistics (of `opsin`), or null: measured then.
  const SourceWindowTable* source_windows = nullptr;
};

struct LumaCostTerms {
  float rate = 0.0f;
  float ssim_term = 0.0f;
  float gradient_term = 0.0f;
  float masked_term = 0.0f;
};

struct InflatedCost {
  float distortion = 0.0f;
  float bits = 0.0f;
  float region_term = 0.0f;  // already part of distortion
};

// Floats in the caller's cost scratch: eight areas of 4096.
inline constexpr size_t INFLATED_COST_SCRATCH = 32768;

// The caller's cost scratch. Every step writes the part of an area it reads
// before reading it (a block reaches only the first pixels-or-coefficients
// of each area; the source statistics kept from the call before are those
// that call wrote), so the scratch is grown without being zeroed: the pages
// of the areas small blocks never reach are never touched.
using UnsetFloats = std::vector<float, UnsetAllocator<float>>;
using InflatedCostScratch = UnsetFloats;

// The luma step then the full step.
void inflated_cost_full(InflatedCost& out, std::span<float> scratch, const InflatedCostParams& params,
                        const CostKernels& kernels);
// The luma step alone (Y coefficient error in area 1; Y pixel error in area
// 4, except where the coefficient error is all zero and no errors are kept).
void inflated_cost_luma(LumaCostTerms& out, std::span<float> scratch, const InflatedCostParams& params,
                        const CostKernels& kernels);
// The full step on the scratch and params the luma step saw.
void inflated_cost_full_from_luma(InflatedCost& out, std::span<float> scratch, const InflatedCostParams& params,
                                  const CostKernels& kernels, const LumaCostTerms& luma);

// The quadrant thresholds of one channel (0 X, 1 Y, 2 B) for a block of
// w x h coefficient blocks at distance d.
std::array<float, 4> inflated_cost_thresholds(size_t channel, uint64_t w, uint64_t h, float distance,
                                              float qm_mult_b);

// For each coefficient of a columns x rows array (columns >= rows, both
// multiples of 8, at most 4096 coefficients) its position in the natural
// coefficient order; built once per shape. Aborts with "scan lut shape" for
// any other shape.
std::span<const uint32_t> natural_scan_positions(size_t columns, size_t rows);

}  // namespace trovex
