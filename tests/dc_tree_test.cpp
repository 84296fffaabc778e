// The DC context tree: the fixed static table, the refinement of static
// leaves and the grown DC subtree, and the context maps, which must give every
// sample the context a decoder reaches by walking the written tree tokens.
#include "dc_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "check.h"
#include "thread_pool.h"
#include "tree_tokens_reader.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

uint16_t bucket_of(int64_t v) { return static_cast<uint16_t>(std::clamp<int64_t>(v + 512, 0, 1023)); }

// The static leaf a sample of the static streams reaches in the fixed table
// (channel, y and W are the properties the static subtree tests).
uint32_t static_leaf_of(int64_t channel, int64_t y, int64_t w) {
  if (channel <= 1) return channel > 0 ? 1 : 2;
  if (channel > 2) return 0;
  if (y > 0) return w > 5 ? (w > 11 ? 3 : 4) : (w > 3 ? 5 : 6);
  return w > 5 ? (w > 11 ? 7 : 8) : (w > 3 ? 9 : 10);
}

// For every channel, y and W of the static streams, the context of the map
// equals the leaf a decoder reaches.
void expect_static_map_matches_tokens(std::span<const TreeToken> tokens, const std::vector<uint8_t>& map,
                                      int64_t static_stream) {
  const std::vector<DecodedNode> decoded = decode_tree(tokens);
  for (int64_t channel = 0; channel < 4; ++channel) {
    for (int64_t y = 0; y < 2; ++y) {
      for (int64_t w = -600; w <= 600; ++w) {
        std::vector<int64_t> props(24, 0);
        props[0] = channel;
        props[1] = static_stream;
        props[2] = y;
        props[7] = w;
        const uint32_t s = static_leaf_of(channel, y, w);
        ASSERT_EQ(walk(decoded, props).context, map[s * DC_BUCKETS + bucket_of(w)])
            << "channel " << channel << " y " << y << " W " << w;
      }
    }
  }
}

std::unique_ptr<DcTreeNode> dc_leaf(uint32_t predictor) {
  auto n = std::make_unique<DcTreeNode>();
  n->predictor = predictor;
  n->tag = DcTreeNode::TAG_DC;
  return n;
}

std::unique_ptr<DcTreeNode> join(std::unique_ptr<DcTreeNode> static_tree, std::unique_ptr<DcTreeNode> dc_tree) {
  auto root = std::make_unique<DcTreeNode>();
  root->kind = DcTreeNode::SPLIT;
  root->property = 1;
  root->split_value = 5;
  root->greater = std::move(static_tree);
  root->less_equal = std::move(dc_tree);
  return root;
}

TEST(StaticDcTree, TableHas89NodesAndTheDocumentedStaticSubtree) {
  EXPECT_EQ(STATIC_DC_TREE.size(), 313u);
  const std::vector<DecodedNode> nodes = decode_tree(STATIC_DC_TREE);
  EXPECT_EQ(nodes.size(), 89u);
  EXPECT_EQ(std::count_if(nodes.begin(), nodes.end(), [](const DecodedNode& n) { return n.split; }), 44);
  // Depth-first, greater child first, the static subtree visits its leaves
  // in the order 0, 3, 4, ..., 10, 1, 2 with these predictors.
  std::unique_ptr<DcTreeNode> root = parse_static_dc_tree();
  std::vector<uint32_t> order, predictors;
  std::function<void(const DcTreeNode&)> visit = [&](const DcTreeNode& n) {
    if (n.kind == DcTreeNode::SPLIT) {
      visit(*n.greater);
      visit(*n.less_equal);
      return;
    }
    order.push_back(n.static_leaf);
    predictors.push_back(n.predictor);
  };
  visit(*root->greater);
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 3, 4, 5, 6, 7, 8, 9, 10, 1, 2}));
  EXPECT_EQ(predictors, (std::vector<uint32_t>{0, 1, 1, 1, 1, 0, 0, 0, 0, 5, 5}));
}

TEST(StaticDcTree, WithoutSamplesEveryStaticRowIsConstant) {
  const DcContextTree t = dc_tree_resolve(join(build_dc_tree_histograms({}, {}), dc_leaf(6)));
  EXPECT_EQ(t.context_count, 12u);
  for (size_t s = 0; s < DC_STATIC_LEAVES; ++s) {
    const uint8_t first = t.static_context_map[s * DC_BUCKETS];
    for (size_t j = 0; j < DC_BUCKETS; ++j) ASSERT_EQ(t.static_context_map[s * DC_BUCKETS + j], first);
  }
  EXPECT_TRUE(std::all_of(t.dc_context_map.begin(), t.dc_context_map.end(),
                          [&](uint8_t c) { return c == t.dc_context_map[0]; }));
  expect_static_map_matches_tokens(t.tokens, t.static_context_map, 6);
}

// Samples of static leaf 1: small residuals at W <= -1, large ones above.
std::vector<DcStaticSample> step_samples(uint32_t leaf, size_t count, std::vector<uint16_t>& buckets, int boundary) {
  std::vector<DcStaticSample> values;
  std::mt19937 rng(leaf * 31 + 1);
  for (size_t i = 0; i < count; ++i) {
    const int w = static_cast<int>(rng() % 200) - 100;
    values.push_back({leaf, static_cast<uint32_t>(w < boundary ? rng() % 2 : 5000 + rng() % 4000)});
    buckets.push_back(bucket_of(w));
  }
  return values;
}

TEST(StaticDcTree, RefinementSplitsOnlyWhereItPays) {
  struct Case {
    size_t samples;
    bool split;
  };
  for (const Case c : {Case{511, false}, Case{512, true}, Case{3000, true}}) {
    std::vector<std::vector<uint16_t>> buckets(1);
    const std::vector<std::vector<DcStaticSample>> values = {step_samples(1, c.samples, buckets[0], 0)};
    const DcContextTree t = dc_tree_resolve(join(build_dc_tree_histograms(values, buckets), dc_leaf(5)));
    const uint8_t below = t.static_context_map[1 * DC_BUCKETS + bucket_of(-1)];
    const uint8_t above = t.static_context_map[1 * DC_BUCKETS + bucket_of(0)];
    EXPECT_EQ(below != above, c.split) << c.samples;
    expect_static_map_matches_tokens(t.tokens, t.static_context_map, 6);
  }
  // A leaf number beyond the table is refused.
  std::vector<std::vector<uint16_t>> b = {{0}};
  std::vector<std::vector<DcStaticSample>> v = {{{11, 0}}};
  EXPECT_THROW(build_dc_tree_histograms(v, b), InternalError);
}

TEST(StaticDcTree, TwelveRefinementsAtMostAndLaterLeavesStayWhole) {
  // Every static leaf has a profitable split at several places.
  std::vector<std::vector<DcStaticSample>> values;
  std::vector<std::vector<uint16_t>> buckets;
  for (uint32_t leaf = 0; leaf < DC_STATIC_LEAVES; ++leaf) {
    for (int boundary : {-50, 0, 50}) {
      buckets.emplace_back();
      values.push_back(step_samples(leaf, 4000, buckets.back(), boundary));
    }
  }
  std::unique_ptr<DcTreeNode> tree = build_dc_tree_histograms(values, buckets);
  size_t splits = 0;
  // Refinement splits: splits whose leaves are all refined leaves of one
  // static leaf.
  std::function<int(const DcTreeNode&)> refined = [&](const DcTreeNode& n) -> int {
    if (n.kind != DcTreeNode::SPLIT) return n.tag == DcTreeNode::TAG_REFINED_STATIC ? n.static_leaf : -1;
    const int a = refined(*n.greater);
    return a >= 0 && a == refined(*n.less_equal) ? a : -1;
  };
  std::function<void(const DcTreeNode&)> tally = [&](const DcTreeNode& n) {
    if (n.kind != DcTreeNode::SPLIT) return;
    if (refined(n) >= 0) ++splits;
    tally(*n.greater);
    tally(*n.less_equal);
  };
  tally(*tree);
  EXPECT_EQ(splits, DC_STATIC_SPLIT_BUDGET);
  const DcContextTree t = dc_tree_resolve(join(std::move(tree), dc_leaf(6)));
  // Leaves 1 and 2 come last in the visiting order: the budget is spent.
  for (size_t s : {1, 2}) {
    const uint8_t first = t.static_context_map[s * DC_BUCKETS];
    for (size_t j = 0; j < DC_BUCKETS; ++j) ASSERT_EQ(t.static_context_map[s * DC_BUCKETS + j], first);
  }
  expect_static_map_matches_tokens(t.tokens, t.static_context_map, 6);
}

// ---------------------------------------------------------------------------
// Grown DC subtree

// Cumulative statistics from per-sample records (channel, bucket, residual of
// predictor 6, residual of predictor 5).
struct DcSample {
  uint32_t channel;
  uint32_t bucket;
  uint32_t wp;
  uint32_t gradient;
};

DcRangeStatistics statistics(const std::vector<DcSample>& samples) {
  return dc_range_statistics([&](auto&& add) {
    for (const DcSample& s : samples) {
      for (uint32_t a = 0; a < 2; ++a) {
        const uint32_t e = a == 0 ? s.wp : s.gradient;
        add(3 * a + s.channel, s.bucket, dc_residual_token(e), dc_residual_extra_bits(e));
      }
    }
  });
}

TEST(GrownDcTree, PredictorChoiceAndBudget) {
  std::mt19937 rng(5);
  auto make = [&](size_t n, uint32_t wp_scale, uint32_t gradient_scale) {
    std::vector<DcSample> s;
    for (size_t i = 0; i < n; ++i)
      s.push_back({static_cast<uint32_t>(i % 3), static_cast<uint32_t>(rng() % 1024),
                   static_cast<uint32_t>(rng() % wp_scale), static_cast<uint32_t>(rng() % gradient_scale)});
    return s;
  };
  uint32_t budget = 40;
  // Fewer than 256 samples: always the weighted predictor.
  EXPECT_EQ(refine_dc_tree_split(statistics(make(255, 1000, 2)), DcRange{}, budget)->predictor, 6u);
  // From 256 on, the gradient when clearly cheaper.
  EXPECT_EQ(refine_dc_tree_split(statistics(make(300, 1000, 2)), DcRange{}, budget)->predictor, 5u);
  EXPECT_EQ(refine_dc_tree_split(statistics(make(300, 2, 1000)), DcRange{}, budget)->predictor, 6u);
  // A budget below 2 never splits.
  std::vector<DcSample> split_me;
  for (size_t i = 0; i < 6000; ++i) {
    const uint32_t wp = static_cast<uint32_t>(i % 3 == 0 ? 0 : 4000 + rng() % 4000);
    split_me.push_back({static_cast<uint32_t>(i % 3), 0, wp, 9000});
  }
  uint32_t one = 1;
  EXPECT_EQ(refine_dc_tree_split(statistics(split_me), DcRange{}, one)->kind, DcTreeNode::LEAF);
  // Channel 0 differs from the others: a channel split, which wins ties.
  budget = 40;
  std::unique_ptr<DcTreeNode> tree = refine_dc_tree_split(statistics(split_me), DcRange{}, budget);
  ASSERT_EQ(tree->kind, DcTreeNode::SPLIT);
  EXPECT_EQ(tree->property, 0u);
  EXPECT_EQ(tree->split_value, 0);
  EXPECT_LT(budget, 40u);
}

TEST(GrownDcTree, DcMapMatchesTheWrittenTree) {
  std::mt19937 rng(9);
  std::vector<DcSample> samples;
  for (size_t i = 0; i < 30000; ++i) {
    const uint32_t c = static_cast<uint32_t>(i % 3);
    const uint32_t b = 300 + static_cast<uint32_t>(rng() % 400);
    const uint32_t scale = b < 480 ? 4 : (b < 560 ? 60 : 3000);
    const uint32_t wp = static_cast<uint32_t>(rng() % (scale * (c + 1)));
    samples.push_back({c, b, wp, static_cast<uint32_t>(rng() % (scale * 2))});
  }
  uint32_t budget = DC_GROWN_SPLIT_BUDGET;
  std::unique_ptr<DcTreeNode> dc = refine_dc_tree_split(statistics(samples), DcRange{}, budget);
  ASSERT_EQ(dc->kind, DcTreeNode::SPLIT);
  const DcContextTree t = dc_tree_resolve(join(build_dc_tree_histograms({}, {}), std::move(dc)));
  const std::vector<DecodedNode> decoded = decode_tree(t.tokens);
  for (int64_t c = 0; c < 3; ++c) {
    for (int64_t v = -700; v <= 700; ++v) {
      std::vector<int64_t> props(24, 0);
      props[0] = c;
      props[1] = 5;  // not above the root's split: the DC subtree
      props[15] = v;
      const DecodedNode& leaf = walk(decoded, props);
      ASSERT_EQ(leaf.context, t.dc_context_map[c * DC_BUCKETS + bucket_of(v)]) << c << " " << v;
      EXPECT_EQ(t.gradient_flags[leaf.context], leaf.value == 5 ? 1 : 0);
    }
  }
  EXPECT_THROW(dc_tree_resolve(dc_leaf(6)), InternalError);
}

// The same split, property, value, predictor and tag at every node.
void expect_same_tree(const DcTreeNode& a, const DcTreeNode& b) {
  ASSERT_EQ(a.kind, b.kind);
  if (a.kind == DcTreeNode::SPLIT) {
    ASSERT_EQ(a.property, b.property);
    ASSERT_EQ(a.split_value, b.split_value);
    expect_same_tree(*a.greater, *b.greater);
    expect_same_tree(*a.less_equal, *b.less_equal);
    return;
  }
  ASSERT_EQ(a.predictor, b.predictor);
  ASSERT_EQ(a.tag, b.tag);
}

size_t split_count(const DcTreeNode& n) {
  return n.kind == DcTreeNode::SPLIT ? 1 + split_count(*n.greater) + split_count(*n.less_equal) : 0;
}

TEST(GrownDcTree, GrownSideBySideEqualsTheSerialTree) {
  // Samples whose cost falls in steps along the buckets and differs by
  // channel grow deep trees: the budget runs out in the greater branches
  // before the serial walk comes back to the less-equal ones, which the side
  // by side growth must get right too.
  struct Case {
    uint32_t seed;
    size_t samples;
    uint32_t steps;  // cost steps along the buckets
    uint32_t budget;
  };
  const Case cases[] = {{3, 60000, 24, DC_GROWN_SPLIT_BUDGET}, {4, 60000, 24, 7}, {5, 30000, 6, 2},
                        {6, 20000, 40, 1},  {7, 400, 8, DC_GROWN_SPLIT_BUDGET},   {8, 90000, 64, 200}};
  for (const Case& k : cases) {
    std::mt19937 rng(k.seed);
    std::vector<DcSample> samples;
    for (size_t i = 0; i < k.samples; ++i) {
      const uint32_t c = static_cast<uint32_t>(rng() % 3);
      const uint32_t b = static_cast<uint32_t>(rng() % 1024);
      const uint32_t scale = 2 + (b * k.steps / 1024) * (b * k.steps / 1024) * (c + 1);
      samples.push_back({c, b, static_cast<uint32_t>(rng() % scale), static_cast<uint32_t>(rng() % (2 * scale + 1))});
    }
    const DcRangeStatistics stats = statistics(samples);
    uint32_t serial_budget = k.budget;
    const std::unique_ptr<DcTreeNode> serial = refine_dc_tree_split(stats, DcRange{}, serial_budget);
    if (k.budget >= 7 && k.samples > 1000) {
      EXPECT_GE(split_count(*serial), 6u) << "seed " << k.seed;
    }
    for (size_t threads : {1, 2, 4}) {
      ThreadPool pool = thread_pool_new(threads);
      std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
      uint32_t budget = k.budget;
      const std::unique_ptr<DcTreeNode> grown = refine_dc_tree_split(stats, DcRange{}, budget, pool, threads, *scratch);
      SCOPED_TRACE(testing::Message() << "seed " << k.seed << ", " << threads << " threads");
      EXPECT_EQ(budget, serial_budget);
      expect_same_tree(*grown, *serial);
    }
  }
}

TEST(GrownDcTree, RangeHistogramsEqualTheSumsOfTheirSamples) {
  // Samples in a few buckets only, among them the first and the last, so
  // that ranges start and end in empty and occupied stretches alike.
  std::mt19937 rng(9);
  const std::vector<uint32_t> occupied = {0, 3, 4, 200, 511, 512, 900, 1023};
  std::vector<DcSample> samples;
  for (size_t i = 0; i < 600; ++i) {
    samples.push_back({static_cast<uint32_t>(rng() % 3), occupied[rng() % occupied.size()],
                       static_cast<uint32_t>(rng() % 5000), static_cast<uint32_t>(rng() % 40)});
  }
  const DcRangeStatistics st = statistics(samples);
  const std::vector<DcRange> ranges = {{0, 3, 0, 1024}, {0, 1, 0, 1},   {1, 3, 1, 3},     {0, 3, 4, 5},
                                       {2, 3, 5, 200},  {0, 2, 1, 512}, {1, 2, 512, 901}, {0, 3, 901, 1024}};
  for (const DcRange& r : ranges) {
    for (uint32_t a = 0; a < 2; ++a) {
      DcRangeHistogram want;
      for (const DcSample& s : samples) {
        if (s.channel < r.c0 || s.channel >= r.c1 || s.bucket < r.b0 || s.bucket >= r.b1) continue;
        const uint32_t e = a == 0 ? s.wp : s.gradient;
        ++want.counts[dc_residual_token(e)];
        ++want.samples;
        want.extra_bits += dc_residual_extra_bits(e);
      }
      const DcRangeHistogram got = dc_range_histogram(st, a, r);
      EXPECT_EQ(got.counts, want.counts) << r.c0 << ".." << r.c1 << " " << r.b0 << ".." << r.b1 << " a=" << a;
      EXPECT_EQ(got.samples, want.samples);
      EXPECT_EQ(got.extra_bits, want.extra_bits);
    }
  }
}

TEST(GrownDcTree, QuantileCandidatesStayInsideTheRange) {
  std::vector<uint64_t> per(1024, 0);
  per[10] = 100;
  per[20] = 100;
  EXPECT_EQ(dc_quantile_candidates(per, 0, 1024, 65), (std::vector<uint32_t>{10, 20}));
  EXPECT_TRUE(dc_quantile_candidates(per, 10, 11, 33).empty());
  std::fill(per.begin(), per.end(), 1);
  const std::vector<uint32_t> q = dc_quantile_candidates(per, 0, 1024, 33);
  EXPECT_EQ(q.size(), 32u);
  EXPECT_TRUE(std::is_sorted(q.begin(), q.end()));
}

// ---------------------------------------------------------------------------
// Learned variant

TEST(LearnedDcTree, NodeContextsAndLeafOffsets) {
  // Root split on property 15 with two leaves.
  std::vector<MaTreeNode> learned(3);
  learned[0].kind = MaTreeNode::SPLIT;
  learned[0].property = 15;
  learned[0].value = 3;
  learned[0].first = 1;
  learned[0].second = 2;
  learned[1].value = 6;
  learned[2].value = 5;
  const std::vector<int32_t> zero(3, 0);
  const DcLearnedContextTree t = build_dc_context_tree(4, learned, zero, {}, {});
  EXPECT_EQ(t.node_contexts[0], -1);
  EXPECT_GE(t.node_contexts[1], 0);
  EXPECT_GE(t.node_contexts[2], 0);
  EXPECT_EQ(t.context_count, 13u);
  const std::vector<DecodedNode> decoded = decode_tree(t.tokens);
  std::vector<int64_t> props(24, 0);
  props[1] = 5;  // stream 5 is not above boundary + 1: the learned tree
  props[15] = 4;
  EXPECT_EQ(walk(decoded, props).context, static_cast<uint32_t>(t.node_contexts[1]));
  EXPECT_EQ(walk(decoded, props).offset, 0);
  props[15] = 3;
  EXPECT_EQ(walk(decoded, props).context, static_cast<uint32_t>(t.node_contexts[2]));
  expect_static_map_matches_tokens(t.tokens, t.static_context_map, 6);
  // An offset reaches its leaf (and only it); the contexts stay as they are.
  const DcLearnedContextTree shifted = build_dc_context_tree(4, learned, std::vector<int32_t>{0, -2, 0}, {}, {});
  EXPECT_EQ(shifted.node_contexts, t.node_contexts);
  const std::vector<DecodedNode> shifted_nodes = decode_tree(shifted.tokens);
  props[15] = 4;
  EXPECT_EQ(walk(shifted_nodes, props).offset, -2);
  props[15] = 3;
  EXPECT_EQ(walk(shifted_nodes, props).offset, 0);
  EXPECT_THROW(build_dc_context_tree(4, learned, std::vector<int32_t>{0, 0}, {}, {}), InternalError);
}

}  // namespace
}  // namespace trovex
