// Quant-offset regions of the quant-field loop: the frame is tiled in
// regions of 4 x 4 blocks (32 x 32 pixels); the loop raises or lowers a
// region's quantiser bytes by one and keeps the step only when the judges
// agree. Here: the proposal records and the iterator steps that pick the
// proposals a round tries, applying steps to the quantiser bytes with an
// undo list and the list of groups they touch, and per-block and per-region
// bit costs of a trial state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cvvdp_arbiter.h"
#include "frame/loop_group_map.h"
#include "image.h"

namespace trovex {

struct RegionProposal {
  uint64_t region = 0;
  float gain = 0.0f;
  int8_t step = 0;  // +1 or -1
};

struct RegionStep {
  uint64_t region = 0;
  int8_t step = 0;
  bool operator==(const RegionStep&) const = default;
};

struct RegionStepHash {
  size_t operator()(const RegionStep& s) const {
    return std::hash<uint64_t>()(s.region * 4 + static_cast<uint64_t>(s.step + 1));
  }
};
using TriedSteps = std::unordered_set<RegionStep, RegionStepHash>;

// The old quantiser byte of one block (position inside its DC group).
struct RegionUndo {
  uint64_t dc_group = 0;
  uint64_t bx = 0, by = 0;
  uint8_t old_byte = 0;
};

struct RegionApplication {
  std::vector<uint64_t> touched;  // AC groups, in order of first touch
  std::vector<RegionUndo> undo;
};

// A cursor over a ranked proposal list; it advances past every proposal
// examined.
struct ProposalCursor {
  std::span<const RegionProposal> list;
  size_t next = 0;
};

// The block rectangle [x0, x1) x [y0, y1) of region r.
struct RegionBlocks {
  uint64_t x0, y0, x1, y1;
};
RegionBlocks region_blocks(const LoopGeometry& geometry, uint64_t region);

// The next proposal whose step keeps the region's offset within -2..2 (a
// step of +1 only below 2, a step of 0 or -1 only from -1 up) and that is
// neither accepted already nor tried.
std::optional<RegionProposal> next_allowed_proposal(ProposalCursor& cursor, std::span<const int8_t> offsets,
                                                    std::span<const RegionStep> accepted, const TriedSteps& tried);

// The next proposal to try while `remaining` > 0: every proposal taken
// counts against `remaining` and against its group's counter, and a group's
// 13th and later proposals are skipped.
std::optional<RegionStep> next_capped_proposal(ProposalCursor& cursor, uint64_t& remaining,
                                               std::vector<uint32_t>& group_counters, const LoopGeometry& geometry);

// The next region of [next, end) whose first block lies in a listed group,
// with step -1.
struct RegionCursor {
  uint64_t next = 0, end = 0;
};
std::optional<RegionStep> next_group_region_proposal(RegionCursor& cursor, const LoopGeometry& geometry,
                                                     std::span<const uint64_t> groups);

// Adds each step to every quantiser byte of its region (clamped to 1..255).
RegionApplication apply_region_offsets(std::span<const RegionStep> steps, const LoopGeometry& geometry,
                                       std::span<LoopDcGroup> dc_groups);
// Writes the old bytes back, last entry first.
void undo_region_offsets(std::span<const RegionUndo> undo, std::span<LoopDcGroup> dc_groups);

// Per frame block, the bits of its tokens in its group's first stream
// (extra bits not counted); bw x bh values.
std::vector<float> update_group_bit_costs(const LoopGeometry& geometry, const TokenCostTable& table,
                                          const LoopTrialState& state);
// Per region, the sum of its blocks' values.
std::vector<float> region_bit_sums(const LoopGeometry& geometry, std::span<const float> block_bits);

}  // namespace trovex
