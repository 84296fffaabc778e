// Rate-distortion optimised quantisation: the candidate levels per position,
// and the trellis's promise, checked against an independent pricing of the
// whole block: its cost (error plus lambda times the token bits) never
// exceeds the plain quantiser's.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "ac_context.h"
#include "coeff_order_select.h"
#include "entropy/builder.h"
#include "quant.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

TEST(RdoqCandidates, WorkedPositions) {
  struct Case {
    float x;
    int32_t q;
    bool leading;
    std::vector<int32_t> expected;
  };
  const Case cases[] = {
      {7.1f, 7, false, {7, 6, 0}},   // a later position only lowers
      {-1.2f, -1, false, {-1, 0}},
      {0.2f, 0, false, {0}},
      {3.1f, 3, true, {3}},          // close to a level above 2.5: kept
      {2.6f, 3, true, {3, 0, 2, 4}},
      {0.55f, 0, true, {0, 1, 2}},   // the dead zone's zero, then round(x) and its neighbours
      {-0.3f, 0, true, {0, -1, 1}},
  };
  for (const Case& c : cases) {
    int32_t out[5];
    const int n = rdoq_candidates(c.x, c.q, c.leading, out);
    EXPECT_EQ(std::vector<int32_t>(out, out + n), c.expected) << c.x;
  }
}

// A block fixture: coefficients whose scaled values spread over a few
// levels, the plain levels (round half away, dead zone 0.6), and the
// trellis inputs. Weights and multiplier 1, distance 1, channel Y: every
// position's distortion weight is 1.
struct Fixture {
  uint32_t covered;
  std::vector<uint32_t> order;
  std::vector<float> coeffs, weights;
  std::vector<int32_t> plain;
};

Fixture make_fixture(uint32_t cx, uint32_t cy, uint32_t seed) {
  Fixture f;
  f.covered = cx * cy;
  f.order = natural_scan_order(cx, cy);
  const size_t n = f.order.size();
  f.coeffs.resize(n);
  f.weights.assign(n, 1.0f);
  f.plain.resize(n);
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  for (size_t k = 0; k < n; ++k) {
    const float spread = 6.0f / (1.0f + 0.15f * float(k) / float(f.covered));
    f.coeffs[f.order[k]] = g(rng) * spread;
  }
  for (size_t i = 0; i < n; ++i) {
    const float x = f.coeffs[i];
    f.plain[i] = std::fabs(x) < 0.6f ? 0 : static_cast<int32_t>(std::lround(x));
  }
  return f;
}

constexpr uint32_t COUNT_CONTEXT = 458;

// A cost table built from the plain tokens of many fixtures, so that prices
// are realistic and differ by context.
TokenCostTable fixture_costs(WorkerScratch& scratch) {
  std::vector<Token> tokens;
  for (uint32_t seed = 0; seed < 60; ++seed) {
    const Fixture f = make_fixture(seed % 3 == 0 ? 2 : 1, 1 + (seed % 3 == 0 ? 1 : 0), seed + 100);
    uint32_t nonzero = 0;
    for (size_t k = f.covered; k < f.order.size(); ++k) nonzero += f.plain[f.order[k]] != 0 ? 1 : 0;
    append_block_ac_tokens(f.plain, BlockTokenContext{f.order, 0, COUNT_CONTEXT, f.covered}, nonzero, tokens);
  }
  const EntropyCode code = build_entropy_code(tokens.data(), tokens.size(), COUNT_CONTEXT + 1, scratch);
  return build_token_cost_table(code);
}

struct Price {
  double distortion = 0.0, bits = 0.0;
};

// Error over the AC positions plus the bits of all the block's tokens.
Price price(const Fixture& f, const std::vector<int32_t>& levels, const TokenCostTable& costs) {
  Price p;
  uint32_t nonzero = 0;
  for (size_t k = f.covered; k < f.order.size(); ++k) {
    const uint32_t pos = f.order[k];
    const double e = f.coeffs[pos] - dequantize_level(levels[pos], 0.92994547f, 0.145f);
    p.distortion += e * e;
    nonzero += levels[pos] != 0 ? 1 : 0;
  }
  p.bits = block_ac_token_cost(levels, BlockTokenContext{f.order, 0, COUNT_CONTEXT, f.covered}, nonzero, costs);
  return p;
}

RdoqBlock block_of(const Fixture& f, float lambda) {
  RdoqBlock b;
  b.order = f.order;
  b.coefficients = f.coeffs;
  b.weights = f.weights;
  b.covered = f.covered;
  b.channel = 1;
  b.bias_one = 0.92994547f;
  b.bias_num = 0.145f;
  b.lambda = lambda;
  b.count_context = COUNT_CONTEXT;
  return b;
}

TEST(RdoqBlock, NeverCostsMoreThanThePlainLevels) {
  auto scratch = make_worker_scratch();
  const TokenCostTable costs = fixture_costs(*scratch);
  RdoqScratch rs;
  int improved = 0;
  const std::pair<uint32_t, uint32_t> shapes[] = {{1, 1}, {2, 1}, {2, 2}};
  for (auto [cx, cy] : shapes) {
    for (float lambda : {0.0f, 0.05f, 0.3f, 2.0f, 1000.0f}) {
      for (uint32_t seed = 0; seed < 6; ++seed) {
        const Fixture f = make_fixture(cx, cy, seed);
        std::vector<int32_t> levels = f.plain;
        rdoq_block(costs, block_of(f, lambda), levels, rs);
        const Price before = price(f, f.plain, costs), after = price(f, levels, costs);
        const double j_before = before.distortion + lambda * before.bits;
        const double j_after = after.distortion + lambda * after.bits;
        EXPECT_LE(j_after, j_before * (1 + 1e-5) + 1e-4) << cx << "x" << cy << " lambda " << lambda;
        if (lambda == 0.0f) {
          EXPECT_LE(after.distortion, before.distortion + 1e-4);
        }
        if (lambda == 1000.0f) {
          EXPECT_LE(after.bits, before.bits + 1e-3);
        }
        improved += j_after < j_before - 1e-3 ? 1 : 0;
        // The lowest frequencies are never touched.
        for (uint32_t k = 0; k < f.covered; ++k) EXPECT_EQ(levels[f.order[k]], f.plain[f.order[k]]);
      }
    }
  }
  EXPECT_GT(improved, 20);  // the trellis does find better levels
}

TEST(RdoqBlock, AllZeroBlockStaysZero) {
  auto scratch = make_worker_scratch();
  const TokenCostTable costs = fixture_costs(*scratch);
  Fixture f = make_fixture(1, 1, 1);
  for (float& c : f.coeffs) c *= 0.01f;
  std::fill(f.plain.begin(), f.plain.end(), 0);
  std::vector<int32_t> levels = f.plain;
  RdoqScratch rs;
  rdoq_block(costs, block_of(f, 0.3f), levels, rs);
  EXPECT_EQ(levels, f.plain);
}

TEST(RdoqBlock, ALoneOneBeforeTheTrailingZerosIsDroppedAtAHighRateWeight) {
  // Plain levels 3 at the first scan positions, then a lone 1 and zeros to
  // the end of the block: at a high rate weight the 1 costs more bits than
  // its error, wherever it lies (late in the window, or its last position).
  auto scratch = make_worker_scratch();
  const TokenCostTable costs = fixture_costs(*scratch);
  RdoqScratch rs;
  for (size_t lone : {21, 40, 62, 63}) {
    Fixture f = make_fixture(1, 1, 3);
    std::fill(f.coeffs.begin(), f.coeffs.end(), 0.0f);
    for (size_t k = 1; k <= 6; ++k) f.coeffs[f.order[k]] = 3.0f;
    f.coeffs[f.order[lone]] = 1.0f;
    for (size_t i = 0; i < f.plain.size(); ++i) f.plain[i] = static_cast<int32_t>(f.coeffs[i]);
    std::vector<int32_t> levels = f.plain;
    rdoq_block(costs, block_of(f, 1000.0f), levels, rs);
    EXPECT_EQ(levels[f.order[lone]], 0) << lone;
    for (size_t k = lone + 1; k < 64; ++k) EXPECT_EQ(levels[f.order[k]], 0) << lone << " " << k;
  }
}

TEST(RdoqBlock, PositionsAfterTheWindowKeepTheirLevels) {
  // A 64x64 transform: the window ends at scan index 64 + 1024.
  auto scratch = make_worker_scratch();
  const TokenCostTable costs = fixture_costs(*scratch);
  Fixture f = make_fixture(8, 8, 9);
  std::vector<int32_t> levels = f.plain;
  RdoqScratch rs;
  rdoq_block(costs, block_of(f, 2.0f), levels, rs);
  bool window_changed = false;
  for (size_t k = 64; k < f.order.size(); ++k) {
    if (k >= 1088) {
      ASSERT_EQ(levels[f.order[k]], f.plain[f.order[k]]) << k;
    } else {
      window_changed |= levels[f.order[k]] != f.plain[f.order[k]];
    }
  }
  EXPECT_TRUE(window_changed);
}

}  // namespace
}  // namespace trovex
