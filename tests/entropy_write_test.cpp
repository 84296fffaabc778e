// Code headers, context maps and token writing, checked by decoding the
// written streams with the test-side reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <random>

#include "check.h"
#include "entropy/ans.h"
#include "entropy/context_map.h"
#include "entropy/entropy_code.h"
#include "entropy/histogram.h"
#include "entropy/prefix_code.h"
#include "entropy/write.h"
#include "entropy_reader.h"
#include "external_tools.h"
#include "codestream.h"
#include "frame/modular.h"
#include "lossless/predictor/weighted_predictor.h"
#include "image_header.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

// Each test builds an EntropyCode, writes it with a BitWriter and reads the bits back or compares
// them with worked-out sizes and values. The usual path is make_code, then expect_round_trip,
// which sends header and tokens through the writer and hands the bytes to the test-side reader
// through finish. Context maps have their own pair, map_code and map_bits. Random data comes from
// seeded generators, shared across the cases of a test, so adding a case or a draw changes the
// data of those after it.
struct Written {
  entropy_reader::BitReader reader;
  uint64_t bits;
};

// The bit count is read before the bytes are taken, so it is the writer's exact stopping point and
// not a whole number of bytes. Round trips compare the reader's position with it.
Written finish(BitWriter& w) {
  const uint64_t bits = w.total;
  return {entropy_reader::BitReader(w.take_bytes()), bits};
}

// A code for the tokens under the given map and configurations, built the
// way the builders do: histograms, prefix codes, ANS distributions.
EntropyCode make_code(std::span<const Token> tokens, std::vector<uint8_t> map, std::vector<HybridUintConfig> configs,
                      bool prefix) {
  EntropyCode code;
  // The size has to be read before the map is moved from on the next line.
  code.num_contexts = map.size();
  code.context_map = std::move(map);
  code.configs = std::move(configs);
  const std::vector<TokenStreamView> views = {TokenStreamView(tokens.data(), tokens.size())};
  // The number of clusters is the number of configurations, not the largest map entry plus one, so
  // a cluster without tokens still gets a histogram and keeps its index.
  const std::vector<TokenHistogram> h =
      accumulate_token_histograms(code.configs, code.configs.size(), code.context_map, views);
  std::vector<HuffmanNode> nodes;
  code.prefix_codes = build_prefix_codes(h, nodes);
  // ANS distributions are added on top of the prefix codes, which are built in both modes. They
  // are pushed in cluster order, so index i means the same cluster in the histograms, the prefix
  // codes and the ANS tables.
  if (!prefix) {
    std::vector<AnsHistogram> ans;
    for (const TokenHistogram& x : h) ans.push_back(choose_and_refine_ans_histogram(x.counts));
    code.ans = build_ans_tables(h, std::move(ans));
  }
  code.use_prefix_code = prefix ? 1 : 0;
  return code;
}

// Writes the LZ77 bit, the header and the tokens, decodes them back and
// checks every value and that the stream ends where the writer stopped.
void expect_round_trip(std::span<const Token> tokens, const EntropyCode& code, WorkerScratch& scratch) {
  BitWriter w;
  w.write_bits(1, 0);  // no LZ77
  const EntropyCodeView view = code.view();
  // A prefix code with a single context has no map to send, so its histogram codes are written
  // directly; other codes go through the full header. The reader treats both alike and is told
  // just the number of contexts.
  if (code.context_map.size() == 1 && code.use_prefix_code) {
    write_histogram_codes(code.prefix_codes, code.configs, scratch.part<std::vector<HuffmanNode>>(), w);
  } else {
    write_entropy_code_header(view, scratch, w);
  }
  // Prefix codes can be written token by token in stream order. ANS is last in, first out: the
  // encoder has to start from the last token for the decoder to get the first one first, so it
  // takes the whole array in one call.
  if (code.use_prefix_code) {
    for (const Token& t : tokens) write_prefix_coded_token(t.context, t.value, view, w);
  } else {
    ans_encode_tokens(tokens.data(), tokens.size(), view, w);
  }
  Written out = finish(w);
  const entropy_reader::Code rc = entropy_reader::read_code(out.reader, code.context_map.size());
  // Mode, map and cluster count are compared before any token is read, since a wrong header would
  // otherwise show up as a confusing token mismatch.
  ASSERT_EQ(rc.use_prefix, code.use_prefix_code != 0);
  ASSERT_EQ(rc.context_map, code.context_map);
  ASSERT_EQ(rc.num_clusters, code.configs.size());
  entropy_reader::TokenDecoder dec(rc, out.reader);
  for (size_t i = 0; i < tokens.size(); ++i) {
    ASSERT_EQ(dec.read(tokens[i].context), tokens[i].value) << "token " << i;
  }
  // An ANS decoder that undid each step ends in the state the encoder started from. Together with
  // the position check this catches streams whose values come out right but which leave bits over
  // or read too many.
  EXPECT_TRUE(dec.final_state_ok());
  EXPECT_EQ(out.reader.position(), out.bits);
}

// Clusters must not exceed contexts, or stream_map can't name them all, and must fit the map's
// 8-bit entries. A value_bits of 0 needs a nonzero alphabet, because the direct draw in
// stream_tokens would shift by 32 and take a remainder by 0.
struct StreamCase {
  const char* name;
  uint32_t contexts;
  uint32_t clusters;
  size_t tokens;
  uint32_t value_bits;   // values below 2^value_bits
  uint32_t alphabet;     // at most this many distinct small values per context (0: any)
  bool random_configs;
};

const StreamCase STREAM_CASES[] = {
    {"one context, few symbols", 1, 1, 500, 2, 3, false},
    {"one context, one symbol", 1, 1, 300, 0, 1, false},
    {"one context, wide values", 1, 1, 3000, 24, 0, true},
    {"two contexts, simple codes", 2, 2, 800, 3, 4, false},
    {"several clusters", 40, 9, 20000, 16, 0, true},
    {"many contexts, runs in the map", 300, 20, 30000, 12, 0, true},
    {"many clusters", 200, 128, 40000, 10, 0, false},
    {"sparse large tokens", 5, 5, 5000, 31, 6, true},
};

std::vector<Token> stream_tokens(const StreamCase& k, std::mt19937& rng) {
  std::vector<std::vector<uint32_t>> palette(k.contexts);
  for (auto& p : palette) {
    for (uint32_t i = 0; i < std::max<uint32_t>(k.alphabet, 1); ++i) {
      // Keeps the top value_bits bits of a 32-bit draw, then shifts right by 0 to value_bits - 1
      // so that small magnitudes are common. With 3 bits the first shift gives 0 to 7, and the
      // second may turn 6 into 3 or 1. Duplicates can occur, so a palette may hold fewer distinct
      // values than its size.
      p.push_back(k.value_bits == 0 ? 0 : uint32_t(rng()) >> (32 - k.value_bits) >> (rng() % k.value_bits));
    }
  }
  std::vector<Token> t(k.tokens);
  for (Token& x : t) {
    x.context = uint32_t(rng() % k.contexts);
    if (k.alphabet) {
      x.value = palette[x.context][rng() % palette[x.context].size()];
    } else {
      x.value = uint32_t(rng()) >> (32 - k.value_bits) >> (rng() % k.value_bits);
    }
  }
  return t;
}

std::vector<uint8_t> stream_map(const StreamCase& k, std::mt19937& rng) {
  std::vector<uint8_t> map(k.contexts);
  // The first entries count 0, 1, 2 and so on up to the cluster count, which guarantees that no
  // cluster is skipped; the header writer throws on a skipped one. Reading map[i - 1] needs i > 0,
  // which holds because clusters is at least 1.
  for (uint32_t i = 0; i < k.contexts; ++i) {
    // Runs of equal entries, and every cluster named.
    map[i] = i < k.clusters ? uint8_t(i) : (rng() % 3 == 0 ? map[i - 1] : uint8_t(rng() % k.clusters));
  }
  // Just the counting part is shuffled: with 40 contexts and 9 clusters, entries 0 to 8 change
  // places and 9 to 39 stay. Clusters thus first appear out of order while the runs behind them
  // survive.
  std::shuffle(map.begin(), map.begin() + std::min<uint32_t>(k.clusters, k.contexts), rng);
  return map;
}

TEST(EntropyWrite, RandomStreamsDecodeInPrefixAndAnsModes) {
  std::unique_ptr<WorkerScratch> scratch = new_caller_scratch();
  std::mt19937 rng(11);
  for (const StreamCase& k : STREAM_CASES) {
    SCOPED_TRACE(k.name);
    const std::vector<Token> tokens = stream_tokens(k, rng);
    const std::vector<uint8_t> map = stream_map(k, rng);
    std::vector<HybridUintConfig> configs(k.clusters, DEFAULT_HYBRID_CONFIG);
    if (k.random_configs) {
      for (HybridUintConfig& c : configs) {
        // Redraws a configuration whose tokens would grow too large for wide values. With (5, 2,
        // 0), 29-bit values reach token 32 + 23 * 4 + 3 = 127, while 30-bit values would reach
        // 131.
        do {
          c = HYBRID_CONFIG_CANDIDATES[rng() % HYBRID_CONFIG_CANDIDATE_COUNT];
        } while (c == HybridUintConfig(5, 2, 0) && k.value_bits > 29);
      }
    }
    for (bool prefix : {true, false}) {
      SCOPED_TRACE(prefix ? "prefix" : "ANS");
      const EntropyCode code = make_code(tokens, map, configs, prefix);
      expect_round_trip(tokens, code, *scratch);
    }
  }
}

TEST(EntropyWrite, EmptyClustersAndSingleSymbolClusters) {
  std::unique_ptr<WorkerScratch> scratch = new_caller_scratch();
  // Cluster 1 carries no tokens, cluster 2 only the value 9 (a one-symbol
  // code and a distribution of 4096), cluster 0 a few values.
  std::vector<Token> tokens;
  for (int i = 0; i < 200; ++i) tokens.push_back({uint32_t(i % 2 == 0 ? 0 : 2), uint32_t(i % 2 == 0 ? i % 7 : 9)});
  // All of 1000 to 1019 lie between 896 and 1023, so under (4, 2, 0) they share one token and
  // differ in their 7 extra bits.
  for (int i = 0; i < 20; ++i) tokens.push_back({0, 1000u + uint32_t(i)});
  for (bool prefix : {true, false}) {
    const EntropyCode code = make_code(tokens, {0, 1, 2}, {DEFAULT_HYBRID_CONFIG, {0, 0, 0}, {3, 1, 0}}, prefix);
    EXPECT_EQ(code.prefix_codes[2].single_symbol, 1);
    if (!prefix) {
      // 4096 is the whole ANS table, so coding this symbol leaves the state's size unchanged and
      // costs no bits beyond the extra ones.
      EXPECT_EQ(code.ans.enc_symbols[2][hybrid_uint_token(HybridUintConfig(3, 1, 0), 9)].freq, 4096);
    }
    expect_round_trip(tokens, code, *scratch);
  }
}

TEST(EntropyWrite, AnsStreamOfNoTokensIsTheInitialState) {
  std::mt19937 rng(12);
  const StreamCase k = {"", 12, 4, 5000, 14, 0, true};
  const std::vector<Token> tokens = stream_tokens(k, rng);
  // The code is built from real tokens so that its tables are valid, although none of them is
  // encoded below.
  const EntropyCode code = make_code(tokens, stream_map(k, rng), {{4, 2, 0}, {0, 0, 0}, {4, 1, 1}, {6, 1, 0}}, false);
  BitWriter none;
  ans_encode_tokens(nullptr, 0, code.view(), none);
  EXPECT_EQ(none.total, 32u);
  // With nothing to encode, the output is the 32-bit state alone, low byte first: 0x00130000.
  EXPECT_EQ(none.take_bytes(), (std::vector<uint8_t>{0x00, 0x00, 0x13, 0x00}));
}

TEST(EntropyWrite, PrefixTokenBitsAndFailures) {
  // A single-symbol cluster writes only extra bits; its small values nothing.
  std::vector<Token> tokens(10, Token(0, 20));  // (4, 2, 0): token 16, 2 extra bits
  const EntropyCode code = make_code(tokens, {0}, {DEFAULT_HYBRID_CONFIG}, true);
  BitWriter w;
  write_prefix_coded_token(0, 20, code.view(), w);
  // 20 lies in 16 to 31 and has four bits below its leading one. Two of them go into the token and
  // two are left as extra bits; the symbol itself costs nothing.
  EXPECT_EQ(w.total, 2u);
  const std::vector<Token> small(4, Token(0, 3));
  const EntropyCode code2 = make_code(small, {0}, {DEFAULT_HYBRID_CONFIG}, true);
  BitWriter w2;
  write_prefix_coded_token(0, 3, code2.view(), w2);
  // 3 is below the split of 16, so it is a token of its own without extra bits, and the single
  // symbol takes no bits either.
  EXPECT_EQ(w2.total, 0u);
  // Contexts beyond the map and tokens without a code are invariant failures.
  const std::vector<Token> two = {{0, 1}, {0, 2}};
  const EntropyCode code3 = make_code(two, {0}, {DEFAULT_HYBRID_CONFIG}, true);
  EXPECT_THROW(write_prefix_coded_token(1, 1, code3.view(), w2), InternalError);
  EXPECT_THROW(write_prefix_coded_token(0, 3, code3.view(), w2), InternalError);
  EXPECT_THROW(write_prefix_coded_token(0, 0, code3.view(), w2), InternalError);  // lengths, none for 0
  const EntropyCode code4 = make_code(two, {0}, {DEFAULT_HYBRID_CONFIG}, false);
  // The value 5 was not counted when the code was built, so it has no share of the ANS table. The
  // temporary vector lives until the end of the full expression, which keeps its data pointer
  // valid during the call.
  EXPECT_THROW(ans_encode_tokens(std::vector<Token>{{0, 5}}.data(), 1, code4.view(), w2), InternalError);
}

// The small-stream code of a context that only ever sees the value 0 has no
// code lengths at all and is written as a one-symbol alphabet; its tokens
// take no bits, and a decoder reads them back.
TEST(EntropyWrite, ZeroOnlyContextsOfTheSmallStreamCode) {
  auto scratch = worker_scratch_new(false);
  const std::vector<Token> zeros(40, Token(0, 0));
  const EntropyCode one = build_modular_stream_code(zeros, 1, *scratch);
  // Makes sure the case under test is really reached: the builder does not mark this code as
  // single-symbol, unlike the one-value codes that make_code gives.
  ASSERT_EQ(one.prefix_codes[0].single_symbol, 0);
  expect_round_trip(zeros, one, *scratch);
  std::vector<Token> mixed;
  // Forty zeros in context 0 are interleaved with twenty values from 0 to 6 in context 1, so a
  // code without lengths sits next to an ordinary one.
  for (uint32_t i = 0; i < 60; ++i) mixed.push_back(i % 3 == 0 ? Token(1, i % 7) : Token(0, 0));
  expect_round_trip(mixed, build_modular_stream_code(mixed, 2, *scratch), *scratch);
  // A value other than 0 has no code in such a context.
  BitWriter w;
  EXPECT_THROW(write_prefix_coded_token(0, 1, one.view(), w), InternalError);
}

// The same code carrying a whole grey frame of zeros (one group, one leaf
// with the gradient predictor), decoded by djxl.
TEST(EntropyWrite, ZeroOnlyStreamFrameDecodes) {
  if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl not installed";
  constexpr uint64_t W = 13, H = 7;
  auto scratch = worker_scratch_new(false);
  CodestreamSettings settings = codestream_settings_default(0.0f);
  settings.lossless = true;
  settings.grey = true;
  BitWriter w = BitWriter::codestream();
  write_size_header(W, H, w);
  write_lossless_image_header(settings, nullptr, std::nullopt, w);
  write_modular_frame_header(false, ModularFrameKind::plain(), 1, 1, w);
  const std::vector<Token> zeros(W * H, Token(0, 0));
  const EntropyCode code = build_modular_stream_code(zeros, 1, *scratch);
  // The frame's table of contents holds the section's size and comes before its bytes, so the
  // section is built in a writer of its own first.
  std::vector<BitWriter> sections(1);
  BitWriter& s = sections[0];
  s.write_bits(1, 1);  // all-default LF dequantisation
  s.write_bits(1, 0);  // no global tree
  s.write_bits(1, 0);  // the stream has its own tree
  // The weighted predictor's parameters belong to the group header whichever predictor the leaf
  // uses, so they can't be left out here.
  write_wp_header(WP_DEFAULT_PARAMS, s);
  s.write_bits(2, 0);  // no transforms
  // The token code is passed in here because no later call sends it before the tokens that need
  // it.
  write_gradient_leaf_tree(code, *scratch, s);
  const EntropyCodeView view = code.view();
  for (const Token& t : zeros) write_prefix_coded_token(t.context, t.value, view, s);
  // The section must end on a byte boundary, or its size in bytes, total / 8, would drop the last
  // bits.
  s.zero_pad_to_byte();
  // A 0 bit says the table of contents is not permuted. The format then aligns to a byte both
  // before and after the size entry.
  w.write_bits(1, 0);
  w.zero_pad_to_byte();
  write_count_u32(s.total / 8, w);
  w.zero_pad_to_byte();
  concat_sections(w, sections);
  const test_tools::ScratchDir dir("trovex_entropy_write");
  test_tools::write_file(dir / "zero.jxl", w.take_bytes());
  ASSERT_TRUE(test_tools::djxl_to_pnm(dir / "zero.jxl", dir / "zero.pgm", 8));
  test_tools::Pnm pnm;
  ASSERT_TRUE(test_tools::read_pnm(dir / "zero.pgm", pnm));
  ASSERT_EQ(pnm.width, W);
  ASSERT_EQ(pnm.height, H);
  // With the gradient predictor, zero residuals predict from zero neighbours, so the whole picture
  // has to come out as 0.
  for (uint16_t v : pnm.samples) ASSERT_EQ(v, 0);
}

TEST(EntropyWrite, HeaderRejectsMapsThatSkipACluster) {
  std::unique_ptr<WorkerScratch> scratch = new_caller_scratch();
  const std::vector<Token> tokens = {{0, 1}, {1, 2}, {2, 3}};
  for (bool prefix : {true, false}) {
    // Entry 2 implies three clusters, but no context names cluster 1.
    EntropyCode code = make_code(tokens, {0, 2, 2}, {DEFAULT_HYBRID_CONFIG, DEFAULT_HYBRID_CONFIG, DEFAULT_HYBRID_CONFIG},
                                 prefix);
    BitWriter w;
    EXPECT_THROW(write_entropy_code_header(code.view(), *scratch, w), InternalError);
  }
}

TEST(EntropyWrite, PrefixHeaderExamples) {
  std::vector<HuffmanNode> nodes;
  auto header = [&](std::vector<TokenHistogram> h) {
    BitWriter w;
    const std::vector<PrefixCode> codes = build_prefix_codes(h, nodes);
    write_histogram_codes(codes, std::vector<HybridUintConfig>(h.size(), HybridUintConfig(0, 0, 0)), nodes, w);
    return w;
  };
  // All-zero cluster and a cluster of symbol 0 only: one bit of alphabet size each.
  TokenHistogram zero, only0, only9;
  only0.counts[0] = 5;
  only9.counts[9] = 5;
  // One mode bit, a 4-bit split exponent and one bit of alphabet size. With exponent 0 the two
  // remaining configuration fields take no bits.
  EXPECT_EQ(header({zero}).total, 1u + 4 + 1);
  EXPECT_EQ(header({only0}).total, 1u + 4 + 1);
  // Symbol 9 alone: alphabet 10 (1, F = 3 in 4 bits, 1 in 3 bits), simple code 1, 0, symbol in 4 bits.
  BitWriter w = header({only9});
  // The alphabet size is 1 + 2^3 + 1 = 10. A symbol below 10 needs 4 bits, which gives 5 + 8 + 8 =
  // 21 bits in all.
  EXPECT_EQ(w.total, 1u + 4 + (1 + 4 + 3) + (2 + 2 + 4));
  const std::vector<uint8_t> bytes = w.take_bytes();
  entropy_reader::BitReader br(bytes);
  br.read(5);
  EXPECT_EQ(br.read(1), 1u);
  EXPECT_EQ(br.read(4), 3u);
  EXPECT_EQ(br.read(3), 1u);
  EXPECT_EQ(br.read(2), 1u);
  EXPECT_EQ(br.read(2), 0u);
  EXPECT_EQ(br.read(4), 9u);

  // Four symbols: the tree-select bit is 1 for lengths (1, 2, 3, 3), 0 for (2, 2, 2, 2).
  TokenHistogram skewed, even;
  skewed.counts[0] = 100, skewed.counts[1] = 50, skewed.counts[2] = 20, skewed.counts[3] = 20;
  even.counts[0] = even.counts[1] = even.counts[2] = even.counts[3] = 10;
  // The tree-select bit is the last one a four-symbol simple code writes, so everything before it
  // is skipped. Counts 100, 50, 20, 20 merge as 20 + 20 = 40, then 40 + 50 = 90, which gives the
  // lengths 1, 2, 3, 3.
  for (auto [h, bit] : {std::pair{skewed, 1u}, std::pair{even, 0u}}) {
    BitWriter x = header({h});
    const uint64_t total = x.total;
    entropy_reader::BitReader r(x.take_bytes());
    r.read(total - 1);
    EXPECT_EQ(r.read(1), bit);
  }
}

TEST(EntropyWrite, ComplexPrefixCodesWithZeroRunsDecode) {
  std::unique_ptr<WorkerScratch> scratch = new_caller_scratch();
  std::mt19937 rng(13);
  // Used symbols separated by zero runs of many lengths (3, 11, 12, 40, 74, ...).
  const std::vector<std::vector<uint32_t>> layouts = {
      {0, 1, 2, 3, 4, 45},                 // 40 zeros, alphabet 46 (no run coding)
      {0, 1, 2, 3, 4, 16, 29, 42, 117},    // runs of 11, 12, 12, 74
      {0, 4, 8, 12, 16, 20, 60, 100, 127},  // many runs of 3
      {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 120},
  };
  for (const std::vector<uint32_t>& used : layouts) {
    std::vector<Token> tokens;
    for (int i = 0; i < 3000; ++i) {
      // The geometric draw makes early entries frequent and late ones rare, so the code lengths
      // differ. Draws past the end are clamped to the last symbol.
      const uint32_t s = used[std::min<size_t>(used.size() - 1, size_t(std::geometric_distribution<>(0.3)(rng)))];
      tokens.push_back({0, s});
    }
    // Adds each symbol once more so that none is missing by chance; a missing one would merge two
    // zero runs and change the lengths listed above.
    for (uint32_t s : used) tokens.push_back({0, s});
    // Split exponent 7 makes each value below 128 its own token, so the layouts are the histogram
    // positions themselves.
    const EntropyCode code = make_code(tokens, {0}, {HybridUintConfig(7, 0, 0)}, true);
    expect_round_trip(tokens, code, *scratch);
  }
  // All code lengths equal: the code-length code has one symbol of zero bits.
  std::vector<Token> flat;
  // Eight symbols are too many for a simple code, which holds at most four, and equal counts give
  // each of them length 3.
  for (uint32_t s = 0; s < 8; ++s) {
    for (int i = 0; i < 5; ++i) flat.push_back({0, s});
  }
  expect_round_trip(flat, make_code(flat, {0}, {HybridUintConfig(7, 0, 0)}, true), *scratch);
}

// ---------------------------------------------------------------------------
// Context maps

uint64_t map_bits(const EntropyCode& code, WorkerScratch& scratch, std::vector<uint8_t>* read_back) {
  BitWriter w;
  write_context_map(code.view(), scratch, w);
  const uint64_t bits = w.total;
  // When no bits are written, read_back keeps its old contents, so a caller must not compare it
  // for maps of fewer than two entries.
  if (read_back && bits > 0) {
    // The entry count comes from the written map, because a pre-map can make it longer than the
    // code's own map.
    entropy_reader::BitReader br(w.take_bytes());
    *read_back = entropy_reader::read_context_map(br, written_context_map(code.view()).size());
    EXPECT_EQ(br.position(), bits);
  }
  return bits;
}

// Sets just the fields the map functions need. There are no configurations or histograms, so the
// result can't be used to write tokens.
EntropyCode map_code(std::vector<uint8_t> map) {
  EntropyCode code;
  code.num_contexts = map.size();
  code.context_map = std::move(map);
  return code;
}

TEST(ContextMaps, SmallMapExamples) {
  std::unique_ptr<WorkerScratch> scratch = new_caller_scratch();
  std::vector<uint8_t> back;
  EXPECT_EQ(map_bits(map_code({}), *scratch, nullptr), 0u);
  EXPECT_EQ(map_bits(map_code({3}), *scratch, nullptr), 0u);  // a single context has no map
  // One bit for the simple form and two for the entry width. Width 0 means all entries are 0, so
  // 500 entries add nothing; {0, 1} below needs width 1 and takes 3 + 2 = 5 bits.
  EXPECT_EQ(map_bits(map_code(std::vector<uint8_t>(500, 0)), *scratch, &back), 3u);
  EXPECT_EQ(back, std::vector<uint8_t>(500, 0));
  EXPECT_EQ(map_bits(map_code({0, 1}), *scratch, &back), 5u);
  EXPECT_EQ(back, (std::vector<uint8_t>{0, 1}));
  // A largest entry of 8 or more is always entropy-coded.
  BitWriter w;
  write_context_map(map_code({0, 8}).view(), *scratch, w);
  // The lowest bit is the simple-form flag. Its 2-bit width field stops at 3 bits per entry, which
  // can't hold an 8.
  EXPECT_EQ(w.take_bytes()[0] & 1, 0);
  EXPECT_EQ(map_bits(map_code({0, 8}), *scratch, &back), map_bits(map_code({0, 8}), *scratch, nullptr));
  EXPECT_EQ(back, (std::vector<uint8_t>{0, 8}));

  // The pre-map selects what is written.
  EntropyCode pre = map_code({5, 6, 7});
  pre.context_premap = std::vector<uint8_t>{2, 2, 0, 1};
  pre.num_contexts = 4;
  // Entry i is context_map[premap[i]]: 2, 2, 0, 1 pick 7, 7, 5, 6 from {5, 6, 7}.
  EXPECT_EQ(written_context_map(pre.view()), (std::vector<uint8_t>{7, 7, 5, 6}));
  map_bits(pre, *scratch, &back);
  EXPECT_EQ(back, (std::vector<uint8_t>{7, 7, 5, 6}));
  // Index 3 lies past the three map entries; the second case below has two pre-map entries for
  // four contexts.
  pre.context_premap = std::vector<uint8_t>{2, 3, 0, 1};
  EXPECT_THROW(written_context_map(pre.view()), InternalError);
  pre.context_premap = std::vector<uint8_t>{2, 2};
  EXPECT_THROW(written_context_map(pre.view()), InternalError);
}

TEST(ContextMaps, TokensEstimatesAndMoveToFront) {
  // Six equal entries become a literal and a copy of the other five, stored as 5 - 3 = 2. Two
  // repeats, as in the next case, stay literals.
  EXPECT_EQ(context_map_tokens(std::vector<uint8_t>{4, 4, 4, 4, 4, 4}),
            (std::vector<ContextMapToken>{{false, 4}, {true, 2}}));
  EXPECT_EQ(context_map_tokens(std::vector<uint8_t>{1, 1, 1, 2}),
            (std::vector<ContextMapToken>{{false, 1}, {false, 1}, {false, 1}, {false, 2}}));
  // Starting from the list 0, 1, 2: the first 2 is at position 2 and moves to the front, so the
  // second is at 0. Then 0 is at 1, 1 at 2, and 0 again at 1.
  EXPECT_EQ(move_to_front_form(std::vector<uint8_t>{2, 2, 0, 1, 0}), (std::vector<uint8_t>{2, 0, 1, 2, 1}));
  EXPECT_EQ(estimate_context_map_bits({}), 0.0);
  EXPECT_EQ(estimate_context_map_run_bits({}), 0.0);
  // Two values, four of each: S = 8 bits, below n = 8? equal; 8 * 2 + 8.
  EXPECT_EQ(estimate_context_map_bits(std::vector<uint8_t>{0, 1, 0, 1, 0, 1, 0, 1}), 24.0);
  // Literal 4 and a copy of 20: bins 4 and 64 + 16; X = 4, R = 1, S = 2 = e.
  const std::vector<ContextMapToken> t = {{false, 4}, {true, 20}};
  EXPECT_EQ(estimate_context_map_run_bits(t), ((8.0 * 2 + (4 + 2)) + 1) + 24);
}

TEST(ContextMaps, RandomMapsDecode) {
  std::unique_ptr<WorkerScratch> scratch = new_caller_scratch();
  std::mt19937 rng(14);
  for (int iter = 0; iter < 120; ++iter) {
    // At least two entries, because a single context writes no map and the read-back would stay
    // empty.
    const size_t n = 2 + rng() % (iter % 3 == 0 ? 700 : 60);
    const uint32_t clusters = 1 + rng() % std::min<size_t>(n, iter % 2 ? 128 : 6);
    std::vector<uint8_t> map(n);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t mode = rng() % 4;
      // Mixes copies of the previous entry, a repeating cycle and random picks. Clusters may be
      // skipped here, since the map is written without the header that rejects such maps.
      map[i] = i > 0 && mode == 0 ? map[i - 1] : mode == 1 ? uint8_t(i % clusters) : uint8_t(rng() % clusters);
    }
    std::vector<uint8_t> back;
    map_bits(map_code(map), *scratch, &back);
    ASSERT_EQ(back, map) << iter;
  }
  // Long runs of a few values favour the candidates with LZ77 copies.
  std::vector<uint8_t> runs;
  for (int r = 0; r < 40; ++r) runs.insert(runs.end(), 5 + rng() % 60, uint8_t(rng() % 12));
  std::vector<uint8_t> back;
  const uint64_t bits = map_bits(map_code(runs), *scratch, &back);
  EXPECT_EQ(back, runs);
  // Less than one bit per entry on average, which fixed-width entries can't reach with several
  // different values.
  EXPECT_LT(bits, runs.size());
  BitWriter w;
  write_context_map(map_code(runs).view(), *scratch, w);
  // Bit 0 clear means entropy-coded and bit 2 set means LZ77. Bit 1, the move-to-front flag, is
  // masked out because either choice is acceptable.
  EXPECT_EQ(w.take_bytes()[0] & 0b101, 0b100);  // entropy-coded, with LZ77
}

TEST(EntropyWrite, VarlenAndCountFields) {
  struct Case {
    uint64_t value;
    uint32_t selector;
    uint64_t payload;
  };
  // Payloads have 10, 14, 22 and 30 bits, and each range starts where the one before ends: 1024 +
  // 2^14 = 17408 and 17408 + 2^22 = 4211712. The last case is the largest value that fits.
  for (const Case& c : {Case{1023, 0, 1023}, Case{1024, 1, 0}, Case{17408, 2, 0}, Case{4211712, 3, 0},
                        Case{4211712 + (1u << 30) - 1, 3, (1u << 30) - 1}}) {
    BitWriter w;
    write_count_u32(c.value, w);
    const uint64_t bits = w.total;
    entropy_reader::BitReader br(w.take_bytes());
    EXPECT_EQ(br.read(2), c.selector);
    EXPECT_EQ(br.read(uint32_t(bits - 2)), c.payload);
  }
  for (uint32_t v = 0; v < 256; ++v) {
    BitWriter w;
    write_varlen_u8(v, w);
    const uint64_t bits = w.total;
    // Zero is a single 0 bit. Other values take a 1, a 3-bit exponent and that many low bits: 200
    // has exponent 7 and takes 11 bits.
    EXPECT_EQ(bits, v == 0 ? 1u : 4u + floor_log2_nonzero(v));
    entropy_reader::BitReader br(w.take_bytes());
    EXPECT_EQ(entropy_reader::read_u8(br), v);
  }
}

TEST(EntropyCodeRecord, ViewBorrowsEveryField) {
  const std::vector<Token> tokens = {{0, 1}, {1, 300}};
  EntropyCode ans = make_code(tokens, {0, 1}, {DEFAULT_HYBRID_CONFIG, {0, 0, 0}}, false);
  const EntropyCodeView v = ans.view();
  // Equal pointers show that the view copies nothing, so it is valid just as long as the code it
  // came from lives and its vectors are left alone.
  EXPECT_EQ(v.context_map.data(), ans.context_map.data());
  EXPECT_EQ(v.alias_map.data(), ans.ans.alias_map.data());
  EXPECT_EQ(v.histograms.size(), 2u);
  EXPECT_EQ(v.prefix_codes.size(), 2u);  // ANS codes carry prefix codes too
  EXPECT_FALSE(v.use_prefix_code);
  EXPECT_FALSE(v.context_premap.has_value());
  const EntropyCode prefix = make_code(tokens, {0, 1}, {DEFAULT_HYBRID_CONFIG, {0, 0, 0}}, true);
  EXPECT_TRUE(prefix.ans.histograms.empty() && prefix.ans.enc_symbols.empty() && prefix.ans.alias_map.empty() &&
              prefix.ans.normalized_counts.empty());
}

}  // namespace
}  // namespace trovex
