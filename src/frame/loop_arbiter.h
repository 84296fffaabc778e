// Transform-layout moves of the quant-field loop and the arbitration step
// that measures one move on many groups at once.
//
// A move replaces the transforms of a small rectangle of a group (a 2x2
// merge, a 16 x 16 block tile layout, or an alternative the strategy
// selection recorded). Applying a move saves what it overwrites (strategy
// bytes, quantiser bytes, the memo blocks of the rectangle) so that undoing
// it restores everything byte for byte. The arbitration step applies a move
// to every qualifying group, trial-encodes them in one parallel evaluation,
// measures each group's change with the active judge and rolls the judge
// back, and returns each group's objective, leaving the frame as it was.
//
// Rectangles are in blocks inside the DC group of the AC group.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "cvvdp_arbiter.h"
#include "frame/loop_group_map.h"
#include "frame/quant_field_loop.h"

namespace trovex {

struct GroupStateSnapshot;  // group.h
struct BlockRect;           // group.h
struct SnapshotDeleter {
  void operator()(GroupStateSnapshot* snapshot) const;
};

struct TileOrigin {
  uint64_t x = 0, y = 0;
  bool operator==(const TileOrigin&) const = default;
};

// What a saved move overwrote. A tile's width and height are 16.
struct GroupUndo {
  std::vector<uint8_t> strategy_bytes;
  std::vector<uint8_t> quant_bytes;
  std::unique_ptr<GroupStateSnapshot, SnapshotDeleter> snapshot;  // absent without a memo payload
  uint64_t group = 0;
  uint64_t x = 0, y = 0, width = 0, height = 0;
};

struct LayoutContext {
  const LoopGeometry& geometry;
  std::span<LoopDcGroup> dc_groups;
  float distance = 1.0f;  // the frame's distance
  BlockMemo* memo = nullptr;
};

// Up to four 16 x 16 block tiles per group, (0, 0), (16, 0), (0, 16),
// (16, 16) from its origin, each only when it lies inside its DC group.
std::vector<std::vector<TileOrigin>> group_tile_origins(const LoopGeometry& geometry,
                                                        std::span<const LoopDcGroup> dc_groups);

// Adds to the allowed strategies each allowed strategy's transposed twin.
std::array<bool, 24> expand_allowed_strategies(const std::array<bool, 24>& allowed);

// Per group: its 2x2 merge candidates (never across the 8-block lines of
// the group) and the DC group's recorded alternatives inside it whose
// strategies are all allowed.
std::vector<std::vector<LayoutCandidate>> collect_layout_candidates(const LoopGeometry& geometry,
                                                                    std::span<const LoopDcGroup> dc_groups,
                                                                    const std::array<bool, 24>& allowed);

// Whether the lists hold the same placements; `a` is sorted by (strategy,
// x, y), `b` in any order.
bool same_placements(std::span<const StrategyPlacement> a, std::span<const StrategyPlacement> b);

// The quantiser byte of a transform covering n blocks with byte sum s and
// maximum m at a distance: the maximum for 2 or 3 blocks and at small
// distances, tending to the rounded mean as the distance grows.
uint8_t merged_quant_byte(uint64_t n, uint32_t sum, uint8_t maximum, float distance);

// Saves the rectangle's strategy bytes, quantiser bytes and memo blocks,
// then places the transforms and merges their quantiser bytes; the memo's
// blocks are invalidated over the whole rectangle (save_group_state) or
// over the placed transforms only (save_tile_state, 16 x 16 at x, y).
GroupUndo save_group_state(const LayoutContext& context, uint64_t g, uint64_t x, uint64_t y, uint64_t width,
                           uint64_t height, std::span<const StrategyPlacement> placements);
GroupUndo save_tile_state(const LayoutContext& context, uint64_t g, uint64_t x, uint64_t y,
                          std::span<const StrategyPlacement> placements);
// Writes back what the save overwrote.
void restore_group_state(const LayoutContext& context, GroupUndo undo);

// The frame's own layout and quantiser bytes (one per frame block, the
// layout's row length), which the frame's group encoder reads; the records
// of the DC groups are copied into them rectangle by rectangle.
struct LayoutFrameView {
  AcStrategyMap* strategy = nullptr;
  std::vector<uint8_t>* quant_field = nullptr;
};

// The frame's bytes of DC group d's rectangle `local` (its blocks) from the
// group's record; nothing without a view.
void follow_layout_rect(const LayoutContext& context, const LayoutFrameView& frame, uint64_t d,
                        const BlockRect& local);

// ---------------------------------------------------------------------------
// Arbitration

// The active judge of the loop, with its checkpoint. The visible-difference
// judge's DC image is its source's block means: the trial reconstruction
// already carries each block's dequantised DC, as a decoder shows it, so the
// judge scores that reconstruction as it stands.
struct LoopJudgeRef {
  Ssimulacra2Judge* ssimulacra2 = nullptr;
  Ssimulacra2JudgeCheckpoint* ssimulacra2_checkpoint = nullptr;
  CvJudge* cv = nullptr;  // when set, the CV judge is the active one
  CvCheckpoint* cv_checkpoint = nullptr;
  const Image3* dc_image = nullptr;  // the CV judge's block means
};

// The step moves the records, and with a frame view the frame's own bytes
// with them, and leaves both as they were.
struct ArbitrationContext {
  const EvaluationContext& evaluation;
  const LayoutContext& layout;
  const TokenCostTable& table;
  const LoopTrialState& reference;
  LoopTrialState& trial;
  LoopJudgeRef judge;
  float value = 0.0f;   // current judge value
  float bits = 0.0f;    // current total bits B
  float base_bits = 1.0f;  // b0
  float lambda = 0.0f;
  std::span<const float> group_bits;  // the reference's bits per group
  std::span<const std::vector<TileOrigin>> tiles;
  uint64_t slot = 0;                  // tile slot k
  std::span<const float> block_bits;  // per frame block, the reference's token bits
  LayoutFrameView frame{};  // follows the records inside the step
  // What the step measured: every measured group's bits, summed, and the
  // pixels of the rectangles that changed.
  double measured_bits = 0.0;
  uint64_t measured_pixels = 0;
};

// A move: placements relative to the tile and the changed area inside it.
struct LayoutMove {
  std::vector<StrategyPlacement> placements;
  uint64_t x = 0, y = 0, width = 16, height = 16;
};

using GroupPredicate = std::function<bool(uint64_t group)>;

// The measured judge value of the trial's change over `rect` (the current
// value when the rect is empty); the judge is rolled back. NaN when the
// metric refuses the change, so that no objective built on it is taken.
float measure_and_roll_back(ArbitrationContext& context, const PixelRect& rect);

// A trial group's bits: its first token stream priced under the table, or
// for a group encoder that keeps no tokens the bits it reported.
float arbitrated_group_bits(const TokenCostTable& table, const LoopTrialState& trial, uint64_t g);

// The objective -100 ln((B + new - old) / b0) lambda - value of every
// qualifying group with the move applied, in list order. A group qualifies
// when the predicate accepts it, the move's area holds whole transforms
// only and its blocks cost at most one bit per pixel.
std::vector<std::pair<uint64_t, float>> arbitrate_group_change(ArbitrationContext& context,
                                                               std::span<const uint64_t> groups,
                                                               const LayoutMove& move,
                                                               const GroupPredicate& predicate);

}  // namespace trovex
