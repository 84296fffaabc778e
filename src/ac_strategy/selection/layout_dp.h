// Exact re-tiling of every 64 x 64-pixel region (8 x 8 blocks) of a DC group
// with the four small shapes 8x8, 16x8, 8x16 and 16x16: a raster-order
// profile dynamic programme finds the cheapest tiling, larger transforms of
// the region stay unless re-tiling their cells too is cheaper, and a new
// layout replaces the old one only when its changed placements cost strictly
// less than the ones they replace. Runs on the plain region grid and, where
// the tier asks, on grids shifted by half a region.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ac_strategy/selection/leaf_first.h"

namespace trovex {

struct WorkerScratch;

// One transform a layout pass writes: top-left block (in the group), code.
struct ApplyItem {
  uint64_t x = 0, y = 0;
  float value = 0.0f;
  uint8_t code = 0;
};

// The per-band state of the layout passes.
struct LayoutBand {
  std::vector<ApplyItem> items;
  std::unordered_map<uint32_t, float> memo;  // code | x << 5 | y << 13 -> cost
  StrategyScratch scratch;
};

// The cheapest tiling of a W x H region (W, H <= 8) by the four small
// shapes. costs: four arrays of W x H entries (8x8, 16x8, 8x16, 16x16 at
// their top-left cell, +infinity where not admitted); blocked: a bit per cell
// that may not be covered. Returns the cost (+infinity when there is no
// tiling) and writes (cell, move) with move 1 8x8, 2 16x8, 3 8x16, 4 16x16,
// last cell first.
float profile_tiling_dp(const std::array<std::array<float, 64>, 4>& costs, uint64_t blocked, uint64_t w, uint64_t h,
                        std::vector<std::pair<uint32_t, uint8_t>>& moves);

// The grid offsets of the shifted runs of a tier: (4, 4), then (4, 0) and
// (0, 4) as well when the tier asks for all three; none without shifts.
std::vector<std::pair<uint64_t, uint64_t>> layout_shifts(bool shifted, bool all_three);

// One band's regions on the grid offset (dx, dy): leaves the band's items.
void layout_dp_band(const LeafFirstParams& params, const AcStrategyMap& map, uint64_t first, uint64_t end,
                    uint64_t dx, uint64_t dy, bool shifted, LayoutBand& band);

}  // namespace trovex
