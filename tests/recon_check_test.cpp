// The reconstruction check of multi-block transforms: the dyadic tiling of a
// small area, the replacement rules of the small and the 64-pixel checks
// against a table of made-up costs, and the check over real images keeping
// the map a tiling.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "ac_strategy.h"
#include "ac_strategy/selection.h"
#include "ac_strategy/selection/recon64.h"
#include "dct.h"
#include "encoder_options.h"
#include "frame/dc_groups.h"
#include "image.h"
#include "lossy_settings.h"
#include "xyb.h"
#include "strategy_test_support.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------------------
// Dyadic tiling

TEST(DyadicTiling, WorkedAreas) {
  struct Case {
    const char* name;
    uint64_t w, h;
    std::vector<TilingCandidate> candidates;
    float cost;
    std::vector<std::pair<size_t, uint8_t>> cells;  // (cell, candidate index); the rest 255
  };
  const std::vector<Case> cases = {
      // The single candidate is not strictly cheaper than the split.
      {"tie keeps the split", 2, 1, {{0, 0, 1, 1, 1}, {1, 0, 1, 1, 1}, {0, 0, 2, 1, 2}}, 2, {{0, 0}, {1, 1}}},
      {"cheaper single", 2, 1, {{0, 0, 1, 1, 1}, {1, 0, 1, 1, 1}, {0, 0, 2, 1, 1.5f}}, 1.5f, {{0, 2}}},
      // Vertical halves (left, right) and horizontal halves cost the same:
      // the vertical split stays.
      {"vertical before horizontal",
       2,
       2,
       {{0, 0, 1, 1, 9}, {1, 0, 1, 1, 9}, {0, 1, 1, 1, 9}, {1, 1, 1, 1, 9},
        {0, 0, 1, 2, 2}, {1, 0, 1, 2, 2}, {0, 0, 2, 1, 2}, {0, 1, 2, 1, 2}},
       4,
       {{0, 4}, {1, 5}}},
      {"horizontal when cheaper",
       2,
       2,
       {{0, 0, 1, 1, 9}, {1, 0, 1, 1, 9}, {0, 1, 1, 1, 9}, {1, 1, 1, 1, 9},
        {0, 0, 1, 2, 2}, {1, 0, 1, 2, 2}, {0, 0, 2, 1, 2}, {0, 1, 2, 1, 1.5f}},
       3.5f,
       {{0, 6}, {4, 7}}},
      // A strip: the middle pair beats its two blocks, the outer blocks stay.
      {"strip", 4, 1, {{0, 0, 1, 1, 1}, {1, 0, 1, 1, 3}, {2, 0, 1, 1, 3}, {3, 0, 1, 1, 1}, {2, 0, 2, 1, 2},
                       {1, 0, 2, 1, 0.1f}},  // misaligned: ignored
       6,
       {{0, 0}, {1, 1}, {2, 4}}},
      {"nothing covers a cell", 2, 1, {{0, 0, 1, 1, 1}}, INF, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DyadicTiling t = best_dyadic_tiling(c.candidates, c.w, c.h);
    EXPECT_EQ(t.cost, c.cost);
    if (!std::isfinite(c.cost)) continue;
    std::array<uint8_t, 16> expected;
    expected.fill(255);
    for (const auto& [cell, index] : c.cells) expected[cell] = index;
    EXPECT_EQ(t.cells, expected);
  }
}

// ---------------------------------------------------------------------------
// The checks against made-up costs

// Costs by (code, block x, block y); a code at a position not in the table
// costs `otherwise`. Counts the calls.
class TablePricer final : public ReconPricer {
 public:
  std::map<std::tuple<uint8_t, uint64_t, uint64_t>, float> table;
  float otherwise = 100.0f;
  uint64_t calls = 0;
  float cost(uint8_t code, uint64_t bx, uint64_t by) override {
    ++calls;
    const auto it = table.find({code, bx, by});
    return it == table.end() ? otherwise : it->second;
  }
};

// The code grid of a decision over its w x h area.
std::vector<uint8_t> area_of(const LayoutDecision& d) {
  std::vector<uint8_t> r;
  for (uint64_t y = 0; y < d.h; ++y) {
    for (uint64_t x = 0; x < d.w; ++x) r.push_back(d.grid[y * 8 + x]);
  }
  return r;
}

constexpr uint8_t N = 255;

TEST(ReconCheck, SmallTransformDecisions) {
  // A 16x16 (code 3) at block (2, 2) of a 16 x 16-block map.
  struct Case {
    const char* name;
    float current;
    float replace_factor;
    std::vector<std::tuple<uint8_t, uint64_t, uint64_t, float>> costs;
    bool replaced;
    std::vector<uint8_t> area;
  };
  const std::vector<Case> cases = {
      {"four 8x8 blocks beat it", 10, 1, {{0, 2, 2, 2}, {0, 3, 2, 2}, {0, 2, 3, 2}, {0, 3, 3, 2}}, true,
       {0, 0, 0, 0}},
      {"a tie with the current cost keeps it", 8, 1, {{0, 2, 2, 2}, {0, 3, 2, 2}, {0, 2, 3, 2}, {0, 3, 3, 2}}, false,
       {}},
      {"replacements switched off", 10, 0, {{0, 2, 2, 2}, {0, 3, 2, 2}, {0, 2, 3, 2}, {0, 3, 3, 2}}, false, {}},
      // Square sub-candidates only without the non-square switch: the
      // 8x16 pairs are priced at 1 but never offered.
      {"non-square candidates need the switch", 10, 1,
       {{0, 2, 2, 2}, {0, 3, 2, 2}, {0, 2, 3, 2}, {0, 3, 3, 2}, {1, 2, 2, 1}, {1, 3, 2, 1}}, true, {0, 0, 0, 0}},
  };
  AcStrategyMap map(16, 16);
  set_block_strategy(map, 2, 2, 3);
  std::array<uint8_t, 16> no_hints;
  no_hints.fill(255);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TablePricer pricer;
    pricer.table[{3, 2, 2}] = c.current;
    for (const auto& [code, x, y, v] : c.costs) pricer.table[{code, x, y}] = v;
    Recon64Params params;
    params.replace_factor = c.replace_factor;
    LayoutDecision d;
    const bool replaced = check_small_transform(map, pricer, params, 3, 2, 2, no_hints, d);
    ASSERT_EQ(replaced, c.replaced);
    if (!replaced) continue;
    EXPECT_EQ(d.x, 2u);
    EXPECT_EQ(d.y, 2u);
    EXPECT_EQ(area_of(d), c.area);
    // Nothing outside the area.
    for (size_t k = 0; k < 64; ++k) {
      if (k % 8 >= d.w || k / 8 >= d.h) {
        EXPECT_EQ(d.grid[k], 255);
      }
    }
  }
}

// A pricer that stops where a cost passes the limit, as the reconstruction
// does at its luma.
class LimitedPricer final : public ReconPricer {
 public:
  TablePricer* table = nullptr;
  uint64_t stopped = 0;
  float cost(uint8_t code, uint64_t bx, uint64_t by) override { return table->cost(code, bx, by); }
  float cost_within(uint8_t code, uint64_t bx, uint64_t by, float limit) override {
    const float c = table->cost(code, bx, by);
    if (c > limit) {
      ++stopped;
      return std::numeric_limits<float>::infinity();
    }
    return c;
  }
};

// Blocks that stop at the limit never change a decision: pairs, 16x16 and
// 32x32 (with its 16x16 sub-candidates) at costs around the current one.
TEST(ReconCheck, BlocksStoppedAtTheLimitKeepEveryDecision) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> u(0.1f, 1.0f);
  AcStrategyMap map(16, 16);
  std::array<uint8_t, 16> no_hints;
  no_hints.fill(255);
  uint64_t stopped = 0, replaced = 0;
  for (int trial = 0; trial < 600; ++trial) {
    const uint8_t code = std::array<uint8_t, 4>{1, 2, 3, 4}[trial % 4];
    const uint64_t w = strategy_covered_x(code), h = strategy_covered_y(code);
    const float current = 0.3f * static_cast<float>(w * h) + u(rng) * static_cast<float>(w * h);
    TablePricer table;
    table.table[{code, 4, 4}] = current;
    for (uint64_t y = 0; y < h; ++y) {
      for (uint64_t x = 0; x < w; ++x) table.table[{0, 4 + x, 4 + y}] = 0.2f + u(rng);
    }
    if (code == 4) {
      for (uint64_t y = 0; y < 4; y += 2) {
        for (uint64_t x = 0; x < 4; x += 2) table.table[{3, 4 + x, 4 + y}] = 1.0f + 3.0f * u(rng);
      }
    }
    Recon64Params params;
    params.replace_factor = trial % 7 == 0 ? 0.9f : 1.0f;
    LayoutDecision plain, limited;
    const bool want = check_small_transform(map, table, params, code, 4, 4, no_hints, plain);
    LimitedPricer pricer;
    pricer.table = &table;
    const bool got = check_small_transform(map, pricer, params, code, 4, 4, no_hints, limited);
    ASSERT_EQ(got, want) << "trial " << trial;
    if (want) {
      EXPECT_EQ(area_of(limited), area_of(plain)) << "trial " << trial;
      ++replaced;
    }
    stopped += pricer.stopped;
  }
  // Both outcomes occur, and blocks do stop.
  EXPECT_GT(replaced, 50u);
  EXPECT_LT(replaced, 550u);
  EXPECT_GT(stopped, 50u);
}

// A 32x32 offering only its blocks, their hints and its 16x16 quadrants is
// priced quadrant by quadrant and settled as soon as the quadrants' least
// costs pass its own: every decision is the one of a check that prices
// everything (its floors made too low to settle anything), and the stop
// does save pricing.
TEST(ReconCheck, ThirtyTwoSettledByQuadrantsKeepsEveryDecision) {
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  AcStrategyMap map(16, 16);
  set_block_strategy(map, 4, 4, 4);
  uint64_t replaced = 0, saved = 0;
  for (int trial = 0; trial < 400; ++trial) {
    TablePricer table;
    std::array<uint8_t, 16> hints;
    hints.fill(255);
    table.table[{4, 4, 4}] = 4.0f + 8.0f * u(rng);
    for (uint64_t i = 0; i < 16; ++i) {
      table.table[{0, 4 + i % 4, 4 + i / 4}] = 0.2f + u(rng);
      if (u(rng) < 0.3f) {
        hints[i] = trial % 2 == 0 ? 17 : 5;
        table.table[{hints[i], 4 + i % 4, 4 + i / 4}] = 0.1f + u(rng);
      }
    }
    for (uint64_t q = 0; q < 4; ++q) table.table[{3, 4 + 2 * (q % 2), 4 + 2 * (q / 2)}] = 1.0f + 3.0f * u(rng);
    Recon64Params params;
    params.replace_factor = trial % 5 == 0 ? 0.9f : 1.0f;
    Recon64Params everything = params;
    everything.channel_weight_sum = 1e6f;
    LayoutDecision want_grid, got_grid;
    const bool want = check_small_transform(map, table, everything, 4, 4, 4, hints, want_grid);
    const uint64_t all_calls = table.calls;
    table.calls = 0;
    const bool got = check_small_transform(map, table, params, 4, 4, 4, hints, got_grid);
    // The rule itself: replaced when the transform's scaled cost passes the
    // cheaper of the plain blocks and the best tiling.
    std::vector<TilingCandidate> candidates;
    float plain = 0.0f;
    for (uint64_t i = 0; i < 16; ++i) {
      const float c = table.table[{0, 4 + i % 4, 4 + i / 4}];
      candidates.push_back({i % 4, i / 4, 1, 1, c});
      plain += c;
    }
    for (uint64_t i = 0; i < 16; ++i) {
      const uint64_t x = i % 4, y = i / 4;
      if (hints[i] != 255) candidates.push_back({x, y, 1, 1, table.table[{hints[i], 4 + x, 4 + y}]});
      if (x % 2 == 0 && y % 2 == 0) candidates.push_back({x, y, 2, 2, table.table[{3, 4 + x, 4 + y}]});
    }
    const float tiling = best_dyadic_tiling(candidates, 4, 4).cost;
    const float scaled = table.table[{4, 4, 4}] * params.replace_factor;
    ASSERT_EQ(want, plain > tiling ? scaled > tiling : scaled > plain) << "trial " << trial;
    ASSERT_EQ(got, want) << "trial " << trial;
    if (want) {
      EXPECT_EQ(area_of(got_grid), area_of(want_grid)) << "trial " << trial;
      ++replaced;
    }
    EXPECT_LE(table.calls, all_calls) << "trial " << trial;
    if (table.calls < all_calls) ++saved;
  }
  EXPECT_GT(replaced, 40u);
  EXPECT_LT(replaced, 360u);
  EXPECT_GT(saved, 40u);
}

TEST(ReconCheck, SmallTransformTakesPairsAndHints) {
  // A 32x32 (code 4) at (4, 0): its left half as two 8x16 pairs, the top
  // right quad as a 16x16, the rest 8x8 with a hinted identity at (7, 3).
  AcStrategyMap map(16, 8);
  set_block_strategy(map, 4, 0, 4);
  TablePricer pricer;
  pricer.table[{4, 4, 0}] = 50;
  for (uint64_t y = 0; y < 4; ++y) {
    for (uint64_t x = 4; x < 8; ++x) pricer.table[{0, x, y}] = 2;
  }
  pricer.table[{1, 4, 0}] = 1;
  pricer.table[{1, 5, 0}] = 1;
  pricer.table[{1, 4, 2}] = 1;
  pricer.table[{1, 5, 2}] = 1;
  pricer.table[{3, 6, 0}] = 3;
  pricer.table[{17, 7, 3}] = 0.5f;
  std::array<uint8_t, 16> hints;
  hints.fill(255);
  hints[3 * 4 + 3] = 17;
  hints[0] = 3;  // covers more than one block: no candidate
  Recon64Params params;
  params.non_square = true;
  LayoutDecision d;
  ASSERT_TRUE(check_small_transform(map, pricer, params, 4, 4, 0, hints, d));
  EXPECT_EQ(area_of(d), (std::vector<uint8_t>{1, 1, 3, N,  //
                                              N, N, N, N,  //
                                              1, 1, 0, 0,  //
                                              N, N, 0, 17}));
  AcStrategyMap applied = map;
  for (uint64_t y = 0; y < d.h; ++y) {
    for (uint64_t x = 0; x < d.w; ++x) {
      if (d.grid[y * 8 + x] != 255) set_block_strategy(applied, d.x + x, d.y + y, d.grid[y * 8 + x]);
    }
  }
  EXPECT_EQ(strategy_tiling_problem(applied), "");
}

// The code of a 64-pixel transform of w x h blocks.
uint8_t code_of(uint64_t w, uint64_t h) {
  for (uint8_t c : {14, 15, 16}) {
    if (strategy_covered_x(c) == w && strategy_covered_y(c) == h) return c;
  }
  return 255;
}

TEST(ReconCheck, LargeTransformDecisions) {
  AcStrategyMap map(8, 8);
  set_block_strategy(map, 0, 0, 14);
  const uint8_t tall = code_of(4, 8), wide = code_of(8, 4);
  struct Case {
    const char* name;
    float current;
    float replace_factor;
    bool non_square;
    std::vector<std::tuple<uint8_t, uint64_t, uint64_t, float>> costs;
    bool replaced;
    std::vector<std::pair<size_t, uint8_t>> grid;  // (cell, code), the rest 255
  };
  const std::vector<Case> cases = {
      {"four 32x32 quarters", 20, 1, false, {{4, 0, 0, 4}, {4, 4, 0, 4}, {4, 0, 4, 4}, {4, 4, 4, 4}}, true,
       {{0, 4}, {4, 4}, {32, 4}, {36, 4}}},
      {"quarters too dear", 15, 1, false, {{4, 0, 0, 4}, {4, 4, 0, 4}, {4, 0, 4, 4}, {4, 4, 4, 4}}, false, {}},
      {"replacements switched off", 20, 0, false, {{4, 0, 0, 4}, {4, 4, 0, 4}, {4, 0, 4, 4}, {4, 4, 4, 4}}, false,
       {}},
      {"halves tie: the vertical split stays", 20, 1, true, {{tall, 0, 0, 5}, {tall, 4, 0, 5}, {wide, 0, 0, 5},
       {wide, 0, 4, 5}}, true, {{0, tall}, {4, tall}}},
      {"non-square halves need the switch", 20, 1, false, {{tall, 0, 0, 5}, {tall, 4, 0, 5}}, false, {}},
      {"mixed sizes", 20, 1, false,
       {{4, 0, 0, 4}, {4, 4, 0, 4}, {4, 0, 4, 4}, {3, 4, 4, 1}, {3, 6, 4, 1}, {3, 4, 6, 1}, {0, 6, 6, 0.2f},
        {0, 7, 6, 0.2f}, {0, 6, 7, 0.2f}, {0, 7, 7, 0.2f}}, true,
       {{0, 4}, {4, 4}, {32, 4}, {36, 3}, {38, 3}, {52, 3}, {54, 0}, {55, 0}, {62, 0}, {63, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TablePricer pricer;
    pricer.table[{14, 0, 0}] = c.current;
    for (const auto& [code, x, y, v] : c.costs) pricer.table[{code, x, y}] = v;
    Recon64Params params;
    params.replace_factor = c.replace_factor;
    params.non_square = c.non_square;
    LayoutDecision d;
    const bool replaced = check_large_transform(map, pricer, params, 14, 0, 0, d);
    ASSERT_EQ(replaced, c.replaced);
    if (!replaced) continue;
    std::array<uint8_t, 64> expected;
    expected.fill(255);
    for (const auto& [cell, code] : c.grid) expected[cell] = code;
    EXPECT_EQ(d.grid, expected);
    AcStrategyMap applied = map;
    for (size_t k = 0; k < 64; ++k) {
      if (d.grid[k] != 255) set_block_strategy(applied, k % 8, k / 8, d.grid[k]);
    }
    EXPECT_EQ(strategy_tiling_problem(applied), "");
  }
}

// Where leaf-first kept its per-block codes, each block's code is one more
// candidate of the 64-pixel check; without them it tries none.
TEST(ReconCheck, LargeTransformTriesTheLeafFirstCodes) {
  AcStrategyMap map(8, 8);
  set_block_strategy(map, 0, 0, 14);
  TablePricer pricer;
  pricer.table = {{{14, 0, 0}, 20.0f}, {{4, 0, 0}, 4.0f},  {{4, 4, 0}, 4.0f},  {{4, 0, 4}, 4.0f},
                  {{3, 4, 4}, 1.0f},   {{3, 6, 4}, 1.0f},  {{3, 4, 6}, 1.0f},  {{0, 6, 6}, 0.2f},
                  {{0, 7, 6}, 0.2f},   {{0, 6, 7}, 0.2f},  {{0, 7, 7}, 0.2f},  {{17, 7, 7}, 0.05f}};
  std::vector<uint8_t> hints(64, 0);
  hints[7 * 8 + 7] = 17;
  hints[6 * 8 + 6] = 3;  // not a one-block code: no candidate
  for (const bool with_hints : {false, true}) {
    SCOPED_TRACE(with_hints ? "with the leaf-first codes" : "without them");
    Recon64Params params;
    if (with_hints) params.cell_hints = &hints;
    LayoutDecision d;
    ASSERT_TRUE(check_large_transform(map, pricer, params, 14, 0, 0, d));
    EXPECT_EQ(d.grid[63], with_hints ? 17 : 0);
    EXPECT_EQ(d.grid[54], 0);
  }
}

TEST(ReconCheck, LargeTransformBelowEveryBoundPricesNothing) {
  AcStrategyMap map(8, 8);
  set_block_strategy(map, 0, 0, 14);
  TablePricer pricer;
  pricer.otherwise = 0.0f;  // would win everywhere if priced
  pricer.table[{14, 0, 0}] = 0.05f;
  Recon64Params params;
  LayoutDecision d;
  uint64_t evaluated = 99;
  EXPECT_FALSE(check_large_transform(map, pricer, params, 14, 0, 0, d, &evaluated));
  EXPECT_EQ(evaluated, 0u);
  EXPECT_EQ(pricer.calls, 1u);  // the transform itself
}

// ---------------------------------------------------------------------------
// The gradient weights of 8x16 / 16x8 pairs

// 32 x 32 pixels: an edge (luma `low` left of x = 4 + 16k, `high` right of
// it) or fine noise around `high`; X 0 and B equal to luma (no chroma)
// unless `chroma`.
Image3 bias_image(bool edge, float low, float high, bool chroma) {
  Image3 img = image3_new(32, 32);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-0.2f, 0.2f);
  for (uint64_t y = 0; y < 32; ++y) {
    for (uint64_t x = 0; x < 32; ++x) {
      const float v = edge ? ((x % 16) < 4 ? low : high) : high + u(rng);
      img.plane(0).row_f32(y)[x] = chroma ? 0.2f : 0.0f;
      img.plane(1).row_f32(y)[x] = v;
      img.plane(2).row_f32(y)[x] = v;
    }
  }
  return img;
}

TEST(ElongatedBias, WorkedDistancesAndRectangles) {
  struct Case {
    const char* name;
    uint8_t code;
    float d;
    bool edge, chroma;
    float gradient, masked;
  };
  const std::vector<Case> cases = {
      {"below distance 0.5 nothing", 1, 0.5f, true, false, 0, 0},
      {"edge at 1.0", 1, 1.0f, true, false, 8, 0},
      {"edge at 1.0, wide pair", 2, 1.0f, true, false, 8, 0},
      {"texture at 1.0", 1, 1.0f, false, false, 0, 0},
      {"edge at 1.5: the masked term alone", 1, 1.5f, true, false, 0, 96},
      {"edge at 2.5", 2, 2.5f, true, false, 0, 96},
      {"edge at 2.5 with chroma", 2, 2.5f, true, true, 0, 0},
      {"texture at 2.5", 2, 2.5f, false, false, 0, 0},
      {"from distance 3.5 nothing", 1, 3.5f, true, false, 0, 0},
      {"other codes nothing", 3, 1.0f, true, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image3 img = bias_image(c.edge, 0.2f, 0.8f, c.chroma);
    const ElongatedBias b = elongated_block_bias(img, c.code, 0, 0, c.d);
    EXPECT_FLOAT_EQ(b.gradient, c.gradient);
    EXPECT_FLOAT_EQ(b.masked, c.masked);
  }
  // A dark edge (mean luma below 0.45) keeps the masked term off.
  const Image3 dark = bias_image(true, 0.0f, 0.3f, false);
  EXPECT_FLOAT_EQ(elongated_block_bias(dark, 1, 0, 0, 1.5f).masked, 0.0f);
}

// With the weights on, the measure counts the error gradients: never
// cheaper than without.
TEST(ElongatedBias, WeightsRaiseTheReconstructionCost) {
  EncoderOptions o = encoder_options_default();
  std::unique_ptr<LossySettings> settings = build_lossy_settings(o, 256 * 256, 1.0f);
  const Image3 img = bias_image(true, 0.2f, 0.8f, false);
  StrategyScratch scratch;
  InflatedCostScratch cs;
  const CflFactors cfl{};
  const float plain = reconstruction_candidate_cost(*settings, scratch, cs, 1, img, 0, 0, 2.0f, 1.0f, 1.0f, cfl).cost;
  const float weighted =
      reconstruction_candidate_cost(*settings, scratch, cs, 1, img, 0, 0, 2.0f, 1.0f, 1.0f, cfl, 0.0f, 8.0f, 96.0f)
          .cost;
  EXPECT_GT(weighted, plain);
}

// ---------------------------------------------------------------------------
// Over real images

using test_pictures::textured_image;

// Saturated red against saturated blue across a diagonal, with a little
// texture, as XYB planes; `grey` keeps the same luminance without colour.
Image3 colour_edge_image(uint64_t w, uint64_t h, bool grey) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-0.03f, 0.03f);
  std::vector<float> r(w), g(w), b(w);
  Image3 img = image3_new(w, h);
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      const bool red = (x + 2 * y) % 40 < 20;
      const float t = u(rng);
      r[x] = (red ? 0.8f : 0.04f) + t;
      g[x] = 0.05f + t;
      b[x] = (red ? 0.03f : 0.9f) + t;
      if (grey) r[x] = g[x] = b[x] = 0.2627f * r[x] + 0.678f * g[x] + 0.0593f * b[x];
    }
    xyb_opsin_rows(choose_xyb_kernel(), default_opsin_matrices().forward.data(), r, g, b,
                   std::span<float>(img.plane(0).row_f32(y), w), std::span<float>(img.plane(1).row_f32(y), w),
                   std::span<float>(img.plane(2).row_f32(y), w), w);
  }
  return img;
}

// The colour-edge weight: off without the alternate matrix set, then rising
// from distance 0.35 to its full 800 at 0.75.
TEST(ColourEdgeCost, WeightFollowsTheSwitchAndTheDistance) {
  const std::tuple<float, bool, float> cases[] = {
      {1.0f, false, 0.0f}, {0.2f, true, 0.0f},   {0.35f, true, 0.0f},
      {0.55f, true, 400.0f}, {0.75f, true, 800.0f}, {4.0f, true, 800.0f},
  };
  for (const auto& [d, alternate, weight] : cases) {
    EXPECT_NEAR(colour_edge_weight(d, alternate), weight, 1e-3f) << "d=" << d << " alternate " << alternate;
  }
}

// With the weight on, a coarse candidate across a saturated colour edge pays
// for the colour it washes out, the more the heavier the weight; a grey
// picture has no colour to lose and costs the same either way.
TEST(ColourEdgeCost, WeightChargesOnlyColourLost) {
  EncoderOptions o = encoder_options_default();
  std::unique_ptr<LossySettings> settings = build_lossy_settings(o, 256 * 256, 1.0f);
  const CflFactors cfl{};
  InflatedCostScratch cs;
  for (const bool grey : {false, true}) {
    SCOPED_TRACE(grey ? "grey" : "colour");
    const Image3 img = colour_edge_image(64, 64, grey);
    for (const uint8_t code : {0, 4, 5}) {
      SCOPED_TRACE("code " + std::to_string(code));
      float last = 0.0f;
      for (const float w : {0.0f, 400.0f, 800.0f}) {
        StrategyScratch scratch;
        scratch.region_weight = w;
        const float c =
            reconstruction_candidate_cost(*settings, scratch, cs, code, img, 0, 0, 0.5f, 1.0f, 1.0f, cfl).cost;
        ASSERT_TRUE(std::isfinite(c));
        if (w == 0.0f) {
          last = c;
        } else if (grey) {
          EXPECT_EQ(c, last);
        } else {
          EXPECT_GT(c, last);
          last = c;
        }
      }
    }
  }
}

// A finite limit only turns a candidate into +infinity when its luma alone
// already costs more; any candidate it keeps costs exactly what the full
// measure gives, colour-edge term included.
TEST(ReconCost, LimitRejectsOnlyWhatCannotFit) {
  EncoderOptions o = encoder_options_default();
  InflatedCostScratch cs;
  const CflFactors cfl{};
  for (const bool coloured : {false, true}) {
    const Image3 img = coloured ? colour_edge_image(64, 64, false) : textured_image(64, 64, 9);
    StrategyScratch scratch;
    scratch.region_weight = coloured ? 800.0f : 0.0f;
    for (const float d : {1.0f, 3.0f}) {
      std::unique_ptr<LossySettings> settings = build_lossy_settings(o, 256 * 256, d);
      for (const uint8_t code : {0, 1, 3, 4, 22}) {
        for (const float g : {0.0f, 8.0f}) {
          SCOPED_TRACE("code " + std::to_string(code) + " d=" + std::to_string(d) + " g=" + std::to_string(g) +
                       (coloured ? " colour edges" : ""));
          const CandidateCost full = reconstruction_candidate_cost(*settings, scratch, cs, code, img, 8, 8, 1.5f, 1.0f,
                                                                   d, cfl, 2.646574f, g, g);
          ASSERT_TRUE(std::isfinite(full.cost));
          for (const float limit : {full.cost, 1.5f * full.cost, INF}) {
            const CandidateCost kept = reconstruction_candidate_cost(*settings, scratch, cs, code, img, 8, 8, 1.5f,
                                                                     1.0f, d, cfl, 2.646574f, g, g, limit);
            EXPECT_EQ(kept.cost, full.cost);
            EXPECT_EQ(kept.bits, full.bits);
          }
          const CandidateCost cut = reconstruction_candidate_cost(*settings, scratch, cs, code, img, 8, 8, 1.5f, 1.0f,
                                                                  d, cfl, 2.646574f, g, g, 0.0f);
          EXPECT_EQ(cut.cost, INF);
          // Rejection is monotone in the limit: once a limit turns the
          // candidate away, every lower one does (the bounded layout search
          // keeps only the largest such limit per placement).
          bool rejected = false;
          for (float limit = full.cost; limit > 1e-3f * full.cost; limit *= 0.8f) {
            const CandidateCost c = reconstruction_candidate_cost(*settings, scratch, cs, code, img, 8, 8, 1.5f, 1.0f,
                                                                  d, cfl, 2.646574f, g, g, limit);
            if (rejected) {
              EXPECT_EQ(c.cost, INF) << limit;
            } else if (c.cost == INF) {
              rejected = true;
            } else {
              EXPECT_EQ(c.cost, full.cost) << limit;
            }
          }
          EXPECT_TRUE(rejected);
        }
      }
    }
  }
}

// The cost scratch and the strategy scratch's working areas are made without
// being cleared: whatever a fresh one or one left by other blocks holds (here
// every value NaN, then the largest shape's leftovers), every shape at every
// place costs the same to the bit, on the luma-first path, with the
// colour-edge term and kept errors, and with the source statistics kept from
// the value before.
TEST(ReconCost, ScratchContentsNeverReachTheCost) {
  EncoderOptions o = encoder_options_default();
  std::unique_ptr<LossySettings> settings = build_lossy_settings(o, 256 * 256, 1.0f);
  const Image3 img = colour_edge_image(60, 52, false);
  const CflFactors cfl{0.1f, 0.0f, 0.8f};
  struct Place {
    uint64_t x, y;
    float region_weight, limit;
  };
  // Inside, across the right and bottom edges, and with a finite limit (the
  // luma measured first).
  const Place places[] = {{0, 0, 0.0f, INF}, {24, 16, 800.0f, INF}, {40, 32, 800.0f, INF}, {8, 8, 0.0f, 1e9f}};
  constexpr float NAN_VALUE = std::numeric_limits<float>::quiet_NaN();
  const auto poison = [&](StrategyScratch& scratch, InflatedCostScratch& cs) {
    std::fill(scratch.coefficients.begin(), scratch.coefficients.end(), NAN_VALUE);
    std::fill(scratch.block_copy.begin(), scratch.block_copy.end(), NAN_VALUE);
    std::fill(scratch.error.begin(), scratch.error.end(), NAN_VALUE);
    cs.assign(INFLATED_COST_SCRATCH, NAN_VALUE);
  };
  const auto measure = [&](StrategyScratch& scratch, InflatedCostScratch& cs, uint8_t code, const Place& at,
                           ReconstructionDetail* detail) {
    scratch.region_weight = at.region_weight;
    return reconstruction_candidate_cost(*settings, scratch, cs, code, img, at.x, at.y, 1.5f, 1.0f, 1.0f, cfl, 2.0f,
                                         8.0f, 8.0f, at.limit, detail);
  };
  StrategyScratch poisoned_scratch, used_scratch;
  InflatedCostScratch poisoned;
  InflatedCostScratch leftovers;
  for (uint8_t code = 0; code < STRATEGY_COUNT; ++code) {
    if (code >= 19 && code <= 21) continue;
    for (const Place& at : places) {
      SCOPED_TRACE("code " + std::to_string(code) + " at " + std::to_string(at.x) + "," + std::to_string(at.y));
      StrategyScratch fresh_scratch;
      InflatedCostScratch fresh;
      ReconstructionDetail a, b, c;
      a.keep_errors = b.keep_errors = c.keep_errors = at.limit == INF;
      const CandidateCost first = measure(fresh_scratch, fresh, code, at, &a);
      ASSERT_TRUE(std::isfinite(first.cost));
      poison(poisoned_scratch, poisoned);
      const CandidateCost again = measure(poisoned_scratch, poisoned, code, at, &b);
      measure(used_scratch, leftovers, 14, {0, 0, 800.0f, INF}, nullptr);
      const CandidateCost after = measure(used_scratch, leftovers, code, at, &c);
      EXPECT_EQ(std::bit_cast<uint32_t>(again.cost), std::bit_cast<uint32_t>(first.cost));
      EXPECT_EQ(std::bit_cast<uint32_t>(after.cost), std::bit_cast<uint32_t>(first.cost));
      EXPECT_EQ(again.bits, first.bits);
      EXPECT_EQ(after.bits, first.bits);
      for (size_t ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(b.errors[ch], a.errors[ch]) << ch;
        EXPECT_EQ(c.errors[ch], a.errors[ch]) << ch;
      }
      // The estimated cost on the same scratches.
      poison(poisoned_scratch, poisoned);
      const CandidateCost estimate =
          block_strategy_cost_with_overhead(*settings, fresh_scratch, code, img, at.x, at.y, 1.5f, 1.0f, 2.0f, 1.0f, cfl);
      const CandidateCost estimate_again = block_strategy_cost_with_overhead(*settings, poisoned_scratch, code, img,
                                                                             at.x, at.y, 1.5f, 1.0f, 2.0f, 1.0f, cfl);
      ASSERT_TRUE(std::isfinite(estimate.cost));
      EXPECT_EQ(std::bit_cast<uint32_t>(estimate_again.cost), std::bit_cast<uint32_t>(estimate.cost));
      EXPECT_EQ(estimate_again.bits, estimate.bits);
      if (at.limit != INF) continue;
      // Several quantiser values over one transform: the later ones take the
      // source statistics the first left in the scratch.
      const std::array<float, 3> qacs = {1.5f, 1.2f, 0.9f};
      std::array<CandidateCost, 3> plain{}, reused{};
      StrategyScratch scratch;
      scratch.region_weight = at.region_weight;
      InflatedCostScratch fresh_many;
      reconstruction_candidate_costs(*settings, scratch, fresh_many, code, img, at.x, at.y, qacs, 1.0f, 1.0f, cfl,
                                     plain);
      poison(poisoned_scratch, poisoned);
      poisoned_scratch.region_weight = at.region_weight;
      reconstruction_candidate_costs(*settings, poisoned_scratch, poisoned, code, img, at.x, at.y, qacs, 1.0f, 1.0f,
                                     cfl, reused);
      for (size_t k = 0; k < qacs.size(); ++k) {
        ASSERT_TRUE(std::isfinite(plain[k].cost)) << k;
        EXPECT_EQ(std::bit_cast<uint32_t>(reused[k].cost), std::bit_cast<uint32_t>(plain[k].cost)) << k;
        EXPECT_EQ(reused[k].bits, plain[k].bits) << k;
      }
    }
  }
}

// A channel whose quantisation error is zero everywhere (flat areas, the
// empty chroma of grey pictures) is priced without being rebuilt, and must
// cost to the bit what rebuilding and measuring it gives. Kept pixel errors
// rebuild every channel, so the measure that keeps them is the plain one.
// Flat and grey pictures (every channel or only the chroma without error),
// flat luma under busy chroma (only the luma without error), busy texture;
// inside and across the edges, with and without the gradient terms, and on
// the luma-first path under a limit that keeps the candidate.
TEST(ReconCost, ChannelsWithoutErrorCostWhatTheirRebuildGives) {
  EncoderOptions o = encoder_options_default();
  std::unique_ptr<LossySettings> settings = build_lossy_settings(o, 256 * 256, 1.0f);
  const Image3 busy = textured_image(72, 68, 5);
  const auto picture = [&](bool flat_luma, bool flat_chroma) {
    Image3 img = textured_image(72, 68, 5);
    for (size_t c = 0; c < 3; ++c) {
      if (c == 1 ? !flat_luma : !flat_chroma) continue;
      for (uint64_t y = 0; y < 68; ++y) std::fill_n(img.plane(c).row_f32(y), 72, c == 1 ? 0.4f : 0.0f);
    }
    return img;
  };
  const Image3 flat = picture(true, true), grey = picture(false, true), flat_luma = picture(true, false);
  // Grey bands along one axis: in the large shapes the error sits past the
  // first rows or columns of coefficients.
  const auto bands = [&](bool along_x) {
    Image3 img = picture(true, true);
    for (uint64_t y = 0; y < 68; ++y) {
      for (uint64_t x = 0; x < 72; ++x) img.plane(1).row_f32(y)[x] = 0.4f + 0.2f * std::sin(0.9f * (along_x ? x : y));
    }
    return img;
  };
  const Image3 rows = bands(false), columns = bands(true);
  struct Case {
    const Image3* img;
    const char* name;
    bool luma_without_error, chroma_without_error;
    CflFactors cfl;  // grey: none, so that the luma's error stays out of the chroma
  };
  const CflFactors some{0.1f, 0.0f, 0.8f}, none{0.0f, 0.0f, 0.0f};
  const Case cases[] = {{&flat, "flat", true, true, some},
                        {&grey, "grey", false, true, none},
                        {&flat_luma, "flat luma", true, false, some},
                        {&busy, "busy", false, false, some},
                        {&rows, "rows", false, true, none},
                        {&columns, "columns", false, true, none}};
  StrategyScratch scratch;
  InflatedCostScratch cs;
  for (const Case& k : cases) {
    for (const uint8_t code : {0, 3, 4, 5, 9, 22, 14}) {
      for (const std::pair<uint64_t, uint64_t>& at : {std::pair<uint64_t, uint64_t>{8, 0}, {56, 48}}) {
        const uint64_t x = at.first, y = at.second;
        for (const float g : {0.0f, 8.0f}) {
          SCOPED_TRACE(std::string(k.name) + " code " + std::to_string(code) + " at " + std::to_string(x) + "," +
                       std::to_string(y) + " g=" + std::to_string(g));
          const auto measure = [&](float limit, ReconstructionDetail* detail) {
            return reconstruction_candidate_cost(*settings, scratch, cs, code, *k.img, x, y, 1.5f, 1.0f, 1.0f, k.cfl,
                                                 2.0f, g, g, limit, detail);
          };
          ReconstructionDetail rebuilt, skipped;
          rebuilt.keep_errors = true;
          const CandidateCost plain = measure(INF, &rebuilt);
          ASSERT_TRUE(std::isfinite(plain.cost));
          // The case is the one it is meant to be: channels without error
          // where the picture is flat, with error where it is busy.
          const auto zero = [](const std::vector<float>& e) {
            return std::all_of(e.begin(), e.end(), [](float v) { return v == 0.0f; });
          };
          ASSERT_EQ(zero(rebuilt.errors[1]), k.luma_without_error);
          ASSERT_EQ(zero(rebuilt.errors[0]) && zero(rebuilt.errors[2]), k.chroma_without_error);
          const CandidateCost fast = measure(INF, &skipped);
          EXPECT_EQ(std::bit_cast<uint32_t>(fast.cost), std::bit_cast<uint32_t>(plain.cost));
          EXPECT_EQ(std::bit_cast<uint32_t>(skipped.distortion), std::bit_cast<uint32_t>(rebuilt.distortion));
          EXPECT_EQ(fast.bits, plain.bits);
          const CandidateCost limited = measure(plain.cost, nullptr);
          EXPECT_EQ(std::bit_cast<uint32_t>(limited.cost), std::bit_cast<uint32_t>(plain.cost));
          EXPECT_EQ(limited.bits, plain.bits);
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Pair variants: an 8x16 pair coded as two blocks of their own choice

// d = 1: a bit costs 0.08086717 here. Every cost below is distortion alone
// (bits 0), so a cost' is distortion + 0.214 (+ 0.647 for a non-DCT block).
PairVariantInputs pair_inputs() {
  PairVariantInputs in;
  in.distance = 1.0f;
  in.w = 1;
  in.h = 2;
  const auto cost = [](float distortion, float region = 0.0f) { return MeasuredCost{0.0f, distortion, 0.0f, region}; };
  in.current = cost(14.0f, 4.0f);
  in.current_seams = {0.1f, 0.05f};
  in.tiling = {{0, 0, 1, 1, 0.0f}, {0, 1, 1, 1, 0.0f}};
  in.tiling_cost = {cost(5.5f, 2.0f), cost(5.5f, 2.0f)};
  in.blocks[0] = {cost(5.5f, 2.0f), cost(4.0f, 0.5f), cost(6.0f, 2.0f)};
  in.blocks[1] = {cost(5.5f, 2.0f), cost(6.0f, 2.0f), cost(6.0f, 2.0f)};
  return in;
}

TEST(ReconCheck, PairVariantChoice) {
  struct Case {
    const char* name;
    std::function<void(PairVariantInputs&)> change;
    std::map<uint32_t, MosaicSeamCost> seams;  // by combination; others (1, 1)
    bool taken;
    std::array<uint8_t, 2> choice;
  };
  const std::map<uint32_t, MosaicSeamCost> lower = {{0, {0.2f, 0.1f}}, {1, {0.005f, 0.002f}}};
  const std::vector<Case> cases = {
      {"an identity block lowers both seam measures", [](PairVariantInputs&) {}, lower, true, {1, 0}},
      {"a seam maximum as high as the pair's", [](PairVariantInputs&) {}, {{0, {0.2f, 0.1f}}, {1, {0.005f, 0.05f}}},
       false, {}},
      {"replacements switched off", [](PairVariantInputs& in) { in.replace_factor = 0.0f; }, lower, false, {}},
      // 40 more bits leave the combination more than 8 bits per changed
      // block above the plain blocks: its seams are never measured.
      {"too many bits", [](PairVariantInputs& in) { in.blocks[0][1].bits = 40.0f; }, lower, false, {}},
      // The tiling (here one cheap 8x16 over the area) must lose as well.
      {"a cheaper tiling",
       [](PairVariantInputs& in) {
         in.tiling.push_back({0, 0, 1, 2, 0.0f});
         in.tiling_cost.push_back({0.0f, 9.0f, 0.0f, 0.0f});
       },
       lower, false, {}},
      // Seams that rise a little, but the colour-edge error falls by more:
      // strict mode only.
      {"seams rise without strict mode",
       [](PairVariantInputs& in) { in.current_seams = {0.01f, 0.005f}; },
       {{0, {0.2f, 0.1f}}, {1, {0.012f, 0.006f}}}, false, {}},
      {"strict mode weighs the colour-edge error saved",
       [](PairVariantInputs& in) {
         in.current_seams = {0.01f, 0.005f};
         in.strict = true;
       },
       {{0, {0.2f, 0.1f}}, {1, {0.012f, 0.006f}}}, true, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairVariantInputs in = pair_inputs();
    c.change(in);
    std::vector<uint32_t> measured;
    const auto seams = [&](uint32_t k) {
      measured.push_back(k);
      const auto it = c.seams.find(k);
      return it == c.seams.end() ? MosaicSeamCost{1.0f, 1.0f} : it->second;
    };
    const std::optional<PairVariant> v = pair_variant_test(in, seams);
    ASSERT_EQ(v.has_value(), c.taken);
    if (c.taken) {
      EXPECT_EQ(v->choice, c.choice);
      EXPECT_GT(v->gain, 0.0f);
    }
    if (std::string(c.name) == "too many bits") {
      EXPECT_EQ(std::count(measured.begin(), measured.end(), 1u), 0);
    }
  }
}

TEST(ReconCheck, PairsComeBackWhenTheirSideInformationSavesMore) {
  // Two 8x16 pairs of a 16 x 16-block group were coded as two blocks each
  // (8x8 DCT over identity, identity over 2x2) with their own bytes.
  const CflMaps cfl = new_cfl_maps(16, 16);
  auto scratch = worker_scratch_new(false);
  for (const float gain : {0.01f, 1e6f}) {
    SCOPED_TRACE(gain);
    AcStrategyMap map(16, 16);
    QuantField field(16, 16, 9);
    std::vector<RegionDecision> decisions(2);
    decisions[0] = {{0, 0, 0, 0, 17}, 2, 4, 1, 2, gain / 2, 1, 11};
    decisions[1] = {{17, 0, 0, 0, 18}, 7, 10, 1, 2, gain / 2, 1, 12};
    for (const RegionDecision& r : decisions) {
      set_block_strategy(map, r.x, r.y, r.grid[0]);
      set_block_strategy(map, r.x, r.y + 1, r.grid[4]);
      field.at(r.x, r.y + 1) = 13;
    }
    const AcStrategyMap two_blocks = map;
    const QuantField two_block_bytes = field;
    restore_region_pairs(decisions, cfl, 1.0f, *scratch, field, map);
    EXPECT_EQ(strategy_tiling_problem(map), "");
    if (gain < 1.0f) {
      for (const RegionDecision& r : decisions) {
        EXPECT_EQ(map.code_at(r.x, r.y), 1);
        EXPECT_TRUE(map.is_first(r.x, r.y));
        EXPECT_EQ(field.at(r.x, r.y), r.quant);
        EXPECT_EQ(field.at(r.x, r.y + 1), r.quant);
      }
    } else {
      EXPECT_EQ(map.data, two_blocks.data);
      EXPECT_EQ(field.data, two_block_bytes.data);
    }
  }
}

// A later pass took the blocks of one decided pair into a 16x16: that pair
// is left alone (putting it back would cut the 16x16), the other comes back.
TEST(ReconCheck, PairsTakenIntoALaterTransformStayAsTheyAre) {
  const CflMaps cfl = new_cfl_maps(16, 16);
  auto scratch = worker_scratch_new(false);
  AcStrategyMap map(16, 16);
  QuantField field(16, 16, 9);
  std::vector<RegionDecision> decisions(2);
  decisions[0] = {{0, 0, 0, 0, 17}, 2, 4, 1, 2, 0.0f, 1, 11};
  decisions[1] = {{17, 0, 0, 0, 18}, 7, 10, 1, 2, 0.0f, 1, 12};
  set_block_strategy(map, 2, 4, 3);  // 16x16 over the first pair's blocks
  set_block_strategy(map, 7, 10, 17);
  set_block_strategy(map, 7, 11, 18);
  ASSERT_EQ(strategy_tiling_problem(map), "");
  restore_region_pairs(decisions, cfl, 1.0f, *scratch, field, map);
  EXPECT_EQ(strategy_tiling_problem(map), "");
  EXPECT_EQ(map.code_at(2, 4), 3);
  EXPECT_TRUE(map.is_first(2, 4));
  EXPECT_EQ(field.at(2, 4), 9);
  EXPECT_EQ(map.code_at(7, 10), 1);
  EXPECT_TRUE(map.is_first(7, 10));
  EXPECT_EQ(field.at(7, 11), 12);
}

// The identity and 2x2 blocks of a group go back to the codes they replaced
// unless their gain is strictly above the side-information bits that saves
// times the rate factor; the blocks of a decided pair are left alone.
TEST(ReconCheck, IdentityAnd2x2StayOnlyWhenTheirGainPaysForTheirSignalling) {
  const CflMaps cfl = new_cfl_maps(16, 16);
  auto scratch = worker_scratch_new(false);
  AcStrategyMap start(16, 16);
  const QuantField field(16, 16, 7);
  set_block_strategy(start, 3, 2, 17);
  set_block_strategy(start, 9, 5, 18);
  set_block_strategy(start, 4, 12, 17);
  set_block_strategy(start, 15, 15, 18);  // past the end of the fallback list
  // A pair coded as two blocks: outside the replacement.
  RegionDecision pair{{17, 0, 0, 0, 18}, 12, 8, 1, 2, 0.0f, 1, 7};
  set_block_strategy(start, 12, 8, 17);
  set_block_strategy(start, 12, 9, 18);
  std::vector<uint8_t> fallback(16 * 15, 0);
  fallback[2 * 16 + 3] = 5;
  fallback[8 * 16 + 12] = 6;
  fallback[9 * 16 + 12] = 7;

  AcStrategyMap replaced = start;
  for (const auto& [x, y, code] : {std::tuple{3, 2, 5}, {9, 5, 0}, {4, 12, 0}, {15, 15, 0}}) {
    set_block_strategy(replaced, x, y, code);
  }
  const auto bits = [&](const AcStrategyMap& map) {
    DcGroupAnalysis group;
    group.strategy = map;
    group.quant_field = field.data;
    group.quant_stride = field.xsize;
    group.ytox = {cfl.ytox.data, cfl.ytox.xsize, cfl.ytox.ysize};
    group.ytob = {cfl.ytob.data, cfl.ytob.xsize, cfl.ytob.ysize};
    return estimate_metadata_bits(group, 2.0f, *scratch);
  };
  const uint64_t before = bits(start), after = bits(replaced);
  ASSERT_GT(before, after);
  const float threshold = static_cast<float>(before - after) * STRATEGY_RATE_LAMBDA;
  const struct {
    float gain;
    bool kept;
  } cases[] = {{0.0f, false}, {threshold, false}, {std::nextafter(threshold, 1e9f), true},
               {std::numeric_limits<float>::quiet_NaN(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gain);
    AcStrategyMap map = start;
    keep_or_replace_small_transforms({pair}, fallback, c.gain, cfl, 2.0f, *scratch, field, map);
    EXPECT_EQ(strategy_tiling_problem(map), "");
    EXPECT_EQ(map.data, c.kept ? start.data : replaced.data);
  }
}

// Hard-edged stripes under a map of 8x16 pairs: with the tier's pair
// variants some pairs are coded as two blocks of their own, each such pair
// is one of the band's decisions with the same codes, and the map stays a
// tiling.
TEST(ReconCheck, PairVariantsOnHardEdges) {
  EncoderOptions o = encoder_options_default();
  o.speed_tier = SpeedTier::Medium;
  o.num_threads = 1;
  const float d = 1.0f;
  std::unique_ptr<LossySettings> settings = build_lossy_settings(o, 256 * 256, d);
  const uint64_t bw = 8, bh = 8;
  Image3 img = image3_new(8 * bw, 8 * bh);
  for (uint64_t y = 0; y < 8 * bh; ++y) {
    for (uint64_t x = 0; x < 8 * bw; ++x) {
      const bool dark = (x + 3 * y) % 13 < 3 || (y % 16 == 7 && x % 8 < 5);
      for (size_t c = 0; c < 3; ++c) img.plane(c).row_f32(y)[x] = c == 1 ? (dark ? 0.05f : 0.8f) : 0.01f;
    }
  }
  QuantField field(bw, bh, 16);
  const CflMaps cfl = new_cfl_maps(bw, bh);
  LeafFirstParams p;
  p.settings = settings.get();
  p.image = &img;
  p.cfl = &cfl;
  p.distance = d;
  p.quant_scale = 0.05f;
  p.quant_field = &field;
  AcStrategyMap map(bw, bh);
  for (uint64_t y = 0; y < bh; y += 2) {
    for (uint64_t x = 0; x < bw; ++x) set_block_strategy(map, x, y, 1);
  }
  ReconBand band;
  // Tiers without the variants never code a pair as two blocks.
  recon_check_band(p, map, 0, bh, {}, false, band);
  EXPECT_TRUE(band.regions.empty());
  Recon64Params tier;
  tier.pair_variants = true;
  recon_check_band(p, map, 0, bh, {}, false, band, tier);
  EXPECT_FALSE(band.regions.empty());
  for (const RegionDecision& r : band.regions) {
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(map.code_at(r.x, r.y), 1);
    EXPECT_EQ(r.quant, 16);
    const auto same = [&](const LayoutDecision& dec) {
      return dec.x == r.x && dec.y == r.y && dec.grid[0] == r.grid[0] && dec.grid[8] == r.grid[4];
    };
    EXPECT_TRUE(std::any_of(band.decisions.begin(), band.decisions.end(), same));
    EXPECT_TRUE(r.grid[0] == 0 || r.grid[0] == 17 || r.grid[0] == 18);
    EXPECT_TRUE(r.grid[4] == 0 || r.grid[4] == 17 || r.grid[4] == 18);
    EXPECT_GT(r.gain, 0.0f);
  }
  for (const LayoutDecision& dec : band.decisions) {
    for (uint64_t y = 0; y < dec.h; ++y) {
      for (uint64_t x = 0; x < dec.w; ++x) {
        if (dec.grid[y * 8 + x] != 255) set_block_strategy(map, dec.x + x, dec.y + y, dec.grid[y * 8 + x]);
      }
    }
  }
  EXPECT_EQ(strategy_tiling_problem(map), "");
}

// The blocks a replacement left as 8x8 DCTs may take 8x8-class shapes of
// their own; the cells a replacement gave another shape, the pairs coded as
// two blocks, the 64-pixel replacements and the blocks no decision touched
// stay as they are. Each band's decisions are refined with its own state.
TEST(ReconCheck, RefinementTouchesOnlyTheBlocksAReplacementLeftAsDct) {
  EncoderOptions o = encoder_options_default();
  o.speed_tier = SpeedTier::ExtraSlow;
  o.num_threads = 1;
  const float d = 1.0f;
  std::unique_ptr<LossySettings> settings = build_lossy_settings(o, 128 * 128, d);
  const uint64_t bw = 16, bh = 16;
  // A bright corner in every block: the 8x8-class shapes code it better
  // than an 8x8 DCT wherever they are tried.
  Image3 img = image3_new(8 * bw, 8 * bh);
  for (uint64_t y = 0; y < 8 * bh; ++y) {
    for (uint64_t x = 0; x < 8 * bw; ++x) {
      img.plane(0).row_f32(y)[x] = 0.01f;
      img.plane(1).row_f32(y)[x] = x % 8 < 3 && y % 8 < 3 ? 0.8f : 0.2f;
      img.plane(2).row_f32(y)[x] = 0.2f;
    }
  }
  QuantField field(bw, bh, 6);
  const CflMaps cfl = new_cfl_maps(bw, bh);
  LeafFirstParams p;
  p.settings = settings.get();
  p.image = &img;
  p.cfl = &cfl;
  p.distance = d;
  p.quant_scale = 0.08f;
  p.quant_field = &field;
  p.pair_flag = true;
  p.square_shortlist = true;
  // As the map stands after the check: a 32x32 at (0, 0) replaced by a
  // 16x16 and twelve 8x8 blocks (band 0); an 8x16 at (6, 0) coded as two
  // blocks of their own (band 0); a 64x64 at (8, 8) replaced by 8x8 blocks
  // (band 1); everything else untouched 8x8 DCT.
  AcStrategyMap map(bw, bh);
  set_block_strategy(map, 0, 0, 3);
  std::vector<ReconBand> recon(2);
  LayoutDecision square;
  square.grid.fill(255);
  square.w = square.h = 4;
  for (uint64_t y = 0; y < 4; ++y) {
    for (uint64_t x = 0; x < 4; ++x) square.grid[y * 8 + x] = x < 2 && y < 2 ? 255 : 0;
  }
  square.grid[0] = 3;
  LayoutDecision pair;
  pair.grid.fill(255);
  pair.grid[0] = pair.grid[8] = 0;
  pair.x = 6;
  pair.w = 1;
  pair.h = 2;
  RegionDecision variant{{0, 0, 0, 0, 0}, 6, 0, 1, 2, 1.0f, 1, 6};
  recon[0].decisions = {square, pair};
  recon[0].regions = {variant};
  LayoutDecision large;
  large.grid.fill(0);
  large.x = large.y = 8;
  large.w = large.h = 8;
  recon[1].decisions = {large};
  std::vector<SelectionBand> states(2);
  const AcStrategyMap before = map;
  std::vector<float> small_gain(bw * bh, 0.0f);
  std::vector<uint8_t> fallback(bw * bh, 0);
  const float total = refine_checked_blocks(p, states, recon, map, small_gain, fallback);
  EXPECT_EQ(strategy_tiling_problem(map), "");
  float summed = 0.0f;
  uint64_t changed = 0;
  for (uint64_t y = 0; y < bh; ++y) {
    for (uint64_t x = 0; x < bw; ++x) {
      const size_t i = y * bw + x;
      if (map.data[i] == before.data[i]) {
        EXPECT_EQ(small_gain[i], 0.0f) << x << "," << y;
        EXPECT_EQ(fallback[i], 0) << x << "," << y;
        continue;
      }
      ++changed;
      SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
      EXPECT_TRUE(x < 4 && y < 4 && (x >= 2 || y >= 2));
      const uint8_t code = map.code_at(x, y);
      EXPECT_TRUE(map.is_first(x, y));
      EXPECT_TRUE((code >= 5 && code <= 7) || (code >= 10 && code <= 13) || code == 17 || code == 18) << int{code};
      EXPECT_GT(small_gain[i], 0.0f);
      if (code != 17 && code != 18) {
        EXPECT_EQ(fallback[i], 0);
      }
      summed += small_gain[i];
    }
  }
  EXPECT_GT(changed, 0u);
  EXPECT_FLOAT_EQ(total, summed);
  // Without the tracking planes the same blocks change.
  AcStrategyMap again = before;
  std::vector<float> no_gain;
  std::vector<uint8_t> no_fallback;
  EXPECT_EQ(refine_checked_blocks(p, states, recon, again, no_gain, no_fallback), total);
  EXPECT_EQ(again.data, map.data);
}

TEST(ReconCheck, BandDecisionsKeepTheMapATiling) {
  for (SpeedTier tier : {SpeedTier::Fast, SpeedTier::MediumSlow}) {
    for (float d : {1.0f, 3.0f}) {
      SCOPED_TRACE(std::to_string(int(tier)) + " d=" + std::to_string(d));
      EncoderOptions o = encoder_options_default();
      o.speed_tier = tier;
      o.num_threads = 1;
      std::unique_ptr<LossySettings> settings = build_lossy_settings(o, 256 * 256, d);
      const Image3 img = textured_image(136, 120, 5);
      const uint64_t bw = 17, bh = 15;
      QuantField field(bw, bh, 20);
      for (size_t i = 0; i < field.data.size(); ++i) field.data[i] = static_cast<uint8_t>(12 + i % 9);
      const CflMaps cfl = new_cfl_maps(bw, bh);
      LeafFirstParams p;
      p.settings = settings.get();
      p.image = &img;
      p.cfl = &cfl;
      p.distance = d;
      p.quant_scale = 0.05f;
      p.quant_field = &field;
      // Every shape everywhere it fits, so the check sees each kind.
      AcStrategyMap map(bw, bh);
      for (uint64_t y = 0; y + 8 <= bh; y += 8) set_block_strategy(map, 0, y, 14);
      for (uint64_t y = 0; y + 4 <= bh; y += 4) {
        set_block_strategy(map, 8, y, 4);
        set_block_strategy(map, 12, y, 3);
        set_block_strategy(map, 14, y, 1);
      }
      ASSERT_EQ(strategy_tiling_problem(map), "");
      ReconBand band;
      recon_check_band(p, map, 0, bh, {}, true, band);
      EXPECT_FALSE(band.decisions.empty());
      for (const LayoutDecision& dec : band.decisions) {
        EXPECT_TRUE(map.is_first(dec.x, dec.y));
        EXPECT_EQ(strategy_covered_x(map.code_at(dec.x, dec.y)), dec.w);
        EXPECT_EQ(strategy_covered_y(map.code_at(dec.x, dec.y)), dec.h);
        for (uint64_t y = 0; y < dec.h; ++y) {
          for (uint64_t x = 0; x < dec.w; ++x) {
            if (dec.grid[y * 8 + x] != 255) set_block_strategy(map, dec.x + x, dec.y + y, dec.grid[y * 8 + x]);
          }
        }
      }
      EXPECT_EQ(strategy_tiling_problem(map), "");
    }
  }
}

}  // namespace
}  // namespace trovex
