#include "coeff_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "check.h"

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

}  // namespace
}  // namespace trovex
