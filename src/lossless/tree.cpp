#include "lossless/tree.h"

#include "check.h"

namespace trovex {

namespace {

constexpr uint32_t CHANNEL_PROPERTY = 0;

}  // namespace

std::vector<TreeToken> fixed_tree_for_kind(std::span<const uint32_t> predictors) {
  const size_t n = predictors.size();
  TROVEX_CHECK(n >= 1, "fixed channel tree needs at least one channel");
  std::vector<TreeToken> tokens;
  tokens.reserve(5 * n + 2 * (n - 1));
  auto leaf = [&](size_t c) { push_leaf_tokens(tokens, predictors[c], 1); };
  auto split = [&](int32_t v) { push_split_tokens(tokens, CHANNEL_PROPERTY, v); };
  switch (n) {
    case 1:
      leaf(0);
      break;
    case 2:
      split(0);
      leaf(1);
      leaf(0);
      break;
    case 3:
      split(1);
      leaf(2);
      split(0);
      leaf(1);
      leaf(0);
      break;
    case 4:
      split(1);
      split(2);
      split(0);
      leaf(3);
      leaf(2);
      leaf(1);
      leaf(0);
      break;
    default:
      // Breadth first, the chain alternates split and the leaf above it.
      for (size_t v = n - 1; v-- > 0;) {
        split(static_cast<int32_t>(v));
        leaf(v + 1);
      }
      leaf(0);
      break;
  }
  return tokens;
}

}  // namespace trovex
