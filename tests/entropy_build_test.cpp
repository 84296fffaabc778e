// Clustering, configuration choice, sampling, code sizing, cost tables and
// AC token streams of the entropy coder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "entropy/builder.h"
#include "entropy/cluster.h"
#include "entropy/estimate.h"
#include "entropy/token_stream.h"
#include "entropy/write.h"
#include "kernel_forms.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

// Builds a histogram from symbol and count pairs. A symbol listed twice adds up, and total is kept
// equal to the sum of the counts, which the cost functions rely on. Each symbol indexes counts
// directly, so it must lie within that array.
TokenHistogram hist(std::initializer_list<std::pair<uint32_t, uint32_t>> symbol_counts) {
  TokenHistogram h;
  for (auto [s, c] : symbol_counts) {
    h.counts[s] += c;
    h.total += c;
  }
  return h;
}

// Makes between 1 and `symbols` draws, each adding 1 to `scale` to a random symbol. Draws may hit
// the same symbol, so the number of distinct symbols can be lower than `used`, but the result is
// never empty. Both arguments must be non-zero because they are used as moduli. The order of the
// rng calls fixes the fixture for a given seed.
TokenHistogram random_hist(std::mt19937& rng, uint32_t symbols, uint32_t scale) {
  TokenHistogram h;
  const uint32_t used = 1 + rng() % symbols;
  for (uint32_t i = 0; i < used; ++i) {
    const uint32_t s = rng() % symbols;
    const uint32_t c = 1 + rng() % scale;
    h.counts[s] += c;
    h.total += c;
  }
  return h;
}

// Token streams whose contexts have different distributions, so clustering
// has real choices; some values are large enough to need extra bits.
std::vector<Token> random_tokens(std::mt19937& rng, size_t n, uint32_t contexts, uint32_t max_value) {
  std::vector<Token> t(n);
  for (auto& tok : t) {
    tok.context = rng() % contexts;
    // The context's remainder picks the shape: 0 is uniform over 0..3, 1 is the truncated
    // magnitude of a normal with deviation 20, 2 is uniform up to max_value, and 3 is the constant
    // 7 with one token in eight replaced by a uniform value. Contexts that are equal modulo 4 thus
    // share a distribution and can be clustered together.
    const uint32_t kind = tok.context % 4;
    uint32_t v;
    if (kind == 0) v = rng() % 4;
    else if (kind == 1) v = uint32_t(std::abs(std::normal_distribution<double>(0, 20)(rng)));
    else if (kind == 2) v = rng() % (max_value + 1);
    else v = (rng() % 8 == 0) ? rng() % (max_value + 1) : 7;
    // The normal values and the constants can exceed a small max_value, so the bound is applied
    // here for all kinds. max_value itself must be below the largest uint32_t, or max_value + 1
    // above would wrap to a modulus of 0.
    tok.value = std::min(v, max_value);
  }
  return t;
}

// Bundles a thread pool with the handle that the entropy functions take. The handle points at this
// object's own pool member, so a Pools has to stay at the address where it was built; callers keep
// it on the stack, in a unique_ptr or emplaced in an optional.
struct Pools {
  ThreadPool pool;
  EntropyPool handle;
  explicit Pools(size_t threads) : pool(thread_pool_new(threads)) { handle = {&pool, pool.thread_count()}; }
};

// ---------------------------------------------------------------------------
// AC token streams

TEST(AcTokenStreams, FinalContextsAtTheLayoutBoundaries) {
  // The map sends 30 block contexts to clusters 0, 1 and 2. Entry 0 is changed to 1 so that the
  // first and last entries both differ from 0, which makes an ignored map entry show up in the
  // expected values.
  std::vector<uint8_t> map(30);
  for (size_t i = 0; i < 30; ++i) map[i] = uint8_t(i % 3);
  map[29] = 2;
  map[0] = 1;
  const uint32_t d = 3;
  struct Case {
    uint32_t raw;
    uint32_t expected;
  };
  // Raw contexts 0..1109 are 37 rows of 30, and row r, column c becomes r * d + map[c]. From 1110
  // on come 30 blocks of 458, and block b, offset o becomes 37 * d + 458 * map[b] + o. For example
  // 1110 + 458 + 5 is block 1, offset 5, so it gives 111 + 458 + 5 = 574.
  const Case cases[] = {
      {0, map[0]},
      {1109, 36 * d + map[29]},
      {1110, 37 * d + 458 * map[0]},
      {14849, 37 * d + 458 * map[29] + 457},
      {1110 + 458 + 5, 37 * d + 458 * map[1] + 5},
  };
  for (const Case& c : cases) EXPECT_EQ(final_ac_context(c.raw, map, d), c.expected) << c.raw;
  // The last valid raw context is 1110 + 30 * 458 - 1 = 14849, so 14850 is the first one outside
  // the layout.
  EXPECT_THROW(final_ac_context(14850, map, d), InternalError);
}

// Fills a packed and a wide stream with the same 500 tokens, remaps both in one call and expects
// equal tokens. The map uses clusters 0..3, so the highest final context is 37 * 4 + 458 * 3 + 457
// = 1979, far below the packed limit that the next test exceeds.
TEST(AcTokenStreams, PackedAndWideStreamsRemapAlike) {
  std::vector<uint8_t> map(30, 0);
  for (size_t i = 0; i < 30; ++i) map[i] = uint8_t(i % 4);
  std::mt19937 rng(7);
  AcTokenStream packed, wide;
  packed.packed = true;
  wide.packed = false;
  for (int i = 0; i < 500; ++i) {
    const uint32_t ctx = rng() % 14850, value = rng() % 262144;
    packed.packed_tokens.push_back(AcToken::make(ctx, value));
    wide.wide_tokens.emplace_back(ctx, value);
  }
  AcTokenStream empty;
  // The group holds copies of the streams, so `wide` keeps its original tokens for the value
  // comparison after the in-place remap.
  std::vector<AcTokenStream> group{packed, wide, empty};
  remap_stored_ac_token_contexts(map, 4, group);
  ASSERT_EQ(group[0].size(), group[1].size());
  for (size_t i = 0; i < group[0].size(); ++i) {
    EXPECT_EQ(group[0].view().at(i), group[1].view().at(i));
    // Remapping rewrites contexts and must leave the values as they were.
    EXPECT_EQ(group[1].wide_tokens[i].value, wide.wide_tokens[i].value);
  }
  EXPECT_TRUE(group[2].empty());
}

TEST(AcTokenStreams, PackedContextAboveTheLimitIsFatal) {
  // A map entry of 40 pushes a coefficient context past 16383.
  std::vector<uint8_t> map(30, 40);
  std::vector<AcTokenStream> group(1);
  // Raw context 14849 is block 29, offset 457, and becomes 37 * 30 + 458 * 40 + 457 = 19887. The
  // stream's packed flag is not set here, so the test relies on a default stream being read
  // through packed_tokens.
  group[0].packed_tokens.push_back(AcToken::make(14849, 1));
  EXPECT_THROW(remap_stored_ac_token_contexts(map, 30, group), InternalError);
}

// ---------------------------------------------------------------------------
// Shannon clustering and the merge pass

TEST(ShannonClustering, SmallAndEmptyInputs) {
  std::vector<HuffmanNode> nodes;
  std::vector<TokenHistogram> h;
  // The stale entries show that the call resizes the map to the number of histograms, here none,
  // instead of leaving old contents behind.
  std::vector<uint8_t> map{9, 9};
  cluster_histograms_shannon(h, map, 128, nodes, nullptr);
  EXPECT_TRUE(map.empty());

  // One empty histogram still yields one cluster, so a non-empty input does not end up with a map
  // that points at nothing.
  h = {TokenHistogram()};
  cluster_histograms_shannon(h, map, 128, nodes, nullptr);
  EXPECT_EQ(map, std::vector<uint8_t>{0});
  ASSERT_EQ(h.size(), 1u);

  h.assign(5, TokenHistogram());
  cluster_histograms_shannon(h, map, 128, nodes, nullptr);
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0], TokenHistogram());
  EXPECT_EQ(map, std::vector<uint8_t>(5, 0));
}

// Checks the promises callers build on: the map has an entry per input, numbers appear in order of
// first use, no output cluster goes unused, and the counts of the inputs are all found again in
// the clusters.
TEST(ShannonClustering, MapIsInFirstUseOrderAndPreservesTokens) {
  std::mt19937 rng(3);
  std::vector<HuffmanNode> nodes;
  // The limits cover everything forced together, a limit likely to bind, and one above the 60
  // inputs, which cannot bind.
  for (size_t max_clusters : {size_t(1), size_t(4), size_t(128)}) {
    std::vector<TokenHistogram> input;
    // Positions 0, 7, 14 and so on are empty. Since position 0 is among them, the cluster shared
    // by the empty histograms is also the one numbered 0.
    for (int i = 0; i < 60; ++i) input.push_back(i % 7 == 0 ? TokenHistogram() : random_hist(rng, 40, 1000));
    std::vector<TokenHistogram> h = input;
    std::vector<uint8_t> map;
    cluster_histograms_shannon(h, map, max_clusters, nodes, nullptr);
    ASSERT_EQ(map.size(), input.size());
    EXPECT_LE(h.size(), max_clusters);
    EXPECT_EQ(map[0], 0);
    uint8_t largest = 0;
    for (uint8_t e : map) {
      // With numbering by first use, an entry is either a number seen before or exactly one above
      // the largest so far. A map such as 0, 2, 1 would fail at its second entry.
      EXPECT_LE(e, largest + 1);
      largest = std::max(largest, e);
    }
    EXPECT_EQ(size_t(largest) + 1, h.size());
    // Every cluster is the sum of its histograms.
    std::vector<TokenHistogram> sums(h.size());
    // Rebuilds the clusters from the untouched copy of the input, because the clustering replaced
    // the contents of h with its clusters.
    for (size_t i = 0; i < input.size(); ++i) sums[map[i]].add(input[i]);
    EXPECT_EQ(sums, h);
    // Empty histograms share cluster 0's output cluster.
    for (size_t i = 0; i < input.size(); i += 7) EXPECT_EQ(map[i], map[0]);
  }
}

// The clustering given only the used histograms and their positions gives
// the map and clusters of the whole set, wherever its empty ones lie: the
// first one may come before, between or after the used ones, or none at all.
TEST(ShannonClustering, UsedHistogramsGiveTheMapOfTheWholeSet) {
  struct Case {
    const char* name;
    std::function<bool(size_t)> empty;  // whether position i of 40 is empty
  };
  const Case cases[] = {{"none", [](size_t) { return false; }},
                        {"first", [](size_t i) { return i == 0; }},
                        {"every fifth from 3", [](size_t i) { return i % 5 == 3; }},
                        {"trailing", [](size_t i) { return i >= 30; }},
                        {"all but one", [](size_t i) { return i != 17; }}};
  std::vector<HuffmanNode> nodes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reseeding gives every case the same random sequence. Empty positions draw nothing from it,
    // so the same histograms land at different positions from case to case.
    std::mt19937 rng(21);
    std::vector<TokenHistogram> whole;
    std::vector<TokenHistogram> used;
    std::vector<uint32_t> at;
    for (size_t i = 0; i < 40; ++i) {
      whole.push_back(c.empty(i) ? TokenHistogram() : random_hist(rng, 30, 400 + 50 * (i % 4)));
      if (c.empty(i)) continue;
      used.push_back(whole.back());
      at.push_back(static_cast<uint32_t>(i));
    }
    // The first call clusters all 40 positions, the second gets just the non-empty histograms with
    // their ascending positions and the full count of 40. Both calls overwrite their input with
    // clusters, so the comparison of `used` with `whole` afterwards compares clusters, not inputs.
    std::vector<uint8_t> whole_map, used_map;
    cluster_histograms_shannon(whole, whole_map, 8, nodes, nullptr, TwoSymbolCost::Shannon);
    cluster_used_histograms_shannon(used, at, 40, used_map, 8, nodes, nullptr, TwoSymbolCost::Shannon);
    EXPECT_EQ(used_map, whole_map);
    EXPECT_EQ(used, whole);
    // Numbered by first use over all 40 positions.
    uint8_t next = 0;
    for (uint8_t e : used_map) {
      // `next` is the lowest number not yet handed out. An entry above it would skip a number, and
      // ASSERT stops before the following step can lose track.
      ASSERT_LE(e, next);
      if (e == next) ++next;
    }
    EXPECT_EQ(size_t{next}, used.size());
  }
  // A position out of order is refused.
  std::vector<TokenHistogram> two{hist({{1, 5}}), hist({{2, 5}})};
  std::vector<uint8_t> map;
  // Positions must ascend; 3 followed by 1 breaks that although both lie within the count of 5.
  const std::vector<uint32_t> backwards{3, 1};
  EXPECT_THROW(cluster_used_histograms_shannon(two, backwards, 5, map, 8, nodes, nullptr), InternalError);
}

// The clustering as first written, one pair at a time through the pair
// kernel: farthest-first seeding, assignment in order, the merge pass and
// numbering by first use (every histogram non-empty).
void reference_shannon_clustering(std::vector<TokenHistogram>& h, std::vector<uint8_t>& out_map, size_t max_clusters,
                                  TwoSymbolCost two, std::vector<HuffmanNode>& nodes) {
  const size_t u = h.size();
  // m serves twice: as the cap on clusters and, in the map, as the mark for a histogram without a
  // cluster yet. Real cluster numbers run from 0 to m - 1, so the two uses cannot collide.
  const size_t m = std::min({max_clusters, u, size_t(CLUSTERS_LIMIT)});
  // A distance of max() means not measured against any seed yet, and 0 means the histogram is a
  // seed or costs nothing extra to join one. The loops below test for both values exactly.
  std::vector<float> cost(u), dist(u, std::numeric_limits<float>::max());
  std::vector<uint32_t> blocks(u, 0);
  std::vector<uint8_t> map(u, uint8_t(m));
  size_t s = 0;
  for (size_t i = 0; i < u; ++i) {
    uint32_t nz = 0;
    for (uint32_t c : h[i].counts) nz += c != 0;
    // A histogram of one symbol costs no bits. With two symbols the Total rule charges one bit per
    // token, and in the remaining cases the Shannon cost from the kernel applies. sum_cost repeats
    // these rules so that sums and parts are priced on one scale.
    cost[i] = nz <= 1                                  ? 0.0f
              : nz == 2 && two == TwoSymbolCost::Total ? float(h[i].total)
                                                       : token_histogram_cost_baseline(h[i].counts.data(), h[i].total);
    // blocks[i] becomes the number of leading groups of 8 counts that reach the last non-zero one.
    // If the highest used symbol is 17, it lies in group 2 and the result is 3, which tells the
    // kernel where it may stop.
    for (size_t k = 0; k < 16; ++k) {
      for (size_t x = 8 * k; x < 8 * k + 8; ++x) blocks[i] = h[i].counts[x] != 0 ? uint32_t(k + 1) : blocks[i];
    }
    // The strict comparison makes the lowest index win a tie. The starting seed, and with it the
    // whole numbering, depends on that.
    if (h[i].total > h[s].total) s = i;
  }
  // Prices the sum of two histograms without building it, by handing the kernel a batch of one.
  // The kernel also reports how many symbols the sum uses, which is what the one-symbol and
  // two-symbol rules need.
  auto sum_cost = [&](const TokenHistogram& a, uint32_t ba, const TokenHistogram& b, uint32_t bb) {
    const SumCostOperand op_a{a.counts.data(), a.total, ba}, op_b{b.counts.data(), b.total, bb};
    float c = 0.0f;
    uint32_t nz = 0;
    token_histogram_sum_costs_baseline(op_a, &op_b, 1, &c, &nz);
    if (nz <= 1) return 0.0f;
    if (nz == 2 && two == TwoSymbolCost::Total) return float(a.total + b.total);
    return c;
  };
  std::vector<TokenHistogram> clusters;
  std::vector<float> ccost;
  std::vector<uint32_t> cblocks;
  // Each round tries the farthest histogram as a new seed, updates all distances against it and
  // adds up how many bits the seed would save. The seed is kept or dropped only after that full
  // update.
  while (clusters.size() < m) {
    const size_t c = clusters.size();
    clusters.push_back(h[s]);
    ccost.push_back(cost[s]);
    cblocks.push_back(blocks[s]);
    // A seed first saves its own distance to the nearest earlier seed. The first seed has no
    // distance yet and gets infinity, so it cannot be judged too small.
    float gain = dist[s] == std::numeric_limits<float>::max() ? std::numeric_limits<float>::infinity() : dist[s];
    dist[s] = 0.0f;
    size_t farthest = s;
    float farthest_value = 0.0f;
    for (size_t j = 0; j < u; ++j) {
      if (dist[j] == 0.0f) continue;
      // The distance is the number of extra bits for coding both histograms with one code instead
      // of two: cost(j + s) - cost(j) - cost(s). The order of the float subtractions matters,
      // since rounding can decide a tie and the results are compared exactly.
      const float v = (sum_cost(h[j], blocks[j], h[s], blocks[s]) - cost[j]) - cost[s];
      if (dist[j] > v) {
        // The first measurement replaces max(), which is no saving, so it is left out of the gain.
        if (dist[j] != std::numeric_limits<float>::max()) gain += dist[j] - v;
        dist[j] = v;
      }
      // Strictly greater keeps the lowest index among equally far histograms, and negative
      // distances never become the next seed.
      if (dist[j] > farthest_value) {
        farthest_value = dist[j];
        farthest = j;
      }
    }
    // A later seed must save at least 64 bits over all histograms. If its own distance was 40 and
    // one other distance falls from 30 to 10, the gain is 60 and the seed is dropped. Its map
    // entry has not been written yet, so the assignment below places it like any other histogram.
    if (clusters.size() >= 2 && gain < 64.0f) {
      clusters.pop_back();
      break;
    }
    map[s] = uint8_t(c);
    if (farthest_value == 0.0f) break;
    s = farthest;
  }
  // Taken from `clusters`, because ccost and cblocks still hold one extra entry when the last seed
  // was dropped.
  const size_t k = clusters.size();
  // Histograms are placed in index order, and a cluster grows as soon as it receives one. Later
  // histograms are priced against the grown clusters, so changing this order would change the
  // result.
  for (size_t j = 0; j < u; ++j) {
    if (map[j] != m) continue;
    size_t best = 0;
    float best_d = 0.0f, best_sum = 0.0f;
    for (size_t c = 0; c < k; ++c) {
      const float sum = sum_cost(h[j], blocks[j], clusters[c], cblocks[c]);
      const float d = (sum - cost[j]) - ccost[c];
      // Cluster 0 sets the starting value, which also works when its distance is positive. On a
      // tie the lower cluster number stays.
      if (c == 0 || d < best_d) {
        best_d = d;
        best = c;
        best_sum = sum;
      }
    }
    // The price of the winning sum is already known and becomes the cluster's cost, and the block
    // count of a sum is the larger of the two. Both must follow the counts, or the next histogram
    // would be priced against outdated figures.
    clusters[best].add(h[j]);
    ccost[best] = best_sum;
    cblocks[best] = std::max(cblocks[best], blocks[j]);
    map[j] = uint8_t(best);
  }
  // The merge pass redirects map entries and leaves absorbed clusters in the array, so the loop
  // below outputs just the clusters that the map still names.
  merge_histogram_clusters(clusters.data(), k, std::span<uint8_t>(map), nodes);
  std::vector<int> renumbered(k, -1);
  h.clear();
  out_map.clear();
  // The first histogram that names a cluster gives it the next output number. With a map of 2, 0,
  // 2 the clusters 2 and 0 become 0 and 1, and the output map is 0, 1, 0.
  for (size_t j = 0; j < u; ++j) {
    if (renumbered[map[j]] < 0) {
      renumbered[map[j]] = int(h.size());
      h.push_back(clusters[map[j]]);
    }
    out_map.push_back(uint8_t(renumbered[map[j]]));
  }
}

// The clustering gives the reference's clusters and map: sparse histograms
// like a frame's AC contexts, single-symbol ones (whose distances reach 0 and
// leave the seeding early), sums of two symbols under both rules, many
// copies of a few, cluster limits, both
// two-symbol rules, and enough histograms for the pooled seeding and
// assignment (4096 and more), without a pool and at 2 and 4 threads.
TEST(ShannonClustering, BatchedPricingGivesTheReferenceClusters) {
  struct Case {
    const char* name;
    size_t count;
    std::function<TokenHistogram(std::mt19937&, size_t)> make;
    size_t max_clusters;
    TwoSymbolCost two;
    std::vector<size_t> threads;  // 0: no pool
  };
  // Scales run from 3 to 363 with i, so nearly empty histograms stand beside well filled ones.
  const auto sparse = [](std::mt19937& rng, size_t i) { return random_hist(rng, 40, 3 + uint32_t(i % 7) * 60); };
  const auto single = [](std::mt19937& rng, size_t i) {
    return i % 3 == 0 ? random_hist(rng, 24, 200) : hist({{uint32_t(rng() % 3), 1 + uint32_t(rng() % 50)}});
  };
  // Half of the histograms hold one symbol from 0..3, the others add a second one from 4..6.
  // Joining two of them often gives a sum of exactly two symbols, which is where the Total and
  // Shannon rules part.
  const auto pairs = [](std::mt19937& rng, size_t i) {
    const uint32_t a = uint32_t(rng() % 4), b = 4 + uint32_t(rng() % 3);
    if (i % 2 == 0) return hist({{a, 1 + uint32_t(rng() % 90)}});
    return hist({{a, 1 + uint32_t(rng() % 9)}, {b, 1 + uint32_t(rng() % 70)}});
  };
  // Ignores the shared generator and seeds its own from i % 9, so 600 histograms are copies of at
  // most nine. Distances between copies exercise the ties and the early end of the seeding.
  const auto copies = [](std::mt19937&, size_t i) {
    std::mt19937 own(uint32_t(i % 9));
    return random_hist(own, 30, 500);
  };
  const auto wide = [](std::mt19937& rng, size_t i) { return random_hist(rng, 128, 20 + uint32_t(i % 11) * 90); };
  const Case cases[] = {
      {"sparse", 1500, sparse, 128, TwoSymbolCost::Shannon, {0, 4}},
      {"sparse, 16 clusters", 1500, sparse, 16, TwoSymbolCost::Shannon, {0}},
      {"single symbols, total", 900, single, 128, TwoSymbolCost::Total, {0}},
      {"single symbols, Shannon", 900, single, 128, TwoSymbolCost::Shannon, {0}},
      {"one and two symbols, total", 800, pairs, 128, TwoSymbolCost::Total, {0}},
      {"one and two symbols, Shannon", 800, pairs, 128, TwoSymbolCost::Shannon, {0}},
      {"copies", 600, copies, 128, TwoSymbolCost::Total, {0}},
      {"two clusters", 300, sparse, 2, TwoSymbolCost::Total, {0}},
      {"wide", 4200, wide, 128, TwoSymbolCost::Total, {0, 2, 4}},
  };
  std::vector<HuffmanNode> nodes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(5);
    std::vector<TokenHistogram> input;
    for (size_t i = 0; i < c.count; ++i) input.push_back(c.make(rng, i));
    // The clustering works in place, so the reference and every thread count start from a fresh
    // copy of the same input.
    std::vector<TokenHistogram> expected = input;
    std::vector<uint8_t> expected_map;
    reference_shannon_clustering(expected, expected_map, c.max_clusters, c.two, nodes);
    // Makes sure that the reference really separates something; agreement on a single cluster
    // would prove little.
    EXPECT_GE(expected.size(), std::min<size_t>(c.max_clusters, 2));
    for (const size_t threads : c.threads) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      std::unique_ptr<Pools> pools = threads != 0 ? std::make_unique<Pools>(threads) : nullptr;
      std::vector<TokenHistogram> h = input;
      std::vector<uint8_t> map;
      cluster_histograms_shannon(h, map, c.max_clusters, nodes, pools ? &pools->handle : nullptr, c.two);
      EXPECT_EQ(map, expected_map);
      EXPECT_EQ(h, expected);
    }
  }
}

TEST(ShannonClustering, IdenticalHistogramsShareACluster) {
  std::vector<HuffmanNode> nodes;
  // Adding copies scales all counts alike and leaves their proportions unchanged, so a shared code
  // costs no more than separate ones and a second cluster would save nothing.
  const TokenHistogram a = hist({{1, 50}, {2, 30}, {5, 20}});
  std::vector<TokenHistogram> h{a, a, a};
  std::vector<uint8_t> map;
  cluster_histograms_shannon(h, map, 128, nodes, nullptr);
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(map, (std::vector<uint8_t>{0, 0, 0}));
}

TEST(ShannonClustering, PoolGivesTheSequentialResult) {
  std::mt19937 rng(11);
  std::vector<TokenHistogram> input;
  // The scales vary between 50 and 530, giving histograms of unequal weight. The result without a
  // pool is the reference for both thread counts.
  for (int i = 0; i < 1500; ++i) input.push_back(random_hist(rng, 64, 50 + (i % 13) * 40));
  std::vector<HuffmanNode> nodes;
  std::vector<TokenHistogram> ref = input;
  std::vector<uint8_t> ref_map;
  cluster_histograms_shannon(ref, ref_map, 128, nodes, nullptr);
  for (size_t threads : {2, 16}) {
    Pools p(threads);
    std::vector<TokenHistogram> h = input;
    std::vector<uint8_t> map;
    cluster_histograms_shannon(h, map, 128, nodes, &p.handle);
    EXPECT_EQ(h, ref) << threads;
    EXPECT_EQ(map, ref_map) << threads;
  }
}

// A frame whose X and B blocks carry nothing but zero counts: its largest
// context holds one symbol, a few sparse contexts hold a handful of tokens of
// another, and the real statistics sit in four distinct busy contexts. Priced
// by Shannon bits, the skewed two-symbol sums no longer look far from
// everything, so the busy contexts keep a cluster each; this holds on the
// sequential path and on the pooled one (1024 contexts and more).
TEST(ShannonClustering, SkewedPairsDoNotTakeTheSeedsUnderShannonPricing) {
  // The histogram of 8000 is the largest, since each busy one added below totals 8 * 100 + 30 * 28
  // = 1640. It therefore leads the seeding, and the tiny histograms at 1 to 3 compete with the
  // busy ones for the following seeds.
  std::vector<TokenHistogram> base{hist({{0, 8000}}), hist({{9, 2}}), hist({{11, 1}}), hist({{13, 3}})};
  for (uint32_t k = 0; k < 4; ++k) {
    TokenHistogram busy;
    // Busy context k uses symbols 20 + 20k to 27 + 20k, so the four ranges do not overlap: 20..27,
    // 40..47, 60..67 and 80..87.
    for (uint32_t s = 0; s < 8; ++s) busy.add(hist({{20 + 20 * k + s, 100 + 30 * s}}));
    base.push_back(busy);
  }
  struct Case {
    size_t padding;  // empty contexts appended
    size_t threads;  // 0: no pool
  };
  const Case cases[] = {{0, 0}, {1200, 0}, {1200, 4}};
  std::vector<HuffmanNode> nodes;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.padding) + " empty, " + std::to_string(c.threads) + " threads");
    std::vector<TokenHistogram> h = base;
    // The new elements are empty histograms. They raise the number of contexts without adding a
    // token, so the expected separation stays the same.
    h.resize(base.size() + c.padding);
    std::vector<uint8_t> map;
    std::unique_ptr<Pools> pools = c.threads != 0 ? std::make_unique<Pools>(c.threads) : nullptr;
    cluster_histograms_shannon(h, map, 16, nodes, pools ? &pools->handle : nullptr, TwoSymbolCost::Shannon);
    ASSERT_EQ(map.size(), base.size() + c.padding);
    // Positions 4 to 7 are the busy contexts. They must differ from each other and from the
    // cluster of the large single-symbol context.
    for (size_t i = 4; i < 8; ++i) {
      for (size_t j = i + 1; j < 8; ++j) EXPECT_NE(map[i], map[j]) << i << " " << j;
      EXPECT_NE(map[i], map[0]) << i;
    }
  }
}

TEST(MergeClusters, SingleSymbolClusters) {
  std::vector<HuffmanNode> nodes;
  struct Case {
    TokenHistogram a, b;
    bool merge;
  };
  // A pair merges when its extra bits less a bonus of 64 come out negative. One-symbol clusters
  // cost 0 and a sum of two symbols costs its total, so 30 + 33 gives 63 - 64 = -1 and merges,
  // while 30 + 34 gives 0 and does not. Shannon bits for 30 and 34 would be about 63.8, so the
  // last pairs also pin down the two-symbol rule.
  const Case cases[] = {
      {hist({{3, 1000}}), hist({{3, 5000}}), true},   // same symbol: value -64
      {hist({{3, 30}}), hist({{4, 33}}), true},       // total 63 < 63.99
      {hist({{3, 30}}), hist({{4, 34}}), false},      // total 64
      {hist({{3, 1000}}), hist({{4, 1000}}), false},
  };
  for (const Case& c : cases) {
    TokenHistogram cl[2] = {c.a, c.b};
    std::vector<uint8_t> map{0, 1, 1, 0};
    merge_histogram_clusters(cl, 2, map, nodes);
    if (c.merge) {  // merged into cluster 0
      EXPECT_EQ(map, (std::vector<uint8_t>{0, 0, 0, 0}));
      // The absorbed cluster is emptied but keeps its slot; the pass does not compact the array.
      EXPECT_EQ(cl[1], TokenHistogram());
      EXPECT_EQ(cl[0].total, c.a.total + c.b.total);
    } else {
      EXPECT_EQ(map, (std::vector<uint8_t>{0, 1, 1, 0}));
      EXPECT_EQ(cl[0], c.a);
    }
  }
}

// Clusters small enough to merge (totals near the 64-bit pair bonus) and
// larger ones that stay: the merges on a pool are the sequential merges,
// clusters, order and map alike, for a cluster count on either side of
// where the pool takes over (11 and 12) and for a frame's usual few dozen.
TEST(MergeClusters, PoolGivesTheSequentialMerges) {
  for (size_t count : {11, 12, 20, 40, 128}) {
    std::mt19937 rng(static_cast<uint32_t>(count));
    std::vector<TokenHistogram> input(count);
    // Every third histogram has at most 4 draws of up to 12, so its total is at most 48 and below
    // the 64-bit bonus. The others are larger, with up to 40 draws of up to 400.
    for (size_t i = 0; i < count; ++i) input[i] = random_hist(rng, i % 3 == 0 ? 4 : 40, i % 3 == 0 ? 12 : 400);
    input[count / 2] = TokenHistogram();  // an empty cluster takes no part
    // Three entries name each cluster, so a merge has to redirect all of them and not just the
    // first.
    std::vector<uint8_t> input_map(3 * count);
    for (size_t j = 0; j < input_map.size(); ++j) input_map[j] = static_cast<uint8_t>(j % count);
    std::vector<HuffmanNode> nodes;
    std::vector<TokenHistogram> ref = input;
    std::vector<uint8_t> ref_map = input_map;
    merge_histogram_clusters(ref.data(), count, ref_map, nodes);
    EXPECT_NE(ref_map, input_map) << count << ": the fixture makes some merges";
    for (size_t threads : {1, 2, 4, 5}) {
      Pools p(threads);
      std::unique_ptr<WorkerScratch> caller = worker_scratch_new(false);
      std::vector<TokenHistogram> h = input;
      std::vector<uint8_t> map = input_map;
      merge_histogram_clusters(h.data(), count, map, nodes, &p.handle, caller.get());
      EXPECT_EQ(h, ref) << count << " clusters, " << threads << " threads";
      EXPECT_EQ(map, ref_map) << count << " clusters, " << threads << " threads";
    }
  }
}

// ---------------------------------------------------------------------------
// ANS clustering

TEST(AnsClustering, SmallEmptyAndLimitCases) {
  std::vector<TokenHistogram> h;
  std::vector<uint8_t> map(4, 7);
  // A count of 0 returns 0 clusters and leaves the map alone, so its entry keeps the value 7.
  EXPECT_EQ(cluster_histograms(h, 0, map, nullptr, true, 128, 2), 0u);
  EXPECT_EQ(map[0], 7);

  const TokenHistogram one = hist({{2, 9}});
  h = {one};
  EXPECT_EQ(cluster_histograms(h, 1, map, nullptr, true, 128, 2), 1u);
  EXPECT_EQ(map[0], 0);
  EXPECT_EQ(h[0], one);

  h.assign(4, TokenHistogram());
  h[0] = one;
  h[3] = one;
  std::fill(map.begin(), map.end(), 7);
  h[0] = TokenHistogram();
  h[3] = TokenHistogram();
  // Although there is nothing to code, the four positions still need a valid cluster to point at,
  // so the answer is 1 and not 0.
  EXPECT_EQ(cluster_histograms(h, 4, map, nullptr, true, 128, 2), 1u);
  EXPECT_EQ(map, std::vector<uint8_t>(4, 0));

  // max_clusters 1: one cluster holding the sum of all histograms.
  std::mt19937 rng(5);
  std::vector<TokenHistogram> input;
  TokenHistogram sum;
  for (int i = 0; i < 20; ++i) {
    input.push_back(random_hist(rng, 30, 500));
    sum.add(input.back());
  }
  h = input;
  std::vector<uint8_t> map20(20, 9);
  EXPECT_EQ(cluster_histograms(h, 20, map20, nullptr, false, 1, 2), 1u);
  EXPECT_EQ(h[0], sum);
  EXPECT_EQ(map20, std::vector<uint8_t>(20, 0));
}

TEST(AnsClustering, PreconditionsAreCheckedInOrder) {
  std::vector<TokenHistogram> h(3);
  std::vector<uint8_t> short_map(1);
  // Both the limit of 0 and the short map are invalid here. The inner handler checks that the
  // message names max_clusters, which shows that this condition is tested first, and rethrows so
  // that EXPECT_THROW still sees the exception.
  EXPECT_THROW(
      {
        try {
          cluster_histograms(h, 3, short_map, nullptr, true, 0, 2);
        } catch (const InternalError& e) {
          EXPECT_NE(std::string(e.what()).find("max_clusters"), std::string::npos);
          throw;
        }
      },
      InternalError);
  EXPECT_THROW(cluster_histograms(h, 3, short_map, nullptr, true, 129, 2), InternalError);
  // With a valid limit of 128, the map of one entry for three histograms is the remaining reason
  // to throw.
  EXPECT_THROW(cluster_histograms(h, 3, short_map, nullptr, true, 128, 2), InternalError);
}

TEST(AnsClustering, ResultIsConsistentAndThreadIndependent) {
  std::mt19937 rng(21);
  std::vector<TokenHistogram> input;
  for (int i = 0; i < 300; ++i) {
    if (i % 17 == 0) {
      input.emplace_back();
    } else {
      // Few distinct shapes so that clustering has something to find.
      std::mt19937 shape(i % 9);
      TokenHistogram h = random_hist(shape, 50, 200);
      const uint32_t f = 1 + rng() % 3;
      // Multiplying all counts by 1, 2 or 3 keeps the shape while changing the weight. The total
      // has to be scaled along, or it would no longer equal the sum of the counts.
      for (auto& c : h.counts) c *= f;
      h.total *= f;
      input.push_back(h);
    }
  }
  std::vector<TokenHistogram> ref = input;
  std::vector<uint8_t> ref_map(input.size());
  const size_t k = cluster_histograms(ref, input.size(), ref_map, nullptr, true, 128, 6);
  ASSERT_GE(k, 1u);
  // The non-empty histograms come from nine shapes at three weights, so a working clustering stays
  // far below 40 clusters.
  EXPECT_LT(k, 40u);
  std::vector<TokenHistogram> sums(k);
  for (size_t i = 0; i < input.size(); ++i) {
    ASSERT_LT(ref_map[i], k);
    sums[ref_map[i]].add(input[i]);
  }
  for (size_t c = 0; c < k; ++c) EXPECT_EQ(sums[c], ref[c]) << c;
  // Only the first k entries are replaced by clusters; the rest of the input vector must stay as
  // it was.
  for (size_t i = k; i < input.size(); ++i) EXPECT_EQ(ref[i], input[i]);
  EXPECT_EQ(ref_map[0], 0);
  for (size_t threads : {1, 2, 16}) {
    Pools p(threads);
    std::vector<TokenHistogram> h = input;
    std::vector<uint8_t> map(input.size());
    EXPECT_EQ(cluster_histograms(h, input.size(), map, &p.handle, true, 128, 6), k);
    EXPECT_EQ(map, ref_map) << threads;
    EXPECT_EQ(h, ref) << threads;
  }
}

// The ANS clustering priced from scratch: every cost it compares is computed
// on the spot, with no cache, so that any cost the clusterer reuses from an
// earlier step must equal the fresh one for the two to agree.
size_t cluster_histograms_priced_afresh(std::vector<TokenHistogram>& H, std::vector<uint8_t>& map, size_t max_clusters,
                                        size_t max_refine_passes) {
  // The phases are farthest-first seeding, assignment to the seeds, passes that move single
  // histograms, merging of cluster pairs and numbering by first use. Each histogram is also
  // tracked in `at`, which names its current cluster throughout.
  AnsHistogram scratch;
  // An empty histogram is priced 0, although ans_histogram_cost charges 3 bits for one. Emptying a
  // cluster therefore counts as saving its whole cost.
  auto cost = [&](const TokenHistogram& h) { return h.total == 0 ? 0.0 : ans_histogram_cost(h.counts.data(), scratch); };
  auto plus = [](TokenHistogram a, const TokenHistogram& b) {
    a.add(b);
    return a;
  };
  // Subtraction assumes that b is part of a, since unsigned counts would wrap otherwise. The calls
  // below only take a histogram out of the cluster it belongs to.
  auto minus = [](TokenHistogram a, const TokenHistogram& b) {
    a.subtract(b);
    return a;
  };
  const size_t n = H.size();
  std::vector<double> own(n);
  size_t s = 0;
  uint32_t largest = 0;
  for (size_t i = 0; i < n; ++i) {
    own[i] = cost(H[i]);
    if (H[i].total > largest) largest = H[i].total, s = i;
  }
  std::vector<TokenHistogram> cl;
  std::vector<double> cc;
  std::vector<double> dist(n, std::numeric_limits<double>::max());
  // Each round adds a seed, lowers the distances and picks the farthest histogram as the next
  // seed. The exit test comes last, so at least one cluster exists even when all histograms are
  // empty.
  for (;;) {
    cl.push_back(H[s]);
    cc.push_back(own[s]);
    dist[s] = 0.0;
    for (size_t i = 0; i < n; ++i) {
      // Seeds and empty histograms are held at 0, so neither can be picked as the next seed.
      if (H[i].total == 0 || dist[i] == 0.0) {
        dist[i] = 0.0;
        continue;
      }
      dist[i] = std::min(dist[i], cost(plus(H[i], cl.back())) - own[i] - cc.back());
    }
    double best = 0.0;
    for (size_t i = 0; i < n; ++i) {
      if (dist[i] > best) best = dist[i], s = i;
    }
    if (!(best > 0.0) || cl.size() >= max_clusters) break;
  }
  const size_t k = cl.size();
  std::vector<uint8_t> at(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (H[i].total == 0) continue;
    double best = std::numeric_limits<double>::infinity();
    for (size_t c = 0; c < k; ++c) {
      // Compares the bits each cluster would gain. The histogram's own cost is the same for every
      // candidate and is left out. The clusters hold just their seed's counts during this step and
      // do not grow, so the order of the histograms has no effect.
      const double v = cost(plus(H[i], cl[c])) - cc[c];
      if (v < best) best = v, at[i] = uint8_t(c);
    }
  }
  // Rebuilds the clusters from their members. Adding to the existing ones would count the seeds
  // twice, and a seed need not have stayed in the cluster it opened.
  for (auto& c : cl) c = TokenHistogram();
  for (size_t i = 0; i < n; ++i) cl[at[i]].add(H[i]);
  for (size_t c = 0; c < k; ++c) cc[c] = cost(cl[c]);
  // A pass first collects proposals against unchanged clusters and then applies them in index
  // order. That split lets proposals be worked out in any order with the same result.
  for (size_t pass = 1;; ++pass) {
    std::vector<int> proposal(n, -1);
    for (size_t i = 0; i < n; ++i) {
      if (H[i].total == 0) continue;
      const double r = cost(minus(cl[at[i]], H[i]));
      double best_gain = 0.0;
      for (size_t q = 0; q < k; ++q) {
        if (q == at[i]) continue;
        // The change in bits is what the target gains plus what the source loses, so negative
        // values are improvements. If the target grows by 20 bits and the source shrinks by 35,
        // the move is worth -15.
        const double g = (cost(plus(H[i], cl[q])) - cc[q]) + (r - cc[at[i]]);
        // A proposal must beat staying put, and any target found before it, by more than 0.01
        // bits. Rounding noise thus cannot trigger a move.
        if (g < best_gain - 0.01) best_gain = g, proposal[i] = int(q);
      }
    }
    bool moved = false;
    for (size_t i = 0; i < n; ++i) {
      if (proposal[i] < 0) continue;
      const size_t a = at[i], b = size_t(proposal[i]);
      // Earlier moves of this pass may have changed either cluster, so both costs are taken again
      // and the move is dropped if it no longer saves anything. The stored costs are updated
      // together with the counts, because the next proposal reads them.
      const double r = cost(minus(cl[a], H[i])), m = cost(plus(cl[b], H[i]));
      if ((m - cc[b]) + (r - cc[a]) < -0.01) {
        cl[a].subtract(H[i]);
        cl[b].add(H[i]);
        cc[a] = r;
        cc[b] = m;
        at[i] = uint8_t(b);
        moved = true;
      }
    }
    // The test follows the work, so one pass runs even if the limit is 0. The loop ends early once
    // a pass moves nothing.
    if (!moved || pass >= max_refine_passes) break;
  }
  std::vector<double> contexts(k, 0.0);
  // Counts the non-empty histograms of each cluster, which weigh its share of the context map in
  // the merge step.
  for (size_t i = 0; i < n; ++i) contexts[at[i]] += H[i].total != 0;
  std::vector<uint8_t> active(k);
  for (size_t c = 0; c < k; ++c) active[c] = cl[c].total != 0;
  for (;;) {
    // A merge must save more than a millionth of a bit, which keeps rounding noise from merging
    // clusters of equal cost.
    double best = -0.000001;
    size_t bi = 0, bj = 0;
    for (size_t i = 0; i < k; ++i) {
      for (size_t j = i + 1; j < k; ++j) {
        if (!active[i] || !active[j]) continue;
        double S = 0.0;
        if (contexts[i] != 0 && contexts[j] != 0) {
          const double a = contexts[i], b = contexts[j], ra = (a + b) / a, rb = (a + b) / b;
          // S is the entropy saved in the context map when a contexts of one cluster and b of
          // another no longer need telling apart. With a = b = 1 it is 1 + 1 = 2 bits, and with a
          // = 3, b = 1 it is about 1.25 + 2 = 3.25 bits.
          S = (ra == 1.0 ? 0.0 : a * std::log2(ra)) + (rb == 1.0 ? 0.0 : b * std::log2(rb));
        }
        const double v = cost(plus(cl[i], cl[j])) - cc[i] - cc[j] - S;
        if (v < best) best = v, bi = i, bj = j;
      }
    }
    // A chosen pair always has bi < bj, so equal indices mean that no pair was worth merging.
    if (bi == bj) break;
    cl[bi].add(cl[bj]);
    cc[bi] = cost(cl[bi]);
    contexts[bi] += contexts[bj];
    // The absorbed cluster keeps its counts but is switched off, and all its members are
    // relabelled so that the numbering below never reaches it.
    active[bj] = 0;
    for (auto& a : at) a = a == bj ? uint8_t(bi) : a;
  }
  std::vector<int> index(k, -1);
  std::vector<TokenHistogram> out;
  map.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (index[at[i]] < 0) index[at[i]] = int(out.size()), out.push_back(cl[at[i]]);
    map[i] = uint8_t(index[at[i]]);
  }
  // Writes just the clusters back; entries of H past the returned count keep the input histograms,
  // as the tested function also does.
  for (size_t c = 0; c < out.size(); ++c) H[c] = out[c];
  return out.size();
}

TEST(AnsClustering, ReusedCostsAgreeWithPricingAfresh) {
  // Shapes that attract few or no other histograms (their seeds keep their
  // own counts through the assignment), near-copies that need several move
  // passes, a low cluster limit that forces moves between full clusters, and
  // exact copies that land in different clusters and move between them.
  struct Case {
    const char* name;
    size_t count, max_clusters, passes;
    std::function<TokenHistogram(size_t, std::mt19937&)> make;
  };
  const std::vector<Case> cases = {
      {"disjoint symbol ranges, four of them held by one histogram", 40, 128, 6,
       [](size_t i, std::mt19937& rng) {
         TokenHistogram h;
         for (uint32_t s = 0; s < 4; ++s) {
           const uint32_t c = 1 + rng() % 60;
           // The first 36 histograms share 12 ranges of symbols, three to a range, and the last
           // four have ranges 12 to 15 to themselves. The highest symbol is 15 * 8 + 3 = 123.
           h.counts[(i < 36 ? i % 12 : i - 24) * 8 + s] += c;
           h.total += c;
         }
         return h;
       }},
      {"noisy copies of few shapes", 200, 128, 6,
       [](size_t i, std::mt19937& rng) {
         if (i % 23 == 0) return TokenHistogram();
         // Five base shapes with random additions on about a quarter of the symbols. The copies
         // are close but not equal, so the best cluster for one can change as the others move.
         std::mt19937 shape(i % 5);
         TokenHistogram h = random_hist(shape, 40, 300);
         for (uint32_t s = 0; s < 40; ++s) {
           const uint32_t c = rng() % 4 == 0 ? rng() % 30 : 0;
           h.counts[s] += c;
           h.total += c;
         }
         return h;
       }},
      {"random under a low limit", 150, 6, 4,
       [](size_t, std::mt19937& rng) { return random_hist(rng, 24, 400); }},
      {"one move pass", 120, 16, 1,
       [](size_t, std::mt19937& rng) { return random_hist(rng, 48, 900); }},
      {"exact copies of few small shapes among random ones", 120, 8, 6,
       [](size_t i, std::mt19937& rng) {
         if (i % 3 != 0) return random_hist(rng, 32, 200);
         // Every third histogram is one of seven small shapes, seeded 100 to 106, so the same
         // counts recur exactly at several positions.
         std::mt19937 shape(100 + (i / 3) % 7);
         return random_hist(shape, 32, 12);
       }},
  };
  for (const Case& c : cases) {
    std::mt19937 rng(77);
    std::vector<TokenHistogram> input;
    for (size_t i = 0; i < c.count; ++i) input.push_back(c.make(i, rng));
    std::vector<TokenHistogram> ref = input;
    std::vector<uint8_t> ref_map;
    const size_t k = cluster_histograms_priced_afresh(ref, ref_map, c.max_clusters, c.passes);
    for (size_t threads : {0, 4}) {
      std::unique_ptr<Pools> p = threads != 0 ? std::make_unique<Pools>(threads) : nullptr;
      std::vector<TokenHistogram> h = input;
      std::vector<uint8_t> map(input.size());
      EXPECT_EQ(cluster_histograms(h, h.size(), map, p ? &p->handle : nullptr, true, c.max_clusters, c.passes), k)
          << c.name << ", " << threads << " threads";
      EXPECT_EQ(map, ref_map) << c.name << ", " << threads << " threads";
      EXPECT_EQ(h, ref) << c.name << ", " << threads << " threads";
    }
  }
}

// ---------------------------------------------------------------------------
// ANS cost estimate

TEST(AnsHistogramCost, WorkedExamples) {
  AnsHistogram scratch;
  struct Case {
    TokenHistogram h;
    double bits;
  };
  const Case cases[] = {
      {TokenHistogram(), 3.0},
      {hist({{0, 10}, {1, 10}}), 26.0},  // normalised 20 + 19 = 39, flat 20 + 6 = 26
      {hist({{0, 77}}), 3.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(ans_histogram_cost(c.h.counts.data(), scratch), c.bits);
  // The loop ended with another histogram and left that result in the scratch, so this one is
  // priced again before its chosen form is read. The temporary histogram lives until the end of
  // the statement, which keeps its data pointer valid during the call.
  ans_histogram_cost(hist({{0, 10}, {1, 10}}).counts.data(), scratch);
  EXPECT_EQ(scratch.method, 12);
  // Two equal counts split a total of 4096 evenly.
  EXPECT_EQ(scratch.counts, (std::vector<uint16_t>{2048, 2048}));
}

// ---------------------------------------------------------------------------
// Hybrid-uint configuration choice

TEST(HybridConfigChoice, EmptyAndAllZeroValues) {
  // With no values the pointer is not needed, and both selectors fall back to the default
  // configuration.
  HybridConfigScratch s;
  EXPECT_EQ(select_hybrid_uint_config(nullptr, 0, 1, s, 0.995), DEFAULT_HYBRID_CONFIG);
  EXPECT_EQ(select_hybrid_uint_config_by_ans(nullptr, 0, 1, 128, s), DEFAULT_HYBRID_CONFIG);
  const std::vector<uint32_t> zeros(1000, 0);
  // Every candidate codes 0 as token 0; (0, 0, 0) has the smallest header.
  EXPECT_EQ(select_hybrid_uint_config(zeros.data(), zeros.size(), 1, s, 0.995), (HybridUintConfig{0, 0, 0}));
}

TEST(HybridConfigChoice, LargeValuesInvalidateFiveTwoZero) {
  HybridConfigScratch s;
  const std::vector<uint32_t> v{1u << 29, 5, 1000};
  select_hybrid_uint_config(v.data(), v.size(), 1, s, 1.0);
  // Under (5, 2, 0) the value 2^29 has token 32 + (29 - 5) * 4 = 128, one past the last symbol of
  // the 128-symbol alphabet. The other candidates stay within it for these three values.
  EXPECT_EQ(s.valid[10], 0);
  for (size_t k = 0; k < 12; ++k) {
    if (k != 10) {
      EXPECT_EQ(s.valid[k], 1) << k;
    }
  }
}

TEST(HybridConfigChoice, ScaledCountsSaturate) {
  // 1000 zeros and one 1 at weight 2^32: wrapping would leave all counts 0.
  std::vector<uint32_t> v(1000, 0);
  v.push_back(1);
  HybridConfigScratch s;
  select_hybrid_uint_config(v.data(), v.size(), uint64_t(1) << 32, s, 1.0);
  EXPECT_GT(hybrid_config_ans_bits(s, 0, uint64_t(1) << 32), 1e9);
}

TEST(HybridConfigChoice, SymbolLimitIsRespected) {
  std::mt19937 rng(4);
  std::vector<uint32_t> v(5000);
  for (auto& x : v) x = rng() % 100000;
  HybridConfigScratch s;
  for (uint32_t limit : {40u, 64u, 128u}) {
    const HybridUintConfig c = select_hybrid_uint_config_by_ans(v.data(), v.size(), 1, limit, s);
    uint32_t largest_token = 0;
    for (uint32_t x : v) largest_token = std::max(largest_token, hybrid_uint_token(c, x));
    // Either a candidate within the limit, or the estimator's pick unchanged.
    if (largest_token >= limit) {
      // When no candidate fits the limit, the result is the estimator's choice, computed with the
      // same factor of 0.995.
      EXPECT_EQ(c, select_hybrid_uint_config(v.data(), v.size(), 1, s, 0.995)) << limit;
    }
  }
  // Limit 40 excludes (4, 2, 0) here (its largest token is 4 * 16 + 3 = 67).
  const HybridUintConfig c40 = select_hybrid_uint_config_by_ans(v.data(), v.size(), 1, 40, s);
  for (uint32_t x : v) EXPECT_LT(hybrid_uint_token(c40, x), 40u);
}

TEST(HybridConfigChoice, ExhaustiveSearchLeavesAnUnlistedCurrentConfig) {
  std::mt19937 rng(13);
  std::vector<uint32_t> v(2000);
  for (auto& x : v) x = rng() % 5000;
  // (7, 0, 0) gives token 152 for the largest value: not a candidate, so the
  // best examined candidate is taken.
  const HybridUintConfig c = search_cluster_config(v, 3, 0xFFFFFFFFu, HybridUintConfig{7, 0, 0});
  EXPECT_NE(c, (HybridUintConfig{7, 0, 0}));
  EXPECT_TRUE(config_fits_largest(c, 0xFFFFFFFFu));
  EXPECT_FALSE(config_fits_largest(HybridUintConfig{7, 0, 0}, 0xFFFFFFFFu));
  // The boundary of (5, 2, 0) lies between these two calls: 2^29 - 1 has token 32 + 23 * 4 + 3 =
  // 127 and still fits, 2^29 has token 128 and does not.
  EXPECT_FALSE(config_fits_largest(HybridUintConfig{5, 2, 0}, 1u << 29));
  EXPECT_TRUE(config_fits_largest(HybridUintConfig{5, 2, 0}, (1u << 29) - 1));
}

TEST(HybridConfigChoice, ExhaustiveSearch) {
  // Without values there is nothing to compare, so the current configuration is returned as it is.
  EXPECT_EQ(search_cluster_config({}, 1, 0, HybridUintConfig{5, 1, 0}), (HybridUintConfig{5, 1, 0}));
  std::mt19937 rng(12);
  std::vector<uint32_t> v(3000);
  for (auto& x : v) x = rng() % 3;
  // Tiny values: a configuration that keeps them whole beats a current one
  // that is not among the candidates.
  const HybridUintConfig c = search_cluster_config(v, 1, 2, HybridUintConfig{0, 0, 0});
  EXPECT_TRUE(config_fits_largest(c, 2));
  // The same tiny values with a far larger stated maximum: the choice has to fit that maximum even
  // though no listed value comes near it.
  const HybridUintConfig big = search_cluster_config(v, 1, 0xFFFFFFFFu, DEFAULT_HYBRID_CONFIG);
  EXPECT_TRUE(config_fits_largest(big, 0xFFFFFFFFu));
}

// ---------------------------------------------------------------------------
// Cluster value sampling

std::vector<uint32_t> seq_samples(const std::vector<Token>& tokens, const std::vector<uint8_t>& map, size_t k,
                                  uint64_t stride) {
  // Plain reference for the sampler: walks all tokens in order and takes every stride-th value of
  // cluster k, starting with its first. Positions are counted within the cluster and across stream
  // borders, so `seen` must not advance for other clusters' tokens. A stride of 1 returns all
  // values.
  std::vector<uint32_t> out;
  uint64_t seen = 0;
  for (const Token& t : tokens) {
    if (map[t.context] != k) continue;
    if (seen % stride == 0) out.push_back(t.value);
    ++seen;
  }
  return out;
}

TEST(ClusterSampling, StridesAndCounts) {
  // At 65536 tokens a cluster is still read in full; one more token raises the stride to 2. An
  // empty cluster gets stride 1, which also keeps it usable as a divisor.
  const std::vector<uint64_t> totals{65536, 65537, 0};
  const ClusterSamples plan = plan_cluster_samples(totals);
  EXPECT_EQ(plan.strides, (std::vector<uint64_t>{1, 2, 1}));
  std::vector<Token> tokens;
  for (uint32_t i = 0; i < 65536; ++i) tokens.emplace_back(0, i);
  for (uint32_t i = 0; i < 65537; ++i) tokens.emplace_back(1, i + 7);
  const std::vector<uint8_t> map{0, 1, 2};
  const TokenStreamView view(tokens.data(), tokens.size());
  auto scratch = worker_scratch_new(false);
  const SampledClusters s = sample_cluster_values({&view, 1}, map, totals, nullptr, *scratch);
  EXPECT_EQ(s.samples.samples[0].size(), 65536u);
  // Stride 2 over 65537 tokens takes positions 0, 2, up to 65536, which makes 32769 samples.
  EXPECT_EQ(s.samples.samples[1].size(), 32769u);
  EXPECT_TRUE(s.samples.samples[2].empty());
  // The values of cluster 1 end at 65536 + 7 = 65543. A cluster without tokens reports 0.
  EXPECT_EQ(s.largest, (std::vector<uint32_t>{65535, 65543, 0}));
}

// Three streams (packed and wide) with 190010 tokens, so the pool chunks
// them; `all` holds their tokens in order. Not copied: the views point into it.
struct ThreeStreams {
  // The members are initialised in declaration order and the constructor draws a, b and c from one
  // generator, so reordering them would change the fixture.
  std::vector<Token> a, b, c, all;
  std::vector<AcToken> bp;
  std::vector<TokenStreamView> views;
  explicit ThreeStreams(std::mt19937& rng)
      : a(random_tokens(rng, 100000, 12, 1000)), b(random_tokens(rng, 10, 12, 1000)),
        c(random_tokens(rng, 90000, 12, 1000)) {
    // The second stream is viewed in its packed form. bp has to be complete before the views are
    // taken, since a later push_back could move its storage.
    for (const Token& t : b) bp.push_back(AcToken::make(t.context, t.value));
    views = {TokenStreamView(a.data(), a.size()), TokenStreamView(bp.data(), bp.size()),
             TokenStreamView(c.data(), c.size())};
    all = a;
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), c.begin(), c.end());
  }
  ThreeStreams(const ThreeStreams&) = delete;
  ThreeStreams& operator=(const ThreeStreams&) = delete;
};

TEST(ClusterSampling, SameSampleForAnyChunking) {
  std::mt19937 rng(2);
  const ThreeStreams streams(rng);
  const std::vector<TokenStreamView>& views = streams.views;
  const std::vector<Token>& all = streams.all;
  const std::vector<uint8_t> map{0, 1, 2, 0, 1, 2, 0, 1, 2, 3, 3, 3};
  std::vector<uint64_t> totals(4, 0);
  for (const Token& t : all) totals[map[t.context]] += 1;
  totals[3] *= 1;  // cluster 3 has more than 65536 tokens: stride 2
  auto scratch = worker_scratch_new(false);
  const SampledClusters ref = sample_cluster_values(views, map, totals, nullptr, *scratch);
  // Checks the result without a pool against the plain walk first, so the pooled results below are
  // compared with something already confirmed.
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(ref.samples.samples[k], seq_samples(all, map, k, ref.samples.strides[k]));
  for (size_t threads : {2, 16}) {
    Pools p(threads);
    const SampledClusters s = sample_cluster_values(views, map, totals, &p.handle, *scratch);
    EXPECT_EQ(s.samples.samples, ref.samples.samples) << threads;
    EXPECT_EQ(s.largest, ref.largest);
  }
}

// Sorts a plain list into the counted form: values below 256 are tallied by value, larger ones are
// kept as a list, and count covers both. For 3, 3, 700 it gives small[3] = 2, large = {700} and
// count = 3.
ClusterValueCounts counts_of(const std::vector<uint32_t>& values) {
  ClusterValueCounts c;
  for (const uint32_t v : values) {
    if (v < 256) {
      c.small[v] += 1;
    } else {
      c.large.push_back(v);
    }
  }
  c.count = values.size();
  return c;
}

// Takes copies so that it can sort the large values. Their order carries no meaning and may depend
// on how the work was split, so they are compared as multisets.
void expect_same_counts(ClusterValueCounts a, ClusterValueCounts b, const std::string& what) {
  std::sort(a.large.begin(), a.large.end());
  std::sort(b.large.begin(), b.large.end());
  EXPECT_EQ(a.small, b.small) << what;
  EXPECT_EQ(a.large, b.large) << what;
  EXPECT_EQ(a.count, b.count) << what;
}

// The counting walk finds what the sampler does (a cluster of stride 2
// included) and every value besides, however the pool chunks the streams.
TEST(ClusterSampling, CountsHoldTheSamplesAndAllValuesForAnyChunking) {
  std::mt19937 rng(5);
  const ThreeStreams streams(rng);
  const std::vector<TokenStreamView>& views = streams.views;
  const std::vector<Token>& all = streams.all;
  const std::vector<uint8_t> map{0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 3, 3};  // cluster 3: five contexts
  std::vector<uint64_t> totals(5, 0);  // cluster 4 holds no token
  for (const Token& t : all) totals[map[t.context]] += 1;
  auto scratch = worker_scratch_new(false);
  const SampledClusters ref = sample_cluster_values(views, map, totals, nullptr, *scratch);
  // Cluster 3 owns 5 of 12 contexts, or about 79000 of the 190010 tokens, which is above 65536.
  // The assertion guards the fixture, because with stride 1 the sampled and complete counts would
  // be identical.
  ASSERT_EQ(ref.samples.strides[3], 2u);
  for (size_t threads : {0, 2, 16}) {
    // Emplacing builds the Pools in its final place, so the pointer in its handle stays valid.
    std::optional<Pools> p;
    if (threads > 0) p.emplace(threads);
    const CountedClusters counted = count_cluster_values(views, map, totals, p ? &p->handle : nullptr, *scratch);
    EXPECT_EQ(counted.strides, ref.samples.strides);
    EXPECT_EQ(counted.largest, ref.largest);
    for (size_t k = 0; k < totals.size(); ++k) {
      const std::string what = std::to_string(threads) + " threads, cluster " + std::to_string(k);
      expect_same_counts(counted.sampled[k], counts_of(ref.samples.samples[k]), what);
      // A stride of 1 turns the reference walk into a list of all values, which is what `all` must
      // hold next to the sampled counts.
      expect_same_counts(counted.all[k], counts_of(seq_samples(all, map, k, 1)), what);
    }
  }
}

// Counted values choose the configuration their list does, and give the
// histogram of their tokens under any configuration that fits them.
TEST(HybridConfig, CountedValuesChooseAndCountAsTheirList) {
  std::mt19937 rng(8);
  for (int iter = 0; iter < 60; ++iter) {
    std::vector<uint32_t> v(1 + rng() % 3000);
    const uint32_t spread = 1 + rng() % 24;  // up to 24 bits: tokens of some candidates reach 128
    // Each value keeps between 1 and `spread` high bits of a draw. The shift runs from 8 to 31 and
    // so never reaches 32, which would be undefined for a 32-bit value.
    for (uint32_t& x : v) x = uint32_t(rng()) >> (32 - (1 + rng() % spread));
    const ClusterValueCounts counted = counts_of(v);
    const uint64_t weight = 1 + rng() % 5;
    HybridConfigScratch s1, s2;
    for (double factor : {0.995, 1.0}) {
      EXPECT_EQ(select_hybrid_uint_config_of_counts(counted, weight, s1, factor),
                select_hybrid_uint_config(v.data(), v.size(), weight, s2, factor))
          << iter;
    }
    const uint32_t largest = *std::max_element(v.begin(), v.end());
    for (const HybridUintConfig c : HYBRID_CONFIG_CANDIDATES) {
      // A configuration that gives the largest value a token outside the alphabet is passed over,
      // because the histogram has no slot for that token.
      if (hybrid_uint_encode(c, largest).token >= ALPHABET_SIZE) continue;
      TokenHistogram expected;
      for (const uint32_t x : v) {
        expected.counts[hybrid_uint_encode(c, x).token] += 1;
        expected.total += 1;
      }
      const TokenHistogram h = token_histogram_of_values(counted, c);
      EXPECT_EQ(h.counts, expected.counts) << iter;
      EXPECT_EQ(h.total, expected.total) << iter;
    }
  }
  HybridConfigScratch s;
  EXPECT_EQ(select_hybrid_uint_config_of_counts(ClusterValueCounts{}, 1, s, 0.995), DEFAULT_HYBRID_CONFIG);
}

// ---------------------------------------------------------------------------
// Code sizing and token cost tables

std::vector<TokenStreamView> views_of_tokens(const std::vector<std::vector<Token>>& streams) {
  // The views refer to the storage of the given streams, so those must outlive the views and keep
  // their contents in place.
  std::vector<TokenStreamView> v;
  for (const auto& s : streams) v.emplace_back(s.data(), s.size());
  return v;
}

// Returns an ANS code in every case. In the fallback the context map and the configurations are
// kept and the tokens are counted again under them, so the new tables match the clusters they
// replace. A max_clusters of 1 gives a code with a single cluster.
EntropyCode ans_code_for(const std::vector<TokenStreamView>& views, size_t contexts, WorkerScratch& scratch,
                         uint64_t max_clusters = 128) {
  // Force ANS: build, and when the estimate picked prefix codes, rebuild the
  // ANS tables from the same clusters.
  EntropyCode code = build_clustered_entropy_code(views, contexts, scratch, true, 0.995, {1, max_clusters}, nullptr);
  if (code.use_prefix_code) {
    const std::vector<TokenHistogram> h =
        histograms_under_map(views, code.context_map, code.configs, code.configs.size(), nullptr, scratch);
    std::vector<AnsHistogram> a;
    for (const auto& x : h) a.push_back(choose_ans_histogram(x.counts));
    code.ans = build_ans_tables(h, std::move(a));
    code.use_prefix_code = 0;
  }
  return code;
}

// Compares the counted size with what the writer really produces, for two codes, both argument
// orders, packed, wide and mixed streams, and with and without a pool. The middle stream is empty
// and still has to be counted.
TEST(CodeSizing, ExactBitsEqualTheWrittenStream) {
  std::mt19937 rng(31);
  auto scratch = worker_scratch_new(false);
  std::vector<std::vector<Token>> streams{random_tokens(rng, 3000, 8, 5000), {}, random_tokens(rng, 700, 8, 40)};
  const auto views = views_of_tokens(streams);
  const EntropyCode code = ans_code_for(views, 8, *scratch);
  // A second code of one cluster: the two codes are counted side by side,
  // each with its own tables.
  const EntropyCode single = ans_code_for(views, 8, *scratch, 1);
  ASSERT_FALSE(code.use_prefix_code);
  ASSERT_GE(code.num_clusters(), 2u);
  ASSERT_EQ(single.num_clusters(), 1u);
  // Adds the header bits to those of each stream, with a new writer per stream. That way a
  // stream's size does not depend on where the previous one ended.
  const auto written_bits = [&](const EntropyCode& c) {
    BitWriter w;
    write_entropy_code_header(c.view(), *scratch, w);
    uint64_t written = w.total;
    for (const auto& s : streams) {
      BitWriter t;
      ans_encode_tokens(s.data(), s.size(), c.view(), t);
      written += t.total;
    }
    return written;
  };
  const uint64_t written = written_bits(code);
  const uint64_t written_single = written_bits(single);
  // If both codes had the same size, the checks with swapped arguments below could not notice
  // results in the wrong order.
  ASSERT_NE(written, written_single);
  const auto [a, b] = exact_code_bits(views, 8, code.view(), code.view(), nullptr, *scratch);
  EXPECT_EQ(a, written);
  EXPECT_EQ(b, written);
  EXPECT_EQ(exact_code_bits(views, 8, code.view(), single.view(), nullptr, *scratch),
            std::make_pair(written, written_single));
  EXPECT_EQ(exact_code_bits(views, 8, single.view(), code.view(), nullptr, *scratch),
            std::make_pair(written_single, written));
  // The packed form of the same tokens (the AC coder's) counts the same,
  // and a mix of both forms too.
  std::vector<std::vector<AcToken>> packed(streams.size());
  std::vector<TokenStreamView> packed_views, mixed_views;
  for (size_t i = 0; i < streams.size(); ++i) {
    for (const Token& t : streams[i]) packed[i].push_back(AcToken::make(t.context, t.value));
    packed_views.emplace_back(packed[i].data(), packed[i].size());
    // Only the first stream is replaced by its packed form, so one call has to handle both
    // representations.
    mixed_views.push_back(i == 0 ? packed_views[i] : views[i]);
  }
  EXPECT_EQ(exact_code_bits(packed_views, 8, code.view(), single.view(), nullptr, *scratch),
            std::make_pair(written, written_single));
  EXPECT_EQ(exact_code_bits(mixed_views, 8, single.view(), code.view(), nullptr, *scratch),
            std::make_pair(written_single, written));
  // One code counted alone: the bits it takes beside any other.
  EXPECT_EQ(exact_code_bits(views, code.view(), nullptr, *scratch), written);
  EXPECT_EQ(exact_code_bits(views, single.view(), nullptr, *scratch), written_single);
  EXPECT_EQ(exact_code_bits(packed_views, code.view(), nullptr, *scratch), written);
  EXPECT_EQ(exact_code_bits(mixed_views, single.view(), nullptr, *scratch), written_single);
  // The same on the pool.
  std::vector<std::vector<Token>> big{random_tokens(rng, 20000, 8, 5000), random_tokens(rng, 9000, 8, 5000)};
  const auto big_views = views_of_tokens(big);
  const EntropyCode big_code = ans_code_for(big_views, 8, *scratch);
  const auto ref = exact_code_bits(big_views, 8, big_code.view(), big_code.view(), nullptr, *scratch);
  Pools p(4);
  EXPECT_EQ(exact_code_bits(big_views, 8, big_code.view(), big_code.view(), &p.handle, *scratch), ref);
  EXPECT_EQ(exact_code_bits(big_views, big_code.view(), &p.handle, *scratch), ref.first);
}

TEST(CodeSizing, EmptyStreamsCountTheirFinalState) {
  auto scratch = worker_scratch_new(false);
  std::mt19937 rng(1);
  std::vector<std::vector<Token>> streams{random_tokens(rng, 500, 4, 30)};
  const EntropyCode code = ans_code_for(views_of_tokens(streams), 4, *scratch);
  const std::vector<TokenStreamView> none;
  const std::vector<TokenStreamView> two_empty(2);
  const auto [h, h2] = exact_code_bits(none, 4, code.view(), code.view(), nullptr, *scratch);
  EXPECT_EQ(h, h2);
  // With no streams the result is the header alone. Each empty stream adds 32 bits for its final
  // state, so two of them add 64.
  EXPECT_EQ(exact_code_bits(two_empty, 4, code.view(), code.view(), nullptr, *scratch).first, h + 64);
  EXPECT_EQ(estimate_token_stream_bits(none, code.view()), 0u);
  EXPECT_EQ(estimate_token_stream_bits(two_empty, code.view()), 64u);
}

TEST(CodeSizing, PrefixEstimateEqualsTheWrittenStream) {
  std::mt19937 rng(8);
  auto scratch = worker_scratch_new(false);
  const std::vector<Token> tokens = random_tokens(rng, 2000, 10, 3000);
  const EntropyCode code = build_entropy_code(tokens.data(), tokens.size(), 10, *scratch);
  BitWriter w;
  write_entropy_code_header(code.view(), *scratch, w);
  // The prefix tokens go into the writer that already holds the header, so its total is the size
  // of code and tokens together.
  for (const Token& t : tokens) write_prefix_coded_token(t.context, t.value, code.view(), w);
  const TokenStreamView view(tokens.data(), tokens.size());
  EXPECT_EQ(estimate_code_and_token_bits(code.view(), {&view, 1}, *scratch), w.total);
}

TEST(CodeSizing, CandidateOfEqualSizeIsRejected) {
  std::mt19937 rng(19);
  auto scratch = worker_scratch_new(false);
  std::vector<std::vector<Token>> streams{random_tokens(rng, 4000, 6, 200)};
  const auto views = views_of_tokens(streams);
  EntropyCode code = ans_code_for(views, 6, *scratch);
  const EntropyCode before = code;
  // The candidate is built from the code's own map and configurations and therefore has exactly
  // the same size. A replacement must be strictly smaller, so the call returns false and leaves
  // the code untouched.
  AnsCandidate same{histograms_under_map(views, code.context_map, code.configs, code.configs.size(), nullptr, *scratch),
                    code.context_map, code.configs};
  EXPECT_FALSE(try_ans_candidate(code, views, same, nullptr, *scratch, false));
  EXPECT_EQ(code.context_map, before.context_map);
  EXPECT_EQ(code.ans.alias_map, before.ans.alias_map);
}

TEST(CodeSizing, KnownBitsOfTheCodeGiveTheSameChoice) {
  // A candidate tried with the code's bits given decides as one tried
  // without, and leaves the bits of the code it keeps, whether it keeps the
  // code (the same clusters, or a worse code of one cluster) or takes the
  // candidate (the better clusters against a code of one cluster).
  std::mt19937 rng(23);
  auto scratch = worker_scratch_new(false);
  std::vector<std::vector<Token>> streams{random_tokens(rng, 5000, 8, 3000), random_tokens(rng, 900, 8, 60)};
  const auto views = views_of_tokens(streams);
  const EntropyCode clustered = ans_code_for(views, 8, *scratch);
  const EntropyCode single = ans_code_for(views, 8, *scratch, 1);
  // Counts the tokens again under the given code's map and configurations, so every call yields a
  // separate candidate with matching histograms.
  const auto candidate_of = [&](const EntropyCode& c) {
    return AnsCandidate{histograms_under_map(views, c.context_map, c.configs, c.configs.size(), nullptr, *scratch),
                        c.context_map, c.configs};
  };
  struct Case {
    const EntropyCode* start;
    const EntropyCode* candidate;
    bool taken;
  };
  for (const Case& c : {Case{&clustered, &clustered, false}, Case{&clustered, &single, false},
                        Case{&single, &clustered, true}}) {
    // Both copies start equal; one is tried without the size given, the other with it, and they
    // must end up the same.
    EntropyCode plain = *c.start, known = *c.start;
    const bool taken = try_ans_candidate(plain, views, candidate_of(*c.candidate), nullptr, *scratch, false);
    EXPECT_EQ(taken, c.taken);
    // The optional is both input and output: it goes in with the size of the starting code and
    // must come out with the size of the code that was kept, which changes in the case where the
    // candidate is taken.
    std::optional<uint64_t> bits = exact_code_bits(views, known.view(), nullptr, *scratch);
    EXPECT_EQ(try_ans_candidate(known, views, candidate_of(*c.candidate), nullptr, *scratch, false, bits), taken);
    EXPECT_EQ(known.context_map, plain.context_map);
    EXPECT_EQ(known.ans.alias_map, plain.ans.alias_map);
    ASSERT_TRUE(bits.has_value());
    EXPECT_EQ(*bits, exact_code_bits(views, plain.view(), nullptr, *scratch));
    // Without the bits given, the call counts them.
    std::optional<uint64_t> counted;
    EntropyCode fresh = *c.start;
    try_ans_candidate(fresh, views, candidate_of(*c.candidate), nullptr, *scratch, false, counted);
    // An empty optional is filled by the call, and has to end at the same size as the one that was
    // given in advance.
    EXPECT_EQ(counted, bits);
  }
}

// ---------------------------------------------------------------------------
// Refinement cost model

double refine_cost(const TokenHistogram& h) {
  // The model behind cluster moves: Shannon bits as xlog2x(total) minus the sum over the counts,
  // plus 12 for a cluster that is not empty and 6 for each used symbol. Counts of 1 and 1 give 2 +
  // 12 + 12 = 26.
  if (h.total == 0) return 0.0;
  double c = xlog2x(h.total) + 12.0;
  for (uint32_t x : h.counts) {
    c -= xlog2x(x);
    c += x != 0 ? 6.0 : 0.0;
  }
  return c;
}

TEST(RefinementCostModel, MoveDeltaEqualsTheCostDifference) {
  // Zero counts must contribute 0, although log2(0) is not finite; the model sums over all counts
  // without testing for them.
  EXPECT_EQ(xlog2x(0), 0.0);
  EXPECT_EQ(xlog2x(1), 0.0);
  EXPECT_EQ(xlog2x(8), 24.0);
  EXPECT_EQ(xlog2x(65536), 65536.0 * 16.0);
  // Entries of the table's later blocks, filled when first asked for.
  for (uint64_t x : {4095u, 4096u, 40000u, 65535u}) EXPECT_EQ(xlog2x(x), double(x) * std::log2(double(x))) << x;
  std::mt19937 rng(17);
  for (int i = 0; i < 50; ++i) {
    TokenHistogram part = random_hist(rng, 20, 300);
    TokenHistogram source = random_hist(rng, 20, 300);
    // Adding the part to the source first guarantees that subtracting it later cannot drive a
    // count below zero.
    source.add(part);
    // Every fifth target is empty, so the move opens a cluster and brings in its fixed cost. Every
    // seventh source is the part itself, so the move empties it and that cost goes away.
    TokenHistogram target = i % 5 == 0 ? TokenHistogram() : random_hist(rng, 20, 300);
    if (i % 7 == 0) source = part;  // the part is all of the source
    TokenHistogram s2 = source, t2 = target;
    s2.subtract(part);
    t2.add(part);
    const double direct = refine_cost(s2) + refine_cost(t2) - refine_cost(source) - refine_cost(target);
    // The direct value is a difference of large sums, so the tolerance grows with its size instead
    // of being fixed.
    EXPECT_NEAR(cluster_move_delta(source, target, part, used_symbols(part)), direct, 1e-6 * (1 + std::abs(direct))) << i;
  }
}

TEST(RefinementCostModel, CompactClustersRenumbers) {
  std::vector<TokenHistogram> h{hist({{1, 2}}), TokenHistogram(), hist({{2, 3}}), TokenHistogram()};
  std::vector<uint8_t> map{2, 0, 2, 0};
  std::vector<HybridUintConfig> configs{{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}};
  // Empty clusters 1 and 3 are dropped and the others keep their order, so 0 stays 0 and 2 becomes
  // 1. This is not numbering by first use: the map starts with cluster 2, which still becomes 1.
  // The configurations move along with their clusters.
  compact_clusters(h, map, configs);
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(map, (std::vector<uint8_t>{1, 0, 1, 0}));
  EXPECT_EQ(configs, (std::vector<HybridUintConfig>{{1, 0, 0}, {3, 0, 0}}));
}

TEST(RefinementCostModel, LocalMakesAtMostFourMerges) {
  // Eight contexts, each alone in its own cluster, all with one distribution:
  // no context may move, and the local step merges four pairs at most.
  std::mt19937 rng(23);
  std::vector<Token> tokens;
  // Each context gets 1000 tokens with values spread evenly over 0..11, so the eight histograms
  // differ by chance alone.
  for (int i = 0; i < 8000; ++i) tokens.emplace_back(i % 8, uint32_t(rng() % 12));
  const TokenStreamView view(tokens.data(), tokens.size());
  const std::span<const TokenStreamView> views(&view, 1);
  auto scratch = worker_scratch_new(false);
  EntropyCode code;
  // The code is put together by hand to fix the starting point at eight clusters; a built one
  // would already have merged these contexts.
  code.context_map = {0, 1, 2, 3, 4, 5, 6, 7};
  code.configs.assign(8, DEFAULT_HYBRID_CONFIG);
  code.num_contexts = 8;
  const std::vector<TokenHistogram> h = histograms_under_map(views, code.context_map, code.configs, 8, nullptr, *scratch);
  std::vector<AnsHistogram> a;
  for (const auto& x : h) a.push_back(choose_ans_histogram(x.counts));
  code.ans = build_ans_tables(h, std::move(a));
  Pools p(1);
  const uint64_t before = exact_code_bits(views, 8, code.view(), code.view(), nullptr, *scratch).first;
  EXPECT_TRUE(refine_entropy_code(code, views, RefineMode::Local, p.handle, *scratch));
  // Four merges at most turn eight clusters into four, although the equal distributions would
  // allow more. The refined code must also be smaller in exact bits.
  EXPECT_EQ(code.configs.size(), 4u);
  EXPECT_LT(exact_code_bits(views, 8, code.view(), code.view(), nullptr, *scratch).first, before);
}

TEST(TokenCostTable, AnsAndPrefixCosts) {
  // ANS: cluster 0 holds only symbol 3 (count 4096), cluster 1 symbols 0 and 1.
  EntropyCode code;
  code.context_map = {0, 1};
  code.configs = {DEFAULT_HYBRID_CONFIG, DEFAULT_HYBRID_CONFIG};
  // The counts of h1 add up to 4096, the total of a normalised ANS histogram, so symbol 1 has a
  // share of exactly 1 in 4096.
  const TokenHistogram h0 = hist({{3, 10}}), h1 = hist({{0, 4095}, {1, 1}});
  code.ans = build_ans_tables(std::vector<TokenHistogram>{h0, h1},
                              {choose_ans_histogram(h0.counts), choose_ans_histogram(h1.counts)});
  const TokenCostTable t = build_token_cost_table(code);
  // Values below 16 are their own tokens without extra bits. The sole symbol of cluster 0 costs
  // log2(4096 / 4096) = 0, value 4 is absent and gets the flat price of 15, and value 1 in context
  // 1 costs log2(4096 / 1) = 12.
  EXPECT_EQ(token_cost_lookup(t, 0, 3), 0.0f);
  EXPECT_EQ(token_cost_lookup(t, 0, 4), 15.0f);
  EXPECT_EQ(token_cost_lookup(t, 1, 1), 12.0f);
  // 255 (table) and 256 (token rule) agree with the token rule.
  for (uint32_t v : {255u, 256u, 100000u}) {
    const HybridUintToken tk = hybrid_uint_encode(DEFAULT_HYBRID_CONFIG, v);
    // Cluster 1 holds none of these tokens, so each costs 15 plus its extra bits. Value 255 is
    // token 31 with 5 extra bits, giving 20, and 256 is token 32 with 6, giving 21.
    EXPECT_EQ(token_cost_lookup(t, 1, v), float(tk.nbits) + 15.0f) << v;
  }
  // The pair holds the costs of one value in the given context and the next one. Context 1 is the
  // last, so asking for a pair there throws.
  const auto [c0, c1] = token_cost_pair(t, 0, 3);
  EXPECT_EQ(c0, 0.0f);
  EXPECT_EQ(c1, 15.0f);
  EXPECT_THROW(token_cost_pair(t, 1, 3), InternalError);

  // Prefix: a single-symbol cluster costs only extra bits.
  EntropyCode p;
  p.context_map = {0};
  p.configs = {DEFAULT_HYBRID_CONFIG};
  std::vector<HuffmanNode> nodes;
  p.prefix_codes = build_prefix_codes(std::vector<TokenHistogram>{hist({{20, 5}})}, nodes);
  p.use_prefix_code = 1;
  const TokenCostTable tp = build_token_cost_table(p);
  // Under (4, 2, 0) the values 32..39 are token 20 with 3 extra bits.
  EXPECT_EQ(token_cost_lookup(tp, 0, 35), 3.0f);
  // Value 40 falls to token 21, which the code does not hold, so it pays 15 on top of its 3 extra
  // bits. Value 0 is absent too but has no extra bits.
  EXPECT_EQ(token_cost_lookup(tp, 0, 40), 15.0f + 3.0f);
  EXPECT_EQ(token_cost_lookup(tp, 0, 0), 15.0f);
}

TEST(TokenCostTable, TokenSetsBitCost) {
  EntropyCode code;
  // Both contexts share one cluster, so the tokens of contexts 0 and 1 below are counted in a
  // single histogram.
  code.context_map = {0, 0};
  code.configs = {DEFAULT_HYBRID_CONFIG};
  code.use_prefix_code = 1;
  std::vector<HuffmanNode> nodes;
  code.prefix_codes = build_prefix_codes(std::vector<TokenHistogram>{hist({{1, 1}, {2, 1}})}, nodes);
  const TokenCostTable t = build_token_cost_table(code);
  std::vector<std::optional<AcGroupTokens>> none(3);
  // Groups without tokens are skipped, and with none present the cost is 0.
  EXPECT_EQ(token_sets_bit_cost(t, none), 0.0f);
  // Two groups; only the first stream of each counts. Tokens 1, 1, 2, 20
  // (value 20: token 16, 2 extra bits): 4 tokens, Shannon 1+1+2+2 = 6 bits.
  AcGroupTokens g1(2), g2(1);
  g1[0].packed_tokens = {AcToken::make(0, 1), AcToken::make(1, 1)};
  // This large value sits in the second stream, so it would visibly raise the result if that
  // stream were counted.
  g1[1].packed_tokens = {AcToken::make(0, 5000)};
  g2[0].packed = false;
  g2[0].wide_tokens = {Token(0, 2), Token(1, 20)};
  std::vector<std::optional<AcGroupTokens>> groups{g1, std::nullopt, g2};
  // The 6 bits come from the distribution of the four tokens themselves, not from the code, which
  // has no symbol for token 16. The other 2 are the extra bits of value 20.
  EXPECT_FLOAT_EQ(token_sets_bit_cost(t, groups), 6.0f + 2.0f);
  // A group that is present must have at least a first stream; one with no streams at all is
  // refused, unlike an absent group.
  std::vector<std::optional<AcGroupTokens>> bad{AcGroupTokens{}};
  EXPECT_THROW(token_sets_bit_cost(t, bad), InternalError);
}

}  // namespace
}  // namespace trovex
