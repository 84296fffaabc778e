// Fixed trees: the weighted-predictor error threshold trees, the three-context
// tree with its threshold search, and the breadth-first tokens of hand-built
// trees. The decisive property is agreement: a decoder that reads the tree
// tokens must reach, for every sample, the context the token loops gave it.
#include "lossless/tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <deque>
#include <random>
#include <set>
#include <vector>

#include "check.h"
#include "lossless/predictor/weighted_predictor.h"
#include "ma_tree_model.h"
#include "tree_tokens_reader.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

// Walks a threshold tree (FixedTreeNode) from `root` with the given channel
// and max-error property.
const FixedTreeNode& walk_fixed(const std::vector<FixedTreeNode>& nodes, uint64_t root, int64_t channel,
                                int32_t error) {
  uint64_t i = root;
  while (nodes[i].kind == FixedTreeNode::SPLIT) {
    const int64_t v = nodes[i].property == 0 ? channel : error;
    i = v > nodes[i].split_value ? nodes[i].greater : nodes[i].less_equal;
  }
  return nodes[i];
}

TEST(ThresholdTree, SplitValuesFollowTheTableAndShift) {
  for (const int32_t shift : {0, 8}) {
    std::vector<FixedTreeNode> nodes;
    build_threshold_tree(nodes, shift, 0, 0, 17);
    size_t splits = 0, leaves = 0;
    std::vector<int32_t> values;
    for (const FixedTreeNode& n : nodes) {
      if (n.kind == FixedTreeNode::SPLIT) {
        ++splits;
        EXPECT_EQ(n.property, MA_PROP_WP_MAX_ERROR);
        values.push_back(n.split_value);
      } else {
        ++leaves;
        EXPECT_EQ(n.bucket_first, n.bucket_last);
      }
    }
    EXPECT_EQ(splits, 17u);
    EXPECT_EQ(leaves, 18u);
    std::sort(values.begin(), values.end());
    for (size_t m = 0; m < 17; ++m) EXPECT_EQ(values[m], ((WP_ERROR_THRESHOLDS[m] + 1) << shift) - 1);
  }
  EXPECT_EQ(wp_threshold_split_value(0, 8), 255);
  EXPECT_EQ(wp_threshold_split_value(-3, 8), -513);
  // Beyond the 32-bit property the value saturates.
  EXPECT_EQ(wp_threshold_split_value(500, 24), INT32_MAX);
  EXPECT_EQ(wp_threshold_split_value(-500, 24), INT32_MIN);
  EXPECT_THROW(wp_threshold_split_value(0, -1), InternalError);
  EXPECT_THROW(wp_threshold_split_value(0, 32), InternalError);
}

// The leaf a decoder reaches is the bucket the token loops use, for every
// error value, at small and at saturating shifts.
TEST(ThresholdTree, LeafIsTheTokenLoopsErrorBucket) {
  std::vector<int32_t> errors;
  for (int32_t e = -1200; e <= 1200; ++e) errors.push_back(e);
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; ++i) errors.push_back(static_cast<int32_t>(rng()));
  errors.push_back(INT32_MAX);
  errors.push_back(INT32_MIN + 1);
  for (const int32_t shift : {0, 1, 8, 22, 23, 24, 31}) {
    std::vector<FixedTreeNode> nodes;
    const uint64_t root = build_threshold_tree(nodes, shift, 2, 0, 17);
    for (const int32_t e : errors) {
      const FixedTreeNode& leaf = walk_fixed(nodes, root, 2, e);
      ASSERT_EQ(leaf.bucket_first, wp_error_bucket(e, static_cast<uint32_t>(shift))) << "e " << e << " shift " << shift;
    }
  }
  EXPECT_EQ(wp_error_bucket(0, 0), 8u);
  EXPECT_EQ(wp_error_bucket(1, 0), 9u);
  EXPECT_EQ(wp_error_bucket(501, 0), 17u);
  EXPECT_EQ(wp_error_bucket(-501, 0), 0u);
}

TEST(ThresholdTree, ChannelTreeGivesFlaggedChannelsEighteenLeaves) {
  const std::vector<uint8_t> flags = {1, 0, 1, 1};
  std::vector<FixedTreeNode> nodes;
  const uint64_t root = build_channel_threshold_tree(nodes, 0, flags, 0, 3);
  EXPECT_EQ(nodes[root].kind, FixedTreeNode::SPLIT);
  EXPECT_EQ(nodes[root].property, 0u);
  EXPECT_EQ(nodes[root].split_value, 1);
  size_t leaves = 0;
  for (const FixedTreeNode& n : nodes) leaves += n.kind == FixedTreeNode::LEAF;
  EXPECT_EQ(leaves, 3u * 18 + 1);
  for (int64_t c = 0; c < 4; ++c) {
    for (const int32_t e : {-1000, -4, 0, 2, 9, 600}) {
      const FixedTreeNode& leaf = walk_fixed(nodes, root, c, e);
      EXPECT_EQ(leaf.channel, static_cast<uint64_t>(c));
      if (flags[c] != 0) {
        EXPECT_EQ(leaf.bucket_first, wp_error_bucket(e, 0));
      } else {
        EXPECT_EQ(leaf.bucket_first, 0u);
        EXPECT_EQ(leaf.bucket_last, 17u);
      }
    }
  }
  EXPECT_THROW(build_channel_threshold_tree(nodes, 0, flags, 0, 4), InternalError);
}

// ---------------------------------------------------------------------------
// Three-context tree

TEST(FixedContextTree, TokensAndContextsAgreeForEveryChannel) {
  struct Case {
    uint32_t n;
    bool constant;
  };
  const std::vector<uint32_t> predictors = {6, 5, 6, 1};
  const std::array<int32_t, 4> thresholds = {8, 16, 24, 96};
  for (const Case c : {Case{1, false}, Case{2, false}, Case{3, true}, Case{4, false}, Case{4, true}}) {
    std::vector<TreeToken> tokens;
    const auto tree = build_fixed_context_tree(c.n, predictors, thresholds, c.constant, -7);
    const auto map = emit_tree_tokens_bfs(*tree, tokens);
    const std::vector<DecodedNode> decoded = decode_tree(tokens);
    for (uint32_t ch = 0; ch < c.n; ++ch) {
      const bool is_constant = c.constant && ch == c.n - 1;
      ResidualPlanes lists;
      for (int64_t e : {-200, -97, -96, -25, -24, -17, -9, -8, 0, 8, 9, 16, 17, 24, 25, 96, 97, 500})
        lists.token_values.push_back(3), lists.max_errors.push_back(e);
      const std::vector<Token> tk = channel_context_tokens(lists, ch, thresholds[ch], map);
      ASSERT_EQ(tk.size(), lists.max_errors.size());
      for (size_t i = 0; i < tk.size(); ++i) {
        std::vector<int64_t> props(24, 0);
        props[0] = ch;
        props[15] = lists.max_errors[i];
        const DecodedNode& leaf = walk(decoded, props);
        EXPECT_EQ(leaf.context, tk[i].context) << "n " << c.n << " channel " << ch << " e " << props[15];
        EXPECT_EQ(leaf.value, is_constant ? 0 : static_cast<int32_t>(predictors[ch]));
        EXPECT_EQ(leaf.offset, is_constant ? -7 : 0);
      }
    }
  }
  EXPECT_THROW(build_fixed_context_tree(0, predictors, thresholds, false, 0), InternalError);
  EXPECT_THROW(build_fixed_context_tree(5, std::vector<uint32_t>(5, 5), thresholds, false, 0), InternalError);
}

TEST(FixedContextTree, BreadthFirstTokensOfSmallTrees) {
  // Two channels: S(0) then the subtrees of channels 1 and 0; a constant
  // last channel is one leaf whose three identifiers share a context.
  std::vector<TreeToken> tokens;
  const std::array<int32_t, 4> t = {8, 8, 8, 8};
  const auto map = emit_tree_tokens_bfs(*build_fixed_context_tree(2, std::vector<uint32_t>{5, 6}, t, true, 3), tokens);
  ASSERT_GE(tokens.size(), 2u);
  EXPECT_EQ(tokens[0], TreeToken(1, 1));  // property 0
  EXPECT_EQ(tokens[1], TreeToken(0, 0));  // split value 0
  // The constant leaf (channel 1) is taken first: context 0 for ids 3, 4, 5.
  EXPECT_EQ(map.at(3), 0u);
  EXPECT_EQ(map.at(4), 0u);
  EXPECT_EQ(map.at(5), 0u);
  EXPECT_EQ(map.size(), 6u);
  std::set<uint32_t> channel0 = {map.at(0), map.at(1), map.at(2)};
  EXPECT_EQ(channel0, (std::set<uint32_t>{1, 2, 3}));
  // A leaf met twice keeps the later context.
  BoxedTreeNode root;
  root.kind = BoxedTreeNode::SPLIT;
  root.greater = std::make_unique<BoxedTreeNode>();
  root.less_equal = std::make_unique<BoxedTreeNode>();
  root.greater->identifier = 9;
  root.less_equal->identifier = 9;
  std::vector<TreeToken> t2;
  EXPECT_EQ(emit_tree_tokens_bfs(root, t2).at(9), 1u);
}

TEST(ContextThreshold, SearchPicksTheSeparatingThreshold) {
  WorkerScratch scratch;
  // Errors within +-8: every candidate costs the base cost; the first wins.
  ResidualPlanes flat;
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    flat.token_values.push_back(static_cast<int32_t>(rng() % 20));
    flat.max_errors.push_back(static_cast<int64_t>(rng() % 17) - 8);
  }
  ContextThresholdChoice c = choose_context_threshold(flat, scratch);
  EXPECT_EQ(c.threshold, 8);
  EXPECT_FLOAT_EQ(c.split_cost, c.base_cost);
  // Small values up to |e| = 20, large ones at |e| = 30: only 24 separates.
  ResidualPlanes sep;
  for (int i = 0; i < 3000; ++i) {
    const bool big = i % 3 == 0;
    sep.token_values.push_back(static_cast<int32_t>(big ? 100 + rng() % 50 : rng() % 4));
    const int64_t mag = big ? 30 : static_cast<int64_t>(rng() % 21);
    sep.max_errors.push_back(i % 2 ? mag : -mag);
  }
  c = choose_context_threshold(sep, scratch);
  EXPECT_EQ(c.threshold, 24);
  EXPECT_LT(c.split_cost, c.base_cost);
  // The grouped form sees the same samples split over groups.
  std::vector<std::vector<ResidualPlanes>> groups(2, std::vector<ResidualPlanes>(1));
  for (size_t i = 0; i < sep.token_values.size(); ++i) {
    groups[i % 2][0].token_values.push_back(sep.token_values[i]);
    groups[i % 2][0].max_errors.push_back(sep.max_errors[i]);
  }
  const ContextThresholdChoice g = choose_context_threshold_grouped(groups, 0, scratch);
  EXPECT_EQ(g.threshold, 24);
  EXPECT_FLOAT_EQ(g.base_cost, c.base_cost);
  // No samples: threshold 8 (single list) or 0 (grouped), costs 0.
  c = choose_context_threshold(ResidualPlanes{}, scratch);
  EXPECT_EQ(c.threshold, 8);
  EXPECT_EQ(c.split_cost, 0.0f);
  std::vector<std::vector<ResidualPlanes>> empty(3, std::vector<ResidualPlanes>(1));
  EXPECT_EQ(choose_context_threshold_grouped(empty, 0, scratch).threshold, 0);
  // A huge residual does not demand a huge histogram.
  ResidualPlanes wide = sep;
  wide.token_values[0] = -1;  // zigzag code 2^32 - 1
  EXPECT_NO_THROW(choose_context_threshold(wide, scratch));
}

// Residuals of high bit depth, few distinct values spread up to 60,000, give
// the choice and the very costs of the same samples with those values
// renumbered 0, 1, 2, ... in order (a histogram's bits depend only on its
// counts in value order), grouped or not, and so do values present nearly
// everywhere up to their largest.
TEST(ContextThreshold, WideValuesCostAsTheirRanks) {
  std::mt19937 rng(5);
  for (const uint32_t distinct : {300u, 5500u}) {
    // Distinct values in increasing order, the last one far out when sparse.
    std::vector<int32_t> spread(distinct);
    for (uint32_t r = 0; r < distinct; ++r) {
      spread[r] = static_cast<int32_t>(distinct == 300 ? r * 200 + (r % 7) : r + r / 50);
    }
    ResidualPlanes wide, ranked;
    for (int i = 0; i < 20000; ++i) {
      const bool big = i % 4 == 0;
      const uint32_t r = big ? distinct / 2 + rng() % (distinct / 2) : rng() % (distinct / 8);
      const int64_t mag = big ? 20 + static_cast<int64_t>(rng() % 80) : static_cast<int64_t>(rng() % 40);
      wide.token_values.push_back(spread[r]);
      ranked.token_values.push_back(static_cast<int32_t>(r));
      wide.max_errors.push_back(i % 2 ? mag : -mag);
    }
    // Every rank present, so renumbering keeps the order of the counts.
    for (uint32_t r = 0; r < distinct; ++r) {
      wide.token_values.push_back(spread[r]);
      ranked.token_values.push_back(static_cast<int32_t>(r));
      wide.max_errors.push_back(0);
    }
    ranked.max_errors = wide.max_errors;
    WorkerScratch scratch;
    const ContextThresholdChoice a = choose_context_threshold(wide, scratch);
    const ContextThresholdChoice b = choose_context_threshold(ranked, scratch);
    EXPECT_EQ(a.threshold, b.threshold) << distinct;
    EXPECT_EQ(a.base_cost, b.base_cost) << distinct;
    EXPECT_EQ(a.split_cost, b.split_cost) << distinct;
    EXPECT_LT(a.split_cost, a.base_cost) << distinct;
    std::vector<std::vector<ResidualPlanes>> groups(3, std::vector<ResidualPlanes>(1));
    for (size_t i = 0; i < wide.token_values.size(); ++i) {
      groups[i % 3][0].token_values.push_back(wide.token_values[i]);
      groups[i % 3][0].max_errors.push_back(wide.max_errors[i]);
    }
    const ContextThresholdChoice g = choose_context_threshold_grouped(groups, 0, scratch);
    EXPECT_EQ(g.threshold, a.threshold) << distinct;
    EXPECT_EQ(g.split_cost, a.split_cost) << distinct;
  }
}

}  // namespace
}  // namespace trovex
