// The pricing of spline candidates: the token-frequency model of curves,
// the weight of bits by distance, the channel factors of residual blocks,
// and the prices of dots before and after repeat statistics exist.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "check.h"
#include "splines/select.h"
#include "splines/writer.h"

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

}  // namespace
}  // namespace trovex
