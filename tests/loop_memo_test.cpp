// The quant-field loop's group map and layout moves against the group
// encoder's cache: evaluating groups through the block memo reports exactly
// the pixels that changed, a failure poisons a memo slot, and a layout move
// saved and restored leaves strategy bytes, quantiser bytes and the memo
// payload byte for byte as they were. Also the candidate geometry of the
// layout moves.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "frame/loop_arbiter.h"
#include "frame/loop_group_map.h"
#include "group.h"
#include "kernel_test_support.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

using test_support::failure_message;

// An empty cache of a group of bw x bh blocks with px x py pixels.
GroupState empty_group_state(size_t bw, size_t bh, size_t px, size_t py) {
  GroupState s;
  s.width_blocks = bw;
  const size_t n = bw * bh;
  for (size_t c = 0; c < 3; ++c) {
    s.keys[c].assign(n, 7);
    s.levels[c].assign(64 * n, 0);
    s.dc_levels[c].assign(n, 0);
    s.dc_stride[c] = bw;
    s.dc_values[c].assign(n, 0.0f);
    s.pixels[c].assign(px * py, 0.0f);
    s.pixel_stride[c] = px;
  }
  s.nonzero.assign(3 * n, 0);
  s.token_costs.assign(3 * n, 0.0f);
  s.stamps.assign(n, 0);
  s.pixel_width = px;
  s.pixel_height = py;
  return s;
}

// A fake group encoder of a one-group frame: the first call fills every
// block; later calls re-encode the listed blocks, writing `value` into them.
struct FakeEncoder {
  size_t bw, bh, px, py;
  std::vector<std::pair<size_t, size_t>> blocks;  // blocks to re-encode
  float value = 0.0f;
  bool fail = false;

  GroupEvaluation operator()(uint64_t, std::optional<LoopMemoPayload>* payload, WorkerScratch&) const {
    if (fail) throw InternalError("encoder failure");
    GroupEvaluation e;
    e.tokens.resize(1);
    if (!payload->has_value()) {
      *payload = new_memo_payload(empty_group_state(bw, bh, px, py));
      GroupState& s = *(*payload)->state;
      s.stamp = 1;
      for (auto& st : s.stamps) st = 1;
      for (size_t c = 0; c < 3; ++c)
        for (size_t i = 0; i < px * py; ++i) s.pixels[c][i] = 0.01f * static_cast<float>(i % 97) + c;
      return e;
    }
    GroupState& s = *(*payload)->state;
    ++s.stamp;
    for (auto [bx, by] : blocks) {
      s.stamps[by * bw + bx] = s.stamp;
      for (size_t c = 0; c < 3; ++c)
        for (size_t y = 8 * by; y < std::min(py, 8 * by + 8); ++y)
          for (size_t x = 8 * bx; x < std::min(px, 8 * bx + 8); ++x) {
            float& v = s.pixels[c][y * px + x];
            if (value != 0.0f) v = value;  // NaN too
          }
    }
    return e;
  }
};

TEST(LoopGroupMap, MemoEvaluationReportsExactlyTheChangedPixels) {
  // 60 x 40 pixels: 8 x 5 blocks, the last block column 4 pixels wide.
  const LoopGeometry geometry = build_loop_geometry(60, 40, {{0, 0, 0}}, {{0, 0}});
  ThreadPool pool;
  auto scratch = make_worker_scratch();
  FakeEncoder fake{8, 5, 60, 40, {}};
  GroupEncoder encode = [&](uint64_t g, std::optional<LoopMemoPayload>* p, WorkerScratch& s) { return fake(g, p, s); };
  const EvaluationContext context{geometry, encode, pool, 1, *scratch};
  BlockMemo memo(1);
  LoopTrialState trial = new_loop_trial_state(60, 40, 1);
  const uint64_t list[] = {0};

  struct Step {
    const char* name;
    std::vector<std::pair<size_t, size_t>> blocks;
    float value;  // 0: the pixels the block already has
    PixelRect expected;
  };
  const Step steps[] = {
      {"first encode: everything", {}, 0.0f, {0, 0, 60, 40}},
      {"one block changes", {{2, 1}}, 5.0f, {16, 8, 24, 16}},
      {"re-encoded but identical", {{3, 3}}, 0.0f, {0, 0, 0, 0}},
      {"the partial last column", {{7, 0}}, 6.0f, {56, 0, 60, 8}},
      {"two blocks: their union", {{1, 1}, {4, 4}}, 2.0f, {8, 8, 40, 40}},
      {"NaN counts as a change", {{0, 0}}, NAN, {0, 0, 8, 8}},
      {"NaN again is still a change", {{0, 0}}, NAN, {0, 0, 8, 8}},
  };
  uint32_t generation = 0;
  for (const Step& s : steps) {
    fake.blocks = s.blocks;
    fake.value = s.value;
    const std::vector<PixelRect> rects = evaluate_quant_field_candidate(context, list, &memo, trial);
    ASSERT_EQ(rects.size(), 1u) << s.name;
    EXPECT_EQ(rects[0], s.expected) << s.name;
    EXPECT_EQ(trial.synced_generation[0], ++generation) << s.name;
    ASSERT_TRUE(trial.tokens[0].has_value()) << s.name;
  }
  // The trial's reconstruction now equals the memo's pixels (NaN aside).
  memo.with_slot(0, [&](std::optional<LoopMemoPayload>& p) {
    const GroupState& st = *p->state;
    for (size_t c = 0; c < 3; ++c)
      for (size_t i = 0; i < 60 * 40; ++i) {
        const float a = st.pixels[c][i], b = trial.recon.plane(c).f32()[i];
        EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b)));
      }
  });
  // An empty list runs nothing and changes nothing.
  EXPECT_TRUE(evaluate_quant_field_candidate(context, {}, &memo, trial).empty());

  // A failure while the slot is held poisons it.
  fake.fail = true;
  EXPECT_EQ(failure_message([&] { evaluate_quant_field_candidate(context, list, &memo, trial); }), "encoder failure");
  fake.fail = false;
  EXPECT_EQ(failure_message([&] { evaluate_quant_field_candidate(context, list, &memo, trial); }), "block memo");
}

// A group encoder without a cache of its own: its memo payload learns which
// blocks changed from the pixels it is handed. The rounds' protocol on top
// of it: a candidate derived from the reference, one trial taken, one
// rejected and its group encoded again from the restored bytes.
TEST(LoopGroupMap, RecordedPixelsStampTheBlocksThatChanged) {
  // 60 x 40 pixels: 8 x 5 blocks, the last block column 4 pixels wide.
  const LoopGeometry geometry = build_loop_geometry(60, 40, {{0, 0, 0}}, {{0, 0}});
  ThreadPool pool;
  auto scratch = make_worker_scratch();
  Image3 pixels = image3_new(60, 40);
  for (size_t c = 0; c < 3; ++c)
    for (size_t y = 0; y < 40; ++y)
      for (size_t x = 0; x < 60; ++x) pixels.plane(c).row_f32(y)[x] = 0.01f * static_cast<float>((x + 7 * y) % 97) + c;
  const Image3 first = image3_clone(pixels);
  GroupEncoder encode = [&](uint64_t, std::optional<LoopMemoPayload>* p, WorkerScratch&) {
    GroupEvaluation e;
    e.tokens.resize(1);
    record_group_pixels(*p, pixels);
    return e;
  };
  const EvaluationContext context{geometry, encode, pool, 1, *scratch};
  BlockMemo memo(1);
  const uint64_t list[] = {0};
  LoopTrialState reference = new_loop_trial_state(60, 40, 1);
  EXPECT_EQ(evaluate_quant_field_candidate(context, list, &memo, reference)[0], (PixelRect{0, 0, 60, 40}));
  EXPECT_EQ(reference.synced_generation[0], 1u);
  LoopTrialState trial = derive_loop_trial_state(1, reference);
  EXPECT_FALSE(trial.tokens[0].has_value());

  struct Step {
    const char* name;
    uint64_t x, y;  // a pixel written with `value` before the encode (x = 99: none)
    float value;
    PixelRect expected;
  };
  const Step steps[] = {
      {"nothing changed", 99, 0, 0.0f, {0, 0, 0, 0}},
      {"one pixel of a block", 17, 9, 5.0f, {16, 8, 24, 16}},
      {"the partial last column", 58, 3, 6.0f, {56, 0, 60, 8}},
      {"NaN counts as a change", 1, 1, NAN, {0, 0, 8, 8}},
      {"NaN again is still a change", 1, 1, NAN, {0, 0, 8, 8}},
  };
  uint32_t generation = 1;
  for (const Step& s : steps) {
    if (s.x != 99)
      for (size_t c = 0; c < 3; ++c) pixels.plane(c).row_f32(s.y)[s.x] = s.value;
    const std::vector<PixelRect> rects = evaluate_quant_field_candidate(context, list, &memo, trial);
    EXPECT_EQ(rects[0], s.expected) << s.name;
    EXPECT_EQ(trial.synced_generation[0], ++generation) << s.name;
  }
  for (size_t c = 0; c < 3; ++c) pixels.plane(c).row_f32(1)[1] = first.plane(c).row_f32(1)[1];
  EXPECT_EQ(evaluate_quant_field_candidate(context, list, &memo, trial)[0], (PixelRect{0, 0, 8, 8}));
  ++generation;
  // Taken: the reference adopts the trial's pixels and generation.
  adopt_group_result(trial, reference, 0, PixelRect{0, 0, 60, 40});
  EXPECT_EQ(reference.synced_generation[0], generation);
  EXPECT_EQ(reference.recon.plane(2).row_f32(9)[17], 5.0f);
  // A trial rejected: the trial takes the reference's view back, and the
  // group encoded again from the restored bytes changes nothing there.
  pixels.plane(0).row_f32(30)[40] = -1.0f;
  EXPECT_EQ(evaluate_quant_field_candidate(context, list, &memo, trial)[0], (PixelRect{40, 24, 48, 32}));
  adopt_group_result(reference, trial, 0, PixelRect{40, 24, 48, 32});
  EXPECT_EQ(trial.synced_generation[0], generation);
  pixels.plane(0).row_f32(30)[40] = first.plane(0).row_f32(30)[40];
  EXPECT_EQ(evaluate_quant_field_candidate(context, list, &memo, trial)[0], (PixelRect{0, 0, 0, 0}));
  EXPECT_EQ(trial.synced_generation[0], generation + 2);
  EXPECT_EQ(trial.recon.plane(0).row_f32(30)[40], first.plane(0).row_f32(30)[40]);
  // A group's pixels keep their size.
  pixels = image3_new(52, 40);
  EXPECT_EQ(failure_message([&] { evaluate_quant_field_candidate(context, list, &memo, trial); }),
            "a group's pixels keep their size");
}

TEST(LoopGroupMap, WithoutAMemoTheWholeGroupIsReported) {
  const LoopGeometry geometry = build_loop_geometry(300, 40, {{0, 0, 0}, {0, 1, 0}}, {{0, 0}});
  ThreadPool pool;
  auto scratch = make_worker_scratch();
  GroupEncoder encode = [](uint64_t g, std::optional<LoopMemoPayload>*, WorkerScratch&) {
    GroupEvaluation e;
    e.tokens.resize(1);
    e.recon = image3_new(g == 0 ? 256 : 44, 40);
    e.recon.plane(1).row_f32(3)[5] = 1.0f + g;
    return e;
  };
  LoopTrialState trial = new_loop_trial_state(300, 40, 2);
  const uint64_t list[] = {1, 0};
  const auto rects = evaluate_quant_field_candidate({geometry, encode, pool, 1, *scratch}, list, nullptr, trial);
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(rects[0], (PixelRect{256, 0, 300, 40}));
  EXPECT_EQ(rects[1], (PixelRect{0, 0, 256, 40}));
  EXPECT_EQ(trial.recon.plane(1).row_f32(3)[256 + 5], 2.0f);
  EXPECT_EQ(trial.recon.plane(1).row_f32(3)[5], 1.0f);
}

TEST(LoopGroupMap, CommitHandsOverEveryGroupOrRefuses) {
  const std::vector<LoopAcGroup> groups = {{0, 0, 0}, {0, 1, 0}};
  const auto state_with = [](bool tokens1, bool dc1) {
    LoopTrialState s = new_loop_trial_state(8, 8, 2);
    for (size_t g = 0; g < 2; ++g) {
      if (g == 0 || tokens1) s.tokens[g] = LoopGroupTokens(1 + g);
      if (g == 0 || dc1) s.group_dc[g] = GroupDc{{}, 4 + g, 4};
    }
    return s;
  };
  const std::vector<LoopGroupOutput> out = commit_quant_field(groups, state_with(true, true));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].tokens.size(), 2u);
  EXPECT_EQ(out[1].group.x, 1u);
  EXPECT_EQ(out[1].group_dc.width, 5u);
  EXPECT_EQ(failure_message([&] { commit_quant_field(groups, state_with(false, true)); }), "pending group");
  EXPECT_EQ(failure_message([&] { commit_quant_field(groups, state_with(true, false)); }), "group dc");
  // A state of more groups than the frame lists.
  EXPECT_EQ(failure_message([&] { commit_quant_field(std::span(groups).first(1), state_with(true, true)); }),
            "loop group index");
}

// ---------------------------------------------------------------------------
// Layout moves

TEST(LoopLayout, MergedQuantiserBytes) {
  const struct {
    uint64_t n;
    uint32_t sum;
    uint8_t maximum;
    float distance;
    uint8_t expected;
  } cases[] = {
      {2, 30, 20, 5.0f, 20},       // two blocks: the maximum at any distance
      {4, 40, 13, 1.54138f, 13},   // at most 1.54138: the maximum
      {4, 41, 13, 3.4f, 10},       // from about 3.3147: the rounded mean
      {4, 42, 12, 2.0f, 12},       // between: (1 - v) 10.5 + 12 v + 0.5, v = 0.74138
      {16, 16, 1, 9.0f, 1},        // never below 1
  };
  for (const auto& c : cases)
    EXPECT_EQ(merged_quant_byte(c.n, c.sum, c.maximum, c.distance), c.expected) << c.n << " " << c.distance;
}

struct LayoutFixture {
  LoopGeometry geometry = build_loop_geometry(256, 256, {{0, 0, 0}}, {{0, 0}});
  std::vector<LoopDcGroup> dc = std::vector<LoopDcGroup>(1);
  BlockMemo memo{1};
  LayoutFixture() {
    dc[0].strategy = AcStrategyMap(32, 32);
    dc[0].quant_stride = 32;
    dc[0].quant_field.resize(32 * 32);
    for (size_t i = 0; i < dc[0].quant_field.size(); ++i) dc[0].quant_field[i] = static_cast<uint8_t>(1 + i * 7 % 200);
    GroupState s = empty_group_state(32, 32, 256, 256);
    for (size_t i = 0; i < s.pixels[1].size(); ++i) s.pixels[1][i] = static_cast<float>(i % 13);
    for (size_t i = 0; i < s.stamps.size(); ++i) s.stamps[i] = 3;
    s.stamp = 3;
    memo.with_slot(0, [&](std::optional<LoopMemoPayload>& p) { p = new_memo_payload(std::move(s)); });
  }
  LayoutContext context(float distance) { return {geometry, dc, distance, &memo}; }
  std::vector<uint32_t> keys() {
    std::vector<uint32_t> k;
    memo.with_slot(0, [&](std::optional<LoopMemoPayload>& p) { k = p->state->keys[0]; });
    return k;
  }
};

TEST(LoopLayout, SaveThenRestoreIsByteForByte) {
  LayoutFixture f;
  const std::vector<uint8_t> strategy = f.dc[0].strategy.data, quant = f.dc[0].quant_field;
  GroupState before;
  f.memo.with_slot(0, [&](std::optional<LoopMemoPayload>& p) { before = *p->state; });
  const LayoutContext context = f.context(1.0f);

  // A 2x2 merge into one 16x16 transform at (6, 4).
  const StrategyPlacement merge[] = {{0, 3, 0}};
  GroupUndo undo = save_group_state(context, 0, 6, 4, 2, 2, merge);
  EXPECT_EQ(f.dc[0].strategy.data[4 * 32 + 6], 2 * 3 + 1);
  EXPECT_EQ(f.dc[0].strategy.data[5 * 32 + 7], 2 * 3);
  const uint8_t q = std::max({quant[4 * 32 + 6], quant[4 * 32 + 7], quant[5 * 32 + 6], quant[5 * 32 + 7]});
  EXPECT_EQ(f.dc[0].quant_field[5 * 32 + 7], q);  // distance 1: the maximum
  const std::vector<uint32_t> keys = f.keys();
  for (size_t y = 0; y < 32; ++y)
    for (size_t x = 0; x < 32; ++x)
      EXPECT_EQ(keys[y * 32 + x], x >= 6 && x < 8 && y >= 4 && y < 6 ? EMPTY_BLOCK_KEY : 7u) << x << "," << y;
  restore_group_state(context, std::move(undo));

  // A tile move: a 64 x 128 half at tile (16, 0); only its blocks are
  // invalidated.
  const StrategyPlacement half[] = {{8, 20, 0}};
  GroupUndo tile = save_tile_state(context, 0, 16, 0, half);
  const std::vector<uint32_t> tile_keys = f.keys();
  for (size_t y = 0; y < 32; ++y)
    for (size_t x = 16; x < 32; ++x)
      EXPECT_EQ(tile_keys[y * 32 + x], x >= 24 && y < 16 ? EMPTY_BLOCK_KEY : 7u) << x << "," << y;
  restore_group_state(context, std::move(tile));

  EXPECT_EQ(f.dc[0].strategy.data, strategy);
  EXPECT_EQ(f.dc[0].quant_field, quant);
  f.memo.with_slot(0, [&](std::optional<LoopMemoPayload>& p) {
    const GroupState& s = *p->state;
    EXPECT_EQ(s.keys, before.keys);
    EXPECT_EQ(s.levels, before.levels);
    EXPECT_EQ(s.pixels, before.pixels);
    EXPECT_EQ(s.stamps, before.stamps);
  });
}

// The tile pass saves a tile, trial-encodes its group (which rewrites
// blocks inside and outside the tile and moves the memo's stamp on), then
// restores: the tile's blocks and both byte planes are those of before the
// move, the tile's blocks carry the current stamp (so the next evaluation
// compares their pixels again) and the blocks outside the tile keep the
// trial's encode.
TEST(LoopLayout, TileRestoreAfterATrialEncodeGivesBackTheTile) {
  LayoutFixture f;
  const std::vector<uint8_t> strategy = f.dc[0].strategy.data, quant = f.dc[0].quant_field;
  GroupState before;
  f.memo.with_slot(0, [&](std::optional<LoopMemoPayload>& p) { before = *p->state; });
  const LayoutContext context = f.context(4.0f);
  const StrategyPlacement half[] = {{8, 20, 0}};  // the right half of tile (16, 16)
  GroupUndo undo = save_tile_state(context, 0, 16, 16, half);
  EXPECT_NE(f.dc[0].quant_field, quant);
  f.memo.with_slot(0, [&](std::optional<LoopMemoPayload>& p) {
    GroupState& s = *p->state;
    s.stamp = 4;
    for (size_t c = 0; c < 3; ++c) {
      std::fill(s.keys[c].begin(), s.keys[c].end(), 9u);
      std::fill(s.levels[c].begin(), s.levels[c].end(), 5);
      std::fill(s.pixels[c].begin(), s.pixels[c].end(), -1.0f);
    }
    std::fill(s.stamps.begin(), s.stamps.end(), 4u);
  });
  restore_group_state(context, std::move(undo));
  EXPECT_EQ(f.dc[0].strategy.data, strategy);
  EXPECT_EQ(f.dc[0].quant_field, quant);
  f.memo.with_slot(0, [&](std::optional<LoopMemoPayload>& p) {
    const GroupState& s = *p->state;
    for (size_t y = 0; y < 32; ++y)
      for (size_t x = 0; x < 32; ++x) {
        const size_t b = y * 32 + x;
        const bool tile = x >= 16 && y >= 16;
        for (size_t c = 0; c < 3; ++c) {
          ASSERT_EQ(s.keys[c][b], tile ? before.keys[c][b] : 9u) << x << "," << y;
          ASSERT_EQ(s.levels[c][64 * b + 63], tile ? before.levels[c][64 * b + 63] : 5) << x << "," << y;
          const size_t i = (8 * y + 7) * s.pixel_stride[c] + 8 * x + 3;
          ASSERT_EQ(s.pixels[c][i], tile ? before.pixels[c][i] : -1.0f) << x << "," << y;
        }
        ASSERT_EQ(s.stamps[b], 4u);
      }
  });
}

// The pair-block pass's steps on two groups of one DC group: both groups'
// rectangles take a 16 x 16 merge and are encoded in one evaluation through
// the memo. Undone, the DC group's strategy and quantiser bytes and both
// memo payloads are as before (the restored blocks carrying the current
// stamp) and the trial shows the committed pixels again; kept for the
// first group only, the change stays inside that group's rectangle and the
// second group is as before.
TEST(LoopLayout, PairOptionUndoneOrKeptPerGroup) {
  const LoopGeometry geometry = build_loop_geometry(512, 256, {{0, 0, 0}, {0, 1, 0}}, {{0, 0}});
  std::vector<LoopDcGroup> dc(1);
  dc[0].strategy = AcStrategyMap(64, 32);
  dc[0].quant_stride = 64;
  dc[0].quant_field.resize(64 * 32);
  for (size_t i = 0; i < dc[0].quant_field.size(); ++i) dc[0].quant_field[i] = static_cast<uint8_t>(1 + i * 7 % 200);
  ThreadPool pool;
  auto scratch = make_worker_scratch();
  FakeEncoder fake{32, 32, 256, 256, {}};
  GroupEncoder encode = [&](uint64_t g, std::optional<LoopMemoPayload>* p, WorkerScratch& s) { return fake(g, p, s); };
  const EvaluationContext evaluation{geometry, encode, pool, 1, *scratch};
  BlockMemo memo(2);
  LoopTrialState committed = new_loop_trial_state(512, 256, 2);
  const uint64_t both[] = {0, 1};
  evaluate_quant_field_candidate(evaluation, both, &memo, committed);
  LoopTrialState trial = derive_loop_trial_state(2, committed);
  const Image3 first = image3_clone(committed.recon);
  const LayoutContext layout{geometry, dc, 3.0f, &memo};
  const std::vector<uint8_t> strategy = dc[0].strategy.data, quant = dc[0].quant_field;
  std::array<GroupState, 2> before;
  for (uint64_t g = 0; g < 2; ++g) memo.with_slot(g, [&](std::optional<LoopMemoPayload>& p) { before[g] = *p->state; });
  const auto expect_memo_as_before = [&](uint64_t g) {
    memo.with_slot(g, [&](std::optional<LoopMemoPayload>& p) {
      const GroupState& s = *p->state;
      EXPECT_EQ(s.keys, before[g].keys) << g;
      EXPECT_EQ(s.levels, before[g].levels) << g;
      EXPECT_EQ(s.dc_values, before[g].dc_values) << g;
      EXPECT_EQ(s.pixels, before[g].pixels) << g;
    });
  };
  const auto expect_same_pixels = [](const Image3& a, const Image3& b, const PixelRect& r) {
    for (size_t c = 0; c < 3; ++c)
      for (uint64_t y = r.y0; y < r.y1; ++y)
        for (uint64_t x = r.x0; x < r.x1; ++x) ASSERT_EQ(a.plane(c).row_f32(y)[x], b.plane(c).row_f32(y)[x]);
  };
  // Each group's rectangle at its blocks (6, 4) .. (7, 5); the fake encode
  // rewrites exactly those blocks.
  const StrategyPlacement merge[] = {{0, 3, 0}};
  fake.blocks = {{6, 4}, {7, 4}, {6, 5}, {7, 5}};
  fake.value = 5.0f;
  const auto measure = [&] {
    std::vector<GroupUndo> undo;
    undo.push_back(save_group_state(layout, 0, 6, 4, 2, 2, merge));
    undo.push_back(save_group_state(layout, 1, 38, 4, 2, 2, merge));
    const std::vector<PixelRect> rects = evaluate_quant_field_candidate(evaluation, both, &memo, trial);
    EXPECT_EQ(rects[0], (PixelRect{48, 32, 64, 48}));
    EXPECT_EQ(rects[1], (PixelRect{304, 32, 320, 48}));
    return std::make_pair(std::move(undo), rects);
  };

  // Undone.
  {
    auto [undo, rects] = measure();
    for (uint64_t g = 0; g < 2; ++g) adopt_group_rect(committed, trial, g, rects[g]);
    for (GroupUndo& u : undo) restore_group_state(layout, std::move(u));
    EXPECT_EQ(dc[0].strategy.data, strategy);
    EXPECT_EQ(dc[0].quant_field, quant);
    for (uint64_t g = 0; g < 2; ++g) {
      expect_memo_as_before(g);
      memo.with_slot(g, [&](std::optional<LoopMemoPayload>& p) {
        const GroupState& s = *p->state;
        for (const auto& [bx, by] : fake.blocks) EXPECT_EQ(s.stamps[by * 32 + bx], s.stamp);
      });
    }
    expect_same_pixels(trial.recon, committed.recon, {0, 0, 512, 256});
  }

  // Kept for group 0, undone for group 1.
  {
    auto [undo, rects] = measure();
    adopt_group_result(trial, committed, 0, rects[0]);
    adopt_group_rect(committed, trial, 1, rects[1]);
    restore_group_state(layout, std::move(undo[1]));
    for (uint64_t y = 0; y < 32; ++y)
      for (uint64_t x = 0; x < 64; ++x) {
        const bool inside = x >= 6 && x < 8 && y >= 4 && y < 6;
        const size_t i = y * 64 + x;
        if (!inside) {
          ASSERT_EQ(dc[0].strategy.data[i], strategy[i]) << x << "," << y;
          ASSERT_EQ(dc[0].quant_field[i], quant[i]) << x << "," << y;
          continue;
        }
        EXPECT_EQ(dc[0].strategy.code_at(x, y), 3u);
        EXPECT_EQ(dc[0].strategy.is_first(x, y), x == 6 && y == 4);
        // Distance 3: between the maximum and the rounded mean.
        const uint8_t q[] = {quant[4 * 64 + 6], quant[4 * 64 + 7], quant[5 * 64 + 6], quant[5 * 64 + 7]};
        EXPECT_EQ(dc[0].quant_field[i], merged_quant_byte(4, q[0] + q[1] + q[2] + q[3], std::max({q[0], q[1], q[2], q[3]}), 3.0f));
      }
    expect_memo_as_before(1);
    memo.with_slot(0, [&](std::optional<LoopMemoPayload>& p) {
      const GroupState& s = *p->state;
      for (const auto& [bx, by] : fake.blocks) EXPECT_EQ(s.keys[1][by * 32 + bx], EMPTY_BLOCK_KEY);
      EXPECT_EQ(s.pixels[1][33 * 256 + 50], 5.0f);
    });
    EXPECT_EQ(committed.recon.plane(1).row_f32(33)[50], 5.0f);
    expect_same_pixels(trial.recon, committed.recon, {0, 0, 512, 256});
    expect_same_pixels(committed.recon, first, {256, 0, 512, 256});
    expect_same_pixels(committed.recon, first, {0, 0, 48, 256});
  }
}

TEST(LoopLayout, TilesOfAGroupStayInsideTheirDcGroup) {
  const struct {
    uint64_t width, height;
    std::vector<TileOrigin> expected;
  } cases[] = {
      {12, 32, {}},
      {24, 32, {{0, 0}, {0, 16}}},
      {32, 20, {{0, 0}, {16, 0}}},
      {32, 32, {{0, 0}, {16, 0}, {0, 16}, {16, 16}}},
  };
  for (const auto& c : cases) {
    const LoopGeometry geometry = build_loop_geometry(8 * c.width, 8 * c.height, {{0, 0, 0}}, {{0, 0}});
    std::vector<LoopDcGroup> dc(1);
    dc[0].strategy = AcStrategyMap(c.width, c.height);
    EXPECT_EQ(group_tile_origins(geometry, dc)[0], c.expected) << c.width << "x" << c.height;
  }
}

TEST(LoopLayout, PairCandidatesAvoidTheEightBlockLines) {
  const LoopGeometry geometry = build_loop_geometry(256, 256, {{0, 0, 0}}, {{0, 0}});
  std::vector<LoopDcGroup> dc(1);
  dc[0].strategy = AcStrategyMap(32, 32);
  dc[0].decisions = {{std::vector<StrategyPlacement>{{0, 1, 0}, {1, 1, 0}}, 4, 4, 2, 2},
                     {std::vector<StrategyPlacement>{{0, 4, 0}}, 8, 8, 4, 4},
                     {std::nullopt, 40, 0, 2, 2}};  // another group's
  std::array<bool, 24> allowed{};
  allowed[0] = allowed[1] = true;
  const auto candidates = collect_layout_candidates(geometry, dc, allowed)[0];
  // 16 x 16 even, 16 x 12, 12 x 16 and 12 x 12 odd positions, then the one
  // usable recorded alternative.
  ASSERT_EQ(candidates.size(), 256u + 192 + 192 + 144 + 1);
  uint64_t max_even_x = 0;
  for (size_t i = 0; i + 1 < candidates.size(); ++i) {
    const LayoutCandidate& c = candidates[i];
    EXPECT_FALSE(c.placements.has_value());
    EXPECT_TRUE(c.x != 7 && c.x != 15 && c.x != 23 && c.y != 7 && c.y != 15 && c.y != 23) << c.x << "," << c.y;
    if (c.x % 2 == 0) max_even_x = std::max(max_even_x, c.x);
  }
  EXPECT_EQ(max_even_x, 30u);
  EXPECT_EQ(candidates.back().x, 4u);
  ASSERT_TRUE(candidates.back().placements.has_value());
}

TEST(LoopLayout, AllowedStrategiesGainTheirTransposedTwins) {
  const struct {
    std::vector<int> allowed;
    std::vector<int> expected;
  } cases[] = {
      {{0}, {0}}, {{1}, {1, 2}}, {{7}, {6, 7}}, {{9}, {8, 9}}, {{15}, {15, 16}}, {{23}, {22, 23}},
      {{3, 5}, {3, 5}},  // 5 has no class: itself only
  };
  for (const auto& c : cases) {
    std::array<bool, 24> in{}, expected{};
    for (int s : c.allowed) in[s] = true;
    for (int s : c.expected) expected[s] = true;
    EXPECT_EQ(expand_allowed_strategies(in), expected) << c.allowed[0];
  }
}

TEST(LoopLayout, SamePlacementsIgnoresTheOrderOfTheSecondList) {
  const std::vector<StrategyPlacement> sorted = {{0, 1, 0}, {1, 1, 0}};
  const struct {
    std::vector<StrategyPlacement> a, b;
    bool same;
  } cases[] = {
      {{}, {}, true},
      {sorted, {{1, 1, 0}, {0, 1, 0}}, true},
      {sorted, {{0, 1, 0}}, false},
      {sorted, {{0, 2, 0}, {0, 2, 1}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_placements(c.a, c.b), c.same);
}

}  // namespace
}  // namespace trovex
