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
#include <limits>
#include <vector>

#include "ac_strategy/selection/leaf_first.h"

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

// The cost oracle of the check: the cost of `code` at block (bx, by) of the
// group (identity and 2x2 already carrying their penalty). The real one
// prices the reconstruction; tests may hand in their own.
class ReconPricer {
 public:
  virtual ~ReconPricer() = default;
  virtual float cost(uint8_t code, uint64_t bx, uint64_t by) = 0;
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
};

// The 64-pixel check of the transform at (x0, y0) of w x h blocks: a
// decision when a tiling of its area is strictly cheaper than its current
// cost x the replace factor. `evaluated` counts the priced candidates.
bool check_large_transform(const AcStrategyMap& map, ReconPricer& pricer, const Recon64Params& params, uint8_t code,
                           uint64_t x0, uint64_t y0, LayoutDecision& out, uint64_t* evaluated = nullptr);

// The check of a smaller transform (at most 4 x 4 blocks); `hints` holds one
// extra one-block code per cell of its area (4 per row; 0, 255 or codes of
// more than one block add nothing).
bool check_small_transform(const AcStrategyMap& map, ReconPricer& pricer, const Recon64Params& params, uint8_t code,
                           uint64_t x0, uint64_t y0, const std::array<uint8_t, 16>& hints, LayoutDecision& out);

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
  StrategyScratch scratch;
  std::vector<float> cost_scratch;
};

// Checks every multi-block transform whose top-left block lies in rows
// [first, end) of `map`, row by row, with reconstruction costs; the band's
// merge records give the smaller transforms' hints (the last record of a
// position wins). Leaves the replacements in the band.
void recon_check_band(const LeafFirstParams& params, const AcStrategyMap& map, uint64_t first, uint64_t end,
                      const std::vector<MergeRecord>& merges, bool non_square, ReconBand& band);

}  // namespace trovex
