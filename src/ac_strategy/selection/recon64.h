// The reconstruction check of a group's multi-block transforms: after the
// layout passes each transform is priced once more on its reconstruction
// and replaced by a tiling of smaller transforms where that is cheaper.
//
// Costs here are distortion + M x (bits + RECON_EXTRA_BITS), M the cost of
// one bit at the distance (reconstruction_lambda). The 64-pixel transforms
// (64x64, 64x32, 32x64) search the cheapest dyadic tiling of their area with
// a memoised branch-and-bound over halvings; the smaller ones (8x16 up to
// 32x32 and the 8x32 / 32x8 strips) price every candidate and take the
// cheapest dyadic tiling or the plain 8x8 layout. The 128-pixel transforms
// are never checked and never offered.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "ac_strategy/selection.h"
#include "ac_strategy/selection/band_jobs.h"
#include "ac_strategy/selection/leaf_first.h"
#include "mosaic_seam.h"

namespace trovex {

// The bits every transform of the check pays for its signalling.
inline constexpr float RECON_EXTRA_BITS = 2.646574f;

// One candidate of a tiling: block offset inside the area, size in blocks,
// its cost.
struct TilingCandidate {
  uint64_t x = 0, y = 0, w = 0, h = 0;
  float cost = std::numeric_limits<float>::infinity();
};

// The cheapest tiling of a W x H area (W, H in 1, 2, 4) by halvings: the
// candidate index at every cell where a chosen candidate starts (255
// elsewhere, 4 cells per row) and the total. A node keeps its own candidate
// only when it is strictly cheaper than its best split; a horizontal split
// replaces a vertical one only when strictly cheaper.
struct DyadicTiling {
  std::array<uint8_t, 16> cells{};
  float cost = std::numeric_limits<float>::infinity();
};
DyadicTiling best_dyadic_tiling(const std::vector<TilingCandidate>& candidates, uint64_t w, uint64_t h);

// A replacement of the transform at (x, y) of w x h blocks: the code of each
// new transform at its top-left cell (8 cells per row), 255 elsewhere.
struct LayoutDecision {
  std::array<uint8_t, 64> grid{};
  uint64_t x = 0, y = 0, w = 0, h = 0;
};

// A candidate measured on its reconstruction: its cost (identity and 2x2
// with their penalty), the distortion and estimated bits it is made of, and
// the colour-edge share already inside the distortion.
struct MeasuredCost {
  float cost = std::numeric_limits<float>::infinity();
  float distortion = std::numeric_limits<float>::quiet_NaN();
  float bits = std::numeric_limits<float>::quiet_NaN();
  float region_error = 0.0f;
};

// The pixel errors (source minus reconstruction) of a candidate: X, Y, B,
// each with row stride the candidate's pixel width.
using CandidateErrors = std::array<std::vector<float>, 3>;

// The cost oracle of the check: the cost of `code` at block (bx, by) of the
// group (identity and 2x2 already carrying their penalty). The real one
// prices the reconstruction; tests may hand in their own.
class ReconPricer {
 public:
  virtual ~ReconPricer() = default;
  virtual float cost(uint8_t code, uint64_t bx, uint64_t by) = 0;
  // The same cost, or +infinity where the oracle proves that it exceeds
  // `limit` (without pricing the rest of the candidate).
  virtual float cost_within(uint8_t code, uint64_t bx, uint64_t by, float /*limit*/) { return cost(code, bx, by); }
  // The cost with its parts, and the candidate's pixel errors when `errors`
  // is given. An oracle without the parts leaves them NaN (and the errors
  // empty), which keeps the pair variants below from being tried.
  virtual MeasuredCost measure(uint8_t code, uint64_t bx, uint64_t by, CandidateErrors* /*errors*/) {
    MeasuredCost m;
    m.cost = cost(code, bx, by);
    return m;
  }
  // The seam cost of the pair's area whose blocks carry the given errors
  // (one 8x8 record of X, Y, B, 64 each, per block in raster order).
  virtual MosaicSeamCost seams(uint64_t /*bx*/, uint64_t /*by*/, uint64_t /*w*/, uint64_t /*h*/,
                               const std::array<const float*, 2>& /*blocks*/) {
    return {};
  }
  // The fewest bits `code` at block (bx, by) can cost under the group's
  // rate prices (0 without prices): the 64-pixel check's candidates bounded
  // below by it are not priced where they cannot win.
  virtual float rate_floor_bits(uint8_t /*code*/, uint64_t /*bx*/, uint64_t /*by*/) { return 0.0f; }
};

// What the 64-pixel check needs besides the map and the pricer.
struct Recon64Params {
  float distance = 1.0f;
  float replace_factor = 1.0f;  // x the current cost before comparing; 0 turns replacements off
  bool non_square = false;      // the tier's non-square sub-candidates
  float channel_weight_sum = 1.58f;
  // The tier tries the pair variants: an 8x16 or 16x8 pair whose two blocks,
  // each coded as an 8x8 DCT, an identity or a 2x2 transform, show lower
  // seams across the pair's middle than the pair itself.
  bool pair_variants = false;
  // The frame signals the alternate matrices for its colour edges (the
  // reconstruction costs carry the colour-edge share then).
  bool colour_edges = false;
  // Strict merge mode: a variant may also win by the colour-edge error it
  // saves where the seams rise no more than that saving.
  bool strict = false;
  // The leaf-first pass's own one-block code of every block of the group
  // (row stride the map's width), where it kept them: then each block's
  // code is an extra candidate of both checks (0 and codes of more than one
  // block add none); without them the smaller transforms take their hints
  // from the merge records and the 64-pixel ones have none.
  const std::vector<uint8_t>* cell_hints = nullptr;
};

// The inputs of the pair variant test of an 8x16 (w 1, h 2) or 16x8 (w 2,
// h 1) pair, every cost measured on the reconstruction: the pair itself
// with its seams across the middle, the tiling candidates of its area (as
// the check listed them) and every block coded as choice j = 0 (8x8 DCT), 1
// (identity) or 2 (2x2).
struct PairVariantInputs {
  float distance = 1.0f;
  float replace_factor = 1.0f;
  bool strict = false;
  uint64_t w = 1, h = 2;
  MeasuredCost current;
  MosaicSeamCost current_seams;
  std::vector<TilingCandidate> tiling;    // positions and sizes; costs are priced again here
  std::vector<MeasuredCost> tiling_cost;  // per tiling candidate
  std::array<std::array<MeasuredCost, 3>, 2> blocks;
};

// The variant chosen: each block's choice (0, 1, 2) and the score it wins by.
struct PairVariant {
  std::array<uint8_t, 2> choice{};
  float gain = 0.0f;
};

// The variant test: every combination of the two blocks' choices whose bits
// stay near the plain 8x8 layout is scored by its summed cost plus 32 x its
// seam cost (`seams`(combination), block 0's choice the low base-3 digit);
// the best one that lowers both seam measures (or, in strict mode, saves
// colour-edge error enough) is taken when it also beats the pair, the best
// dyadic tiling and the all-8x8 combination.
std::optional<PairVariant> pair_variant_test(const PairVariantInputs& in,
                                             const std::function<MosaicSeamCost(uint32_t)>& seams);

// The 64-pixel check of the transform at (x0, y0) of w x h blocks: a
// decision when a tiling of its area is strictly cheaper than its current
// cost x the replace factor. `evaluated` counts the priced candidates.
bool check_large_transform(const AcStrategyMap& map, ReconPricer& pricer, const Recon64Params& params, uint8_t code,
                           uint64_t x0, uint64_t y0, LayoutDecision& out, uint64_t* evaluated = nullptr);

// The check of a smaller transform (at most 4 x 4 blocks); `hints` holds one
// extra one-block code per cell of its area (4 per row; 0, 255 or codes of
// more than one block add nothing).
// With the tier's pair variants a pair may instead be coded as two blocks of
// its own choice; that replacement is also described in `region` (when
// given): the blocks' codes, the pair's rectangle and code and the gain.
bool check_small_transform(const AcStrategyMap& map, ReconPricer& pricer, const Recon64Params& params, uint8_t code,
                           uint64_t x0, uint64_t y0, const std::array<uint8_t, 16>& hints, LayoutDecision& out,
                           RegionDecision* region = nullptr);

// The weights of the error-gradient and masked-gradient terms an 8x16
// (code 1) or 16x8 (code 2) transform at pixel (x, y) is measured with:
// from distance 0.5 on, a pair over a rectangle whose luma is mostly
// structure between its 4x4 cells (an edge more than texture) pays for the
// error gradients it adds; (0, 0) for every other code.
struct ElongatedBias {
  float gradient = 0.0f;
  float masked = 0.0f;
};
ElongatedBias elongated_block_bias(const Image3& image, uint8_t code, uint64_t x, uint64_t y, float distance);

// The per-band state of the check.
struct ReconBand {
  std::vector<LayoutDecision> decisions;
  std::vector<RegionDecision> regions;  // the pairs coded as two blocks (also in decisions)
  StrategyScratch scratch;
  InflatedCostScratch cost_scratch;
};

// Checks every multi-block transform whose top-left block lies in rows
// [first, end) of `map`, row by row, with reconstruction costs; the band's
// merge records give the smaller transforms' hints (the last record of a
// position wins). Leaves the replacements in the band.
// `tier` gives the tier's switches (pair variants, colour edges, strict
// mode); its distance and non-square switch are not read.
// The rows are checked on `jobs` (in order on the calling thread by
// default); the replacements come out the same either way.
void recon_check_band(const LeafFirstParams& params, const AcStrategyMap& map, uint64_t first, uint64_t end,
                      const std::vector<MergeRecord>& merges, bool non_square, ReconBand& band,
                      const Recon64Params& tier = {}, const BandJobs& jobs = {});

// After the check's decisions are in `map`: every block that a replacement
// of a transform of at most 4 x 4 blocks left as an 8x8 DCT (bands and their
// decisions in order, cells row by row; not the pairs coded as two blocks of
// their own, and not the 64-pixel replacements) may take an 8x8-class shape
// of its own: the IDENTITY / 2x2 options confirmed on the reconstruction,
// else the split family's best (4x4, 4x8, 8x4, AFV, tried up to distance 2)
// where it beats the 8x8 DCT. Each band's search state is `states[i]`.
// Returns the summed gain; where `small_gain` and `fallback_codes` cover the
// map, a changed block's gain goes to the first and, for a confirmed flat
// shape, the split code it beat (0 when none) to the second.
float refine_checked_blocks(const LeafFirstParams& params, std::vector<SelectionBand>& states,
                            const std::vector<ReconBand>& recon, AcStrategyMap& map, std::vector<float>& small_gain,
                            std::vector<uint8_t>& fallback_codes);

}  // namespace trovex
