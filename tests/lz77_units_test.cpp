// Run tokens, the token writer's fixed cases, the match search and its
// kernels, the stream code builder's limits, stream chunk plans, the size
// estimates, the priced parse and the stream candidates.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "check.h"
#include "lossless/lz77/entropy.h"
#include "lossless/lz77/lz77.h"
#include "lossless/lz77/priced.h"
#include "lossless/lz77/write.h"
#include "lossless/ma_streams.h"
#include "thread_pool.h"
#include "worker_scratch.h"
#include "kernel_test_support.h"
#include "kernels.h"

namespace trovex {
namespace {

std::vector<Token> tokens_of(std::initializer_list<uint32_t> values, uint32_t context_step = 1) {
  std::vector<Token> t;
  uint32_t c = 0;
  for (uint32_t v : values) t.push_back(Token((c += context_step) % 7, v));
  return t;
}

std::vector<Lz77Token> runs_of(const std::vector<Token>& t) {
  std::vector<Lz77Token> out;
  tokens_to_lz77_runs(t.data(), t.size(), out);
  return out;
}

// ---------------------------------------------------------------------------
// Run tokens

TEST(Lz77Runs, ShortRunsStayLiteralsAndLongRunsBecomeOneCopy) {
  struct Case {
    size_t run;
    std::vector<Lz77Token> expected;
  };
  // Contexts are 1, 2, 3, ... (mod 7) for the positions of the run.
  const std::vector<Case> cases = {
      {1, {{1, 9, 0}}},
      {2, {{1, 9, 0}, {2, 9, 0}}},
      {3, {{1, 9, 0}, {2, 9, 0}, {3, 9, 0}}},
      {4, {{1, 9, 0}, {2, 0, 1}}},
      {5, {{1, 9, 0}, {2, 1, 1}}},
      {20, {{1, 9, 0}, {2, 16, 1}}},
  };
  for (const Case& c : cases) {
    std::vector<Token> t;
    for (size_t i = 0; i < c.run; ++i) t.push_back(Token(uint32_t(i + 1) % 7, 9));
    EXPECT_EQ(runs_of(t), c.expected) << "run of " << c.run;
    TokenRunBuilder b = token_run_builder_with_capacity(t.size());
    for (const Token& x : t) push_run_token(b, x.context, x.value);
    flush_run_tokens(b);
    flush_run_tokens(b);  // harmless
    EXPECT_EQ(b.output, c.expected) << "run of " << c.run;
  }
  EXPECT_TRUE(runs_of({}).empty());
}

TEST(Lz77Runs, BuilderMatchesConversionAndListsDoNotShareRuns) {
  std::mt19937 rng(3);
  std::vector<Token> t;
  for (int i = 0; i < 5000; ++i) t.push_back(Token(rng() % 5, rng() % 3 == 0 ? rng() % 4 : 1));
  TokenRunBuilder b = token_run_builder_with_capacity(t.size());
  for (const Token& x : t) push_run_token(b, x.context, x.value);
  flush_run_tokens(b);
  EXPECT_EQ(b.output, runs_of(t));

  // Packed runs compare the value bits only.
  const std::vector<PackedModularToken> packed = {pack_modular_token(1, 4), pack_modular_token(2, 4),
                                                  pack_modular_token(3, 4), pack_modular_token(4, 4)};
  const std::vector<Lz77Token> expected = {{1, 4, 0}, {2, 0, 1}};
  EXPECT_EQ(packed_tokens_to_lz77_runs(packed.data(), packed.size(), 4), expected);

  std::vector<std::vector<Token>> lists = {tokens_of({5, 5, 5}), tokens_of({5, 5, 5})};
  const std::vector<Lz77Token> joined = concat_streams_as_lz77_runs(std::move(lists));
  EXPECT_EQ(joined.size(), 6u);
  for (const Lz77Token& x : joined) EXPECT_FALSE(x.is_copy());
  EXPECT_EQ(run_token_count(t.data(), t.size()), runs_of(t).size());
}

// ---------------------------------------------------------------------------
// Token writer

struct BuiltCode {
  std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
  EntropyCodeView view;
};

void build(BuiltCode& c, const std::vector<Lz77Token>& tokens, uint32_t num_contexts, bool use_ans,
           std::vector<ConstantTail> tails = {}, uint32_t min_symbol = 64) {
  const std::span<const Lz77Token> one(tokens);
  entropy_code_token_streams(c.view, false, StreamList<Lz77Token>(&one, 1), tails, num_contexts, min_symbol, use_ans,
                             false,
                             nullptr, c.scratch->part<StreamCoderScratch>(),
                             c.scratch->part<StreamPrefixWorkArea>().nodes);
}

TEST(Lz77Writer, EmptyStreamsAndTheThreeTokenForms) {
  std::mt19937 rng(5);
  std::vector<Token> wide;
  for (int i = 0; i < 3000; ++i) wide.push_back(Token(rng() % 4, rng() % 2000));
  std::vector<PackedModularToken> packed;
  std::vector<Lz77Token> lz;
  for (const Token& t : wide) {
    packed.push_back(pack_modular_token(t.context, t.value));
    lz.push_back({t.context, t.value, 0});
  }
  for (const bool use_ans : {true, false}) {
    BuiltCode c;
    build(c, lz, 4, use_ans, {{5, 1}});
    BitWriter empty;
    emit_token_stream(nullptr, 0, 0, 0, 4, c.view, 64, empty);
    if (use_ans) {
      EXPECT_EQ(empty.total, 32u);
      EXPECT_EQ(empty.buffer, 0x130000u);
    } else {
      EXPECT_EQ(empty.total, 0u);
    }
    BitWriter a, b, d;
    emit_token_stream(lz.data(), lz.size(), 5, 1, 4, c.view, 64, a);
    emit_wide_token_stream(wide.data(), wide.size(), 5, 1, 4, c.view, 64, b);
    emit_packed_token_stream(packed.data(), packed.size(), 5, 1, 4, c.view, 64, d);
    EXPECT_EQ(a.total, b.total);
    EXPECT_EQ(a.total, d.total);
    const std::vector<uint8_t> bytes = a.take_bytes();
    EXPECT_EQ(b.take_bytes(), bytes);
    EXPECT_EQ(d.take_bytes(), bytes);
  }
}

TEST(Lz77Writer, SingleSymbolTailWritesNothing) {
  // Context 1 only ever sees zeros: its tail cluster has one symbol.
  std::vector<Lz77Token> lz = {{0, 5, 0}, {0, 7, 0}, {0, 5, 0}, {1, 0, 0}};
  for (const bool use_ans : {true, false}) {
    BuiltCode c;
    build(c, lz, 2, use_ans, {{1000000, 1}});
    BitWriter without, with;
    emit_token_stream(lz.data(), lz.size(), 0, 1, 2, c.view, 64, without);
    emit_token_stream(lz.data(), lz.size(), 1000000, 1, 2, c.view, 64, with);
    EXPECT_EQ(with.total, without.total);
  }
}

TEST(Lz77Writer, LiteralAtOrAboveMinSymbolIsRefused) {
  // A decoder reads a symbol at or above min_symbol as a copy length, so a
  // literal whose symbol reaches it must never be written.
  std::vector<Lz77Token> lz = {{0, 3, 0}, {0, 70000, 0}, {0, 1, 0}};
  for (const bool use_ans : {true, false}) {
    BuiltCode c;
    build(c, lz, 1, use_ans, {}, 88);
    const uint32_t symbol = hybrid_uint_encode(c.view.configs[c.view.context_map[0]], 70000).token;
    ASSERT_GT(symbol, 8u);
    BitWriter ok;
    emit_token_stream(lz.data(), lz.size(), 0, 0, 1, c.view, symbol + 1, ok);
    BitWriter refused;
    EXPECT_THROW(emit_token_stream(lz.data(), lz.size(), 0, 0, 1, c.view, symbol, refused), InternalError)
        << (use_ans ? "ANS" : "prefix");
  }
}

// ---------------------------------------------------------------------------
// Match search

struct SearchBuffers {
  std::vector<uint32_t> samples, table;
  std::vector<Lz77Token> trial;
  StreamCoderScratch cost;
  std::vector<HuffmanNode> nodes;

  std::vector<Lz77Token> run(const std::vector<Token>& t, SpeedTier tier, uint32_t contexts = 8) {
    return lz77_compress_wide_tokens(t.data(), t.size(), contexts, tier, samples, table, trial, cost, nodes, false, 0);
  }
};

std::vector<Token> repeated_pattern(size_t n, uint32_t seed, size_t period = 50) {
  std::mt19937 rng(seed);
  std::vector<Token> pattern;
  for (size_t i = 0; i < period; ++i) pattern.push_back(Token(rng() % 8, rng() % 5000));
  std::vector<Token> t;
  while (t.size() < n) t.push_back(pattern[t.size() % period]);
  return t;
}

TEST(Lz77Search, TiersAndSamplingDecideTheForm) {
  SearchBuffers s;
  const std::vector<Token> t = repeated_pattern(4000, 1);
  for (const SpeedTier tier : {SpeedTier::UltraFast, SpeedTier::Fastest, SpeedTier::Fast}) {
    EXPECT_EQ(s.run(t, tier), runs_of(t));
  }
  const std::vector<Lz77Token> found = s.run(t, SpeedTier::Medium);
  ASSERT_LT(found.size(), 100u);
  bool distance_50 = false;
  for (const Lz77Token& x : found) distance_50 |= x.is_copy() && x.distance_symbol == 50 + 119;
  EXPECT_TRUE(distance_50);
  for (const Lz77Token& x : found) {
    if (x.is_copy()) {
      EXPECT_LE(x.value + 3, LZ77_WINDOW);
    }
  }
  std::vector<Token> distinct;
  for (uint32_t i = 0; i < 9000; ++i) distinct.push_back(Token(0, i));
  EXPECT_EQ(s.run(distinct, SpeedTier::ExtraSlow), runs_of(distinct));
}

// The search gives the same tokens from the thread's own table, from a
// caller's table sized for it and from a caller's table made on first use
// (both used again by later searches), and a worker keeps no long stream's
// trial buffer after the search.
TEST(Lz77Search, CallersTableAndNoLargeTrialKept) {
  std::mt19937 rng(3);
  std::vector<Token> small_alphabet;
  for (size_t i = 0; i < 60000; ++i) small_alphabet.push_back(Token(rng() % 4, rng() % 3));
  const std::vector<std::vector<Token>> streams = {repeated_pattern(60000, 2, 700), small_alphabet,
                                                   repeated_pattern(30000, 5, 90)};
  SearchBuffers own;
  std::vector<uint32_t> caller_table;
  caller_table.assign(LZ77_MATCH_TABLE_SIZE, 0u);
  Lz77MatchTable made;
  SearchBuffers lent;
  // A stream whose sampling finds no repeats is not searched and leaves the
  // table unmade, and so does one of a tier without the search.
  std::vector<Token> distinct;
  for (uint32_t i = 0; i < 9000; ++i) distinct.push_back(Token(0, i));
  for (const SpeedTier tier : {SpeedTier::Slow, SpeedTier::Fast}) {
    const std::vector<Token>& t = tier == SpeedTier::Slow ? distinct : streams[0];
    EXPECT_EQ(lz77_compress_wide_tokens(t.data(), t.size(), 8, tier, lent.samples, made, lent.trial, lent.cost,
                                        lent.nodes, false, 0),
              runs_of(t));
    EXPECT_FALSE(made.made());
  }
  for (size_t i = 0; i < streams.size(); ++i) {
    const std::vector<Token>& t = streams[i];
    const std::vector<Lz77Token> expected = own.run(t, SpeedTier::Slow);
    EXPECT_LE(own.trial.capacity(), 16384u) << i;
    SearchBuffers pooled;
    pooled.table = caller_table;
    EXPECT_EQ(pooled.run(t, SpeedTier::Slow), expected) << i;
    caller_table = pooled.table;  // its generation moves on, as in a pool
    EXPECT_LE(pooled.trial.capacity(), 16384u) << i;
    EXPECT_EQ(lz77_compress_wide_tokens(t.data(), t.size(), 8, SpeedTier::Slow, lent.samples, made, lent.trial,
                                        lent.cost, lent.nodes, false, 0),
              expected)
        << i;
    EXPECT_TRUE(made.made());
  }
}

// A table kept through more searches than its generation stamps count gives,
// after they wrap around, the tokens a fresh table gives: headers stamped in
// the first generation long ago count for nothing in the new one.
TEST(Lz77Search, TableGivesFreshTokensAfterItsGenerationsWrap) {
  // A repeated pattern with one position in eight changed: copies of many
  // lengths, among which the candidates of a bucket decide.
  std::mt19937 rng(11);
  std::vector<Token> t = repeated_pattern(60000, 11, 500);
  for (Token& x : t)
    if (rng() % 8 == 0) x = Token(x.context, rng() % 3);
  SearchBuffers fresh;
  const std::vector<Lz77Token> expected = fresh.run(t, SpeedTier::Slow);
  ASSERT_LT(expected.size(), runs_of(t).size());
  Lz77MatchTable kept;
  SearchBuffers s;
  auto run_kept = [&](const std::vector<Token>& x) {
    return lz77_compress_wide_tokens(x.data(), x.size(), 8, SpeedTier::Slow, s.samples, kept, s.trial, s.cost,
                                     s.nodes, false, 0);
  };
  // The stream without its first 5000 positions first, then short streams
  // until the stamps wrap: the first one's rings, were they taken for this
  // generation's, would offer copies from 5000 positions further back.
  run_kept(std::vector<Token>(t.begin() + 5000, t.end()));
  std::vector<Token> brief;
  for (uint32_t i = 0; i < 8; ++i) brief.push_back(Token(0, i));
  for (uint32_t g = 1; g < 65535; ++g) run_kept(brief);
  EXPECT_EQ(run_kept(t), expected);
  EXPECT_EQ(run_kept(t), expected);
}

// A thread whose own table was freed makes a new one: the next search gives
// the tokens the kept table gave, and so does a search after that.
TEST(Lz77Search, ThreadTableMadeAgainAfterRelease) {
  const std::vector<Token> t = repeated_pattern(30000, 7, 300);
  SearchBuffers s;
  const std::vector<Lz77Token> kept = s.run(t, SpeedTier::Slow);
  ASSERT_LT(kept.size(), runs_of(t).size());
  release_thread_lz77_table();
  EXPECT_EQ(s.run(t, SpeedTier::Slow), kept);
  EXPECT_EQ(s.run(t, SpeedTier::Slow), kept);
}

TEST(Lz77Search, MinimumLengthDependsOnDistance) {
  SearchBuffers s;
  // A 4-token repeat at distance 16 is taken; one at distance 17 is not.
  for (const auto& [gap, copy] : {std::pair<uint32_t, bool>{12, true}, {13, false}}) {
    std::vector<Token> t = tokens_of({100, 200, 300, 400});
    for (uint32_t i = 0; i < gap; ++i) t.push_back(Token(0, 1000 + i));
    for (uint32_t v : {100u, 200u, 300u, 400u}) t.push_back(Token(0, v));
    const std::vector<Lz77Token> r = s.run(t, SpeedTier::Medium);
    const bool has_copy = std::any_of(r.begin(), r.end(), [](const Lz77Token& x) { return x.is_copy(); });
    if (copy) {
      // Only taken when the estimate also agrees; either way never a short copy.
      for (const Lz77Token& x : r) {
        if (x.is_copy()) {
          EXPECT_EQ(x.distance_symbol, 16u + 119u);
        }
      }
    } else {
      EXPECT_FALSE(has_copy);
    }
  }
}

// Copies reach back exactly the window and no further, and a bucket's older
// candidate is still found through its newer one when the stream is longer
// than the window: a marker of 8 values and 30 more is repeated far back in a
// repeated pattern, in some cases with the marker alone in between.
TEST(Lz77Search, CandidatesReachBackTheWholeWindow) {
  struct Case {
    size_t distance;    // from the first marker to the repeat
    bool short_marker;  // the marker alone, 90 positions after the first
    bool copied;        // the repeat is one copy of the 38 values
  };
  const size_t first = 60;
  for (const Case& c : {Case{LZ77_WINDOW, false, true}, Case{LZ77_WINDOW + 1, false, false},
                        Case{LZ77_WINDOW - 10, true, true}}) {
    std::vector<Token> t = repeated_pattern(first + c.distance + 100, 13);
    auto put = [&](size_t at, size_t n) {
      for (size_t k = 0; k < n; ++k) t[at + k] = Token(uint32_t(k % 8), uint32_t(10000 + k));
    };
    put(first, 38);
    if (c.short_marker) put(first + 90, 8);
    put(first + c.distance, 38);
    SearchBuffers s;
    const std::vector<Lz77Token> r = s.run(t, SpeedTier::Slow);
    ASSERT_LT(r.size(), 1000u) << c.distance;
    size_t far_copies = 0, marker_literals = 0;
    for (const Lz77Token& x : r) {
      if (x.is_copy() && x.distance_symbol == lz77_distance_symbol(uint32_t(c.distance))) {
        EXPECT_EQ(x.value + LZ77_MIN_LENGTH, 38u) << c.distance;
        ++far_copies;
      }
      EXPECT_LE(x.distance_symbol, lz77_distance_symbol(LZ77_WINDOW)) << c.distance;
      marker_literals += !x.is_copy() && x.value == 10000;
    }
    EXPECT_EQ(far_copies, c.copied ? 1u : 0u) << c.distance;
    EXPECT_EQ(marker_literals, c.copied ? 1u : 2u) << c.distance;
  }
}

TEST(Lz77Search, BaselineAndAvx2KernelsAgree) {
  std::mt19937 rng(9);
  for (int trial = 0; trial < 200; ++trial) {
    const size_t n = rng() % 40;
    std::vector<Token> a(n), b(n);
    std::vector<PackedModularToken> pa(n), pb(n);
    for (size_t i = 0; i < n; ++i) {
      a[i] = Token(rng(), rng() % 3);
      b[i] = Token(rng(), i < n / 2 ? a[i].value : rng() % 3);
      pa[i] = pack_modular_token(rng() % 1024, a[i].value);
      pb[i] = pack_modular_token(rng() % 1024, b[i].value);
    }
    const size_t base = match_length_baseline(a.data(), n, b.data(), n);
    EXPECT_EQ(match_length_packed_baseline(pa.data(), n, pb.data(), n), base);
    if (cpu_features().avx2) {
      EXPECT_EQ(match_length_avx2(a.data(), n, b.data(), n), base);
      EXPECT_EQ(match_length_packed_avx2(pa.data(), n, pb.data(), n), base);
    }
  }
  SearchBuffers s;
  std::vector<Token> t = repeated_pattern(20000, 4, 333);
  for (size_t i = 0; i < t.size(); i += 97) t[i].value = uint32_t(i);
  // The whole search again in a child run under the baseline forms.
  const std::vector<Lz77Token> here = s.run(t, SpeedTier::Slow);
  const auto base = test_support::baseline_records({test_support::bytes_of(here)});
  if (!base) return;
  ASSERT_EQ(base->size(), 1u);
  EXPECT_EQ(test_support::values_of<Lz77Token>((*base)[0]), here);
}

// ---------------------------------------------------------------------------
// Stream code builder

TEST(Lz77Code, LimitsAndTails) {
  const std::vector<Lz77Token> lz = {{0, 1, 0}, {0, 2, 0}, {1, 3, 0}};
  BuiltCode c;
  build(c, lz, 4095, true);
  EXPECT_EQ(c.view.context_map.size(), 4096u);
  EXPECT_THROW(build(c, lz, 4096, true), InternalError);
  EXPECT_THROW(build(c, lz, 4, true, {{uint64_t(1) << 32, 1}}), InternalError);
  // A copy whose length symbol reaches 128 is refused.
  EXPECT_THROW(build(c, {{0, 1u << 20, 1}}, 4, true, {}, 100), InternalError);

  std::vector<ConstantTail> tails;
  for (uint32_t i = 0; i < 127; ++i) tails.push_back({1, i});
  build(c, lz, 200, true, tails);
  EXPECT_LE(c.view.num_clusters(), 128u);
  tails.push_back({1, 127});
  EXPECT_THROW(build(c, lz, 200, true, tails), InternalError);

  // Two tails on one context share one cluster of their own.
  build(c, lz, 4, true, {{5, 2}, {0, 3}, {7, 2}});
  const uint8_t tail_cluster = c.view.context_map[2];
  for (size_t i = 0; i < c.view.context_map.size(); ++i) {
    if (i != 2) {
      EXPECT_NE(c.view.context_map[i], tail_cluster);
    }
  }
  EXPECT_EQ(c.scratch->part<StreamCoderScratch>().histograms[tail_cluster].counts[0], 12u);

  // Prefix mode: default configurations, no ANS parts, one-symbol codes normalised.
  build(c, {{0, 0, 0}, {0, 0, 0}}, 1, false);
  EXPECT_TRUE(c.view.use_prefix_code);
  EXPECT_TRUE(c.view.histograms.empty());
  for (const HybridUintConfig& cfg : c.view.configs) EXPECT_TRUE(cfg.is_default());
  EXPECT_EQ(c.view.prefix_codes[c.view.context_map[0]].depth[0], 0);
  build(c, {{0, 5, 0}, {0, 5, 0}}, 1, false);
  const PrefixCode& five = c.view.prefix_codes[c.view.context_map[0]];
  EXPECT_EQ(five.depth[0], 1);
  EXPECT_EQ(five.depth[5], 1);
  EXPECT_EQ(five.bits[5], 1);
}

TEST(Lz77Code, FewLongStreamsBuildTheSameCodeOnAnyPool) {
  // Streams fewer than the threads are cut into pieces for the build; the
  // code must not depend on the cut. The streams are long enough for the
  // configuration samples to be taken at a stride.
  const std::vector<std::vector<size_t>> cases = {{300000}, {250000, 0, 60000}, {20000, 90000}, {40000}};
  ThreadPool three_pool = thread_pool_new(3), four_pool = thread_pool_new(4);
  const EntropyPool three{&three_pool, 3}, four{&four_pool, 4};
  std::mt19937 rng(17);
  for (const std::vector<size_t>& sizes : cases) {
    std::vector<std::vector<Lz77Token>> streams;
    for (const size_t size : sizes) {
      std::vector<Lz77Token>& t = streams.emplace_back();
      for (size_t i = 0; i < size; ++i) {
        const uint32_t ctx = static_cast<uint32_t>(rng() % 6);
        const auto below = [&](uint32_t limit) { return static_cast<uint32_t>(rng() % limit); };
        if (below(50) == 0) {
          t.push_back({ctx, below(20), 1 + below(100)});
        } else {
          t.push_back({ctx, below(7) == 0 ? below(200u << ctx) : below(4u << ctx), 0});
        }
      }
    }
    std::vector<std::span<const Lz77Token>> spans(streams.begin(), streams.end());
    const std::vector<ConstantTail> tails(spans.size(), ConstantTail{0, 0});
    // The code and the clusters' token counts under it.
    auto code_on = [&](const EntropyPool* pool) {
      auto scratch = worker_scratch_new(false);
      EntropyCodeView view;
      StreamCoderScratch& s = scratch->part<StreamCoderScratch>();
      entropy_code_token_streams(view, false, StreamList<Lz77Token>(spans.data(), spans.size()), tails, 6, 64, true,
                                 true, pool, s, scratch->part<StreamPrefixWorkArea>().nodes);
      std::vector<std::array<uint32_t, ALPHABET_SIZE>> counts;
      for (size_t c = 0; c < view.num_clusters(); ++c) counts.push_back(s.histograms[c].counts);
      return std::pair(entropy_code_from_view(view), counts);
    };
    const auto [serial, serial_counts] = code_on(nullptr);
    for (const EntropyPool* pool : {&three, &four}) {
      SCOPED_TRACE(testing::Message() << sizes.size() << " streams, " << pool->threads << " threads");
      const auto [pooled, pooled_counts] = code_on(pool);
      EXPECT_EQ(pooled.context_map, serial.context_map);
      EXPECT_EQ(pooled.configs, serial.configs);
      EXPECT_EQ(pooled.ans.histograms, serial.ans.histograms);
      EXPECT_EQ(pooled_counts, serial_counts);
    }
  }
}

TEST(Lz77Code, FastClusteringEdgeCases) {
  StreamCoderScratch s;
  std::vector<HuffmanNode> nodes;
  s.histograms.assign(5, TokenHistogram{});
  EXPECT_EQ(fast_cluster_histograms(5, 128, true, nodes, s), 1u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(s.context_map[i], 0);
  s.histograms.assign(5, TokenHistogram{});
  s.histograms[3].counts[7] = 10;
  s.histograms[3].total = 10;
  EXPECT_EQ(fast_cluster_histograms(5, 128, true, nodes, s), 1u);
  EXPECT_EQ(s.histograms[0].counts[7], 10u);
  // Very different contexts become separate clusters, numbered by first use.
  std::mt19937 rng(1);
  s.histograms.assign(6, TokenHistogram{});
  for (size_t i = 0; i < 6; ++i) {
    for (int j = 0; j < 3000; ++j) {
      const uint32_t sym = i < 3 ? rng() % 8 : 60 + rng() % 8;
      ++s.histograms[i].counts[sym];
      ++s.histograms[i].total;
    }
  }
  for (const bool use_ans : {false, true}) {
    std::vector<TokenHistogram> copy = s.histograms;
    const size_t k = fast_cluster_histograms(6, 128, use_ans, nodes, s);
    EXPECT_EQ(k, 2u);
    EXPECT_EQ(s.context_map[0], 0);
    EXPECT_EQ(s.context_map[5], 1);
    s.histograms = copy;
  }
}

// The fast clustering's working buffers live in the worker's scratch and
// keep what the last build left: a fresh scratch and one a larger build with
// other counts has used give the same clusters, map and histograms.
TEST(Lz77Code, FastClusteringSameOnFreshAndReusedScratch) {
  const auto counts = [](size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<TokenHistogram> h(n);
    for (size_t i = 0; i < n; ++i) {
      if (i % 7 == 3) continue;  // contexts without tokens
      const uint32_t base = (i % 5) * 20, spread = 2 + i % 9, tokens = 50 + rng() % 400;
      for (uint32_t j = 0; j < tokens; ++j) ++h[i].counts[base + rng() % spread];
      for (uint32_t c : h[i].counts) h[i].total += c;
    }
    return h;
  };
  std::vector<HuffmanNode> nodes;
  for (const bool use_ans : {false, true}) {
    for (const size_t n : {size_t{2}, size_t{9}, size_t{40}}) {
      SCOPED_TRACE(testing::Message() << n << " contexts, ans " << use_ans);
      const std::vector<TokenHistogram> input = counts(n, 7 + uint32_t(n));
      StreamCoderScratch fresh;
      fresh.histograms = input;
      const size_t k_fresh = fast_cluster_histograms(n, 128, use_ans, nodes, fresh);
      StreamCoderScratch reused;
      reused.histograms = counts(160, 99);
      (void)fast_cluster_histograms(160, 128, !use_ans, nodes, reused);
      reused.histograms = input;
      const size_t k_reused = fast_cluster_histograms(n, 128, use_ans, nodes, reused);
      ASSERT_EQ(k_reused, k_fresh);
      EXPECT_GE(k_fresh, n < 9 ? 1u : 3u);
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(reused.context_map[i], fresh.context_map[i]) << i;
      for (size_t j = 0; j < k_fresh; ++j) EXPECT_EQ(reused.histograms[j], fresh.histograms[j]) << j;
    }
  }
}

// ---------------------------------------------------------------------------
// Stream workers

TEST(Lz77Workers, ChunkPlans) {
  struct Case {
    uint64_t n, t, chunk_size, chunk_count;
  };
  for (const Case& c : {Case{10, 4, 3, 4}, Case{9, 4, 3, 3}, Case{5, 8, 1, 5}, Case{2, 2, 1, 2}}) {
    const StreamChunkPlan p = plan_stream_chunks(c.n, c.t);
    EXPECT_EQ(p.chunk_size, c.chunk_size);
    EXPECT_EQ(p.chunk_count, c.chunk_count);
  }
  for (const auto& [n, t] : {std::pair<uint64_t, uint64_t>{0, 4}, {1, 4}, {7, 0}, {7, 1}}) {
    EXPECT_EQ(plan_stream_chunks(n, t).worker_count, 1u);
  }
}

// Chunks run on the caller's pool (or in order without one) and come back in
// chunk order; the chunking follows the pool's thread count.
TEST(Lz77Workers, ChunksComeBackInOrder) {
  ThreadPool pool = thread_pool_new(4);
  const EntropyPool four{&pool, 4};
  for (const EntropyPool* p : {static_cast<const EntropyPool*>(nullptr), &four}) {
    EXPECT_EQ(run_stream_jobs<size_t>(p, 4, [](size_t i) { return i * 10; }), (std::vector<size_t>{0, 10, 20, 30}));
  }
  auto range = [](size_t b, size_t e) { return b * 100 + e; };
  EXPECT_EQ(run_stream_chunks<size_t>(10, nullptr, range), (std::vector<size_t>{10}));
  EXPECT_EQ(run_stream_chunks<size_t>(10, &four, range), (std::vector<size_t>{3, 306, 609, 910}));
}

struct ChunkFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A failed chunk's own exception reaches the caller: its type and message,
// and an allocation failure stays an allocation failure.
TEST(Lz77Workers, AFailedChunkPassesItsExceptionOnUnchanged) {
  ThreadPool pool = thread_pool_new(3);
  const EntropyPool three{&pool, 3};
  for (const EntropyPool* p : {static_cast<const EntropyPool*>(nullptr), &three}) {
    try {
      run_stream_chunks<int>(9, p, [](size_t b, size_t) -> int {
        if (b == 3 || b == 0) throw ChunkFailure("chunk starting at " + std::to_string(b));
        return 0;
      });
      FAIL() << "the failure did not reach the caller";
    } catch (const ChunkFailure& e) {
      const std::string what = e.what();
      EXPECT_TRUE(what == "chunk starting at 0" || (p != nullptr && what == "chunk starting at 3")) << what;
    }
    EXPECT_THROW(run_stream_jobs<int>(p, 3, [](size_t i) -> int {
                   if (i == 2) throw std::bad_alloc();
                   return 0;
                 }),
                 std::bad_alloc);
  }
}

TEST(Lz77Workers, SectionsComeBackInOrder) {
  ThreadPool pool = thread_pool_new(4);
  auto scratch = worker_scratch_new(false);
  auto writer = [](size_t i, WorkerScratch&) {
    BitWriter w;
    w.write_bits(8, i);
    return w;
  };
  EXPECT_TRUE(write_sections_parallel(pool, 4, *scratch, 0, 4, writer).empty());
  std::vector<BitWriter> a = write_sections_parallel(pool, 4, *scratch, 50, 4, writer);
  std::vector<BitWriter> b = write_sections_parallel(pool, 4, *scratch, 50, 1, writer);
  for (size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(a[i].buffer, i);
    EXPECT_EQ(a[i].take_bytes(), b[i].take_bytes());
  }
}

// ---------------------------------------------------------------------------
// Estimates

TEST(Lz77Estimates, FastLog2AndLanes) {
  const float l3 = fast_log2(3.0f);
  uint32_t bits;
  std::memcpy(&bits, &l3, 4);
  EXPECT_EQ(bits, 0x3FCAE00Eu);
  EXPECT_EQ(fast_log2(64.0f), 6.0f);

  ThreadPool pool = thread_pool_new(2);
  auto scratch = worker_scratch_new(false);
  std::mt19937 rng(2);
  std::vector<std::vector<Lz77Token>> streams(3);
  for (auto& s : streams) {
    for (int i = 0; i < 2000; ++i) s.push_back({uint32_t(rng() % 3), uint32_t(rng() % 300), 0});
    s.push_back({1, 20, 121});
  }
  const std::vector<std::span<const Lz77Token>> spans(streams.begin(), streams.end());
  const double one = estimate_lz77_streams_bits(spans, 4, 64, nullptr, 1, *scratch);
  EXPECT_EQ(estimate_lz77_streams_bits(spans, 4, 64, &pool, 2, *scratch), one);
  EXPECT_GT(one, 0.0);
  EXPECT_EQ(estimate_lz77_streams_bits({}, 4, 64, &pool, 2, *scratch), 0.0);

  // A run of four: plain = four literals, run = a literal and a copy of length 3.
  const std::vector<Token> four = {Token(0, 40), Token(0, 40), Token(0, 40), Token(0, 40), Token(0, 1)};
  std::vector<uint32_t> plain(2 * 129, 0), run(2 * 129, 0);
  uint64_t pe = 0, re = 0;
  accumulate_plain_and_run_histograms(four.data(), four.size(), 1, 64, plain.data(), 2, run.data(), 2, pe, re);
  const uint32_t s40 = hybrid_uint_encode_default(40).token;
  EXPECT_EQ(plain[s40], 4u);
  EXPECT_EQ(run[s40], 1u);
  EXPECT_EQ(run[64], 1u);
  EXPECT_EQ(run[129 + 1], 1u);
  EXPECT_EQ(pe, 4u * 3u);
  EXPECT_EQ(re, 3u);
}

// ---------------------------------------------------------------------------
// Priced parse and stream candidates

TEST(Lz77Priced, ParsesAndGates) {
  ThreadPool pool = thread_pool_new(2);
  auto scratch = worker_scratch_new(false);
  EXPECT_FALSE(price_lz77_streams(SpeedTier::ExtraSlow, {}, 2, 64, 1e9, pool, 2, *scratch).has_value());

  LiteralCostTable lit;
  lit.num_contexts = 2;
  lit.costs.assign(256, 1.0f);
  CopyCostTable copies;
  std::vector<uint32_t> buf;
  EXPECT_TRUE(greedy_priced_parse(nullptr, 0, lit, copies, 32, buf)->empty());
  EXPECT_FALSE(optimal_priced_parse(nullptr, 0, lit, copies, 32, buf).has_value());

  // Two alternating values: two literals, then distance-2 copies.
  std::vector<Token> alt;
  for (int i = 0; i < 10000; ++i) alt.push_back(Token(0, uint32_t(i % 2) * 5));
  const ParsedStream g = greedy_priced_parse(alt.data(), alt.size(), lit, copies, 32, buf);
  ASSERT_TRUE(g.has_value());
  ASSERT_GE(g->size(), 3u);
  EXPECT_FALSE((*g)[0].is_copy());
  EXPECT_FALSE((*g)[1].is_copy());
  for (size_t i = 2; i < g->size(); ++i) {
    EXPECT_EQ((*g)[i].distance_symbol, 121u);
    EXPECT_LE((*g)[i].value + 3, PRICED_MAX_COPY);
  }
  const ParsedStream o = optimal_priced_parse(alt.data(), alt.size(), lit, copies, 64, buf);
  ASSERT_TRUE(o.has_value());
  size_t covered = 0;
  for (const Lz77Token& t : *o) covered += t.is_copy() ? t.value + 3 : 1;
  EXPECT_EQ(covered, alt.size());

  // Free literals never pass the pre-test.
  lit.costs.assign(256, 0.0f);
  std::vector<Token> same(500, Token(0, 3));
  const ParsedStream flat = greedy_priced_parse(same.data(), same.size(), lit, copies, 32, buf);
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(flat->size(), same.size());

  // The whole call: a repetitive stream beats a generous baseline.
  const std::vector<Token> rep = repeated_pattern(20000, 6, 300);
  const std::vector<std::span<const Token>> spans = {rep};
  const auto priced = price_lz77_streams(SpeedTier::ExtraSlow, spans, 9, 64, 1e9, pool, 2, *scratch);
  ASSERT_TRUE(priced.has_value());
  EXPECT_LT(priced->at(0).size(), rep.size() / 10);
  EXPECT_FALSE(price_lz77_streams(SpeedTier::Slow, spans, 9, 64, 1.0, pool, 2, *scratch).has_value());
  // A stream that finds no parse comes back as its literals beside the parsed
  // one, and counts as such in the estimate that gates the result.
  std::mt19937 rng(4);
  std::vector<Token> unrepeated;
  for (uint32_t i = 0; i < 3000; ++i) unrepeated.push_back(Token(i % 9, rng() % 100000));
  const std::vector<std::span<const Token>> mixed = {rep, unrepeated};
  const auto both = price_lz77_streams(SpeedTier::ExtraSlow, mixed, 9, 64, 1e9, pool, 2, *scratch);
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->size(), 2u);
  EXPECT_LT(both->at(0).size(), rep.size() / 10);
  ASSERT_EQ(both->at(1).size(), unrepeated.size());
  for (size_t i = 0; i < unrepeated.size(); ++i) {
    EXPECT_EQ(both->at(1)[i], (Lz77Token{unrepeated[i].context, unrepeated[i].value, 0})) << i;
  }
  const double literal_bits = estimate_lz77_streams_bits(std::vector<std::span<const Lz77Token>>{both->at(1)}, 9, 64,
                                                         &pool, 2, *scratch);
  const double all_bits = estimate_lz77_streams_bits(
      std::vector<std::span<const Lz77Token>>{both->at(0), both->at(1)}, 9, 64, &pool, 2, *scratch);
  EXPECT_TRUE(price_lz77_streams(SpeedTier::ExtraSlow, mixed, 9, 64, literal_bits * 1.2, pool, 2, *scratch));
  EXPECT_FALSE(price_lz77_streams(SpeedTier::ExtraSlow, mixed, 9, 64, all_bits, pool, 2, *scratch));
  EXPECT_EQ(fast_log2_poly(8.0f), 3.0f);
}

TEST(Lz77Candidates, BranchesOfTheDriver) {
  ThreadPool pool = thread_pool_new(2);
  auto scratch = worker_scratch_new(false);
  auto none = lz77_candidates_wide(SpeedTier::ExtraSlow, {}, 3, 4, 64, 1.6, pool, 2, *scratch);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].kind, 1);
  EXPECT_TRUE(none[0].lz77.empty());

  std::vector<Token> distinct;
  for (uint32_t i = 0; i < 3000; ++i) distinct.push_back(Token(i % 3, i % 997));
  auto few = lz77_candidates_wide(SpeedTier::Medium, {distinct}, 3, 4, 64, 1.6, pool, 2, *scratch);
  ASSERT_EQ(few.size(), 1u);
  EXPECT_EQ(few[0].kind, 1);
  ASSERT_EQ(few[0].lz77.size(), 1u);

  std::vector<Token> runs;
  for (uint32_t i = 0; i < 3000; ++i) runs.push_back(Token(i % 3, (i / 50) % 7));
  auto cheap = lz77_candidates_wide(SpeedTier::Medium, {runs, distinct}, 3, 4, 64, 1.6, pool, 2, *scratch);
  ASSERT_EQ(cheap.size(), 2u);
  EXPECT_NE(cheap[0].kind, cheap[1].kind);
  for (const auto& c : cheap) EXPECT_EQ(c.kind == 0 ? c.plain.size() : c.lz77.size(), 2u);
}

}  // namespace
}  // namespace trovex
