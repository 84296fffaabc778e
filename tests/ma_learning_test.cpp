// Tree sample collection, split search and best-first growth.
#include "lossless/ma_learning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "lossless/ma_properties.h"
#include "lossless/ma_sampling.h"
#include "lossless/ma_source.h"
#include "lossless/rct.h"
#include "ma_tree_learning.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

// A sink that appends every collected sample to a whole sample set.
TreeSampleSink appending_sink(TreeSampleSet& set) {
  return {&set, [](void* target, const PropertyRow& p, const TokenRow& t, int32_t v) {
            push_sample(*static_cast<TreeSampleSet*>(target), p, t, v);
          }};
}

TreeSampleSet make_set(const std::vector<PropertyRow>& props, const std::vector<TokenRow>& tokens,
                       std::vector<int32_t> values = {}) {
  TreeSampleSet s;
  s.properties = props;
  s.tokens = tokens;
  s.values = std::move(values);
  return s;
}

// Property p of row r, from whichever rows the set keeps.
int32_t property_of(const TreeSampleSet& s, size_t r, size_t p) {
  return sample_property(s, r, static_cast<uint32_t>(p));
}

// Makes properties 9 and 10 of a row those that 6, 7 and 11 give, as in
// every collected row (9 = 7 - 11, 10 = 9 - 6), 11 and 6 moved just enough
// that 9 and 10 stay in [lo, hi] (7 must lie in it); 4 stays |6|.
void give_collected_gradients(PropertyRow& row, int32_t lo, int32_t hi) {
  row[11] = std::clamp(row[11], std::max(lo, row[7] - hi), std::min(hi, row[7] - lo));
  row[9] = row[7] - row[11];
  row[6] = std::clamp(row[6], std::max(lo, row[9] - hi), std::min(hi, row[9] - lo));
  row[10] = row[9] - row[6];
  row[4] = std::abs(row[6]);
}

// The same samples with the rows in the stored form P (each row must fit
// it), the tokens packed when the form packs them, the values copied.
template <class P>
TreeSampleSet in_form(const TreeSampleSet& full) {
  TreeSampleSet s;
  std::vector<P>& rows = s.rows<P>();
  rows.resize(full.size());
  for (size_t r = 0; r < full.size(); ++r) EXPECT_TRUE(store_property_row(full.properties[r], rows[r])) << r;
  if constexpr (has_packed_tokens<P>) {
    s.packed_tokens.resize(full.size());
    for (size_t r = 0; r < full.size(); ++r) EXPECT_TRUE(packed_token_row(full.tokens[r], s.packed_tokens[r])) << r;
  } else {
    s.tokens = full.tokens;
  }
  s.values = full.values;
  return s;
}

// The set with 16-bit property rows.
TreeSampleSet narrowed(const TreeSampleSet& full) { return in_form<NarrowPropertyRow>(full); }

// The set with short rows (its properties 16-23 must all be 0).
TreeSampleSet shortened(const TreeSampleSet& full) { return in_form<ShortPropertyRow>(full); }

// The set with compact rows, or compact short rows (whose properties 16-23
// must all be 0).
TreeSampleSet compacted(const TreeSampleSet& full, bool short_rows) {
  return short_rows ? in_form<CompactShortPropertyRow>(full) : in_form<CompactPropertyRow>(full);
}

// The set with packed rows, or packed short rows (whose properties 16-23
// must all be 0), and packed tokens.
TreeSampleSet packed(const TreeSampleSet& full, bool short_rows) {
  return short_rows ? in_form<PackedShortPropertyRow>(full) : in_form<PackedNarrowPropertyRow>(full);
}

// The set with wide packed rows, or wide packed short rows (whose properties
// 16-23 must all be 0); the tokens stay full.
TreeSampleSet wide_packed(const TreeSampleSet& full, bool short_rows) {
  return short_rows ? in_form<WidePackedShortPropertyRow>(full) : in_form<WidePackedNarrowPropertyRow>(full);
}

TreeSampleSet widened(const TreeSampleSet& narrow) {
  TreeSampleSet s;
  s.properties.resize(narrow.size());
  for (size_t r = 0; r < narrow.size(); ++r)
    for (size_t p = 0; p < NUM_MA_PROPS; ++p) s.properties[r][p] = property_of(narrow, r, p);
  s.tokens = narrow.tokens;
  for (const PackedTokenRow& t : narrow.packed_tokens) s.tokens.push_back(t.unpacked());
  s.values = narrow.values;
  return s;
}

void expect_same_tree(const LearnedTree& a, const LearnedTree& b) {
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  for (size_t i = 0; i < a.nodes.size(); ++i) {
    EXPECT_EQ(a.nodes[i].kind, b.nodes[i].kind) << i;
    EXPECT_EQ(a.nodes[i].property, b.nodes[i].property) << i;
    EXPECT_EQ(a.nodes[i].value, b.nodes[i].value) << i;
    EXPECT_EQ(a.nodes[i].first, b.nodes[i].first) << i;
    EXPECT_EQ(a.nodes[i].second, b.nodes[i].second) << i;
  }
  EXPECT_EQ(a.estimated_bits, b.estimated_bits);
  EXPECT_EQ(a.leaf_offsets, b.leaf_offsets);
}

// Rows whose property 3 runs over 0..99; rows with x <= 49 have token 0 for
// every predictor, the others spread over 16 tokens. The one profitable split
// is property 3 at 49.
TreeSampleSet two_region_set(size_t repeats) {
  std::mt19937 rng(7);
  TreeSampleSet s;
  for (size_t r = 0; r < repeats; ++r) {
    for (int32_t x = 0; x < 100; ++x) {
      PropertyRow p{};
      p[3] = x;
      TokenRow t{};
      if (x > 49)
        for (auto& v : t) v = static_cast<uint8_t>(rng() % 16);
      s.properties.push_back(p);
      s.tokens.push_back(t);
    }
  }
  return s;
}

// A w x h channel over `px` (8-, 16- or 32-bit samples by the element type).
template <typename T>
ChannelView view_of(const std::vector<T>& px, uint64_t w, uint64_t h) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4);
  ChannelView view;
  view.kind = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : 2;
  view.samples = px.data();
  view.length = px.size();
  view.width = w;
  view.height = h;
  return view;
}

// Samples of a synthetic 8-bit image (structure plus noise) through the collector.
TreeSampleSet image_samples(uint64_t w, uint64_t h, bool wp) {
  std::vector<uint8_t> pixels(w * h);
  std::mt19937 rng(3);
  for (uint64_t y = 0; y < h; ++y)
    for (uint64_t x = 0; x < w; ++x)
      pixels[y * w + x] = static_cast<uint8_t>(x < w / 2 ? (x * 3 + y) & 0xFF : 128 + (rng() % 40));
  const ChannelView view = view_of(pixels, w, h);
  const ChannelRegion region{&view, 0, 0, w};
  TreeSampleSet set;
  auto collector = wp ? collect_tree_samples_u8_wp : collect_tree_samples;
  collector(channel_rows_u8(region), w, h, 0, 0, {}, WP_DEFAULT_PARAMS, 1, appending_sink(set));
  return set;
}

std::vector<uint32_t> all_rows_of(const TreeSampleSet& s) {
  std::vector<uint32_t> rows(s.size());
  std::iota(rows.begin(), rows.end(), 0u);
  return rows;
}

struct Learner {
  std::unique_ptr<WorkerScratch> scratch = new_caller_scratch();
  ThreadPool pool;
  size_t threads;
  explicit Learner(size_t n) : pool(thread_pool_new(n)), threads(pool.thread_count()) {}
  GrownTree learn(TreeSampleSet set, const TreeLearnParams& params) {
    return learn_tree_from_rows(set, params, pool, threads, *scratch);
  }
};

TEST(MaLearningTokens, ResidualTokensAndRawBits) {
  struct Case {
    uint32_t z, token, raw;
  };
  for (const Case& c :
       {Case{15, 15, 0}, Case{16, 16, 2}, Case{31, 19, 2}, Case{32, 20, 3}, Case{0xFFFFFFFFu, 127, 29}}) {
    EXPECT_EQ(residual_token(c.z), c.token) << c.z;
    EXPECT_EQ(residual_token_raw_bits(residual_token(c.z)), c.raw) << c.z;
  }
  EXPECT_EQ(residual_token(zigzag_residual(-8, 0)), 15u);
  EXPECT_EQ(residual_token(zigzag_residual(8, 0)), 16u);
  EXPECT_EQ(residual_token(zigzag_residual(std::numeric_limits<int32_t>::min(), 0)), 127u);
}

TEST(MaLearningModel, InitStateFromTree) {
  TreeSampleSet s;
  std::vector<MaTreeNode> tree(3);
  tree[0].kind = MaTreeNode::SPLIT;
  tree[0].first = 1;
  tree[0].second = 2;
  tree[1].value = 5;
  tree[2].value = 0;
  tree[2].first = static_cast<uint32_t>(-3);
  TreeLearnState st = init_tree_learn_state(tree, s, TreeLearnParams{});
  EXPECT_EQ(st.leaf_count, 2u);
  EXPECT_TRUE(std::isinf(st.leaf_stats[0].cost));
  EXPECT_EQ(st.leaf_stats[1].predictor, 5);
  EXPECT_EQ(st.leaf_stats[2].offset, -3);
  EXPECT_EQ(st.total_cost, 0.0);
  EXPECT_TRUE(tree_sample_set_with_capacity(0).properties.empty());
}

TEST(MaLearningCost, HistogramCostAndBaseline) {
  // Two equally frequent tokens cost one bit each.
  const std::vector<uint32_t> h{4, 4};
  EXPECT_NEAR(token_histogram_cost(h), 8.0f, 1e-3);
  // Raw bits of tokens >= 16 are added.
  std::vector<uint32_t> h2(17, 0);
  h2[16] = 3;
  EXPECT_NEAR(token_histogram_cost(h2), 6.0f, 1e-3);

  // Property 0 of -5 and 7 lands in groups 0 and 3: each group is pure, so
  // the baseline costs nothing, while one group mixing both would not.
  std::vector<PropertyRow> props(8);
  std::vector<TokenRow> toks(8);
  for (size_t i = 0; i < 8; ++i) {
    props[i][0] = i < 4 ? -5 : 7;
    toks[i].fill(i < 4 ? 1 : 2);
  }
  TreeSampleSet s = make_set(props, toks);
  TreeLearnState st = init_tree_learn_state({MaTreeNode{}}, s, TreeLearnParams{});
  Learner one(1);
  EXPECT_NEAR(leaf_base_cost(st, one.pool, one.threads, *one.scratch), 0.0, 1e-6);
  for (auto& p : s.properties) p[0] = 1;
  EXPECT_NEAR(leaf_base_cost(st, one.pool, one.threads, *one.scratch), 8.0, 1e-3);
}

// A set large enough to be counted in parts on several threads: row r is in
// group r % 4 and has token (r / 4) % 2 for every predictor, so each group of
// n rows costs about n bits, on full rows and on packed rows (whose tokens
// are counted by pairs) alike, on any number of threads.
TEST(MaLearningCost, BaselineOfALargeSetOnAnyThreadCount) {
  constexpr size_t kRows = 4 * 50001;
  std::vector<PropertyRow> props(kRows);
  std::vector<TokenRow> toks(kRows);
  for (size_t r = 0; r < kRows; ++r) {
    props[r][0] = static_cast<int32_t>(r % 4);
    toks[r].fill(static_cast<uint8_t>((r / 4) % 2));
  }
  const TreeSampleSet full = make_set(props, toks);
  for (bool packed_rows : {false, true}) {
    TreeSampleSet s = packed_rows ? packed(full, true) : full;
    ASSERT_EQ(!s.packed_tokens.empty(), packed_rows);
    TreeLearnState st = init_tree_learn_state({MaTreeNode{}}, s, TreeLearnParams{});
    Learner one(1);
    const double ref = leaf_base_cost(st, one.pool, one.threads, *one.scratch);
    EXPECT_NEAR(ref, double(kRows), 1.0) << packed_rows;
    for (size_t threads : {2u, 3u, 8u}) {
      Learner l(threads);
      EXPECT_EQ(leaf_base_cost(st, l.pool, l.threads, *l.scratch), ref) << packed_rows << " " << threads;
    }
  }
}

TEST(MaLearningCost, ModeOffset) {
  std::vector<TokenRow> toks(4);
  std::vector<int32_t> vals{5, 3, 5, 3};
  EXPECT_EQ(retokenize_with_mode_offset(toks, vals), 3);
  EXPECT_EQ(toks[0][0], residual_token(zigzag_encode(2)));
  EXPECT_EQ(toks[1][0], 0u);
  std::vector<int32_t> wide{0, 5000};
  EXPECT_EQ(retokenize_with_mode_offset(std::span<TokenRow>(toks).first(2), wide), 0);
  EXPECT_EQ(retokenize_with_mode_offset(std::span<TokenRow>(), {}), 0);
}

TEST(MaLearningSplit, FindsKnownSplitAndRespectsLimits) {
  Learner l(1);
  TreeSampleSet s = two_region_set(5);
  TreeLearnParams params;
  params.wp_allowed = 0;
  TreeLearnState st = init_tree_learn_state({MaTreeNode{}}, s, params);
  const SplitCandidate c =
      find_best_split(st, 0, 0, s.size(), s.properties, s.tokens, 0, 0, l.pool, l.threads, *l.scratch);
  ASSERT_EQ(c.has_split, 1u);
  EXPECT_EQ(c.property, 3);
  EXPECT_EQ(c.split_value, 49);
  EXPECT_GT(c.gain, 0.0f);

  // Depth 26, too few rows, a threshold above the leaf cost: no split, but
  // the leaf price is still reported.
  struct Limit {
    uint16_t depth;
    uint64_t min_rows;
    float threshold;
  };
  for (const Limit& lim : {Limit{26, 128, 100.0f}, Limit{0, 100000, 100.0f}, Limit{0, 128, 1e9f}}) {
    TreeLearnParams p = params;
    p.min_rows_to_split = lim.min_rows;
    p.split_threshold = lim.threshold;
    TreeLearnState st2 = init_tree_learn_state({MaTreeNode{}}, s, p);
    const SplitCandidate d =
        find_best_split(st2, 0, 0, s.size(), s.properties, s.tokens, lim.depth, 0, l.pool, l.threads, *l.scratch);
    EXPECT_EQ(d.has_split, 0u);
    EXPECT_EQ(d.gain, 0.0f);
    EXPECT_EQ(d.leaf_cost, c.leaf_cost);
  }

  // Constant properties give no candidate at all.
  for (auto& p : s.properties) p[3] = 1;
  const SplitCandidate e =
      find_best_split(st, 0, 0, s.size(), s.properties, s.tokens, 0, 0, l.pool, l.threads, *l.scratch);
  EXPECT_EQ(e.has_split, 0u);
}

// Small nodes are searched on their rows, mid-sized ones on a copy of the
// columns of the properties that have split candidates: with the deciding
// property at either end of the row and noisy properties before it, both
// must find property d at 49.
TEST(MaLearningSplit, KnownSplitOnRowsAndOnColumnCopies) {
  // A small node's sampled columns, a column copy of every plan, and (noise
  // on every property over 40000 rows) a copy too large for one piece, whose
  // plans are copied and scored in turns.
  struct Case {
    size_t repeats;
    bool noise_everywhere;
    size_t threads;
  };
  for (const Case& k : {Case{5, false, 1}, Case{40, false, 1}, Case{400, true, 1}, Case{400, true, 4}}) {
    Learner l(k.threads);
    for (const uint32_t d : {0u, 9u, 23u}) {
      std::vector<uint32_t> noisy_props;
      for (uint32_t q = 0; q < NUM_MA_PROPS; ++q)
        if (q != d && (k.noise_everywhere || q == 4 || q == 7 || q == 16)) noisy_props.push_back(q);
      const TreeSampleSet base = two_region_set(k.repeats);
      TreeSampleSet s;
      std::mt19937 rng(5);
      for (size_t r = 0; r < base.size(); ++r) {
        PropertyRow p{};
        for (const uint32_t noisy : noisy_props) p[noisy] = static_cast<int32_t>(rng() % 1000);
        p[d] = base.properties[r][3];
        s.properties.push_back(p);
        s.tokens.push_back(base.tokens[r]);
      }
      TreeLearnParams params;
      params.wp_allowed = 0;
      TreeLearnState st = init_tree_learn_state({MaTreeNode{}}, s, params);
      const SplitCandidate c =
          find_best_split(st, 0, 0, s.size(), s.properties, s.tokens, 0, 0, l.pool, l.threads, *l.scratch);
      ASSERT_EQ(c.has_split, 1u) << k.repeats << " " << k.threads << " " << d;
      EXPECT_EQ(c.property, d) << k.repeats << " " << k.threads << " " << d;
      EXPECT_EQ(c.split_value, 49) << k.repeats << " " << k.threads << " " << d;
    }
  }
}

// A property that repeats the values of an earlier one costs what that one
// costs: a small node does not search it, a larger one (planned from a
// sample of its rows) takes the earlier one's cost once all rows agree. The
// split found must be the one the search finds without the repeat (the
// earlier property winning the tie), on every row form, while a property
// with the same bounds and values in another order, or one that agrees with
// the deciding property only on every fifth row, is searched. With four
// threads the larger node's plans are scored side by side.
TEST(MaLearningSplit, RepeatedPropertyColumnsSplitAsWithoutTheRepeat) {
  constexpr uint32_t kNone = NUM_MA_PROPS;
  struct Case {
    uint32_t copy_to;          // gets property 3's values
    uint32_t shuffle_to;       // gets them in another order
    uint32_t every_fifth_to;   // gets them on every fifth row, another order's elsewhere
    uint32_t expected;         // the property split on
  };
  Learner one(1);
  Learner four(4);
  TreeLearnParams params;
  params.wp_allowed = 0;
  for (const size_t repeats : {5, 41}) {
    const TreeSampleSet base = two_region_set(repeats);  // deciding property 3 at 49
    std::mt19937 rng(11);
    std::vector<int32_t> shuffled(base.size());
    for (size_t r = 0; r < base.size(); ++r) shuffled[r] = base.properties[r][3];
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    TreeSampleSet plain = base;
    TreeLearnState sp = init_tree_learn_state({MaTreeNode{}}, plain, params);
    const SplitCandidate want = find_best_split(sp, 0, 0, plain.size(), plain.properties, plain.tokens, 0, 0,
                                                one.pool, one.threads, *one.scratch);
    ASSERT_EQ(want.has_split, 1u);
    ASSERT_EQ(want.property, 3u);
    for (const Case& c : {Case{8, kNone, kNone, 3}, Case{1, kNone, kNone, 1}, Case{kNone, 1, kNone, 3},
                          Case{13, 1, kNone, 3}, Case{12, 2, kNone, 3}, Case{kNone, kNone, 1, 3},
                          Case{13, kNone, 2, 3}}) {
      TreeSampleSet full = base;
      for (size_t r = 0; r < full.size(); ++r) {
        PropertyRow& row = full.properties[r];
        if (c.copy_to != kNone) row[c.copy_to] = row[3];
        if (c.shuffle_to != kNone) row[c.shuffle_to] = shuffled[r];
        if (c.every_fifth_to != kNone) row[c.every_fifth_to] = r % 5 == 0 ? row[3] : shuffled[r];
      }
      for (int form = 0; form < 3; ++form) {
        TreeSampleSet s = form == 0 ? full : form == 1 ? narrowed(full) : packed(full, false);
        TreeLearnState st = init_tree_learn_state({MaTreeNode{}}, s, params);
        for (Learner* l : {&one, &four}) {
          const SplitCandidate got = with_property_rows(std::as_const(s), [&](const auto& rows) {
            using P = typename std::decay_t<decltype(rows)>::value_type;
            return find_best_split(st, 0, 0, s.size(), std::span<const P>(rows),
                                   std::span<const token_row_t<P>>(token_rows_of<P>(s)), 0, 0, l->pool, l->threads,
                                   *l->scratch);
          });
          const std::string where = std::to_string(repeats) + " " + std::to_string(c.copy_to) + " " +
                                    std::to_string(c.shuffle_to) + " " + std::to_string(c.every_fifth_to) + " " +
                                    std::to_string(form) + " " + std::to_string(l->threads);
          ASSERT_EQ(got.has_split, 1u) << where;
          EXPECT_EQ(got.property, c.expected) << where;
          EXPECT_EQ(got.split_value, want.split_value) << where;
          EXPECT_EQ(got.gain, want.gain) << where;
          EXPECT_EQ(got.leaf_cost, want.leaf_cost) << where;
        }
      }
    }
  }
}

// A node of a pool of several threads copies its plans' columns in smaller
// batches than a lone thread (each thread of a growth keeps a copy of its
// own): the split must be the one found in one batch, on every row kind and
// in narrow and wide value spans. The tokens follow property 15, whose plan
// comes in a late batch; the values are scaled past 16 bits where asked.
TEST(MaLearningSplit, ColumnCopyBatchesFindTheSameSplit) {
  Learner one(1), four(4);
  struct Case {
    size_t w, h;  // the node's rows: w x h
    int32_t scale;
  };
  for (const Case c : {Case{96, 64, 1}, Case{100, 60, 1000}, Case{200, 200, 1}, Case{200, 200, 3000}}) {
    TreeSampleSet full = image_samples(c.w, c.h, true);
    ASSERT_GE(full.size(), 2048u);
    ASSERT_LT(full.size(), 131072u);
    std::vector<int32_t> sorted;
    for (PropertyRow& row : full.properties) {
      for (int32_t& v : row) v *= c.scale;
      sorted.push_back(row[15]);
    }
    std::sort(sorted.begin(), sorted.end());
    const int32_t median = sorted[sorted.size() / 2];
    std::mt19937 rng(7);
    for (size_t r = 0; r < full.size(); ++r) {
      for (uint8_t& t : full.tokens[r]) t = static_cast<uint8_t>((full.properties[r][15] > median ? 20 : 2) + rng() % 4);
    }
    std::vector<TreeSampleSet> kinds;
    kinds.push_back(full);
    kinds.push_back(compacted(full, true));
    if (c.scale == 1) kinds.push_back(shortened(full));
    for (TreeSampleSet& set : kinds) {
      TreeLearnParams params;
      TreeLearnState st = init_tree_learn_state({MaTreeNode{}}, set, params);
      const auto search = [&](Learner& l) {
        return with_property_rows(std::as_const(set), [&](const auto& rows) {
          using P = typename std::decay_t<decltype(rows)>::value_type;
          // One searching thread: the pool's size alone sets the batches.
          return find_best_split(st, 0, 0, set.size(), std::span<const P>(rows),
                                 std::span<const token_row_t<P>>(token_rows_of<P>(set)), 0, 0, l.pool, 1, *l.scratch);
        });
      };
      const SplitCandidate a = search(one);
      const SplitCandidate b = search(four);
      ASSERT_EQ(a.has_split, 1u) << c.w << " " << c.scale;
      EXPECT_EQ(a.property, 15) << c.w << " " << c.scale;
      EXPECT_EQ(b.has_split, a.has_split) << c.w << " " << c.scale;
      EXPECT_EQ(b.property, a.property) << c.w << " " << c.scale;
      EXPECT_EQ(b.split_value, a.split_value) << c.w << " " << c.scale;
      EXPECT_EQ(b.gain, a.gain) << c.w << " " << c.scale;
      EXPECT_EQ(b.leaf_cost, a.leaf_cost) << c.w << " " << c.scale;
    }
  }
}

// The split search takes a table path for property values in a narrow span
// and a sorting / binary-search path for wide spans (also past the sampled
// candidates). Spreading every value by a strictly increasing map keeps all
// counts, so both paths must grow the same tree with mapped split values.
TEST(MaLearningSplit, NarrowAndWideValueSpansGrowTheSameTree) {
  const TreeSampleSet narrow = image_samples(96, 64, true);
  TreeSampleSet wide = narrow;
  const auto spread = [](int32_t v) { return v * 4099 + 7; };
  for (PropertyRow& row : wide.properties)
    for (int32_t& v : row) {
      ASSERT_LT(std::abs(v), 500000);
      v = spread(v);
    }
  TreeLearnParams params;
  params.max_leaves = 40;
  Learner l(1);

  // 4100 rows sample every fifth one, so values 91..99 lie above the last
  // candidate (90); only they carry noise, so the best split is the last one.
  std::mt19937 rng(11);
  TreeSampleSet edge;
  for (int32_t r = 0; r < 4100; ++r) {
    PropertyRow p{};
    p[3] = r % 100;
    TokenRow t{};
    if (p[3] > 92)
      for (auto& v : t) v = static_cast<uint8_t>(rng() % 16);
    edge.properties.push_back(p);
    edge.tokens.push_back(t);
  }
  TreeSampleSet edge_wide = edge;
  for (PropertyRow& row : edge_wide.properties)
    for (int32_t& v : row) v = spread(v);
  TreeLearnParams edge_params;
  edge_params.wp_allowed = 0;
  TreeLearnState sn = init_tree_learn_state({MaTreeNode{}}, edge, edge_params);
  TreeLearnState sw = init_tree_learn_state({MaTreeNode{}}, edge_wide, edge_params);
  const SplitCandidate cn =
      find_best_split(sn, 0, 0, edge.size(), edge.properties, edge.tokens, 0, 0, l.pool, l.threads, *l.scratch);
  const SplitCandidate cw = find_best_split(sw, 0, 0, edge.size(), edge_wide.properties, edge_wide.tokens, 0, 0,
                                            l.pool, l.threads, *l.scratch);
  ASSERT_EQ(cn.has_split, 1u);
  ASSERT_EQ(cw.has_split, 1u);
  EXPECT_EQ(cn.property, 3);
  EXPECT_EQ(cn.split_value, 90);
  EXPECT_EQ(cw.property, 3);
  EXPECT_EQ(cw.split_value, spread(90));
  EXPECT_EQ(cn.gain, cw.gain);

  const GrownTree a = l.learn(narrow, params);
  const GrownTree b = l.learn(wide, params);
  ASSERT_GT(a.nodes.size(), 5u);
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  EXPECT_EQ(a.total_cost, b.total_cost);
  for (size_t i = 0; i < a.nodes.size(); ++i) {
    ASSERT_EQ(a.nodes[i].kind, b.nodes[i].kind) << i;
    if (a.nodes[i].kind == MaTreeNode::SPLIT) {
      EXPECT_EQ(a.nodes[i].property, b.nodes[i].property) << i;
      EXPECT_EQ(spread(a.nodes[i].value), b.nodes[i].value) << i;
    } else {
      EXPECT_EQ(a.nodes[i].value, b.nodes[i].value) << i;
    }
  }
}

// A plan's bins come from a table over the whole range of its column's
// values (no clamping), from a table over its candidates' span (values
// past the candidates clamped to its ends: here a far outlier makes the
// whole range too wide for a table), or from counting the candidates below
// each value (every value spread far apart). The outlier lies above the
// last candidate like the value it replaces, and the spread keeps the
// values' order, so all three must find the same split with the same gain,
// for a node small enough to be sampled whole, for one searched with a
// column copy and for one searched in row chunks.
TEST(MaLearningSplit, WholeRangeClampedAndCountedBinsSplitAlike) {
  const auto spread = [](int32_t v) { return v * 4099 + 7; };
  for (const size_t rows : {size_t{1000}, size_t{4100}, size_t{140000}}) {
    for (const uint32_t prop : {3u, 5u, 17u}) {
      std::mt19937 rng(3);
      TreeSampleSet whole;
      for (size_t r = 0; r < rows; ++r) {
        PropertyRow p{};
        p[prop] = static_cast<int32_t>(r % 100);
        if (prop == 5) p[7] = p[5];     // 5 is |7|
        if (prop == 17) p[16] = p[17];  // 16 is |17|
        TokenRow t{};
        for (auto& v : t) v = static_cast<uint8_t>(p[prop] > 60 ? rng() % 16 : rng() % 3);
        whole.properties.push_back(p);
        whole.tokens.push_back(t);
      }
      TreeSampleSet clamped = whole;
      TreeSampleSet counted = whole;
      for (size_t r = 0; r < rows; ++r) {
        if (clamped.properties[r][prop] == 99) {
          clamped.properties[r][prop] = 70000;
          if (prop == 5) clamped.properties[r][7] = 70000;
          if (prop == 17) clamped.properties[r][16] = 70000;
        }
        for (int32_t& v : counted.properties[r]) v = spread(v);
      }
      TreeLearnParams params;
      params.wp_allowed = 0;
      Learner l(1);
      auto split = [&](TreeSampleSet& s) {
        TreeLearnState st = init_tree_learn_state({MaTreeNode{}}, s, params);
        return find_best_split(st, 0, 0, s.size(), s.properties, s.tokens, 0, 0, l.pool, l.threads, *l.scratch);
      };
      const SplitCandidate a = split(whole);
      const SplitCandidate b = split(clamped);
      const SplitCandidate c = split(counted);
      ASSERT_EQ(a.has_split, 1u) << rows << " " << prop;
      // The noise starts above 60; an absolute value and its (here equal)
      // partner split alike, the first of them winning.
      EXPECT_EQ(a.property, prop == 17 ? 16u : prop) << rows;
      EXPECT_GE(a.split_value, 56) << rows << " " << prop;
      EXPECT_LE(a.split_value, 64) << rows << " " << prop;
      for (const SplitCandidate& o : {b, c}) {
        ASSERT_EQ(o.has_split, 1u) << rows << " " << prop;
        EXPECT_EQ(o.property, a.property) << rows << " " << prop;
        EXPECT_EQ(o.gain, a.gain) << rows << " " << prop;
        EXPECT_EQ(o.leaf_cost, a.leaf_cost) << rows << " " << prop;
      }
      EXPECT_EQ(b.split_value, a.split_value) << rows << " " << prop;
      EXPECT_EQ(c.split_value, spread(a.split_value)) << rows << " " << prop;
    }
  }
}

// Nodes whose rows hold few distinct tuples of tried tokens fill their
// counts per tuple (of all tried predictors, or of pairs of them); others per
// row. Two sets with the same counts, one with few tuples and one with many,
// must therefore split alike: rows in groups of identical properties, each
// predictor's tokens `choices`-valued per group; in the first set the tokens
// of a row move together (`choices` tuples per group), in the second each
// predictor's tokens are shuffled on their own within the group (two choices
// leave few pairs, four too many). Under 2048 rows every value is a
// candidate, so the row order does not matter and the grown trees must match
// node for node.
TEST(MaLearningSplit, FewAndManyTokenTuplesSplitAlike) {
  constexpr size_t kGroups = 12;
  constexpr size_t kRowsPerGroup = 128;
  struct Case {
    uint64_t tried;
    bool spread;  // property values far apart: the binary-search fill
    uint32_t choices;
  };
  for (const Case& c : {Case{4, false, 2}, Case{7, false, 2}, Case{4, true, 2}, Case{7, true, 2}, Case{4, false, 4},
                        Case{7, true, 4}}) {
    std::mt19937 rng(5);
    TreeSampleSet few;
    for (size_t g = 0; g < kGroups; ++g) {
      PropertyRow p{};
      for (size_t q = 0; q < NUM_MA_PROPS; ++q) {
        const int32_t v = static_cast<int32_t>((g * (q + 3) + q) % 17);
        p[q] = c.spread ? v * 4099 - 20000 : v;
      }
      for (size_t r = 0; r < kRowsPerGroup; ++r) {
        const uint32_t choice = (rng() % 3 == 0) ? 1 + rng() % (c.choices - 1) : 0;
        TokenRow t{};
        for (size_t k = 0; k < NUM_MA_PREDS; ++k)
          t[k] = static_cast<uint8_t>((g * 5 + k * 3) % 23 + choice * (1 + k % 4));
        few.properties.push_back(p);
        few.tokens.push_back(t);
      }
    }
    TreeSampleSet many = few;
    for (size_t g = 0; g < kGroups; ++g) {
      for (size_t k = 0; k < NUM_MA_PREDS; ++k) {
        std::vector<uint8_t> column(kRowsPerGroup);
        for (size_t r = 0; r < kRowsPerGroup; ++r) column[r] = many.tokens[g * kRowsPerGroup + r][k];
        std::shuffle(column.begin(), column.end(), rng);
        for (size_t r = 0; r < kRowsPerGroup; ++r) many.tokens[g * kRowsPerGroup + r][k] = column[r];
      }
    }
    TreeLearnParams params;
    params.predictors_tried = c.tried;
    params.split_threshold = 10.0f;
    Learner l(1);
    TreeLearnState sf = init_tree_learn_state({MaTreeNode{}}, few, params);
    TreeLearnState sm = init_tree_learn_state({MaTreeNode{}}, many, params);
    const SplitCandidate a =
        find_best_split(sf, 0, 0, few.size(), few.properties, few.tokens, 0, 0, l.pool, l.threads, *l.scratch);
    const SplitCandidate b =
        find_best_split(sm, 0, 0, many.size(), many.properties, many.tokens, 0, 0, l.pool, l.threads, *l.scratch);
    ASSERT_EQ(a.has_split, 1u) << c.tried << " " << c.spread << " " << c.choices;
    EXPECT_EQ(b.has_split, 1u);
    EXPECT_EQ(a.property, b.property);
    EXPECT_EQ(a.split_value, b.split_value);
    EXPECT_EQ(a.gain, b.gain);
    EXPECT_EQ(a.leaf_cost, b.leaf_cost);
    EXPECT_EQ(a.predictor, b.predictor);

    const GrownTree ta = l.learn(few, params);
    const GrownTree tb = l.learn(many, params);
    ASSERT_GT(ta.nodes.size(), 5u) << c.tried << " " << c.spread << " " << c.choices;
    ASSERT_EQ(ta.nodes.size(), tb.nodes.size());
    for (size_t i = 0; i < ta.nodes.size(); ++i) {
      EXPECT_EQ(ta.nodes[i].kind, tb.nodes[i].kind) << i;
      EXPECT_EQ(ta.nodes[i].property, tb.nodes[i].property) << i;
      EXPECT_EQ(ta.nodes[i].value, tb.nodes[i].value) << i;
    }
    EXPECT_EQ(ta.total_cost, tb.total_cost);
  }
}

// A thread's split search reuses its buffers from node to node, gives some
// back after a large node and lets nodes of different paths share others
// (row chunks, column copies, fills by token tuples or by per-row count
// offsets). Searches made one after another on one scratch, in an order
// that takes every path from and to every other, must find what the same
// searches find each on a fresh scratch.
TEST(MaLearningSplit, SearchesInTurnOnOneScratchMatchFreshOnes) {
  TreeSampleSet image = image_samples(384, 360, true);
  ASSERT_GE(image.size(), 131072u);
  // Few distinct tuples of tried tokens: filled per tuple.
  TreeSampleSet tuples;
  for (size_t r = 0; r < 3000; ++r) {
    PropertyRow p{};
    for (size_t q = 0; q < NUM_MA_PROPS; ++q) p[q] = static_cast<int32_t>((r / 100 * (q + 3) + q) % 17);
    TokenRow t{};
    for (size_t k = 0; k < NUM_MA_PREDS; ++k) t[k] = static_cast<uint8_t>((r / 100 + k) % 5 + 3 * (r % 2));
    tuples.properties.push_back(p);
    tuples.tokens.push_back(t);
  }
  struct Node {
    TreeSampleSet* set;
    size_t begin, rows;
  };
  const Node chunked{&image, 0, image.size()};
  const Node copied{&image, 7000, 30000};
  const Node sampled{&image, 50000, 1500};
  const Node by_tuples{&tuples, 0, tuples.size()};
  const std::vector<Node> order = {chunked, by_tuples, copied, chunked, sampled, by_tuples, chunked,
                                   copied,  sampled,   copied, by_tuples, sampled};
  TreeLearnParams params;
  params.split_threshold = 10.0f;
  for (const uint64_t tried : {uint64_t{4}, uint64_t{7}}) {
    params.predictors_tried = tried;
    const auto search = [&](const Node& n, Learner& l) {
      TreeLearnState st = init_tree_learn_state({MaTreeNode{}}, *n.set, params);
      const auto props = std::span<const PropertyRow>(n.set->properties).subspan(n.begin, n.rows);
      const auto toks = std::span<const TokenRow>(n.set->tokens).subspan(n.begin, n.rows);
      return find_best_split(st, 0, 0, n.rows, props, toks, 0, 0, l.pool, l.threads, *l.scratch);
    };
    Learner shared(4);
    for (size_t i = 0; i < order.size(); ++i) {
      Learner fresh(4);
      const SplitCandidate a = search(order[i], fresh);
      const SplitCandidate b = search(order[i], shared);
      ASSERT_EQ(a.has_split, 1u) << tried << " " << i;
      EXPECT_EQ(b.has_split, a.has_split) << tried << " " << i;
      EXPECT_EQ(b.property, a.property) << tried << " " << i;
      EXPECT_EQ(b.split_value, a.split_value) << tried << " " << i;
      EXPECT_EQ(b.gain, a.gain) << tried << " " << i;
      EXPECT_EQ(b.leaf_cost, a.leaf_cost) << tried << " " << i;
      EXPECT_EQ(b.predictor, a.predictor) << tried << " " << i;
    }
  }
}

TEST(MaLearningSplit, TokenAboveBucketsIsFatal) {
  Learner l(1);
  TreeSampleSet s = make_set(std::vector<PropertyRow>(1), std::vector<TokenRow>(1));
  s.tokens[0][2] = 64;
  TreeLearnParams p;
  TreeLearnState st = init_tree_learn_state({MaTreeNode{}}, s, p);
  EXPECT_THROW(find_best_split(st, 0, 0, 1, s.properties, s.tokens, 0, 0, l.pool, l.threads, *l.scratch),
               InternalError);

  // Bucket counts that are not powers of two: tokens whose bits together
  // exceed the count are still fine when each one is below it.
  struct Case {
    uint64_t buckets;
    uint8_t a, b;
    bool fatal;
  };
  for (const Case& c : {Case{40, 39, 8, false}, Case{40, 40, 0, true}, Case{88, 87, 64, false},
                        Case{88, 3, 200, true}, Case{300, 255, 1, false}}) {
    TreeSampleSet t = make_set(std::vector<PropertyRow>(2), std::vector<TokenRow>(2));
    t.tokens[0][5] = c.a;
    t.tokens[1][9] = c.b;
    TreeLearnParams q;
    q.histogram_buckets = c.buckets;
    TreeLearnState tq = init_tree_learn_state({MaTreeNode{}}, t, q);
    if (c.fatal) {
      EXPECT_THROW(find_best_split(tq, 0, 0, 2, t.properties, t.tokens, 0, 0, l.pool, l.threads, *l.scratch),
                   InternalError)
          << c.buckets << " " << int(c.a) << " " << int(c.b);
    } else {
      EXPECT_NO_THROW(find_best_split(tq, 0, 0, 2, t.properties, t.tokens, 0, 0, l.pool, l.threads, *l.scratch))
          << c.buckets << " " << int(c.a) << " " << int(c.b);
    }
  }
}

TEST(MaLearningGrowth, PartitionOrder) {
  std::vector<PropertyRow> props(5);
  const int32_t vals[5] = {5, 1, 7, 2, 9};
  for (size_t i = 0; i < 5; ++i) props[i][4] = vals[i];
  std::vector<TokenRow> toks(5);
  for (size_t i = 0; i < 5; ++i) toks[i][0] = static_cast<uint8_t>(vals[i]);
  std::vector<int32_t> values(vals, vals + 5);
  EXPECT_EQ(partition_rows_by_split(props, toks, values, 4, 4), 3u);
  const int32_t expect[5] = {5, 9, 7, 2, 1};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(props[i][4], expect[i]);
    EXPECT_EQ(toks[i][0], expect[i]);
    EXPECT_EQ(values[i], expect[i]);
  }
}

// The rows' order after a partition is part of what a growth learns from
// (a node's split values are sampled from every k-th row of its range, and
// a node scored ahead is put back by taking the swaps' steps back): it must be
// the order that swapping each row not greater than the split value with
// the last unplaced row leaves. Runs of such rows, at the front, at the
// back and throughout, for every row kind, with and without values.
template <class P>
void expect_partition_as_by_swaps(const std::vector<int32_t>& keys, bool with_values) {
  const size_t n = keys.size();
  std::vector<P> props(n);
  std::vector<TokenRow> toks(n);
  std::vector<int32_t> values;
  for (size_t i = 0; i < n; ++i) {
    props[i][3] = static_cast<typename P::value_type>(keys[i]);
    props[i][0] = static_cast<typename P::value_type>(i);  // the row's number
    toks[i][2] = static_cast<uint8_t>(i);
    if (with_values) values.push_back(static_cast<int32_t>(1000 + i));
  }
  // The swap rule on row numbers.
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  size_t i = 0;
  size_t j = n;
  while (i < j) {
    if (keys[order[i]] > 4) {
      ++i;
    } else {
      std::swap(order[i], order[j - 1]);
      --j;
    }
  }
  EXPECT_EQ(partition_rows_by_split(std::span<P>(props), toks, values, 3, 4), i);
  for (size_t r = 0; r < n; ++r) {
    EXPECT_EQ(static_cast<size_t>(props[r][0]), order[r]) << "row " << r << " of " << n;
    EXPECT_EQ(props[r][3], keys[order[r]]) << "row " << r;
    EXPECT_EQ(toks[r][2], static_cast<uint8_t>(order[r])) << "row " << r;
    if (with_values) {
      EXPECT_EQ(values[r], static_cast<int32_t>(1000 + order[r])) << "row " << r;
    }
  }
}

TEST(MaLearningGrowth, PartitionOrderIsTheSwapOrder) {
  std::mt19937 rng(5);
  std::vector<std::vector<int32_t>> cases = {
      {}, {1}, {9}, {1, 1, 1}, {9, 9, 9}, {1, 2, 3, 9, 9}, {9, 9, 1, 2, 3}, {1, 9, 1, 9, 1, 9, 1}, {9, 1, 1, 1, 9}};
  for (size_t n : {40, 333}) {
    std::vector<int32_t> keys(n);
    for (int32_t& k : keys) k = rng() % 4 == 0 ? 9 : 1;  // long runs of rows that go to the back
    cases.push_back(keys);
  }
  for (const std::vector<int32_t>& keys : cases) {
    for (const bool with_values : {false, true}) {
      expect_partition_as_by_swaps<PropertyRow>(keys, with_values);
      expect_partition_as_by_swaps<NarrowPropertyRow>(keys, with_values);
      expect_partition_as_by_swaps<ShortPropertyRow>(keys, with_values);
      expect_partition_as_by_swaps<CompactPropertyRow>(keys, with_values);
      expect_partition_as_by_swaps<CompactShortPropertyRow>(keys, with_values);
    }
  }
}

TEST(MaLearningGrowth, QueuePopsLargestGainFirst) {
  SplitQueue q;
  const float gains[] = {3.0f, 9.0f, 1.0f, 9.0f, -2.0f, 5.0f};
  for (uint32_t i = 0; i < 6; ++i) {
    SplitCandidate c;
    c.gain = gains[i];
    c.node = i;
    q.push(c);
  }
  float last = std::numeric_limits<float>::infinity();
  size_t popped = 0;
  while (!q.empty()) {
    const SplitCandidate c = q.pop();
    EXPECT_LE(c.gain, last);
    last = c.gain;
    ++popped;
  }
  EXPECT_EQ(popped, 6u);
}

TEST(MaLearningGrowth, LearnsKnownSplit) {
  Learner l(1);
  TreeLearnParams params;
  params.wp_allowed = 0;
  const GrownTree t = l.learn(two_region_set(5), params);
  ASSERT_EQ(t.nodes.size(), 3u);
  EXPECT_EQ(t.nodes[0].kind, MaTreeNode::SPLIT);
  EXPECT_EQ(t.nodes[0].property, 3);
  EXPECT_EQ(t.nodes[0].value, 49);
  EXPECT_EQ(t.nodes[t.nodes[0].second].kind, MaTreeNode::LEAF);
  EXPECT_LT(t.total_cost, t.base_cost);
}

TEST(MaLearningGrowth, EdgeTrees) {
  Learner l(1);
  TreeLearnParams params;
  // No rows: one leaf with the first allowed predictor and no cost.
  params.predictor_mask = 0xffff & ~1u;
  GrownTree empty = l.learn(TreeSampleSet{}, params);
  ASSERT_EQ(empty.nodes.size(), 1u);
  EXPECT_EQ(empty.nodes[0].value, 1);
  EXPECT_EQ(empty.total_cost, 0.0);
  // One leaf budget: no split, but the best predictor.
  params.predictor_mask = 0xffff;
  params.max_leaves = 1;
  GrownTree one = l.learn(two_region_set(5), params);
  ASSERT_EQ(one.nodes.size(), 1u);
  EXPECT_EQ(one.nodes[0].kind, MaTreeNode::LEAF);
}

TEST(MaLearningGrowth, CostFallsWithLeafBudgetAndPruningCollapses) {
  Learner l(1);
  const TreeSampleSet samples = image_samples(48, 48, true);
  double last = std::numeric_limits<double>::infinity();
  size_t last_leaves = 0;
  for (uint64_t leaves : {1u, 2u, 4u, 16u, 64u}) {
    TreeLearnParams p;
    p.max_leaves = leaves;
    p.split_threshold = 10.0f;
    const GrownTree t = l.learn(samples, p);
    size_t count = 0;
    for (size_t i = 0; i < t.nodes.size(); ++i) {
      if (t.nodes[i].kind == MaTreeNode::LEAF) {
        ++count;
      } else {
        EXPECT_GT(t.nodes[i].first, i);
        EXPECT_GT(t.nodes[i].second, i);
      }
    }
    EXPECT_LE(count, leaves);
    EXPECT_GE(count, last_leaves);
    EXPECT_LE(t.total_cost, last + 1e-6);
    last = t.total_cost;
    last_leaves = count;
  }
  EXPECT_GT(last_leaves, 4u);
  // A prune penalty larger than any saving undoes every split.
  TreeLearnParams p;
  p.split_threshold = 10.0f;
  p.prune_penalty = 1e9f;
  const GrownTree pruned = l.learn(samples, p);
  ASSERT_EQ(pruned.nodes.size(), 1u);
  // A small penalty keeps a pre-order tree: a first child follows its parent.
  p.prune_penalty = 1.0f;
  const GrownTree kept = l.learn(samples, p);
  ASSERT_GT(kept.nodes.size(), 1u);
  for (size_t i = 0; i < kept.nodes.size(); ++i)
    if (kept.nodes[i].kind == MaTreeNode::SPLIT) {
      EXPECT_EQ(kept.nodes[i].first, i + 1);
    }
}

// Tiny sets (nodes of a few rows, scored many to a step together with their
// children's children) and a mid-size one (children large enough to search
// over the whole pool from inside a step).
TEST(MaLearningGrowth, SameTreeForAnyThreadCount) {
  struct Case {
    uint64_t w, h;
    size_t max_leaves;
  };
  for (const Case& k : {Case{64, 40, 0}, Case{17, 9, 0}, Case{300, 240, 200}}) {
    const TreeSampleSet samples = image_samples(k.w, k.h, true);
    for (bool offsets : {false, true}) {
      TreeLearnParams p;
      p.split_threshold = 20.0f;
      if (k.max_leaves != 0) p.max_leaves = k.max_leaves;
      if (offsets) {
        p.offset_mode = 1;
        p.min_rows_to_split = 16;
        p.split_candidates = 16;
        p.prune_penalty = 5.0f;
      }
      GrownTree ref = Learner(1).learn(samples, p);
      if (k.w * k.h > 1000) {
        ASSERT_GT(ref.nodes.size(), 3u) << k.w;
      }
      for (size_t threads : {2u, 4u, 5u, 8u}) {
        GrownTree t = Learner(threads).learn(samples, p);
        ASSERT_EQ(t.nodes.size(), ref.nodes.size()) << k.w << " " << threads;
        for (size_t i = 0; i < t.nodes.size(); ++i) {
          EXPECT_EQ(t.nodes[i].kind, ref.nodes[i].kind) << k.w << " " << threads << " " << i;
          EXPECT_EQ(t.nodes[i].property, ref.nodes[i].property) << k.w << " " << threads << " " << i;
          EXPECT_EQ(t.nodes[i].value, ref.nodes[i].value) << k.w << " " << threads << " " << i;
          EXPECT_EQ(t.nodes[i].first, ref.nodes[i].first) << k.w << " " << threads << " " << i;
          EXPECT_EQ(t.nodes[i].second, ref.nodes[i].second) << k.w << " " << threads << " " << i;
        }
        EXPECT_EQ(t.total_cost, ref.total_cost) << k.w << " " << threads;
      }
    }
  }
}

// A set past 131072 rows: the root is searched in row chunks, its large
// children with column copies, and small nodes speculatively ahead of their
// turn. Every path must give the tree of the one-thread search.
TEST(MaLearningGrowth, LargeSetSameTreeForAnyThreadCount) {
  const TreeSampleSet samples = image_samples(384, 360, true);
  ASSERT_GE(samples.size(), 131072u);
  TreeLearnParams p;
  p.max_leaves = 48;
  p.split_threshold = 20.0f;
  GrownTree ref = Learner(1).learn(samples, p);
  ASSERT_GT(ref.nodes.size(), 40u);
  // The split search itself, on all rows and on a mid-sized range.
  Learner one(1);
  TreeSampleSet rows = samples;
  TreeLearnState st = init_tree_learn_state({MaTreeNode{}}, rows, p);
  const std::span<const PropertyRow> props(rows.properties);
  const std::span<const TokenRow> toks(rows.tokens);
  for (size_t n : {rows.size(), size_t{20000}}) {
    const SplitCandidate a =
        find_best_split(st, 0, 0, n, props.first(n), toks.first(n), 0, 0, one.pool, one.threads, *one.scratch);
    ASSERT_EQ(a.has_split, 1u);
    for (size_t threads : {3u, 8u}) {
      Learner l(threads);
      const SplitCandidate b =
          find_best_split(st, 0, 0, n, props.first(n), toks.first(n), 0, 0, l.pool, l.threads, *l.scratch);
      EXPECT_EQ(b.property, a.property) << n << " " << threads;
      EXPECT_EQ(b.split_value, a.split_value) << n << " " << threads;
      EXPECT_EQ(b.gain, a.gain) << n << " " << threads;
      EXPECT_EQ(b.leaf_cost, a.leaf_cost) << n << " " << threads;
    }
  }
  // Compact rows too: with eight threads each thread's column copy holds
  // one column of the mid-sized nodes at a time.
  struct Growth {
    size_t threads;
    bool compact;
  };
  for (const auto [threads, compact] : {Growth{3, false}, Growth{8, false}, Growth{8, true}}) {
    Learner l(threads);
    GrownTree t = l.learn(compact ? compacted(samples, true) : samples, p);
    ASSERT_EQ(t.nodes.size(), ref.nodes.size()) << threads;
    for (size_t i = 0; i < t.nodes.size(); ++i) {
      EXPECT_EQ(t.nodes[i].kind, ref.nodes[i].kind) << threads << " " << i;
      EXPECT_EQ(t.nodes[i].property, ref.nodes[i].property) << threads << " " << i;
      EXPECT_EQ(t.nodes[i].value, ref.nodes[i].value) << threads << " " << i;
    }
    EXPECT_EQ(t.total_cost, ref.total_cost) << threads;
  }
}

// A property row as the properties are computed: property p is v, and each
// property that is the absolute value of p is |v| (its low 32 bits).
PropertyRow row_with_property(size_t p, int32_t v) {
  PropertyRow row{};
  row[p] = v;
  for (uint32_t a = 0; a < NUM_MA_PROPS; ++a) {
    if (absolute_property(a) && kNarrowStoredProperty[kNarrowPropertyColumn[a]] == p)
      row[a] = static_cast<int32_t>(static_cast<uint32_t>(v < 0 ? -static_cast<int64_t>(v) : v));
  }
  // W alone gives the gradient and W - NW as a collected row's are (9 = 10 = 7).
  if (p == 7) row[9] = row[10] = v;
  return row;
}

TEST(MaLearningNarrowRows, RowFitsOnlyWithin16Bits) {
  struct Case {
    int32_t value;
    bool fits;
  };
  // At 7 and 23 the value has its absolute value beside it (5 and 22), which
  // must fit too: -32768 then does not.
  const auto fits_at = [](const Case& c, size_t p) { return c.fits && !((p == 7 || p == 23) && c.value == -32768); };
  // Every property reads back as it was, whether stored or derived.
  const auto reads_back = [](const auto& out, const PropertyRow& row, size_t props) {
    for (uint32_t q = 0; q < props; ++q) EXPECT_EQ(row_property(out, q), row[q]) << q;
  };
  for (const Case c : {Case{0, true}, Case{32767, true}, Case{-32767, true}, Case{-32768, true}, Case{32768, false},
                       Case{-32769, false}, Case{std::numeric_limits<int32_t>::min(), false}}) {
    for (size_t p : {size_t{0}, size_t{7}, size_t{NUM_MA_PROPS - 1}}) {
      const PropertyRow row = row_with_property(p, c.value);
      NarrowPropertyRow out;
      out.fill(7);
      EXPECT_EQ(store_property_row(row, out), fits_at(c, p)) << c.value << " at " << p;
      if (fits_at(c, p)) reads_back(out, row, NUM_MA_PROPS);
    }
  }
  // Short rows: the first 16 properties within 16 bits, the reference
  // properties 16-23 all 0.
  for (const Case c : {Case{0, true}, Case{32767, true}, Case{-32768, true}, Case{32768, false}, Case{-32769, false}}) {
    for (size_t p : {size_t{0}, size_t{7}, NUM_SHORT_MA_PROPS - 1, NUM_SHORT_MA_PROPS, size_t{NUM_MA_PROPS - 1}}) {
      const PropertyRow row = row_with_property(p, c.value);
      ShortPropertyRow out;
      out.fill(7);
      const bool stored = p < NUM_SHORT_MA_PROPS;
      EXPECT_EQ(store_property_row(row, out), stored ? fits_at(c, p) : c.value == 0) << c.value << " at " << p;
      if (stored && fits_at(c, p)) reads_back(out, row, NUM_SHORT_MA_PROPS);
    }
  }
  // An absolute-value property that is not that of its signed partner
  // cannot be derived: neither kind of row takes it.
  struct Pair {
    size_t absolute, signed_one;
    int32_t a, s;
    bool holds;
  };
  for (const Pair& c : {Pair{4, 6, 3, -3, true}, Pair{4, 6, 3, -2, false}, Pair{5, 7, 0, 1, false},
                        Pair{16, 17, 9, 9, true}, Pair{22, 23, 5, 4, false}, Pair{20, 21, -1, 1, false}}) {
    PropertyRow row{};
    row[c.absolute] = c.a;
    row[c.signed_one] = c.s;
    NarrowPropertyRow narrow;
    EXPECT_EQ(store_property_row(row, narrow), c.holds) << c.absolute;
    ShortPropertyRow short_row;
    EXPECT_EQ(store_property_row(row, short_row), c.holds && c.absolute < NUM_SHORT_MA_PROPS) << c.absolute;
  }
}

// Packed rows take values of their column width (12 bits, or 20 for wide
// packed rows): each property at either end of the range and just past it,
// alone in a row or beside other columns at their ends, reads back as it was
// (stored or derived) exactly when the row fits.
template <class Narrow, class Short>
void expect_packed_rows_fit_their_width(int32_t least, int32_t most) {
  struct Case {
    int32_t value;
    bool fits;
  };
  // At 7 and 23 the value has its absolute value beside it (5 and 22), which
  // must fit too: the least value then does not.
  const auto fits_at = [least](const Case& c, size_t p) {
    return c.fits && !((p == 7 || p == 23) && c.value == least);
  };
  const auto reads_back = [](const auto& out, const PropertyRow& row, size_t props) {
    for (uint32_t q = 0; q < props; ++q) EXPECT_EQ(row_property(out, q), row[q]) << q;
  };
  const Case cases[] = {{0, true},
                        {1, true},
                        {-1, true},
                        {most, true},
                        {-most, true},
                        {least, true},
                        {most / 2 + 1, true},
                        {most + 1, false},
                        {least - 1, false},
                        {2 * most + 1, false},
                        {-2 * most - 1, false},
                        {32767, most >= 32767},
                        {1 << 20, false},
                        {std::numeric_limits<int32_t>::max(), false},
                        {std::numeric_limits<int32_t>::min(), false}};
  for (const Case c : cases) {
    for (size_t p : {size_t{0}, size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{15}, size_t{NUM_MA_PROPS - 1}}) {
      const PropertyRow row = row_with_property(p, c.value);
      Narrow out;
      out.bytes.fill(0xA5);
      EXPECT_EQ(store_property_row(row, out), fits_at(c, p)) << c.value << " at " << p;
      if (fits_at(c, p)) reads_back(out, row, NUM_MA_PROPS);
    }
    for (size_t p : {size_t{0}, size_t{7}, NUM_SHORT_MA_PROPS - 1, NUM_SHORT_MA_PROPS, size_t{NUM_MA_PROPS - 1}}) {
      const PropertyRow row = row_with_property(p, c.value);
      Short out;
      out.bytes.fill(0x5A);
      const bool stored = p < NUM_SHORT_MA_PROPS;
      EXPECT_EQ(store_property_row(row, out), stored ? fits_at(c, p) : c.value == 0) << c.value << " at " << p;
      if (stored && fits_at(c, p)) reads_back(out, row, NUM_SHORT_MA_PROPS);
    }
  }
  // Every stored column at an end of the range beside columns at the other
  // end (so that a column that spills into its neighbour's bits shows), each
  // absolute value that of its partner; rows written over stale bytes come
  // out byte for byte as rows written over zeros (the padding is written).
  for (const int32_t first : {most, -most, -1}) {
    PropertyRow row{};
    for (uint32_t c = 0; c < NUM_NARROW_STORED_PROPS; ++c) {
      const int32_t v = c % 3 == 2 ? static_cast<int32_t>(c) - 9 : (c % 2 == 0 ? first : -first);
      row[kNarrowStoredProperty[c]] = kNarrowStoredProperty[c] < 2 ? std::abs(v) : v;
    }
    if constexpr (Narrow::kDerivesGradients) {
      // Rows that derive 9 and 10 hold them as collected rows do: 7 at -1
      // keeps both within the range beside 6 and 11 at its ends.
      row[7] = -1;
      row[9] = row[7] - row[11];
      row[10] = row[9] - row[6];
    }
    for (uint32_t q = 0; q < NUM_MA_PROPS; ++q)
      if (absolute_property(q)) row[q] = std::abs(row[kNarrowStoredProperty[kNarrowPropertyColumn[q]]]);
    Narrow out;
    out.bytes.fill(0xFF);
    ASSERT_TRUE(store_property_row(row, out)) << first;
    reads_back(out, row, NUM_MA_PROPS);
    Narrow clean{};
    ASSERT_TRUE(store_property_row(row, clean)) << first;
    EXPECT_EQ(out.bytes, clean.bytes) << first;
    PropertyRow short_row = row;
    for (size_t q = NUM_SHORT_MA_PROPS; q < NUM_MA_PROPS; ++q) short_row[q] = 0;
    Short short_out;
    short_out.bytes.fill(0xFF);
    ASSERT_TRUE(store_property_row(short_row, short_out)) << first;
    reads_back(short_out, short_row, NUM_SHORT_MA_PROPS);
    Short short_clean{};
    ASSERT_TRUE(store_property_row(short_row, short_clean)) << first;
    EXPECT_EQ(short_out.bytes, short_clean.bytes) << first;
  }
  struct Pair {
    size_t absolute, signed_one;
    int32_t a, s;
    bool holds;
  };
  for (const Pair& c : {Pair{4, 6, 3, -3, true}, Pair{4, 6, 3, -2, false}, Pair{5, 7, most, -most, true},
                        Pair{16, 17, 9, 9, true}, Pair{22, 23, 5, 4, false}}) {
    PropertyRow row{};
    row[c.absolute] = c.a;
    row[c.signed_one] = c.s;
    row[9] = row[7] - row[11];
    row[10] = row[9] - row[6];
    Narrow out;
    EXPECT_EQ(store_property_row(row, out), c.holds) << c.absolute;
    Short short_out;
    EXPECT_EQ(store_property_row(row, short_out), c.holds && c.absolute < NUM_SHORT_MA_PROPS) << c.absolute;
  }
}

// Packed rows (12 and 20 bits) keep neither the gradient (9) nor W - NW
// (10): each reads back from N, W and NW - N (6, 7, 11), at the ends of the
// form's range too. A row whose 9 or 10 is not the one they give is not kept
// in that form (it is in compact rows, which keep both).
template <class Narrow, class Short>
void expect_gradient_columns_read_back(int32_t least, int32_t most) {
  static_assert(Narrow::kDerivesGradients && Short::kDerivesGradients);
  struct Case {
    int32_t n, w, nw_n;  // properties 6, 7, 11
    int32_t gradient_off, w_nw_off;
    bool packed;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0, true},
      {-3, 17, 5, 0, 0, true},
      {least, -1, most, 0, 0, false},  // |N| past the width
      {-most, -1, most, 0, 0, true},   // 9 at the least value
      {most, 0, -most, 0, 0, true},    // 9 at the greatest, 10 at 0
      {0, most, -1, 0, 0, false},      // 9 just past the width
      {-most, 0, 0, 0, 0, true},       // 10 at the greatest
      {5, 9, 2, 1, 0, false},
      {5, 9, 2, 0, -1, false},
  };
  for (const Case& c : cases) {
    PropertyRow row{};
    row[6] = c.n;
    row[7] = c.w;
    row[11] = c.nw_n;
    row[4] = std::abs(c.n);
    row[5] = std::abs(c.w);
    row[9] = c.w - c.nw_n + c.gradient_off;
    row[10] = c.w - c.nw_n - c.n + c.w_nw_off;
    row[8] = -7;
    row[12] = 11;
    row[3] = 1;
    row[13] = most;  // beside the derived columns' neighbours at an end
    row[14] = least;
    Narrow narrow;
    narrow.bytes.fill(0xA5);
    Short short_row;
    short_row.bytes.fill(0x5A);
    EXPECT_EQ(store_property_row(row, narrow), c.packed) << most << ": " << c.n << " " << c.w << " " << c.nw_n;
    EXPECT_EQ(store_property_row(row, short_row), c.packed) << most << ": " << c.n << " " << c.w << " " << c.nw_n;
    CompactPropertyRow compact;
    EXPECT_TRUE(store_property_row(row, compact));
    for (uint32_t q = 0; q < NUM_MA_PROPS; ++q) {
      EXPECT_EQ(row_property(compact, q), row[q]) << q;
      if (!c.packed) continue;
      EXPECT_EQ(row_property(narrow, q), row[q]) << most << " " << q;
      if (q < NUM_SHORT_MA_PROPS) {
        EXPECT_EQ(row_property(short_row, q), row[q]) << most << " " << q;
      }
    }
  }
}

TEST(MaLearningPackedRows, GradientColumnsReadBackFromTheirTerms) {
  expect_gradient_columns_read_back<PackedNarrowPropertyRow, PackedShortPropertyRow>(kPackedPropertyMin,
                                                                                     kPackedPropertyMax);
  expect_gradient_columns_read_back<WidePackedNarrowPropertyRow, WidePackedShortPropertyRow>(kWidePackedPropertyMin,
                                                                                             kWidePackedPropertyMax);
}

TEST(MaLearningPackedRows, RowFitsOnlyWithinItsColumnWidth) {
  expect_packed_rows_fit_their_width<PackedNarrowPropertyRow, PackedShortPropertyRow>(kPackedPropertyMin,
                                                                                      kPackedPropertyMax);
  expect_packed_rows_fit_their_width<WidePackedNarrowPropertyRow, WidePackedShortPropertyRow>(kWidePackedPropertyMin,
                                                                                              kWidePackedPropertyMax);
  // A slot of wide packed rows turns unfit on a value past 20 bits, and keeps
  // full token rows (tokens past 6 bits fit).
  for (const int32_t v : {kWidePackedPropertyMax, kWidePackedPropertyMax + 1}) {
    std::vector<WidePackedNarrowPropertyRow> props(2);
    std::vector<TokenRow> tokens(2);
    SampleSlots slots;
    std::get<std::span<WidePackedNarrowPropertyRow>>(slots.reduced) = props;
    slots.tokens = tokens;
    TokenRow t{};
    t.fill(200);
    push_sample_into_slot(slots, PropertyRow{}, t, 0);
    push_sample_into_slot(slots, row_with_property(8, v), t, 0);
    EXPECT_EQ(slots.count, 2u);
    EXPECT_EQ(slots.fits, v <= kWidePackedPropertyMax) << v;
    EXPECT_EQ(tokens[1], t);
    if (v <= kWidePackedPropertyMax) {
      EXPECT_EQ(row_property(props[1], 8), v);
    }
  }
}

// Packed token rows take tokens of 6 bits: each predictor's token at either
// end of the range and just past it, beside tokens at the other end (so that
// a field that spills into its neighbour's bits shows), reads back as it was
// exactly when the row fits, whole and one at a time, and rewriting one token
// leaves the others. A collection's slot of packed rows turns unfit on such a
// token as it does on a property past 12 bits.
TEST(MaLearningPackedRows, TokenRowFitsOnlyWithin6Bits) {
  struct Case {
    uint32_t token;
    bool fits;
  };
  for (const Case c : {Case{0, true}, Case{1, true}, Case{62, true}, Case{kPackedTokenMax, true},
                       Case{kPackedTokenMax + 1, false}, Case{128, false}, Case{255, false}}) {
    for (uint32_t p = 0; p < NUM_MA_PREDS; ++p) {
      for (const uint8_t others : {uint8_t{0}, uint8_t{kPackedTokenMax}}) {
        TokenRow row;
        row.fill(others);
        row[p] = static_cast<uint8_t>(c.token);
        PackedTokenRow out;
        out.bytes.fill(0xA5);
        EXPECT_EQ(packed_token_row(row, out), c.fits) << c.token << " at " << p;
        if (!c.fits) continue;
        EXPECT_EQ(out.unpacked(), row) << c.token << " at " << p;
        for (uint32_t q = 0; q < NUM_MA_PREDS; ++q) EXPECT_EQ(out[q], row[q]) << c.token << " at " << p << " " << q;
        // Each other token rewritten to the far end and back.
        for (uint32_t q = 0; q < NUM_MA_PREDS; ++q) {
          if (q == p) continue;
          TokenRow changed = row;
          changed[q] = static_cast<uint8_t>(kPackedTokenMax - others);
          out.set(q, changed[q]);
          EXPECT_EQ(out.unpacked(), changed) << c.token << " at " << p << " set " << q;
          out.set(q, others);
          EXPECT_EQ(out.unpacked(), row) << c.token << " at " << p << " set " << q;
        }
      }
    }
  }
  for (const Case c : {Case{kPackedTokenMax, true}, Case{kPackedTokenMax + 1, false}}) {
    std::vector<PackedNarrowPropertyRow> props(2);
    std::vector<PackedTokenRow> tokens(2);
    SampleSlots slots;
    std::get<std::span<PackedNarrowPropertyRow>>(slots.reduced) = props;
    slots.packed_tokens = tokens;
    TokenRow row{};
    push_sample_into_slot(slots, PropertyRow{}, row, 0);
    row[ModularPredictor::Weighted] = static_cast<uint8_t>(c.token);
    push_sample_into_slot(slots, PropertyRow{}, row, 0);
    EXPECT_EQ(slots.count, 2u);
    EXPECT_EQ(slots.fits, c.fits) << c.token;
    if (c.fits) {
      EXPECT_EQ(tokens[1].unpacked(), row);
    }
  }
}

// Packed token rows of large nodes are counted by pairs of predictors, in
// 16-bit bins added up every so many rows. Sets whose tokens run over the
// whole 6-bit range (every pair bin up to 4095 met), in nodes larger than a
// bin's count can hold, learn the tree their full rows learn, serially and
// in parallel row parts; the tree splits on the two properties that packed
// rows derive, in nodes large enough to be searched on the rows in place too
// (12-bit and 20-bit rows alike).
TEST(MaLearningPackedRows, TokensOverTheirWholeRangeLearnTheFullRowsTree) {
  std::mt19937 rng(5);
  TreeSampleSet full;
  const size_t rows = 150000;
  full.properties.resize(rows);
  full.tokens.resize(rows);
  for (size_t r = 0; r < rows; ++r) {
    PropertyRow& row = full.properties[r];
    row.fill(0);
    row[0] = static_cast<int32_t>(r % 3);
    row[2] = static_cast<int32_t>(rng() % 2048);
    row[3] = static_cast<int32_t>(rng() % 4096) - 2048;
    // Properties 9 and 10 as a collected row's: 9 = 7 - 11, 10 = 9 - 6, each
    // apart from its terms.
    row[9] = static_cast<int32_t>(rng() % 64);
    row[5] = row[7] = static_cast<int32_t>(rng() % 64);
    row[11] = row[7] - row[9];
    row[6] = static_cast<int32_t>(rng() % 64) - 32;
    row[4] = std::abs(row[6]);
    row[10] = row[9] - row[6];
    // Tokens rise with property 3 and, for half the predictors, with 9, for
    // the other half with 10.
    for (uint32_t p = 0; p < NUM_MA_PREDS; ++p) {
      const uint32_t base =
          static_cast<uint32_t>(row[3] + 2048) / 256 +
          (p % 2 == 0 ? static_cast<uint32_t>(row[9]) : static_cast<uint32_t>(row[10] + 32) / 2);
      full.tokens[r][p] = static_cast<uint8_t>(std::min<uint32_t>(kPackedTokenMax, base + rng() % 8));
    }
  }
  full.tokens[7].fill(static_cast<uint8_t>(kPackedTokenMax));
  full.tokens[8].fill(0);
  TreeLearnParams p;
  p.max_leaves = 48;
  p.split_threshold = 20.0f;
  for (size_t threads : {1u, 4u}) {
    Learner l(threads);
    const GrownTree a = l.learn(full, p);
    ASSERT_GT(a.nodes.size(), 40u) << threads;
    // Splits on both properties the packed rows derive.
    bool on_gradient = false;
    bool on_w_nw = false;
    for (const MaTreeNode& n : a.nodes) {
      on_gradient |= n.kind == MaTreeNode::SPLIT && n.property == 9;
      on_w_nw |= n.kind == MaTreeNode::SPLIT && n.property == 10;
    }
    ASSERT_TRUE(on_gradient && on_w_nw) << threads;
    // 12-bit packed short rows (tokens packed too), and 20-bit ones, which
    // derive the same two columns.
    for (const bool wide : {false, true}) {
      const GrownTree b = l.learn(wide ? wide_packed(full, true) : packed(full, true), p);
      ASSERT_EQ(a.nodes.size(), b.nodes.size()) << threads << " " << wide;
      for (size_t i = 0; i < a.nodes.size(); ++i) {
        EXPECT_EQ(a.nodes[i].kind, b.nodes[i].kind) << threads << " " << wide << " " << i;
        EXPECT_EQ(a.nodes[i].property, b.nodes[i].property) << threads << " " << wide << " " << i;
        EXPECT_EQ(a.nodes[i].value, b.nodes[i].value) << threads << " " << wide << " " << i;
        EXPECT_EQ(a.nodes[i].first, b.nodes[i].first) << threads << " " << wide << " " << i;
      }
      EXPECT_EQ(a.total_cost, b.total_cost) << threads << " " << wide;
      EXPECT_EQ(a.base_cost, b.base_cost) << threads << " " << wide;
    }
  }
}

// Compact rows take any 32-bit value but the least one, whose absolute value
// 32 bits do not hold; compact short rows only rows whose properties 16-23
// are 0. Every property reads back as it was, stored or derived.
TEST(MaLearningCompactRows, RowFitsUnlessAValueIsLost) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  for (const int32_t v : {0, 32768, -32769, 65536, -65536, 1 << 30, kMax, kMin + 1, kMin}) {
    // Signed properties (7, 17 and 23 with their absolute values beside them).
    for (size_t p : {size_t{0}, size_t{7}, NUM_SHORT_MA_PROPS - 1, size_t{17}, size_t{NUM_MA_PROPS - 1}}) {
      const PropertyRow row = row_with_property(p, v);
      CompactPropertyRow out;
      out.fill(7);
      EXPECT_EQ(store_property_row(row, out), v != kMin) << v << " at " << p;
      if (v != kMin) {
        for (uint32_t q = 0; q < NUM_MA_PROPS; ++q) EXPECT_EQ(row_property(out, q), row[q]) << v << " " << q;
      }
      CompactShortPropertyRow short_out;
      short_out.fill(7);
      const bool stored = p < NUM_SHORT_MA_PROPS;
      EXPECT_EQ(store_property_row(row, short_out), stored ? v != kMin : v == 0) << v << " at " << p;
      if (stored && v != kMin) {
        for (uint32_t q = 0; q < NUM_MA_PROPS; ++q) EXPECT_EQ(row_property(short_out, q), row[q]) << v << " " << q;
      }
    }
  }
  // An absolute-value property that is not that of its signed partner.
  struct Pair {
    size_t absolute, signed_one;
    int32_t a, s;
    bool holds;
  };
  for (const Pair& c : {Pair{4, 6, 70000, -70000, true}, Pair{4, 6, 70000, -69999, false},
                        Pair{5, 7, -70000, -70000, false}, Pair{16, 17, kMax, -kMax, true},
                        Pair{22, 23, 1 << 20, 1 << 19, false}}) {
    PropertyRow row{};
    row[c.absolute] = c.a;
    row[c.signed_one] = c.s;
    CompactPropertyRow out;
    EXPECT_EQ(store_property_row(row, out), c.holds) << c.absolute;
    CompactShortPropertyRow short_out;
    EXPECT_EQ(store_property_row(row, short_out), c.holds && c.absolute < NUM_SHORT_MA_PROPS) << c.absolute;
  }
}

// Narrow and short rows keep the signed one of each pair of properties whose
// other is its absolute value, and give the absolute value when read. On
// sets whose best splits lie on those absolute values, with and without
// reference channels and with values at the ends of the 16-bit range, the
// rows learn the tree the full rows learn: on every search path (row chunks
// for the root, column copies, in place) and partition. So do compact and
// compact short rows, also with values past 16 bits up to the ends of the
// 32-bit range, and wide packed and wide packed short rows, with values up to
// the ends of the 20-bit range.
TEST(MaLearningNarrowRows, DerivedAbsoluteValuesLearnTheFullRowsTree) {
  struct Case {
    const char* name;
    bool references;
    // The range of the signed properties: lopsided, so that a signed value
    // read where its absolute value should be splits the rows otherwise.
    int32_t lo, hi;
    int32_t end;            // not 0: some rows hold -end or end in a signed property
    uint32_t key_a, key_b;  // absolute-value properties the tokens depend on
    int32_t cut_a, cut_b;
    int32_t least = -32768;  // property 8 (no absolute value) reaches both ends of the range
    int32_t most = 32767;
  };
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  const Case cases[] = {
      {"8-bit colour with references", true, -255, 120, 0, 18, 4, 100, 60},
      {"8-bit colour without references", false, -255, 120, 0, 5, 4, 100, 30},
      {"16-bit ends", true, -32767, 20000, 32767, 22, 16, 30000, 1},
      {"past 16 bits with references", true, -(1 << 17), 70000, 65536, 20, 4, 66000, 1 << 16, -kMax, kMax},
      {"past 16 bits without references", false, -300000, 90000, kMax, 5, 4, 1 << 17, 70000, -kMax, kMax},
      {"20-bit ends with references", true, -kWidePackedPropertyMax, 300000, kWidePackedPropertyMax, 20, 4, 200000,
       1 << 17, kWidePackedPropertyMin, kWidePackedPropertyMax},
      {"20-bit ends without references", false, -400000, 90000, kWidePackedPropertyMax, 5, 4, 1 << 17, 70000,
       kWidePackedPropertyMin, kWidePackedPropertyMax},
  };
  constexpr size_t kRows = 140000;  // above the row-chunk search's minimum
  for (const Case& c : cases) {
    const bool narrow = c.least >= -32768 && c.most <= 32767 && c.lo >= -32767 && c.hi <= 32767 && c.end <= 32767;
    const bool wide = c.least >= kWidePackedPropertyMin && c.most <= kWidePackedPropertyMax &&
                      c.lo >= -kWidePackedPropertyMax && c.hi <= kWidePackedPropertyMax &&
                      c.end <= kWidePackedPropertyMax;
    std::mt19937 rng(17);
    std::uniform_int_distribution<int32_t> value(c.lo, c.hi);
    TreeSampleSet full;
    for (size_t r = 0; r < kRows; ++r) {
      PropertyRow p{};
      for (uint32_t q = 0; q < (c.references ? NUM_MA_PROPS : NUM_SHORT_MA_PROPS); ++q)
        if (!absolute_property(q)) p[q] = value(rng);
      // Ends of the range in signed properties, whose absolute values fit.
      if (c.end != 0 && r % 97 == 0) p[c.references ? 23 : 7] = r % 2 == 0 ? c.end : -c.end;
      if (r % 89 == 0) p[8] = r % 2 == 0 ? c.most : c.least;  // no absolute value: the whole range
      // Rows that wide packed rows keep hold 9 and 10 as collected rows do.
      if (wide && !narrow) give_collected_gradients(p, kWidePackedPropertyMin, kWidePackedPropertyMax);
      for (uint32_t q = 0; q < NUM_MA_PROPS; ++q)
        if (absolute_property(q)) p[q] = std::abs(p[kNarrowStoredProperty[kNarrowPropertyColumn[q]]]);
      TokenRow t{};
      const uint8_t base = static_cast<uint8_t>((p[c.key_a] > c.cut_a ? 8 : 0) + (p[c.key_b] > c.cut_b ? 3 : 0));
      for (size_t k = 0; k < t.size(); ++k) t[k] = static_cast<uint8_t>(base + rng() % 3);
      full.properties.push_back(p);
      full.tokens.push_back(t);
    }
    TreeLearnParams params;
    params.max_leaves = 24;
    for (const size_t threads : {1u, 4u}) {
      Learner l(threads);
      const GrownTree expected = l.learn(full, params);
      bool on_derived = false;
      for (const MaTreeNode& n : expected.nodes) on_derived |= n.kind == MaTreeNode::SPLIT && absolute_property(n.property);
      ASSERT_TRUE(on_derived) << c.name;  // else the case would not read a derived value
      // Narrow, short, compact, compact short, wide packed, wide packed short.
      for (const int kind : {0, 1, 2, 3, 4, 5}) {
        const bool short_rows = kind % 2 == 1;
        // Values within 16 bits: narrow and short rows; past them, compact
        // ones, and within 20 bits wide packed ones.
        if ((short_rows && c.references) || (kind < 4 && (kind < 2) != narrow) || (kind >= 4 && (narrow || !wide)))
          continue;
        const TreeSampleSet rows = kind >= 4   ? wide_packed(full, short_rows)
                                   : kind >= 2 ? compacted(full, short_rows)
                                               : (short_rows ? shortened(full) : narrowed(full));
        const GrownTree got = l.learn(rows, params);
        ASSERT_EQ(got.nodes.size(), expected.nodes.size()) << c.name << " " << threads;
        for (size_t i = 0; i < got.nodes.size(); ++i) {
          EXPECT_EQ(got.nodes[i].kind, expected.nodes[i].kind) << c.name << " " << i;
          EXPECT_EQ(got.nodes[i].property, expected.nodes[i].property) << c.name << " " << i;
          EXPECT_EQ(got.nodes[i].value, expected.nodes[i].value) << c.name << " " << i;
        }
        EXPECT_EQ(got.total_cost, expected.total_cost) << c.name << " " << threads;
      }
    }
    // The driver's two phases: the second routes every row down the first
    // tree, whose splits read derived values too.
    Learner l(4);
    for (const bool packed_rows : {false, true}) {
      if (packed_rows && (narrow || !wide)) continue;
      std::optional<TreeLearningResult> a = learn_tree_on_samples(full, 1, false, 64, true, 4095, l.pool, *l.scratch);
      const TreeSampleSet reduced = packed_rows    ? wide_packed(full, !c.references)
                                    : !narrow      ? compacted(full, !c.references)
                                    : c.references ? narrowed(full)
                                                   : shortened(full);
      std::optional<TreeLearningResult> b =
          learn_tree_on_samples(reduced, 1, false, 64, true, 4095, l.pool, *l.scratch);
      ASSERT_TRUE(a.has_value() && b.has_value()) << c.name;
      expect_same_tree(a->tree, b->tree);
      a->needs_second_phase = b->needs_second_phase = 1;
      const LearnedTree ta = finish_learned_tree(SpeedTier::Slow, std::move(*a), 64, true, 4095, l.pool, *l.scratch);
      const LearnedTree tb = finish_learned_tree(SpeedTier::Slow, std::move(*b), 64, true, 4095, l.pool, *l.scratch);
      expect_same_tree(ta, tb);
    }
  }
}

// Narrow, short, compact, compact short, packed and wide packed rows (short
// ones too) take every path of the learner that full rows take (row-chunk,
// column-copy and in-place searches, nodes scored ahead of their turn, the
// first phase's row copy, the second phase's routing and row move, and the
// leaf offsets): every tree must be the one learnt on the full rows.
TEST(MaLearningNarrowRows, LearnTheSameTreesAsFullRows) {
  const TreeSampleSet large = image_samples(384, 360, true);
  const TreeSampleSet small = image_samples(160, 120, true);
  ASSERT_GT(large.size(), 131072u);
  ASSERT_LT(small.size(), FIRST_PHASE_ROWS);
  // The set with narrow, short, compact, compact short, packed, packed
  // short, wide packed or wide packed short rows (kinds 0-7).
  const auto reduced = [](const TreeSampleSet& s, int kind) {
    return kind >= 6   ? wide_packed(s, kind == 7)
           : kind >= 4 ? packed(s, kind == 5)
           : kind >= 2 ? compacted(s, kind == 3)
           : kind == 1 ? shortened(s)
                       : narrowed(s);
  };
  TreeLearnParams p;
  p.max_leaves = 64;
  p.split_threshold = 20.0f;
  for (size_t threads : {1u, 4u}) {
    Learner l(threads);
    const GrownTree full = l.learn(large, p);
    ASSERT_GT(full.nodes.size(), 40u);
    for (const int kind : {0, 1, 2, 3, 4, 5, 6, 7}) {
      const bool short_rows = kind % 2 == 1;
      if (short_rows && threads == 1) continue;  // the same row reads as narrow rows, serially
      const GrownTree narrow = l.learn(reduced(large, kind), p);
      ASSERT_EQ(narrow.nodes.size(), full.nodes.size()) << threads << " " << kind;
      for (size_t i = 0; i < full.nodes.size(); ++i) {
        EXPECT_EQ(narrow.nodes[i].kind, full.nodes[i].kind) << threads << " " << i;
        EXPECT_EQ(narrow.nodes[i].property, full.nodes[i].property) << threads << " " << i;
        EXPECT_EQ(narrow.nodes[i].value, full.nodes[i].value) << threads << " " << i;
      }
      EXPECT_EQ(narrow.total_cost, full.total_cost) << threads << " " << kind;
    }
  }
  Learner l(4);
  for (const TreeSampleSet* set : {&small, &large}) {
    for (const bool palette : {false, true}) {
      for (const int kind : {0, 1, 2, 3, 4, 5, 6, 7}) {
        const bool short_rows = kind % 2 == 1;
        if (short_rows && palette) continue;  // values move alike with either kind of rows
        TreeSampleSet rows = *set;
        if (palette) {
          rows.values.resize(rows.size());
          for (size_t r = 0; r < rows.size(); ++r) rows.values[r] = static_cast<int32_t>(r % 5);
        }
        std::optional<TreeLearningResult> a =
            learn_tree_on_samples(rows, 1, palette, 64, true, 4095, l.pool, *l.scratch);
        std::optional<TreeLearningResult> b =
            learn_tree_on_samples(reduced(rows, kind), 1, palette, 64, true, 4095, l.pool, *l.scratch);
        ASSERT_EQ(a.has_value(), b.has_value());
        ASSERT_TRUE(a.has_value() || palette);
        if (!a) continue;
        EXPECT_EQ(b->samples.form(), reduced(rows, kind).form()) << kind;
        EXPECT_NE(b->samples.form(), row_form_of<PropertyRow>) << kind;
        expect_same_tree(a->tree, b->tree);
        EXPECT_EQ(a->needs_second_phase, b->needs_second_phase);
        // The second phase on all rows, whether or not the first asked for it.
        a->needs_second_phase = b->needs_second_phase = 1;
        const LearnedTree ta =
            finish_learned_tree(SpeedTier::Slow, std::move(*a), 64, true, 4095, l.pool, *l.scratch);
        const LearnedTree tb =
            finish_learned_tree(SpeedTier::Slow, std::move(*b), 64, true, 4095, l.pool, *l.scratch);
        expect_same_tree(ta, tb);
      }
    }
  }
}

TEST(MaLearningGrowth, LearnTreeOnChosenRows) {
  Learner l(1);
  const TreeSampleSet s = two_region_set(5);
  std::vector<uint32_t> rows;
  for (uint32_t i = 0; i < s.size(); ++i)
    if (s.properties[i][3] <= 49) rows.push_back(i);
  TreeLearnParams p;
  const GrownTree t = learn_tree(s, rows, p, l.pool, l.threads, *l.scratch);
  EXPECT_EQ(t.nodes.size(), 1u);  // all-zero rows: nothing to split
  EXPECT_EQ(t.total_cost, 0.0);
  EXPECT_THROW(learn_tree(s, {static_cast<uint32_t>(s.size())}, p, l.pool, l.threads, *l.scratch), InternalError);
}

// With several threads the growth scores nodes ahead of their turn and
// partitions their rows early; a growth that stops at its leaf budget before
// their turn must leave the set (row order, tokens, values) exactly as the
// one-thread growth does, since later steps read the rows in order.
TEST(MaLearningGrowth, LeafBudgetLeavesTheSetAsOneThreadDoes) {
  const TreeSampleSet base = image_samples(160, 120, true);
  enum Mode { kNoValues, kValues, kOffsets };
  for (const Mode mode : {kNoValues, kValues, kOffsets}) {
    for (const uint64_t leaves : {2u, 9u, 31u}) {
      TreeSampleSet set = base;
      if (mode == kNoValues) set.values.clear();
      TreeLearnParams p;
      p.max_leaves = leaves;
      p.split_threshold = 20.0f;
      p.offset_mode = mode == kOffsets ? 1 : 0;
      TreeSampleSet one = set;
      Learner l1(1);
      const GrownTree a = learn_tree_from_rows(one, p, l1.pool, l1.threads, *l1.scratch);
      ASSERT_EQ(a.nodes.size(), 2 * leaves - 1) << mode << " " << leaves;
      for (const size_t threads : {2u, 4u}) {
        TreeSampleSet many = set;
        Learner l(threads);
        const GrownTree b = learn_tree_from_rows(many, p, l.pool, l.threads, *l.scratch);
        ASSERT_EQ(b.nodes.size(), a.nodes.size()) << mode << " " << leaves << " " << threads;
        EXPECT_TRUE(one.properties == many.properties) << mode << " " << leaves << " " << threads;
        EXPECT_TRUE(one.tokens == many.tokens) << mode << " " << leaves << " " << threads;
        EXPECT_TRUE(one.values == many.values) << mode << " " << leaves << " " << threads;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Collectors

struct Collected {
  std::vector<PropertyRow> props;
  std::vector<TokenRow> toks;
  std::vector<int32_t> vals;
};

Collected collect_i32(const std::vector<int32_t>& px, uint64_t w, uint64_t h, uint64_t stride, bool wp,
                      std::span<const ReferenceChannel> refs = {}) {
  const ChannelView view = view_of(px, w, h);
  const ChannelRegion region{&view, 0, 0, w};
  TreeSampleSet set;
  (wp ? collect_tree_samples_i32_wp : collect_tree_samples_i32)(channel_rows_i32(region), w, h, 7, 9, refs,
                                                                WP_DEFAULT_PARAMS, stride, appending_sink(set));
  return {set.properties, set.tokens, set.values};
}

TEST(MaSampling, DiagonalSelectionAndCount) {
  std::vector<int32_t> px(15, 1);
  const Collected c = collect_i32(px, 5, 3, 3, false);
  const std::vector<std::pair<int32_t, int32_t>> expect{{0, 0}, {3, 0}, {1, 1}, {4, 1}, {2, 2}};
  ASSERT_EQ(c.props.size(), expect.size());
  for (size_t i = 0; i < expect.size(); ++i) {
    EXPECT_EQ(c.props[i][3], expect[i].first);
    EXPECT_EQ(c.props[i][2], expect[i].second);
    EXPECT_EQ(c.props[i][0], 7);
    EXPECT_EQ(c.props[i][1], 9);
  }
  for (uint64_t w : {0u, 1u, 4u, 7u})
    for (uint64_t h : {0u, 1u, 3u, 8u})
      for (uint64_t k : {1u, 2u, 3u, 5u}) {
        std::vector<int32_t> p(w * h, 0);
        EXPECT_EQ(collect_i32(p, w, h, k, false).props.size(), tree_sample_count(w, h, k)) << w << h << k;
      }
  EXPECT_THROW(collect_i32(px, 5, 3, 0, false), InternalError);
}

TEST(MaSampling, NeighbourhoodPropertiesAndTokens) {
  // 4 x 3 region, every pixel sampled.
  const std::vector<int32_t> px{10, 12, 15, 11, 9, 20, 3, 8, 14, 2, 6, 30};
  const Collected c = collect_i32(px, 4, 3, 1, false);
  ASSERT_EQ(c.props.size(), 12u);
  // (0, 0): all neighbours 0, so every non-weighted predictor gives the value's token.
  for (uint32_t p = 4; p <= 14; ++p) EXPECT_EQ(c.props[0][p], 0);
  for (uint32_t j = 0; j < NUM_MA_PREDS; ++j) EXPECT_EQ(c.toks[0][j], residual_token(zigzag_encode(10)));
  // Row 0: N, NW, NE, NN equal W.
  for (size_t x = 1; x < 4; ++x) {
    for (uint32_t p = 10; p <= 13; ++p) EXPECT_EQ(c.props[x][p], 0);
    EXPECT_EQ(c.props[x][4], c.props[x][5]);
  }
  // (0, 1): W = NW = N = 10, WW = W.
  const PropertyRow& r = c.props[4];
  EXPECT_EQ(r[6], 10);
  EXPECT_EQ(r[10], 0);
  EXPECT_EQ(r[11], 0);
  EXPECT_EQ(r[14], 0);
  EXPECT_EQ(r[8], 10);
  EXPECT_EQ(r[9], 10);
  // (2, 1): N = 15, W = 20, NW = 12, NE = 11, WW = 9, NN = N.
  const PropertyRow& q = c.props[6];
  EXPECT_EQ(q[9], 20 + 15 - 12);
  EXPECT_EQ(q[12], 15 - 11);
  EXPECT_EQ(q[14], 20 - 9);
  EXPECT_EQ(q[13], 0);
  // Property 8: W minus the previous pixel's gradient (at (1, 1): 9 + 12 - 10).
  EXPECT_EQ(q[8], 20 - (9 + 12 - 10));
  EXPECT_EQ(c.toks[6][1], residual_token(zigzag_encode(3 - 20)));
  // Without the weighted predictor: predictor 6 predicts 0, property 15 is 0.
  for (size_t i = 0; i < c.props.size(); ++i) {
    EXPECT_EQ(c.toks[i][6], c.toks[i][0]);
    EXPECT_EQ(c.props[i][15], 0);
    for (uint32_t p = 16; p < 24; ++p) EXPECT_EQ(c.props[i][p], 0);
    EXPECT_EQ(c.vals[i], px[i]);
  }
}

TEST(MaSampling, ExtremeSamplesWrapIn32Bits) {
  const int32_t lo = std::numeric_limits<int32_t>::min();
  const int32_t hi = std::numeric_limits<int32_t>::max();
  const std::vector<int32_t> px{hi, lo, hi, lo, hi, lo};
  const Collected c = collect_i32(px, 3, 2, 1, true);
  // (1, 0): value lo, West predicts hi; the difference wraps to 1.
  EXPECT_EQ(c.toks[1][1], residual_token(zigzag_encode(1)));
  EXPECT_EQ(c.props[1][7], hi);
  // (0, 0): residual of lo against 0 is the largest code.
  EXPECT_EQ(c.toks[3][0], residual_token(zigzag_encode(hi)));
  EXPECT_EQ(residual_token(zigzag_encode(lo)), 127u);
}

TEST(MaSampling, WeightedMemberOnlyAddsItsColumns) {
  std::vector<int32_t> px(9 * 7);
  std::mt19937 rng(5);
  for (auto& v : px) v = static_cast<int32_t>(rng() % 200) - 100;
  const Collected a = collect_i32(px, 9, 7, 2, false);
  const Collected b = collect_i32(px, 9, 7, 2, true);
  ASSERT_EQ(a.props.size(), b.props.size());
  bool any_error = false;
  for (size_t i = 0; i < a.props.size(); ++i) {
    for (uint32_t p = 0; p < NUM_MA_PROPS; ++p)
      if (p != 15) {
        EXPECT_EQ(a.props[i][p], b.props[i][p]);
      }
    for (uint32_t j = 0; j < NUM_MA_PREDS; ++j)
      if (j != 6) {
        EXPECT_EQ(a.toks[i][j], b.toks[i][j]);
      }
    any_error |= b.props[i][15] != 0;
  }
  EXPECT_TRUE(any_error);
}

TEST(MaSampling, ReferenceProperties) {
  const std::vector<int32_t> px{1, 2, 3, 4, 5, 6};
  const std::vector<int32_t> ref{-4, 7, 2, 10, -1, 3};
  ReferenceChannel rc;
  rc.kind = 2;
  rc.samples = ref.data();
  rc.length = ref.size();
  rc.stride = 3;
  const std::vector<ReferenceChannel> refs{rc};
  const Collected c = collect_i32(px, 3, 2, 1, false, refs);
  // (0, 0): rC = -4, rW = rN = rNW = 0, rG = 0.
  EXPECT_EQ(c.props[0][16], 4);
  EXPECT_EQ(c.props[0][17], -4);
  EXPECT_EQ(c.props[0][19], -4);
  // (1, 1): rC = -1, rW = 10, rN = 7, rNW = -4; g' = 21 clamped to [7, 10] = 10.
  EXPECT_EQ(c.props[4][17], -1);
  EXPECT_EQ(c.props[4][18], 11);
  EXPECT_EQ(c.props[4][19], -11);
  // (0, 1): rC = 10, rW is 0 (not the north sample), rN = -4, rNW = rW:
  // rG = -4.
  EXPECT_EQ(c.props[3][19], 14);
  for (const auto& row : c.props)
    for (uint32_t p = 20; p < 24; ++p) EXPECT_EQ(row[p], 0);
  // A reference too small for the region fails its bounds check.
  ReferenceChannel small = rc;
  small.length = 4;
  const std::vector<ReferenceChannel> bad{small};
  EXPECT_THROW(collect_i32(px, 3, 2, 1, false, bad), InternalError);
}

// The collectors against the per-sample computation (neighbours under the
// edge rules at every column, the weighted predictor without its flat-area
// shortcut, reference samples read one by one), on regions 1 to 9 samples
// wide of every sample kind, with flat runs and values at the kinds' limits.
template <class T>
std::vector<T> mixed_samples(std::mt19937& rng, uint64_t w, uint64_t h, int64_t lo, int64_t hi) {
  std::vector<T> px(w * h);
  for (auto& v : px) {
    const uint32_t r = rng() % 8;
    const int64_t x = r < 3 ? 5 : r == 3 ? lo : r == 4 ? hi : lo + static_cast<int64_t>(rng() % 1000);
    v = static_cast<T>(std::clamp(x, lo, hi));
  }
  return px;
}

template <class T>
void expect_collector_matches_per_sample(const std::vector<T>& px, uint64_t w, uint64_t h, uint64_t stride, bool wp,
                                         std::span<const ReferenceChannel> refs, const std::string& what) {
  const ChannelView view = view_of(px, w, h);
  const ChannelRegion region{&view, 0, 0, w};
  TreeSampleSet got;
  const WeightedPredictorParams params = WP_PARAM_PRESETS[2];
  if constexpr (sizeof(T) == 1) {
    (wp ? collect_tree_samples_u8_wp : collect_tree_samples)(channel_rows_u8(region), w, h, 3, 4, refs, params,
                                                             stride, appending_sink(got));
  } else if constexpr (sizeof(T) == 2) {
    (wp ? collect_tree_samples_u16_wp : collect_tree_samples_u16)(channel_rows_u16(region), w, h, 3, 4, refs,
                                                                  params, stride, appending_sink(got));
  } else {
    (wp ? collect_tree_samples_i32_wp : collect_tree_samples_i32)(channel_rows_i32(region), w, h, 3, 4, refs,
                                                                  params, stride, appending_sink(got));
  }
  WeightedPredictorState state = weighted_predictor_new(w, params);
  size_t i = 0;
  for (uint64_t y = 0; y < h; ++y) {
    const std::span<const T> cur(px.data() + y * w, w);
    const std::span<const T> prev = y > 0 ? std::span<const T>(px.data() + (y - 1) * w, w) : cur;
    const std::span<const T> prev2 = y > 1 ? std::span<const T>(px.data() + (y - 2) * w, w) : prev;
    const WpRowOffsets offs = wp_row_offsets(w, y);
    int64_t left_gradient = 0;
    for (uint64_t x = 0; x < w; ++x) {
      const PredictorNeighbours nb = y == 0 ? predictor_neighbours_first_row<T>(cur, x)
                                            : predictor_neighbours_at<T>(PredictorRows<T>{cur, prev, prev2}, x);
      const int64_t value = static_cast<int64_t>(cur[x]);
      int64_t wpred = 0;
      if (wp) wpred = weighted_predict(state, value, x, offs.current, offs.previous, {nb.n, nb.w, nb.ne, nb.nw, nb.nn});
      PropertyRow props{};
      props[0] = 3;
      props[1] = 4;
      fill_position_neighbour_properties(props.data(), x, y, nb, left_gradient);
      left_gradient = gradient_property_term(nb);
      props[15] = wp ? weighted_error_property(state.max_error) : 0;
      for (size_t r = 0; r < refs.size(); ++r) fill_reference_properties(refs[r], x, y, &props[16 + 4 * r]);
      if ((x + stride - y % stride) % stride != 0) continue;
      ASSERT_LT(i, got.tokens.size()) << what;
      EXPECT_EQ(got.properties[i], props) << what << " at " << x << "," << y;
      for (uint32_t p = 0; p < NUM_MA_PREDS; ++p)
        EXPECT_EQ(got.tokens[i][p], residual_token(zigzag_residual(value, predict_value(p, nb, wpred))))
            << what << " predictor " << p << " at " << x << "," << y;
      EXPECT_EQ(got.values[i], property_value(value)) << what;
      ++i;
    }
  }
  EXPECT_EQ(i, got.tokens.size()) << what;
}

TEST(MaSampling, CollectorsMatchThePerSampleComputation) {
  std::mt19937 rng(77);
  for (uint64_t w : {1u, 2u, 3u, 4u, 5u, 9u})
    for (uint64_t h : {1u, 2u, 5u})
      for (uint64_t stride : {1u, 3u})
        for (bool wp : {false, true}) {
          const std::string what = std::to_string(w) + "x" + std::to_string(h) + " stride " +
                                   std::to_string(stride) + (wp ? " wp" : "");
          const auto u8 = mixed_samples<uint8_t>(rng, w, h, 0, 255);
          const auto u16 = mixed_samples<uint16_t>(rng, w, h, 0, 65535);
          const auto i32 = mixed_samples<int32_t>(rng, w, h, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max());
          // The 8-bit region is the 16-bit region's first reference, the
          // 32-bit one its second.
          ReferenceChannel r0;
          r0.kind = 0;
          r0.samples = u8.data();
          r0.length = u8.size();
          r0.stride = w;
          ReferenceChannel r1;
          r1.samples = i32.data();
          r1.length = i32.size();
          r1.stride = w;
          const std::vector<ReferenceChannel> refs{r0, r1};
          expect_collector_matches_per_sample(u8, w, h, stride, wp, {}, what + " u8");
          expect_collector_matches_per_sample(u16, w, h, stride, wp, refs, what + " u16");
          expect_collector_matches_per_sample(i32, w, h, stride, wp, std::span(refs).first(1), what + " i32");
          if (HasFailure()) return;
        }
}

TEST(MaSampling, SourceJobsFillTheirSlots) {
  std::vector<uint16_t> px(6 * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint16_t>(i * 37);
  ChannelView v;
  v.kind = 1;
  v.samples = px.data();
  v.length = px.size();
  v.width = 6;
  v.height = 4;
  const std::vector<ChannelView> channels{v};
  std::vector<SampleSource> sources(2);
  sources[0].width = 6;
  sources[0].height = 4;
  sources[1].x0 = 2;
  sources[1].y0 = 1;
  sources[1].width = 3;
  sources[1].height = 3;
  sources[1].stream_property = 21;
  const uint64_t k = 3;
  const uint64_t n0 = tree_sample_count(6, 4, k);
  const uint64_t n1 = tree_sample_count(3, 3, k);
  TreeSampleSet set;
  set.properties.resize(n0 + n1);
  set.tokens.resize(n0 + n1);
  set.values.resize(n0 + n1);
  SampleJobContext ctx;
  ctx.sources = sources;
  ctx.channels = channels;
  ctx.stride = k;
  SampleSlots s0{std::span(set.properties).first(n0), std::span(set.tokens).first(n0), std::span(set.values).first(n0)};
  SampleSlots s1{std::span(set.properties).subspan(n0), std::span(set.tokens).subspan(n0),
                 std::span(set.values).subspan(n0)};
  collect_source_samples(ctx, 0, s0);
  collect_source_samples(ctx, 1, s1);
  EXPECT_EQ(s0.count, n0);
  EXPECT_EQ(s1.count, n1);
  // Source 1's first sample is pixel (2, 1) of the channel.
  EXPECT_EQ(set.values[n0], px[1 * 6 + 2]);
  EXPECT_EQ(set.properties[n0][1], 21);
  // Too few slots, an absent override and a region outside the channel are fatal.
  SampleSlots tight{std::span(set.properties).first(1), std::span(set.tokens).first(1), std::span(set.values).first(1)};
  EXPECT_THROW(collect_source_samples(ctx, 0, tight), InternalError);
  sources[1].kind = 1;
  EXPECT_THROW(collect_source_samples(ctx, 1, s1), InternalError);
  sources[1].kind = 0;
  sources[1].y0 = 2;
  s1.count = 0;
  EXPECT_THROW(collect_source_samples(ctx, 1, s1), InternalError);
}

// ---------------------------------------------------------------------------
// Direct tree tokenisers

std::vector<MaTreeNode> split_tree(uint8_t property, int32_t value, int32_t pred_gt, int32_t pred_le) {
  std::vector<MaTreeNode> t(3);
  t[0].kind = MaTreeNode::SPLIT;
  t[0].property = property;
  t[0].value = value;
  t[0].first = 1;
  t[0].second = 2;
  t[1].value = pred_gt;
  t[2].value = pred_le;
  return t;
}

TEST(MaTokenisers, PropertyScaleAndWalk) {
  const std::vector<uint32_t> contexts{0, 11, 22};
  struct Case {
    uint8_t property;
    int32_t scale;
    int32_t prop_value;
    uint32_t context;
  };
  const int32_t big = std::numeric_limits<int32_t>::max();
  for (const Case& c : {Case{5, 0, 6, 22}, Case{5, 1, 6, 22}, Case{5, 2, 6, 11}, Case{3, 2, 6, 22}, Case{15, 2, 6, 22},
                        Case{5, 2, big, 22}}) {
    const std::vector<MaTreeNode> tree = split_tree(c.property, 10, 0, 0);
    std::vector<Token> out;
    TreeApplyContext ctx{c.scale, tree, &out, contexts, 0};
    PropertyRow row{};
    row[c.property] = c.prop_value;
    tree_predict_sample(ctx, -3, row, PredictorNeighbours{});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].context, c.context) << int(c.property) << " " << c.scale;
    EXPECT_EQ(out[0].value, zigzag_encode(-3));
  }
  // Predictor 6 predicts 0 on this path; a bad tree or context map is fatal.
  std::vector<MaTreeNode> wp_leaf(1);
  wp_leaf[0].value = 6;
  std::vector<Token> out;
  TreeApplyContext ctx{1, wp_leaf, &out, contexts, 2};
  PredictorNeighbours nb;
  nb.w = nb.n = 50;
  tree_predict_sample(ctx, 7, PropertyRow{}, nb);
  EXPECT_EQ(out.back(), Token(22, zigzag_encode(7)));
  ctx.context_base = 3;
  EXPECT_THROW(tree_predict_sample(ctx, 7, PropertyRow{}, nb), InternalError);
  std::vector<MaTreeNode> bad = split_tree(24, 0, 0, 0);
  TreeApplyContext bctx{1, bad, &out, contexts, 0};
  EXPECT_THROW(tree_predict_sample(bctx, 0, PropertyRow{}, nb), InternalError);
}

TEST(MaTokenisers, ExtraChannelGroups) {
  std::vector<int32_t> samples(6 * 4);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int32_t>(i) - 5;
  std::vector<MaTreeNode> leaf(1);  // predictor 0
  const std::vector<uint32_t> contexts{4};
  ExtraChannelGroupJob job;
  job.groups = {{2, 1, 3, 2, 40}, {0, 0, 0, 3, 41}};
  job.leading_values = std::vector<int32_t>{9, -9};
  job.tree = leaf;
  job.leaf_contexts = contexts;
  job.samples = samples.data();
  job.sample_count = samples.size();
  job.row_stride = 6;
  const std::vector<Token> t0 = tokenize_extra_channel_group(job, 0);
  ASSERT_EQ(t0.size(), 2u + 6u);
  EXPECT_EQ(t0[0], Token(4, zigzag_encode(9)));
  EXPECT_EQ(t0[1], Token(4, zigzag_encode(-9)));
  EXPECT_EQ(t0[2], Token(4, zigzag_encode(samples[1 * 6 + 2])));
  EXPECT_EQ(t0[7], Token(4, zigzag_encode(samples[2 * 6 + 4])));
  EXPECT_TRUE(tokenize_extra_channel_group(job, 1).empty());
  // The same pixels coded with the West predictor match the collector's tokens.
  std::vector<MaTreeNode> west(1);
  west[0].value = 1;
  job.tree = west;
  job.leading_values.reset();
  job.groups = {{0, 0, 6, 4, 40}};
  const std::vector<Token> tw = tokenize_extra_channel_group(job, 0);
  const Collected c = collect_i32(samples, 6, 4, 1, false);
  ASSERT_EQ(tw.size(), c.toks.size());
  for (size_t i = 0; i < tw.size(); ++i) EXPECT_EQ(residual_token(tw[i].value), c.toks[i][1]);
  job.groups = {{0, 3, 6, 2, 40}};
  EXPECT_THROW(tokenize_extra_channel_group(job, 0), InternalError);
}

TEST(MaTokenisers, DcGroupReferencesAndWeightedPredictor) {
  DcGroupPlanes g;
  g.width = 5;
  g.height = 4;
  std::mt19937 rng(11);
  for (auto& v : g.planes[0] = std::vector<int32_t>(20)) v = static_cast<int32_t>(rng() % 50) + 1;
  for (auto& v : g.planes[1] = std::vector<int32_t>(20)) v = -static_cast<int32_t>(rng() % 50) - 1;
  for (auto& v : g.planes[2] = std::vector<int32_t>(20)) v = static_cast<int32_t>(rng() % 50);
  const std::vector<DcGroupPlanes> groups{g};
  const std::vector<uint32_t> contexts{0, 1, 2};
  // Split on the first reference's sample (property 17): plane 0 has none
  // (0, le side), plane 1 sees plane 0 (positive), plane 2 sees plane 1 first.
  const std::vector<MaTreeNode> tree = split_tree(17, 0, 6, 6);
  const std::vector<Token> t = tokenize_dc_group_with_tree(DcTreeJob{groups, tree, contexts}, 0);
  ASSERT_EQ(t.size(), 60u);
  for (size_t i = 0; i < 60; ++i) EXPECT_EQ(t[i].context, i / 20 == 1 ? 1u : 2u) << i;
  // Second reference (property 21): only plane 2 has one (plane 0, positive).
  const std::vector<MaTreeNode> tree2 = split_tree(21, 0, 6, 6);
  const std::vector<Token> t2 = tokenize_dc_group_with_tree(DcTreeJob{groups, tree2, contexts}, 0);
  for (size_t i = 0; i < 60; ++i) EXPECT_EQ(t2[i].context, i / 20 == 2 ? 1u : 2u) << i;
  // Predictor 6 is the weighted predictor, as the collector with it computes.
  const Collected c = collect_i32(g.planes[0], 5, 4, 1, true);
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(residual_token(t[i].value), c.toks[i][6]) << i;
  std::vector<MaTreeNode> bad(1);
  bad[0].value = 14;
  EXPECT_THROW(tokenize_dc_group_with_tree(DcTreeJob{groups, bad, contexts}, 0), InternalError);
}

// ---------------------------------------------------------------------------
// Learned trees in coded form

TEST(MaLearnedTree, BreadthFirstTokens) {
  std::vector<MaTreeNode> leaf(1);
  leaf[0].value = 5;
  leaf[0].first = static_cast<uint32_t>(-2);
  const TreeTokensBfs a = tree_to_tokens_bfs(leaf);
  EXPECT_EQ(a.tokens, (std::vector<TreeToken>{{1, 0}, {2, 5}, {3, 3}, {4, 0}, {5, 0}}));
  EXPECT_EQ(a.leaf_contexts, std::vector<uint32_t>{0});
  EXPECT_EQ(a.leaf_count, 1u);

  const std::vector<MaTreeNode> split = split_tree(9, -1, 1, 2);
  const TreeTokensBfs b = tree_to_tokens_bfs(split);
  ASSERT_EQ(b.tokens.size(), 12u);
  EXPECT_EQ(b.tokens[0], TreeToken(1, 10));
  EXPECT_EQ(b.tokens[1], TreeToken(0, 1));
  EXPECT_EQ(b.tokens[3], TreeToken(2, 1));  // greater side first
  EXPECT_EQ(b.tokens[8], TreeToken(2, 2));
  EXPECT_EQ(b.leaf_contexts, (std::vector<uint32_t>{NO_LEAF_CONTEXT, 0, 1}));
  std::vector<MaTreeNode> bad = split;
  bad[0].second = 0;
  EXPECT_THROW(tree_to_tokens_bfs(bad), InternalError);
}

TEST(MaLearnedTree, EstimateAndRefusal) {
  GrownTree g;
  g.nodes = split_tree(3, 0, 1, 2);
  g.total_cost = 1000.0;
  g.base_cost = 2000.0;
  const LearnedTree t = encode_learned_tree_tokens(g, false, 3.0, 0.0);
  EXPECT_EQ(t.context_count, 2u);
  EXPECT_DOUBLE_EQ(t.estimated_bits, 400.0 + 10.0 * 12 + 16.0 + 3000.0);
  EXPECT_DOUBLE_EQ(t.baseline_bits, 6000.0);
  EXPECT_DOUBLE_EQ(t.relative_saving, 0.5);
  EXPECT_DOUBLE_EQ(encode_learned_tree_tokens(g, true, 1.0, 40.0).estimated_bits, 400.0 + 80.0 + 1000.0);
  Learner one(1);
  EXPECT_TRUE(learned_tree_output(g, nullptr, false, 3.0, 0.0, one.pool, one.threads, *one.scratch).has_value());
  g.base_cost = 1100.0;  // signalling makes the tree no cheaper than its baseline
  EXPECT_FALSE(learned_tree_output(g, nullptr, false, 1.0, 0.0, one.pool, one.threads, *one.scratch).has_value());
}

// Rows of a two-leaf tree on property 3 (> 0: context 0, else context 1),
// Zero-predictor tokens for the given residuals.
TreeSampleSet residual_rows(const std::vector<std::pair<int32_t, int32_t>>& groups) {
  TreeSampleSet s;
  for (const auto& [x, residual] : groups) {
    PropertyRow p{};
    p[3] = x;
    TokenRow t{};
    t[0] = static_cast<uint8_t>(residual_token(zigzag_encode(residual)));
    // Every fourth row is visited: repeat each sample four times.
    for (int i = 0; i < 4; ++i) {
      s.properties.push_back(p);
      s.tokens.push_back(t);
    }
  }
  return s;
}

TEST(MaLearnedTree, LeafOffsetRefinement) {
  GrownTree g;
  g.nodes = split_tree(3, 0, 0, 0);
  g.total_cost = 0.0;
  g.base_cost = 1e6;
  struct Case {
    int ones, zeros;  // in leaf 0 (x = 1)
    int other_zeros;  // in leaf 1 (x = 0)
    int32_t offset0;
  };
  for (const Case& c : {Case{9, 7, 0, 1}, Case{8, 7, 0, 0}, Case{7, 9, 0, 0}, Case{16, 0, 200, 0}}) {
    std::vector<std::pair<int32_t, int32_t>> rows;
    for (int i = 0; i < c.ones; ++i) rows.push_back({1, 1});
    for (int i = 0; i < c.zeros; ++i) rows.push_back({1, 0});
    for (int i = 0; i < c.other_zeros; ++i) rows.push_back({0, 0});
    const TreeSampleSet s = residual_rows(rows);
    Learner one(1);
    const std::optional<LearnedTree> t = learned_tree_output(g, &s, false, 1.0, 0.0, one.pool, one.threads, *one.scratch);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->leaf_offsets[0], c.offset0) << c.ones << " " << c.zeros << " " << c.other_zeros;
    EXPECT_EQ(t->tokens[4], TreeToken(3, zigzag_encode(c.offset0)));
  }
  // Enough rows to be routed in parts on several threads, laid out so that
  // any part missed or counted twice moves a median: leaf 0 has its 10000
  // residuals 1 before its 10001 zeros, leaf 1 its 6000 residuals -2 between
  // runs of 3000 and 3001 zeros; each median is 0 by one zero.
  std::vector<std::pair<int32_t, int32_t>> rows;
  for (int i = 0; i < 3000; ++i) rows.push_back({0, 0});
  for (int i = 0; i < 10000; ++i) rows.push_back({1, 1});
  for (int i = 0; i < 6000; ++i) rows.push_back({0, -2});
  for (int i = 0; i < 10001; ++i) rows.push_back({1, 0});
  for (int i = 0; i < 3001; ++i) rows.push_back({0, 0});
  const TreeSampleSet s = residual_rows(rows);
  for (size_t threads : {1u, 2u, 3u, 8u}) {
    Learner l(threads);
    const std::optional<LearnedTree> t = learned_tree_output(g, &s, false, 1.0, 0.0, l.pool, l.threads, *l.scratch);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->leaf_offsets, (std::vector<int32_t>{0, 0})) << threads;
  }
}

// ---------------------------------------------------------------------------
// Learning on pooled samples

TEST(MaLearningDriver, SampleStride) {
  struct Case {
    uint64_t pixels, budget, threshold, k;
  };
  for (const Case& c :
       {Case{0, 0x80000, 0x80000, 1}, Case{0x80000, 0x80000, 0x80000, 1}, Case{0x80001, 0x80000, 0x80000, 3},
        Case{0x70000, 0x80000, 0x60000, 3}, Case{4 * 0x80000, 0x80000, 0x80000, 5},
        Case{4 * 0x80000 + 1, 0x80000, 0x80000, 5}, Case{10, 0, 0, 11}}) {
    EXPECT_EQ(learning_sample_stride(c.pixels, c.budget, c.threshold), c.k) << c.pixels;
  }
}

// A set of at most 65536 rows without values is grown on in place (its rows
// reordered by the growth, then moved back) rather than on a copy: the tree
// must be the one grown on a copy of all rows, and the set must come back in
// its first order without values, since later steps read rows by position
// (leaf offsets from every 4th row, the predictor-preset routing from every
// 16th, the digest of released samples).
TEST(MaLearningDriver, InPlaceGrowthMatchesGrowthOnACopy) {
  TreeSampleSet image = image_samples(256, 256, true);  // exactly 65536 rows
  image.values.clear();
  // The same rows with properties 16-23 set, so that narrow rows must keep
  // them.
  TreeSampleSet referring = image_samples(160, 120, true);
  referring.values.clear();
  for (size_t r = 0; r < referring.size(); ++r)
    for (size_t p = 17; p < NUM_MA_PROPS; p += 2) {  // each signed one and its absolute value before it
      const int32_t v = static_cast<int32_t>((r * 7 + p * 13) % 61) - 30 + referring.properties[r][6];
      referring.properties[r][p] = v;
      referring.properties[r][p - 1] = std::abs(v);
    }
  enum Kind { kFull, kNarrow, kShort };
  struct Case {
    const TreeSampleSet* set;
    Kind kind;
    size_t threads;
  };
  for (const Case& c : {Case{&image, kFull, 1}, Case{&image, kNarrow, 4}, Case{&image, kShort, 4},
                        Case{&referring, kFull, 4}, Case{&referring, kNarrow, 2}, Case{&referring, kNarrow, 1}}) {
    Learner l(c.threads);
    const TreeSampleSet rows = c.kind == kFull ? *c.set : c.kind == kNarrow ? narrowed(*c.set) : shortened(*c.set);
    TreeSampleSet copy = rows;
    const GrownTree grown = learn_tree(copy, all_rows_of(copy), TreeLearnParams{}, l.pool, l.threads, *l.scratch);
    const std::optional<LearnedTree> expected =
        learned_tree_output(grown, &copy, false, 1.0, 0.0, l.pool, l.threads, *l.scratch);
    ASSERT_TRUE(expected.has_value());
    std::optional<TreeLearningResult> got =
        learn_tree_on_samples(rows, 1, false, 64, true, 4095, l.pool, *l.scratch);
    ASSERT_TRUE(got.has_value()) << c.kind << " " << c.threads;
    ASSERT_GT(got->tree.nodes.size(), 5u);
    expect_same_tree(got->tree, *expected);
    const TreeSampleSet& s = got->samples;
    EXPECT_TRUE(s.values.empty());
    ASSERT_EQ(s.size(), rows.size());
    EXPECT_TRUE(s.form() == rows.form());
    EXPECT_TRUE(s.properties == rows.properties && s.rows<NarrowPropertyRow>() == rows.rows<NarrowPropertyRow>() &&
                s.rows<ShortPropertyRow>() == rows.rows<ShortPropertyRow>() && s.tokens == rows.tokens)
        << "rows out of their first order: kind " << c.kind << ", " << c.threads << " threads";
  }
}

// A learning that finds no tree gives back its samples and the sample sets
// kept from earlier learnings: the frame is then coded without a learned
// tree, and nothing of the learning is to be held through that coding.
TEST(MaLearningDriver, FruitlessLearningKeepsNoSampleSets) {
  Learner l(2);
  auto kept_rows = [&]() {
    const SampleSetCache& c = l.scratch->part<SampleSetCache>();
    size_t n = c.properties.size() + c.tokens.size() + c.packed_tokens.size() + c.values.size();
    std::apply([&](const auto&... kept) { ((n += kept.size()), ...); }, c.reduced);
    return n;
  };
  for (const size_t repeats : {size_t{7}, size_t{700}}) {  // direct learning, then a subsampled first phase
    std::optional<TreeLearningResult> learned =
        learn_tree_on_samples(two_region_set(20), 1, false, 64, false, 4095, l.pool, *l.scratch);
    ASSERT_TRUE(learned.has_value());
    recycle_tree_sample_set(std::move(learned->samples), *l.scratch);
    ASSERT_GT(kept_rows(), 0u);
    // Rows whose tokens are all 0: no tree beats the baseline.
    TreeSampleSet none = two_region_set(repeats);
    for (TokenRow& t : none.tokens) t = TokenRow{};
    EXPECT_FALSE(learn_tree_on_samples(std::move(none), 1, false, 64, false, 4095, l.pool, *l.scratch).has_value());
    EXPECT_EQ(kept_rows(), 0u) << repeats;
  }
}

TEST(MaLearningDriver, LearnsBySampleCount) {
  Learner l(2);
  TreeSampleSet small = two_region_set(5);
  small.properties.resize(511);
  small.tokens.resize(511);
  EXPECT_FALSE(learn_tree_on_samples(small, 1, false, 64, false, 4095, l.pool, *l.scratch).has_value());

  std::optional<TreeLearningResult> direct =
      learn_tree_on_samples(two_region_set(20), 1, false, 64, false, 4095, l.pool, *l.scratch);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->needs_second_phase, 0u);
  EXPECT_EQ(direct->samples.size(), 2000u);
  ASSERT_EQ(direct->tree.nodes.size(), 3u);
  EXPECT_EQ(direct->tree.nodes[0].value, 49);

  // 70000 rows: a subsampled first phase; one split is all it finds, so no
  // second phase is needed.
  std::optional<TreeLearningResult> big =
      learn_tree_on_samples(two_region_set(700), 1, false, 64, false, 4095, l.pool, *l.scratch);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->needs_second_phase, 0u);
  ASSERT_EQ(big->tree.nodes.size(), 3u);
  EXPECT_EQ(big->tree.nodes[0].property, 3);
  const LearnedTree same = finish_learned_tree(SpeedTier::Slow, std::move(*big), 64, false, 4095, l.pool, *l.scratch);
  EXPECT_EQ(same.nodes.size(), 3u);
}

TEST(MaLearningDriver, SecondPhaseGrowsOnAllRows) {
  Learner l(3);
  // A first tree of one leaf that asks for a second phase: growth on all
  // rows finds the known split.
  TreeLearningResult r;
  r.samples = two_region_set(20);
  r.tree.nodes.resize(1);
  r.tree.context_count = 1;
  r.stride = 1;
  r.needs_second_phase = 1;
  const LearnedTree t = finish_learned_tree(SpeedTier::Slow, std::move(r), 64, false, 4095, l.pool, *l.scratch);
  ASSERT_EQ(t.nodes.size(), 3u);
  EXPECT_EQ(t.nodes[0].property, 3);
  EXPECT_EQ(t.nodes[0].value, 49);
  EXPECT_EQ(t.context_count, 2u);
}

TEST(MaLearningDriver, LeavesSearchedInRowChunksScoredOneAtATime) {
  // A first tree of four leaves, in node order: one of more rows than a
  // row-chunk search takes (scored on its own over the pool), then three
  // small ones (scored side by side). Each leaf's rows run over x = 0..99
  // with token 0 up to its own threshold (a split candidate) and noise above
  // it, so each leaf's one profitable split tells whether it was scored on
  // its own rows; the last leaf has noise everywhere but in the tokens of
  // predictor 1, and stays a leaf that predicts with it. The tree is the same
  // on one thread and on four.
  struct Region {
    int32_t y;
    size_t repeats;
    int32_t threshold;
  };
  const std::array<Region, 4> regions = {Region{1, 1320, 49}, Region{0, 20, 18}, Region{-1, 20, 80},
                                         Region{-2, 20, -1}};
  auto learn = [&](size_t threads) {
    std::mt19937 rng(5);
    TreeLearningResult r;
    for (const Region& g : regions) {
      for (size_t k = 0; k < g.repeats; ++k) {
        for (int32_t x = 0; x < 100; ++x) {
          PropertyRow p{};
          p[2] = g.y;
          p[3] = x;
          TokenRow t{};
          if (x > g.threshold)
            for (auto& v : t) v = static_cast<uint8_t>(rng() % 16);
          if (g.threshold < 0) t[1] = 0;
          r.samples.properties.push_back(p);
          r.samples.tokens.push_back(t);
        }
      }
    }
    // Node 0: y > 0 (the large leaf 1) else node 2: y > -1 (leaf 3, y = 0)
    // else node 4: y > -2 (leaf 5, y = -1) else leaf 6 (y = -2).
    std::vector<MaTreeNode>& nodes = r.tree.nodes;
    nodes.resize(7);
    nodes[0] = {MaTreeNode::SPLIT, 2, 0, 1, 2};
    nodes[2] = {MaTreeNode::SPLIT, 2, -1, 3, 4};
    nodes[4] = {MaTreeNode::SPLIT, 2, -2, 5, 6};
    r.tree.context_count = 4;
    r.stride = 1;
    r.needs_second_phase = 1;
    Learner l(threads);
    return finish_learned_tree(SpeedTier::Slow, std::move(r), 64, false, 4095, l.pool, *l.scratch);
  };
  const LearnedTree one = learn(1);
  const std::vector<MaTreeNode>& t = one.nodes;
  ASSERT_EQ(t.size(), 13u);
  auto expect_split = [&](uint32_t node, uint32_t property, int32_t value) {
    ASSERT_LT(node, t.size());
    EXPECT_EQ(t[node].kind, MaTreeNode::SPLIT) << node;
    EXPECT_EQ(t[node].property, property) << node;
    EXPECT_EQ(t[node].value, value) << node;
  };
  expect_split(0, 2, 0);
  expect_split(t[0].first, 3, regions[0].threshold);
  expect_split(t[0].second, 2, -1);
  expect_split(t[t[0].second].first, 3, regions[1].threshold);
  const uint32_t below = t[t[0].second].second;
  expect_split(below, 2, -2);
  expect_split(t[below].first, 3, regions[2].threshold);
  EXPECT_EQ(t[t[below].second].kind, MaTreeNode::LEAF);
  EXPECT_EQ(t[t[below].second].value, 1);
  expect_same_tree(one, learn(4));
}

TEST(MaLearningDriver, RowsGroupedByLeafInTheirOrder) {
  // 70,000 rows (several parts of pages that go back as they are moved) in
  // each stored form the grouping meets, with and without values, grouped by
  // a tree that splits on a stored property, on an absolute value that
  // narrow rows derive (with a negative and a positive threshold) and on the
  // position: the rows of each leaf, in their order, leaves in node order,
  // whatever the thread count.
  constexpr size_t kRows = 70000;
  std::mt19937 rng(11);
  std::vector<PropertyRow> props(kRows);
  std::vector<TokenRow> tokens(kRows);
  std::vector<int32_t> values(kRows);
  for (size_t r = 0; r < kRows; ++r) {
    PropertyRow& row = props[r];
    for (size_t q = 0; q < NUM_SHORT_MA_PROPS; ++q) row[q] = static_cast<int32_t>(rng() % 4001) - 2000;
    give_collected_gradients(row, -2000, 2000);
    row[5] = std::abs(row[7]);
    for (auto& t : tokens[r]) t = static_cast<uint8_t>(rng() % 64);
    values[r] = static_cast<int32_t>(r);
  }
  // Node 0 splits on property 9, node 1 on |N| (4) > 700, node 2 on |W| (5)
  // > -3 (every row: leaf 6 stays empty), node 4 on x (3) > 0.
  std::vector<MaTreeNode> tree(9);
  auto split = [&](size_t i, uint8_t property, int32_t value, uint32_t a, uint32_t b) {
    tree[i].kind = MaTreeNode::SPLIT;
    tree[i].property = property;
    tree[i].value = value;
    tree[i].first = a;
    tree[i].second = b;
  };
  split(0, 9, 100, 1, 2);
  split(1, 4, 700, 3, 4);
  split(2, 5, -3, 5, 6);
  split(4, 3, 0, 7, 8);
  const TreeSampleSet full = make_set(props, tokens, values);
  // The expected order: each row's leaf, walked on the full rows.
  std::vector<size_t> leaf(kRows);
  for (size_t r = 0; r < kRows; ++r) {
    size_t node = 0;
    while (tree[node].kind == MaTreeNode::SPLIT)
      node = props[r][tree[node].property] > tree[node].value ? tree[node].first : tree[node].second;
    leaf[r] = node;
  }
  std::vector<uint32_t> order(kRows);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return leaf[a] < leaf[b]; });
  std::vector<uint64_t> expected_starts(tree.size() + 1, 0);
  for (size_t i = 0; i < tree.size(); ++i)
    expected_starts[i + 1] = expected_starts[i] + static_cast<uint64_t>(std::count(leaf.begin(), leaf.end(), i));
  for (size_t i : {3u, 5u, 7u, 8u}) ASSERT_GT(expected_starts[i + 1] - expected_starts[i], 5000u) << i;
  ASSERT_EQ(expected_starts[7], expected_starts[6]);
  struct Case {
    const char* name;
    TreeSampleSet (*make)(const TreeSampleSet&);
  };
  const Case cases[] = {
      {"full", [](const TreeSampleSet& f) { return make_set(f.properties, f.tokens, f.values); }},
      {"packed short", [](const TreeSampleSet& f) { return packed(f, true); }},
      {"narrow", [](const TreeSampleSet& f) { return narrowed(f); }},
      {"wide packed, no values",
       [](const TreeSampleSet& f) {
         TreeSampleSet s = wide_packed(f, false);
         s.values.clear();
         return s;
       }},
  };
  for (const Case& c : cases) {
    // One part, then four (the forms share the parts' walk).
    const std::vector<size_t> thread_counts = &c == &cases[0] ? std::vector<size_t>{1, 4} : std::vector<size_t>{4};
    for (size_t threads : thread_counts) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
      Learner l(threads);
      TreeSampleSet s = c.make(full);
      const bool with_values = !s.values.empty();
      EXPECT_EQ(group_sample_rows_by_leaf(s, tree, l.pool, *l.scratch), expected_starts);
      ASSERT_EQ(s.size(), kRows);
      ASSERT_EQ(s.values.size(), with_values ? kRows : 0u);
      size_t wrong = 0;
      for (size_t r = 0; r < kRows; ++r) {
        const uint32_t from = order[r];
        bool same = !with_values || s.values[r] == values[from];
        for (uint32_t q = 0; q < NUM_MA_PROPS; ++q) same &= property_of(s, r, q) == props[from][q];
        for (uint32_t q = 0; q < NUM_MA_PREDS; ++q) same &= sample_token(s, r, q) == tokens[from][q];
        wrong += same ? 0 : 1;
      }
      EXPECT_EQ(wrong, 0u);
    }
  }
}

// Planes of w x h, left half 0, right half noise.
std::vector<std::vector<int32_t>> half_noise_planes(size_t n, uint64_t w, uint64_t h) {
  std::mt19937 rng(9);
  std::vector<std::vector<int32_t>> planes(n, std::vector<int32_t>(w * h));
  for (auto& p : planes)
    for (uint64_t i = 0; i < w * h; ++i) p[i] = (i % w) < w / 2 ? 0 : static_cast<int32_t>(rng() % 256);
  return planes;
}

ChannelViewSet views_of(const std::vector<std::vector<int32_t>>& planes, uint64_t w, uint64_t h) {
  ChannelViewSet set;
  for (const auto& p : planes) {
    ChannelView v;
    v.kind = 2;
    v.samples = p.data();
    v.length = p.size();
    v.width = w;
    v.height = h;
    set.views.push_back(v);
  }
  return set;
}

TEST(MaLearningDriver, SubsetsSingleAndMultiGroup) {
  Learner l(2);
  // One group: every channel global, stream property 0, channel property = index.
  const auto planes = half_noise_planes(2, 48, 40);
  ChannelViewSet one = views_of(planes, 48, 40);
  std::optional<TreeLearningResult> r =
      learn_trees_for_subsets(one, 48, 40, 1, 64, WP_DEFAULT_PARAMS, true, 4095, 0x80000, 0x80000, l.pool, *l.scratch);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stride, 1u);
  ASSERT_EQ(r->samples.size(), 2u * 48 * 40);
  for (size_t i = 0; i < r->samples.size(); ++i) {
    EXPECT_EQ(property_of(r->samples, i, 1), 0);
    EXPECT_EQ(property_of(r->samples, i, 0), i < 48 * 40 ? 0 : 1);
  }
  // Three groups of 128 across a 300-wide frame: sources per group, clipped at
  // the right edge, with the groups' stream identifiers; stride 3 from the budget.
  const auto wide = half_noise_planes(1, 300, 40);
  ChannelViewSet multi = views_of(wide, 300, 40);
  r = learn_trees_for_subsets(multi, 300, 40, 0, 64, WP_DEFAULT_PARAMS, false, 4095, 6000, 6000, l.pool, *l.scratch);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stride, 3u);
  const uint64_t expect = 2 * tree_sample_count(128, 40, 3) + tree_sample_count(44, 40, 3);
  ASSERT_EQ(r->samples.size(), expect);
  // Group 2's first sample is pixel (256, 0), stream 2 + 3 + 18.
  const size_t first2 = 2 * tree_sample_count(128, 40, 3);
  EXPECT_EQ(property_of(r->samples, first2, 1), 23);
  // Values are kept for palette sets only.
  EXPECT_TRUE(r->samples.values.empty());
  ChannelViewSet pal = multi;
  pal.palette = 1;
  std::optional<TreeLearningResult> rp =
      learn_trees_for_subsets(pal, 300, 40, 0, 64, WP_DEFAULT_PARAMS, false, 4095, 6000, 6000, l.pool, *l.scratch);
  ASSERT_TRUE(rp.has_value());
  ASSERT_EQ(rp->samples.values.size(), expect);
  EXPECT_EQ(rp->samples.values[first2], wide[0][256]);
  // Every channel constant: no sources, no result.
  multi.constant = {1};
  EXPECT_FALSE(
      learn_trees_for_subsets(multi, 300, 40, 0, 64, WP_DEFAULT_PARAMS, false, 4095, 6000, 6000, l.pool, *l.scratch)
          .has_value());
}

// A probe learning is handed on to a candidate that asks for more leaves: that
// holds only because a set of more than FIRST_PHASE_ROWS rows learns its first
// tree under its own 32-leaf budget, and because the candidate's budgets are
// compared through the stride they give the set.
TEST(MaLearningDriver, LargeSetLearningIgnoresLeafBudgetAndStrideOfSetMatches) {
  Learner l(2);
  const auto planes = half_noise_planes(3, 256, 160);  // 81920 sampled at stride 1
  ChannelViewSet set = views_of(planes, 256, 160);
  set.constant = {0, 0, 1};  // the constant view is not sampled
  const auto learn = [&](uint64_t leaves, uint64_t budget) {
    return learn_trees_for_subsets(set, 256, 160, 1, 64, WP_DEFAULT_PARAMS, true, leaves, budget, budget, l.pool,
                                   *l.scratch);
  };
  std::optional<TreeLearningResult> probe = learn(32, 0x80000);
  // A fresh scratch: the probe's own scratch would hand its tree on unlearned.
  Learner fresh(2);
  std::optional<TreeLearningResult> full = learn_trees_for_subsets(set, 256, 160, 1, 64, WP_DEFAULT_PARAMS, true, 4095,
                                                                   0x80000, 0x80000, fresh.pool, *fresh.scratch);
  ASSERT_TRUE(probe.has_value() && full.has_value());
  ASSERT_GT(probe->sample_rows(), FIRST_PHASE_ROWS);
  EXPECT_EQ(probe->stride, learning_stride_of_set(set, 0x80000, 0x80000));
  EXPECT_EQ(probe->sample_rows(), full->sample_rows());
  ASSERT_EQ(probe->tree.nodes.size(), full->tree.nodes.size());
  for (size_t i = 0; i < probe->tree.nodes.size(); ++i) {
    const MaTreeNode& a = probe->tree.nodes[i];
    const MaTreeNode& b = full->tree.nodes[i];
    EXPECT_TRUE(a.kind == b.kind && a.property == b.property && a.value == b.value && a.first == b.first &&
                a.second == b.second)
        << i;
  }
  EXPECT_EQ(probe->tree.estimated_bits, full->tree.estimated_bits);
  EXPECT_EQ(probe->needs_second_phase, full->needs_second_phase);
  // Under other budgets the stride of the set is still the one sampled at.
  for (const uint64_t budget : {uint64_t{20000}, uint64_t{40000}, uint64_t{0x80000}}) {
    std::optional<TreeLearningResult> r = learn(32, budget);
    ASSERT_TRUE(r.has_value()) << budget;
    EXPECT_EQ(r->stride, learning_stride_of_set(set, budget, budget)) << budget;
  }
}

// True when both sets hold the same rows in the same order: tokens (packed or
// not), values and every property.
bool same_rows(const TreeSampleSet& a, const TreeSampleSet& b) {
  bool same = a.size() == b.size() && a.values == b.values;
  for (size_t i = 0; i < b.size() && same; ++i) {
    for (size_t p = 0; p < NUM_MA_PROPS; ++p) same &= property_of(a, i, p) == property_of(b, i, p);
    for (uint32_t p = 0; p < NUM_MA_PREDS; ++p) same &= sample_token(a, i, p) == sample_token(b, i, p);
  }
  return same;
}

// A set of more than FIRST_PHASE_ROWS rows learns its first tree on its
// evenly spaced rows collected on their own, before the whole set is
// collected: the same tree, phase flag and samples as learning on a copy of
// those rows taken from the whole set. Cases: sources per group, rows past 16
// bits with palette values, a stride above 1, no weighted predictor, and
// faint noise whose rows all fit packed rows the first time.
TEST(MaLearningDriver, FirstPhaseOnItsOwnRowsMatchesTheCopy) {
  Learner l(3);
  struct Case {
    const char* name;
    size_t planes;
    uint64_t w, h;
    uint32_t shift;
    int32_t scale;
    uint32_t palette;
    uint64_t budget;
    bool wp = true;
    int32_t divisor = 1;
  };
  size_t second_phases = 0;
  for (const Case c : {Case{"groups", 3, 256, 160, 1, 1, 0, 0x80000},
                       Case{"wide rows, values", 2, 256, 140, 0, 400, 1, 0x80000},
                       Case{"stride", 3, 400, 200, 1, 1, 0, 100000},
                       Case{"no wp", 1, 320, 240, 1, 1, 0, 0x80000, false},
                       Case{"faint, groups", 3, 300, 170, 1, 1, 0, 0x80000, true, 16}}) {
    auto planes = half_noise_planes(c.planes, c.w, c.h);
    for (auto& plane : planes)
      for (int32_t& v : plane) v = v * c.scale / c.divisor;
    ChannelViewSet set = views_of(planes, c.w, c.h);
    set.palette = c.palette;
    std::optional<TreeLearningResult> r = learn_trees_for_subsets(
        set, c.w, c.h, c.shift, 256, WP_DEFAULT_PARAMS, c.wp, 4095, c.budget, c.budget, l.pool, *l.scratch);
    CollectedSamples all = collect_learning_samples(set, c.w, c.h, c.shift, WP_DEFAULT_PARAMS, c.wp, c.budget,
                                                    c.budget, l.pool, *l.scratch);
    ASSERT_GT(all.samples.size(), FIRST_PHASE_ROWS) << c.name;
    TreeSampleSet copy = all.samples.properties.empty() ? widened(all.samples) : all.samples;
    std::optional<TreeLearningResult> w =
        learn_tree_on_samples(std::move(copy), all.stride, c.palette != 0, 256, c.wp, 4095, l.pool, *l.scratch);
    ASSERT_TRUE(r.has_value() && w.has_value()) << c.name;
    expect_same_tree(r->tree, w->tree);
    EXPECT_EQ(r->needs_second_phase, w->needs_second_phase) << c.name;
    EXPECT_EQ(r->stride, all.stride) << c.name;
    ASSERT_EQ(r->sample_rows(), all.samples.size()) << c.name;
    // Without a second phase nothing grows on the whole set: it is not
    // collected (LearningWithoutSecondPhaseCollectsNoSet checks the rest).
    if (!r->needs_second_phase) {
      EXPECT_EQ(r->samples.size(), 0u) << c.name;
      continue;
    }
    ++second_phases;
    ASSERT_EQ(r->samples.size(), all.samples.size()) << c.name;
    EXPECT_TRUE(r->samples.form() == all.samples.form()) << c.name;
    EXPECT_TRUE(same_rows(r->samples, all.samples)) << c.name;
  }
  EXPECT_GE(second_phases, 2u);
}

std::vector<std::vector<int32_t>> blocky_planes(size_t n, uint64_t w, uint64_t h);

// A palette set of at most FIRST_PHASE_ROWS rows (its values kept) grows its
// tree on its own rows and is collected again after, where learning on given
// samples grows on a copy of them: the same tree (or none) and the same rows,
// in the same order and with the tokens they were collected with. Cases:
// narrow rows, rows past 16 bits, a stride above 1, structure without noise.
TEST(MaLearningDriver, PaletteSetGrownOnItselfMatchesTheCopy) {
  Learner l(3);
  struct Case {
    const char* name;
    size_t planes;
    uint64_t w, h;
    int32_t scale;
    uint64_t budget;
    bool noise = true;
  };
  size_t trees = 0;
  for (const Case c : {Case{"narrow", 2, 160, 120, 1, 0x80000}, Case{"wide rows", 1, 200, 150, 400, 0x80000},
                       Case{"stride", 2, 300, 200, 1, 20000}, Case{"blocky", 2, 128, 96, 1, 0x80000, false}}) {
    auto planes = c.noise ? half_noise_planes(c.planes, c.w, c.h) : blocky_planes(c.planes, c.w, c.h);
    for (auto& plane : planes)
      for (int32_t& v : plane) v *= c.scale;
    ChannelViewSet set = views_of(planes, c.w, c.h);
    set.palette = 1;
    CollectedSamples all = collect_learning_samples(set, c.w, c.h, 1, WP_DEFAULT_PARAMS, true, c.budget, c.budget,
                                                    l.pool, *l.scratch);
    ASSERT_GT(all.samples.size(), 511u) << c.name;
    ASSERT_LE(all.samples.size(), FIRST_PHASE_ROWS) << c.name;
    std::optional<TreeLearningResult> r = learn_trees_for_subsets(set, c.w, c.h, 1, 256, WP_DEFAULT_PARAMS, true,
                                                                  4095, c.budget, c.budget, l.pool, *l.scratch);
    std::optional<TreeLearningResult> w =
        learn_tree_on_samples(all.samples, all.stride, true, 256, true, 4095, l.pool, *l.scratch);
    ASSERT_EQ(r.has_value(), w.has_value()) << c.name;
    if (!r) continue;
    ++trees;
    expect_same_tree(r->tree, w->tree);
    ASSERT_EQ(r->samples.size(), all.samples.size()) << c.name;
    EXPECT_TRUE(r->samples.form() == all.samples.form()) << c.name;
    EXPECT_TRUE(same_rows(r->samples, all.samples)) << c.name;
  }
  EXPECT_GE(trees, 3u);
}

// A stepped selection keeps row l x step of the whole set for every l: a
// source whose first row in the set is `first` keeps its rows from the first
// multiple of the step on, the same rows as a collection of all its rows,
// also when it reads the weighted predictor's values from a recorded table.
// The distinct-value step of the split plans against sort and unique, over
// ranges that take each of its paths: one value, dense and sparse values in a
// narrow range, ranges either side of where it turns to sorting, negative
// values and the extremes of both widths. One output vector serves every case,
// so that what a case leaves behind must not reach the next.
TEST(MaLearningSampling, SortedDistinctValuesMatchSortAndUnique) {
  std::mt19937 rng(7);
  auto uniform = [&rng](size_t m, int64_t lo, int64_t hi) {
    std::uniform_int_distribution<int64_t> d(lo, hi);
    std::vector<int64_t> v(m);
    for (int64_t& x : v) x = d(rng);
    return v;
  };
  auto runs = [&rng](size_t m, int64_t lo, int64_t hi) {  // neighbours close together, as in images
    std::uniform_int_distribution<int64_t> step(-3, 3);
    std::vector<int64_t> v(m);
    int64_t x = (lo + hi) / 2;
    for (int64_t& y : v) y = x = std::clamp<int64_t>(x + step(rng), lo, hi);
    return v;
  };
  std::vector<std::vector<int64_t>> cases = {
      {5, 5},
      {-1, 0},
      {0, 63, 64, 127, 128, 63},
      {-64, -63, -1, 0, 1, 64},
      uniform(3, -2, 2),
      uniform(1001, 0, 255),
      uniform(1001, -40, 40),
      uniform(777, -5000, 5000),
      uniform(2047, -100000, 100000),  // just inside the bitmap's reach
      uniform(60, -100000, 100000),    // far outside it: sorted
      uniform(1024, 0, 64 * 1024 + 4096),
      uniform(1024, 0, 64 * 1024 + 4097),
      runs(2000, -300, 300),
      runs(513, 0, 20),
      uniform(64, 1000, 1127),  // a span of twice the values
      runs(40, -7, 7),
      {INT16_MIN, INT16_MAX, 0, INT16_MIN, -1},
      {INT32_MIN, INT32_MAX, 0, -1, INT32_MAX},
      {INT32_MIN, INT32_MIN + 1, INT32_MIN + 64, INT32_MIN},
      {INT32_MAX, INT32_MAX - 1, INT32_MAX - 65, INT32_MAX - 64},
  };
  for (int64_t lo : {int64_t{INT16_MIN}, int64_t{-20}, int64_t{INT16_MAX - 200}})
    cases.push_back(uniform(300, lo, lo + 200));
  std::vector<int32_t> out = {99, 98, 97};
  std::vector<uint64_t> seen;
  for (size_t c = 0; c < cases.size(); ++c) {
    const std::vector<int64_t>& v = cases[c];
    std::vector<int32_t> wide(v.begin(), v.end());
    std::vector<int32_t> want = wide;
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    const int32_t lo = want.front();
    const int32_t hi = want.back();
    detail::sorted_distinct_values(wide.data(), wide.size(), lo, hi, out, seen);
    EXPECT_EQ(out, want) << "case " << c << " (32-bit)";
    if (lo >= INT16_MIN && hi <= INT16_MAX) {
      const std::vector<int16_t> narrow(v.begin(), v.end());
      detail::sorted_distinct_values(narrow.data(), narrow.size(), lo, hi, out, seen);
      EXPECT_EQ(out, want) << "case " << c << " (16-bit)";
    }
  }
}

TEST(MaLearningSampling, SteppedSelectionKeepsEveryStepthRowOfTheSet) {
  const uint64_t w = 37, h = 29;  // 1073 rows
  std::mt19937 rng(4);
  std::vector<int32_t> plane(w * h);
  for (int32_t& v : plane) v = static_cast<int32_t>(rng() % 200);
  const ChannelView view = view_of(plane, w, h);
  SampleSource src;
  src.width = w;
  src.height = h;
  const std::vector<SampleSource> sources{src};
  const std::vector<ChannelView> views{view};
  SampleJobContext ctx;
  ctx.sources = sources;
  ctx.channels = views;
  ctx.wp_params = WP_DEFAULT_PARAMS;
  ctx.use_wp = true;
  const size_t n = w * h;
  std::vector<PropertyRow> all_rows(n);
  std::vector<TokenRow> all_tokens(n);
  SampleSlots all;
  all.properties = all_rows;
  all.tokens = all_tokens;
  collect_source_samples(ctx, 0, all);
  ASSERT_EQ(all.count, n);
  // The weighted predictor's values of every row, recorded by a selecting
  // collection of one row.
  std::vector<int16_t> table(2 * n);
  {
    std::vector<PropertyRow> one_row(1);
    std::vector<TokenRow> one_token(1);
    SampleSlots recording;
    recording.properties = one_row;
    recording.tokens = one_token;
    recording.spread_total = n;
    recording.spread_count = 1;
    recording.next_kept = 0;
    recording.wp_out = table.data();
    collect_source_samples(ctx, 0, recording);
    ASSERT_TRUE(recording.wp_fits);
  }
  // Each selection with the predictor run and with its values read from the
  // table.
  for (const bool from_table : {false, true}) {
    for (const uint64_t first : {uint64_t{0}, uint64_t{5}, uint64_t{16}, uint64_t{1000}}) {
      const uint64_t step = 16;
      const uint64_t total = first + n;
      const uint64_t count = (total + step - 1) / step;
      const uint64_t first_l = (first + step - 1) / step;
      std::vector<PropertyRow> rows(count - first_l);
      std::vector<TokenRow> tokens(count - first_l);
      SampleSlots kept;
      kept.properties = rows;
      kept.tokens = tokens;
      kept.spread_total = total;
      kept.spread_count = count;
      kept.spread_step = step;
      kept.first_row = first;
      kept.next_l = first_l;
      kept.next_kept = first_l * step;
      if (from_table) kept.wp_in = table.data();
      collect_source_samples(ctx, 0, kept);
      ASSERT_EQ(kept.count, rows.size()) << first;
      EXPECT_EQ(kept.seen, n) << first;
      for (size_t i = 0; i < rows.size(); ++i) {
        const size_t r = (first_l + i) * step - first;
        EXPECT_TRUE(rows[i] == all_rows[r] && tokens[i] == all_tokens[r]) << from_table << " " << first << " " << i;
      }
    }
  }
}

// The rows of a set that wp_refinement_order routes (every WP_ROUTING_STEP-th),
// routed through the tree.
WeightedRouting route_every_step(const std::vector<MaTreeNode>& nodes, const TreeSampleSet& s) {
  WeightedRouting out;
  for (size_t r = 0; r < s.size(); r += WP_ROUTING_STEP) {
    size_t node = 0;
    while (nodes[node].kind == MaTreeNode::SPLIT)
      node = property_of(s, r, nodes[node].property) > nodes[node].value ? nodes[node].first : nodes[node].second;
    ++out.routed;
    out.weighted += nodes[node].value == static_cast<int32_t>(ModularPredictor::Weighted) ? 1 : 0;
  }
  return out;
}

// A set of more than FIRST_PHASE_ROWS rows whose first tree needs no second
// phase is not collected whole: the learning gives the set's row count and
// the routing of every WP_ROUTING_STEP-th row of the set (collected on their
// own, across sources whose row counts are not multiples of the step), the
// same as routing the whole set, hence the same parameter order. A learning
// handed on by the scratch's memo gives the same; a set that needs the
// second phase still comes with its samples.
TEST(MaLearningDriver, LearningWithoutSecondPhaseCollectsNoSet) {
  Learner l(3);
  // Smooth waves with a little noise: a first tree of few leaves, some of
  // them with the weighted predictor. Two channels of 255 x 161: 41055 rows
  // each, so that the rows routed do not start each channel alike.
  const uint64_t w = 255, h = 161;
  std::mt19937 rng(11);
  std::vector<std::vector<int32_t>> planes(2, std::vector<int32_t>(w * h));
  for (size_t c = 0; c < planes.size(); ++c)
    for (uint64_t y = 0; y < h; ++y)
      for (uint64_t x = 0; x < w; ++x)
        planes[c][y * w + x] = static_cast<int32_t>(
            128 + 60 * std::sin(0.05 * double(x + 9 * c)) * std::cos(0.07 * double(y)) + double(rng() % 5));
  const ChannelViewSet set = views_of(planes, w, h);
  const CollectedSamples all =
      collect_learning_samples(set, w, h, 1, WP_DEFAULT_PARAMS, true, 0x80000, 0x80000, l.pool, *l.scratch);
  ASSERT_GT(all.samples.size(), FIRST_PHASE_ROWS);
  for (const char* pass : {"learned", "remembered"}) {
    std::optional<TreeLearningResult> r =
        learn_trees_for_subsets(set, w, h, 1, 64, WP_DEFAULT_PARAMS, true, 4095, 0x80000, 0x80000, l.pool, *l.scratch);
    ASSERT_TRUE(r.has_value()) << pass;
    ASSERT_EQ(r->needs_second_phase, 0) << pass;
    EXPECT_EQ(r->samples.size(), 0u) << pass;
    EXPECT_EQ(r->sample_rows(), all.samples.size()) << pass;
    ASSERT_TRUE(r->weighted_routing.has_value()) << pass;
    const WeightedRouting want = route_every_step(r->tree.nodes, all.samples);
    EXPECT_EQ(r->weighted_routing->routed, want.routed) << pass;
    EXPECT_EQ(r->weighted_routing->weighted, want.weighted) << pass;
    EXPECT_GT(want.weighted, 0u) << pass;
    std::optional<TreeLearningResult> whole = *r;
    whole->samples = all.samples;
    whole->uncollected_rows = 0;
    whole->weighted_routing.reset();
    EXPECT_EQ(wp_refinement_order(r, WP_DEFAULT_PARAMS, true, true),
              wp_refinement_order(whole, WP_DEFAULT_PARAMS, true, true))
        << pass;
    expect_same_tree(finish_learned_tree(SpeedTier::Slow, std::move(*r), 64, true, 4095, l.pool, *l.scratch),
                     whole->tree);
  }
  const auto blocky = blocky_planes(2, 256, 160);
  const ChannelViewSet second = views_of(blocky, 256, 160);
  const std::optional<TreeLearningResult> b = learn_trees_for_subsets(second, 256, 160, 1, 64, WP_DEFAULT_PARAMS, true,
                                                                      32, 0x80000, 0x80000, l.pool, *l.scratch);
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->needs_second_phase, 1);
  EXPECT_EQ(b->samples.size(), b->sample_rows());
  EXPECT_GT(b->samples.size(), FIRST_PHASE_ROWS);
}

// Smooth waves with a little noise over n planes of w x h: a first tree of
// few leaves that needs no second phase.
std::vector<std::vector<int32_t>> wave_planes(size_t n, uint64_t w, uint64_t h) {
  std::mt19937 rng(11);
  std::vector<std::vector<int32_t>> planes(n, std::vector<int32_t>(w * h));
  for (size_t c = 0; c < n; ++c)
    for (uint64_t y = 0; y < h; ++y)
      for (uint64_t x = 0; x < w; ++x)
        planes[c][y * w + x] = static_cast<int32_t>(
            128 + 60 * std::sin(0.05 * double(x + 9 * c)) * std::cos(0.07 * double(y)) + double(rng() % 5));
  return planes;
}

// A learning told that a tree above a cost limit is read for its estimate
// only gives the tree a fresh learning gives, without collecting the rows;
// at the limit it gives the rows too. Either way a later learning of the
// same set on that scratch gives what a fresh one gives: the same tree,
// rows (or uncollected row count and routing) and phase.
TEST(MaLearningDriver, LearningAboveItsCostLimitCollectsNoRows) {
  const auto blocky = blocky_planes(2, 256, 160);  // needs the second phase
  const auto waves = wave_planes(2, 255, 161);     // does not
  struct Case {
    const char* name;
    const std::vector<std::vector<int32_t>>* planes;
    uint64_t w, h;
    bool second_phase;
  };
  const Case cases[] = {{"second phase", &blocky, 256, 160, true}, {"first phase only", &waves, 255, 161, false}};
  for (const Case& c : cases) {
    const ChannelViewSet set = views_of(*c.planes, c.w, c.h);
    const auto learn = [&](Learner& by, double limit) {
      return learn_trees_for_subsets(set, c.w, c.h, 1, 64, WP_DEFAULT_PARAMS, true, 4095, 0x80000, 0x80000, by.pool,
                                     *by.scratch, limit);
    };
    constexpr double inf = std::numeric_limits<double>::infinity();
    Learner fresh(2);
    const std::optional<TreeLearningResult> want = learn(fresh, inf);
    ASSERT_TRUE(want.has_value()) << c.name;
    ASSERT_GT(want->sample_rows(), FIRST_PHASE_ROWS) << c.name;
    ASSERT_EQ(want->needs_second_phase, c.second_phase ? 1 : 0) << c.name;
    const double bits = want->tree.estimated_bits;
    for (const bool remembered : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (remembered ? ", remembered" : ", fresh"));
      Learner l(2);
      if (remembered) {
        ASSERT_TRUE(learn(l, inf).has_value());
      }
      const std::optional<TreeLearningResult> above = learn(l, std::nextafter(bits, 0.0));
      ASSERT_TRUE(above.has_value());
      expect_same_tree(above->tree, want->tree);
      EXPECT_EQ(above->samples.size(), 0u);
      EXPECT_EQ(above->needs_second_phase, want->needs_second_phase);
      for (const double limit : {bits, inf}) {
        const std::optional<TreeLearningResult> got = learn(l, limit);
        ASSERT_TRUE(got.has_value());
        expect_same_tree(got->tree, want->tree);
        EXPECT_EQ(got->needs_second_phase, want->needs_second_phase);
        EXPECT_EQ(got->sample_rows(), want->sample_rows());
        EXPECT_EQ(got->uncollected_rows, want->uncollected_rows);
        ASSERT_EQ(got->weighted_routing.has_value(), want->weighted_routing.has_value());
        if (want->weighted_routing) {
          EXPECT_EQ(got->weighted_routing->routed, want->weighted_routing->routed);
          EXPECT_EQ(got->weighted_routing->weighted, want->weighted_routing->weighted);
        }
        EXPECT_TRUE(got->samples.rows<NarrowPropertyRow>() == want->samples.rows<NarrowPropertyRow>() &&
                    got->samples.rows<ShortPropertyRow>() == want->samples.rows<ShortPropertyRow>() &&
                    got->samples.properties == want->samples.properties &&
                    got->samples.tokens == want->samples.tokens);
      }
    }
  }
}

// A frame's learning keeps 16-bit rows where every property value fits: the
// same samples and tree as full rows. Without reference channels (one
// channel) the rows are short, their reference properties 0. Samples past
// 16 bits and 16-bit channels keep wide packed rows (without reference
// channels, wide packed short ones); so do samples within 16 bits whose
// differences pass them, collected again so (none truncated). Where a value
// does not fit 20 bits, the rows are compact (or compact short): samples past
// 20 bits are planned so, and noise whose weighted predictor's errors pass 20
// bits is collected again so.
TEST(MaLearningDriver, SubsetsKeepNarrowRowsWhereValuesFit) {
  Learner l(3);
  enum Kind { kNarrow, kShort, kCompact, kCompactShort, kWidePacked, kWidePackedShort };
  struct Case {
    const char* name;
    int32_t scale;
    uint8_t kind;
    Kind rows;
    size_t planes = 2;
  };
  for (const Case c : {Case{"8-bit", 1, 2, kNarrow}, Case{"differences past 16 bits", 120, 2, kWidePacked},
                       Case{"past 16 bits", 200, 2, kWidePacked},
                       Case{"errors past 20 bits", 400, 2, kCompact}, Case{"past 20 bits", 4200, 2, kCompact},
                       Case{"16-bit", 1, 1, kWidePacked}, Case{"one channel", 1, 2, kShort, 1},
                       Case{"one channel with differences past 16 bits", 120, 2, kWidePackedShort, 1},
                       Case{"one channel past 16 bits", 200, 2, kWidePackedShort, 1},
                       Case{"one channel with errors past 20 bits", 400, 2, kCompactShort, 1},
                       Case{"one channel past 20 bits", 4200, 2, kCompactShort, 1},
                       Case{"one 16-bit channel", 1, 1, kWidePackedShort, 1}}) {
    auto planes = half_noise_planes(c.planes, 300, 40);
    std::vector<std::vector<uint16_t>> u16(planes.size());
    for (size_t i = 0; i < planes.size(); ++i)
      for (int32_t& v : planes[i]) {
        v *= c.scale;
        u16[i].push_back(static_cast<uint16_t>(v));
      }
    ChannelViewSet set = views_of(planes, 300, 40);
    for (size_t i = 0; i < set.views.size(); ++i) {
      set.views[i].kind = c.kind;
      if (c.kind == 1) set.views[i].samples = u16[i].data();
    }
    std::optional<TreeLearningResult> r =
        learn_trees_for_subsets(set, 300, 40, 0, 256, WP_DEFAULT_PARAMS, true, 4095, 0x80000, 0x80000, l.pool,
                                *l.scratch);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ((r->samples.form() == row_form_of<NarrowPropertyRow>), c.rows == kNarrow) << c.name;
    EXPECT_EQ((r->samples.form() == row_form_of<ShortPropertyRow>), c.rows == kShort) << c.name;
    EXPECT_EQ((r->samples.form() == row_form_of<CompactPropertyRow>), c.rows == kCompact) << c.name;
    EXPECT_EQ((r->samples.form() == row_form_of<CompactShortPropertyRow>), c.rows == kCompactShort) << c.name;
    EXPECT_EQ((r->samples.form() == row_form_of<WidePackedNarrowPropertyRow>), c.rows == kWidePacked) << c.name;
    EXPECT_EQ((r->samples.form() == row_form_of<WidePackedShortPropertyRow>), c.rows == kWidePackedShort) << c.name;
    const TreeSampleSet full = widened(r->samples);
    std::optional<TreeLearningResult> w =
        learn_tree_on_samples(full, r->stride, false, 256, true, 4095, l.pool, *l.scratch);
    ASSERT_TRUE(w.has_value());
    expect_same_tree(r->tree, w->tree);
    if (c.scale != 1) {
      int32_t top = 0;
      for (const PropertyRow& row : full.properties)
        for (int32_t v : row) top = std::max(top, v);
      EXPECT_GT(top, c.scale * 200) << c.name;
    }
  }
}

// Sets whose samples keep every property within 12 bits are collected with
// packed rows (packed short ones without references), and learn the tree
// that full rows learn; samples of a wider range keep narrow rows. (The
// noisy 8-bit set above is planned packed too, but its weighted predictor's
// errors do not fit: it is collected again with narrow rows.)
TEST(MaLearningDriver, SmoothSetsKeepPackedRows) {
  Learner l(3);
  struct Case {
    const char* name;
    size_t planes;
    int32_t scale;
    bool packed;
  };
  for (const Case c : {Case{"two channels", 2, 1, true}, Case{"one channel", 1, 1, true},
                       Case{"two channels past 12 bits", 2, 40, false}, Case{"one channel past 12 bits", 1, 40, false}}) {
    std::vector<std::vector<int32_t>> planes(c.planes, std::vector<int32_t>(300 * 40));
    for (size_t i = 0; i < planes.size(); ++i)
      for (uint64_t y = 0; y < 40; ++y)
        for (uint64_t x = 0; x < 300; ++x)
          planes[i][y * 300 + x] = c.scale * static_cast<int32_t>(x / 4 + y / 2 + 7 * i + ((x * y) % 7 == 0 ? 3 : 0));
    const ChannelViewSet set = views_of(planes, 300, 40);
    std::optional<TreeLearningResult> r = learn_trees_for_subsets(set, 300, 40, 0, 256, WP_DEFAULT_PARAMS, true, 4095,
                                                                  0x80000, 0x80000, l.pool, *l.scratch);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ((r->samples.form() == row_form_of<PackedNarrowPropertyRow>), c.packed && c.planes == 2) << c.name;
    EXPECT_EQ((r->samples.form() == row_form_of<PackedShortPropertyRow>), c.packed && c.planes == 1) << c.name;
    EXPECT_EQ((r->samples.form() == row_form_of<NarrowPropertyRow>), !c.packed && c.planes == 2) << c.name;
    EXPECT_EQ((r->samples.form() == row_form_of<ShortPropertyRow>), !c.packed && c.planes == 1) << c.name;
    std::optional<TreeLearningResult> w =
        learn_tree_on_samples(widened(r->samples), r->stride, false, 256, true, 4095, l.pool, *l.scratch);
    ASSERT_TRUE(w.has_value()) << c.name;
    expect_same_tree(r->tree, w->tree);
  }
}

// A palette's 16-bit index channel keeps narrow rows while its colours are
// few (the same tree as full rows); with many colours its rows are wide
// packed.
TEST(MaLearningDriver, FewPaletteIndicesKeepNarrowRows) {
  Learner l(3);
  struct Case {
    uint32_t colours;
    bool wide_rows;  // wide packed rows rather than narrow ones
  };
  for (const Case c : {Case{200, false}, Case{1024, false}, Case{1025, true}}) {
    std::mt19937 rng(c.colours);
    std::vector<int32_t> colours(3 * c.colours);
    for (int32_t& v : colours) v = static_cast<int32_t>(rng() % 256);
    std::vector<uint16_t> indices(300 * 40);
    for (size_t i = 0; i < indices.size(); ++i)
      indices[i] = static_cast<uint16_t>((i % 300) < 150 ? (i / 300) % c.colours : rng() % c.colours);
    ChannelView table;
    table.samples = colours.data();
    table.length = colours.size();
    table.width = c.colours;
    table.height = 3;
    table.colour_table = 1;
    ChannelView index;
    index.kind = 1;
    index.samples = indices.data();
    index.length = indices.size();
    index.width = 300;
    index.height = 40;
    ChannelViewSet set;
    set.views = {table, index};
    set.palette = 1;
    set.palette_colours = c.colours;
    std::optional<TreeLearningResult> r = learn_trees_for_subsets(set, 300, 40, 0, 256, WP_DEFAULT_PARAMS, true, 4095,
                                                                  0x80000, 0x80000, l.pool, *l.scratch);
    ASSERT_TRUE(r.has_value()) << c.colours;
    EXPECT_TRUE(r->samples.properties.empty()) << c.colours;
    EXPECT_EQ(r->samples.form().bits == 20, c.wide_rows) << c.colours;
    EXPECT_NE(r->samples.form().bits, 32u) << c.colours;
    std::optional<TreeLearningResult> w =
        learn_tree_on_samples(widened(r->samples), r->stride, true, 256, true, 4095, l.pool, *l.scratch);
    ASSERT_TRUE(w.has_value()) << c.colours;
    expect_same_tree(r->tree, w->tree);
  }
}

TEST(MaLearningPresets, RefinementOrder) {
  const WeightedPredictorParams p2 = WP_PARAM_PRESETS[2];
  const auto order = wp_refinement_order(std::nullopt, p2, true, true);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], p2);
  EXPECT_EQ(order[1], WP_PARAM_PRESETS[1]);
  EXPECT_EQ(order[2], WP_PARAM_PRESETS[3]);
  EXPECT_EQ(order[3], WP_PARAM_PRESETS[0]);
  EXPECT_EQ(wp_refinement_order(std::nullopt, p2, false, true).size(), 1u);
  EXPECT_EQ(wp_refinement_order(std::nullopt, p2, true, false).size(), 1u);
  // A current tree that never reaches a weighted-predictor leaf skips the presets.
  TreeLearningResult cur;
  cur.samples = two_region_set(1);
  cur.tree.nodes.resize(1);
  cur.tree.nodes[0].value = 5;
  std::optional<TreeLearningResult> opt(std::move(cur));
  EXPECT_EQ(wp_refinement_order(opt, WP_DEFAULT_PARAMS, true, true).size(), 1u);
  opt->tree.nodes[0].value = 6;
  EXPECT_EQ(wp_refinement_order(opt, WP_DEFAULT_PARAMS, true, true).size(), 4u);
}

// Planes of w x h in 16 x 16 blocks of differing level and noise: more
// structure than a 32-leaf first tree can hold.
std::vector<std::vector<int32_t>> blocky_planes(size_t n, uint64_t w, uint64_t h) {
  std::mt19937 rng(5);
  std::vector<std::vector<int32_t>> planes(n, std::vector<int32_t>(w * h));
  for (size_t c = 0; c < n; ++c)
    for (uint64_t y = 0; y < h; ++y)
      for (uint64_t x = 0; x < w; ++x) {
        const uint64_t bx = x / 16, by = y / 16;
        const uint32_t level = static_cast<uint32_t>((bx * 7 + by * 13 + c * 5) % 16) * 12;
        const uint32_t noise = static_cast<uint32_t>((bx + 2 * by + c) % 5) * 6 + 1;
        planes[c][y * w + x] = static_cast<int32_t>(level + rng() % noise);
      }
  return planes;
}

// A scratch hands a learning of the same channels and settings on without
// learning again; whatever it hands on is what a fresh scratch learns: not
// a tree grown to a smaller leaf limit that it reached, nor the tree of
// other samples behind the same pointer, other parameters or another stride.
TEST(MaLearningDriver, RepeatedLearningMatchesAFreshOne) {
  auto planes = blocky_planes(2, 112, 96);  // 21504 rows: one learning, leaf limit in force
  const ChannelViewSet set = views_of(planes, 112, 96);
  struct Case {
    const char* name;
    uint64_t first_leaves;
    uint64_t leaves;
    bool change_samples;
    uint64_t budget;
    size_t preset;
  };
  const Case cases[] = {
      {"same learning", 4095, 4095, false, 0x80000, 0},
      {"leaf limit reached, then a larger one", 32, 4095, false, 0x80000, 0},
      {"leaf limit not reached, then a smaller one", 4095, 32, false, 0x80000, 0},
      {"same buffer, other samples", 4095, 4095, true, 0x80000, 0},
      {"other stride", 4095, 4095, false, 20000, 0},
      {"other predictor parameters", 4095, 4095, false, 0x80000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Learner l(2);
    auto learn = [&](Learner& by, uint64_t leaves, uint64_t budget, size_t preset) {
      return learn_trees_for_subsets(set, 112, 96, 1, 64, WP_PARAM_PRESETS[preset], true, leaves, budget, budget,
                                     by.pool, *by.scratch);
    };
    const auto original = planes;
    const std::optional<TreeLearningResult> first = learn(l, c.first_leaves, 0x80000, 0);
    ASSERT_TRUE(first.has_value());
    if (c.change_samples) {
      for (size_t i = 0; i < planes[1].size(); i += 3) planes[1][i] ^= 5;
    }
    const std::optional<TreeLearningResult> again = learn(l, c.leaves, c.budget, c.preset);
    Learner fresh(1);
    const std::optional<TreeLearningResult> expected = learn(fresh, c.leaves, c.budget, c.preset);
    // The tree alone, as a size estimate asks for it, from the memo.
    const std::optional<LearnedTree> tree_only = learned_tree_for_subsets(
        set, 112, 96, 1, 64, WP_PARAM_PRESETS[c.preset], true, c.leaves, c.budget, c.budget, l.pool, *l.scratch);
    planes = original;
    ASSERT_EQ(again.has_value(), expected.has_value());
    ASSERT_EQ(tree_only.has_value(), expected.has_value());
    if (!expected) continue;
    expect_same_tree(again->tree, expected->tree);
    expect_same_tree(*tree_only, expected->tree);
    EXPECT_EQ(again->needs_second_phase, expected->needs_second_phase);
    EXPECT_EQ(again->stride, expected->stride);
    EXPECT_TRUE(again->samples.rows<NarrowPropertyRow>() == expected->samples.rows<NarrowPropertyRow>() &&
                again->samples.properties == expected->samples.properties &&
                again->samples.tokens == expected->samples.tokens);
  }
  // The 32-leaf limit is reached on this set, so the second case asks for a
  // tree that the first learning did not grow.
  Learner l(1);
  const std::optional<TreeLearningResult> full = learn_trees_for_subsets(
      set, 112, 96, 1, 64, WP_DEFAULT_PARAMS, true, 4095, 0x80000, 0x80000, l.pool, *l.scratch);
  ASSERT_TRUE(full.has_value());
  EXPECT_GT((full->tree.nodes.size() + 1) / 2, 32u);
  // The tree alone on a fresh scratch.
  Learner cold(1);
  const std::optional<LearnedTree> tree_only = learned_tree_for_subsets(
      set, 112, 96, 1, 64, WP_DEFAULT_PARAMS, true, 4095, 0x80000, 0x80000, cold.pool, *cold.scratch);
  ASSERT_TRUE(tree_only.has_value());
  expect_same_tree(*tree_only, full->tree);
  // Noise pays for no tree: none again from the memo, with or without samples.
  std::mt19937 rng(3);
  std::vector<std::vector<int32_t>> noise(1, std::vector<int32_t>(64 * 64));
  for (int32_t& v : noise[0]) v = static_cast<int32_t>(rng() % 256);
  const ChannelViewSet noisy = views_of(noise, 64, 64);
  const auto learn_noise = [&] {
    return learn_trees_for_subsets(noisy, 64, 64, 1, 64, WP_DEFAULT_PARAMS, false, 4095, 0x80000, 0x80000, l.pool,
                                   *l.scratch);
  };
  ASSERT_FALSE(learn_noise().has_value());
  EXPECT_FALSE(learn_noise().has_value());
  EXPECT_FALSE(learned_tree_for_subsets(noisy, 64, 64, 1, 64, WP_DEFAULT_PARAMS, false, 4095, 0x80000, 0x80000,
                                        l.pool, *l.scratch)
                   .has_value());
}

// A learning held while others run gives its samples back; they are collected
// again when its tree is finished: the same rows in the same order, the same
// finished tree. Samples collected from another origin are refused.
TEST(MaLearningPresets, ReleasedSamplesAreCollectedAgain) {
  Learner l(2);
  const auto planes = blocky_planes(2, 256, 160);
  const ChannelViewSet set = views_of(planes, 256, 160);
  const auto probe = [&] {
    return learn_trees_for_subsets(set, 256, 160, 1, 64, WP_DEFAULT_PARAMS, true, 32, 0x80000, 0x80000, l.pool,
                                   *l.scratch);
  };
  std::optional<TreeLearningResult> kept = probe();
  std::optional<TreeLearningResult> released = probe();
  ASSERT_TRUE(kept.has_value() && released.has_value());
  ASSERT_EQ(kept->needs_second_phase, 1);  // finishing reads the samples
  const TreeSampleSet before = released->samples;
  const std::vector<WeightedPredictorParams> order = wp_refinement_order(released, WP_DEFAULT_PARAMS, true, true);
  release_learning_samples(*released, order);
  EXPECT_EQ(released->samples.size(), 0u);
  EXPECT_EQ(released->sample_rows(), before.size());
  EXPECT_EQ(wp_refinement_order(released, WP_DEFAULT_PARAMS, true, true), order);

  const SampleOrigin origin{&set, 256, 160, 1, WP_DEFAULT_PARAMS, true, 0x80000, 0x80000};
  TreeLearningResult again = *released;
  restore_learning_samples(again, origin, l.pool, *l.scratch);
  EXPECT_FALSE(again.samples_released());
  EXPECT_EQ(again.sample_rows(), before.size());
  EXPECT_TRUE(again.samples.rows<NarrowPropertyRow>() == before.rows<NarrowPropertyRow>() &&
              again.samples.properties == before.properties && again.samples.tokens == before.tokens &&
              again.samples.values == before.values);

  SampleOrigin other = origin;
  other.wp_params = WP_PARAM_PRESETS[1];
  TreeLearningResult wrong = *released;
  EXPECT_THROW(restore_learning_samples(wrong, other, l.pool, *l.scratch), InternalError);

  const std::vector<GroupGeometryCandidate> cands{{1, 1}};
  const auto choose = [&](std::optional<TreeLearningResult> first) {
    return choose_group_geometry(SpeedTier::Slow, set, 256, 160, cands, 1e18, 1e18, 64, WP_DEFAULT_PARAMS, true,
                                 true, 0x80000, 0x80000, std::move(first), l.pool, *l.scratch);
  };
  const std::optional<GeometryChoice> from_kept = choose(std::move(kept));
  const std::optional<GeometryChoice> from_released = choose(std::move(released));
  ASSERT_TRUE(from_kept.has_value() && from_released.has_value());
  expect_same_tree(from_kept->tree, from_released->tree);
}

// A probe learned to be held without its samples is the learning released
// at once: the same tree, row count, digest and parameter order, whether its
// whole set is collected (few rows) or never is (first phase on rows of its
// own), and whether it is learned anew or remembered (learned again on the
// same scratch); collecting the rows again gives those of the learning that
// kept them.
TEST(MaLearningPresets, LearningHeldWithoutRowsIsTheReleasedLearning) {
  struct Case {
    size_t planes;
    uint64_t w, h;
    bool wp_allowed, presets;
  };
  size_t never_collected = 0;
  for (const Case& c : {Case{2, 256, 160, true, true}, Case{2, 256, 160, true, false},
                        Case{3, 256, 160, false, true}, Case{1, 128, 96, true, true}}) {
    SCOPED_TRACE(testing::Message() << c.planes << " planes of " << c.w << "x" << c.h);
    const auto planes = blocky_planes(c.planes, c.w, c.h);
    const ChannelViewSet set = views_of(planes, c.w, c.h);
    // Each learning on a scratch of its own, which remembers no learning.
    Learner a(3), b(3);
    std::optional<TreeLearningResult> kept = learn_trees_for_subsets(
        set, c.w, c.h, 1, 64, WP_DEFAULT_PARAMS, c.wp_allowed, 32, 0x80000, 0x80000, a.pool, *a.scratch);
    const auto learn_held = [&] {
      return learn_trees_released(set, c.w, c.h, 1, 64, WP_DEFAULT_PARAMS, c.wp_allowed, 32, 0x80000, 0x80000,
                                  c.presets, b.pool, *b.scratch);
    };
    std::optional<TreeLearningResult> held = learn_held();
    std::optional<TreeLearningResult> remembered = learn_held();
    ASSERT_EQ(kept.has_value(), held.has_value());
    ASSERT_EQ(kept.has_value(), remembered.has_value());
    if (!kept) continue;
    const TreeSampleSet rows = kept->samples;
    TreeLearningResult released = *kept;
    release_learning_samples(released, wp_refinement_order(kept, WP_DEFAULT_PARAMS, c.wp_allowed, c.presets));
    for (std::optional<TreeLearningResult>* r : {&held, &remembered}) {
      SCOPED_TRACE(r == &held ? "learned anew" : "remembered");
      expect_same_tree((*r)->tree, released.tree);
      EXPECT_EQ((*r)->needs_second_phase, released.needs_second_phase);
      EXPECT_EQ((*r)->samples_released(), released.samples_released());
      EXPECT_EQ((*r)->sample_rows(), released.sample_rows());
      EXPECT_EQ((*r)->released_digest, released.released_digest);
      EXPECT_EQ((*r)->wp_order, released.wp_order);
      EXPECT_EQ((*r)->samples.size(), 0u);
      if (!(*r)->samples_released()) continue;
      never_collected += kept->needs_second_phase != 0 && rows.size() > FIRST_PHASE_ROWS ? 1 : 0;
      const SampleOrigin origin{&set, c.w, c.h, 1, WP_DEFAULT_PARAMS, c.wp_allowed, 0x80000, 0x80000};
      restore_learning_samples(**r, origin, b.pool, *b.scratch);
      EXPECT_TRUE((*r)->samples.rows<NarrowPropertyRow>() == rows.rows<NarrowPropertyRow>() &&
                  (*r)->samples.rows<ShortPropertyRow>() == rows.rows<ShortPropertyRow>() &&
                  (*r)->samples.properties == rows.properties && (*r)->samples.tokens == rows.tokens &&
                  (*r)->samples.values == rows.values);
    }
  }
  EXPECT_GE(never_collected, 4u);  // not only the set that is collected whole, learned anew and remembered
}

// The geometry choice says once when the views are read no more, before the
// last candidate's growth: samples that change from then on (as the encoder
// gives its transformed planes back) leave the choice as it is, whether the
// last candidate's rows are collected there (whole, or with the first phase's
// rows apart), handed in with the first learning or collected again after a
// release.
TEST(MaLearningPresets, ViewsChangedOnceTheChoiceIsDoneReadingThemLeaveIt) {
  enum class First { None, WithRows, Released };
  struct Case {
    size_t planes;
    uint64_t w, h;
    size_t candidates;
    First first;
  };
  // 81920 rows: a second phase, the first phase's rows collected apart; 12288:
  // the whole set collected first, no second phase.
  for (const Case& c : {Case{2, 256, 160, 1, First::None}, Case{1, 128, 96, 2, First::None},
                        Case{1, 128, 96, 2, First::WithRows}, Case{2, 256, 160, 1, First::Released}}) {
    SCOPED_TRACE(testing::Message() << c.planes << " planes of " << c.w << "x" << c.h << ", " << c.candidates
                                    << " candidates, first learning " << static_cast<int>(c.first));
    const std::vector<GroupGeometryCandidate> cands =
        c.candidates == 1 ? std::vector<GroupGeometryCandidate>{{1, 1}}
                          : std::vector<GroupGeometryCandidate>{{3, 1}, {1, 1}};
    // Each choice on planes and a scratch of its own; with `change_when_read`
    // each plane's samples are reversed when the choice says it reads them no
    // more (a tree learned on them afterwards would not be the same).
    const auto choose = [&](bool change_when_read, size_t& calls) {
      auto planes = blocky_planes(c.planes, c.w, c.h);
      const ChannelViewSet set = views_of(planes, c.w, c.h);
      Learner l(3);
      std::optional<TreeLearningResult> first;
      if (c.first == First::WithRows) {
        first = learn_trees_for_subsets(set, c.w, c.h, cands[0].group_size_shift, 64, WP_DEFAULT_PARAMS, true, 32,
                                        0x80000, 0x80000, l.pool, *l.scratch);
      } else if (c.first == First::Released) {
        first = learn_trees_released(set, c.w, c.h, cands[0].group_size_shift, 64, WP_DEFAULT_PARAMS, true, 32,
                                     0x80000, 0x80000, true, l.pool, *l.scratch);
        EXPECT_TRUE(first && first->samples_released());
      }
      calls = 0;
      const std::function<void()> read = [&] {
        ++calls;
        if (change_when_read)
          for (auto& p : planes) std::reverse(p.begin(), p.end());
      };
      return choose_group_geometry(SpeedTier::Slow, set, c.w, c.h, cands, 1e18, 1e18, 64, WP_DEFAULT_PARAMS, true,
                                   false, 0x80000, 0x80000, std::move(first), l.pool, *l.scratch, read);
    };
    size_t plain_calls = 0, changed_calls = 0;
    const std::optional<GeometryChoice> plain = choose(false, plain_calls);
    const std::optional<GeometryChoice> changed = choose(true, changed_calls);
    ASSERT_TRUE(plain.has_value() && changed.has_value());
    EXPECT_EQ(plain_calls, 1u);
    EXPECT_EQ(changed_calls, 1u);
    EXPECT_EQ(plain->group_size_shift, changed->group_size_shift);
    EXPECT_EQ(plain->min_probe_cost, changed->min_probe_cost);
    expect_same_tree(plain->tree, changed->tree);
  }
}

// Colour views whose rows are made from the YCoCg planes as the collection
// reads them learn what the transformed planes give: the same rows in the
// same form and the same tree, in one group and in several (each region read
// at its origin), with an alpha plane referring to the colour channels, with
// and without the weighted predictor. A learning remembered for another
// transform's rows is not taken for them.
TEST(MaLearningDriver, ColourRowsMadeAsReadLearnWhatTheirPlanesGive) {
  struct Case {
    uint64_t w, h;
    uint32_t code, other_code;
    bool alpha, wp;
  };
  for (const Case& c : {Case{112, 96, 13, 1, false, true}, Case{264, 32, 1, 13, true, false},
                        Case{264, 32, 29, 6, true, true}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " code " << c.code << (c.alpha ? " alpha" : "")
                                    << (c.wp ? " wp" : ""));
    std::mt19937 rng(11);
    Image3 ycocg = image3_new(c.w, c.h);
    for (size_t p = 0; p < 3; ++p)
      for (uint64_t i = 0; i < c.w * c.h; ++i) {
        const uint64_t x = i % c.w, y = i / c.w;
        const int32_t block = static_cast<int32_t>(((x / 8 + y / 8 + p) % 5) * 40);
        ycocg.plane(p).i32()[i] = (p == 0 ? block : block - 100) + static_cast<int32_t>(rng() % 9);
      }
    const auto transformed = [&](uint32_t code) {
      std::vector<std::vector<int32_t>> planes(c.alpha ? 4 : 3, std::vector<int32_t>(c.w * c.h));
      rct_run_from_ycocg(ycocg, 0, c.w * c.h, code, planes[0].data(), planes[1].data(), planes[2].data());
      if (c.alpha)
        for (uint64_t i = 0; i < c.w * c.h; ++i) planes[3][i] = planes[0][i] / 3 + static_cast<int32_t>(i % 7);
      return planes;
    };
    const std::vector<std::vector<int32_t>> planes = transformed(c.code);
    const ChannelViewSet stored = views_of(planes, c.w, c.h);
    ChannelViewSet made = stored;
    read_colour_views_through_transform(made, ycocg, c.code);
    for (size_t p = 0; p < 3; ++p) EXPECT_EQ(made.views[p].samples, nullptr);
    const auto learn = [&](const ChannelViewSet& set, Learner& by) {
      return learn_trees_for_subsets(set, c.w, c.h, 1, 64, WP_DEFAULT_PARAMS, c.wp, 4095, 0x80000, 0x80000, by.pool,
                                     *by.scratch);
    };
    Learner l(2);
    const std::optional<TreeLearningResult> expected = learn(stored, l);
    // Another transform's rows first, on the same scratch.
    const std::vector<std::vector<int32_t>> other_planes = transformed(c.other_code);
    ChannelViewSet other = views_of(other_planes, c.w, c.h);
    if (c.other_code != 6) read_colour_views_through_transform(other, ycocg, c.other_code);
    Learner m(2);
    static_cast<void>(learn(other, m));
    const std::optional<TreeLearningResult> got = learn(made, m);
    ASSERT_TRUE(expected.has_value() && got.has_value());
    expect_same_tree(got->tree, expected->tree);
    EXPECT_EQ(got->stride, expected->stride);
    const TreeSampleSet& a = got->samples;
    const TreeSampleSet& b = expected->samples;
    ASSERT_EQ(a.size(), b.size());
    EXPECT_TRUE(a.form() == b.form());
    size_t wrong = 0;
    for (size_t r = 0; r < a.size(); ++r) {
      bool same = true;
      for (uint32_t q = 0; q < NUM_MA_PROPS; ++q) same &= property_of(a, r, q) == property_of(b, r, q);
      for (uint32_t q = 0; q < NUM_MA_PREDS; ++q) same &= sample_token(a, r, q) == sample_token(b, r, q);
      wrong += same ? 0 : 1;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(MaLearningPresets, GeometryAndRefinement) {
  Learner l(2);
  const auto planes = half_noise_planes(1, 300, 40);
  const ChannelViewSet set = views_of(planes, 300, 40);
  // Equal candidates: the earlier one stays.
  const std::vector<GroupGeometryCandidate> cands{{0, 1}, {0, 2}};
  const std::optional<GeometryChoice> g =
      choose_group_geometry(SpeedTier::Slow, set, 300, 40, cands, 1e18, 1e18, 64, WP_DEFAULT_PARAMS, true, true,
                            0x80000, 0x80000, std::nullopt, l.pool, *l.scratch);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->upsampling, 1u);
  EXPECT_EQ(g->min_probe_cost, g->tree.estimated_bits);
  // A probe limit below every cost leaves no candidate.
  EXPECT_FALSE(choose_group_geometry(SpeedTier::Slow, set, 300, 40, cands, 1.0, 1e18, 64, WP_DEFAULT_PARAMS, true, true,
                                     0x80000, 0x80000, std::nullopt, l.pool, *l.scratch)
                   .has_value());

  const WpRefinement r = refine_wp_params_for_tree(set, 300, 40, 64, true, std::nullopt, WP_DEFAULT_PARAMS, 3, true, 0,
                                                   0x80000, 0x80000, true, l.pool, *l.scratch);
  ASSERT_TRUE(std::isfinite(r.best_total));
  ASSERT_TRUE(r.result.has_value());
  EXPECT_LE(r.min_candidate_total, r.result->tree.estimated_bits + (r.params == WP_DEFAULT_PARAMS ? 0 : 153));
  EXPECT_LE(r.best_total, std::min(r.result->tree.estimated_bits, r.result->tree.baseline_bits) +
                              (r.params == WP_DEFAULT_PARAMS ? 0.0 : 153.0) + 1e-9);
}

// Gives the scratch kKept sample sets of n rows filled with bytes no
// learning could produce (tokens far above any histogram), so that a row
// read before it is written shows up as a different or failed learning.
void poison_sample_cache(WorkerScratch& scratch, size_t n) {
  for (size_t i = 0; i < SampleSetCache::kKept; ++i) {
    PropertyRow p;
    p.fill(0x5a5a5a5a);
    TokenRow t;
    t.fill(0xa5);
    NarrowPropertyRow q;
    q.fill(0x5a5a);
    TreeSampleSet g;
    g.properties.assign(n + i, p);
    g.rows<NarrowPropertyRow>().assign(n + i, q);
    g.tokens.assign(n + i, t);
    g.values.assign(n + i, 0x5a5a5a5a);
    recycle_tree_sample_set(std::move(g), scratch);
  }
}

// Every stored form: a set of rows that fit them all, in that form, names
// its form, gives every property of every row as the full rows do and is
// learned into the same tree; a set allocated in the form keeps its rows
// there, with the token rows the form asks for.
TEST(MaLearningSampleRows, EveryFormReadsAsFullRows) {
  TreeSampleSet full;
  for (int32_t r = 0; r < 3000; ++r) {
    PropertyRow row{};
    for (size_t p = 0; p < NUM_SHORT_MA_PROPS; ++p) row[p] = (r * 7 + static_cast<int32_t>(p) * 13) % 41 - 20;
    row[0] = r % 4;
    row[6] = (r % 9) - 4;
    give_collected_gradients(row, -2048, 2047);
    row[4] = row[6] < 0 ? -row[6] : row[6];
    row[5] = row[7] < 0 ? -row[7] : row[7];
    TokenRow tokens;
    for (size_t p = 0; p < NUM_MA_PREDS; ++p) tokens[p] = static_cast<uint8_t>((r / 16 + row[6] + 5 + p) % 20);
    push_sample(full, row, tokens, r);
  }
  TreeLearnParams params;
  params.max_leaves = 32;
  params.split_threshold = 10.0f;
  Learner l(2);
  const GrownTree want = l.learn(full, params);
  ASSERT_GT(want.nodes.size(), 3u);
  size_t forms = 0;
  for_each_row_form([&](auto t) {
    using P = typename decltype(t)::type;
    SCOPED_TRACE(forms);
    ++forms;
    const TreeSampleSet s = in_form<P>(full);
    EXPECT_TRUE(s.form() == row_form_of<P>);
    ASSERT_EQ(s.size(), full.size());
    bool same = true;
    for (size_t r = 0; r < s.size(); ++r)
      for (uint32_t p = 0; p < NUM_MA_PROPS; ++p) same &= sample_property(s, r, p) == full.properties[r][p];
    EXPECT_TRUE(same);
    const GrownTree got = l.learn(s, params);
    ASSERT_EQ(got.nodes.size(), want.nodes.size());
    for (size_t i = 0; i < got.nodes.size(); ++i) {
      EXPECT_EQ(got.nodes[i].kind, want.nodes[i].kind) << i;
      EXPECT_EQ(got.nodes[i].property, want.nodes[i].property) << i;
      EXPECT_EQ(got.nodes[i].value, want.nodes[i].value) << i;
    }
    EXPECT_EQ(got.total_cost, want.total_cost);

    TreeSampleSet fresh = tree_sample_set_for_overwrite(row_form_of<P>, 100, true, *l.scratch, l.pool, l.threads);
    EXPECT_TRUE(fresh.form() == row_form_of<P>);
    EXPECT_EQ(fresh.rows<P>().size(), 100u);
    EXPECT_EQ(fresh.packed_tokens.size(), has_packed_tokens<P> ? 100u : 0u);
    EXPECT_EQ(fresh.tokens.size(), has_packed_tokens<P> ? 0u : 100u);
    EXPECT_EQ(fresh.values.size(), 100u);
    recycle_tree_sample_set(std::move(fresh), *l.scratch);
  });
  EXPECT_EQ(forms, 9u);
}

TEST(MaLearningSampleCache, ReusesStorageWithinBound) {
  Learner l(1);
  std::unique_ptr<WorkerScratch> scratch = new_caller_scratch();
  // Full rows, storage from the scratch's cache where a kept buffer fits.
  const auto take = [&](size_t n, bool with_values, WorkerScratch& from) {
    return tree_sample_set_for_overwrite(row_form_of<PropertyRow>, n, with_values, from, l.pool, l.threads);
  };
  TreeSampleSet a = take(1000, true, *scratch);
  ASSERT_EQ(a.properties.size(), 1000u);
  ASSERT_EQ(a.tokens.size(), 1000u);
  ASSERT_EQ(a.values.size(), 1000u);
  const PropertyRow* pa = a.properties.data();
  const TokenRow* ta = a.tokens.data();
  recycle_tree_sample_set(std::move(a), *scratch);
  EXPECT_EQ(a.size(), 0u);

  // A smaller set without values reuses the kept rows; values stay empty.
  TreeSampleSet b = take(600, false, *scratch);
  EXPECT_EQ(b.properties.data(), pa);
  EXPECT_EQ(b.tokens.data(), ta);
  EXPECT_EQ(b.properties.size(), 600u);
  EXPECT_EQ(b.tokens.size(), 600u);
  EXPECT_TRUE(b.values.empty());
  recycle_tree_sample_set(std::move(b), *scratch);

  // Past the bound the smallest buffers go; the smallest fitting one is taken.
  const SampleSetCache& cache = scratch->part<SampleSetCache>();
  // (Each of these comes from a scratch of its own, so it is a fresh buffer.)
  for (size_t n : {300u, 2000u, 100u}) recycle_tree_sample_set(take(n, true, *new_caller_scratch()), *scratch);
  ASSERT_EQ(cache.properties.size(), SampleSetCache::kKept);
  ASSERT_EQ(cache.tokens.size(), SampleSetCache::kKept);
  ASSERT_EQ(cache.values.size(), SampleSetCache::kKept);
  size_t kept_rows = 0;
  for (const auto& v : cache.properties) kept_rows += v.capacity();
  EXPECT_EQ(kept_rows, 1000u + 2000u);
  TreeSampleSet c = take(900, true, *scratch);
  EXPECT_EQ(c.properties.data(), pa);
  EXPECT_EQ(c.values.size(), 900u);
  EXPECT_EQ(cache.properties.size(), 1u);

  // A set larger than every kept buffer releases them before allocating.
  TreeSampleSet d = take(5000, true, *scratch);
  EXPECT_TRUE(cache.properties.empty());
  EXPECT_TRUE(cache.tokens.empty());
  EXPECT_TRUE(cache.values.empty());
  EXPECT_EQ(d.size(), 5000u);
}

// A fresh set is faulted in by the pool's threads before it is handed out,
// in parts that end on 2 MiB block boundaries (about 14 MiB of full property
// rows) or on page boundaries (about 750 KiB): every row is there to be
// written and read back, on any number of threads.
TEST(MaLearningSampleCache, FreshLargeSetFaultedInParts) {
  for (size_t rows : {150001u, 8001u}) {
    for (size_t threads : {1u, 3u, 4u}) {
      Learner l(threads);
      TreeSampleSet s =
          tree_sample_set_for_overwrite(row_form_of<PropertyRow>, rows, true, *l.scratch, l.pool, l.threads);
      ASSERT_EQ(s.properties.size(), rows);
      ASSERT_EQ(s.tokens.size(), rows);
      ASSERT_EQ(s.values.size(), rows);
      for (size_t r = 0; r < rows; ++r) {
        s.properties[r].fill(static_cast<int32_t>(r));
        s.tokens[r].fill(static_cast<uint8_t>(r));
        s.values[r] = -static_cast<int32_t>(r);
      }
      for (size_t r = 0; r < rows; r += 997) {
        EXPECT_EQ(s.properties[r][NUM_MA_PROPS - 1], static_cast<int32_t>(r)) << rows << " " << threads;
        EXPECT_EQ(s.tokens[r][0], static_cast<uint8_t>(r)) << rows << " " << threads;
        EXPECT_EQ(s.values[r], -static_cast<int32_t>(r)) << rows << " " << threads;
      }
    }
  }
}

// A set whose row r carries r in its first and last property, its last token
// (low byte) and its value (negated).
TreeSampleSet numbered_rows(size_t n, bool with_values) {
  TreeSampleSet set;
  for (size_t r = 0; r < n; ++r) {
    PropertyRow p{};
    p[0] = p[NUM_MA_PROPS - 1] = static_cast<int32_t>(r);
    TokenRow t{};
    t[NUM_MA_PREDS - 1] = static_cast<uint8_t>(r);
    set.properties.push_back(p);
    set.tokens.push_back(t);
    if (with_values) set.values.push_back(-static_cast<int32_t>(r));
  }
  return set;
}

// Every row (properties, tokens and value together) lands at its destination,
// with one walker and with several sharing long cycles: fixed rows, one cycle
// through all rows, several short cycles, a large random permutation, a large
// stable grouping (the permutation the second learning phase applies) and one
// large cycle, which the walkers of every part share. Destination lists that
// are no permutation are refused.
TEST(MaLearningRowPermutation, MovesEveryRowToItsDestination) {
  std::vector<std::vector<uint32_t>> cases = {
      {0, 1, 2, 3}, {1, 2, 3, 4, 0}, {4, 0, 1, 2, 3}, {1, 0, 3, 2, 4, 6, 5}, {2, 5, 0, 4, 3, 1, 6}, {0}, {}};
  std::mt19937 rng(11);
  std::vector<uint32_t> shuffled(300000);
  std::iota(shuffled.begin(), shuffled.end(), 0u);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  cases.push_back(shuffled);
  std::vector<uint32_t> leaf(300000);
  std::array<uint32_t, 33> starts{};
  for (uint32_t& l : leaf) ++starts[(l = static_cast<uint32_t>(rng() % 32)) + 1];
  for (size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
  for (uint32_t& l : leaf) l = starts[l]++;
  cases.push_back(leaf);
  std::vector<uint32_t> rotated(300000);
  for (size_t r = 0; r < rotated.size(); ++r) rotated[r] = static_cast<uint32_t>((r + 1) % rotated.size());
  cases.push_back(rotated);
  for (const size_t threads : {1u, 2u, 4u}) {
    Learner l(threads);
    for (const bool with_values : {false, true}) {
      for (const std::vector<uint32_t>& perm : cases) {
        TreeSampleSet set = numbered_rows(perm.size(), with_values);
        permute_rows_in_place(set, perm, l.pool, l.threads, *l.scratch);
        size_t wrong = 0;
        for (size_t r = 0; r < perm.size(); ++r) {
          const size_t d = perm[r];
          wrong += set.properties[d][0] != static_cast<int32_t>(r) ||
                   set.properties[d][NUM_MA_PROPS - 1] != static_cast<int32_t>(r) ||
                   set.tokens[d][NUM_MA_PREDS - 1] != static_cast<uint8_t>(r) ||
                   (with_values && set.values[d] != -static_cast<int32_t>(r));
        }
        EXPECT_EQ(wrong, 0u) << perm.size() << " rows, " << threads << " threads";
      }
    }
    for (const std::vector<uint32_t>& bad : {std::vector<uint32_t>{1, 1, 0}, std::vector<uint32_t>{0, 3, 1}}) {
      TreeSampleSet set = numbered_rows(bad.size(), false);
      EXPECT_THROW(permute_rows_in_place(set, bad, l.pool, l.threads, *l.scratch), InternalError);
    }
  }
}

TEST(MaLearningSampleCache, StaleStorageLeavesLearningUnchanged) {
  Learner fresh(3);
  Learner stale(3);
  const auto wide = half_noise_planes(2, 300, 40);
  const ChannelViewSet set = views_of(wide, 300, 40);
  auto subsets = [&](Learner& l) {
    return learn_trees_for_subsets(set, 300, 40, 0, 64, WP_DEFAULT_PARAMS, true, 4095, 0x80000, 0x80000, l.pool,
                                   *l.scratch);
  };
  // Sample collection writes every row of a reused set.
  poison_sample_cache(*stale.scratch, 30000);
  std::optional<TreeLearningResult> rf = subsets(fresh);
  std::optional<TreeLearningResult> rs = subsets(stale);
  ASSERT_TRUE(rf.has_value() && rs.has_value());
  ASSERT_EQ(rf->samples.size(), rs->samples.size());
  EXPECT_TRUE(rf->samples.properties == rs->samples.properties);
  EXPECT_TRUE(rf->samples.rows<NarrowPropertyRow>() == rs->samples.rows<NarrowPropertyRow>());
  EXPECT_TRUE(rf->samples.tokens == rs->samples.tokens);
  EXPECT_TRUE(rf->samples.values == rs->samples.values);
  expect_same_tree(rf->tree, rs->tree);

  // The second phase sorts the rows into a reused set, and so does the row
  // copy of every direct learning; both in the normal and the offset mode.
  for (const bool palette : {false, true}) {
    TreeLearningResult a;
    a.samples = image_samples(160, 120, true);
    a.samples.values.assign(a.samples.size(), 3);
    a.tree.nodes.resize(1);
    a.tree.context_count = 1;
    a.stride = 1;
    a.normal_mode = palette ? 0 : 1;
    a.needs_second_phase = 1;
    TreeLearningResult b = a;
    poison_sample_cache(*stale.scratch, 3 * a.samples.size());
    const LearnedTree tf =
        finish_learned_tree(SpeedTier::Slow, std::move(a), 64, true, 4095, fresh.pool, *fresh.scratch);
    const LearnedTree ts =
        finish_learned_tree(SpeedTier::Slow, std::move(b), 64, true, 4095, stale.pool, *stale.scratch);
    if (!palette) {
      EXPECT_GT(tf.nodes.size(), 1u);
    }
    expect_same_tree(tf, ts);
  }
}


}  // namespace
}  // namespace trovex
