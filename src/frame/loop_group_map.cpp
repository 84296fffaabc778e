/*
 * Builds the frame's block-to-group maps, creates and copies trial states, prices group tokens and
 * turns a finished state into per-group output. The geometry comes first: its constructor function
 * fills the per-block map from the group origins, and later lookups only read it. Trial states are
 * indexed by the same AC group numbers, and the adopt functions carry a group's pixels, generation
 * and DC from one state to another without its tokens. Committing consumes a state, so it comes
 * last.
 */
#include "frame/loop_group_map.h"

#include <algorithm>
#include <cstring>

#include "check.h"
#include "entropy/estimate.h"

namespace trovex {

namespace {

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

// DC group column 1 and AC group column 2 give 256 * 1 + 32 * 2 = block 320.
uint64_t LoopGeometry::origin_x(uint64_t g) const {
  TROVEX_CHECK(g < groups.size() && groups[g].dc_group < dc_positions.size(), "loop group index");
  return kDcGroupBlocks * dc_positions[groups[g].dc_group].x + kAcGroupBlocks * groups[g].x;
}

uint64_t LoopGeometry::origin_y(uint64_t g) const {
  TROVEX_CHECK(g < groups.size() && groups[g].dc_group < dc_positions.size(), "loop group index");
  return kDcGroupBlocks * dc_positions[groups[g].dc_group].y + kAcGroupBlocks * groups[g].y;
}

// Returns kNoGroup for a block inside the frame that no AC group covers, so callers must be ready
// for that value.
uint64_t LoopGeometry::group_at(uint64_t bx, uint64_t by) const {
  TROVEX_CHECK(bx < bw && by < bh, "block outside the frame");
  return block_group[by * bw + bx];
}

LoopGeometry build_loop_geometry(uint64_t width, uint64_t height, std::vector<LoopAcGroup> groups,
                                 std::vector<LoopDcPosition> dc_positions) {
  LoopGeometry g;
  g.width = width;
  g.height = height;
  // Sizes round up so that partial blocks and cells count: 2100 pixels give 263 blocks, 66 regions
  // and 2 DC grid columns.
  g.bw = ceil_div(width, 8);
  g.bh = ceil_div(height, 8);
  g.regions_per_row = ceil_div(g.bw, 4);
  g.region_rows = ceil_div(g.bh, 4);
  g.grid_columns = ceil_div(width, 8 * kDcGroupBlocks);
  g.grid_rows = ceil_div(height, 8 * kDcGroupBlocks);
  g.dc_grid.assign(g.grid_columns * g.grid_rows, kNoGroup);
  for (uint64_t i = 0; i < dc_positions.size(); ++i) {
    const LoopDcPosition& p = dc_positions[i];
    TROVEX_CHECK(p.x < g.grid_columns && p.y < g.grid_rows, "DC group outside the frame");
    // If two records name the same cell, the later one wins.
    g.dc_grid[p.y * g.grid_columns + p.x] = i;
  }
  // Both lists must be in place before the loop below, because origin_x and origin_y read them
  // from g.
  g.groups = std::move(groups);
  g.dc_positions = std::move(dc_positions);
  g.block_group.assign(g.bw * g.bh, kNoGroup);
  for (uint64_t i = 0; i < g.groups.size(); ++i) {
    const uint64_t x0 = g.origin_x(i), y0 = g.origin_y(i);
    // Groups at the right and bottom edges are clipped to the frame: with 263 block columns, a
    // group starting at 256 fills only columns 256 to 262.
    for (uint64_t y = y0; y < std::min(g.bh, y0 + kAcGroupBlocks); ++y)
      for (uint64_t x = x0; x < std::min(g.bw, x0 + kAcGroupBlocks); ++x) g.block_group[y * g.bw + x] = i;
  }
  return g;
}

LoopTrialState new_loop_trial_state(uint64_t width, uint64_t height, uint64_t groups) {
  LoopTrialState s;
  s.recon = image3_new(width, height);
  s.tokens.resize(groups);
  s.group_dc.resize(groups);
  s.spans.resize(groups);
  s.synced_generation.assign(groups, 0);
  s.extra_bits.assign(groups, 0.0f);
  return s;
}

// Spans and extra bits start afresh along with the tokens, since they belong to an encode. The
// generations must travel with the cloned pixels they describe.
LoopTrialState derive_loop_trial_state(uint64_t groups, const LoopTrialState& source) {
  LoopTrialState s;
  s.recon = image3_clone(source.recon);
  s.tokens.resize(groups);
  s.group_dc = source.group_dc;
  s.group_dc.resize(groups);
  s.spans.resize(groups);
  s.synced_generation = source.synced_generation;
  s.synced_generation.resize(groups, 0);
  s.extra_bits.assign(groups, 0.0f);
  return s;
}

BlockMemo::BlockMemo(uint64_t groups) {
  // Each slot lives behind a pointer because it holds a mutex, which can't be moved as a vector's
  // elements must be.
  slots_.reserve(groups);
  for (uint64_t i = 0; i < groups; ++i) slots_.push_back(std::make_unique<BlockMemoSlot>());
}

BlockMemoSlot& BlockMemo::slot(uint64_t g) {
  TROVEX_CHECK(g < slots_.size(), "block memo slot index");
  return *slots_[g];
}

float group_token_bits(const TokenCostTable& table, const LoopTrialState& state, uint64_t g) {
  TROVEX_CHECK(g < state.tokens.size(), "loop group index");
  // Negative zero is the exact identity of float addition: starting from +0 would turn a sum of -0
  // terms into +0.
  float bits = -0.0f;
  if (!state.tokens[g]) return bits;
  TROVEX_CHECK(!state.tokens[g]->empty(), "token list of a group");
  (*state.tokens[g])[0].view().for_each(
      [&](uint32_t context, uint32_t value) { bits += token_cost_lookup(table, context, value); });
  return bits;
}

float trial_group_bits(const TokenCostTable& table, const LoopTrialState& state, uint64_t g) {
  return state.extra_bits[g] + group_token_bits(table, state, g);
}

namespace {

void copy_rect_rows(const Image3& source, Image3& target, const PixelRect& rect) {
  // Clips to the target only, so the source must cover the clipped rectangle too. The early return
  // also keeps the unsigned x1 - rect.x0 from wrapping.
  const uint64_t x1 = std::min<uint64_t>(rect.x1, target.xsize());
  const uint64_t y1 = std::min<uint64_t>(rect.y1, target.ysize());
  if (rect.x0 >= x1 || rect.y0 >= y1) return;
  for (size_t c = 0; c < 3; ++c)
    for (uint64_t y = rect.y0; y < y1; ++y)
      std::memcpy(target.plane(c).row_f32(y) + rect.x0, source.plane(c).row_f32(y) + rect.x0, 4 * (x1 - rect.x0));
}

}  // namespace

// The generation is copied even when the rectangle is empty, so the caller's rectangle must cover
// every pixel in which the two states differ for this group.
void adopt_group_rect(const LoopTrialState& source, LoopTrialState& target, uint64_t g, const PixelRect& rect) {
  TROVEX_CHECK(g < source.synced_generation.size() && g < target.synced_generation.size(), "loop group index");
  target.synced_generation[g] = source.synced_generation[g];
  copy_rect_rows(source.recon, target.recon, rect);
}

std::vector<float> group_token_bits_list(const TokenCostTable& table, const LoopTrialState& state, uint64_t first,
                                         uint64_t end) {
  std::vector<float> out;
  for (uint64_t g = first; g < end; ++g) out.push_back(group_token_bits(table, state, g));
  return out;
}

std::vector<float> group_bits_list(const TokenCostTable& table, const LoopTrialState& state, uint64_t first,
                                   uint64_t end) {
  std::vector<float> out;
  for (uint64_t g = first; g < end; ++g) out.push_back(trial_group_bits(table, state, g));
  return out;
}

std::vector<LoopGroupOutput> commit_quant_field(std::span<const LoopAcGroup> groups, LoopTrialState state) {
  // Groups beyond the shorter of the two lists are left out without an error; within it, each
  // needs both tokens and DC.
  const size_t n = std::min(state.tokens.size(), state.group_dc.size());
  std::vector<LoopGroupOutput> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    TROVEX_CHECK(state.tokens[i].has_value(), "pending group");
    TROVEX_CHECK(state.group_dc[i].has_value(), "group dc");
    TROVEX_CHECK(i < groups.size(), "loop group index");
    out.push_back({std::move(*state.tokens[i]), groups[i], std::move(*state.group_dc[i])});
  }
  return out;
}

void adopt_group_result(const LoopTrialState& source, LoopTrialState& target, uint64_t g, const PixelRect& rect) {
  adopt_group_rect(source, target, g, rect);
  target.group_dc[g] = source.group_dc[g];
}

// One rectangle serves the whole list, so its pixels are copied once, after the per-group records.
// It also brings over pixels of unlisted groups that it overlaps, whose generations stay
// unchanged.
void adopt_group_results(const LoopTrialState& source, LoopTrialState& target, std::span<const uint64_t> groups,
                         const PixelRect& rect) {
  for (const uint64_t g : groups) {
    TROVEX_CHECK(g < source.group_dc.size() && g < target.group_dc.size(), "loop group index");
    target.group_dc[g] = source.group_dc[g];
    target.synced_generation[g] = source.synced_generation[g];
  }
  copy_rect_rows(source.recon, target.recon, rect);
}

}  // namespace trovex
