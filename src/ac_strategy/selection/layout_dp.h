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
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ac_strategy/selection/band_jobs.h"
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
  std::unordered_map<uint32_t, float> memo;  // code | x << 5 | y << 13 -> cost (codes above 3)
  // The costs of the four small shapes at every block the band's regions
  // reach (rows small_first ..), NaN where not measured yet.
  std::vector<float> small_costs;
  uint64_t small_first = 0, small_rows = 0;
  // The luma bounds of the small shapes the pass turned away on their luma
  // alone (laid out as small_costs, NaN where none): a later run that asks
  // for the same shape at the same block under a limit the bound reaches
  // turns it away without measuring its luma again.
  std::vector<float> small_bounds;
  // 8x8 DCT costs of the band's own rows the leaf-first pass has measured
  // with the same arguments (row-major, the map's width; NaN where none, or
  // empty), taken instead of measuring them again.
  std::vector<float> block_costs;
  // The same for the 16x16 at each block (leaf_first_square_costs).
  std::vector<float> square_costs;
  // Costs of larger shapes the leaf-first pass measured with the same
  // arguments (memo keys), entered into the memo before the first run.
  std::vector<std::pair<uint32_t, float>> large_costs;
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

// A lower bound of profile_tiling_dp's cost with the same costs and blocked
// cells: every free cell's least share (cost / cells) of the shapes the
// programme admits over it, summed in double. The programme's float sum is
// never below the bound x (1 - 2^-12). -infinity where a cost it reads is
// negative or NaN.
double profile_tiling_lower_bound(const std::array<std::array<float, 64>, 4>& costs, uint64_t blocked, uint64_t w,
                                  uint64_t h);

// The grid offsets of the shifted runs of a tier: (4, 4), then (4, 0) and
// (0, 4) as well when the tier asks for all three; none without shifts.
std::vector<std::pair<uint64_t, uint64_t>> layout_shifts(bool shifted, bool all_three);

// One band's regions on the grid offset (dx, dy): leaves the band's items.
// The regions are worked out on `jobs` (in order on the calling thread by
// default); the items and the memo come out the same either way.
void layout_dp_band(const LeafFirstParams& params, const AcStrategyMap& map, uint64_t first, uint64_t end,
                    uint64_t dx, uint64_t dy, bool shifted, LayoutBand& band, const BandJobs& jobs = {});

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
// cell by cell in row-major cell order, slots in order). Candidates that
// overlap a rectangle of `decided` (the pairs the band's reconstruction
// check coded as smaller transforms) are left alone.
struct BlockRect;
void upgrade_band(const LeafFirstParams& params, const AcStrategyMap& map, uint64_t first, uint64_t end,
                  const std::vector<ShortlistEntry>& shortlist, float factor, bool run32, bool hint_flag,
                  LayoutBand& band, InflatedCostScratch& cost_scratch, const std::vector<BlockRect>& decided);

}  // namespace trovex

namespace trovex {

// ---------------------------------------------------------------------------
// The bounded frontier search: every 64-pixel region is re-tiled with
// transforms up to 32x32 (16x16 in the quicker tiers), the best one-block
// transform of each cell and the multi-block transforms already there. A
// memoised depth-first branch-and-bound over skyline states (the height of
// each column of cells) finds the plan, pruned by lower bounds on the cost of
// covering what is left and backed by the cheapest guillotine partition, so
// that a spent expansion budget still ends with a finite plan.

// f64 sums rounded toward -infinity and +infinity (the exact error of the
// plain sum decides whether the result steps one value down or up).
double add_rounded_down(double a, double b);
double add_rounded_up(double a, double b);

// One candidate placement of a region: size in cells, cost (+infinity when
// refused), top-left cell, code.
struct CandidateRect {
  uint64_t w = 1, h = 1;
  double cost = 0.0;
  uint8_t x = 0, y = 0;
  uint8_t code = 0;
};

// Lower bounds on the cost of covering a region's cells above a skyline.
// Built once per region from its candidates: the largest of a bound from the
// dual of the cell-packing linear programme, a per-column and a per-row share
// bound. Candidates that can never beat the cheapest one-cell costs of their
// area are marked dominated.
class FrontierBounds {
 public:
  void build(const std::vector<CandidateRect>& candidates, uint64_t w, uint64_t h);
  // heights: the covered rows of each column (w entries).
  double state_bound(const std::array<uint8_t, 8>& heights) const;

  std::vector<uint8_t> dominated;
  std::array<double, 64> cell_min{};
  std::array<double, 64> lb{};  // per-cell bounds of the programme
  bool lp_valid = false;

 private:
  uint64_t w_ = 0, h_ = 0;
  std::array<std::array<double, 9>, 8> lp_col_{};
  std::array<std::array<double, 9>, 8> col_share_{};
  std::array<double, 648> row_run_{};
  // The programme's working rows, kept from region to region.
  std::vector<double> tableau_;
  std::vector<size_t> basis_;
  std::vector<size_t> slot_var_;  // the variable of each column (none: the spare)
};

// The cheapest guillotine partition of every sub-rectangle of a region by
// the candidates: kind 0 none, 1 a candidate (value its number), 2 a vertical
// cut, 3 a horizontal cut (value the offset of the cut). Sixteen bytes, so
// that the table's working rows stay in the cache.
struct GuillotineEntry {
  uint8_t kind = 0;
  uint32_t value = 0;
  double cost = std::numeric_limits<double>::infinity();
};
using GuillotineTable = std::vector<GuillotineEntry>;  // 5184 entries
// Only the sub-rectangles up to max_w x max_h cells are made (the others
// are left as they were). Where the table already holds the sub-rectangles
// up to known_w x known_h of this region made from the first `known`
// candidates, only those that a later candidate lies in are made again (the
// others would come out the same).
void guillotine_partition_table(const std::vector<CandidateRect>& candidates, uint64_t w, uint64_t h,
                                GuillotineTable& table, uint64_t max_w = 8, uint64_t max_h = 8, size_t known = 0,
                                uint64_t known_w = 0, uint64_t known_h = 0);

// The plan of a w x h region: the numbers of the chosen candidates (in the
// order the skyline rises) and its cost; +infinity when no finite plan
// exists.
struct FrontierPlan {
  double cost = std::numeric_limits<double>::infinity();
  std::vector<uint64_t> chosen;
};

// The per-region working state of the search, reused from region to region.
struct FrontierWork {
  struct Outcome {
    int64_t kind = -1;  // -1 failed (bound), 1 candidate, 4 fallback; 0 complete (never stored)
    double bound = 0.0;
    uint64_t candidate = 0;
    double cost = 0.0;
  };
  // The outcomes by skyline key: open addressing in a table that doubles
  // when half full, emptied at once (a slot holds an entry only while its
  // stamp is the table's). An entry moves when the table grows: found
  // entries are read before the next one is added.
  class Memo {
   public:
    const Outcome* find(uint32_t key) const {
      if (slots_.empty()) return nullptr;
      for (size_t i = home(key);; i = (i + 1) & (slots_.size() - 1)) {
        const Slot& s = slots_[i];
        if (s.stamp != stamp_) return nullptr;
        if (s.key == key) return &s.value;
      }
    }
    Outcome& operator[](uint32_t key) {
      if (2 * (count_ + 1) > slots_.size()) grow();
      for (size_t i = home(key);; i = (i + 1) & (slots_.size() - 1)) {
        Slot& s = slots_[i];
        if (s.stamp != stamp_) {
          s = {key, stamp_, Outcome{}};
          ++count_;
          return s.value;
        }
        if (s.key == key) return s.value;
      }
    }
    void clear() {
      count_ = 0;
      if (++stamp_ == 0) {
        for (Slot& s : slots_) s.stamp = 0;
        stamp_ = 1;
      }
    }

   private:
    struct Slot {
      uint32_t key = 0, stamp = 0;
      Outcome value;
    };
    size_t home(uint32_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15u) >> shift_); }
    void grow() {
      std::vector<Slot> old;
      old.swap(slots_);
      const size_t size = old.empty() ? 1024 : 2 * old.size();
      slots_.assign(size, Slot{});
      shift_ = 64 - static_cast<uint32_t>(__builtin_ctzll(size));
      const uint32_t stamp = stamp_;
      stamp_ = 1;
      count_ = 0;
      for (const Slot& s : old) {
        if (s.stamp == stamp) (*this)[s.key] = s.value;
      }
    }
    std::vector<Slot> slots_;
    size_t count_ = 0;
    uint32_t stamp_ = 1, shift_ = 64;
  };
  Memo memo;
  // The finite candidates that are not dominated, by top-left cell, and
  // whether a cell has any that are not dominated, finite or not (a node
  // at such a cell spends one of the budget's expansions).
  std::array<std::vector<uint32_t>, 64> lists;
  std::array<uint8_t, 64> listed{};
  FrontierBounds bounds;
  GuillotineTable table;
  uint64_t nodes = 0;
  uint64_t node_budget = 5000;
  // The plans of earlier regions by their exact inputs: the sizes, the
  // node budget and every candidate's rectangle and cost bit for bit. The
  // plan depends on nothing else, so a region whose inputs come again (the
  // blank regions of a drawing) takes the plan found before. Emptied when
  // the stored inputs pass a limit.
  struct PlanRecord {
    std::vector<uint64_t> key;
    FrontierPlan plan;
  };
  std::unordered_multimap<uint64_t, size_t> plan_index;  // hash of the key -> record
  std::vector<PlanRecord> plan_records;
  size_t plan_words = 0;
  std::vector<uint64_t> plan_key;
};

// What the work record's table already holds of the region: its
// sub-rectangles up to w x h made from the first `candidates` candidates
// (nothing by default); the plan is the same either way.
struct FrontierKnownTable {
  size_t candidates = 0;
  uint64_t w = 0, h = 0;
};
FrontierPlan frontier_region_plan(const std::vector<CandidateRect>& candidates, uint64_t w, uint64_t h,
                                  FrontierWork& work, const FrontierKnownTable& known = {});

// The per-band state of the bounded search: cost memo per block placement
// (its cost and its cost without the signalling bits; finite costs only),
// kept across the shifted runs of one selection pass.
struct FrontierBand {
  std::vector<ApplyItem> items;
  // Per placement (its code and first block, from row memo_first on, in
  // memo_slot order): its cost and its cost without signalling where it
  // came out finite (NaN: not measured yet), and the largest finite cutoff
  // it was proven to exceed (NaN: none). Made by the plain grid's pass and
  // kept through the shifted ones. The regions of one pass ask only for the
  // placements whose first block they hold, so each one reads and writes
  // slots no other region of the pass touches.
  uint64_t memo_first = 0, memo_rows = 0, memo_xsize = 0;
  std::vector<std::pair<float, float>> memo;
  std::vector<float> exceeded;
  size_t memo_slot(uint8_t code, uint64_t bx, uint64_t by) const {
    return ((by - memo_first) * memo_xsize + bx) * STRATEGY_COUNT + code;
  }
  // Bits the band's leaf-first pass priced with the same prices, sorted by
  // key (set_known_bits): a placement priced with exactly the same
  // quantiser value and chroma factors takes them instead of pricing again.
  std::vector<PricedBitsRecord> known_bits;
  StrategyScratch scratch;
  std::vector<CandidateRect> candidates;
  InflatedCostScratch cost_scratch;
  FrontierWork work;
};

// Gives the band the priced bits of `records` (in pricing order; where one
// key and quantiser value and chroma factors come more than once, the first).
void set_known_bits(FrontierBand& band, std::vector<PricedBitsRecord> records);

// The known bits of the placement `key` priced with (qac, fx, fb), each
// compared bit for bit; null when the band has none.
const float* known_priced_bits(const FrontierBand& band, uint32_t key, float qac, float fx, float fb);

// A rectangle of blocks the search leaves alone.
struct BlockRect {
  uint64_t x = 0, y = 0, w = 0, h = 0;
};

// One band's regions of the bounded search on the grid offset (dx, dy):
// leaves the band's items (the changed transforms of every region whose new
// plan is strictly cheaper, each with its cost without signalling bits).
// large_shapes adds 8x32, 32x8, 16x32, 32x16 and 32x32 to the candidates;
// hints (one one-block code per block of the map, or empty) name the
// leaf-first choice of each block, which then also lets regions holding
// identity or 2x2 transforms be searched. The regions are worked out on
// `jobs` (in order on the calling thread by default); the items, the memo
// and the limits come out the same either way.
void bounded_layout_band(const LeafFirstParams& params, const AcStrategyMap& map, uint64_t first, uint64_t end,
                         uint64_t dx, uint64_t dy, bool shifted, const std::vector<BlockRect>& exclusions,
                         bool large_shapes, const std::vector<uint8_t>& hints, FrontierBand& band,
                         const BandJobs& jobs = {});

}  // namespace trovex
