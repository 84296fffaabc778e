// Colour transforms against an inverse written independently from the
// codestream's inverse RCT, and the candidate choice.
#include "lossless/rct.h"

#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "encoder_options.h"
#include "entropy/histogram.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

// Decoder-side inverse of transform `code`: returns (R, G, B).
std::array<int32_t, 3> inverse_rct(uint32_t code, std::array<int32_t, 3> in) {
  const uint32_t permutation = code / 7;
  const uint32_t type = code % 7;
  int64_t a = in[0], b = in[1], c = in[2];
  int64_t d, e, f;
  if (type == 6) {
    const int64_t tmp = a - (c >> 1);
    e = c + tmp;
    f = tmp - (b >> 1);
    d = f + b;
  } else {
    if (type & 1) c = c + a;
    if ((type >> 1) == 1) b = b + a;
    if ((type >> 1) == 2) b = b + ((a + c) >> 1);
    d = a;
    e = b;
    f = c;
  }
  std::array<int32_t, 3> out{};
  out[permutation % 3] = static_cast<int32_t>(d);
  out[(permutation + 1 + permutation / 3) % 3] = static_cast<int32_t>(e);
  out[(permutation + 2 - permutation / 3) % 3] = static_cast<int32_t>(f);
  return out;
}

// (Y, Co, Cg) of (R, G, B): the planes a modular frame's colour search gets.
std::array<int32_t, 3> ycocg_of(int32_t r, int32_t g, int32_t b) {
  const int64_t co = int64_t{r} - b;
  const int64_t t = b + (co >> 1);
  const int64_t cg = g - t;
  return {static_cast<int32_t>(t + (cg >> 1)), static_cast<int32_t>(co), static_cast<int32_t>(cg)};
}

// Transform `code` of each (R, G, B) triple, through the band job.
std::vector<std::array<int32_t, 3>> forward_rct(uint32_t code, const std::vector<std::array<int32_t, 3>>& rgb) {
  Image3 ycocg = image3_new(rgb.size(), 1);
  for (size_t i = 0; i < rgb.size(); ++i) {
    const auto y = ycocg_of(rgb[i][0], rgb[i][1], rgb[i][2]);
    for (size_t c = 0; c < 3; ++c) ycocg.plane(c).i32()[i] = y[c];
  }
  ThreadPool pool = thread_pool_new(1);
  auto scratch = worker_scratch_new(false);
  const Image3 out = image3_parallel_map_rows(ycocg, rgb.size(), 1, code, pool, 1, *scratch, apply_rct_candidate_rows);
  std::vector<std::array<int32_t, 3>> result(rgb.size());
  for (size_t i = 0; i < rgb.size(); ++i) {
    for (size_t c = 0; c < 3; ++c) result[i][c] = out.plane(c).i32()[i];
  }
  return result;
}

Image3 random_ycocg(size_t w, size_t h, int bits, uint32_t seed, Image3* rgb_out) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> dist(0, (1 << bits) - 1);
  Image3 rgb = image3_new(w, h);
  Image3 ycocg = image3_new(w, h);
  for (size_t i = 0; i < w * h; ++i) {
    const int32_t r = dist(rng), g = dist(rng), b = dist(rng);
    rgb.plane(0).i32()[i] = r;
    rgb.plane(1).i32()[i] = g;
    rgb.plane(2).i32()[i] = b;
    const auto y = ycocg_of(r, g, b);
    for (size_t c = 0; c < 3; ++c) ycocg.plane(c).i32()[i] = y[c];
  }
  if (rgb_out != nullptr) *rgb_out = std::move(rgb);
  return ycocg;
}

TEST(Rct, AllCodesInvertExactly) {
  std::mt19937 rng(1);
  for (int bits : {1, 8, 16}) {
    std::uniform_int_distribution<int32_t> dist(-(1 << (bits - 1)), (1 << bits) - 1);
    std::vector<std::array<int32_t, 3>> rgb(200);
    for (auto& p : rgb) p = {dist(rng), dist(rng), dist(rng)};
    for (uint32_t code = 0; code < 42; ++code) {
      const auto out = forward_rct(code, rgb);
      for (size_t k = 0; k < rgb.size(); ++k) ASSERT_EQ(inverse_rct(code, out[k]), rgb[k]) << "code " << code;
    }
  }
  EXPECT_EQ(forward_rct(0, {{1, 2, 3}})[0], (std::array<int32_t, 3>{1, 2, 3}));
  EXPECT_EQ(forward_rct(10, {{10, 20, 35}})[0], (std::array<int32_t, 3>{20, 15, -10}));
}

TEST(Rct, CandidateTableMatchesCodes) {
  // (R, G, B) = (10, 20, 35) through each candidate.
  const std::array<std::array<int32_t, 3>, 7> expected = {{
      {10, 20, 35}, ycocg_of(10, 20, 35), {10, 20 - ((10 + 35) >> 1), 25},
      {20, 15, -10}, {10, 35 - ((10 + 20) >> 1), 10}, {35, 20 - ((35 + 10) >> 1), -25},
      {20, 35 - ((20 + 10) >> 1), -10},
  }};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(forward_rct(RCT_CANDIDATES[i], {{10, 20, 35}})[0], expected[i]) << i;
}

TEST(Rct, SpreadBuckets) {
  const std::vector<std::pair<size_t, uint8_t>> cases = {
      {0, 16}, {1, 15}, {2, 15}, {3, 14}, {10, 12}, {11, 11}, {62, 7}, {63, 6},
      {254, 3}, {255, 2}, {391, 2}, {392, 1}, {499, 1}, {500, 0}};
  for (const auto& [s, b] : cases) EXPECT_EQ(RCT_SPREAD_BUCKETS[s], b) << s;
}

class RctApply : public ::testing::TestWithParam<std::pair<size_t, size_t>> {};

TEST_P(RctApply, BandsRestoreEveryCandidate) {
  const auto [w, h] = GetParam();
  Image3 rgb;
  const Image3 ycocg = random_ycocg(w, h, 16, static_cast<uint32_t>(w * 7 + h), &rgb);
  ThreadPool pool = thread_pool_new(3);
  auto scratch = worker_scratch_new(false);
  // Every code, not only the candidates: each permutation and type has a row
  // loop of its own.
  for (uint32_t code = 0; code < 42; ++code) {
    const Image3 out = image3_parallel_map_rows(ycocg, w, h, code, pool, 3, *scratch,
                                                apply_rct_candidate_rows);
    for (size_t i = 0; i < w * h; ++i) {
      const auto back = inverse_rct(code, {out.plane(0).i32()[i], out.plane(1).i32()[i],
                                           out.plane(2).i32()[i]});
      ASSERT_EQ(back, (std::array<int32_t, 3>{rgb.plane(0).i32()[i], rgb.plane(1).i32()[i],
                                              rgb.plane(2).i32()[i]}))
          << "code " << code << " sample " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(OddSizes, RctApply,
                         ::testing::Values(std::make_pair(1, 1), std::make_pair(1, 9), std::make_pair(9, 1),
                                           std::make_pair(7, 5), std::make_pair(33, 17),
                                           std::make_pair(2049, 3)));

TEST(Rct, CandidateCostFirstRowAndWidthOne) {
  ThreadPool pool = thread_pool_new(2);
  auto scratch = worker_scratch_new(false);
  // One row of equal samples: a first-row residual of v, then zeros, all in
  // the flat bucket. With code 0 on grey, every channel is the same row.
  Image3 grey = image3_new(4, 1);
  for (size_t x = 0; x < 4; ++x) grey.plane(0).i32()[x] = 3;  // Y = 3, Co = Cg = 0
  const float cost = rct_candidate_costs(grey, 4, 1, 1, pool, 2, *scratch)[0];
  // Per channel: tokens {6, 0, 0, 0} -> Shannon cost of counts {1, 3} over 4.
  const float one = histogram_shannon_cost(std::array<uint64_t, 2>{1, 3}.data(), 2, 4);
  EXPECT_FLOAT_EQ(cost, 3 * one);
  // Width 1 is fine and every row adds only its x = 0 residual.
  Image3 column = image3_new(1, 5);
  EXPECT_GE(rct_candidate_costs(column, 1, 5, 4, pool, 2, *scratch)[3], 0.0f);
}

TEST(Rct, LargeResidualsCountExtraBits) {
  ThreadPool pool = thread_pool_new(2);
  auto scratch = worker_scratch_new(false);
  Image3 img = image3_new(2, 1);
  img.plane(0).i32()[1] = 1 << 20;  // Y jumps: zigzag 2^21 -> 19 extra bits in code 6
  const float cost = rct_candidate_costs(img, 2, 1, 1, pool, 2, *scratch)[1];
  // Channel 0: tokens {0, 63} (1 + 1 over 2 -> 2 bits) and 19 extra bits.
  EXPECT_FLOAT_EQ(cost, 19.0f + 2.0f);
}

TEST(Rct, SharedChannelPricingMatchesTransformedPlanes) {
  // Each candidate priced from shared channels costs what its transformed
  // planes cost as they are (candidate 1, code 6, prices the planes
  // untouched), for every row step and thread count. The channels are
  // counted in bands of 64 rows or more (130: bands end inside the image;
  // 2000: bands of 125 rows, which begin between counted rows).
  ThreadPool pool = thread_pool_new(3);
  auto scratch = worker_scratch_new(false);
  for (const auto& [w, h, bits] :
       {std::tuple<size_t, size_t, int>{37, 23, 8}, {64, 9, 16}, {1, 6, 8}, {37, 130, 8}, {9, 2000, 16}}) {
    const Image3 ycocg = random_ycocg(w, h, bits, static_cast<uint32_t>(w + h), nullptr);
    for (size_t row_step : {1, 4, 16}) {
      const std::array<float, 7> one = rct_candidate_costs(ycocg, w, h, row_step, pool, 1, *scratch);
      EXPECT_EQ(rct_candidate_costs(ycocg, w, h, row_step, pool, 3, *scratch), one);
      for (size_t i = 0; i < RCT_CANDIDATES.size(); ++i) {
        const Image3 planes = image3_parallel_map_rows(ycocg, w, h, RCT_CANDIDATES[i], pool, 1, *scratch,
                                                       apply_rct_candidate_rows);
        EXPECT_EQ(one[i], rct_candidate_costs(planes, w, h, row_step, pool, 1, *scratch)[1])
            << w << "x" << h << " step " << row_step << " candidate " << i;
      }
    }
  }
}

TEST(Rct, ChoiceGateAndTies) {
  ThreadPool pool = thread_pool_new(2);
  auto scratch = worker_scratch_new(false);
  Image3 rgb;
  const Image3 flat = [] {
    Image3 img = image3_new(16, 16);
    for (size_t i = 0; i < 256; ++i) img.plane(0).i32()[i] = 100;  // grey 100
    return img;
  }();
  // Tier 0 without near-lossless keeps YCoCg.
  const RctChoice kept = choose_rct(flat, 16, 16, SpeedTier::UltraFast, false, pool, 2, *scratch);
  EXPECT_EQ(kept.code, 6u);
  EXPECT_FALSE(kept.planes.has_value());
  EXPECT_FALSE(kept.ranking.has_value());
  // Flat grey: codes 5, 6, 10, 12, 26 and 40 all give (100, 0, 0) and cost
  // the same; the smallest of them wins and the planes are rebuilt.
  const RctChoice tie = choose_rct(flat, 16, 16, SpeedTier::UltraFast, true, pool, 2, *scratch);
  EXPECT_EQ(tie.code, 5u);
  ASSERT_TRUE(tie.planes.has_value());
  // The ranking runs cheapest first, equal costs by the smaller code.
  ASSERT_TRUE(tie.ranking.has_value());
  EXPECT_EQ((*tie.ranking)[0].first, 5u);
  for (size_t i = 1; i < 7; ++i) {
    const auto& [code, cost] = (*tie.ranking)[i];
    const auto& [prev_code, prev_cost] = (*tie.ranking)[i - 1];
    EXPECT_TRUE(prev_cost < cost || (prev_cost == cost && prev_code < code)) << i;
  }
  EXPECT_EQ(tie.planes->plane(0).i32()[17], 100);
  EXPECT_EQ(tie.planes->plane(1).i32()[17], 0);
  EXPECT_EQ(tie.planes->plane(2).i32()[17], 0);
  // All zero: every candidate ties, and code 0 wins over 6.
  const RctChoice zero = choose_rct(image3_new(5, 3), 5, 3, SpeedTier::UltraFast, true, pool, 2, *scratch);
  EXPECT_EQ(zero.code, 0u);
  EXPECT_TRUE(zero.planes.has_value());
  // Random colour: the winner's planes invert to the original.
  const Image3 ycocg = random_ycocg(33, 17, 8, 9, &rgb);
  const RctChoice chosen = choose_rct(ycocg, 33, 17, SpeedTier::ExtraSlow, false, pool, 2, *scratch);
  if (chosen.code != 6) {
    ASSERT_TRUE(chosen.planes.has_value());
    for (size_t i = 0; i < 33 * 17; ++i) {
      const auto back = inverse_rct(chosen.code, {chosen.planes->plane(0).i32()[i],
                                                  chosen.planes->plane(1).i32()[i],
                                                  chosen.planes->plane(2).i32()[i]});
      ASSERT_EQ(back[0], rgb.plane(0).i32()[i]);
    }
  }
}

// The speed decides whether the colour transform is searched and how many
// rows the search reads: no search below Fast, every 16th row at Fast, every
// 4th from Medium, every row from Slow. Colour noise on a row that only the
// denser readings see must move the choice away from the flat image's, and
// nowhere else.
TEST(Rct, SpeedDecidesTheSearchAndTheRowsItReads) {
  ThreadPool pool = thread_pool_new(2);
  auto scratch = worker_scratch_new(false);
  const size_t w = 64, h = 17;
  // Grey 100, with independent colour noise on `rows`.
  auto image = [&](std::initializer_list<size_t> rows) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> dist(0, 255);
    Image3 img = image3_new(w, h);
    for (size_t i = 0; i < w * h; ++i) img.plane(0).i32()[i] = 100;
    for (size_t y : rows) {
      for (size_t x = 0; x < w; ++x) {
        const int32_t r = dist(rng), g = dist(rng), b = dist(rng);
        const auto v = ycocg_of(r, g, b);
        for (size_t c = 0; c < 3; ++c) img.plane(c).i32()[y * w + x] = v[c];
      }
    }
    return img;
  };
  const Image3 flat = image({});
  const Image3 every_fourth = image({4, 8});       // read from Medium on
  const Image3 between = image({1, 2, 5, 6, 9, 10});  // read from Slow on
  auto code = [&](const Image3& img, SpeedTier tier) {
    const RctChoice c = choose_rct(img, w, h, tier, false, pool, 2, *scratch);
    EXPECT_EQ(c.planes.has_value(), c.code != 6) << "tier " << int(tier);
    return c.code;
  };
  for (SpeedTier tier : {SpeedTier::UltraFast, SpeedTier::Fastest}) {
    EXPECT_EQ(code(every_fourth, tier), 6u) << "tier " << int(tier);
    EXPECT_EQ(code(between, tier), 6u) << "tier " << int(tier);
  }
  const uint32_t flat_code = code(flat, SpeedTier::Fast);
  EXPECT_NE(flat_code, 6u) << "Fast searches";
  for (size_t t = size_t(SpeedTier::Fast); t < SPEED_TIER_COUNT; ++t) {
    const SpeedTier tier = static_cast<SpeedTier>(t);
    EXPECT_EQ(code(flat, tier), flat_code) << "tier " << t;
    const bool reads_fourth = tier >= SpeedTier::Medium;
    const bool reads_all = tier >= SpeedTier::Slow;
    EXPECT_EQ(code(every_fourth, tier) != flat_code, reads_fourth) << "tier " << t;
    EXPECT_EQ(code(between, tier) != flat_code, reads_all) << "tier " << t;
  }
}

}  // namespace
}  // namespace trovex
