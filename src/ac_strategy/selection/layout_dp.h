// Exact re-tiling of every 64 x 64-pixel region (8 x 8 blocks) of a DC group
// with the four small shapes 8x8, 16x8, 8x16 and 16x16: a raster-order
// profile dynamic programme finds the cheapest tiling, larger transforms of
// the region stay unless re-tiling their cells too is cheaper, and a new
// layout replaces the old one only when its changed placements cost strictly
// less than the ones they replace. Runs on the plain region grid and, where
// the tier asks, on grids shifted by half a region.
#pragma once

#include <array>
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

// ---------------------------------------------------------------------------
// The upgrade pass: the leaf-first near misses (the band's shortlist) are
// priced again by reconstruction against the transforms that now cover
// their rectangles, and each aligned cell takes the square, a half or both
// halves, whichever gains most.

// The division of a 16x16-run candidate's new cost at distance d: 1 up to 2,
// rising to 1.049999952 at 4.
float upgrade_factor(float distance);

// Whether shortlist entry e may be priced in a run (false: the 16x16 run of
// codes up to 2 blocks a side; true: the 32x32 run of the larger ones) of the
// band's rows [first, end): it fits the map without crossing a 64-pixel
// line, the map does not hold it already, the transforms starting in its
// rectangle tile it exactly, and, in the 32x32 run without leaf-first hints,
// no block of it holds an 8x8-class transform other than the 8x8 DCT.
bool upgrade_entry_admitted(const AcStrategyMap& map, const ShortlistEntry& e, uint64_t first, uint64_t end,
                            bool run32, bool hint_flag);

// The slots of a cell (0 square, 1 left, 2 right, 3 top, 4 bottom; NaN
// where absent) chosen by gain: the square, then left, right, both vertical
// halves, top, bottom and both horizontal halves, each replacing the choice
// only with a strictly larger total. Returns a bit per chosen slot (0: none).
uint32_t upgrade_cell_choice(const std::array<float, 5>& gains);

// One band's upgrade run: leaves the band's items (the chosen candidates,
// cell by cell in row-major cell order, slots in order).
void upgrade_band(const LeafFirstParams& params, const AcStrategyMap& map, uint64_t first, uint64_t end,
                  const std::vector<ShortlistEntry>& shortlist, float factor, bool run32, bool hint_flag,
                  LayoutBand& band, std::vector<float>& cost_scratch);

}  // namespace trovex
