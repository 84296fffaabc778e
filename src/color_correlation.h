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
#include <limits>
#include <span>
#include <vector>

#include "adaptive_quant.h"
#include "color_correlation_kernels.h"
#include "lossy_settings.h"

namespace trovex {

class ThreadPool;
struct EntropyPool;

struct BitWriter;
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

// The candidates' factors and signalling prices (lambda times the bits of
// the factor's distance from its prediction), which of them are priced whole
// first, and their prices.
struct CflPricing {
  std::array<float, 28> factors{}, signalling{}, prices{};
  std::array<bool, 28> seed{};
};
// The pieces of products the unseeded candidates are priced by.
inline constexpr size_t CFL_PRICING_PIECE = 256;

// Prices the first `count` candidates of w over the products p and q. The
// seeds are priced whole; every other candidate piece by piece, and one whose
// running price plus its signalling already exceeds the cheapest seed's
// total gets +inf and is priced no further. Each value costs at least 0 and a
// running price only grows as values are added, so a candidate left at +inf
// would have cost more than that seed: the cheapest candidate (the first of
// equal ones) is the one the whole prices give. Every other price is the
// whole price, bit for bit.
std::span<const float> price_cfl_candidates(CflCandidateCostsKernel costs, std::span<const float> p,
                                            std::span<const float> q, uint32_t count, float distortion_weight,
                                            float lambda, float bias_one, float bias_num, CflPricing& w);

// The factor (-128..127) with the lowest price over the luma products p and
// chroma products q; ties keep the earlier candidate.
int32_t search_cfl_tile_factor(CflFitSumsKernel fit, CflCandidateCostsKernel costs, std::span<const float> p,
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

// Chooses every tile's ytox and ytob (each tile predicted from the tiles
// above and to the left of it, as in raster order) on the group's final
// transforms and quantiser field, also trying values near the previous
// choice. Returns the new maps. With a pool the tiles run as in
// for_each_tile_after_neighbours; the maps do not depend on the thread count.
CflMaps compute_cfl_tile_job(const CflTileJob& job, WorkerScratch& scratch, const KernelTable& table,
                             ThreadPool* pool = nullptr, size_t threads = 1);

// Runs tile(tx, ty, scratch) for every tile of an xsize x ysize map, each
// tile only after the tiles above, to the left and above-left of it have
// finished: on the pool the tiles are taken in anti-diagonal order, each
// starting once its neighbours are done (not waiting for a whole diagonal).
// `tile` must not run work of its own on the pool. A tile that reads only
// those neighbours of the map it writes gets what a raster-order pass gives
// it.
void for_each_tile_after_neighbours(ThreadPool& pool, size_t threads, WorkerScratch& scratch, uint64_t xsize,
                                    uint64_t ysize,
                                    const std::function<void(uint64_t tx, uint64_t ty, WorkerScratch&)>& tile);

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

// The LF planes of one DC group (w x h values, row stride w): the quantised
// levels X, Y, B (B already predicted with the current LF factor) and the
// float LF values, each of which may be missing (empty).
struct LfGroup {
  uint64_t w = 0, h = 0;
  std::array<std::vector<int16_t>, 3> quantized;
  std::vector<float> lf_x, lf_y, lf_b;
};

// The row quantisers of the LF planes: round(src x scale) and
// round(src x scale - factor x prev), saturated to the integer type.
struct LfRowQuantizers {
  void (*row_i32)(std::span<const float> src, std::span<int32_t> dst, float scale) = nullptr;
  void (*residual_row_i32)(std::span<const float> src, std::span<const int32_t> prev, std::span<int32_t> dst,
                           float scale, float factor) = nullptr;
  void (*residual_row_i16)(std::span<const float> src, std::span<const int16_t> prev, std::span<int16_t> dst,
                           float scale, float factor) = nullptr;
};

// The frame's LF quantities.
struct LfScales {
  float x = 1.0f, y = 1.0f, b = 1.0f;
};

// The weighted median of the per-sample factors that would explain the B
// residuals from the Y residuals, in -127..127 (0 with no votes).
int32_t estimate_lf_factor_median(std::span<const LfGroup> groups, float scale, const KernelTable& table);
// Bits of the quantised B residuals after subtracting c x (k_b / colour
// factor) x quantised Y, in integers.
double lf_b_residual_cost_int(std::span<const LfGroup> groups, int32_t c, float k_b_over_colour_factor,
                              const KernelTable& table);
// Bits of B requantised from its float values against the quantised Y with
// factor c; +infinity when a group lacks its float B plane.
double lf_b_residual_cost_requant(std::span<const LfGroup> groups, int32_t c, const CflParams& cfl,
                                  const LfScales& scales, float dc_quant_step, const LfRowQuantizers& q);
// The B LF factor of the faster tiers: the median estimate, a scan of its
// +-6 window with integer residuals (0 keeps a 50-bit margin), then the
// winner confirmed with requantisation (it must save more than 50 bits).
int32_t estimate_frame_cfl_factor_scan(std::span<const LfGroup> groups, const KernelTable& table,
                                       const LfScales& scales, float colour_factor);
int32_t keep_frame_cfl_factor_if_cheaper(std::span<const LfGroup> groups, int32_t candidate, const LfScales& scales,
                                         const CflParams& cfl, float dc_quant_step, const LfRowQuantizers& q);

// Bits and squared error of X requantised against the quantised Y with
// factor c (c = 0: the stored quantised X). The pricing stops early, with
// +infinity bits, once the error is sure to pass `error` or the bits plus
// `bits_offset` are sure to reach `bits`; the error returned is then only
// part of the sum.
struct LfCost {
  double bits = 0.0;
  double error = 0.0;
};
struct LfCostLimits {
  double error = std::numeric_limits<double>::infinity();
  double bits = std::numeric_limits<double>::infinity();
  double bits_offset = 0.0;
};
LfCost lf_x_residual_cost(std::span<const LfGroup> groups, int32_t c, const CflParams& cfl, const LfScales& scales,
                          float dc_quant_step, const LfRowQuantizers& q, const LfCostLimits& limits = {});
// The X LF factor: every nonzero value priced with the residual histogram
// (never raising the X error), the winner confirmed with `plane_cost` (the
// DC coder's estimate of a residual plane of w x h values); a nonzero result
// rewrites every group's quantised X plane. A pool (with the calling thread's
// scratch) prices the values side by side; the result is the same.
using LfPlaneCost = std::function<double(std::span<const int32_t> plane, uint64_t w, uint64_t h)>;
int32_t search_lf_ytox(std::span<LfGroup> groups, const CflParams& cfl, bool lf_ytob_nonzero, float dc_quant_step,
                       const LfScales& scales, const LfRowQuantizers& q, const LfPlaneCost& plane_cost,
                       const EntropyPool* pool = nullptr, WorkerScratch* scratch = nullptr);

// Lowers the Y and B LF scales by up to 8 percent when the LF planes then
// cost clearly fewer bits (48 bits plus 2 percent) and their reconstruction
// does not get worse beyond what the saving pays for. `inverse_opsin` is the
// row-major inverse of the XYB mixing matrix.
LfScales search_lf_dequant_multipliers(std::span<const LfGroup> groups, int32_t lf_ytob, const LfScales& scales,
                                       float dc_quant_step, const CflParams& cfl,
                                       const std::array<float, 9>& inverse_opsin, const LfRowQuantizers& q);
// Squared error (gamma-encoded RGB) of the LF planes quantised with Y and B
// scales ys and bs.
double lf_reconstruction_error(std::span<const LfGroup> groups, int32_t lf_ytob, float ys, float bs,
                               float dc_quant_step, const CflParams& cfl, const std::array<float, 9>& inverse_opsin,
                               const LfRowQuantizers& q);

// The value of an LF scale of channel c (0..2) as a decoder sees it, after
// the half-precision signalling.
float f16_round_channel_scaled(uint32_t c, float x);
// The nine candidate multipliers of the LF scale s of channel c (1 or 2),
// each giving exactly a signallable scale.
std::array<float, 9> lf_multiplier_candidates(uint32_t c, float s);

// ---- The frame's LF factors

// The LF planes of a frame cut into its LF groups of 256 x 256 blocks, in
// raster order: the quantised levels (frame-wide planes of xblocks x yblocks,
// X, Y, B; each fits 16 bits) and, where given, the float LF values.
std::vector<LfGroup> lf_groups_of_frame(const std::array<std::vector<int32_t>, 3>& levels,
                                        const std::array<std::vector<float>, 3>& values, uint64_t xblocks,
                                        uint64_t yblocks);

// The bits of a list of B residual planes (w x h values each, row stride w)
// under the DC coder's weighted-predictor context histograms, counted
// together from cleared histograms.
struct LfResidualPlane {
  std::vector<int16_t> values;
  uint64_t w = 0, h = 0;
};
using LfPlanesBits = std::function<double(std::span<const LfResidualPlane> planes)>;
// The bits of B requantised against the quantised Y with factor c, priced by
// `bits`; +infinity when a group lacks its float B plane.
double lf_b_residual_cost_dc_coder(std::span<const LfGroup> groups, int32_t c, const CflParams& cfl,
                                   const LfScales& scales, float dc_quant_step, const LfRowQuantizers& q,
                                   const LfPlanesBits& bits);

// The frame's LF factors of X and B (0: the base correlation alone).
struct LfFactors {
  int32_t ytox = 0;
  int32_t ytob = 0;
};

// The frame's LF scales relative to the format's LF dequantisation, and the
// LF quantisation step (quant_lf x global scale / 65536).
struct LfFrameScales {
  LfScales scales;
  float dc_quant_step = 1.0f;
};

// The correlation of channel c (0 X, 2 B) with Y that an LF factor stands
// for: the base correlation plus factor / colour factor.
float lf_factor_correlation(const CflParams& cfl, uint32_t channel, int32_t factor);

// The B factor of the frame: the median estimate scanned with integer
// residuals, kept only when requantising B with it saves more than 50 bits.
int32_t choose_frame_lf_ytob(std::span<const LfGroup> groups, const CflParams& cfl, const LfFrameScales& scales,
                             const KernelTable& table);
// The B factor of the slowest tier: the +-6 window around the median
// estimate priced with the DC coder's histograms; a nonzero factor must save
// 50 bits when the frame's correlation record is otherwise the default one.
// 0 without groups or when a group lacks its float B plane.
int32_t estimate_frame_cfl_factor(std::span<const LfGroup> groups, const CflParams& cfl, const LfFrameScales& scales,
                                  const KernelTable& table, const LfPlanesBits& bits);
// The X factor of the frame (search_lf_ytox on the final levels; the
// groups' quantised X planes are rewritten when it is nonzero).
int32_t choose_frame_lf_ytox(std::span<LfGroup> groups, const CflParams& cfl, int32_t lf_ytob,
                             const LfFrameScales& scales, const KernelTable& table, const LfPlaneCost& plane_cost,
                             const EntropyPool* pool = nullptr, WorkerScratch* scratch = nullptr);

// The frame's LF scales after search_lf_dequant_multipliers with the
// default XYB mixing and the kernel table's row quantisers.
LfScales search_frame_lf_scales(std::span<const LfGroup> groups, int32_t lf_ytob, const CflParams& cfl,
                                const LfFrameScales& scales, const KernelTable& table);

// The kernel table's row quantisers.
LfRowQuantizers lf_row_quantizers(const KernelTable& table);

// Writes the frame's LF channel correlation: one bit when the colour factor
// is 84, the base correlations are 0 (X) and 1 (B) and both LF factors are
// 0; else 0, the colour factor, the two base correlations in half precision
// and the two LF factors as bytes offset by 128. Factors lie in -128..127.
void write_lf_channel_correlation(const CflParams& cfl, int32_t lf_ytox, int32_t lf_ytob, BitWriter& writer);

}  // namespace trovex
