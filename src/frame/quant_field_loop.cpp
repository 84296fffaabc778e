/*
 * Quantiser bytes are nudged in 4 x 4 block regions here, and token costs are summed to show what
 * those bytes spend. A caller draws steps from the cursor functions, applies them with
 * apply_region_offsets and re-encodes the groups in its touched list. If a step is rejected, the
 * caller hands the undo list to undo_region_offsets. The cursors live with the caller, so repeated
 * calls resume where the last one stopped. Separately, update_group_bit_costs spreads token costs
 * over frame blocks and region_bit_sums folds that map into regions.
 */
#include "frame/quant_field_loop.h"

#include <algorithm>

#include "check.h"
#include "entropy/estimate.h"

namespace trovex {

namespace {

constexpr uint32_t kProposalsPerGroup = 12;

// Looks only at the region's top-left block, which stands for the whole region as long as a region
// never straddles two groups.
uint64_t first_block_group(const LoopGeometry& g, uint64_t region) {
  const RegionBlocks b = region_blocks(g, region);
  TROVEX_CHECK(b.x0 < b.x1 && b.y0 < b.y1, "region without blocks");
  return g.group_at(b.x0, b.y0);
}

}  // namespace

RegionBlocks region_blocks(const LoopGeometry& g, uint64_t region) {
  TROVEX_CHECK(g.regions_per_row != 0, "region without blocks");
  // Regions are numbered row by row. With 3 per row, region 5 starts at block (8, 4); in a frame
  // 10 blocks wide its x1 is cut from 12 to 10. A region index past the last row gives y1 <= y0,
  // which callers check for.
  const uint64_t x0 = 4 * (region % g.regions_per_row), y0 = 4 * (region / g.regions_per_row);
  return {x0, y0, std::min(x0 + 4, g.bw), std::min(y0 + 4, g.bh)};
}

std::optional<RegionProposal> next_allowed_proposal(ProposalCursor& cursor, std::span<const int8_t> offsets,
                                                    std::span<const RegionStep> accepted, const TriedSteps& tried) {
  while (cursor.next < cursor.list.size()) {
    const RegionProposal p = cursor.list[cursor.next++];
    TROVEX_CHECK(p.region < offsets.size(), "region index");
    const int8_t offset = offsets[p.region];
    // The bound applies to the offset before the step: at -1 a step of -1 still passes and leads
    // to -2, while at -2 it is skipped.
    if (p.step <= 0 ? offset < -1 : offset >= 2) continue;
    const RegionStep step{p.region, p.step};
    if (std::find(accepted.begin(), accepted.end(), step) != accepted.end()) continue;
    if (tried.contains(step)) continue;
    return p;
  }
  return std::nullopt;
}

std::optional<RegionStep> next_capped_proposal(ProposalCursor& cursor, uint64_t& remaining,
                                               std::vector<uint32_t>& group_counters, const LoopGeometry& geometry) {
  while (remaining > 0 && cursor.next < cursor.list.size()) {
    const RegionProposal p = cursor.list[cursor.next++];
    // Charged before the group cap is tested, so skipped proposals use up the budget too: 20
    // leading proposals of one group cost 20 and yield 12.
    --remaining;
    const uint64_t g = first_block_group(geometry, p.region);
    TROVEX_CHECK(g < group_counters.size(), "loop group index");
    if (++group_counters[g] > kProposalsPerGroup) continue;
    return RegionStep{p.region, p.step};
  }
  return std::nullopt;
}

std::optional<RegionStep> next_group_region_proposal(RegionCursor& cursor, const LoopGeometry& geometry,
                                                     std::span<const uint64_t> groups) {
  while (cursor.next < cursor.end) {
    const uint64_t r = cursor.next++;
    const uint64_t g = first_block_group(geometry, r);
    if (std::find(groups.begin(), groups.end(), g) != groups.end()) return RegionStep{r, -1};
  }
  return std::nullopt;
}

RegionApplication apply_region_offsets(std::span<const RegionStep> steps, const LoopGeometry& geometry,
                                       std::span<LoopDcGroup> dc_groups) {
  RegionApplication out;
  for (const RegionStep& s : steps) {
    const RegionBlocks b = region_blocks(geometry, s.region);
    TROVEX_CHECK(b.x0 < b.x1 && b.y0 < b.y1, "region without blocks");
    for (uint64_t by = b.y0; by < b.y1; ++by)
      for (uint64_t bx = b.x0; bx < b.x1; ++bx) {
        const uint64_t cell = (by / kDcGroupBlocks) * geometry.grid_columns + bx / kDcGroupBlocks;
        TROVEX_CHECK(cell < geometry.dc_grid.size(), "block outside a DC group");
        const uint64_t d = geometry.dc_grid[cell];
        TROVEX_CHECK(d < dc_groups.size(), "block outside a DC group");
        LoopDcGroup& dc = dc_groups[d];
        const uint64_t lx = bx % kDcGroupBlocks, ly = by % kDcGroupBlocks;
        const uint64_t at = ly * dc.quant_stride + lx;
        TROVEX_CHECK(lx < dc.quant_stride && at < dc.quant_field.size(), "block outside a DC group");
        const uint8_t old = dc.quant_field[at];
        // Saved before the write, even when clamping leaves the byte unchanged, because a
        // saturated byte cannot be recovered by subtracting the step.
        out.undo.push_back({d, lx, ly, old});
        dc.quant_field[at] = static_cast<uint8_t>(std::clamp(static_cast<int>(old) + s.step, 1, 255));
        const uint64_t g = geometry.group_at(bx, by);
        // A region's blocks share a group: the last group touched is checked first.
        if ((out.touched.empty() || out.touched.back() != g) &&
            std::find(out.touched.begin(), out.touched.end(), g) == out.touched.end())
          out.touched.push_back(g);
      }
  }
  return out;
}

void undo_region_offsets(std::span<const RegionUndo> undo, std::span<LoopDcGroup> dc_groups) {
  // Order matters when a block was stepped twice: 10 to 11 to 12 records 10, then 11, and only the
  // reverse walk ends at 10.
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    TROVEX_CHECK(it->dc_group < dc_groups.size(), "block outside a DC group");
    LoopDcGroup& dc = dc_groups[it->dc_group];
    dc.quant_field.at(it->by * dc.quant_stride + it->bx) = it->old_byte;
  }
}

std::vector<float> update_group_bit_costs(const LoopGeometry& geometry, const TokenCostTable& table,
                                          const LoopTrialState& state) {
  std::vector<float> map(geometry.bw * geometry.bh, 0.0f);
  for (uint64_t g = 0; g < state.spans.size(); ++g) {
    const std::vector<BlockSpan>& spans = state.spans[g];
    if (spans.empty()) continue;
    TROVEX_CHECK(g < geometry.groups.size() && g < state.tokens.size(), "loop group index");
    TokenStreamView stream;
    if (state.tokens[g] && !state.tokens[g]->empty()) stream = (*state.tokens[g])[0].view();
    const LoopDcPosition& dc = geometry.dc_positions.at(geometry.groups[g].dc_group);
    for (size_t j = 0; j < spans.size(); ++j) {
      const uint64_t first = spans[j].first_token;
      // A span stores only its start, so the next span's start closes it: starts 0, 5, 9 in a
      // stream of 12 tokens give 0-5, 5-9 and 9-12. Spans must therefore be in token order.
      const uint64_t end = j + 1 < spans.size() ? spans[j + 1].first_token : stream.size();
      TROVEX_CHECK(first <= end && end <= stream.size(), "token range of a block");
      float bits = 0.0f;
      stream.sub(first, end - first).for_each(
          [&](uint32_t context, uint32_t value) { bits += token_cost_lookup(table, context, value); });
      const uint64_t x = kDcGroupBlocks * dc.x + spans[j].bx, y = kDcGroupBlocks * dc.y + spans[j].by;
      TROVEX_CHECK(x < geometry.bw && y < geometry.bh, "block outside the frame");
      // The whole span is charged to its one recorded block; blocks without a span stay 0.
      map[y * geometry.bw + x] += bits;
    }
  }
  return map;
}

std::vector<float> region_bit_sums(const LoopGeometry& geometry, std::span<const float> block_bits) {
  std::vector<float> sums(geometry.region_count(), 0.0f);
  TROVEX_CHECK(block_bits.size() >= geometry.bw * geometry.bh, "per-block map");
  for (uint64_t y = 0; y < geometry.bh; ++y)
    for (uint64_t x = 0; x < geometry.bw; ++x)
      sums[(y / 4) * geometry.regions_per_row + x / 4] += block_bits[y * geometry.bw + x];
  return sums;
}

}  // namespace trovex
