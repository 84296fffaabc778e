// The quant-field loop's view of a lossy frame's groups: the frame geometry
// (DC-group grid, AC group origins, the per-block AC group map), the per-DC
// group records that the loop changes in place (quantiser bytes, strategy
// bytes, source DC), one complete trial state of the frame's encode
// (reconstruction, each group's tokens, quantised DC and block spans), the
// per-group block memo of the group encoder, and the evaluation that
// re-encodes a list of groups and reports the pixels that changed.
//
// The group encoder itself is the frame's: the loop reaches it through a
// GroupEncoder callback, so that everything here stands and is tested
// without the frame.
//
// Positions are in 8x8 blocks unless named pixels. An AC group is 32 x 32
// blocks, a DC group 256 x 256 blocks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "check.h"
#include "entropy/token_stream.h"
#include "frame/metadata.h"
#include "image.h"
#include "ssimulacra2_judge.h"

namespace trovex {

class ThreadPool;
struct WorkerScratch;
struct TokenCostTable;
struct GroupState;  // the group encoder's per-block cache (group.h)

// The token-stream list of one group (only the first stream is priced).
using LoopGroupTokens = std::vector<AcTokenStream>;

inline constexpr uint64_t kAcGroupBlocks = 32;
inline constexpr uint64_t kDcGroupBlocks = 256;
inline constexpr uint64_t kNoGroup = ~uint64_t{0};

// One AC group: the index of its DC group record and its position inside
// that DC group in AC-group units (0..7).
struct LoopAcGroup {
  uint64_t dc_group = 0;
  uint64_t x = 0, y = 0;
};

// A DC group's position in DC-group units.
struct LoopDcPosition {
  uint64_t x = 0, y = 0;
};

// A placement of a transform inside a rectangle (x, y relative to it).
struct StrategyPlacement {
  uint64_t x = 0;
  uint8_t strategy = 0;
  uint64_t y = 0;
  bool operator==(const StrategyPlacement&) const = default;
};

// A layout alternative of a rectangle; without placements, a plain 2x2
// merge whose placement the caller supplies.
struct LayoutCandidate {
  std::optional<std::vector<StrategyPlacement>> placements;
  uint64_t x = 0, y = 0, width = 0, height = 0;
};

// What the loop reads and changes of one DC group.
struct LoopDcGroup {
  std::vector<uint8_t> quant_field;  // one byte per block, 1..255
  uint64_t quant_stride = 0;
  AcStrategyMap strategy;  // raw strategy bytes, stride = its xsize
  // Source DC, one sample per block (an empty plane is skipped).
  std::array<std::vector<float>, 3> source_dc;
  uint64_t source_dc_stride = 0;
  // Layout alternatives recorded by the strategy selection.
  std::vector<LayoutCandidate> decisions;

  uint64_t width() const { return strategy.xsize; }
  uint64_t height() const { return strategy.ysize; }
};

struct LoopGeometry {
  uint64_t width = 0, height = 0;  // pixels
  uint64_t bw = 0, bh = 0;         // blocks
  uint64_t regions_per_row = 0, region_rows = 0;
  uint64_t grid_columns = 0, grid_rows = 0;
  std::vector<uint64_t> dc_grid;  // DC group record per grid cell, kNoGroup where none
  std::vector<LoopAcGroup> groups;
  std::vector<LoopDcPosition> dc_positions;
  std::vector<uint64_t> block_group;  // AC group per frame block, kNoGroup where none

  uint64_t region_count() const { return regions_per_row * region_rows; }
  uint64_t group_count() const { return groups.size(); }
  // The AC group's top-left block in the frame.
  uint64_t origin_x(uint64_t g) const;
  uint64_t origin_y(uint64_t g) const;
  uint64_t group_at(uint64_t bx, uint64_t by) const;
};

// The geometry of a w x h pixel frame with the given AC groups and DC group
// positions.
LoopGeometry build_loop_geometry(uint64_t width, uint64_t height, std::vector<LoopAcGroup> groups,
                                 std::vector<LoopDcPosition> dc_positions);

// ---------------------------------------------------------------------------
// Trial states

// A block's first token in its group's first token stream.
struct BlockSpan {
  uint16_t bx = 0, by = 0;  // inside the DC group
  uint32_t first_token = 0;
};

// A group's quantised DC: three planes of width x height blocks.
struct GroupDc {
  std::array<std::vector<int16_t>, 3> planes;
  uint64_t width = 0, height = 0;
};

struct LoopTrialState {
  Image3 recon;  // frame-sized XYB
  std::vector<std::optional<LoopGroupTokens>> tokens;
  std::vector<std::optional<GroupDc>> group_dc;
  std::vector<std::vector<BlockSpan>> spans;
  // Per group: up to which memo generation recon holds the memo's pixels.
  std::vector<uint32_t> synced_generation;
  std::vector<float> extra_bits;
  uint8_t cost_flag = 0;
};

LoopTrialState new_loop_trial_state(uint64_t width, uint64_t height, uint64_t groups);
// A copy of the reconstruction, DC and generations of `source`, with no
// tokens yet.
LoopTrialState derive_loop_trial_state(uint64_t groups, const LoopTrialState& source);

// ---------------------------------------------------------------------------
// Block memo

// The group encoder's cache of one group: its per-block state (keys, stamps
// as the per-block generation, the stamp as the group's generation, the
// pixels as the group's reconstruction), and what the loop adds: the extra
// bits the encoder reports while the cost flag is set.
struct GroupStateDeleter {
  void operator()(GroupState* state) const;
};
struct LoopMemoPayload {
  std::unique_ptr<GroupState, GroupStateDeleter> state;
  double extra_bits = 0.0;
  uint8_t cost_flag = 0;
};

// A payload that owns `state`.
LoopMemoPayload new_memo_payload(GroupState state);

struct BlockMemoSlot {
  std::mutex lock;
  bool poisoned = false;
  std::optional<LoopMemoPayload> payload;
};

// Takes a group's new pixels (its whole group-sized reconstruction) into
// its payload, made on the first call with every block stamped 1: the
// payload's generation grows by one and each block whose pixels changed
// (NaN on either side counts as a change) takes it as its stamp. The new
// payload is an empty cache (every key empty), so the group encoder's next
// encode through it recomputes every block. For a group encoder without a
// per-block cache of its own, and for the loop's first look at a group as
// the frame holds it.
void record_group_pixels(std::optional<LoopMemoPayload>& payload, const Image3& pixels);

// One slot per AC group. A failure while a slot is held poisons it; every
// later use of the slot is the internal error "block memo".
class BlockMemo {
 public:
  explicit BlockMemo(uint64_t groups);
  uint64_t size() const { return slots_.size(); }
  // Runs f(optional payload) with the slot's lock held.
  template <class F>
  decltype(auto) with_slot(uint64_t g, F&& f);

 private:
  std::vector<std::unique_ptr<BlockMemoSlot>> slots_;
  BlockMemoSlot& slot(uint64_t g);
};

// What the group encoder returns for one group.
struct GroupEvaluation {
  LoopGroupTokens tokens;
  GroupDc group_dc;
  std::vector<BlockSpan> spans;
  // The group's pixels; with a memo payload the encoder keeps them in the
  // payload and this may be empty.
  Image3 recon;
};

// The frame's group encoder: encodes AC group g with the frame's current
// quantiser and strategy bytes, through the memo payload when given
// (creating it on the first call); it may run on any pool thread.
using GroupEncoder = std::function<GroupEvaluation(uint64_t group, std::optional<LoopMemoPayload>* payload,
                                                   WorkerScratch& scratch)>;

struct EvaluationContext {
  const LoopGeometry& geometry;
  const GroupEncoder& encode;
  ThreadPool& pool;
  size_t threads = 1;
  WorkerScratch& scratch;
};

// Re-encodes the listed groups into `trial` and returns, per listed group,
// the pixel rectangle of its reconstruction that changed (empty: all zero).
std::vector<PixelRect> evaluate_quant_field_candidate(const EvaluationContext& context,
                                                      std::span<const uint64_t> groups, BlockMemo* memo,
                                                      LoopTrialState& trial);

// Bits of a group's first token stream under the table (0 when absent),
// summed in token order from -0.
float group_token_bits(const TokenCostTable& table, const LoopTrialState& state, uint64_t g);
// The same plus the group's extra bits.
float trial_group_bits(const TokenCostTable& table, const LoopTrialState& state, uint64_t g);

// Copies the rect's pixels of all three planes and the group's generation
// from source to target; adopt_group_result also copies the group's DC.
void adopt_group_rect(const LoopTrialState& source, LoopTrialState& target, uint64_t g, const PixelRect& rect);
void adopt_group_result(const LoopTrialState& source, LoopTrialState& target, uint64_t g, const PixelRect& rect);
void adopt_group_results(const LoopTrialState& source, LoopTrialState& target, std::span<const uint64_t> groups,
                         const PixelRect& rect);

// Per-group bits of the groups [first, end): token bits only, or with the
// groups' extra bits.
std::vector<float> group_token_bits_list(const TokenCostTable& table, const LoopTrialState& state, uint64_t first,
                                         uint64_t end);
std::vector<float> group_bits_list(const TokenCostTable& table, const LoopTrialState& state, uint64_t first,
                                   uint64_t end);

// One AC group's result in the form the frame writes a group.
struct LoopGroupOutput {
  LoopGroupTokens tokens;
  LoopAcGroup group;
  GroupDc group_dc;
};

// The winning state's groups, in group order; a group never encoded into it
// is the internal error "pending group", one without DC "group dc".
std::vector<LoopGroupOutput> commit_quant_field(std::span<const LoopAcGroup> groups, LoopTrialState state);

// Compacts the token spans of every listed group's payload.
void run_memo_job_locked(BlockMemo& memo, std::span<const uint64_t> groups);

// ---------------------------------------------------------------------------

template <class F>
decltype(auto) BlockMemo::with_slot(uint64_t g, F&& f) {
  BlockMemoSlot& s = slot(g);
  std::lock_guard<std::mutex> guard(s.lock);
  TROVEX_CHECK(!s.poisoned, "block memo");
  try {
    return f(s.payload);
  } catch (...) {
    s.poisoned = true;
    throw;
  }
}

}  // namespace trovex
