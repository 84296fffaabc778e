// Rate-distortion optimised quantisation: the candidate levels per position,
// and the trellis's promise, checked against an independent pricing of the
// whole block: its cost (error plus lambda times the token bits) never
// exceeds the plain quantiser's.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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

// A plain trellis over every count of each position's band, written from the
// rule alone: sources in increasing count, candidates in list order, a slot
// replaced only by a strictly smaller total; the same sums in the same order.
std::vector<int32_t> plain_trellis(const TokenCostTable& costs, const RdoqBlock& b, std::vector<int32_t> levels) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const uint32_t covered = b.covered;
  const uint32_t log2c = static_cast<uint32_t>(__builtin_ctz(covered));
  const size_t n = size_t{64} * covered;
  const size_t ws = covered == 1 ? 1 : covered;
  const size_t we = covered == 1 ? 64 : std::min(n, covered + std::min<size_t>(n, 1024));
  auto context = [&](size_t k, uint32_t z, bool p) {
    return b.coeff_context_base + zero_density_context(static_cast<uint32_t>(k), z, log2c, p);
  };
  uint32_t tail = 0;
  for (size_t k = we; k < n; ++k) tail += levels[b.order[k]] != 0 ? 1 : 0;
  // cost[z][p] after the current position; z up to n.
  std::vector<std::array<float, 2>> later(n + 2, {inf, inf});
  for (int p0 = 0; p0 < 2; ++p0) {
    uint32_t z = tail;
    bool p = p0 != 0;
    float bits = 0.0f;
    for (size_t k = we; k < n && z > 0; ++k) {
      const int32_t v = levels[b.order[k]];
      bits += token_cost_lookup(costs, context(k, z, p), pack_signed_level(v));
      p = v != 0;
      z -= p ? 1 : 0;
    }
    later[tail][p0] = b.lambda * bits;
  }
  const float s = std::clamp(b.distance - 2.0f, 0.0f, 1.0f);
  const float chroma = b.channel == 1 ? 1.0f : 2.0f - std::clamp((b.distance - 2.25f) / 1.75f, 0.0f, 1.0f);
  const size_t span = std::min<size_t>({n - covered, size_t{24} * covered, 64});
  const size_t leading = covered == 1 ? 20 : std::min<size_t>(size_t{24} * covered, 256);
  std::vector<std::vector<std::array<int, 2>>> choice(we - ws, std::vector<std::array<int, 2>>(n + 2, {-1, -1}));
  std::vector<std::vector<int32_t>> cands(we - ws);
  uint32_t plain = 0, low = tail;
  for (size_t k = we; k-- > ws;) {
    const size_t t = k - ws;
    const int32_t q = levels[b.order[k]];
    plain += q != 0 ? 1 : 0;
    low = tail + (plain > 6 ? plain - 6 : 0);
    const uint32_t high = tail + std::min<uint32_t>(static_cast<uint32_t>(we - k), plain + 6);
    const uint32_t pos = b.order[k];
    const float x = b.coefficients[pos] * b.weights[pos] * b.multiplier;
    const float frac = static_cast<float>(std::min(t, span)) / static_cast<float>(std::max<size_t>(span, 1));
    const float w = ((1.0f - frac) * (1.0f - frac) * s + 1.0f) * b.channel_weight * chroma;
    int32_t list[5];
    cands[t].assign(list, list + rdoq_candidates(x, q, t < leading, list));
    std::vector<std::array<float, 2>> current(n + 2, {inf, inf});
    // No count after this position exceeds the tail's plus the positions after it.
    const uint32_t src_max = tail + static_cast<uint32_t>(we - 1 - k);
    for (uint32_t src = 0; src <= src_max; ++src) {
      for (size_t ci = 0; ci < cands[t].size(); ++ci) {
        const int32_t v = cands[t][ci];
        const uint32_t z = src + (v != 0 ? 1 : 0);
        const float base = later[src][v != 0 ? 1 : 0];
        if (z < low || z > high || !(base < inf)) continue;
        const float err = x - dequantize_level(v, b.bias_one, b.bias_num);
        const float factor = b.lambda * (v != 0 && q == 0 ? b.new_nonzero_factor : 1.0f);
        for (int p = 0; p < 2; ++p) {
          const float rate = z == 0 ? 0.0f : factor * token_cost_lookup(costs, context(k, z, p != 0), pack_signed_level(v));
          const float c = base + w * err * err + rate;
          if (c < current[z][p]) {
            current[z][p] = c;
            choice[t][z][p] = static_cast<int>(ci);
          }
        }
      }
    }
    later = std::move(current);
  }
  uint32_t best_z = 0;
  float best = inf;
  for (uint32_t z = 0; z <= n; ++z) {
    const float entry = later[z][uint64_t{z} <= n / 16 ? 1 : 0];
    if (!(entry < inf)) continue;
    const float total = entry + b.lambda * token_cost_lookup(costs, b.count_context, z);
    if (total < best) {
      best = total;
      best_z = z;
    }
  }
  uint32_t z = best_z;
  bool p = uint64_t{z} <= n / 16;
  for (size_t k = ws; k < we; ++k) {
    const int ci = choice[k - ws][z][p ? 1 : 0];
    if (ci < 0) {
      levels[b.order[k]] = -999999;  // the path is broken: fails the comparison
      break;
    }
    const int32_t v = cands[k - ws][static_cast<size_t>(ci)];
    levels[b.order[k]] = v;
    p = v != 0;
    z -= p ? 1 : 0;
  }
  return levels;
}

TEST(RdoqBlock, ChoosesWhatAPlainTrellisOverTheWholeBandChooses) {
  // Random blocks under random quantisers: scaled values from small (many
  // one- and two-candidate positions) to large (token values past the cost
  // rows), every channel, both rate factors, distances on both sides of the
  // weight ramps. Small integer-valued rates at lambda 1 make ties common.
  auto scratch = make_worker_scratch();
  const TokenCostTable costs = fixture_costs(*scratch);
  TokenCostTable integer_costs = costs;
  for (auto& row : integer_costs.small_costs) {
    for (float& c : row) c = std::round(c);
  }
  for (auto& row : integer_costs.token_costs) {
    for (float& c : row) c = std::round(c);
  }
  RdoqScratch rs;
  std::mt19937 rng(47);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  const std::pair<uint32_t, uint32_t> shapes[] = {{1, 1}, {2, 1}, {2, 2}, {4, 2}};
  int changed = 0;
  for (int trial = 0; trial < 48; ++trial) {
    const auto [cx, cy] = shapes[trial % 4];
    Fixture f = make_fixture(cx, cy, 500 + static_cast<uint32_t>(trial));
    for (float& w : f.weights) w = 0.5f + u(rng);
    const float scales[] = {0.15f, 0.6f, 1.5f, 40.0f};
    const float multiplier = scales[(trial / 4) % 4] * (0.8f + 0.4f * u(rng));
    for (size_t i = 0; i < f.plain.size(); ++i) {
      const float x = f.coeffs[i] * f.weights[i] * multiplier;
      f.plain[i] = std::fabs(x) < 0.6f ? 0 : static_cast<int32_t>(std::lround(x));
    }
    const bool ties = trial % 3 == 0;
    RdoqBlock b = block_of(f, ties ? 1.0f : 0.05f + 3.0f * u(rng));
    b.multiplier = multiplier;
    b.channel = static_cast<uint32_t>(trial % 3);
    b.channel_weight = b.channel == 1 ? 1.0f : 0.3f;
    b.distance = 0.5f + 4.0f * u(rng);
    b.new_nonzero_factor = trial % 2 == 0 ? 1.0f : 2.0f;
    const TokenCostTable& table = ties ? integer_costs : costs;
    const std::vector<int32_t> expected = plain_trellis(table, b, f.plain);
    std::vector<int32_t> levels = f.plain;
    rdoq_block(table, b, levels, rs);
    ASSERT_EQ(levels, expected) << "trial " << trial;
    changed += levels != f.plain ? 1 : 0;
  }
  EXPECT_GT(changed, 24);
}

TEST(RdoqBlock, RunsOfZerosAtTheWindowsEndMatchThePlainTrellis) {
  // The zeros past the last nonzero are crossed in one go: windows that end
  // in no run, a short one, or one reaching back to the leading positions,
  // for every block count up to 16, against the plain trellis. The zeros
  // carry small values (each adds its error); values near a half in the
  // leading positions give those a nonzero candidate.
  auto scratch = make_worker_scratch();
  const TokenCostTable costs = fixture_costs(*scratch);
  RdoqScratch rs;
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, float>> values;  // window index (0 = first AC) -> scaled value
    bool last;                                     // a 2 at the window's last position
    float before_run = 0.0f;                       // at the last leading position
  };
  const Case cases[] = {
      {"all zero", {}, false},
      {"last position only", {}, true},
      {"early nonzeros", {{0, 5.0f}, {1, -3.0f}, {2, 1.0f}, {4, 0.45f}}, false},
      {"large values", {{0, 400.0f}, {3, -300.0f}, {5, 2.0f}}, false},
      {"a one past the leading positions", {{0, 2.0f}, {19, 0.48f}, {21, 1.0f}}, false},
      {"nonzeros and the last position", {{0, -7.0f}, {2, 1.0f}}, true},
      {"a run back to the leading positions", {{0, 3.0f}}, false, 0.59f},
      {"and a negative half before it", {{0, 3.0f}}, false, -0.58f},
  };
  const std::pair<uint32_t, uint32_t> shapes[] = {{1, 1}, {2, 1}, {2, 2}, {4, 2}, {4, 4}};
  for (auto [cx, cy] : shapes) {
    for (const Case& c : cases) {
      Fixture f = make_fixture(cx, cy, 77);
      std::mt19937 rng(cx * 10 + cy);
      std::normal_distribution<float> g(0.0f, 0.15f);
      const size_t ws = f.covered == 1 ? 1 : f.covered;
      for (size_t k = 0; k < f.order.size(); ++k) f.coeffs[f.order[k]] = k < f.covered ? 4.0f : g(rng);
      for (auto [i, v] : c.values) f.coeffs[f.order[ws + i]] = v;
      if (c.last) f.coeffs[f.order.back()] = 2.0f;
      const size_t leading = f.covered == 1 ? 20 : std::min<size_t>(size_t{24} * f.covered, 256);
      if (c.before_run != 0.0f) f.coeffs[f.order[ws + leading - 1]] = c.before_run;
      for (size_t i = 0; i < f.plain.size(); ++i) {
        f.plain[i] = std::fabs(f.coeffs[i]) < 0.6f ? 0 : static_cast<int32_t>(std::lround(f.coeffs[i]));
      }
      for (float lambda : {0.01f, 2.0f}) {
        const RdoqBlock b = block_of(f, lambda);
        std::vector<int32_t> levels = f.plain;
        rdoq_block(costs, b, levels, rs);
        ASSERT_EQ(levels, plain_trellis(costs, b, f.plain)) << cx << "x" << cy << " " << c.name << " " << lambda;
      }
    }
  }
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

TEST(RdoqBlock, BlocksWithoutANonzeroMatchThePlainTrellis) {
  // A block whose plain levels are all zero is settled before the search
  // when no other path can come to the zeros' total; wherever one might
  // (values near a half at the leading positions, a count of 0 dearer than
  // the counts above it, a rate weight of 0, whole-number ties) the search
  // decides, as the plain trellis does.
  auto scratch = make_worker_scratch();
  const TokenCostTable costs = fixture_costs(*scratch);
  ASSERT_TRUE(token_costs_nonnegative(costs));
  // The same prices, but the count context on a cluster of its own where a
  // count of 0 costs 20 bits and every other count 1.
  TokenCostTable dear_zero = costs;
  dear_zero.context_map[COUNT_CONTEXT] = static_cast<uint8_t>(dear_zero.configs.size());
  dear_zero.configs.push_back(dear_zero.configs[costs.context_map[COUNT_CONTEXT]]);
  dear_zero.token_costs.push_back(costs.token_costs[costs.context_map[COUNT_CONTEXT]]);
  dear_zero.small_costs.emplace_back();
  dear_zero.small_costs.back().fill(1.0f);
  dear_zero.small_costs.back()[0] = 20.0f;
  // And one where a count of 0 is free and every other count costs 100 bits.
  TokenCostTable dear_count = dear_zero;
  dear_count.small_costs.back().fill(100.0f);
  dear_count.small_costs.back()[0] = 0.0f;
  TokenCostTable integer_costs = costs;
  for (auto& row : integer_costs.small_costs) {
    for (float& c : row) c = std::round(c);
  }
  for (auto& row : integer_costs.token_costs) {
    for (float& c : row) c = std::round(c);
  }
  struct Case {
    const char* name;
    float spread;                                  // of the values at every position
    std::vector<std::pair<size_t, float>> values;  // window index (0 = first AC) -> scaled value
    const TokenCostTable* table;
    float lambda;
    bool kept;  // the trellis keeps the zeros
  };
  const Case cases[] = {
      {"small values", 0.05f, {}, &costs, 0.3f, true},
      {"exact zeros, whole-number prices", 0.0f, {}, &integer_costs, 1.0f, true},
      {"exact zeros, no rate weight", 0.0f, {}, &costs, 0.0f, true},
      {"a half, no rate weight", 0.05f, {{4, 0.56f}}, &costs, 0.0f, false},
      {"just inside a negative half, no rate weight", 0.05f, {{2, -0.49f}}, &costs, 0.0f, false},
      {"halves at the leading positions", 0.05f, {{0, 0.59f}, {3, -0.55f}, {7, 0.52f}}, &costs, 0.01f, false},
      {"a half at a high rate weight", 0.05f, {{2, 0.58f}}, &costs, 50.0f, true},
      {"a dear count of 0", 0.05f, {{1, 0.3f}}, &dear_zero, 1.0f, false},
      // Each half alone gains less than the count costs, the two together more.
      {"two halves, dear counts above 0", 0.05f, {{0, 0.5f}, {5, -0.5f}}, &dear_count, 0.001f, false},
  };
  RdoqScratch rs;
  const std::pair<uint32_t, uint32_t> shapes[] = {{1, 1}, {2, 2}, {4, 2}};
  for (auto [cx, cy] : shapes) {
    for (const Case& c : cases) {
      Fixture f = make_fixture(cx, cy, 31);
      std::mt19937 rng(cx * 10 + cy);
      std::normal_distribution<float> g(0.0f, 1.0f);
      const size_t ws = f.covered == 1 ? 1 : f.covered;
      for (size_t k = 0; k < f.order.size(); ++k) f.coeffs[f.order[k]] = k < f.covered ? 4.0f : c.spread * g(rng);
      for (auto [i, v] : c.values) f.coeffs[f.order[ws + i]] = v;
      for (size_t k = ws; k < f.order.size(); ++k) f.plain[f.order[k]] = 0;
      RdoqBlock b = block_of(f, c.lambda);
      const std::vector<int32_t> expected = plain_trellis(*c.table, b, f.plain);
      EXPECT_EQ(expected == f.plain, c.kept) << cx << "x" << cy << " " << c.name;
      for (bool settle : {false, true}) {
        b.rates_nonnegative = settle;
        std::vector<int32_t> levels = f.plain;
        rdoq_block(*c.table, b, levels, rs);
        ASSERT_EQ(levels, expected) << cx << "x" << cy << " " << c.name << " " << settle;
      }
    }
  }
  // A table with a price below 0 bits is not one the shortcut may rely on.
  TokenCostTable below = costs;
  below.token_costs.back()[5] = -0.5f;
  EXPECT_FALSE(token_costs_nonnegative(below));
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
