// The pricing of spline candidates: the token-frequency model of curves,
// the weight of bits by distance, the channel factors of residual blocks,
// and the prices of dots before and after repeat statistics exist.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <string>
#include <cmath>
#include <vector>

#include "ac_strategy.h"
#include "check.h"
#include "lossy_settings.h"
#include "quant_weights.h"
#include "splines/dots.h"
#include "kernels.h"
#include "image.h"
#include "splines/render.h"
#include "splines/select.h"
#include "splines/writer.h"
#include "worker_scratch.h"
#include "yellow_opsin.h"

namespace trovex {
namespace {

QuantizedSpline curve(std::vector<SplinePoint> points) {
  QuantizedSpline s;
  s.control_points = std::move(points);
  return s;
}

QuantizedSpline dot(int32_t sigma, int32_t y, int32_t x = 0, int32_t b = 0) {
  QuantizedSpline s;
  s.control_points = {{4, 4}};
  s.sigma_dct[0] = sigma;
  s.color_dct[1][0] = y;
  s.color_dct[0][0] = x;
  s.color_dct[2][0] = b;
  return s;
}

TEST(SplinePricing, CurveBitsUnderThePriorAndItsTenth) {
  const QuantizedSpline s = curve({{0, 0}, {10, 0}});
  const std::vector<Token> t = spline_tokens(s);
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(t[0], Token(3, 1));
  EXPECT_EQ(t[1], Token(4, 20));
  EXPECT_EQ(t[2], Token(4, 0));
  EXPECT_NEAR(spline_token_bits(spline_rate_model_new(1.0f), s), 105.82f, 0.01f);
  EXPECT_NEAR(spline_token_bits(spline_rate_model_new(0.1f), s), 182.13f, 0.01f);
}

TEST(SplinePricing, PriorShape) {
  const SplineRateModel m = spline_rate_model_new(2.0f);
  EXPECT_FLOAT_EQ(m.context_totals[5], 83 * 2.0f);
  EXPECT_EQ(m.context_counts[5].size(), 18u);
  EXPECT_FLOAT_EQ(m.context_counts[5].at(0), 120.0f);
  EXPECT_FLOAT_EQ(m.context_counts[5].at(17), 8.0f);
  EXPECT_FLOAT_EQ(m.context_totals[4], 64.0f);
  EXPECT_EQ(m.context_counts[4].size(), 20u);
  EXPECT_FLOAT_EQ(m.context_totals[3], 48.0f);
  EXPECT_EQ(m.context_counts[3].size(), 18u);
  for (int c = 0; c < 3; ++c) EXPECT_TRUE(m.context_counts[c].empty());
  SplineRateModel k = m;
  EXPECT_THROW(spline_rate_model_add(k, 6, 0, 1.0f), InternalError);
}

TEST(SplinePricing, RetrainedModelLearnsTheKeptCurves) {
  QuantizedSpline a = curve({{0, 0}, {10, 0}});
  a.color_dct[1][0] = 40;  // a token the prior does not know
  const std::vector<QuantizedSpline> kept = {a, a, a, dot(5, 3)};
  const SplineRateModel prior = spline_rate_model_new(0.1f);
  const SplineRateModel trained = retrain_rate_model(kept);
  EXPECT_LT(spline_token_bits(trained, a), spline_token_bits(prior, a));
  // Dots add nothing: the three curves' tokens and the prior are all there is.
  EXPECT_FLOAT_EQ(trained.context_totals[3], prior.context_totals[3] + 3);
}

TEST(SplinePricing, BitWeightAndChannelFactors) {
  struct W {
    float d, want;
  };
  for (const W& w : std::vector<W>{{1, 2}, {4, 2}, {6, 1.5f}, {8, 1}, {25, 1}}) EXPECT_FLOAT_EQ(bit_weight(w.d), w.want);
  // The rate constant, bit for bit, and the quarter of it that a fitted
  // spline's own test charges per bit.
  EXPECT_EQ(std::bit_cast<uint32_t>(RATE_LAMBDA), 0x3da59db0u);
  EXPECT_EQ(RATE_LAMBDA / 4.0f, 0.0202167928f);
  const std::vector<float> table(192, 1.0f);
  struct L {
    uint32_t level;
    float b;
  };
  for (const L& l : std::vector<L>{{0, 1}, {1, 1}, {2, 1}, {5, 1.953125f}, {7, 3.0517578125f}, {9, 3.0517578125f}}) {
    const SplinePricingContext c = spline_pricing_context_new(table, l.level, 1.0f);
    EXPECT_EQ(c.channel_factors[0], 1.0f);
    EXPECT_EQ(c.channel_factors[1], 1.0f);
    EXPECT_EQ(c.channel_factors[2], l.b) << l.level;
  }
  EXPECT_THROW(spline_pricing_context_new(std::vector<float>(191), 2, 1.0f), InternalError);
  EXPECT_THROW(spline_pricing_context_new(std::vector<float>(256), 2, 1.0f), InternalError);
}

// A frame's search prices residual blocks with the 8x8 table the frame
// quantises with: the custom tables only where the tier has them, the
// content analysis switched them on and not the alternate set, and the
// distance has them; else the distance band's preset. B is priced at the
// frame's B matrix scale level.
TEST(SplinePricing, FramePricingTakesTheFramesTablesAndBLevel) {
  struct Case {
    SpeedTier tier;
    float distance;
    bool custom, alternate, takes_custom;
  };
  const std::vector<Case> cases = {{SpeedTier::Slow, 0.2f, true, false, true},
                                   {SpeedTier::Medium, 0.2f, true, false, true},
                                   {SpeedTier::Slow, 0.2f, false, false, false},
                                   {SpeedTier::Slow, 0.2f, true, true, false},
                                   {SpeedTier::Fast, 0.2f, true, false, false},
                                   {SpeedTier::Slow, 1.0f, true, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(speed_tier_name(c.tier)) + " d=" + std::to_string(c.distance) +
                 (c.custom ? " custom" : "") + (c.alternate ? " alternate" : ""));
    EncoderOptions options = encoder_options_default();
    options.speed_tier = c.tier;
    std::unique_ptr<LossySettings> settings = build_lossy_settings(options, 64 * 64, c.distance);
    SplineSearchOptions o;
    o.custom_matrices = c.custom;
    o.alternate_matrices = c.alternate;
    const SplinePricingContext pricing = frame_spline_pricing(*settings, o, c.tier, c.distance);
    const QuantMatrixSet* preset = pick_quant_matrix_set(false, 0, c.distance);
    bool custom_differs = false;
    for (uint32_t ch = 0; ch < 3; ++ch) {
      const std::span<const float> own = strategy_weight_row(preset, 0, ch);
      std::span<const float> want = own;
      if (c.takes_custom) {
        ASSERT_NE(settings->quant_set_low, nullptr);
        want = strategy_weight_row(settings->quant_set_low, 0, ch);
        custom_differs = custom_differs || !std::equal(want.begin(), want.begin() + 64, own.begin());
      }
      EXPECT_TRUE(std::equal(pricing.inverse_weights[ch].begin(), pricing.inverse_weights[ch].end(), want.begin()))
          << "channel " << ch;
    }
    if (c.takes_custom) {
      EXPECT_TRUE(custom_differs);  // the case tells the tables apart
    }
    EXPECT_EQ(pricing.channel_factors[2], 1.0f);
    drop_lossy_settings(settings);
  }
  EncoderOptions options = encoder_options_default();
  options.speed_tier = SpeedTier::Slow;
  std::unique_ptr<LossySettings> settings = build_lossy_settings(options, 64 * 64, 1.0f);
  SplineSearchOptions o;
  o.b_qm_scale = 5;
  EXPECT_EQ(frame_spline_pricing(*settings, o, SpeedTier::Slow, 1.0f).channel_factors[2], 1.953125f);
  drop_lossy_settings(settings);
}

// A frame's spline search reads what the encode settled in its lossy
// settings: the residual is priced with the quant biases the image metadata
// carries (the half-precision ones of the opsin variant), and a colour mode
// that switches the splines off keeps the search from looking.
TEST(SplinePricing, SearchTakesTheEncodeBiasesAndSplineSwitches) {
  EncoderOptions options = encoder_options_default();
  options.speed_tier = SpeedTier::Slow;
  options.spline_strokes = true;
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  for (const uint8_t mode : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(int(mode));
    std::unique_ptr<LossySettings> encode = build_lossy_settings(options, 64 * 64, 1.0f);
    apply_mode_tuning(*encode, mode, 1.0f);
    encode->opsin_matrices = opsin_matrices_for_blue_weight(0.7f);
    set_yellow_opsin_params(*encode);
    FrameVariantState state;
    state.image.width = 64;
    state.image.height = 64;
    for (auto& p : state.image.planes) p.assign(64 * 64, 0.25f);
    state.spline_search.strokes = true;
    state.lossy = encode.get();
    const FrameSplineSearch search = search_frame_splines(state, 1.0f, SpeedTier::Slow, *scratch, false);
    ASSERT_NE(search.settings, nullptr);
    EXPECT_EQ(search.settings->quant_biases, encode->quant_biases);
    EXPECT_EQ(search.settings->spline_strokes_on, mode == 0);
    const SplinePricingContext pricing =
        frame_spline_pricing(*search.settings, state.spline_search, SpeedTier::Slow, 1.0f);
    EXPECT_EQ(pricing.quant_biases, yellow_opsin_channel_params(mode == 0));
    drop_lossy_settings(encode);
  }
}

TEST(SplinePricing, DotStartBits) {
  std::vector<SplineCandidate> none;
  EXPECT_EQ(dot_start_bits_for(1920, 1080, none), (std::array<float, 2>{20, 20}));
  std::vector<SplineCandidate> hundred(100);
  for (SplineCandidate& c : hundred) {
    c.kind = 1;
    c.variants = {dot(-3, 2)};  // all in the negative-sigma group
  }
  const std::array<float, 2> bits = dot_start_bits_for(1920, 1080, hundred);
  EXPECT_EQ(bits[0], 20.0f);
  EXPECT_NEAR(bits[1], 18.34f, 0.01f);
  std::vector<SplineCandidate> one(1);
  one[0].kind = 1;
  one[0].variants = {dot(3, 2)};
  EXPECT_NEAR(dot_start_bits_for(64, 64, one)[0], 16.0f, 1e-4);
  one[0].variants.clear();
  EXPECT_THROW(dot_start_bits_for(64, 64, one), InternalError);
}

TEST(SplinePricing, DotPricesBeforeAndAfterRepeatStatistics) {
  DotTemplateMap templates;
  for (const QuantizedSpline& d : {dot(5, 3), dot(6, 3), dot(7, 2)}) {
    const DotKey key{d.sigma_dct[0], d.color_dct[1][0], d.color_dct[0][0], d.color_dct[2][0]};
    templates[key] = std::make_shared<const DotTemplate>(render_dot(key));
  }
  std::optional<DotRepeatStats> stats;
  const std::array<float, 2> start = {12.0f, 12.0f};
  const float weight = 2.0f;
  const SplineBitCostContext ctx{&stats, &templates, &start, &weight};
  const SplineRateModel model = spline_rate_model_new(1.0f);
  EXPECT_EQ(spline_bit_cost(ctx, model, dot(5, 3), 7.0f), 24.0f);  // 12 + start, bit factor unused

  // A first phase that kept no dot leaves the statistics absent.
  build_dot_repeat_stats(std::vector<QuantizedSpline>{curve({{0, 0}, {3, 3}})}, templates, stats);
  EXPECT_FALSE(stats.has_value());

  // Ten kept dots in one group: one of key A, five of key B, four of key C.
  std::vector<QuantizedSpline> kept = {dot(5, 3)};
  for (int i = 0; i < 5; ++i) kept.push_back(dot(6, 3));
  for (int i = 0; i < 4; ++i) kept.push_back(dot(7, 2));
  build_dot_repeat_stats(kept, templates, stats);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->group_counts, (std::array<uint64_t, 2>{10, 0}));
  EXPECT_NEAR(spline_bit_cost(ctx, model, dot(5, 3), 1.0f), 300 + std::log2(10.0f) + 12, 0.01f);
  EXPECT_NEAR(spline_bit_cost(ctx, model, dot(6, 3), 1.0f), 73.0f, 0.01f);
  // A dot never kept but rendered: 300 + log2 N + start.
  templates[DotKey{9, 1, 0, 0}] = std::make_shared<const DotTemplate>(render_dot(DotKey{9, 1, 0, 0}));
  EXPECT_NEAR(spline_bit_cost(ctx, model, dot(9, 1), 1.0f), 300 + std::log2(10.0f) + 12, 0.01f);
  // A dot that was never rendered is a precondition failure.
  EXPECT_THROW(spline_bit_cost(ctx, model, dot(11, 1), 1.0f), InternalError);

  // Curves: the model's bits times bit factor and bit weight.
  const QuantizedSpline c = curve({{0, 0}, {10, 0}});
  EXPECT_FLOAT_EQ(spline_bit_cost(ctx, model, c, 0.5f), spline_token_bits(model, c) * (0.5f * 2.0f));
  std::vector<SplineCandidate> candidates(2);
  candidates[1].bit_factor = 0.25f;
  const std::vector<QuantizedSpline> two = {c, c};
  const std::vector<uint64_t> idx = {1, 0};
  const std::vector<float> costs = spline_bit_costs(two, idx, 0, 2, ctx, model, candidates);
  EXPECT_FLOAT_EQ(costs[0], spline_token_bits(model, c) * 0.5f);
  EXPECT_FLOAT_EQ(costs[1], spline_token_bits(model, c) * 2.0f);
  const std::vector<uint64_t> bad = {2, 0};
  EXPECT_THROW(spline_bit_costs(two, bad, 0, 2, ctx, model, candidates), InternalError);
}

// ---------------------------------------------------------------------------
// Residual region cost

// A pricing context with a stand-in quantiser: distortion grows with the
// square of the coefficients, bits with their size.
SplinePricingContext test_context() {
  SplinePricingContext c = spline_pricing_context_new(std::vector<float>(192, 1.0f), 2, 1.0f);
  c.estimate = [](const float* coefficients, const float*, float, float, float scale, float factor, float,
                  uint32_t) {
    BlockRateEstimate e;
    for (int k = 0; k < 64; ++k) {
      e.distortion += coefficients[k] * coefficients[k];
      e.bits += std::fabs(coefficients[k]) * 10.0f * scale * factor;
    }
    return e;
  };
  return c;
}

Image3 grey_image(uint64_t w, uint64_t h) {
  Image3 img = image3_new(w, h);
  for (uint64_t i = 0; i < w * h; ++i) {
    img.plane(0).f32()[i] = 0.01f * static_cast<float>(i % 7);
    img.plane(1).f32()[i] = 0.5f + 0.001f * static_cast<float>(i % 13);
    img.plane(2).f32()[i] = 0.4f;
  }
  return img;
}

QuantizedSpline stroke(std::vector<SplinePoint> points, int32_t y, int32_t sigma) {
  QuantizedSpline s = curve(std::move(points));
  s.color_dct[1][0] = y;
  s.sigma_dct[0] = sigma;
  return s;
}

SplineBlockIndex index_of(const QuantizedSpline& s, uint64_t w, uint64_t h) {
  return build_spline_block_index(render_spline(kernels(), s, w, h));
}

TEST(SplineRegionCost, EdgeBlocksRepeatTheirLastColumnAndStoreOnlyWhatIsVisible) {
  Image3 img = grey_image(13, 10);
  SplineBlockIndex index;
  index.blocks = {{1, 0, 0}, {3, 0, 0}};  // block column 1 of rows 0 and 1
  const SplineBlockIndex* list[] = {&index};
  std::vector<RegionBlock> region = gather_region_blocks(img, list);
  ASSERT_EQ(region.size(), 2u);
  for (int i = 0; i < 8; ++i) {
    for (int j = 5; j < 8; ++j) EXPECT_EQ(region[0].y[i * 8 + j], region[0].y[i * 8 + 4]);
  }
  for (int i = 2; i < 8; ++i) EXPECT_EQ(region[1].x[i * 8 + 2], region[1].x[1 * 8 + 2]);  // rows past 9 repeat row 9
  Image3 before = grey_image(13, 10);
  for (RegionBlock& r : region) r.y.fill(7.0f);
  store_region_blocks(region, img);
  for (uint64_t y = 0; y < 10; ++y) {
    for (uint64_t x = 0; x < 13; ++x) {
      const float want = x >= 8 ? 7.0f : before.plane(1).f32()[y * 13 + x];
      EXPECT_EQ(img.plane(1).f32()[y * 13 + x], want) << x << "," << y;
    }
  }
  // After drawing, a changed edge block is padded again before it is priced:
  // its cost equals the cost of the same block gathered from the stored image.
  const SplinePricingContext ctx = test_context();
  std::vector<RegionBlock> changed = gather_region_blocks(grey_image(13, 10), list);
  for (RegionBlock& r : changed) {
    for (float& v : r.y) v += 0.25f;  // also the replicated samples: re-padding must undo them
    r.y[0 * 8 + 7] = 99.0f;
  }
  const std::vector<float> field(4, 1.0f);
  const RegionDelta d = region_cost_delta(changed, ctx, grey_image(13, 10), field, {}, {});
  ASSERT_TRUE(d.accepted);
  Image3 stored = grey_image(13, 10);
  store_region_blocks(changed, stored);
  float want = 0.0f;
  for (uint64_t b : {1u, 3u}) {
    const BlockRateEstimate o = residual_block_dct_cost(ctx, grey_image(13, 10), b % 2, b / 2, 1.0f);
    const BlockRateEstimate n = residual_block_dct_cost(ctx, stored, b % 2, b / 2, 1.0f);
    want += (n.distortion - o.distortion) + RATE_LAMBDA * (n.bits - o.bits);
  }
  EXPECT_NEAR(d.delta, want, 1e-3f * std::fabs(want));
}

TEST(SplineRegionCost, UnchangedBlocksCostNothingAndProtectedBlocksRefuse) {
  const uint64_t w = 40, h = 24;
  const Image3 img = grey_image(w, h);
  const SplinePricingContext ctx = test_context();
  const std::vector<float> field(15, 1.0f);
  EXPECT_EQ(region_cost_delta({}, ctx, img, field, {}, {}).delta, 0.0f);
  EXPECT_TRUE(region_cost_delta({}, ctx, img, field, {}, {}).accepted);

  // No colour: the variant draws zeros and changes nothing.
  const SplineBlockIndex blank = index_of(stroke({{4, 12}, {34, 12}}, 0, 9), w, h);
  const std::optional<CandidateEvaluation> e0 = evaluate_spline_candidate(ctx, field, {}, blank, img, {}, 0, false);
  ASSERT_TRUE(e0.has_value());
  EXPECT_EQ(e0->delta, 0.0f);
  EXPECT_FALSE(e0->region.empty());

  const SplineBlockIndex visible = index_of(stroke({{4, 12}, {34, 12}}, 10, 9), w, h);
  std::vector<uint8_t> mask(15, 0);
  EXPECT_TRUE(evaluate_spline_candidate(ctx, field, mask, visible, img, {}, 0, false).has_value());
  mask[visible.blocks[0].block] = 1;
  EXPECT_FALSE(evaluate_spline_candidate(ctx, field, mask, visible, img, {}, 0, false).has_value());
  // A protected block that the variant touches without changing it is fine.
  std::vector<uint8_t> touched_only(15, 0);
  touched_only[blank.blocks[0].block] = 1;
  EXPECT_TRUE(evaluate_spline_candidate(ctx, field, touched_only, blank, img, {}, 0, false).has_value());
}

TEST(SplineRegionCost, CachedCostsStandForTheImageBlocks) {
  const uint64_t w = 40, h = 24;
  const Image3 img = grey_image(w, h);
  const SplinePricingContext ctx = test_context();
  const std::vector<float> field(15, 1.0f);
  const SplineBlockIndex visible = index_of(stroke({{4, 12}, {34, 12}}, 10, 9), w, h);
  const float fresh = evaluate_spline_candidate(ctx, field, {}, visible, img, {}, 0, false)->delta;
  std::vector<BlockCostCell> cache(15);
  for (uint64_t b = 0; b < 15; ++b) {
    const BlockRateEstimate e = residual_block_dct_cost(ctx, img, b % 5, b / 5, 1.0f);
    cache[b] = {1, e.distortion, e.bits};
  }
  EXPECT_NEAR(evaluate_spline_candidate(ctx, field, {}, visible, img, cache, 0, false)->delta, fresh, 1e-4);
  const uint64_t first = visible.blocks[0].block;
  cache[first].distortion += 5.0f;  // the cache is believed
  EXPECT_NEAR(evaluate_spline_candidate(ctx, field, {}, visible, img, cache, 0, false)->delta, fresh - 5.0f, 1e-3);
}

TEST(SplineRegionCost, QuickBoundForDots) {
  const uint64_t w = 40, h = 24;
  const Image3 img = grey_image(w, h);
  const SplinePricingContext ctx = test_context();
  const std::vector<float> field(15, 1.0f);
  QuantizedSpline d = dot(9, 14);
  d.control_points = {{20, 12}};
  const SplineBlockIndex index = index_of(d, w, h);
  std::vector<BlockCostCell> cache(15, BlockCostCell{1, 0.0f, 0.0f});
  const std::optional<CandidateEvaluation> quick = evaluate_spline_candidate(ctx, field, {}, index, img, cache, 8, true);
  ASSERT_TRUE(quick.has_value());
  EXPECT_TRUE(quick->region.empty());
  EXPECT_FLOAT_EQ(quick->delta, -0.001f);
  cache[index.blocks[0].block].valid = 0;  // one invalid cell: priced in full
  const std::optional<CandidateEvaluation> full = evaluate_spline_candidate(ctx, field, {}, index, img, cache, 8, true);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->region.size(), index.blocks.size());
}

TEST(SplineRegionCost, GatheringSharedBlocksOnce) {
  const Image3 img = grey_image(40, 24);
  SplineBlockIndex a, b;
  a.blocks = {{1, 0, 0}, {6, 0, 0}, {7, 0, 0}};
  b.blocks = {{0, 0, 0}, {6, 0, 0}, {12, 0, 0}};
  const SplineBlockIndex* both[] = {&a, &b};
  std::vector<uint64_t> got;
  for (const RegionBlock& r : gather_region_blocks(img, both)) got.push_back(r.block);
  EXPECT_EQ(got, (std::vector<uint64_t>{0, 1, 6, 7, 12}));
}

TEST(SplineRegionCost, ChoosingTheVariant) {
  DotTemplateMap templates;
  std::optional<DotRepeatStats> stats;
  const std::array<float, 2> start = {12.0f, 12.0f};
  const float weight = 1.0f;
  const SplineBitCostContext ctx{&stats, &templates, &start, &weight};
  const SplineRateModel model = spline_rate_model_new(1.0f);
  SplineCandidate c;
  c.variants = {stroke({{4, 12}, {34, 12}}, 10, 9), stroke({{4, 12}, {34, 12}}, 10, 9),
                stroke({{4, 12}, {20, 10}, {34, 12}}, 10, 9)};
  std::vector<SplineBlockIndex> indices;
  for (const QuantizedSpline& v : c.variants) indices.push_back(index_of(v, 40, 24));
  auto evaluation = [&](size_t i, float total) {
    CandidateEvaluation e;
    e.region.resize(i + 1);  // tells the variants' regions apart
    e.delta = total - RATE_LAMBDA * spline_bit_cost(ctx, model, c.variants[i], c.bit_factor);
    return std::optional<CandidateEvaluation>(std::move(e));
  };
  // Equal totals: the earlier variant.
  VariantChoice tie = choose_best_piece(ctx, model, c, indices, {std::nullopt, evaluation(1, -1), evaluation(2, -1)});
  ASSERT_TRUE(tie.chosen.has_value());
  EXPECT_EQ(tie.chosen->index, 1u);
  EXPECT_EQ(tie.chosen->region.size(), 2u);
  EXPECT_FALSE(tie.trials[0].evaluated);
  EXPECT_TRUE(tie.trials[2].evaluated);
  // A strictly better later variant wins.
  EXPECT_EQ(choose_best_piece(ctx, model, c, indices, {evaluation(0, -1), std::nullopt, evaluation(2, -2)}).chosen->index,
            2u);
  // The best total is not below zero: nothing is kept.
  EXPECT_FALSE(choose_best_piece(ctx, model, c, indices, {evaluation(0, 0.5f), std::nullopt, std::nullopt})
                   .chosen.has_value());
  CandidateEvaluation zero;
  zero.delta = -(RATE_LAMBDA * spline_bit_cost(ctx, model, c.variants[0], c.bit_factor));
  EXPECT_FALSE(choose_best_piece(ctx, model, c, indices, {zero, std::nullopt, std::nullopt}).chosen.has_value());
}

}  // namespace
}  // namespace trovex
