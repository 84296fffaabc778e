// Codes built here are written with the entropy writers and read back with
// the test-side decoder: every token must come back, for ANS and prefix
// codes, before and after refinement, on any number of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "entropy/builder.h"
#include "entropy/cluster.h"
#include "entropy/estimate.h"
#include "entropy/write.h"
#include "entropy_reader.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

namespace er = entropy_reader;

// Contexts of four kinds: tiny values, a two-sided spread, uniform values up
// to max_value, and a mostly-constant context with rare large values.
std::vector<Token> random_tokens(std::mt19937& rng, size_t n, uint32_t contexts, uint32_t max_value) {
  std::vector<Token> t(n);
  for (auto& tok : t) {
    tok.context = rng() % contexts;
    const uint32_t kind = tok.context % 4;
    uint32_t v;
    if (kind == 0) {
      v = rng() % 4;
    } else if (kind == 1) {
      v = uint32_t(std::abs(std::normal_distribution<double>(0, 20 + tok.context)(rng)));
    } else if (kind == 2) {
      v = uint32_t(rng() % (uint64_t(max_value) + 1));
    } else {
      v = (rng() % 8 == 0) ? uint32_t(rng() % (uint64_t(max_value) + 1)) : 7;
    }
    tok.value = std::min(v, max_value);
  }
  return t;
}

// A set of streams, the first packed (when the tokens fit), the others wide.
struct Streams {
  std::vector<std::vector<Token>> tokens;
  std::vector<AcToken> packed;
  std::vector<TokenStreamView> views;

  void finish() {
    views.clear();
    packed.clear();
    bool fits = !tokens.empty();
    if (fits) {
      for (const Token& t : tokens[0]) fits = fits && t.context <= AcToken::MAX_CONTEXT && t.value <= AcToken::MAX_VALUE;
    }
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (i == 0 && fits) {
        for (const Token& t : tokens[0]) packed.push_back(AcToken::make(t.context, t.value));
        views.emplace_back(packed.data(), packed.size());
      } else {
        views.emplace_back(tokens[i].data(), tokens[i].size());
      }
    }
  }
};

Streams make_streams(uint32_t seed, std::initializer_list<size_t> sizes, uint32_t contexts, uint32_t max_value) {
  std::mt19937 rng(seed);
  Streams s;
  for (size_t n : sizes) s.tokens.push_back(random_tokens(rng, n, contexts, max_value));
  s.finish();
  return s;
}

// LZ77 bit, header, then every stream's tokens.
BitWriter write_streams(const EntropyCode& code, const Streams& s, WorkerScratch& scratch) {
  BitWriter w;
  w.write_bits(1, 0);
  write_entropy_code_header(code.view(), scratch, w);
  for (const auto& t : s.tokens) {
    if (code.use_prefix_code) {
      for (const Token& tok : t) write_prefix_coded_token(tok.context, tok.value, code.view(), w);
    } else {
      ans_encode_tokens(t.data(), t.size(), code.view(), w);
    }
  }
  return w;
}

void expect_decodes(const EntropyCode& code, const Streams& s, WorkerScratch& scratch) {
  BitWriter w = write_streams(code, s, scratch);
  const uint64_t bits = w.total;
  er::BitReader br(w.take_bytes());
  const er::Code decoded = er::read_code(br, code.context_map.size());
  ASSERT_EQ(decoded.use_prefix, code.use_prefix_code != 0);
  for (const auto& t : s.tokens) {
    er::TokenDecoder dec(decoded, br);
    for (size_t i = 0; i < t.size(); ++i) {
      const uint32_t v = dec.read(t[i].context);
      ASSERT_EQ(v, t[i].value) << "token " << i;
    }
    ASSERT_TRUE(dec.final_state_ok());
  }
  EXPECT_EQ(br.position(), bits);
}

struct Pools {
  ThreadPool pool;
  EntropyPool handle;
  explicit Pools(size_t threads) : pool(thread_pool_new(threads)) { handle = {&pool, pool.thread_count()}; }
};

void expect_same_code(const EntropyCode& a, const EntropyCode& b) {
  EXPECT_EQ(a.context_map, b.context_map);
  EXPECT_EQ(a.configs, b.configs);
  EXPECT_EQ(a.prefix_codes, b.prefix_codes);
  EXPECT_EQ(a.ans.histograms, b.ans.histograms);
  EXPECT_EQ(a.ans.alias_map, b.ans.alias_map);
  EXPECT_EQ(a.ans.normalized_counts, b.ans.normalized_counts);
  EXPECT_EQ(a.use_prefix_code, b.use_prefix_code);
  EXPECT_EQ(a.num_contexts, b.num_contexts);
}

// The ANS variant of a code: the same clusters and configurations with ANS tables.
EntropyCode as_ans(EntropyCode code, const Streams& s, WorkerScratch& scratch) {
  if (!code.use_prefix_code) return code;
  const std::vector<TokenHistogram> h =
      histograms_under_map(s.views, code.context_map, code.configs, code.configs.size(), nullptr, scratch);
  std::vector<AnsHistogram> a;
  for (const auto& x : h) a.push_back(choose_ans_histogram(x.counts));
  code.ans = build_ans_tables(h, std::move(a));
  code.use_prefix_code = 0;
  return code;
}

// `built` refined under `mode` on each of `thread_counts` threads (the first
// one thread): the first code decodes, the others equal it.
void expect_refinement_thread_independent(const EntropyCode& built, const Streams& s, RefineMode mode,
                                          std::initializer_list<size_t> thread_counts, WorkerScratch& scratch) {
  EntropyCode ref;
  bool first = true;
  for (size_t threads : thread_counts) {
    SCOPED_TRACE(threads);
    Pools p(threads);
    EntropyCode code = built;
    refine_entropy_code(code, s.views, mode, p.handle, scratch);
    if (first) {
      ref = code;
      expect_decodes(code, s, scratch);
      first = false;
    } else {
      expect_same_code(code, ref);
    }
  }
}

// ---------------------------------------------------------------------------

struct BuildCase {
  uint32_t seed;
  uint32_t contexts;
  uint32_t max_value;
  bool select_configs;
  ClusteringOptions options;
};

TEST(EntropyRoundTrip, ClusteredCodesDecodeAsAnsAndPrefix) {
  const BuildCase cases[] = {
      {1, 2, 10, false, {1, 128}},
      {2, 10, 5000, true, {1, 128}},
      {3, 40, 1u << 20, true, {1, 16}},
      {4, 300, 200, true, {1, 128}},
      {5, 300, 70000, true, {0, 128}},  // the fixed 64-bucket merge
      {6, 37, 3, false, {0, 128}},
      {7, 12, 0xFFFFFFFFu, true, {1, 128}},
  };
  auto scratch = worker_scratch_new(false);
  Pools pool(2);
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.seed);
    const Streams s = make_streams(c.seed, {4000, 0, 1500, 3}, c.contexts, c.max_value);
    const EntropyCode code =
        build_clustered_entropy_code(s.views, c.contexts, *scratch, c.select_configs, 0.995, c.options, nullptr);
    ASSERT_EQ(code.context_map.size(), c.contexts);
    ASSERT_EQ(code.prefix_codes.size(), code.configs.size());
    expect_decodes(code, s, *scratch);
    expect_decodes(as_ans(code, s, *scratch), s, *scratch);
    uint64_t token_bits = 0;
    const EntropyCode prefix = derive_prefix_code(as_ans(code, s, *scratch), s.views, *scratch, &token_bits);
    EXPECT_EQ(token_bits, estimate_token_stream_bits(s.views, prefix.view()));
    // Counted once, the same counts give the twin and start the local
    // refinement: both as they are when each counts for itself.
    const EntropyCode ans = as_ans(code, s, *scratch);
    const CodeTokenCounts counts = count_code_tokens(ans, s.views);
    uint64_t counted_bits = 0;
    const EntropyCode twin = prefix_code_from_counts(ans, counts.per_cluster, counts.extra_bits, *scratch, &counted_bits);
    EXPECT_EQ(twin.prefix_codes, prefix.prefix_codes);
    EXPECT_EQ(counted_bits, token_bits);
    EntropyCode own = ans, given = ans;
    refine_entropy_code(own, s.views, RefineMode::Local, pool.handle, *scratch);
    refine_entropy_code(given, s.views, RefineMode::Local, pool.handle, *scratch, &counts);
    expect_same_code(given, own);
    EXPECT_EQ(prefix.context_map, code.context_map);
    EXPECT_EQ(prefix.configs, code.configs);
    EXPECT_TRUE(prefix.ans.histograms.empty());
    expect_decodes(prefix, s, *scratch);
  }
}

// The counts under a code hold a histogram for each context holding tokens
// and none for an empty one: checked against every token counted in place
// over all contexts, on a code whose contexts are mostly empty and first met
// out of their order (a packed stream and a wide one).
TEST(EntropyRoundTrip, CodeCountsHoldTheContextsWithTokens) {
  auto scratch = worker_scratch_new(false);
  Pools pool(2);
  constexpr uint32_t CONTEXTS = 600;
  Streams s = make_streams(21, {2500, 700}, 40, 3000);
  for (auto& stream : s.tokens) {
    for (Token& t : stream) t.context = (39 - t.context) * 13 + 5;  // every 13th of 5 .. 512
  }
  s.finish();
  ClusteringOptions options;
  options.enabled = 1;
  options.max_clusters = 8;
  const EntropyCode code = as_ans(
      build_clustered_entropy_code(s.views, CONTEXTS, *scratch, true, 0.995, options, nullptr), s, *scratch);
  ASSERT_GT(code.configs.size(), 1u);
  std::vector<TokenHistogram> dense(CONTEXTS), clusters(code.configs.size());
  uint64_t extra = 0;
  for (const auto& stream : s.tokens) {
    for (const Token& t : stream) {
      const size_t k = code.context_map[t.context];
      const HybridUintToken h = hybrid_uint_encode(code.configs[k], t.value);
      for (TokenHistogram* d : {&dense[t.context], &clusters[k]}) {
        d->counts[h.token] += 1;
        d->total += 1;
      }
      extra += h.nbits;
    }
  }
  const CodeTokenCounts counts = count_code_tokens(code, s.views);
  EXPECT_EQ(counts.num_contexts, CONTEXTS);
  EXPECT_EQ(counts.extra_bits, extra);
  ASSERT_EQ(counts.per_used.size(), counts.used.size());
  std::vector<uint8_t> seen(CONTEXTS, 0);
  for (size_t i = 0; i < counts.used.size(); ++i) {
    const uint32_t c = counts.used[i];
    ASSERT_LT(c, CONTEXTS);
    EXPECT_EQ(seen[c], 0) << c;
    seen[c] = 1;
    EXPECT_EQ(counts.per_used[i].counts, dense[c].counts) << c;
    EXPECT_EQ(counts.per_used[i].total, dense[c].total) << c;
  }
  for (uint32_t c = 0; c < CONTEXTS; ++c) EXPECT_EQ(seen[c], dense[c].total != 0 ? 1 : 0) << c;
  ASSERT_EQ(counts.per_cluster.size(), clusters.size());
  for (size_t k = 0; k < clusters.size(); ++k) EXPECT_EQ(counts.per_cluster[k].counts, clusters[k].counts) << k;
  // The local refinement reads these counts: started from them or counting
  // for itself, the same code, and it still decodes.
  EntropyCode own = code, given = code;
  refine_entropy_code(own, s.views, RefineMode::Local, pool.handle, *scratch);
  refine_entropy_code(given, s.views, RefineMode::Local, pool.handle, *scratch, &counts);
  expect_same_code(given, own);
  expect_decodes(given, s, *scratch);
}

TEST(EntropyRoundTrip, QuickPrefixCodeAndBestCode) {
  auto scratch = worker_scratch_new(false);
  for (uint32_t seed : {11u, 12u}) {
    const Streams s = make_streams(seed, {seed == 11 ? size_t(3000) : size_t(40)}, 10, seed == 11 ? 100000 : 5);
    const std::vector<Token>& t = s.tokens[0];
    const EntropyCode code = build_entropy_code(t.data(), t.size(), 10, *scratch);
    EXPECT_TRUE(code.use_prefix_code);
    EXPECT_TRUE(std::all_of(code.configs.begin(), code.configs.end(), [](HybridUintConfig c) { return c.is_default(); }));
    expect_decodes(code, s, *scratch);

    BitWriter best = encode_tokens_best_code(t.data(), t.size(), *scratch);
    const uint64_t bits = best.total;
    er::BitReader br(best.take_bytes());
    const er::Code decoded = er::read_code(br, 10);
    er::TokenDecoder dec(decoded, br);
    for (const Token& tok : t) ASSERT_EQ(dec.read(tok.context), tok.value);
    EXPECT_TRUE(dec.final_state_ok());
    EXPECT_EQ(br.position(), bits);
  }
  EXPECT_THROW(
      {
        const Token bad(10, 1);
        build_entropy_code(&bad, 1, 10, *scratch);
      },
      InternalError);
}

TEST(EntropyRoundTrip, EmptyInputs) {
  auto scratch = worker_scratch_new(false);
  Streams none;
  none.tokens.resize(1);
  none.finish();
  const EntropyCode ans = build_clustered_entropy_code(none.views, 3, *scratch, true, 0.995, {1, 128}, nullptr);
  EXPECT_FALSE(ans.use_prefix_code);  // one empty cluster: ANS 3 bits against a prefix estimate of 8
  EXPECT_EQ(ans.configs.size(), 1u);
  expect_decodes(ans, none, *scratch);
  const EntropyCode zero = build_clustered_entropy_code({}, 0, *scratch, true, 0.995, {1, 128}, nullptr);
  EXPECT_TRUE(zero.use_prefix_code);
  EXPECT_TRUE(zero.configs.empty());
  const EntropyCode fixed = build_clustered_entropy_code(none.views, 5, *scratch, false, 0.995, {0, 128}, nullptr);
  EXPECT_EQ(fixed.configs.size(), 1u);
  EXPECT_EQ(fixed.context_map, std::vector<uint8_t>(5, 0));
}

TEST(EntropyRoundTrip, FixedMergeBuckets) {
  auto scratch = worker_scratch_new(false);
  Streams s;
  s.tokens.resize(1);
  for (uint32_t ctx : {0u, 1u, 7u, 8u, 36u, 37u, 494u, 100u}) {
    for (uint32_t i = 0; i < 50; ++i) s.tokens[0].emplace_back(ctx, (i * 7 + ctx) % 30);
  }
  s.finish();
  const EntropyCode code = build_clustered_entropy_code(s.views, 495, *scratch, false, 0.995, {0, 128}, nullptr);
  const auto& m = code.context_map;
  EXPECT_EQ(m[0], m[1]);  // bucket 0
  EXPECT_EQ(m[7], m[8]);  // bucket 6
  EXPECT_NE(m[1], m[7]);
  EXPECT_NE(m[36], m[37]);   // buckets 31 and 32
  EXPECT_NE(m[37], m[494]);  // bucket 63
  EXPECT_EQ(code.configs.size(), 6u);  // buckets 0, 6, 31, 32, 36 (context 100), 63
  EXPECT_EQ(m[2], 0);  // an empty bucket maps to cluster 0
  expect_decodes(as_ans(code, s, *scratch), s, *scratch);
}

TEST(EntropyRoundTrip, BuildersGiveTheSameCodeOnAnyThreadCount) {
  // 140000 tokens: chunked counting and sampling on two or more threads.
  const Streams s = make_streams(21, {90000, 50000, 10}, 64, 1u << 16);
  auto scratch = worker_scratch_new(false);
  for (bool enabled : {true, false}) {
    const EntropyCode ref =
        build_clustered_entropy_code(s.views, 64, *scratch, true, 0.995, {uint8_t(enabled), 128}, nullptr);
    const uint64_t ref_bits = write_streams(ref, s, *scratch).total;
    for (size_t threads : {1, 2, 16}) {
      Pools p(threads);
      const EntropyCode code =
          build_clustered_entropy_code(s.views, 64, *scratch, true, 0.995, {uint8_t(enabled), 128}, &p.handle);
      expect_same_code(code, ref);
      EXPECT_EQ(write_streams(code, s, *scratch).total, ref_bits) << threads;
    }
  }
}

TEST(EntropyRoundTrip, OversizedFlatCountsFallBackToSequentialCounting) {
  // 20000 contexts, each with a value of token 123 or more: the flat count
  // arrays would exceed 8 MiB, so the pool counts token by token.
  Streams s;
  s.tokens.resize(1);
  std::mt19937 rng(71);
  for (uint32_t i = 0; i < 140000; ++i) {
    const uint32_t ctx = i % 20000;
    s.tokens[0].emplace_back(ctx, i < 20000 ? (1u << 30) + i : uint32_t(rng() % 50));
  }
  s.finish();
  auto scratch = worker_scratch_new(false);
  const EntropyCode ref = build_clustered_entropy_code(s.views, 20000, *scratch, false, 0.995, {0, 128}, nullptr);
  Pools p(2);
  expect_same_code(build_clustered_entropy_code(s.views, 20000, *scratch, false, 0.995, {0, 128}, &p.handle), ref);
}

TEST(EntropyRefinement, EveryModeDecodesAndNeverGrows) {
  auto scratch = worker_scratch_new(false);
  const Streams s = make_streams(31, {6000, 2500}, 24, 3000);
  const EntropyCode built =
      as_ans(build_clustered_entropy_code(s.views, 24, *scratch, true, 0.995, {1, 128}, nullptr), s, *scratch);
  const uint64_t before = exact_code_bits(s.views, 24, built.view(), built.view(), nullptr, *scratch).first;
  for (RefineMode mode : {RefineMode::Local, RefineMode::Rebuild, RefineMode::Thorough, RefineMode::ThoroughConfigs}) {
    SCOPED_TRACE(int(mode));
    EntropyCode ref;
    for (size_t threads : {1, 2, 16}) {
      Pools p(threads);
      EntropyCode code = built;
      refine_entropy_code(code, s.views, mode, p.handle, *scratch);
      ASSERT_FALSE(code.use_prefix_code);
      const uint64_t after = exact_code_bits(s.views, 24, code.view(), code.view(), nullptr, *scratch).first;
      EXPECT_LE(after, before);
      EXPECT_EQ(after, write_streams(code, s, *scratch).total - 1);
      expect_decodes(code, s, *scratch);
      if (threads == 1) {
        ref = code;
      } else {
        expect_same_code(code, ref);
      }
    }
  }
}

// A code's tables hold the exact token counts under its own context map and
// configurations, for clusters whose configuration was chosen and for those
// left at the default alike: as built, and as the recluster step rebuilds it.
void expect_tables_count_the_tokens(const EntropyCode& code, const Streams& s, WorkerScratch& scratch) {
  const std::vector<TokenHistogram> h =
      histograms_under_map(s.views, code.context_map, code.configs, code.configs.size(), nullptr, scratch);
  std::vector<HuffmanNode> nodes;
  EXPECT_EQ(code.prefix_codes, build_prefix_codes(h, nodes));
  ASSERT_EQ(code.ans.normalized_counts.size(), h.size() * ALPHABET_SIZE);
  for (size_t k = 0; k < h.size(); ++k) {
    std::vector<uint16_t> q(ALPHABET_SIZE);
    normalize_histogram(h[k].counts, q);
    EXPECT_TRUE(std::equal(q.begin(), q.end(), code.ans.normalized_counts.begin() + ptrdiff_t(k * ALPHABET_SIZE)))
        << "cluster " << k;
  }
}

TEST(EntropyRefinement, TablesCountTheTokensUnderChosenAndDefaultConfigs) {
  auto scratch = worker_scratch_new(false);
  // Contexts 0..11 hold values below 4, which the default serves; contexts
  // 12..23 mostly the value 21 of 16..31, whose low bits the default would
  // send as extra bits.
  std::mt19937 rng(53);
  Streams s;
  for (size_t n : {30000, 20000}) {
    std::vector<Token> t(n);
    for (Token& tok : t) {
      tok.context = rng() % 24;
      tok.value = tok.context < 12 ? rng() % 4 : (rng() % 10 != 0 ? 21 : 16 + rng() % 16);
    }
    s.tokens.push_back(std::move(t));
  }
  s.finish();
  for (size_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    Pools p(threads);
    const EntropyCode built =
        as_ans(build_clustered_entropy_code(s.views, 24, *scratch, true, 0.995, {1, 128}, &p.handle), s, *scratch);
    ASSERT_TRUE(std::any_of(built.configs.begin(), built.configs.end(), [](auto c) { return c.is_default(); }));
    ASSERT_TRUE(std::any_of(built.configs.begin(), built.configs.end(), [](auto c) { return !c.is_default(); }));
    expect_tables_count_the_tokens(built, s, *scratch);
    // From a code of default configurations only, the recluster step must
    // choose some and recount their clusters.
    EntropyCode code =
        as_ans(build_clustered_entropy_code(s.views, 24, *scratch, false, 0.995, {0, 128}, nullptr), s, *scratch);
    refine_entropy_code(code, s.views, RefineMode::Rebuild, p.handle, *scratch);
    ASSERT_TRUE(std::any_of(code.configs.begin(), code.configs.end(), [](auto c) { return !c.is_default(); }));
    expect_tables_count_the_tokens(code, s, *scratch);
  }
}

// The thorough refinement's one step and rebuild run side by side on two or
// more threads, the rebuilt code tried against what the one step left. From
// codes with contexts moved to a wrong cluster (which the one step repairs),
// every thread count must end with the one-thread code.
TEST(EntropyRefinement, ThoroughRefinementOfDisturbedCodesIsThreadIndependent) {
  struct Case {
    uint32_t seed;
    uint32_t contexts;
    uint32_t moved_every;  // every this many contexts goes to the next cluster
  };
  const Case cases[] = {{61, 24, 5}, {62, 40, 3}, {63, 16, 7}};
  auto scratch = worker_scratch_new(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const Streams s = make_streams(c.seed, {4000, 3000}, c.contexts, 2000);
    EntropyCode built =
        as_ans(build_clustered_entropy_code(s.views, c.contexts, *scratch, true, 0.995, {1, 128}, nullptr), s,
               *scratch);
    const size_t clusters = built.configs.size();
    ASSERT_GE(clusters, 2u);
    for (uint32_t ctx = 0; ctx < c.contexts; ctx += c.moved_every) {
      const uint8_t to = uint8_t((built.context_map[ctx] + 1) % clusters);
      if (built.configs[to] == built.configs[built.context_map[ctx]]) built.context_map[ctx] = to;
    }
    built.use_prefix_code = 1;
    built = as_ans(std::move(built), s, *scratch);
    expect_refinement_thread_independent(built, s, RefineMode::Thorough, {1, 2, 4}, *scratch);
  }
}

TEST(EntropyRefinement, LargeStreamsAreThreadIndependent) {
  auto scratch = worker_scratch_new(false);
  const Streams s = make_streams(41, {80000, 60000}, 40, 1u << 18);
  const EntropyCode built =
      as_ans(build_clustered_entropy_code(s.views, 40, *scratch, false, 0.995, {0, 128}, nullptr), s, *scratch);
  expect_refinement_thread_independent(built, s, RefineMode::ThoroughConfigs, {1, 2, 16}, *scratch);
}

TEST(EntropyRefinement, OneClusterLocalChangesOnlyUnusedEntries) {
  auto scratch = worker_scratch_new(false);
  Streams s;
  s.tokens = {{Token(0, 3), Token(2, 4), Token(0, 5)}};
  s.finish();
  EntropyCode code =
      as_ans(build_clustered_entropy_code(s.views, 3, *scratch, false, 0.995, {1, 128}, nullptr), s, *scratch);
  ASSERT_EQ(code.configs.size(), 1u);
  const EntropyCode before = code;
  Pools p(2);
  refine_entropy_code(code, s.views, RefineMode::Local, p.handle, *scratch);
  EXPECT_EQ(code.configs, before.configs);
  EXPECT_EQ(code.ans.histograms, before.ans.histograms);
  expect_decodes(code, s, *scratch);
}

TEST(ClosingRefinements, FilledContextMap) {
  const std::vector<uint8_t> map{3, 1, 2, 0};
  const std::vector<uint8_t> used{0, 1, 0, 1};
  EXPECT_EQ(filled_context_map(map, used), (std::vector<uint8_t>{0, 1, 1, 0}));

  // Adopted only when cheaper and when every cluster stays named: here the
  // proposal drops clusters 2 and 3, which a decoder would reject.
  auto scratch = worker_scratch_new(false);
  Streams s;
  s.tokens = {{Token(1, 3), Token(3, 9), Token(1, 4)}};
  s.finish();
  EntropyCode code;
  code.context_map = map;
  code.configs.assign(4, DEFAULT_HYBRID_CONFIG);
  EXPECT_FALSE(fill_unused_context_map_entries(code, s.views, *scratch));
  EXPECT_EQ(code.context_map, map);

  // 200 contexts in two runs of clusters, with scattered unused contexts
  // that break the runs: filling them makes the map cheaper.
  Streams t;
  t.tokens.resize(1);
  std::vector<uint8_t> runs(200);
  for (uint32_t c = 0; c < 200; ++c) {
    runs[c] = c < 100 ? 0 : 1;
    if (c % 9 == 4) {
      runs[c] = uint8_t(c % 2);  // unused, noisy
      continue;
    }
    for (uint32_t i = 0; i < 3; ++i) t.tokens[0].emplace_back(c, (c < 100 ? 1 : 20) + i);
  }
  t.finish();
  EntropyCode code2 = as_ans(build_clustered_entropy_code(t.views, 200, *scratch, false, 0.995, {1, 128}, nullptr), t,
                             *scratch);
  code2.context_map = runs;
  code2 = as_ans(std::move(code2), t, *scratch);
  EXPECT_TRUE(fill_unused_context_map_entries(code2, t.views, *scratch));
  for (uint32_t c = 0; c < 200; ++c) EXPECT_EQ(code2.context_map[c], c < 100 ? 0 : 1) << c;
  expect_decodes(code2, t, *scratch);
  EXPECT_FALSE(fill_unused_context_map_entries(code2, t.views, *scratch));

  // Every refinement ends with the fill, from the contexts its own counts
  // found used: what is left is a map the fill cannot improve.
  EntropyCode noisy = code2;
  noisy.context_map = runs;
  noisy = as_ans(std::move(noisy), t, *scratch);
  Pools p(2);
  for (RefineMode mode : {RefineMode::Local, RefineMode::Rebuild, RefineMode::Thorough, RefineMode::ThoroughConfigs}) {
    SCOPED_TRACE(static_cast<int>(mode));
    EntropyCode refined = noisy;
    refine_entropy_code(refined, t.views, mode, p.handle, *scratch);
    EXPECT_FALSE(fill_unused_context_map_entries(refined, t.views, *scratch));
    expect_decodes(refined, t, *scratch);
  }
}

TEST(ClosingRefinements, ConfigRefinementsKeepTheCodeDecodable) {
  auto scratch = worker_scratch_new(false);
  const Streams s = make_streams(51, {5000, 3000}, 8, 1u << 24);
  EntropyCode code =
      as_ans(build_clustered_entropy_code(s.views, 8, *scratch, false, 0.995, {1, 128}, nullptr), s, *scratch);
  const uint64_t before = exact_code_bits(s.views, 8, code.view(), code.view(), nullptr, *scratch).first;
  Pools p(4);
  const bool a = refine_hybrid_configs_sampled(code, s.views, &p.handle, *scratch);
  const bool b = refine_hybrid_configs_parallel(code, s.views, &p.handle, *scratch);
  const uint64_t after = exact_code_bits(s.views, 8, code.view(), code.view(), nullptr, *scratch).first;
  if (a || b) {
    EXPECT_LT(after, before);
  } else {
    EXPECT_EQ(after, before);
  }
  expect_decodes(code, s, *scratch);
}

// ---------------------------------------------------------------------------
// Tree writers

TEST(TreeWriters, LzParametersAndDataHeader) {
  auto scratch = worker_scratch_new(false);
  std::mt19937 rng(61);
  std::vector<Token> tree;
  for (int i = 0; i < 60; ++i) tree.emplace_back(rng() % 6, rng() % 40);
  // The data code covers 4 stream contexts and the LZ77 distance context.
  Streams data = make_streams(62, {800}, 4, 300);
  const EntropyCode data_code =
      as_ans(build_clustered_entropy_code(data.views, 5, *scratch, true, 0.995, {1, 128}, nullptr), data, *scratch);
  for (uint32_t min_symbol : {224u, 8u, 8u + 32767u}) {
    BitWriter w;
    build_and_write_entropy_code(tree.data(), tree.size(), data_code.view(), min_symbol, *scratch, w);
    ans_encode_tokens(data.tokens[0].data(), data.tokens[0].size(), data_code.view(), w);
    const uint64_t bits = w.total;
    er::BitReader br(w.take_bytes());
    const er::Code tree_code = er::read_code(br, 6);
    er::TokenDecoder td(tree_code, br);
    for (const Token& t : tree) ASSERT_EQ(td.read(t.context), t.value);
    er::BitReader data_reader = br;
    const uint64_t at = br.position();
    EXPECT_EQ(br.read(1), 1u);
    EXPECT_EQ(br.read(2), 3u);  // selector 3 even for 224
    EXPECT_EQ(br.read(15), min_symbol - 8);
    EXPECT_EQ(br.read(2), 0u);
    EXPECT_EQ(br.read(4), 4u);
    EXPECT_EQ(br.read(6), 0u);
    EXPECT_EQ(br.position() - at, 30u);
    // The data header follows; with min_symbol 224 no token is a copy, so
    // the data tokens decode as well.
    const er::Code dc = er::read_code(data_reader, 4);
    EXPECT_TRUE(dc.lz77.enabled);
    EXPECT_EQ(dc.lz77.min_symbol, min_symbol);
    EXPECT_EQ(dc.context_map.size(), 5u);
    if (min_symbol == 224) {
      er::TokenDecoder dd(dc, data_reader);
      for (const Token& t : data.tokens[0]) ASSERT_EQ(dd.read(t.context), t.value);
      EXPECT_TRUE(dd.final_state_ok());
      EXPECT_EQ(data_reader.position(), bits);
    }
  }
  EXPECT_THROW(
      {
        BitWriter w;
        build_and_write_entropy_code(tree.data(), tree.size(), data_code.view(), 7, *scratch, w);
      },
      InternalError);
}

TEST(TreeWriters, GlobalTreeSection) {
  auto scratch = worker_scratch_new(false);
  std::vector<Token> tree{Token(0, 1), Token(1, 0), Token(2, 17), Token(5, 3), Token(0, 1)};
  BitWriter w;
  write_global_tree_section(tree.data(), tree.size(), *scratch, w);
  const uint64_t bits = w.total;
  er::BitReader br(w.take_bytes());
  EXPECT_EQ(br.read(1), 1u);
  const er::Code c = er::read_code(br, 6);
  er::TokenDecoder d(c, br);
  for (const Token& t : tree) ASSERT_EQ(d.read(t.context), t.value);
  EXPECT_EQ(br.position(), bits);
}

}  // namespace
}  // namespace trovex
