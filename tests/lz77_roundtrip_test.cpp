// Token streams rewritten as LZ77 runs and matches, coded with one clustered
// code and written, then decoded with the test-side reader (plus a small
// LZ77 layer that understands the modular distance symbols) back to the
// original tokens.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "bit_writer.h"
#include "entropy/write.h"
#include "entropy_reader.h"
#include "lossless/lz77/entropy.h"
#include "lossless/lz77/lz77.h"
#include "lossless/lz77/priced.h"
#include "lossless/lz77/write.h"
#include "lossless/ma_streams.h"
#include "lossless/tree.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

namespace er = entropy_reader;

// Forward decoder of one stream under a read code. Distance symbols follow
// the modular convention: 1 is distance 1, s >= 120 is distance s - 119.
class Lz77Decoder {
 public:
  // An ANS stream opens with its 32-bit state, so the decoder must be built exactly where the
  // stream begins, with the shared reader already past the code header and any earlier stream. A
  // prefix-coded stream has no such state and nothing is read here.
  Lz77Decoder(const er::Code& code, er::BitReader& br) : code_(code), br_(br) {
    if (!code.use_prefix) state_ = uint32_t(br.read(32));
  }

  // Returns the next value of the stream. While a copy is pending, no bits are read and the
  // context is ignored, which is why a copy may run across tokens of different contexts. Otherwise
  // one symbol is read in the context's cluster and is either a literal or the start of a copy.
  uint32_t read(uint32_t context) {
    if (copies_left_ > 0) {
      --copies_left_;
      // The history grows by one with each copied value, so a fixed distance walks the source
      // forward and a copy may overlap its own output: after a single 5, distance 1 and three
      // copies give 5 5 5 5.
      const uint32_t v = out_[out_.size() - distance_];
      out_.push_back(v);
      return v;
    }
    // The last entry of the context map belongs to the distance symbols, not to data, so a data
    // context must stay below it.
    const size_t data_contexts = code_.context_map.size() - 1;
    if (context >= data_contexts) er::fail("context beyond the code");
    const uint32_t cluster = code_.context_map[context];
    const uint32_t token = symbol(cluster);
    // Symbols from min_symbol up carry copy lengths in the same alphabet as the literals. With
    // min_symbol 64 and min_length 3, symbol 66 stands for length 2 + 3 = 5.
    if (token >= code_.lz77.min_symbol) {
      copies_left_ = er::decode_uint(code_.lz77.length_config, token - code_.lz77.min_symbol, br_) +
                     code_.lz77.min_length;
      const uint32_t dc = code_.context_map.back();
      // The order is fixed by the stream: length symbol, its extra bits, then the distance symbol
      // from the distance cluster and its extra bits.
      const uint32_t d = er::decode_uint(code_.configs[dc], symbol(dc), br_);
      // Symbols 2 to 119 name positions relative to the image row, which need a width this reader
      // does not have, so they are rejected. A plain distance of 38 arrives as symbol 157.
      if (d == 1) {
        distance_ = 1;
      } else if (d >= 120) {
        distance_ = d - 119;
      } else {
        er::fail("special distance other than 1");
      }
      // A copy may not reach back before the first value of this stream, nor further than the
      // window of 2^20 values.
      if (distance_ > out_.size() || distance_ > (1u << 20)) er::fail("copy before the first value");
      // The copy has produced nothing yet, so reading again returns its first value. The minimum
      // length keeps copies_left_ above zero, so this goes only one level deep.
      return read(context);
    }
    const uint32_t v = er::decode_uint(code_.configs[cluster], token, br_);
    // Literals join the history too, since later copies may point at them.
    out_.push_back(v);
    return v;
  }

  // Meaningful only after the last value has been read. An ANS decoder that consumed exactly what
  // was encoded ends in the fixed state 0x130000; a wrong symbol or a wrong count would almost
  // surely leave another state. Prefix codes have no state to check.
  bool final_state_ok() const { return code_.use_prefix || state_ == 0x130000; }

 private:
  // Reads one entropy-coded symbol. For ANS the low 12 bits of the state pick one of 4096 slots,
  // and an alias table maps the slot to a symbol and its offset. With log_bucket 6, slot 200 is
  // bucket 3, position 8: below the cutoff the symbol is 3 with offset 8, otherwise it is right[3]
  // with offset[3] + 8.
  uint32_t symbol(uint32_t cluster) {
    if (code_.use_prefix) return code_.prefix[cluster].read(br_);
    const er::AnsDist& d = code_.ans[cluster];
    const uint32_t slot = state_ & 4095;
    const uint32_t bucket = slot >> d.log_bucket;
    const uint32_t pos = slot & ((1u << d.log_bucket) - 1);
    uint32_t s, off;
    if (pos < d.cutoff[bucket]) {
      s = bucket;
      off = pos;
    } else {
      s = d.right[bucket];
      off = d.offset[bucket] + pos;
    }
    // Must come after the slot lookup, which uses the old state. A frequent symbol shrinks the
    // state little, a rare one a lot.
    state_ = d.counts[s] * (state_ >> 12) + off;
    // Refilling keeps the state at 2^16 or more between symbols, and one refill is enough: state
    // 0x10000 with a count of 1 drops to 16, then becomes 0x100000 plus the 16 new bits.
    if (state_ < (1u << 16)) state_ = (state_ << 16) | uint32_t(br_.read(16));
    return s;
  }

  // Both references must outlive the decoder. The reader is shared, so its position after one
  // stream is where the next stream starts.
  const er::Code& code_;
  er::BitReader& br_;
  uint32_t state_ = 0;
  // Every value returned so far, literal or copied. It starts empty for each decoder, so copies
  // cannot reach into another stream.
  std::vector<uint32_t> out_;
  uint32_t copies_left_ = 0;
  // Kept between calls to read, as it applies until copies_left_ runs out.
  uint64_t distance_ = 1;
};

// Writes the LZ77 part that precedes the entropy code header. The length split given here has to
// agree with the one the token writer uses, or the decoder would rebuild other lengths.
void write_lz77_params(uint32_t min_symbol, BitWriter& w) {
  w.write_bits(1, 1);
  w.write_bits(2, 3);
  // Selector 3 just above means 8 plus a 15-bit number, so min_symbol must be at least 8; 64 is
  // stored as 56.
  w.write_bits(15, min_symbol - 8);
  // Selector 0 is a minimum length of 3, the amount that copy tokens leave out of their value.
  w.write_bits(2, 0);
  // Split exponent 4 with no extra leading or trailing bits in the symbol: length values below 16
  // are symbols of their own, larger ones give only their magnitude and send the rest as raw bits.
  w.write_bits(4, 4);
  w.write_bits(3, 0);
  w.write_bits(3, 0);
}

// The handle points at the pool member beside it, so the pool must be declared first and the
// object must not be moved or copied; code_streams therefore keeps it behind a unique_ptr.
struct Pool {
  ThreadPool pool;
  EntropyPool handle;
  explicit Pool(size_t threads) : pool(thread_pool_new(threads)), handle{&pool, threads} {}
};

// Filled by position in the test tables, so the field order matters. num_contexts counts data
// contexts only, without the one for distances, and min_symbol must lie above every literal symbol
// that the streams produce.
struct CodeSetup {
  uint32_t num_contexts = 4;
  uint32_t min_symbol = 64;
  bool use_ans = true;
  bool full_clustering = false;
  size_t threads = 1;
};

// Codes the LZ77 streams (one code for all, each stream its own token data,
// the tail after the last stream) and returns the written bytes.
std::vector<uint8_t> code_streams(const std::vector<std::vector<Lz77Token>>& streams, const ConstantTail& tail,
                                  const CodeSetup& s, uint64_t* token_bits = nullptr) {
  auto scratch = worker_scratch_new(false);
  std::unique_ptr<Pool> pool;
  // One thread is passed on as a null pool, which exercises the serial path.
  if (s.threads > 1) pool = std::make_unique<Pool>(s.threads);
  std::vector<std::span<const Lz77Token>> spans(streams.begin(), streams.end());
  StreamCoderScratch& coder = scratch->part<StreamCoderScratch>();
  EntropyCodeView view;
  const std::vector<ConstantTail> tails = {tail};
  entropy_code_token_streams(view, false, spans, tails, s.num_contexts, s.min_symbol, s.use_ans,
                             s.full_clustering, pool ? &pool->handle : nullptr, coder,
                             scratch->part<StreamPrefixWorkArea>().nodes);
  BitWriter w;
  // The decoder reads in this order: LZ77 parameters, code header, then the streams back to back
  // without padding between them.
  write_lz77_params(s.min_symbol, w);
  write_entropy_code_header(view, *scratch, w);
  // Taken after the header, so that token_bits covers the streams alone, including any ANS states.
  const uint64_t before = w.total;
  for (size_t i = 0; i < streams.size(); ++i) {
    // The tail was counted once when the code was built, so it is emitted once, after the last
    // stream; the others get a count of 0.
    const bool last = i + 1 == streams.size();
    emit_token_stream(streams[i].data(), streams[i].size(), last ? tail.count : 0, last ? tail.context : 0,
                      s.num_contexts, view, s.min_symbol, w);
  }
  if (token_bits) *token_bits = w.total - before;
  return w.take_bytes();
}

// Decodes what code_streams wrote, asking for the contexts of `originals`.
std::vector<std::vector<uint32_t>> decode_streams(const std::vector<uint8_t>& bytes,
                                                  const std::vector<std::vector<Token>>& originals,
                                                  const ConstantTail& tail, uint32_t num_contexts) {
  er::BitReader br(bytes);
  const er::Code code = er::read_code(br, num_contexts, true);
  EXPECT_TRUE(code.lz77.enabled);
  std::vector<std::vector<uint32_t>> out;
  for (size_t i = 0; i < originals.size(); ++i) {
    // A new decoder per stream resets the state and the history while the reader carries on from
    // the previous stream's last bit.
    Lz77Decoder dec(code, br);
    std::vector<uint32_t> values;
    for (const Token& t : originals[i]) values.push_back(dec.read(t.context));
    if (i + 1 == originals.size()) {
      for (uint64_t j = 0; j < tail.count; ++j) values.push_back(dec.read(tail.context));
    }
    EXPECT_TRUE(dec.final_state_ok()) << "stream " << i;
    out.push_back(std::move(values));
  }
  // Padding bits may be left over, but a position beyond the end would mean that more was read
  // than was written.
  EXPECT_LE(br.position(), br.size_bits());
  return out;
}

// The values decode_streams should return: the original tokens, with the tail's zeros appended to
// the last stream only.
std::vector<std::vector<uint32_t>> expected_values(const std::vector<std::vector<Token>>& originals,
                                                   const ConstantTail& tail) {
  std::vector<std::vector<uint32_t>> out;
  for (size_t i = 0; i < originals.size(); ++i) {
    std::vector<uint32_t> v;
    for (const Token& t : originals[i]) v.push_back(t.value);
    if (i + 1 == originals.size()) v.insert(v.end(), size_t(tail.count), 0u);
    out.push_back(std::move(v));
  }
  return out;
}

enum class Kind { Random, Runs, Pattern, Mixed };

// Builds n tokens from a fixed seed, so equal arguments give the same stream on every run. Random
// is mostly values below 20 with about one in eight up to 29999, Runs repeats a value 1 to 40
// times, Pattern repeats 37 tokens with one stray between repeats, and Mixed interleaves that
// pattern with values up to 69999.
std::vector<Token> make_tokens(Kind kind, size_t n, uint32_t contexts, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Token> t;
  t.reserve(n);
  std::vector<Token> pattern;
  for (int i = 0; i < 37; ++i) pattern.push_back(Token(rng() % contexts, rng() % 300));
  while (t.size() < n) {
    // Drawn on every pass, even for Runs, which does not use it; moving it into the cases would
    // change the generated streams.
    const uint32_t ctx = rng() % contexts;
    switch (kind) {
      case Kind::Random:
        t.push_back(Token(ctx, (rng() % 8 == 0) ? rng() % 30000 : rng() % 20));
        break;
      case Kind::Runs: {
        const uint32_t v = rng() % 50, len = 1 + rng() % 40;
        // Only the value is held for the run while the context varies, since runs are formed from
        // values alone.
        for (uint32_t i = 0; i < len; ++i) t.push_back(Token(rng() % contexts, v));
        break;
      }
      case Kind::Pattern:
        for (const Token& p : pattern) t.push_back(p);
        t.push_back(Token(ctx, rng() % 1000));
        break;
      case Kind::Mixed:
        if (rng() % 2) {
          for (const Token& p : pattern) t.push_back(p);
        } else {
          t.push_back(Token(ctx, rng() % 70000));
        }
        break;
    }
  }
  // The cases append whole runs or patterns and can overshoot n, so the surplus is cut off.
  t.resize(n);
  return t;
}

enum class Rewrite { Literals, RunForm, MatchSearch };

// Turns plain tokens into the LZ77 form under test. All three ways must decode to the same values;
// they differ only in which copies appear. A distance symbol of 0 marks a literal.
std::vector<Lz77Token> rewrite(const std::vector<Token>& t, Rewrite r, uint32_t num_contexts) {
  std::vector<Lz77Token> out;
  switch (r) {
    case Rewrite::Literals:
      for (const Token& x : t) out.push_back({x.context, x.value, 0});
      return out;
    case Rewrite::RunForm:
      tokens_to_lz77_runs(t.data(), t.size(), out);
      return out;
    case Rewrite::MatchSearch: {
      // Work buffers for the match search, fresh for each call so that no result depends on an
      // earlier one.
      std::vector<uint32_t> samples, table;
      std::vector<Lz77Token> trial;
      StreamCoderScratch cost;
      std::vector<HuffmanNode> nodes;
      return lz77_compress_wide_tokens(t.data(), t.size(), num_contexts, SpeedTier::Medium, samples, table, trial,
                                       cost, nodes, false, 0);
    }
  }
  return out;
}

struct Case {
  const char* name;
  Kind kind;
  Rewrite rewrite;
  size_t streams;
  size_t length;
  CodeSetup setup;
  ConstantTail tail;
};

class Lz77RoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(Lz77RoundTrip, DecodesToTheOriginalTokens) {
  const Case& c = GetParam();
  std::vector<std::vector<Token>> originals;
  std::vector<std::vector<Lz77Token>> streams;
  for (size_t i = 0; i < c.streams; ++i) {
    // Each stream gets its own seed and length, for example 3000, 3017 and 3034 tokens, so a
    // mix-up between streams shows in the values.
    originals.push_back(make_tokens(c.kind, c.length + 17 * i, c.setup.num_contexts, uint32_t(7 + i)));
    streams.push_back(rewrite(originals.back(), c.rewrite, c.setup.num_contexts));
  }
  if (c.rewrite == Rewrite::MatchSearch) {
    size_t copies = 0;
    for (const auto& s : streams) {
      // Distance symbol 1 is a plain run, which the run form finds as well; only other distances
      // show that the search matched a repeated pattern.
      for (const Lz77Token& t : s) copies += t.is_copy() && t.distance_symbol != 1;
    }
    EXPECT_GT(copies, 0u) << "the match search finds the repeated pattern";
  }
  const std::vector<uint8_t> bytes = code_streams(streams, c.tail, c.setup);
  EXPECT_EQ(decode_streams(bytes, originals, c.tail, c.setup.num_contexts), expected_values(originals, c.tail));
}

// The braces hold contexts, min_symbol, ANS, full clustering and threads, then the tail's count
// and context. A tail context must be below the number of contexts. The names become part of the
// test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Streams, Lz77RoundTrip,
    ::testing::Values(
        Case{"random_ans", Kind::Random, Rewrite::Literals, 3, 3000, {6, 64, true, false, 1}, {0, 0}},
        Case{"random_prefix", Kind::Random, Rewrite::Literals, 2, 3000, {6, 64, false, false, 1}, {0, 0}},
        Case{"random_full_clustering", Kind::Random, Rewrite::Literals, 3, 2000, {6, 64, true, true, 2}, {0, 0}},
        Case{"runs_ans", Kind::Runs, Rewrite::RunForm, 2, 5000, {5, 64, true, false, 1}, {0, 0}},
        Case{"runs_prefix_tail", Kind::Runs, Rewrite::RunForm, 2, 5000, {5, 64, false, false, 1}, {300, 2}},
        Case{"runs_ans_tail_threads", Kind::Runs, Rewrite::RunForm, 4, 2000, {5, 80, true, true, 8}, {1000, 4}},
        Case{"pattern_match_ans", Kind::Pattern, Rewrite::MatchSearch, 2, 6000, {4, 64, true, false, 1}, {0, 0}},
        Case{"pattern_match_prefix", Kind::Pattern, Rewrite::MatchSearch, 1, 6000, {4, 64, false, false, 1}, {0, 0}},
        Case{"mixed_match_threads", Kind::Mixed, Rewrite::MatchSearch, 3, 20000, {7, 88, true, false, 2}, {0, 0}},
        Case{"single_context", Kind::Random, Rewrite::RunForm, 1, 500, {1, 64, true, false, 1}, {10, 0}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A constant channel longer than the copy window: the run form splits it
// into copies whose length symbols stay below 128 even with min_symbol 96.
TEST(Lz77LongRuns, ConstantChannelOfAnySizeRoundTrips) {
  // One position past a full copy (a trailing literal) and nine past it (a
  // second copy).
  for (const auto& [length, use_ans] : {std::pair<size_t, bool>{LZ77_WINDOW + 2, true}, {LZ77_WINDOW + 10, false}}) {
    {
      std::vector<Token> t(length, Token(0, 5));
      for (size_t i = 0; i < t.size(); i += 3) t[i].context = 1;  // contexts do not break runs
      TokenRunBuilder b = token_run_builder_with_capacity(16);
      // Feeds the incremental builder one token at a time; it has to give the same output as the
      // call that sees the whole array.
      for (const Token& x : t) push_run_token(b, x.context, x.value);
      // Needed because the last run stays open until something ends it; without the flush it would
      // be missing from the output.
      flush_run_tokens(b);
      std::vector<Lz77Token> direct;
      tokens_to_lz77_runs(t.data(), t.size(), direct);
      EXPECT_EQ(b.output, direct);
      for (const Lz77Token& x : direct) {
        if (x.is_copy()) {
          // A full copy of 2^20 values stores 2^20 - 3, whose highest bit is bit 19. With split
          // exponent 4 its symbol is 16 + (19 - 4) = 31, and 96 + 31 = 127 just fits.
          EXPECT_LT(96 + copy_length_split(x.value).token, 128u);
        }
      }
      const CodeSetup s{2, 96, use_ans, false, 1};
      const std::vector<std::vector<Token>> originals = {t};
      const std::vector<uint8_t> bytes = code_streams({b.output}, {0, 0}, s);
      EXPECT_EQ(decode_streams(bytes, originals, {0, 0}, s.num_contexts), expected_values(originals, {0, 0}));
    }
  }
}

// Streams whose only tokens lie in the constant tail's context (every other
// histogram empty once the tail is set aside) build, write and decode in
// every clustering and coding mode.
TEST(Lz77Tails, OnlyTheTailContextHoldsTokens) {
  struct Case {
    std::vector<Token> tokens;
    const char* name;
  };
  const std::vector<Case> cases = {
      {{}, "no tokens"},
      {{Token(2, 0), Token(2, 0)}, "zeros in the tail context"},
      {{Token(2, 9), Token(2, 0), Token(2, 300)}, "values in the tail context"},
  };
  for (const Case& c : cases) {
    for (const bool use_ans : {false, true}) {
      for (const bool full : {false, true}) {
        const CodeSetup s{4, 64, use_ans, full, 1};
        std::vector<Lz77Token> lz;
        for (const Token& t : c.tokens) lz.push_back({t.context, t.value, 0});
        // Seventy zeros in context 2, the same context as the tokens in the table, so contexts 0,
        // 1 and 3 stay empty.
        const ConstantTail tail{70, 2};
        const std::vector<std::vector<Token>> originals = {c.tokens};
        std::vector<uint8_t> bytes;
        ASSERT_NO_THROW(bytes = code_streams({lz}, tail, s)) << c.name << " ans " << use_ans << " full " << full;
        EXPECT_EQ(decode_streams(bytes, originals, tail, s.num_contexts), expected_values(originals, tail))
            << c.name << " ans " << use_ans << " full " << full;
      }
    }
  }
}

// The same streams coded with 1, 2 and 8 threads give the same bits.
TEST(Lz77RoundTrip, ThreadCountDoesNotChangeTheBits) {
  for (const bool full : {false, true}) {
    std::vector<std::vector<Lz77Token>> streams;
    // Eleven streams of 1500 to 2500 tokens, alternately random and run-heavy, give the threads
    // uneven work that does not divide evenly among them.
    for (uint32_t i = 0; i < 11; ++i) {
      const std::vector<Token> t = make_tokens(i % 2 ? Kind::Runs : Kind::Random, 1500 + 100 * i, 9, i);
      streams.push_back(rewrite(t, Rewrite::RunForm, 9));
    }
    const ConstantTail tail{77, 3};
    const std::vector<uint8_t> one = code_streams(streams, tail, {9, 64, true, full, 1});
    EXPECT_EQ(code_streams(streams, tail, {9, 64, true, full, 2}), one);
    EXPECT_EQ(code_streams(streams, tail, {9, 64, true, full, 8}), one);
  }
}

// Under a prefix code the estimate is the exact number of token bits.
TEST(Lz77Estimate, PrefixEstimateEqualsWrittenBitsAndAnsIsClose) {
  std::vector<std::vector<Lz77Token>> streams;
  for (uint32_t i = 0; i < 3; ++i) {
    streams.push_back(rewrite(make_tokens(Kind::Mixed, 8000, 5, i), Rewrite::MatchSearch, 5));
  }
  std::vector<std::span<const Lz77Token>> spans(streams.begin(), streams.end());
  for (const bool use_ans : {false, true}) {
    // Values up to 70000 give literal symbols above 64: min_symbol 88 keeps
    // every literal below the copy symbols.
    const CodeSetup s{5, 88, use_ans, false, 1};
    // Receives only the bits of the streams, without the header, which is the quantity the
    // estimate is compared with.
    uint64_t written = 0;
    code_streams(streams, {0, 0}, s, &written);
    auto scratch = worker_scratch_new(false);
    EntropyCodeView view;
    // Builds the code a second time, with the same settings as code_streams, because the estimate
    // needs the view itself. If the two calls differed in settings, the comparison below would
    // mean nothing.
    entropy_code_token_streams(view, false, spans, {}, 5, 88, use_ans, false, nullptr,
                               scratch->part<StreamCoderScratch>(), scratch->part<StreamPrefixWorkArea>().nodes);
    ThreadPool pool = thread_pool_new(3);
    const EntropyPool three{&pool, 3};
    for (const EntropyPool* p : {static_cast<const EntropyPool*>(nullptr), &three}) {
      const double estimate = estimate_lz77_stream_bits(spans, 5, view, 88, p);
      if (!use_ans) {
        // Prefix code lengths and extra bits are whole numbers, so the sum is exact in a double
        // and can be compared without tolerance.
        EXPECT_EQ(estimate, double(written));
      } else {
        // Each ANS stream adds its 32-bit state and up to 16 bits of rounding.
        EXPECT_NEAR(estimate, double(written), 0.01 * double(written) + 3 * 48);
      }
    }
  }
}

// Reads a tree's code and tokens (no LZ77) and returns the number of leaves.
size_t read_tree(er::BitReader& br) {
  const er::Code code = er::read_code(br, 6, true);
  EXPECT_FALSE(code.lz77.enabled);
  er::TokenDecoder dec(code, br);
  // Counts nodes still to be read, starting with the root. A split closes one and opens two, a
  // leaf closes one. For three leaves the count can go 1, 2, 1, 2, 1, 0.
  size_t open = 1, leaves = 0;
  while (open > 0) {
    --open;
    // Context 1 holds the property, with 0 marking a leaf; a leaf then has four more tokens in
    // contexts 2 to 5, while a split has only its value in context 0.
    if (dec.read(1) == 0) {
      for (uint32_t c = 2; c <= 5; ++c) dec.read(c);
      ++leaves;
    } else {
      dec.read(0);
      open += 2;
    }
  }
  EXPECT_TRUE(dec.final_state_ok());
  return leaves;
}

// Reads a data code and one stream of the given contexts.
std::vector<uint32_t> read_data(er::BitReader& br, uint32_t num_contexts, const std::vector<Token>& originals,
                                const ConstantTail& tail = {0, 0}) {
  // The reader must stand right behind the tree, since the data code follows it without a gap.
  const er::Code code = er::read_code(br, num_contexts, true);
  EXPECT_TRUE(code.lz77.enabled);
  Lz77Decoder dec(code, br);
  std::vector<uint32_t> values;
  for (const Token& t : originals) values.push_back(dec.read(t.context));
  for (uint64_t j = 0; j < tail.count; ++j) values.push_back(dec.read(tail.context));
  EXPECT_TRUE(dec.final_state_ok());
  return values;
}

TEST(Lz77SmallStream, WritesACompleteStreamOrRefuses) {
  auto scratch = worker_scratch_new(false);
  std::mt19937 rng(4);
  for (const size_t n : {size_t(0), size_t(1), size_t(300)}) {
    std::vector<Token> t;
    // Blocks of seven random values alternate with blocks of seven 3s, so the stream offers both
    // literals and short runs.
    for (size_t i = 0; i < n; ++i) t.push_back(Token(uint32_t(rng() % 5), (i / 7) % 2 ? 3u : uint32_t(rng() % 500)));
    BitWriter w;
    ASSERT_TRUE(encode_small_modular_stream(t.data(), t.size(), *scratch, w));
    er::BitReader br(w.take_bytes());
    EXPECT_EQ(br.read(4), 0b0010u);  // no global tree, default WP, no transforms
    EXPECT_EQ(read_tree(br), 1u);
    std::vector<Token> in_context_0;
    std::vector<uint32_t> expected;
    for (const Token& x : t) {
      // The tree has a single leaf, so every token is coded in context 0 whatever context it came
      // with.
      in_context_0.push_back(Token(0, x.value));
      expected.push_back(x.value);
    }
    EXPECT_EQ(read_data(br, 1, in_context_0), expected);
  }
  // The second value, 2^24, is too large for this writer. It must refuse before writing anything,
  // so that the caller can still use the same writer for another form.
  const std::vector<Token> big = {Token(0, 1), Token(0, 1u << 24)};
  BitWriter w;
  EXPECT_FALSE(encode_small_modular_stream(big.data(), big.size(), *scratch, w));
  EXPECT_EQ(w.total, 0u);
}

TEST(Lz77Candidates, FirstIsKeptWorseIsSkippedAndSectionsDecode) {
  auto scratch = worker_scratch_new(false);
  // One predictor per channel gives a tree of three leaves, matching the three contexts of the
  // tokens.
  const std::vector<uint32_t> predictors = {5, 5, 5};
  const std::vector<TreeToken> tree_tokens = fixed_tree_for_kind(predictors);
  const CandidateTree tree{tree_tokens, 3};
  const std::vector<Token> t = make_tokens(Kind::Runs, 4000, 3, 11);
  const std::vector<Lz77Token> runs = rewrite(t, Rewrite::RunForm, 3);
  std::vector<Lz77Token> literals = rewrite(t, Rewrite::Literals, 3);
  std::vector<PackedModularToken> packed;
  for (const Token& x : t) packed.push_back(pack_modular_token(x.context, x.value));
  const ConstantTail tail{50, 1};

  CandidateBest best;
  // An empty best accepts the first candidate. Later calls replace it only with a lower estimate,
  // so the order of these calls is part of the test.
  try_lz77_local_group_stream(SpeedTier::Slow, runs, tail.count, tail.context, tree, 64, WP_DEFAULT_PARAMS,
                              *scratch, best);
  ASSERT_TRUE(best.section.has_value());
  EXPECT_EQ(best.section->total % 8, 0u);
  const double first_estimate = best.estimate;
  const uint64_t first_bits = best.section->total;
  // Plain literals of a run-heavy stream are far more expensive: skipped.
  try_wide_local_group_stream(SpeedTier::Slow, t, tail.count, tail.context, tree, 64, WP_DEFAULT_PARAMS, *scratch,
                              best);
  try_packed_local_group_stream(SpeedTier::Slow, packed, tail.count, tail.context, tree, 64, WP_DEFAULT_PARAMS,
                                *scratch, best);
  EXPECT_EQ(best.estimate, first_estimate);
  EXPECT_EQ(best.section->total, first_bits);

  // Takes the bytes out of the section, so the checks on its size have to come first.
  er::BitReader br(best.section->take_bytes());
  EXPECT_EQ(br.read(4), 0b0010u);  // own tree, default WP, no transforms
  EXPECT_EQ(read_tree(br), 3u);
  std::vector<uint32_t> expected;
  for (const Token& x : t) expected.push_back(x.value);
  expected.insert(expected.end(), size_t(tail.count), 0u);
  EXPECT_EQ(read_data(br, 3, t, tail), expected);

  // Each local writer alone produces a decodable section.
  CandidateBest wide;
  try_wide_local_group_stream(SpeedTier::ExtraSlow, t, tail.count, tail.context, tree, 64, WP_DEFAULT_PARAMS,
                              *scratch, wide);
  er::BitReader wr(wide.section->take_bytes());
  wr.read(4);
  read_tree(wr);
  EXPECT_EQ(read_data(wr, 3, t, tail), expected);

  // The global form: prefix bits, then 1, 0, 0 without a gap.
  ThreadPool pool = thread_pool_new(2);
  BitWriter prefix;
  // Three marker bits that leave the writer in the middle of a byte, so any padding before the
  // group header would shift the reads below.
  prefix.write_bits(3, 0b101);
  CandidateBest global;
  try_lz77_group_stream(SpeedTier::Medium, runs, tail.count, tail.context, tree, 64, WP_DEFAULT_PARAMS, &prefix,
                        SourceTransform{2, 0, 6, 0}, &pool, 2, *scratch, global);
  er::BitReader gr(global.section->take_bytes());
  EXPECT_EQ(gr.read(3), 0b101u);
  EXPECT_EQ(gr.read(6), 0b001001u);  // 1, 0, 0, default WP, no transform (00), first bit lowest
  EXPECT_EQ(read_tree(gr), 3u);
  EXPECT_EQ(read_data(gr, 3, t, tail), expected);
}

TEST(Lz77Priced, ParsedStreamsRoundTrip) {
  ThreadPool pool = thread_pool_new(2);
  auto scratch = worker_scratch_new(false);
  std::vector<std::vector<Token>> originals;
  for (uint32_t i = 0; i < 3; ++i) originals.push_back(make_tokens(Kind::Mixed, 9000, 5, 20 + i));
  const std::vector<std::span<const Token>> spans(originals.begin(), originals.end());
  for (const SpeedTier tier : {SpeedTier::Slow, SpeedTier::ExtraSlow}) {
    // The parse and the coding below must use the same min_symbol, here 88, because it decides
    // which symbols mean copies.
    const auto parsed = price_lz77_streams(tier, spans, 6, 88, 1e12, pool, 2, *scratch);
    ASSERT_TRUE(parsed.has_value());
    const std::vector<uint8_t> bytes = code_streams(*parsed, {0, 0}, {5, 88, true, false, 1});
    // The parse may choose any mix of literals and copies, so the test compares decoded values
    // with the original tokens and not the parsed streams themselves.
    EXPECT_EQ(decode_streams(bytes, originals, {0, 0}, 5), expected_values(originals, {0, 0}));
  }
}

}  // namespace
}  // namespace trovex
