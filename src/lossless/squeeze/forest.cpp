#include "lossless/squeeze/forest.h"

#include "check.h"
#include "lossless/predictor/predictors.h"

namespace trovex {

std::vector<TreeToken> channel_tree_tokens(std::span<const ChannelLeaf> leaves) {
  const size_t n = leaves.size();
  TROVEX_CHECK(n >= 1, "a channel tree has at least one leaf");
  for (const ChannelLeaf& l : leaves) {
    TROVEX_CHECK(l.first <= 13 && l.second >= 1,
                 "a channel leaf has a modular predictor and a multiplier of 1 or more");
  }
  std::vector<TreeToken> tokens;
  tokens.reserve(7 * n);
  if (n == 1) {
    push_leaf_tokens(tokens, leaves[0].first, leaves[0].second);
    return tokens;
  }
  // Breadth first: each split on property 0 at k is followed by its greater
  // child, the leaf of channel k + 1; its other child is the next split.
  for (size_t k = n - 1; k-- > 1;) {
    push_split_tokens(tokens, 0, static_cast<int32_t>(k));
    push_leaf_tokens(tokens, leaves[k + 1].first, leaves[k + 1].second);
  }
  push_split_tokens(tokens, 0, 0);
  push_leaf_tokens(tokens, leaves[1].first, leaves[1].second);
  push_leaf_tokens(tokens, leaves[0].first, leaves[0].second);
  return tokens;
}

}  // namespace trovex
