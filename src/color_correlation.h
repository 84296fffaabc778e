// Chroma from luma: the per-tile factor maps of a DC group, the search that
// chooses a tile's factors, and the frame's LF factor and LF scale helpers.
//
// Every 64x64 tile carries two signed byte factors, ytox and ytob. A stored
// value v means a total correlation of base + v / colour_factor, where the
// base correlations and the colour factor are the frame's (CflParams). A
// tile's factor is chosen by pricing candidates: the quantisation cost of the
// chroma the candidate leaves (in quantisation steps) plus the bits of
// signalling it against a prediction from the tiles above and to the left.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "adaptive_quant.h"
#include "color_correlation_kernels.h"
#include "lossy_settings.h"

namespace trovex {

struct Image3;
struct KernelTable;
struct WorkerScratch;

// One signed byte per 64x64 tile, row-major.
struct CflMap {
  std::vector<int8_t> data;
  uint64_t xsize = 0;
  uint64_t ysize = 0;

  int8_t at(uint64_t x, uint64_t y) const { return data[y * xsize + x]; }
  int8_t& at(uint64_t x, uint64_t y) { return data[y * xsize + x]; }
};

struct CflMaps {
  CflMap ytox;
  CflMap ytob;
};

// Zero maps for a DC group of bw x bh blocks: ceil(bw / 8) x ceil(bh / 8).
CflMaps new_cfl_maps(uint64_t bw, uint64_t bh);

// The factors of the block at (bx, by) inside its group: the tile's values
// over the colour factor plus the base correlations (fy = 0). Tiles beyond
// the map are clamped to its last column or row.
CflFactors cfl_factors_at_block(const CflParams& params, const CflMaps& maps, uint64_t bx, uint64_t by);

// The prediction of tile (tx, ty) from the tiles above and to the left:
// clamped gradient inside, the left tile on the first row, the upper tile in
// the first column, 0 at the origin.
int32_t predict_cfl_tile_factor(const CflMap& map, uint64_t tx, uint64_t ty);

// Up to 28 distinct candidate factors in insertion order.
struct CflCandidateSet {
  std::array<int32_t, 28> values{};
  uint32_t count = 0;
};
// Clamps to -128..127 and appends unless already present.
void add_cfl_candidate(CflCandidateSet& set, int32_t value);

// The factor (-128..127) with the lowest price over the luma products p and
// chroma products q; ties keep the earlier candidate.
int32_t search_cfl_tile_factor(CflFitSumsKernel fit, CflCandidateCostKernel cost, std::span<const float> p,
                               std::span<const float> q, float bias_one, float bias_num, float distortion_weight,
                               float lambda, float base, float colour_factor, int32_t predicted, bool use_previous,
                               int32_t previous);

// What the tile search of one DC group reads.
struct CflTileJob {
  const Image3* image = nullptr;    // the frame's XYB planes
  uint64_t x0 = 0, y0 = 0;          // pixel origin of the group
  uint64_t bw = 0, bh = 0;          // group size in blocks
  std::span<const uint8_t> strategy;  // raw strategy bytes (2 code + 1 on first blocks), bw x bh
  const QuantField* quant_field = nullptr;  // bw x bh
  const CflMaps* previous = nullptr;        // the group's current maps
  // The quantisation weights of a transform code's coefficients for channel
  // 0 (X) or 2 (B), in the transform's coefficient layout.
  std::function<std::span<const float>(uint8_t code, uint32_t channel)> weights;
  float distance = 1.0f;
  float quant_step = 1.0f;     // global scale / 65536
  uint32_t x_qm_scale = 2;
  uint32_t b_qm_scale = 2;
  CflParams cfl;               // base correlations and colour factor
  std::array<std::array<float, 2>, 3> quant_biases = DEFAULT_QUANT_BIASES;
  bool perceptual = false;     // selects the lower lambda
  uint8_t colour_mode = 0;     // 0 XYB, 1 YCbCr, 2 other
};

// Chooses every tile's ytox and ytob (raster order: predictions read the
// tiles finished before) on the group's final transforms and quantiser
// field, also trying values near the previous choice. Returns the new maps.
CflMaps compute_cfl_tile_job(const CflTileJob& job, WorkerScratch& scratch, const KernelTable& table);

// ---- LF: residual histograms, the frame's LF factor estimate, LF scales

// Token histogram of zigzag clamped-gradient residuals of LF rows.
struct ResidualHistogram {
  std::vector<int32_t> current, previous;
  std::vector<uint32_t> residuals;
  std::array<uint64_t, 64> counts{};
  uint64_t extra_bits = 0;
  uint64_t samples = 0;
  void clear();
};
void add_row_to_residual_histogram(ResidualHistogram& h, std::span<const int32_t> row, bool first);
void add_row_to_residual_histogram(ResidualHistogram& h, std::span<const int16_t> row, bool first);
// Extra bits plus the Shannon bits of the token counts.
double cfl_histogram_cost_bits(const ResidualHistogram& h);

// Quantised LF planes of one DC group (w x h, row stride w).
struct LfPlanes {
  uint64_t w = 0, h = 0;
  std::span<const int16_t> y;
  std::span<const int16_t> b;
};
// The weighted median of the per-sample factors that would explain the B
// residuals from the Y residuals, in -127..127.
int32_t estimate_lf_factor_median(std::span<const LfPlanes> groups, float scale, const KernelTable& table);
// Bits of the B residuals after subtracting c x scale x quantised Y.
double lf_b_residual_cost_int(std::span<const LfPlanes> groups, int32_t c, float k_b_over_colour_factor,
                              const KernelTable& table);

// The value of an LF scale of channel c (0..2) as a decoder sees it, after
// the half-precision signalling.
float f16_round_channel_scaled(uint32_t c, float x);
// The nine candidate multipliers of the LF scale s of channel c (1 or 2),
// each giving exactly a signallable scale.
std::array<float, 9> lf_multiplier_candidates(uint32_t c, float s);

}  // namespace trovex
