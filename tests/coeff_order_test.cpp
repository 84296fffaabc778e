#include "coeff_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <span>
#include <vector>

#include "check.h"
#include "dct.h"

namespace trovex {
namespace {

std::vector<uint32_t> identity(size_t n) {
  std::vector<uint32_t> p(n);
  std::iota(p.begin(), p.end(), 0u);
  return p;
}

// Lehmer code by counting, O(n^2).
std::vector<uint32_t> naive_lehmer(const std::vector<uint32_t>& p) {
  std::vector<uint32_t> out(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    uint32_t smaller = 0;
    for (size_t j = 0; j < i; ++j) smaller += p[j] < p[i];
    out[i] = p[i] - smaller;
  }
  return out;
}

// Reads the tokens back the way a decoder does: the count, then the Lehmer
// entries from `skip` on (the entries before skip and after the count being
// 0), then the permutation from the Lehmer code.
std::vector<uint32_t> decode(const std::vector<Token>& tokens, size_t n, size_t skip) {
  EXPECT_EQ(tokens[0].context, permutation_context(static_cast<uint32_t>(n)));
  const size_t count = tokens[0].value;
  EXPECT_EQ(tokens.size(), count + 1);
  std::vector<uint32_t> lehmer(n, 0);
  for (size_t i = skip; i < skip + count; ++i) {
    const Token& t = tokens[1 + i - skip];
    const uint32_t previous = i > skip ? lehmer[i - 1] : 0;
    EXPECT_EQ(t.context, permutation_context(previous));
    lehmer[i] = t.value;
  }
  std::vector<uint32_t> unused = identity(n);
  std::vector<uint32_t> p(n);
  for (size_t i = 0; i < n; ++i) {
    p[i] = unused[lehmer[i]];
    unused.erase(unused.begin() + lehmer[i]);
  }
  return p;
}

TEST(CoeffOrderTest, Contexts) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 0},  {1, 1},  {2, 2},   {3, 2},
                                                 {4, 3},  {7, 3},  {8, 4},   {63, 6},
                                                 {64, 7}, {65, 7}, {16384, 7}, {0xFFFFFFFFu, 7}};
  for (auto [v, ctx] : cases) EXPECT_EQ(permutation_context(v), ctx) << v;
}

TEST(CoeffOrderTest, IdentityGivesOnlyTheSizeToken) {
  for (size_t n : {0, 1, 5, 63, 64, 1000}) {
    std::vector<Token> tokens;
    encode_permutation_lehmer(identity(n), 0, tokens);
    EXPECT_EQ(tokens, (std::vector<Token>{{permutation_context(static_cast<uint32_t>(n)), 0}}))
        << n;
  }
}

TEST(CoeffOrderTest, SmallExample) {
  std::vector<Token> tokens{{9, 9}};  // tokens are appended
  encode_permutation_lehmer(std::vector<uint32_t>{1, 0, 3, 2}, 0, tokens);
  EXPECT_EQ(tokens, (std::vector<Token>{{9, 9}, {3, 3}, {0, 1}, {1, 0}, {0, 1}}));
}

TEST(CoeffOrderTest, SkipBeyondLastNonZeroEntry) {
  // Lehmer (1, 0, 0, 0, 0): the last non-zero entry is before skip.
  std::vector<Token> tokens;
  encode_permutation_lehmer(std::vector<uint32_t>{1, 0, 2, 3, 4}, 3, tokens);
  EXPECT_EQ(tokens, (std::vector<Token>{{3, 0}}));
  tokens.clear();
  encode_permutation_lehmer(std::vector<uint32_t>{0, 1, 2, 4, 3}, 5, tokens);
  EXPECT_EQ(tokens, (std::vector<Token>{{3, 0}}));
}

TEST(CoeffOrderTest, RandomPermutationsRoundTrip) {
  std::mt19937 rng(3);
  for (size_t n : {2, 3, 17, 64, 300, 4096}) {
    for (size_t skip : {size_t{0}, size_t{1}, n / 4, n}) {
      // The first `skip` entries are the smallest values in order, as the
      // decoder assumes for the entries it already knows.
      std::vector<uint32_t> p = identity(n);
      std::shuffle(p.begin() + static_cast<std::ptrdiff_t>(skip), p.end(), rng);
      EXPECT_EQ(lehmer_code(p), naive_lehmer(p));
      std::vector<Token> tokens;
      encode_permutation_lehmer(p, skip, tokens);
      EXPECT_EQ(decode(tokens, n, skip), p) << "n " << n << " skip " << skip;
    }
  }
}

TEST(CoeffOrderTest, InvalidInputIsFatal) {
  std::vector<Token> tokens;
  EXPECT_THROW(encode_permutation_lehmer(std::vector<uint32_t>{0, 3, 1}, 0, tokens), InternalError);
  EXPECT_THROW(encode_permutation_lehmer(identity(3), 4, tokens), InternalError);
}

// Natural orders: the first scan indices the format gives for three shapes.
TEST(NaturalOrder, StartsAsTheFormatsShapesDo) {
  const struct {
    uint8_t code;
    std::vector<uint32_t> start;
  } rows[] = {
      {0, {0, 1, 8, 16, 9, 2, 3, 10, 17, 24}},          // 8x8: the zig-zag
      {2, {0, 1, 16, 2, 3, 17, 32, 18}},                // 16 x 8
      {23, {0, 1, 2, 3, 32, 4, 5, 33, 34, 6}},          // 32 x 8
  };
  for (const auto& row : rows) {
    const std::span<const uint32_t> o = natural_order_for_strategy(row.code);
    ASSERT_GE(o.size(), row.start.size());
    EXPECT_TRUE(std::equal(row.start.begin(), row.start.end(), o.begin())) << "code " << int(row.code);
  }
  // The tall shapes share the wide shape's order; 32 x 8 and 16 x 16 have as
  // many coefficients and different orders.
  EXPECT_TRUE(std::ranges::equal(natural_order_for_strategy(22), natural_order_for_strategy(23)));
  EXPECT_FALSE(std::ranges::equal(natural_order_for_strategy(22), natural_order_for_strategy(3)));
}

TEST(NaturalOrder, EveryShapesOrderIsAPermutationWithItsLowestFrequenciesFirst) {
  for (uint8_t code = 0; code < STRATEGY_COUNT; ++code) {
    SCOPED_TRACE("code " + std::to_string(code));
    const uint32_t bx = strategy_covered_x(code), by = strategy_covered_y(code);
    const uint32_t cx = std::max(bx, by), cy = std::min(bx, by), W = 8 * cx;
    const std::span<const uint32_t> o = natural_order_for_strategy(code);
    ASSERT_EQ(o.size(), strategy_coefficient_count(code));
    std::vector<uint32_t> sorted(o.begin(), o.end());
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, identity(o.size()));
    for (uint32_t y = 0; y < cy; ++y) {
      for (uint32_t x = 0; x < cx; ++x) EXPECT_EQ(o[y * cx + x], y * W + x);
    }
    EXPECT_EQ(o.back(), o.size() - 1);  // the highest frequency last
  }
}

TEST(NaturalOrder, RefusesShapesThatAreNotWidePowersOfTwo) {
  EXPECT_THROW(build_natural_order(1, 2), InternalError);
  EXPECT_THROW(build_natural_order(3, 1), InternalError);
  EXPECT_THROW(strategy_order_group(27), InternalError);
}

}  // namespace
}  // namespace trovex
