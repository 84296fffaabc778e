/*
 * Tries changes of block transforms on groups of a frame, scores each by bits and by a judge's
 * value, and puts the layout back. A trial saves the strategy and quantiser bytes of a rectangle,
 * overwrites them, evaluates all the chosen groups together, then scores each group alone with the
 * judge rolled back in between. Bytes live in the DC groups, and the frame-wide view is copied
 * from them after each change and after each undo, so the two must be kept in step in that order.
 * Other functions here list the tiles and candidates to try and compare or merge placements.
 */
#include "frame/loop_arbiter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ac_strategy/selection.h"
#include "check.h"
#include "dct.h"
#include "group.h"

namespace trovex {

namespace {

// Read together with the table below by expand_allowed_strategies. An entry of -1 keeps that
// strategy out of the matching, so it is usable only when allowed itself.
constexpr std::array<int8_t, 24> kStrategyClass = {0,  3,  3,  1,  2,  -1, 5,  5,  4,  4,  -1, -1,
                                                   -1, -1, 7,  6,  6,  8,  -1, -1, -1, -1, 12, 12};
constexpr std::array<uint8_t, 24> kOrderKind = {0, 4, 4, 2, 3, 1, 1, 1, 6, 6, 1, 1,
                                                1, 1, 7, 8, 8, 1, 1, 9, 10, 10, 5, 5};

// Orders by strategy, then x, then y. same_placements relies on this exact order.
bool placement_before(const StrategyPlacement& a, const StrategyPlacement& b) {
  if (a.strategy != b.strategy) return a.strategy < b.strategy;
  if (a.x != b.x) return a.x < b.x;
  return a.y < b.y;
}

// Several groups can share one DC group, so a reference obtained here may also cover blocks
// belonging to other groups.
LoopDcGroup& dc_group_of(const LayoutContext& context, uint64_t g) {
  TROVEX_CHECK(g < context.geometry.groups.size(), "loop group index");
  const uint64_t d = context.geometry.groups[g].dc_group;
  TROVEX_CHECK(d < context.dc_groups.size(), "DC group index");
  return context.dc_groups[d];
}

// The rectangle is in the group's own block coordinates, unlike the DC-group coordinates used by
// the callers' x and y. A key array shorter than the block grid, or empty, is left alone where it
// has no entry.
void invalidate_blocks(GroupState& state, uint64_t x0, uint64_t y0, uint64_t width, uint64_t height) {
  for (uint64_t y = y0; y < y0 + height; ++y)
    for (uint64_t x = x0; x < x0 + width; ++x) {
      const uint64_t k = y * state.width_blocks + x;
      for (auto& keys : state.keys)
        if (k < keys.size()) keys[k] = EMPTY_BLOCK_KEY;
    }
}

// Saves a rectangle and then applies the placements to it. x and y count blocks within the DC
// group, and placements count from the rectangle's corner. With `tile`, only the blocks under
// placements lose their memo keys; without it, the whole rectangle does.
GroupUndo save_layout(const LayoutContext& context, uint64_t g, uint64_t x, uint64_t y, uint64_t width,
                      uint64_t height, std::span<const StrategyPlacement> placements, bool tile) {
  LoopDcGroup& dc = dc_group_of(context, g);
  TROVEX_CHECK(x + width <= dc.width() && y + height <= dc.height(), "layout rectangle outside its DC group");
  GroupUndo undo;
  const BlockRect rect{x, y, width, height};
  // Both copies must be taken before the placement loop, which overwrites the strategy bytes and
  // the quantiser bytes in place.
  undo.strategy_bytes = copy_byte_rect_rows(dc.strategy.data, dc.strategy.xsize, rect);
  undo.quant_bytes = copy_byte_rect_rows(dc.quant_field, dc.quant_stride, rect);
  undo.group = g;
  undo.x = x;
  undo.y = y;
  undo.width = width;
  undo.height = height;
  for (const StrategyPlacement& p : placements) {
    TROVEX_CHECK(p.strategy < STRATEGY_COUNT, "invalid raw strategy");
    const uint64_t X = x + p.x, Y = y + p.y;
    set_block_strategy(dc.strategy, X, Y, p.strategy);
    const uint64_t cx = STRATEGY_COVERED_X[p.strategy], cy = STRATEGY_COVERED_Y[p.strategy];
    const uint64_t n = cx * cy;
    // A single-block transform keeps the quantiser byte it has. Larger ones need one byte shared
    // by all their blocks.
    if (n < 2) continue;
    uint32_t sum = 0;
    uint8_t maximum = 0;
    for (uint64_t by = Y; by < Y + cy; ++by)
      for (uint64_t bx = X; bx < X + cx; ++bx) {
        const uint8_t q = dc.quant_field.at(by * dc.quant_stride + bx);
        sum += q;
        maximum = std::max(maximum, q);
      }
    // The sum and maximum are complete before any byte is written back, so the merge sees only the
    // old values.
    const uint8_t q = merged_quant_byte(n, sum, maximum, context.distance);
    for (uint64_t by = Y; by < Y + cy; ++by)
      for (uint64_t bx = X; bx < X + cx; ++bx) dc.quant_field[by * dc.quant_stride + bx] = q;
  }
  if (context.memo != nullptr) {
    const LoopAcGroup& ac = context.geometry.groups[g];
    // Moves the rectangle from DC-group coordinates to the group's own, which the memo state uses.
    const uint64_t lx = x - kAcGroupBlocks * ac.x, ly = y - kAcGroupBlocks * ac.y;
    context.memo->with_slot(g, [&](std::optional<LoopMemoPayload>& payload) {
      // Without a memo state there is no snapshot, and the undo then restores the layout bytes
      // alone.
      if (!payload || !payload->state) return;
      GroupState& state = *payload->state;
      compact_group_token_spans(state);
      // Taken before the keys are cleared, so that the snapshot shows the state as it was before
      // the change.
      undo.snapshot.reset(new GroupStateSnapshot(snapshot_group_block_rect(state, {lx, ly, width, height})));
      if (!tile) {
        invalidate_blocks(state, lx, ly, width, height);
      } else {
        for (const StrategyPlacement& p : placements)
          invalidate_blocks(state, lx + p.x, ly + p.y, STRATEGY_COVERED_X[p.strategy], STRATEGY_COVERED_Y[p.strategy]);
      }
    });
  }
  return undo;
}

}  // namespace

void SnapshotDeleter::operator()(GroupStateSnapshot* snapshot) const { delete snapshot; }

// Lists up to four 16 x 16 tiles per group and drops those that would cross the DC group's edge.
// Because dropped tiles leave no gap, an index is not a fixed quadrant: if only the left half
// fits, index 1 is the lower left tile. A group may end up with no tile.
std::vector<std::vector<TileOrigin>> group_tile_origins(const LoopGeometry& geometry,
                                                        std::span<const LoopDcGroup> dc_groups) {
  std::vector<std::vector<TileOrigin>> out(geometry.groups.size());
  for (uint64_t g = 0; g < geometry.groups.size(); ++g) {
    const LoopAcGroup& ac = geometry.groups[g];
    TROVEX_CHECK(ac.dc_group < dc_groups.size(), "DC group index");
    const uint64_t W = dc_groups[ac.dc_group].width(), H = dc_groups[ac.dc_group].height();
    const uint64_t x = kAcGroupBlocks * ac.x, y = kAcGroupBlocks * ac.y;
    for (const auto& [dx, dy] : {std::pair<uint64_t, uint64_t>{0, 0}, {16, 0}, {0, 16}, {16, 16}})
      if (W >= x + dx + 16 && H >= y + dy + 16) out[g].push_back({x + dx, y + dy});
  }
  return out;
}

// Adds to the allowed strategies those that share both class and order kind with an allowed one.
// Matches are looked up in the input, not in the growing output, so the result does not depend on
// the visiting order.
std::array<bool, 24> expand_allowed_strategies(const std::array<bool, 24>& allowed) {
  std::array<bool, 24> out{};
  for (size_t s = 0; s < 24; ++s) {
    if (allowed[s]) {
      out[s] = true;
      continue;
    }
    if (kStrategyClass[s] < 0) continue;
    for (size_t t = 0; t < 24; ++t)
      if (allowed[t] && kStrategyClass[t] == kStrategyClass[s] && kOrderKind[t] == kOrderKind[s]) out[s] = true;
  }
  return out;
}

std::vector<std::vector<LayoutCandidate>> collect_layout_candidates(const LoopGeometry& geometry,
                                                                    std::span<const LoopDcGroup> dc_groups,
                                                                    const std::array<bool, 24>& allowed) {
  std::vector<std::vector<LayoutCandidate>> out(geometry.groups.size());
  // A two-block square starting at offset 7, 15 or 23 would straddle a multiple of 8, so those odd
  // starts are skipped.
  const auto odd = [](uint64_t o) { return o != 7 && o != 15 && o != 23; };
  for (uint64_t g = 0; g < geometry.groups.size(); ++g) {
    const LoopAcGroup& ac = geometry.groups[g];
    TROVEX_CHECK(ac.dc_group < dc_groups.size(), "DC group index");
    const LoopDcGroup& dc = dc_groups[ac.dc_group];
    const uint64_t W = dc.width(), H = dc.height(), x0 = kAcGroupBlocks * ac.x, y0 = kAcGroupBlocks * ac.y;
    // The passes run even rows with even columns, even rows with odd columns, odd rows with even
    // columns, then odd with odd. There are 16 even starts and 12 odd ones per axis, so a group
    // with full room gets 28 x 28 = 784 squares.
    for (int pass = 0; pass < 4; ++pass) {
      const bool odd_rows = pass >= 2, odd_columns = pass % 2 == 1;
      for (uint64_t oy = odd_rows ? 1 : 0; oy <= 30; oy += 2) {
        if (odd_rows && !odd(oy)) continue;
        for (uint64_t ox = odd_columns ? 1 : 0; ox <= 30; ox += 2) {
          if (odd_columns && !odd(ox)) continue;
          const uint64_t x = x0 + ox, y = y0 + oy;
          if (x + 2 <= W && y + 2 <= H) out[g].push_back({std::nullopt, x, y, 2, 2});
        }
      }
    }
    // The DC group's earlier decisions follow the squares. Each goes to the group that holds its
    // origin, and one strategy outside `allowed` drops the whole decision. A decision without
    // placements is kept.
    for (const LayoutCandidate& d : dc.decisions) {
      if (d.x / kAcGroupBlocks != ac.x || d.y / kAcGroupBlocks != ac.y) continue;
      bool usable = true;
      if (d.placements)
        for (const StrategyPlacement& p : *d.placements) {
          TROVEX_CHECK(p.strategy < 24, "invalid raw strategy");
          usable = usable && allowed[p.strategy];
        }
      if (usable) out[g].push_back(d);
    }
  }
  return out;
}

// Only `b` is sorted, so `a` must already be in placement_before order; otherwise equal sets can
// compare as different.
bool same_placements(std::span<const StrategyPlacement> a, std::span<const StrategyPlacement> b) {
  if (a.size() != b.size()) return false;
  std::vector<StrategyPlacement> sorted(b.begin(), b.end());
  std::stable_sort(sorted.begin(), sorted.end(), placement_before);
  return std::equal(a.begin(), a.end(), sorted.begin());
}

// Blends the mean and the maximum of n bytes. Up to distance 1.54138 the weight v is 1 and the
// maximum wins; it falls to 0 at about 3.31, leaving the mean. Four bytes with sum 40 and maximum
// 16 give 16 at distance 1 and 10 at distance 4. Fewer than four blocks take the maximum at any
// distance.
uint8_t merged_quant_byte(uint64_t n, uint32_t sum, uint8_t maximum, float distance) {
  if (n < 4) return maximum;
  const float v = std::max(0.0f, 1.0f - 0.56391f * std::max(0.0f, distance - 1.54138f));
  const float q = (1.0f - v) * static_cast<float>(sum) / static_cast<float>(n) + v * static_cast<float>(maximum) + 0.5f;
  return static_cast<uint8_t>(std::clamp(std::trunc(q), 1.0f, 255.0f));
}

GroupUndo save_group_state(const LayoutContext& context, uint64_t g, uint64_t x, uint64_t y, uint64_t width,
                           uint64_t height, std::span<const StrategyPlacement> placements) {
  return save_layout(context, g, x, y, width, height, placements, false);
}

GroupUndo save_tile_state(const LayoutContext& context, uint64_t g, uint64_t x, uint64_t y,
                          std::span<const StrategyPlacement> placements) {
  return save_layout(context, g, x, y, 16, 16, placements, true);
}

// Consumes the undo and writes back the strategy bytes, the quantiser bytes and, when a snapshot
// was taken and the memo still holds a state, the group's buffers. The frame-wide view is not
// touched, so callers that use one must call follow_layout_rect afterwards.
void restore_group_state(const LayoutContext& context, GroupUndo undo) {
  TROVEX_CHECK(undo.width != 0, "restore of an empty rectangle");
  LoopDcGroup& dc = dc_group_of(context, undo.group);
  const BlockRect rect{undo.x, undo.y, undo.width, undo.height};
  write_byte_rect_rows(dc.strategy.data, dc.strategy.xsize, rect, undo.strategy_bytes);
  write_byte_rect_rows(dc.quant_field, dc.quant_stride, rect, undo.quant_bytes);
  if (undo.snapshot && context.memo != nullptr)
    context.memo->with_slot(undo.group, [&](std::optional<LoopMemoPayload>& payload) {
      if (payload && payload->state) copy_group_buffers(*payload->state, *undo.snapshot);
    });
}

// Judges the trial's reconstruction over one rectangle and rolls the judge back, so each call
// starts from the same state. A rectangle without width returns the current value. The cv judge is
// used when present, the other one otherwise.
float measure_and_roll_back(ArbitrationContext& context, const PixelRect& rect) {
  if (rect.x0 >= rect.x1) return context.value;
  LoopJudgeRef& j = context.judge;
  if (j.cv != nullptr) {
    TROVEX_CHECK(j.cv_checkpoint != nullptr, "checkpoint of another judge");
    TROVEX_CHECK(j.dc_image != nullptr, "decoded DC");
    const float v = update_judge_region(*j.cv, context.trial.recon, *j.dc_image, rect, *j.cv_checkpoint);
    rollback_cv_judge(*j.cv, *j.cv_checkpoint);
    return v;
  }
  TROVEX_CHECK(j.ssimulacra2 != nullptr, "loop judge");
  TROVEX_CHECK(j.ssimulacra2_checkpoint != nullptr, "checkpoint of another judge");
  const bool measured = ssimulacra2_trial_region(*j.ssimulacra2, context.trial.recon, rect, *j.ssimulacra2_checkpoint);
  const float v = j.ssimulacra2->value();
  ssimulacra2_roll_back(*j.ssimulacra2, *j.ssimulacra2_checkpoint);
  // An unmeasured region gives NaN, which passes into the score that arbitrate_group_change
  // returns, so its reader must expect it. The value is read before the rollback above for the
  // same reason the order cannot change: the rollback discards the trial.
  return measured ? v : std::numeric_limits<float>::quiet_NaN();
}

// Copies a rectangle of the DC group's current bytes to its place in the frame, so it must run
// after the change or undo it mirrors. Without both frame arrays it does nothing.
void follow_layout_rect(const LayoutContext& context, const LayoutFrameView& frame, uint64_t d,
                        const BlockRect& local) {
  if (frame.strategy == nullptr || frame.quant_field == nullptr) return;
  TROVEX_CHECK(d < context.dc_groups.size() && d < context.geometry.dc_positions.size(), "DC group index");
  const LoopDcGroup& dc = context.dc_groups[d];
  const LoopDcPosition& at = context.geometry.dc_positions[d];
  const BlockRect global{kDcGroupBlocks * at.x + local.x0, kDcGroupBlocks * at.y + local.y0, local.width,
                         local.height};
  TROVEX_CHECK(global.x0 + global.width <= frame.strategy->xsize && global.y0 + global.height <= frame.strategy->ysize &&
                   frame.quant_field->size() == frame.strategy->xsize * frame.strategy->ysize,
               "the frame's layout covers its DC groups");
  write_byte_rect_rows(frame.strategy->data, frame.strategy->xsize, global,
                       copy_byte_rect_rows(dc.strategy.data, dc.strategy.xsize, local));
  write_byte_rect_rows(*frame.quant_field, frame.strategy->xsize, global,
                       copy_byte_rect_rows(dc.quant_field, dc.quant_stride, local));
}

// Prices the group's tokens with the table when it has any; otherwise its extra bits are the whole
// cost.
float arbitrated_group_bits(const TokenCostTable& table, const LoopTrialState& trial, uint64_t g) {
  TROVEX_CHECK(g < trial.tokens.size(), "loop group index");
  if (trial.tokens[g] && !trial.tokens[g]->empty()) return group_token_bits(table, trial, g);
  return trial.extra_bits[g];
}

// Returns one score per qualifying group, in the order of `groups`, and leaves the layout as it
// was. A group index must not be repeated: undos run first to last, so a second save of the same
// tile would put the moved layout back.
std::vector<std::pair<uint64_t, float>> arbitrate_group_change(ArbitrationContext& context,
                                                               std::span<const uint64_t> groups,
                                                               const LayoutMove& move,
                                                               const GroupPredicate& predicate) {
  const LayoutContext& layout = context.layout;
  const LoopGeometry& geometry = layout.geometry;
  // The qualifying groups: the predicate accepts them, the area holds whole
  // transforms (a move never cuts one) and its blocks cost at most one bit
  // per pixel.
  std::vector<uint64_t> chosen;
  for (const uint64_t g : groups) {
    // The predicate must refuse groups without a tile at this slot, since the check below treats a
    // missing one as an error.
    if (!predicate(g)) continue;
    TROVEX_CHECK(g < context.tiles.size() && context.slot < context.tiles[g].size(), "tile of a group");
    const TileOrigin& tile = context.tiles[g][context.slot];
    const LoopDcPosition& dc = geometry.dc_positions.at(geometry.groups[g].dc_group);
    const uint64_t fx = kDcGroupBlocks * dc.x + tile.x + move.x, fy = kDcGroupBlocks * dc.y + tile.y + move.y;
    float sum = 0.0f;
    for (uint64_t y = fy; y < fy + move.height; ++y)
      for (uint64_t x = fx; x < fx + move.width; ++x) sum += context.block_bits[y * geometry.bw + x];
    // A 2 x 2 block area has 256 pixels, so 300 bits give 1.17 and the group is passed over. The
    // negated comparison below also rejects NaN.
    const float ratio = sum / static_cast<float>(move.width * move.height * 64);
    if (!(ratio <= 1.0f)) continue;
    if (!layout_rect_is_closed(dc_group_of(layout, g).strategy, tile.x + move.x, tile.y + move.y, move.width,
                               move.height))
      continue;
    chosen.push_back(g);
  }
  std::vector<std::pair<uint64_t, float>> out;
  if (chosen.empty()) return out;

  // Apply the move to every chosen tile; the frame's bytes follow.
  std::vector<GroupUndo> undo;
  for (const uint64_t g : chosen) {
    const TileOrigin& tile = context.tiles[g][context.slot];
    // The whole 16 x 16 tile is saved even if the move is smaller, so the move's placements are
    // relative to the tile's corner.
    undo.push_back(save_tile_state(layout, g, tile.x, tile.y, move.placements));
    follow_layout_rect(layout, context.frame, geometry.groups[g].dc_group, {tile.x, tile.y, 16, 16});
  }
  // One evaluation covers all the moved groups, and rects[i] belongs to chosen[i].
  const std::vector<PixelRect> rects = evaluate_quant_field_candidate(context.evaluation, chosen, layout.memo, context.trial);
  for (size_t i = 0; i < chosen.size(); ++i) {
    const uint64_t g = chosen[i];
    const PixelRect& r = rects[i];
    const float judged = measure_and_roll_back(context, r);
    const float b_new = arbitrated_group_bits(context.table, context.trial, g);
    TROVEX_CHECK(g < context.group_bits.size(), "loop group index");
    const float b_old = context.group_bits[g];
    // Only this group's bits are swapped in the total, so each move is priced as if made alone.
    // With total and base at 1000, a drop from 100 to 90 bits gives -100 x log(0.99), about 1.005,
    // times lambda, less the judged value.
    const float j = -100.0f * std::log((context.bits + b_new - b_old) / context.base_bits) * context.lambda - judged;
    out.emplace_back(g, j);
    context.measured_bits += b_new;
    if (r.x0 < r.x1 && r.y0 < r.y1) context.measured_pixels += (r.x1 - r.x0) * (r.y1 - r.y0);
    adopt_group_result(context.reference, context.trial, g, r);
  }
  // Undo every move; the frame's bytes follow.
  for (GroupUndo& u : undo) {
    // The group and rectangle are copied out first because the undo is moved away by the restore.
    const uint64_t d = geometry.groups[u.group].dc_group;
    const BlockRect rect{u.x, u.y, u.width, u.height};
    restore_group_state(layout, std::move(u));
    follow_layout_rect(layout, context.frame, d, rect);
  }
  return out;
}

}  // namespace trovex
