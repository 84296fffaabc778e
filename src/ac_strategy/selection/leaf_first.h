// Leaf-first block-shape choice over one band of block rows of a DC group:
// every 8x8 block is priced as an 8x8 DCT, every aligned 2x2-block quad
// decides between four 8x8 transforms, 8x16 / 16x8 pairs and one 16x16, and
// every aligned 4x4-block region (32 x 32 pixels) decides whether a 32x32,
// one or two 16x32 or one or two 32x16 transforms beat its quads. Winners are
// written into the band's map; the band keeps the cost of every region it
// decided, a record of every merge that replaced more than plain 8x8 blocks,
// and a shortlist of near misses.
//
// Two modes: the full mode keeps a record per block and decides every quad
// before committing it; the fast mode prices and commits each quad at once
// and may give up on a busy quad.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "ac_strategy.h"
#include "adaptive_quant.h"
#include "color_correlation.h"
#include "frame/metadata.h"

namespace trovex {

struct Image3;
struct LossySettings;

// The leaf-first weights and factors of a distance (the settings' tuning
// values), and the strength of the quantiser-spread penalty.
struct LeafFirstWeights {
  float pair_cost = 1.0f;          // x the cost of an 8x16 / 16x8 pair
  float square16_cost = 1.0f;      // x the cost of a 16x16
  float pair_accept = 1.0f;        // a pair must beat this x the two blocks
  float square16_accept = 1.0f;    // a 16x16 must beat this x the four blocks
  float square32_cost = 1.0f;      // x the cost of a 32x32
  float half32_cost = 1.0f;        // x the cost of a 16x32 / 32x16
  float square32_accept = 1.0f;
  float half32_accept = 1.0f;
  float spread_strength = 0.0f;    // 0, or 1 / ln 2
};
LeafFirstWeights leaf_first_weights(const LossySettings& settings);

// What every candidate of one selection call is priced with.
struct LeafFirstParams {
  const LossySettings* settings = nullptr;
  const Image3* image = nullptr;
  const CflMaps* cfl = nullptr;
  uint64_t x0 = 0, y0 = 0;  // pixel origin of the DC group
  float distance = 1.0f;
  float quant_scale = 1.0f;  // quantiser byte -> quantiser value
  float weight = 1.0f;       // the X channel's multiplier
  const QuantField* quant_field = nullptr;
  float extra_bits = 4.0f;
  bool pair_flag = false;      // try 8x16 / 16x8 pairs and the 16x32 / 32x16 halves
  bool no_early_out = false;   // the fast quad never gives up
  bool region_flag = false;    // the fast mode evaluates 32x32 regions
  bool shortlist32 = false;    // push the 32-pixel near misses
  bool square_shortlist = false;  // the tier's 32-pixel shortlist flag (no second flat option then)
  // The frame signals the alternate matrix set: the quantiser byte choice
  // also tries one step finer.
  bool alternate_matrices = false;
  // Keep the 16x16 and 32-pixel costs the pass measures (the band's squares
  // and region shapes) for the layout passes that follow.
  bool record_shapes = false;
  LeafFirstWeights weights;
  // The window statistics of `image` where a pass has them (null: each cost
  // measures its own).
  const SourceWindowTable* source_windows = nullptr;
};

// A merged transform that replaced more than plain 8x8 blocks: the codes
// that stood at each of its blocks (row-major 4x4, 255 = none / outside).
struct MergeRecord {
  std::array<uint8_t, 16> replaced{};
  uint16_t x = 0, y = 0;
};

// A near miss for the upgrade pass: cost / cost of what it would replace.
struct ShortlistEntry {
  float ratio = 0.0f;
  uint16_t x = 0, y = 0;
  uint8_t code = 0;
};

struct RegionCostRecord {
  float cost = 0.0f;
  uint16_t bx = 0, by = 0;
};

// Full mode: one per block of the band (row stride = map width).
struct BlockEntry {
  float cost = std::numeric_limits<float>::quiet_NaN();
  float gain = 0.0f;
  float alt_cost_a = std::numeric_limits<float>::infinity();
  float alt_cost_b = std::numeric_limits<float>::infinity();
  uint8_t code = 0;
  uint8_t alt_code_a = 255;
  uint8_t alt_code_b = 255;
  uint8_t replaced_code = 0;
};

// A 16x16 the quads priced: at block (x, y), with quantiser value qac, as
// the layout passes price it (4 extra bits).
struct SquareCostRecord {
  float qac = 0.0f;
  float cost = 0.0f;
  uint16_t x = 0, y = 0;
};

// A 32-pixel shape a region priced: `code` at block (x, y), with quantiser
// value qac and the chroma-from-luma factors (fx, fb) it took, 4 extra bits.
struct RegionShapeRecord {
  float qac = 0.0f;
  float cost = 0.0f;
  float fx = 0.0f, fb = 0.0f;
  uint16_t x = 0, y = 0;
  uint8_t code = 0;
};

// The work record of one band.
// The priced bits of one candidate leaf-first measured: code and block in
// `key` (code | bx << 5 | by << 13), the quantiser value and chroma factors
// it was priced with.
struct PricedBitsRecord {
  uint32_t key = 0;
  float qac = 0.0f, fx = 0.0f, fb = 0.0f;
  float bits = 0.0f;
};

struct SelectionBand {
  AcStrategyMap map;  // the band's own copy when there are several bands
  std::vector<BlockEntry> entries;
  std::vector<RegionCostRecord> region_costs;
  std::vector<MergeRecord> merges;
  std::vector<ShortlistEntry> shortlist;
  std::vector<SquareCostRecord> squares;  // every 16x16 a quad priced, in pricing order
  std::vector<RegionShapeRecord> region_shapes;  // every 32-pixel shape a region priced
  StrategyScratch scratch;
  InflatedCostScratch cost_scratch;  // the reconstruction costs' working areas
  // The fast mode's per-block gains in the order its last pass added them
  // (empty in the full mode): summed again in that order, they give its
  // result bit for bit.
  std::vector<float> fast_gains;
  // Every candidate the scratch's prices priced, in pricing order.
  std::vector<PricedBitsRecord> priced_bits;
  float result = 0.0f;
};

// One 8x8-class alternative of a block.
struct SmallOption {
  bool valid = false;
  float cost = std::numeric_limits<float>::infinity();
  float gain = 0.0f;
  uint8_t code = 0;
  uint8_t extra = 0;
};

// The best of the split family (4x4, 4x8, 8x4, AFV), the better and the
// worse of IDENTITY and 2x2, and the split family's best cost.
struct SmallTransformOptions {
  SmallOption split, flat, other;
  float best_split = std::numeric_limits<float>::infinity();
};

// Prices the 8x8-class alternatives of block (bx, by) against its 8x8 DCT
// (dct8_cost when dct8_given) with quantiser value q; AFV costs are scaled by
// `factor`.
SmallTransformOptions small_transform_options(const LeafFirstParams& params, SelectionBand& band, uint64_t bx,
                                              uint64_t by, bool dct8_given, float q, float extra_bits,
                                              float dct8_cost, float factor, bool try_split, bool try_flat);

// Re-checks the flat options against the 8x8 DCT by reconstruction, with a
// signalling penalty; the result is valid when an option is accepted.
SmallOption confirm_small_transform(const LeafFirstParams& params, SelectionBand& band, uint64_t bx, uint64_t by,
                                    const SmallOption& flat, const SmallOption& other, float q, float extra_bits,
                                    float best_split);

struct QuadDecision {
  std::array<uint8_t, 4> codes{};  // positions (x, y), (x+1, y), (x, y+1), (x+1, y+1)
  float cost = 0.0f;
  float plain_sum = 0.0f;
  std::array<uint8_t, 4> entry_codes{};
  uint8_t replaced_nontrivial = 0;
  std::array<uint8_t, 4> replaced_codes{};
};

struct QuadResult {
  float cost = 0.0f;
  float plain_sum = 0.0f;
  uint8_t bailed = 0;
};

// The fast quad's early exit: four 8x8 costs above this sum.
inline constexpr float FAST_QUAD_BUSY_COST = 48.520302f;

// Whether a w x h-block transform at (x, y) lies inside a map of xsize x
// ysize blocks without crossing a 256-pixel or a 64-pixel line.
bool strategy_fits(uint64_t xsize, uint64_t ysize, uint64_t x, uint64_t y, uint64_t w, uint64_t h);

// 2^x in single precision from a 64-entry table and a quadratic.
float fast_pow2(float x);

// The quantiser-spread factor of scaled quantiser values: base x
// 2^(-k (max / min - 1)) when k > 0 and min > 0, else base.
float quant_spread_factor(float base, float k, float min_value, float max_value);

// The merge pattern of a 32x32 region (bit 0x01 32x32, 0x02 left 16x32, 0x04
// right 16x32, 0x08 top 32x16, 0x10 bottom 32x16) from the quads' decided
// costs q, their plain sums s, the candidates' weighted costs c and their
// acceptance factors m. Patterns are tried in the order 0x00, 0x01, 0x02,
// 0x04, 0x06, 0x08, 0x10, 0x18; a pattern is admissible when its cost is
// strictly below both the quads it replaces and the acceptance bound; the
// lowest total wins, the earlier pattern on ties.
uint8_t choose_merge_pattern32(const std::array<float, 4>& q, const std::array<float, 4>& s,
                               const std::array<float, 5>& c, const std::array<float, 5>& m);

// Near misses of a 16x16 quad (16x16, the two 8x16, the two 16x8 at their
// positions) whose reference is strictly above the cost.
void push_shortlist16(std::vector<ShortlistEntry>& shortlist, uint64_t xsize, uint64_t ysize, uint64_t x, uint64_t y,
                      const std::array<float, 5>& costs, const std::array<float, 5>& references);
// The up to three best 32-pixel near misses of a region (ratio at most 1.03).
void push_shortlist32(std::vector<ShortlistEntry>& shortlist, const AcStrategyMap& map, uint64_t x, uint64_t y,
                      const std::array<float, 5>& costs, const std::array<float, 4>& quad_costs);

// Full-mode quad decision from the entries of its four blocks.
QuadDecision decide_quad(const LeafFirstParams& params, SelectionBand& band, const AcStrategyMap& map,
                         uint64_t row_begin, uint64_t x, uint64_t y);
// Writes a full-mode quad decision and its merge records.
void apply_quad_decision(AcStrategyMap& map, std::vector<MergeRecord>& merges, uint64_t x, uint64_t y,
                         const QuadDecision& d);
// Fast-mode quad: prices the four 8x8 blocks (their costs go to the band's
// fast cost vector), decides and commits.
QuadResult decide_quad_fast(const LeafFirstParams& params, SelectionBand& band, AcStrategyMap& map,
                            uint64_t row_begin, uint64_t x, uint64_t y);

// The 8x8 DCT cost of every block of rows [row_begin, row_end) that the
// band's leaf-first pass measured as the layout passes measure it (the
// block's own quantiser byte, 4 extra bits), row-major with the map's width,
// NaN where it did not; empty when it kept no such costs.
void leaf_first_block_costs(const LeafFirstParams& params, bool full_mode, const SelectionBand& band,
                            uint64_t row_begin, uint64_t row_end, std::vector<float>& out);

// The cost of the 16x16 at every block of rows [row_begin, row_end) whose
// quad the band's leaf-first pass priced as the layout passes price it (the
// merged quantiser value of its four blocks, 4 extra bits), row-major with
// the map's width, NaN elsewhere; empty when there is none.
void leaf_first_square_costs(const LeafFirstParams& params, const SelectionBand& band, uint64_t row_begin,
                             uint64_t row_end, std::vector<float>& out);

// The finite costs of the 32-pixel shapes starting in rows [row_begin,
// row_end) that the band's regions priced as the layout passes price them
// (the shape's merged quantiser value and chroma-from-luma factors, 4 extra
// bits), keyed as the layout memo keys them (code | x << 5 | y << 13).
void leaf_first_region_shape_costs(const LeafFirstParams& params, const SelectionBand& band, uint64_t row_begin,
                                   uint64_t row_end, std::vector<std::pair<uint32_t, float>>& out);

// Walks block rows [row_begin, row_end) of `map` (row_begin a multiple of
// 4, every row still all 8x8 DCT). Every decision reads and writes only
// blocks of its own 4-row strip (the band driver runs the strips side by
// side on one map and relies on that). Returns the gains of the fast mode's
// per-block pass (0 in the full mode, whose gains stay in the entries).
float leaf_first_select(bool full_mode, const LeafFirstParams& params, SelectionBand& band, AcStrategyMap& map,
                        uint64_t row_begin, uint64_t row_end);

}  // namespace trovex
