// AC token contexts: raw block contexts, the token rule and its price, the
// block-context map writer (read back with the test-side reader) and the
// clustering of raw block contexts, on hand-worked fixtures.
#include "ac_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "entropy/builder.h"
#include "entropy_reader.h"
#include "frame/ac_entropy.h"
#include "entropy/write.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

std::vector<uint32_t> identity_order(size_t n) {
  std::vector<uint32_t> o(n);
  std::iota(o.begin(), o.end(), 0u);
  return o;
}

TEST(AcContext, RawBlockContextsAndTheirRanges) {
  struct Case {
    uint32_t channel, value;
    bool qf_bit;
    uint32_t expected;
  };
  const Case cases[] = {
      {1, 0, false, 0},   // DCT8x8 Y
      {0, 0, false, 14},  // its X twin
      {2, 0, false, 14},  // its B twin
      {1, 4, true, 5},    // DCT16x16 Y above the threshold: 2 x 2 + 1
      {1, 26, true, 13},  // largest transform value, Y
      {0, 18, true, 27},  // DCT64x64 X: order group 7, base 13
  };
  for (const Case& c : cases) {
    EXPECT_EQ(raw_block_context(c.channel, c.value, c.qf_bit), c.expected) << c.channel << " " << c.value;
  }
  EXPECT_EQ(raw_count_context(29, 36), 1109u);
  EXPECT_EQ(raw_coeff_context_base(29) + 457, 14849u);
  const uint32_t buckets[][2] = {{0, 0}, {7, 7}, {8, 8}, {9, 8}, {63, 35}, {64, 36}, {1000, 36}};
  for (auto [t, k] : buckets) EXPECT_EQ(nonzero_count_bucket(t), k) << t;
}

// One 8x8 block (identity order): level 3 at scan index 1, -1 at index 5.
// prev starts at 1 (2 <= 64 / 16); zero-density contexts by hand.
TEST(AcContext, TokensOfAnEightByEightBlock) {
  std::vector<int32_t> levels(64, 0);
  levels[1] = 3;
  levels[5] = -1;
  const std::vector<uint32_t> order = identity_order(64);
  const BlockTokenContext ctx{order, 1000, 77, 1};
  std::vector<Token> tokens;
  append_block_ac_tokens(levels, ctx, 2, tokens);
  const std::vector<Token> expected = {{77, 2},       {1000 + 63, 6}, {1000 + 3, 0},
                                       {1000 + 4, 0}, {1000 + 6, 0},  {1000 + 8, 1}};
  EXPECT_EQ(tokens, expected);

  // Only scan index 1 nonzero: the count token and that coefficient.
  std::vector<int32_t> one(64, 0);
  one[1] = -2;
  tokens.clear();
  append_block_ac_tokens(one, ctx, 1, tokens);
  EXPECT_EQ(tokens, (std::vector<Token>{{77, 1}, {1000 + 1, 3}}));
}

// A 16x16 transform (4 blocks): the scan starts at index 4 and both table
// indices are divided by 4.
TEST(AcContext, TokensOfASixteenBySixteenTransform) {
  std::vector<int32_t> levels(256, 0);
  levels[9] = 1;
  levels[12] = -2;
  const std::vector<uint32_t> order = identity_order(256);
  std::vector<Token> tokens;
  append_block_ac_tokens(levels, BlockTokenContext{order, 0, 5, 4}, 2, tokens);
  const std::vector<Token> expected = {{5, 2}, {1, 0}, {0, 0}, {0, 0}, {0, 0}, {2, 0},
                                       {2, 2}, {3, 0}, {2, 0}, {4, 3}};
  EXPECT_EQ(tokens, expected);
}

TEST(AcContext, BlockCostPricesExactlyTheBlocksTokens) {
  auto scratch = make_worker_scratch();
  // A code over 1200 contexts from assorted tokens, so prices differ.
  std::mt19937 rng(3);
  std::vector<Token> training;
  for (int i = 0; i < 20000; ++i) training.emplace_back(rng() % 1200, rng() % (1 + i % 40));
  const EntropyCode code = build_entropy_code(training.data(), training.size(), 1200, *scratch);
  const TokenCostTable table = build_token_cost_table(code);
  const std::vector<uint32_t> order8 = identity_order(64), order16 = identity_order(256);
  struct Case {
    std::vector<uint32_t> const* order;
    uint32_t llf;
    std::vector<std::pair<uint32_t, int32_t>> nonzero;
  };
  const Case cases[] = {
      {&order8, 1, {}},
      {&order8, 1, {{1, 3}, {5, -1}}},
      {&order8, 1, {{63, 40}}},
      {&order16, 4, {{9, 1}, {12, -2}, {200, 5}}},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> levels(c.order->size(), 0);
    for (auto [pos, v] : c.nonzero) levels[pos] = v;
    const BlockTokenContext ctx{*c.order, 100, 7, c.llf};
    const uint32_t nonzero = static_cast<uint32_t>(c.nonzero.size());
    std::vector<Token> tokens;
    append_block_ac_tokens(levels, ctx, nonzero, tokens);
    float expected = 0.0f;
    for (const Token& t : tokens) expected += token_cost_lookup(table, t.context, t.value);
    EXPECT_FLOAT_EQ(block_ac_token_cost(levels, ctx, nonzero, table), expected)
        << c.nonzero.size() << " nonzero";
  }
}

// ---------------------------------------------------------------------------
// The map writer, read back

struct ReadMap {
  uint32_t qf_count = 0, qf_threshold = 0;
  std::vector<uint8_t> entries;
};

ReadMap read_back(const BlockContextMap& map) {
  auto scratch = make_worker_scratch();
  BitWriter w;
  write_block_context_map(map, *scratch, w);
  w.zero_pad_to_byte();
  entropy_reader::BitReader br(w.take_bytes());
  EXPECT_EQ(br.read(1), 0u);  // not the default map
  for (int c = 0; c < 3; ++c) EXPECT_EQ(br.read(4), 0u);
  ReadMap r;
  r.qf_count = static_cast<uint32_t>(br.read(4));
  if (r.qf_count == 1) {
    const uint32_t dist[4][2] = {{2, 0}, {3, 4}, {5, 12}, {8, 44}};  // (bits, offset)
    r.qf_threshold = entropy_reader::read_u32(br, dist) + 1;
  }
  r.entries = entropy_reader::read_context_map(br, r.qf_count == 1 ? 78 : 39);
  return r;
}

TEST(BlockContextMapWriter, MapsReadBackWithEveryEntryBelowTheClusterCount) {
  BlockContextMap clustered;
  clustered.qf_threshold_count = 1;
  clustered.cluster_count = 16;
  for (uint32_t b = 0; b < 30; ++b) clustered.cluster[b] = static_cast<uint8_t>(b < 6 ? b : 6 + (b - 6) / 2 % 10);
  struct Case {
    BlockContextMap map;
    uint32_t threshold;
  };
  std::vector<Case> cases = {{single_block_context_map(), 0}, {pair_block_context_map(), 0}};
  for (uint32_t t : {1u, 4u, 5u, 12u, 13u, 44u, 45u, 255u}) {
    clustered.qf_threshold = t;
    cases.push_back({clustered, t});
  }
  for (const Case& c : cases) {
    const ReadMap r = read_back(c.map);
    EXPECT_EQ(r.qf_count, c.map.qf_threshold_count);
    EXPECT_EQ(r.qf_threshold, c.threshold);
    std::vector<uint8_t> expected;
    for (uint8_t d : DEFAULT_BLOCK_CTX_MAP) {
      expected.push_back(c.map.cluster[2 * d]);
      if (c.map.qf_threshold_count == 1) expected.push_back(c.map.cluster[2 * d + 1]);
    }
    EXPECT_EQ(r.entries, expected) << int(c.map.cluster_count) << " clusters, threshold " << c.threshold;
    for (uint8_t e : r.entries) EXPECT_LT(e, c.map.cluster_count);
  }
}

TEST(BlockContextMapWriter, ThresholdSelectorsAtTheirBoundaries) {
  // Bits after the 17 fixed ones: 2-bit selector, then the payload.
  struct Case {
    uint32_t threshold, selector, payload, payload_bits;
  };
  const Case cases[] = {{1, 0, 0, 2}, {4, 0, 3, 2}, {5, 1, 0, 3}, {13, 2, 0, 5}, {45, 3, 0, 8}, {255, 3, 210, 8}};
  auto scratch = make_worker_scratch();
  for (const Case& c : cases) {
    BlockContextMap m = pair_block_context_map();
    m.qf_threshold_count = 1;
    m.qf_threshold = c.threshold;
    BitWriter w;
    write_block_context_map(m, *scratch, w);
    w.zero_pad_to_byte();
    entropy_reader::BitReader br(w.take_bytes());
    br.read(17);
    EXPECT_EQ(br.read(2), c.selector) << c.threshold;
    EXPECT_EQ(br.read(c.payload_bits), c.payload) << c.threshold;
  }
}

// ---------------------------------------------------------------------------
// Clustering

// Raw block contexts 0..5 hold pure, opposite halves: 2m all symbol 0 and
// 2m + 1 all symbol 1 (1024 tokens each, so each pair costs 2048 bits and
// its halves 0). Raw contexts 6..29 hold one and the same half-and-half
// distribution (64 tokens), so splitting or merging them changes nothing.
AcContextHistograms split_fixture() {
  AcContextHistograms h;
  for (uint32_t b = 0; b < 30; ++b) {
    uint32_t* counts = &h.counts[size_t{b} * 128];  // count context of bucket 0
    if (b < 6) {
      counts[b % 2] = 1024;
    } else {
      counts[0] = counts[1] = 32;
    }
  }
  return h;
}

TEST(ClusterBlockContexts, SplitsPaidPairsAndMergesCandidatesOnceEach) {
  const AcContextHistograms h = split_fixture();
  EXPECT_EQ(block_context_merge_costs(h, std::vector<uint8_t>{0, 1}), 2048.0);
  EXPECT_EQ(block_context_merge_costs(h, std::vector<uint8_t>{0}), 0.0);
  EXPECT_EQ(block_context_merge_costs(h, std::vector<uint8_t>{6, 7}), 128.0);
  // First split (15 groups): 4 x 2048 - 1040. Second and third: each needs a
  // merge; candidates (10, 11) and then (8, 9) cost nothing, less the 390
  // surcharge. Total 6152 + 7802 + 7802, above 4096.
  const BlockContextMap map = cluster_block_contexts(h, 9);
  EXPECT_EQ(map.qf_threshold_count, 1u);
  EXPECT_EQ(map.qf_threshold, 9u);
  ASSERT_EQ(map.cluster_count, 16);
  const std::array<uint8_t, 30> expected = {0,  1,  2,  3,  4,  5,  6,  6,  7,  7,  8,  8,  9,  9,  10,
                                            10, 11, 11, 11, 11, 12, 12, 12, 12, 13, 13, 14, 14, 15, 15};
  EXPECT_EQ(map.cluster, expected);
}

TEST(ClusterBlockContexts, SmallGainsKeepThePairMap) {
  // One splittable pair of 256 tokens a side: 4 x 512 - 1040 = 1008 bits,
  // below the 4096 needed.
  AcContextHistograms h;
  h.counts[0 * 128 + 0] = 256;
  h.counts[1 * 128 + 1] = 256;
  EXPECT_EQ(cluster_block_contexts(h, 9), pair_block_context_map());
  // Nothing at all.
  EXPECT_EQ(cluster_block_contexts(AcContextHistograms{}, 9), pair_block_context_map());
}

// Every raw context gets a different last used symbol (none, 0, 1, up to 127)
// and a few used symbols below it, so the used ends of the members differ.
TEST(ClusterBlockContexts, MergeCostsStoppingAtUsedEndsMatchTheFullWalk) {
  AcContextHistograms h;
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (size_t raw = 0; raw < AC_RAW_CONTEXT_LIMIT; ++raw) {
    const uint32_t end = next() % 130;  // 128, 129: no symbol used
    if (end == 0 || end > 128) continue;
    uint32_t* counts = &h.counts[raw * 128];
    counts[end - 1] = 1 + next() % 50;
    for (uint32_t k = next() % 4; k > 0; --k) counts[next() % end] += next() % 300;
  }
  const std::vector<uint8_t> ends = h.used_ends();
  ASSERT_EQ(ends.size(), size_t{AC_RAW_CONTEXT_LIMIT});
  for (size_t raw = 0; raw < AC_RAW_CONTEXT_LIMIT; ++raw) {
    const uint32_t* counts = &h.counts[raw * 128];
    ASSERT_TRUE(ends[raw] == 0 || counts[ends[raw] - 1] != 0) << raw;
    ASSERT_TRUE(std::all_of(counts + ends[raw], counts + 128, [](uint32_t c) { return c == 0; })) << raw;
  }
  const std::vector<std::vector<uint8_t>> member_sets = {
      {0}, {29}, {4, 5}, {28, 29}, {20, 21, 22, 23}, {16, 17, 24, 25, 26, 27}, {3, 1, 2}};
  for (const std::vector<uint8_t>& members : member_sets) {
    EXPECT_EQ(block_context_merge_costs(h, members, ends), block_context_merge_costs(h, members))
        << int(members[0]) << " of " << members.size();
  }
}

// The used ends raised from the streams: two passes of tokens over a few
// contexts (one with a value of symbol 0 only, one with a large value, and
// contexts at both ends of the range) give the ends used_ends() finds in
// their histograms, and histograms unset past those ends count the same.
TEST(ClusterBlockContexts, UsedEndsRaisedFromTheStreams) {
  const std::vector<Token> first = {{0, 0}, {0, 0}, {7, 5}, {14849, 1000000}, {1110, 3}, {7, 2}};
  const std::vector<Token> second = {{7, 40}, {1110, 0}, {14849, 1}, {300, 17}};
  const std::vector<TokenStreamView> one = {TokenStreamView::wide(first)};
  const std::vector<TokenStreamView> two = {TokenStreamView::wide(second), TokenStreamView::wide(first)};
  AcContextHistograms plain;
  plain.add(one);
  plain.add(two);
  std::vector<uint8_t> ends(AC_RAW_CONTEXT_LIMIT, 0);
  raise_used_ends(one, ends);
  raise_used_ends(two, ends);
  EXPECT_EQ(ends, plain.used_ends());
  EXPECT_EQ(ends[0], 1);
  EXPECT_EQ(ends[1], 0);
  AcContextHistograms partial = AcContextHistograms::unset_past(ends);
  partial.add(one);
  partial.add(two);
  for (size_t raw = 0; raw < AC_RAW_CONTEXT_LIMIT; ++raw) {
    for (size_t s = 0; s < ends[raw]; ++s) ASSERT_EQ(partial.counts[raw * 128 + s], plain.counts[raw * 128 + s]);
  }
  for (const std::vector<uint8_t>& members : {std::vector<uint8_t>{0, 7}, std::vector<uint8_t>{0, 29}}) {
    EXPECT_EQ(block_context_merge_costs(partial, members, ends), block_context_merge_costs(plain, members));
  }
  EXPECT_EQ(cluster_block_contexts(partial, 9, ends), cluster_block_contexts(plain, 9));
}

// ---------------------------------------------------------------------------
// Token encoding with the tier's map

// Two groups, one pass: count tokens in raw block contexts 0..29 drawn from
// the split fixture's distributions.
std::vector<AcGroupStreams> fixture_streams(uint32_t scale) {
  std::vector<AcGroupStreams> groups(2, AcGroupStreams(1));
  for (uint32_t b = 0; b < 30; ++b) {
    for (uint32_t i = 0; i < (b < 6 ? 1024 * scale : 64); ++i) {
      const uint32_t value = b < 6 ? b % 2 : i % 2;
      groups[i % 2][0].packed_tokens.push_back(AcToken::make(raw_count_context(b, 0), value));
    }
  }
  return groups;
}

TEST(EncodeAcTokens, EachTierRenumbersUnderItsMap) {
  auto scratch = make_worker_scratch();
  struct Case {
    SpeedTier tier;
    uint8_t clusters;
  };
  const Case cases[] = {{SpeedTier::UltraFast, 1}, {SpeedTier::Fast, 15}, {SpeedTier::Slow, 16}};
  for (const Case& c : cases) {
    std::vector<AcGroupStreams> groups = fixture_streams(4);
    std::vector<std::vector<uint32_t>> raw(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
      for (const AcToken& t : groups[g][0].packed_tokens) raw[g].push_back(t.context());
    }
    const AcTokenCoding coding = encode_ac_tokens(groups, 1, 9, c.tier, *scratch, nullptr);
    EXPECT_EQ(coding.map.cluster_count, c.clusters) << int(c.tier);
    ASSERT_EQ(coding.codes.size(), 1u);
    EXPECT_EQ(coding.codes[0].num_contexts, size_t{495} * c.clusters);
    for (size_t g = 0; g < groups.size(); ++g) {
      for (size_t i = 0; i < raw[g].size(); ++i) {
        EXPECT_EQ(groups[g][0].packed_tokens[i].context(), final_ac_context(raw[g][i], coding.map));
      }
    }
  }
}

// Two groups, one pass, of count and coefficient tokens whose values follow
// a skewed law that differs between block contexts, so that the clusters
// the builder finds are not the cheapest for the streams.
std::vector<AcGroupStreams> varied_streams() {
  std::vector<AcGroupStreams> groups(2, AcGroupStreams(1));
  std::mt19937 rng(7);
  for (uint32_t b = 0; b < 30; ++b) {
    std::geometric_distribution<uint32_t> law(0.08 + 0.025 * (b % 11));
    for (uint32_t i = 0; i < 160 + 13 * b; ++i) {
      const uint32_t raw =
          i % 3 == 0 ? raw_count_context(b, i % 5) : raw_coeff_context_base(b) + (i * 7 + b) % 458;
      groups[i % 2][0].packed_tokens.push_back(AcToken::make(raw, std::min<uint32_t>(law(rng), 5000)));
    }
  }
  return groups;
}

// The code's header as written: its context map, configurations and
// distributions (ANS or prefix).
std::vector<uint8_t> header_bytes(const EntropyCode& code, WorkerScratch& scratch) {
  BitWriter w;
  write_entropy_code_header(code.view(), scratch, w);
  return w.take_bytes();
}

TEST(EncodeAcTokens, EffortRefinesTheCodesWhateverTheThreadCount) {
  auto scratch = make_worker_scratch();
  ThreadPool p2 = thread_pool_new(2), p8 = thread_pool_new(8);
  bool some_smaller = false;
  // The mode alone decides the refinement; the tier only the code it starts
  // from.
  const SpeedTier tier = SpeedTier::Fast;
  {
    std::vector<AcGroupStreams> plain_groups = varied_streams();
    const AcTokenCoding plain = encode_ac_tokens(plain_groups, 1, 9, tier, *scratch, nullptr);
    const uint64_t plain_bits = ac_code_set_bits(plain_groups, plain.codes, plain.map, *scratch);
    for (uint8_t effort : {0, 1, 2, 3}) {
      SCOPED_TRACE("effort " + std::to_string(effort));
      std::vector<std::vector<uint8_t>> headers;
      for (ThreadPool* pool : {static_cast<ThreadPool*>(nullptr), &p2, &p8}) {
        std::vector<AcGroupStreams> groups = varied_streams();
        const EntropyPool workers{pool, pool != nullptr ? pool->thread_count() : 1};
        const AcTokenCoding coding = encode_ac_tokens(groups, 1, 9, tier, *scratch, &workers, effort);
        ASSERT_EQ(coding.map, plain.map);
        ASSERT_EQ(coding.codes.size(), 1u);
        const uint64_t bits = ac_code_set_bits(groups, coding.codes, coding.map, *scratch);
        EXPECT_LE(bits, plain_bits);
        some_smaller |= bits < plain_bits;
        headers.push_back(header_bytes(coding.codes[0], *scratch));
      }
      EXPECT_EQ(headers[0], headers[1]);
      EXPECT_EQ(headers[0], headers[2]);
    }
  }
  EXPECT_TRUE(some_smaller);
}

TEST(EncodeAcTokens, ClosingConfigPassesOnlyEverShrinkTheCodes) {
  auto scratch = make_worker_scratch();
  ThreadPool p4 = thread_pool_new(4);
  const EntropyPool workers{&p4, p4.thread_count()};
  std::vector<AcGroupStreams> groups = varied_streams();
  AcTokenCoding coding = encode_ac_tokens(groups, 1, 9, SpeedTier::ExtraSlow, *scratch, &workers, 2);
  const uint64_t before = ac_code_set_bits(groups, coding.codes, coding.map, *scratch);
  std::vector<EntropyCode> alone = coding.codes;
  const bool changed = refine_ac_code_configs(groups, coding.codes, &workers, *scratch);
  const uint64_t after = ac_code_set_bits(groups, coding.codes, coding.map, *scratch);
  EXPECT_LE(after, before);
  EXPECT_EQ(changed, header_bytes(alone[0], *scratch) != header_bytes(coding.codes[0], *scratch));
  // A prefix code is left as it is.
  std::vector<EntropyCode> prefix = {derive_prefix_code(coding.codes[0], std::vector{groups[0][0].view(),
                                                                                     groups[1][0].view()},
                                                        *scratch)};
  const std::vector<uint8_t> prefix_header = header_bytes(prefix[0], *scratch);
  EXPECT_FALSE(refine_ac_code_configs(groups, prefix, &workers, *scratch));
  EXPECT_EQ(header_bytes(prefix[0], *scratch), prefix_header);
}

// Nothing of one call's clustering stays behind for the next: a run of
// different inputs through one scratch codes each as a fresh scratch does.
TEST(EncodeAcTokens, OneScratchCodesEachInputAsAFreshOne) {
  auto shared = make_worker_scratch();
  const std::vector<std::vector<AcGroupStreams>> inputs = {fixture_streams(4), varied_streams(), fixture_streams(4)};
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto fresh = make_worker_scratch();
    std::vector<AcGroupStreams> a = inputs[i], b = inputs[i];
    const AcTokenCoding reused = encode_ac_tokens(a, 1, 9, SpeedTier::Slow, *shared, nullptr);
    const AcTokenCoding alone = encode_ac_tokens(b, 1, 9, SpeedTier::Slow, *fresh, nullptr);
    EXPECT_EQ(reused.map, alone.map) << "input " << i;
    ASSERT_EQ(reused.codes.size(), alone.codes.size());
    for (size_t p = 0; p < alone.codes.size(); ++p) {
      EXPECT_EQ(header_bytes(reused.codes[p], *shared), header_bytes(alone.codes[p], *fresh)) << "input " << i;
    }
  }
}

// Each group's stream `times` times over.
std::vector<AcGroupStreams> repeated(std::vector<AcGroupStreams> groups, int times) {
  for (AcGroupStreams& g : groups) {
    const std::vector<AcToken> once = g[0].packed_tokens;
    for (int k = 1; k < times; ++k) g[0].packed_tokens.insert(g[0].packed_tokens.end(), once.begin(), once.end());
  }
  return groups;
}

// On a pool the codes of the tier's map and of the map clustered from the
// streams' histograms are built side by side, each map on its own copy of
// the tokens: the map, the code and the groups' renumbered tokens are those
// of the calling thread alone, whichever map wins (the clustered one on the
// split fixture; the tier's on the varied streams three times over, where
// the clustered map is tried and saves too little).
TEST(EncodeAcTokens, BothMapsOnAPoolCodeAsOnTheCallingThread) {
  auto scratch = make_worker_scratch();
  bool clustered_won = false, tier_map_won = false;
  for (const std::vector<AcGroupStreams>& input : {fixture_streams(4), repeated(varied_streams(), 3)}) {
    std::vector<AcGroupStreams> alone_groups = input;
    const AcTokenCoding alone = encode_ac_tokens(alone_groups, 1, 9, SpeedTier::Slow, *scratch, nullptr);
    (alone.map == pair_block_context_map() ? tier_map_won : clustered_won) = true;
    for (const size_t threads : {size_t{2}, size_t{4}}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      ThreadPool pool = thread_pool_new(threads);
      const EntropyPool workers{&pool, threads};
      std::vector<AcGroupStreams> groups = input;
      const AcTokenCoding coding = encode_ac_tokens(groups, 1, 9, SpeedTier::Slow, *scratch, &workers);
      EXPECT_EQ(coding.map, alone.map);
      ASSERT_EQ(coding.codes.size(), 1u);
      EXPECT_EQ(header_bytes(coding.codes[0], *scratch), header_bytes(alone.codes[0], *scratch));
      for (size_t g = 0; g < groups.size(); ++g) EXPECT_EQ(groups[g][0].packed_tokens, alone_groups[g][0].packed_tokens);
    }
  }
  EXPECT_TRUE(clustered_won);
  EXPECT_TRUE(tier_map_won);
}

// A group section read back token by token under its pass's code, ANS and
// prefix-coded alike; an empty group costs the ANS state alone, or nothing.
TEST(AcGroupWriter, SectionsReadBackUnderTheirCode) {
  auto scratch = make_worker_scratch();
  std::vector<AcGroupStreams> groups = varied_streams();
  const AcTokenCoding coding = encode_ac_tokens(groups, 1, 9, SpeedTier::Fast, *scratch, nullptr);
  const EntropyCode& ans = coding.codes[0];
  ASSERT_FALSE(ans.use_prefix_code);
  std::vector<TokenStreamView> views;
  for (const AcGroupStreams& g : groups) views.push_back(g[0].view());
  const EntropyCode prefix = derive_prefix_code(ans, views, *scratch);
  for (const EntropyCode* code : {&ans, &prefix}) {
    for (const AcGroupStreams& g : groups) {
      std::vector<Token> tokens;
      g[0].view().for_each([&](uint32_t c, uint32_t v) { tokens.emplace_back(c, v); });
      BitWriter w;
      w.write_bits(1, 0);  // no LZ77
      write_entropy_code_header(code->view(), *scratch, w);
      write_ac_group_tokens(tokens, code->view(), w);
      const uint64_t bits = w.total;
      entropy_reader::BitReader br(w.take_bytes());
      const entropy_reader::Code rc = entropy_reader::read_code(br, code->num_contexts);
      entropy_reader::TokenDecoder dec(rc, br);
      for (size_t i = 0; i < tokens.size(); ++i) {
        ASSERT_EQ(dec.read(tokens[i].context), tokens[i].value) << "token " << i;
      }
      EXPECT_TRUE(dec.final_state_ok());
      EXPECT_EQ(br.position(), bits);
    }
    BitWriter empty;
    write_ac_group_tokens({}, code->view(), empty);
    EXPECT_EQ(empty.total, code->use_prefix_code ? 0u : 32u);
    if (!code->use_prefix_code) {
      EXPECT_EQ(empty.take_bytes(), (std::vector<uint8_t>{0x00, 0x00, 0x13, 0x00}));
    }
  }
}

TEST(UsedStrategyKinds, KindsOfTheListedTransforms) {
  const std::vector<uint8_t> codes = {uint8_t(StrategyCode::Dct8x16), uint8_t(StrategyCode::Afv2),
                                      uint8_t(StrategyCode::Dct128x128), uint8_t(StrategyCode::Dct32x8)};
  const std::array<bool, 13> used = collect_used_strategy_kinds(codes);
  for (size_t k = 0; k < 13; ++k) EXPECT_EQ(used[k], k == 3 || k == 11 || k == 12) << k;
}

}  // namespace
}  // namespace trovex
