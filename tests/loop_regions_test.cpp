// Quant-offset regions of the quant-field loop: the proposal filters, steps
// applied to the quantiser bytes and undone, per-block and per-region bits,
// the DC decode at DC resolution, and the arbitration step of a layout move
// measured with the SSIMULACRA2 judge on a fake group encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "entropy/builder.h"
#include "entropy/estimate.h"
#include "frame/loop_arbiter.h"
#include "frame/quant_field_loop.h"
#include "group.h"
#include "kernel_test_support.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

using test_support::failure_message;

// 300 x 64 pixels: 38 x 8 blocks, 10 x 2 regions; AC group 0 has block
// columns 0..31, group 1 columns 32..37.
LoopGeometry two_group_geometry() { return build_loop_geometry(300, 64, {{0, 0, 0}, {0, 1, 0}}, {{0, 0}}); }

std::vector<uint64_t> regions_of(const std::vector<RegionStep>& steps) {
  std::vector<uint64_t> r;
  for (const auto& s : steps) r.push_back(s.region);
  return r;
}

TEST(LoopRegions, AllowedProposalsKeepOffsetsInRangeAndSkipKnownPairs) {
  const std::vector<int8_t> offsets = {2, -2, -1, 0, 1};
  const std::vector<RegionStep> accepted = {{3, 1}};
  const TriedSteps tried = {{4, 1}};
  const std::vector<RegionProposal> list = {
      {0, 9.0f, 1},   // offset 2: no further +1
      {1, 8.0f, -1},  // offset -2: no further -1
      {2, 7.0f, 0},   // a step of 0 passes from -1
      {3, 6.0f, 1},   // accepted already
      {4, 5.0f, 1},   // tried already
      {4, 4.0f, -1},  // passes
      {1, 3.0f, 0},   // offset -2: no
  };
  ProposalCursor cursor{list};
  std::vector<std::pair<uint64_t, int8_t>> got;
  while (auto p = next_allowed_proposal(cursor, offsets, accepted, tried)) got.emplace_back(p->region, p->step);
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, int8_t>>{{2, 0}, {4, -1}}));
  EXPECT_EQ(cursor.next, list.size());
}

TEST(LoopRegions, CappedTakeAllowsTwelvePerGroupAndCountsSkippedOnes) {
  const LoopGeometry g = two_group_geometry();
  std::vector<RegionProposal> list;
  for (uint64_t r : {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14}) list.push_back({r, 1.0f, 1});  // group 0
  list.push_back({8, 0.5f, 1});                                                                // group 1
  const struct {
    uint64_t n;
    std::vector<uint64_t> expected;
    uint64_t left;
  } cases[] = {
      {300, {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 8}, 286},
      {13, {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13}, 0},  // the 13th of group 0 used up the last
      {3, {0, 1, 2}, 0},
  };
  for (const auto& c : cases) {
    ProposalCursor cursor{list};
    uint64_t remaining = c.n;
    std::vector<uint32_t> counters(2, 0);
    std::vector<RegionStep> got;
    while (auto s = next_capped_proposal(cursor, remaining, counters, g)) got.push_back(*s);
    EXPECT_EQ(regions_of(got), c.expected) << c.n;
    EXPECT_EQ(remaining, c.left) << c.n;
  }
}

TEST(LoopRegions, GroupRegionsAreTheRegionsWhoseFirstBlockLiesInAListedGroup) {
  const LoopGeometry g = two_group_geometry();
  RegionCursor cursor{0, g.region_count()};
  const uint64_t groups[] = {1};
  std::vector<RegionStep> got;
  while (auto s = next_group_region_proposal(cursor, g, groups)) {
    EXPECT_EQ(s->step, -1);
    got.push_back(*s);
  }
  EXPECT_EQ(regions_of(got), (std::vector<uint64_t>{8, 9, 18, 19}));
}

TEST(LoopRegions, StepsChangeOnlyTheRegionsBlocksWithinRangeAndUndoExactly) {
  const LoopGeometry g = two_group_geometry();
  std::vector<LoopDcGroup> dc(1);
  dc[0].quant_stride = 40;  // wider than the frame
  dc[0].quant_field.assign(40 * 8, 100);
  dc[0].quant_field[0 * 40 + 36] = 255;  // region 9 (edge): +1 stays 255
  dc[0].quant_field[1 * 40 + 1] = 1;     // region 0: -1 stays 1
  const std::vector<uint8_t> before = dc[0].quant_field;
  const std::vector<RegionStep> steps = {{9, 1}, {0, -1}, {1, -1}};
  const RegionApplication a = apply_region_offsets(steps, g, dc);
  EXPECT_EQ(a.touched, (std::vector<uint64_t>{1, 0}));
  EXPECT_EQ(a.undo.size(), 8u + 16 + 16);  // region 9 has two block columns
  for (uint64_t y = 0; y < 8; ++y)
    for (uint64_t x = 0; x < 40; ++x) {
      const int old = before[y * 40 + x];
      int expected = old;
      if (y < 4 && x >= 36 && x < 38) expected = std::min(old + 1, 255);
      if (y < 4 && x < 8) expected = std::max(old - 1, 1);
      EXPECT_EQ(dc[0].quant_field[y * 40 + x], expected) << x << "," << y;
    }
  undo_region_offsets(a.undo, dc);
  EXPECT_EQ(dc[0].quant_field, before);
}

TokenCostTable small_table(WorkerScratch& scratch) {
  std::mt19937 rng(2);
  std::vector<Token> tokens;
  for (int i = 0; i < 3000; ++i) tokens.emplace_back(rng() % 6, rng() % (1 + i % 9));
  return build_token_cost_table(build_entropy_code(tokens.data(), tokens.size(), 6, scratch));
}

TEST(LoopRegions, BlockAndRegionBitsFollowTheSpans) {
  auto scratch = make_worker_scratch();
  const TokenCostTable table = small_table(*scratch);
  const LoopGeometry g = two_group_geometry();
  LoopTrialState state = new_loop_trial_state(300, 64, 2);
  AcTokenStream stream;
  stream.packed = false;
  stream.wide_tokens = {{0, 1}, {1, 2}, {2, 0}, {3, 5}, {4, 1}, {5, 3}};
  state.tokens[1] = LoopGroupTokens{stream};
  state.spans[1] = {{32, 0, 0}, {37, 1, 2}, {33, 7, 5}};  // block positions in the DC group
  const auto cost = [&](size_t i) {
    return token_cost_lookup(table, stream.wide_tokens[i].context, stream.wide_tokens[i].value);
  };
  const std::vector<float> map = update_group_bit_costs(g, table, state);
  std::vector<float> expected(38 * 8, 0.0f);
  expected[0 * 38 + 32] = cost(0) + cost(1);
  expected[1 * 38 + 37] = cost(2) + cost(3) + cost(4);
  expected[7 * 38 + 33] = cost(5);
  EXPECT_EQ(map, expected);
  EXPECT_FLOAT_EQ(group_token_bits(table, state, 1), cost(0) + cost(1) + cost(2) + cost(3) + cost(4) + cost(5));

  const std::vector<float> sums = region_bit_sums(g, map);
  ASSERT_EQ(sums.size(), 20u);
  EXPECT_EQ(sums[8], expected[32]);
  EXPECT_EQ(sums[9], expected[38 + 37]);
  EXPECT_EQ(sums[18], expected[7 * 38 + 33]);

  state.spans[1] = {{32, 0, 3}, {37, 1, 2}};  // a decreasing range
  EXPECT_EQ(failure_message([&] { update_group_bit_costs(g, table, state); }), "token range of a block");
}

// ---------------------------------------------------------------------------
// The arbitration step

Image3 picture(size_t w, size_t h) {
  Image3 img = image3_new(w, h);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      img.plane(0).row_f32(y)[x] = 0.01f * std::sin(0.3f * x);
      img.plane(1).row_f32(y)[x] = 0.4f + 0.1f * std::sin(0.2f * x + 0.1f * y);
      img.plane(2).row_f32(y)[x] = 0.35f + 0.05f * std::cos(0.15f * y);
    }
  return img;
}

TEST(LoopArbitration, EachGroupIsMeasuredAgainstTheUnchangedFrameAndNothingStays) {
  auto scratch = make_worker_scratch();
  ThreadPool pool;
  const TokenCostTable table = small_table(*scratch);
  // Two groups side by side: 512 x 256 pixels.
  const LoopGeometry geometry = build_loop_geometry(512, 256, {{0, 0, 0}, {0, 1, 0}}, {{0, 0}});
  std::vector<LoopDcGroup> dc(1);
  dc[0].strategy = AcStrategyMap(64, 32);
  dc[0].quant_stride = 64;
  dc[0].quant_field.assign(64 * 32, 20);
  const Image3 source = picture(512, 256);
  // The fake encoder: a group whose first tile carries the 128 x 128
  // transform comes out smoother in that tile and with fewer tokens.
  GroupEncoder encode = [&](uint64_t g, std::optional<LoopMemoPayload>*, WorkerScratch&) {
    GroupEvaluation e;
    const bool moved = dc[0].strategy.code_at(32 * g, 0) == 19;
    AcTokenStream s;
    s.packed = false;
    for (int i = 0; i < (moved ? 10 : 40); ++i) s.wide_tokens.emplace_back(i % 6, i % 4);
    e.tokens.push_back(s);
    e.recon = image3_new(256, 256);
    for (size_t c = 0; c < 3; ++c)
      for (size_t y = 0; y < 256; ++y)
        for (size_t x = 0; x < 256; ++x) {
          float v = source.plane(c).row_f32(y)[256 * g + x];
          if (moved && c == 1 && x < 128 && y < 128) v += 0.002f * static_cast<float>(g + 1);
          e.recon.plane(c).row_f32(y)[x] = v;
        }
    return e;
  };
  const EvaluationContext evaluation{geometry, encode, pool, 1, *scratch};
  const LayoutContext layout{geometry, dc, 1.0f, nullptr};
  LoopTrialState reference = new_loop_trial_state(512, 256, 2);
  const uint64_t all[] = {0, 1};
  evaluate_quant_field_candidate(evaluation, all, nullptr, reference);
  LoopTrialState trial = derive_loop_trial_state(2, reference);
  const auto ssim_reference = prepare_ssimulacra2_reference(source);
  Ssimulacra2Judge judge = new_ssimulacra2_judge_state(ssim_reference, reference.recon);
  Ssimulacra2JudgeCheckpoint checkpoint;
  const float value = judge.value();
  const std::vector<float> group_bits = {group_token_bits(table, reference, 0), group_token_bits(table, reference, 1)};
  const float bits = group_bits[0] + group_bits[1];
  const auto tiles = group_tile_origins(geometry, dc);
  std::vector<float> block_bits(64 * 32, 0.0f);
  ArbitrationContext context{evaluation, layout, table, reference, trial, {&judge, &checkpoint}, value, bits,
                             bits,       0.5f,   group_bits, tiles,   0,     block_bits};
  const std::vector<uint8_t> strategy = dc[0].strategy.data, quant = dc[0].quant_field;
  const LayoutMove full{{{0, 19, 0}}, 0, 0, 16, 16};

  const auto results = arbitrate_group_change(context, all, full, [](uint64_t) { return true; });
  ASSERT_EQ(results.size(), 2u);
  for (uint64_t g = 0; g < 2; ++g) {
    // The expected objective, from a fresh judge of the frame with only this
    // group changed.
    Image3 changed = image3_clone(reference.recon);
    for (size_t y = 0; y < 128; ++y)
      for (size_t x = 0; x < 128; ++x) changed.plane(1).row_f32(y)[256 * g + x] += 0.002f * static_cast<float>(g + 1);
    const float v = new_ssimulacra2_judge_state(ssim_reference, changed).value();
    AcTokenStream s;
    s.packed = false;
    for (int i = 0; i < 10; ++i) s.wide_tokens.emplace_back(i % 6, i % 4);
    LoopTrialState probe = new_loop_trial_state(8, 8, 1);
    probe.tokens[0] = LoopGroupTokens{s};
    const float b_new = group_token_bits(table, probe, 0);
    const float expected = -100.0f * std::log((bits + b_new - group_bits[g]) / bits) * 0.5f - v;
    EXPECT_EQ(results[g].first, g);
    EXPECT_NEAR(results[g].second, expected, 1e-4f) << g;
  }
  // Everything is as before the step.
  EXPECT_EQ(dc[0].strategy.data, strategy);
  EXPECT_EQ(dc[0].quant_field, quant);
  EXPECT_EQ(judge.value(), value);
  for (size_t c = 0; c < 3; ++c) EXPECT_TRUE(std::equal(trial.recon.plane(c).f32_span().begin(),
                                                         trial.recon.plane(c).f32_span().end(),
                                                         reference.recon.plane(c).f32_span().begin()));

  // A predicate that rejects every group, or blocks that cost more than a
  // bit per pixel: no result, nothing encoded.
  EXPECT_TRUE(arbitrate_group_change(context, all, full, [](uint64_t) { return false; }).empty());
  std::fill(block_bits.begin(), block_bits.end(), 65.0f);
  EXPECT_TRUE(arbitrate_group_change(context, all, full, [](uint64_t) { return true; }).empty());
  EXPECT_EQ(dc[0].strategy.data, strategy);
}

}  // namespace
}  // namespace trovex

namespace trovex {
namespace {

// With the CV judge active, a measurement scores the trial reconstruction
// as it stands (it carries its decoded DC, so the judge's DC image is its
// source's block means), as a whole-frame evaluation of it would, and leaves
// the judge as it was.
TEST(LoopArbitration, CvMeasurementJudgesTheReconstructionAsItStands) {
  auto scratch = make_worker_scratch();
  ThreadPool pool;
  const TokenCostTable table = small_table(*scratch);
  const LoopGeometry geometry = build_loop_geometry(64, 48, {{0, 0, 0}}, {{0, 0}});
  std::vector<LoopDcGroup> dc(1);
  const Image3 source = picture(64, 48);
  LoopTrialState reference = new_loop_trial_state(64, 48, 1);
  reference.recon = image3_clone(source);
  for (size_t y = 0; y < 48; ++y)
    for (size_t x = 0; x < 64; ++x) reference.recon.plane(1).row_f32(y)[x] += 0.004f * static_cast<float>((x ^ y) & 3);
  LoopTrialState trial = derive_loop_trial_state(1, reference);
  for (size_t y = 8; y < 24; ++y)
    for (size_t x = 16; x < 40; ++x) trial.recon.plane(1).row_f32(y)[x] += 0.01f;

  std::optional<CvJudge> judge = prepare_cv_judge(source);
  ASSERT_TRUE(judge.has_value());
  const Image3 means = image3_clone(judge->reference_means);
  evaluate_cvvdp_judge(*judge, reference.recon, means);
  const float before = judge->score();
  EXPECT_EQ(before, cv_frame_score(*judge, reference.recon, means));
  const std::vector<float> decoded_before = judge->decoded[1];
  const float expected = cv_frame_score(*judge, trial.recon, means);
  ASSERT_NE(expected, before);

  CvCheckpoint checkpoint;
  GroupEncoder encode;
  const EvaluationContext evaluation{geometry, encode, pool, 1, *scratch};
  const LayoutContext layout{geometry, dc, 1.0f, nullptr};
  const std::vector<float> none;
  const std::vector<std::vector<TileOrigin>> no_tiles;
  LoopJudgeRef ref;
  ref.cv = &*judge;
  ref.cv_checkpoint = &checkpoint;
  ref.dc_image = &means;
  ArbitrationContext context{evaluation, layout, table, reference, trial, ref, before, 1.0f, 1.0f, 0.0f,
                             none,       no_tiles, 0, none};
  EXPECT_NEAR(measure_and_roll_back(context, {16, 8, 40, 24}), expected, 1e-5f);
  EXPECT_EQ(judge->score(), before);
  EXPECT_EQ(judge->decoded[1], decoded_before);
  // An empty rectangle is the current value, without touching the judge.
  context.value = 123.0f;
  EXPECT_EQ(measure_and_roll_back(context, {}), 123.0f);
}

}  // namespace
}  // namespace trovex

namespace trovex {
namespace {

// The arbitration step on a frame whose encoder reads the frame's own layout
// and quantiser bytes (not the DC group's records) and keeps its blocks in
// the memo, re-encoding a block only when its transform or byte changed. A
// move whose area would cut a transform is not measured; a move that is
// measured gives the objective of a direct trial (the move applied to the
// records and the frame, one encode, a fresh judge of the changed frame),
// and the frame's bytes, the records, the memo and the judge are as before.
TEST(LoopArbitration, AMoveIsMeasuredOnTheFramesOwnLayoutAndLeavesEverythingAsItWas) {
  auto scratch = make_worker_scratch();
  ThreadPool pool;
  const TokenCostTable table = small_table(*scratch);
  constexpr uint64_t kW = 256, kH = 192, kBw = kW / 8, kBh = kH / 8;
  const LoopGeometry geometry = build_loop_geometry(kW, kH, {{0, 0, 0}}, {{0, 0}});
  AcStrategyMap frame_map(kBw, kBh);
  set_block_strategy(frame_map, 7, 2, 3);  // a 16 x 16 across the left half's edge
  std::vector<uint8_t> frame_q(kBw * kBh);
  for (uint64_t i = 0; i < frame_q.size(); ++i) frame_q[i] = static_cast<uint8_t>(10 + (i * 7 + i / kBw * 3) % 20);
  std::vector<LoopDcGroup> dc(1);
  dc[0].strategy = frame_map;
  dc[0].quant_stride = kBw;
  dc[0].quant_field = frame_q;
  const Image3 source = picture(kW, kH);
  BlockMemo memo(1);

  // A transform's tokens: fewer per block the larger it is; its blocks'
  // error shrinks with the byte and is halved under a larger transform.
  const GroupEncoder encode = [&](uint64_t, std::optional<LoopMemoPayload>* payload, WorkerScratch&) {
    if (!*payload) *payload = new_memo_payload(new_group_memo_state(kBw, kBh, kW, kH));
    GroupState& s = *(**payload).state;
    ++s.stamp;
    AcTokenStream tokens;
    tokens.packed = false;
    for (uint64_t by = 0; by < kBh; ++by)
      for (uint64_t bx = 0; bx < kBw; ++bx) {
        const uint64_t b = by * kBw + bx;
        const uint8_t code = frame_map.code_at(bx, by), q = frame_q[b];
        if (frame_map.is_first(bx, by))
          for (uint32_t i = 0; i < 6; ++i) tokens.wide_tokens.emplace_back(i, (q + i) % 5);
        const uint32_t key = (uint32_t{code} << 8 | q) + 1;
        if (s.keys[0][b] == key) continue;
        for (size_t c = 0; c < 3; ++c) {
          s.keys[c][b] = key;
          s.levels[c][64 * b] = static_cast<int32_t>(key);
          for (uint64_t y = 8 * by; y < 8 * by + 8; ++y)
            for (uint64_t x = 8 * bx; x < 8 * bx + 8; ++x) {
              const float err = c == 1 ? 0.3f * static_cast<float>((x ^ y) & 3) / q * (code == 0 ? 1.0f : 0.5f) : 0.0f;
              s.pixels[c][y * s.pixel_stride[c] + x] = source.plane(c).row_f32(y)[x] + err;
            }
        }
        s.stamps[b] = s.stamp;
      }
    GroupEvaluation e;
    e.tokens.push_back(std::move(tokens));
    return e;
  };
  const EvaluationContext evaluation{geometry, encode, pool, 1, *scratch};
  const LayoutContext layout{geometry, dc, 1.0f, &memo};
  const uint64_t group[] = {0};
  LoopTrialState reference = new_loop_trial_state(kW, kH, 1);
  evaluate_quant_field_candidate(evaluation, group, &memo, reference);
  LoopTrialState trial = derive_loop_trial_state(1, reference);
  const auto ssim_reference = prepare_ssimulacra2_reference(source);
  ASSERT_TRUE(ssim_reference);
  Ssimulacra2Judge judge = new_ssimulacra2_judge_state(ssim_reference, reference.recon);
  Ssimulacra2JudgeCheckpoint checkpoint;
  const float value = judge.value();
  const std::vector<float> group_bits = {group_token_bits(table, reference, 0)};
  const float bits = group_bits[0], b0 = 1.25f * bits, lambda = 0.5f;
  const float current = -100.0f * std::log(bits / b0) * lambda - value;
  const auto tiles = group_tile_origins(geometry, dc);
  ASSERT_EQ(tiles[0].size(), 2u);
  const std::vector<float> block_bits(kBw * kBh, 0.0f);
  ArbitrationContext context{evaluation, layout, table, reference, trial, {&judge, &checkpoint}, value, bits, b0,
                             lambda, group_bits, tiles, 0, block_bits, {&frame_map, &frame_q}};
  const auto memo_state = [&] {
    GroupState copy;
    memo.with_slot(0, [&](std::optional<LoopMemoPayload>& p) { copy = *p->state; });
    return copy;
  };

  const struct {
    LayoutMove move;
    bool measured;
  } cases[] = {
      {{{{0, 20, 0}}, 0, 0, 8, 16}, false},  // either half across cuts the 16 x 16
      {{{{8, 20, 0}}, 8, 0, 8, 16}, false},
      {{{{0, 21, 0}}, 0, 0, 16, 8}, true},  // the top half holds it whole
      {{{{0, 21, 8}}, 0, 8, 16, 8}, true},
      {{{{0, 19, 0}}, 0, 0, 16, 16}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "move at " << c.move.x << "," << c.move.y << " " << c.move.width << "x"
                                    << c.move.height);
    const std::vector<uint8_t> map_before = frame_map.data, q_before = frame_q;
    const GroupState memo_before = memo_state();
    const auto results = arbitrate_group_change(context, group, c.move, [](uint64_t) { return true; });

    EXPECT_EQ(frame_map.data, map_before);
    EXPECT_EQ(frame_q, q_before);
    EXPECT_EQ(dc[0].strategy.data, map_before);
    EXPECT_EQ(dc[0].quant_field, q_before);
    const GroupState memo_after = memo_state();
    EXPECT_EQ(memo_after.keys, memo_before.keys);
    EXPECT_EQ(memo_after.levels, memo_before.levels);
    EXPECT_EQ(memo_after.pixels, memo_before.pixels);
    for (uint64_t by = 0; by < kBh; ++by)
      for (uint64_t bx = 0; bx < kBw; ++bx)
        if (bx >= 16 || by >= 16) {
          ASSERT_EQ(memo_after.stamps[by * kBw + bx], memo_before.stamps[by * kBw + bx]) << bx << "," << by;
        }
    EXPECT_EQ(judge.value(), value);
    for (size_t p = 0; p < 3; ++p)
      ASSERT_TRUE(std::equal(trial.recon.plane(p).f32_span().begin(), trial.recon.plane(p).f32_span().end(),
                             reference.recon.plane(p).f32_span().begin()));
    if (!c.measured) {
      EXPECT_TRUE(results.empty());
      continue;
    }
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, 0u);

    // The direct trial: the move on the records, the frame given their
    // bytes, one encode, a fresh judge; then everything undone.
    GroupUndo undo = save_tile_state(layout, 0, 0, 0, c.move.placements);
    frame_map.data = dc[0].strategy.data;
    frame_q = dc[0].quant_field;
    LoopTrialState direct = derive_loop_trial_state(1, reference);
    evaluate_quant_field_candidate(evaluation, group, &memo, direct);
    const float v = new_ssimulacra2_judge_state(ssim_reference, direct.recon).value();
    const float b_new = group_token_bits(table, direct, 0);
    const float expected = -100.0f * std::log((bits + b_new - group_bits[0]) / b0) * lambda - v;
    restore_group_state(layout, std::move(undo));
    frame_map.data = map_before;
    frame_q = q_before;
    ASSERT_GT(std::abs(expected - current), 1e-2f);
    EXPECT_NEAR(results[0].second, expected, 1e-4f);
  }
}

}  // namespace
}  // namespace trovex
