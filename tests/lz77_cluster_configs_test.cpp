// The stream coder's configuration step (one walk counting each cluster's
// values) against the plain computation it replaces: sample lists taken at
// every stride-th value, a choice per list, a walk over the literals for
// the min_symbol guard and a walk recounting the histograms.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "entropy/estimate.h"
#include "lossless/lz77/entropy.h"
#include "lossless/lz77/lz77.h"
#include "thread_pool.h"

namespace trovex {
namespace {

struct Reference {
  StreamClusterCodes codes;
  size_t non_default = 0;  // choices that survive the guard
  size_t dropped = 0;      // choices the guard sets back to the default
  bool sparse = false;     // some cluster sampled at a stride above 1
};

Reference plain_configs(const std::vector<std::vector<Lz77Token>>& streams, const std::vector<uint8_t>& map, size_t k,
                        uint32_t num_contexts, uint32_t min_symbol, bool extra_effort,
                        const std::vector<MergedTail>& tails) {
  const uint32_t dc = map[num_contexts];
  std::vector<std::vector<uint32_t>> values(k);
  for (const auto& stream : streams) {
    for (const Lz77Token& t : stream) {
      if (t.is_copy()) {
        values[dc].push_back(t.distance_symbol);
      } else {
        values[map[t.context]].push_back(t.value);
      }
    }
  }
  Reference r;
  ClusterSamples samples;
  samples.samples.resize(k);
  for (size_t c = 0; c < k; ++c) {
    const uint64_t stride = std::max<uint64_t>(1, (values[c].size() + 65535) / 65536);
    r.sparse |= stride > 1;
    samples.strides.push_back(stride);
    for (size_t i = 0; i < values[c].size(); i += stride) samples.samples[c].push_back(values[c][i]);
  }
  std::vector<HybridUintConfig> configs;
  if (extra_effort) {
    configs = select_hybrid_config_for_samples(samples, min_symbol);
  } else {
    HybridConfigScratch scratch;
    for (size_t c = 0; c < k; ++c) {
      configs.push_back(select_hybrid_uint_config(samples.samples[c].data(), samples.samples[c].size(),
                                                  samples.strides[c], scratch, 0.995));
    }
  }
  std::vector<uint8_t> fits(k, 1);
  for (const auto& stream : streams) {
    for (const Lz77Token& t : stream) {
      if (!t.is_copy() && hybrid_uint_encode(configs[map[t.context]], t.value).token >= min_symbol) {
        fits[map[t.context]] = 0;
      }
    }
  }
  for (size_t c = 0; c < k; ++c) {
    if (configs[c].is_default()) continue;
    if (fits[c]) {
      ++r.non_default;
    } else {
      ++r.dropped;
      configs[c] = DEFAULT_HYBRID_CONFIG;
    }
  }
  std::vector<TokenHistogram> h(k);
  auto add = [&](uint32_t c, uint32_t symbol) {
    ++h[c].counts[symbol];
    ++h[c].total;
  };
  for (const auto& stream : streams) {
    for (const Lz77Token& t : stream) {
      const uint32_t c = map[t.context];
      if (t.is_copy()) {
        add(c, min_symbol + copy_length_split(t.value).token);
        add(dc, hybrid_uint_encode(configs[dc], t.distance_symbol).token);
      } else {
        add(c, hybrid_uint_encode(configs[c], t.value).token);
      }
    }
  }
  for (const MergedTail& tail : tails) {
    h[map[tail.context]].counts[0] += tail.count;
    h[map[tail.context]].total += tail.count;
  }
  r.codes.configs = configs;
  r.codes.histograms = h;
  return r;
}

struct Case {
  const char* name;
  uint32_t num_contexts;
  size_t clusters;
  uint32_t min_symbol;
  size_t tokens;      // over all streams
  uint32_t largest;   // literal values drawn up to this, skewed towards 0
  int copy_percent;   // share of copies
  bool with_tail;
  bool peaked = false;  // literals mostly 17, 33, 50 or 61, a few of 100..127
  // Literals by their place in the streams: the even ones 17, 33, 50 or 61,
  // the odd ones spread over 0..65535 (so that the sampled places matter).
  bool alternating = false;
};

// Streams of the case: five of uneven length (one empty), literals and
// copies in random contexts; the map spreads the contexts over the clusters.
void make_case(const Case& c, std::mt19937& rng, std::vector<std::vector<Lz77Token>>& streams,
               std::vector<uint8_t>& map, std::vector<MergedTail>& tails) {
  const size_t shares[5] = {5, 0, 1, 3, 2};
  streams.assign(5, {});
  size_t literals = 0;
  std::uniform_int_distribution<uint32_t> context(0, c.num_contexts - 1), percent(0, 99), bits(0, 31);
  std::uniform_int_distribution<uint32_t> length(0, 300), distance(1, 5000);
  for (size_t s = 0; s < 5; ++s) {
    const size_t count = c.tokens * shares[s] / 11;
    for (size_t i = 0; i < count; ++i) {
      Lz77Token t;
      t.context = context(rng);
      if (int(percent(rng)) < c.copy_percent) {
        t.value = length(rng);
        t.distance_symbol = distance(rng);
      } else if (c.alternating) {
        t.value = literals % 2 == 0 ? std::array<uint32_t, 4>{17, 33, 50, 61}[(literals / 2) % 4]
                                    : std::uniform_int_distribution<uint32_t>(0, 65535)(rng);
        ++literals;
      } else if (c.peaked) {
        const uint32_t p = percent(rng);
        t.value = p == 0 ? 100 + bits(rng) % 28 : std::array<uint32_t, 4>{17, 33, 50, 61}[p % 4];
      } else {
        // Uniform in a power-of-two range picked at random: many small values, a few large.
        const uint32_t top = std::min<uint32_t>(c.largest, (1u << (bits(rng) % 20)) - 1);
        t.value = std::uniform_int_distribution<uint32_t>(0, top)(rng);
      }
      streams[s].push_back(t);
    }
  }
  map.assign(c.num_contexts + 1, 0);
  for (size_t i = 0; i < map.size(); ++i) map[i] = uint8_t((i * 7 + 3) % c.clusters);
  tails.clear();
  if (c.with_tail) tails.push_back({c.num_contexts - 1, 1000});
}

TEST(Lz77ClusterConfigs, OneWalkMatchesTheSampledListsAtEveryThreadCount) {
  const Case cases[] = {
      {"few_small", 3, 2, 64, 600, 15, 0, false},
      {"copies_wide_values", 9, 4, 64, 20000, 1u << 18, 20, true},
      {"low_min_symbol", 12, 6, 24, 30000, 1u << 16, 10, false},
      {"sparse_clusters", 4, 3, 64, 400000, 4095, 5, true},
      {"sparse_low_min_symbol", 6, 2, 20, 300000, 1u << 20, 15, false},
      {"peaked", 5, 3, 64, 20000, 0, 5, false, true},
      {"sparse_peaked", 2, 2, 64, 300000, 0, 1, true, true},
      {"sparse_alternating", 1, 1, 64, 120000, 0, 0, false, false, true},
  };
  ThreadPool pool = thread_pool_new(4);
  const EntropyPool four{&pool, 4};
  size_t non_default = 0, dropped = 0, sparse = 0;
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    std::vector<std::vector<Lz77Token>> streams;
    std::vector<uint8_t> map;
    std::vector<MergedTail> tails;
    make_case(c, rng, streams, map, tails);
    std::vector<std::span<const Lz77Token>> views(streams.begin(), streams.end());
    std::vector<uint64_t> context_values(c.num_contexts + 1, 0);
    for (const auto& stream : streams) {
      for (const Lz77Token& t : stream) {
        ++context_values[t.is_copy() ? c.num_contexts : t.context];
      }
    }
    for (bool extra_effort : {false, true}) {
      const Reference want = plain_configs(streams, map, c.clusters, c.num_contexts, c.min_symbol, extra_effort, tails);
      non_default += want.non_default;
      dropped += want.dropped;
      sparse += want.sparse;
      for (const EntropyPool* p : {static_cast<const EntropyPool*>(nullptr), &four}) {
        SCOPED_TRACE(std::string(c.name) + (extra_effort ? " extra effort" : "") + (p ? " 4 threads" : " 1 thread"));
        const StreamClusterCodes got =
            choose_stream_cluster_configs(StreamList<Lz77Token>(views.data(), views.size()), map, c.clusters,
                                          c.num_contexts, context_values, c.min_symbol, extra_effort, tails, p);
        ASSERT_EQ(got.configs.size(), c.clusters);
        ASSERT_EQ(got.histograms.size(), c.clusters);
        for (size_t k = 0; k < c.clusters; ++k) {
          EXPECT_TRUE(got.configs[k] == want.codes.configs[k]) << "cluster " << k;
          EXPECT_EQ(got.histograms[k].total, want.codes.histograms[k].total) << "cluster " << k;
          EXPECT_TRUE(got.histograms[k].counts == want.codes.histograms[k].counts) << "cluster " << k;
        }
      }
    }
  }
  // The table reaches every branch: chosen configurations, ones the guard
  // drops, and clusters sampled at a stride.
  EXPECT_GT(non_default, 0u);
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(sparse, 0u);
}

}  // namespace
}  // namespace trovex
