// Hybrid integers, histograms and cost kernels, ANS distributions and tables,
// Huffman depths and canonical codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <random>
#include <set>

#include "check.h"
#include "entropy/ans.h"
#include "entropy/histogram.h"
#include "entropy/huffman_tree.h"
#include "entropy/hybrid_uint.h"
#include "entropy/prefix_code.h"
#include "entropy/write.h"
#include "entropy_reader.h"
#include "thread_pool.h"
#include "worker_scratch.h"
#include "kernels.h"

namespace trovex {
namespace {

// Tests that compare sizes read w.total before they call this, since the call takes the bytes out
// of the writer.
entropy_reader::BitReader reader_of(BitWriter& w) { return entropy_reader::BitReader(w.take_bytes()); }

// ---------------------------------------------------------------------------
// Hybrid integers

TEST(HybridUint, EveryCandidateRoundTripsThroughTheFormatsDecoding) {
  std::mt19937 rng(1);
  std::vector<uint32_t> values;
  for (uint32_t v = 0; v < 300; ++v) values.push_back(v);
  // Shifting a full random word right by 0 to 31 spreads the samples over the bit lengths.
  // Unshifted words would nearly all be above 2^24 and would hardly test the short forms.
  for (int i = 0; i < 2000; ++i) values.push_back(uint32_t(rng()) >> (rng() % 32));
  values.push_back(0xFFFFFFFFu);
  for (const HybridUintConfig& c : HYBRID_CONFIG_CANDIDATES) {
    for (uint32_t v : values) {
      const HybridUintToken t = hybrid_uint_encode(c, v);
      // The histograms here have 128 entries, so a token of 128 or more cannot be counted. Such a
      // value is accepted only for the one configuration and range named below, and its round trip
      // is skipped.
      if (t.token >= 128) {
        // Only (5, 2, 0) runs out of tokens, and only from 2^29 on.
        EXPECT_TRUE(c == HybridUintConfig(5, 2, 0) && v >= (1u << 29)) << v;
        continue;
      }
      BitWriter w;
      w.write_bits(t.nbits, t.bits);
      // This extra 1 bit lies just past the value's own bits. It keeps the stream from being empty
      // when nbits is 0, and the position check below shows that the decoder stopped before it.
      w.write_bits(1, 1);
      entropy_reader::BitReader br = reader_of(w);
      const entropy_reader::Config rc{c.split_exponent, c.msb_in_token, c.lsb_in_token};
      ASSERT_EQ(entropy_reader::decode_uint(rc, t.token, br), v) << int(c.split_exponent) << int(c.msb_in_token);
      EXPECT_EQ(br.position(), t.nbits);
    }
  }
  // The exact edge of the 128-token range. With split 2^5 = 32 and two leading bits in the token,
  // 2^29 gives 32 + (29 - 5) * 4 + 0 = 128, while 2^29 - 1 gives 32 + (28 - 5) * 4 + 3 = 127.
  EXPECT_GE(hybrid_uint_token(HybridUintConfig(5, 2, 0), 1u << 29), 128u);
  EXPECT_LT(hybrid_uint_token(HybridUintConfig(5, 2, 0), (1u << 29) - 1), 128u);
}

TEST(HybridUint, DefaultFastFormAndSmallTableAgreeWithTheRule) {
  const SmallTokenTable& table = build_small_token_tables();
  for (size_t k = 0; k < HYBRID_CONFIG_CANDIDATE_COUNT; ++k) {
    for (uint32_t v = 0; v < 256; ++v) {
      const HybridUintToken t = hybrid_uint_encode_general(HYBRID_CONFIG_CANDIDATES[k], v);
      // The table is flat, with 256 entries for each candidate in candidate order, and an entry
      // holds the token in its low 8 bits with the extra-bit count above them. Under (4, 2, 0) the
      // value 255 has token 16 + 3 * 4 + 3 = 31 and 5 extra bits, so its entry is (5 << 8) | 31 =
      // 1311.
      EXPECT_EQ(table[k * 256 + v], (t.nbits << 8) | t.token);
    }
  }
  std::mt19937 rng(2);
  for (int i = 0; i < 10000; ++i) {
    const uint32_t v = uint32_t(rng()) >> (rng() % 32);
    // The default form is a separate path from the general rule. All three fields have to match,
    // because a right token with wrong extra bits would still decode to another value.
    const HybridUintToken a = hybrid_uint_encode_default(v);
    const HybridUintToken b = hybrid_uint_encode_general(DEFAULT_HYBRID_CONFIG, v);
    EXPECT_EQ(a.token, b.token);
    EXPECT_EQ(a.nbits, b.nbits);
    EXPECT_EQ(a.bits, b.bits);
  }
  // The default is known both as a constant and as an index into the candidates. Code that picks
  // by index and code that uses the constant must get the same configuration, so reordering the
  // candidates means updating the index.
  EXPECT_EQ(HYBRID_CONFIG_CANDIDATES[DEFAULT_HYBRID_CONFIG_INDEX], DEFAULT_HYBRID_CONFIG);
  EXPECT_EQ(HybridUintConfig::from_packed(HybridUintConfig(4, 1, 1).packed()), HybridUintConfig(4, 1, 1));
}

TEST(HybridUint, ConfigHeaderSizesAndReadBack) {
  // width is the number of bits that hold the split exponent, and bits is the expected size of the
  // whole header.
  struct Case {
    HybridUintConfig c;
    uint32_t width;
    uint64_t bits;
  };
  // After the exponent come the msb field, sized for 0..split_exponent, and the lsb field, sized
  // for what msb leaves over. For {4, 2, 0} at width 3 that is 3 + 3 (five choices) + 2 (three
  // choices) = 8 bits; for {6, 1, 0} at width 4 it is 4 + 3 + 3 = 10. An exponent equal to the
  // largest one, 7 or 15 here, ends the header at once.
  const Case cases[] = {
      {{0, 0, 0}, 3, 3}, {{4, 2, 0}, 3, 8}, {{4, 1, 1}, 3, 8}, {{7, 0, 0}, 3, 3},
      {{15, 0, 0}, 4, 4}, {{6, 1, 0}, 4, 10}, {{2, 2, 0}, 4, 6},
  };
  for (const Case& k : cases) {
    BitWriter w;
    write_hybrid_uint_config(k.c, k.width, w);
    EXPECT_EQ(w.total, k.bits);
    // The size helper takes no width, so it is compared only for the 3-bit exponent field and for
    // exponents below 7, where the msb and lsb fields follow.
    if (k.width == 3 && k.c.split_exponent < 7) {
      EXPECT_EQ(w.total, hybrid_config_header_bits(k.c.split_exponent, k.c.msb_in_token));
    }
    entropy_reader::BitReader br = reader_of(w);
    const entropy_reader::Config r = entropy_reader::read_config(br, k.width == 3 ? 7 : 15);
    EXPECT_EQ(r.split_exponent, k.c.split_exponent);
    // With the largest exponent the header carries no msb or lsb fields, so there is nothing to
    // compare for them.
    if (k.c.split_exponent != (k.width == 3 ? 7u : 15u)) {
      EXPECT_EQ(r.msb, k.c.msb_in_token);
      EXPECT_EQ(r.lsb, k.c.lsb_in_token);
    }
    EXPECT_EQ(br.position(), k.bits);
  }
}

// ---------------------------------------------------------------------------
// Logarithms and cost kernels

TEST(CostKernels, FastLog2ExactAtPowersOfTwoAndCloseElsewhere) {
  for (int e = -60; e <= 60; ++e) EXPECT_EQ(fast_log2(std::ldexp(1.0f, e)), float(e)) << e;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(1e-6f, 1e6f);
  for (int i = 0; i < 10000; ++i) {
    const float x = d(rng);
    // The tolerance is absolute, in bits, and the reference is computed in double so that its own
    // rounding does not count against the float result.
    EXPECT_NEAR(fast_log2(x), std::log2(double(x)), 2e-5) << x;
  }
}

TEST(CostKernels, Log2TableValues) {
  const Log2Table& t = build_log2_table();
  // Building and looking up give the same object, not merely equal contents, so references
  // obtained either way can be mixed.
  EXPECT_EQ(&t, &log2_table());
  // log2(0) has no finite value. The table stores 0 there, so that a product such as count *
  // log2(count) is 0 for an unused symbol instead of NaN.
  EXPECT_EQ(t[0], 0.0);
  EXPECT_EQ(t[1], 0.0);
  EXPECT_EQ(t[1024], 10.0);
  EXPECT_EQ(t[4096], 12.0);
  EXPECT_EQ(t[3], std::log2(3.0));
  EXPECT_EQ(t[4095], std::log2(4095.0));
}

TEST(CostKernels, ShannonCostEdgeCases) {
  const uint64_t zeros[5] = {};
  const uint64_t one[5] = {0, 0, 77, 0, 0};
  for (auto f : {&histogram_shannon_cost, &histogram_shannon_cost_baseline}) {
    // A total of 0 must not lead to a division by zero or a NaN: an empty histogram costs exactly
    // 0.
    EXPECT_EQ(f(zeros, 5, 0), 0.0f);
    // One symbol holding the whole total has probability 1 and needs no bits, so the result is
    // exactly 0 and not a small rounding residue.
    EXPECT_EQ(f(one, 5, 77), 0.0f);
  }
  const uint64_t half[2] = {8, 8};
  // Two symbols with probability 1/2 cost 1 bit per occurrence: 16 * 1 = 16.
  EXPECT_EQ(histogram_shannon_cost_baseline(half, 2, 16), 16.0f);
  const uint32_t z128[128] = {};
  EXPECT_EQ(token_histogram_cost(z128, 0), 0.0f);
  EXPECT_EQ(token_histogram_cost_baseline(z128, 0), 0.0f);
  uint32_t single[128] = {};
  single[9] = 1000;
  EXPECT_EQ(token_histogram_cost_baseline(single, 1000), 0.0f);
  // A total below the sum would make the estimate negative: clamped to 0.
  EXPECT_EQ(token_histogram_cost_baseline(single, 10), 0.0f);
}

TEST(CostKernels, BaselineAndAvx2FormsAgreeAndEstimateShannonBits) {
  std::mt19937 rng(4);
  for (int iter = 0; iter < 300; ++iter) {
    // Lengths from 1 to 200 include many that are not multiples of a vector width, so the tail
    // handling of the kernels is tested as well.
    const size_t n = 1 + rng() % 200;
    std::vector<uint64_t> c64(n);
    uint32_t c32[128] = {};
    uint64_t total = 0;
    uint32_t total32 = 0;
    for (size_t i = 0; i < n; ++i) {
      c64[i] = rng() % 3 == 0 ? 0 : (uint64_t(rng()) >> (rng() % 32));
      total += c64[i];
      if (i < 128) {
        // After the shift a count is below 2^24, so even 128 of them add up to less than 2^31 and
        // total32 cannot wrap. The 64-bit histogram may be longer than 128; the entries past that
        // have no counterpart in c32.
        c32[i] = uint32_t(c64[i] >> 8);
        total32 += c32[i];
      }
    }
    double exact = 0.0;
    for (uint64_t c : c64) {
      // Skipping zeros avoids 0 * log2(0), and it also keeps an all-zero histogram from dividing
      // by its zero total.
      if (c) exact -= double(c) * std::log2(double(c) / double(total));
    }
    const float base = histogram_shannon_cost_baseline(c64.data(), n, total);
    // The allowance has three parts. One is relative to the cost; one grows with the total,
    // because a small error in the logarithm is multiplied by the counts even when the cost itself
    // is near 0; the last is a floor for tiny histograms.
    EXPECT_NEAR(base, exact, 1e-4 * exact + 3e-7 * double(total) + 1e-3);
    double exact32 = 0.0;
    for (uint32_t c : c32) {
      if (c) exact32 -= double(c) * std::log2(double(c) / double(total32));
    }
    const float tbase = token_histogram_cost_baseline(c32, total32);
    EXPECT_NEAR(tbase, exact32, 1e-3 * exact32 + 3e-7 * double(total32) + 1e-2);
    // The costs steer the encoder's choices: both forms give the same bits.
    if (cpu_features().avx2 && cpu_features().fma) {
      // These forms use instructions that a CPU without AVX2 and FMA cannot execute, hence the
      // guard. The comparison is exact, so a change to the order of the float operations in one
      // form has to be made in the other too.
      EXPECT_EQ(histogram_shannon_cost_avx2(c64.data(), n, total), base);
      EXPECT_EQ(token_histogram_cost_avx2(c32, total32), tbase);
    }
  }
  // The entry point runs the table's slot; the baseline table's is the baseline form.
  const uint64_t c[3] = {3, 5, 7};
  EXPECT_EQ(histogram_shannon_cost(c, 3, 15), kernels().histogram_shannon_cost(c, 3, 15));
  EXPECT_EQ(baseline_kernel_table().histogram_shannon_cost(c, 3, 15), histogram_shannon_cost_baseline(c, 3, 15));
}

// The cost of a sum of two histograms, read over the blocks they use, is the
// cost of the formed sum to the bit, in both forms; the nonzero count covers
// sums that cancel to 0 by wrapping, and histograms that use no block.
TEST(CostKernels, SumCostEqualsTheCostOfTheFormedSum) {
  std::mt19937 rng(11);
  for (int iter = 0; iter < 400; ++iter) {
    uint32_t a[128] = {}, b[128] = {}, sum[128] = {};
    // Blocks are groups of 8 counts, and 16 of them make up the 128 entries. Drawing 0 to 16
    // covers an empty operand, a full one and operands of different lengths.
    const size_t blocks_a = rng() % 17, blocks_b = rng() % 17;
    for (size_t i = 0; i < 8 * blocks_a; ++i) a[i] = rng() % 3 == 0 ? 0 : uint32_t(rng()) >> (rng() % 32);
    for (size_t i = 0; i < 8 * blocks_b; ++i) b[i] = rng() % 3 == 0 ? 0 : uint32_t(rng()) >> (rng() % 32);
    if (iter % 7 == 0 && blocks_a > 0 && blocks_b > 0) {
      a[0] = 5;
      b[0] = 0u - 5u;  // wraps to 0
    }
    // These sums are modulo 2^32, like the entries of the sum itself. That is why total - total_a
    // below is a valid total for b: adding the two operand totals gives back the same wrapped
    // value.
    uint32_t total = 0, total_a = 0, nonzero = 0;
    for (size_t i = 0; i < 128; ++i) {
      sum[i] = a[i] + b[i];
      total += sum[i];
      total_a += a[i];
      nonzero += sum[i] != 0;
    }
    const SumCostOperand op_a{a, total_a, uint32_t(blocks_a)}, op_b{b, total - total_a, uint32_t(blocks_b)};
    const float expected = token_histogram_cost_baseline(sum, total);
    // Costs are clamped at 0, so -1 cannot be a real result and an output the kernel failed to
    // write shows up.
    float cost = -1.0f;
    uint32_t nz = 99;
    token_histogram_sum_costs_baseline(op_a, &op_b, 1, &cost, &nz);
    EXPECT_EQ(cost, expected);
    EXPECT_EQ(nz, nonzero);
    if (cpu_features().avx2 && cpu_features().fma) {
      // Reset so that values left by the baseline call cannot pass for results of the AVX2 form.
      cost = -1.0f;
      nz = 99;
      token_histogram_sum_costs_avx2(op_a, &op_b, 1, &cost, &nz);
      EXPECT_EQ(cost, expected);
      EXPECT_EQ(nz, nonzero);
      EXPECT_EQ(token_histogram_cost_avx2(sum, total), expected);
    }
  }
}

// One histogram against a batch: every entry equals the cost and nonzero
// count of the formed sum in both forms, for batches around the 8-wide grouping of
// their totals, operands of unequal used blocks and totals at and above 2^31
// (where a signed conversion would go wrong).
TEST(CostKernels, BatchedSumCostsEqualThePairs) {
  // m is the number of histograms in the batch, not counting the shared left operand.
  struct Case {
    size_t m;
    uint32_t total_shift;  // counts up to 2^32 >> total_shift
  };
  // The sizes 0, 1, 7, 8, 9, 17 and 40 stand for an empty batch, a partial group, a full group,
  // and full groups with and without a remainder. The small shifts give totals near and beyond the
  // 32-bit range, while 26 leaves counts below 64.
  const Case cases[] = {{0, 8}, {1, 8}, {7, 4}, {8, 12}, {9, 1}, {17, 20}, {40, 26}};
  std::mt19937 rng(23);
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.m);
    // All histograms are allocated before the operands are filled, because the operands keep raw
    // pointers into them; growing this vector afterwards would leave those pointers dangling.
    // Entry 0 is the shared left operand and entries 1..m form the batch.
    std::vector<std::array<uint32_t, 128>> hist(cs.m + 1);
    std::vector<SumCostOperand> ops(cs.m + 1);
    for (size_t i = 0; i <= cs.m; ++i) {
      hist[i].fill(0);
      const uint32_t blocks = uint32_t(rng() % 17);
      uint32_t total = 0;
      for (size_t k = 0; k < 8 * size_t(blocks); ++k) {
        // The total shift has to stay below 32 for a 32-bit operand; the largest here is 26 + 3 =
        // 29.
        if (rng() % 3 != 0) hist[i][k] = uint32_t(rng()) >> (cs.total_shift + rng() % 4);
        total += hist[i][k];
      }
      ops[i] = {hist[i].data(), total, blocks};
    }
    const SumCostOperand& a = ops[0];
    std::vector<float> base(cs.m, -1.0f), fast(cs.m, -1.0f);
    std::vector<uint32_t> base_nz(cs.m, 999), fast_nz(cs.m, 999);
    // For m = 0 the operand pointer is one past the end and the output vectors are empty, so the
    // kernel must not read or write anything through them.
    token_histogram_sum_costs_baseline(a, ops.data() + 1, cs.m, base.data(), base_nz.data());
    const bool avx = cpu_features().avx2 && cpu_features().fma;
    if (avx) token_histogram_sum_costs_avx2(a, ops.data() + 1, cs.m, fast.data(), fast_nz.data());
    for (size_t i = 0; i < cs.m; ++i) {
      const SumCostOperand& b = ops[i + 1];
      uint32_t sum[128], nz = 0;
      for (size_t k = 0; k < 128; ++k) {
        sum[k] = a.counts[k] + b.counts[k];
        nz += sum[k] != 0;
      }
      // The 32-bit addition wraps for large totals, which matches the wrapped entries of sum. The
      // batch must agree with this single-histogram result exactly.
      const float pair = token_histogram_cost_baseline(sum, a.total + b.total);
      EXPECT_EQ(base[i], pair);
      EXPECT_EQ(base_nz[i], nz);
      if (avx) {
        EXPECT_EQ(fast[i], pair);
        EXPECT_EQ(fast_nz[i], nz);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Counting

std::vector<Token> random_tokens(std::mt19937& rng, size_t n, uint32_t contexts, uint32_t max_bits = 20) {
  std::vector<Token> t(n);
  for (Token& x : t) {
    x.context = uint32_t(rng() % contexts);
    // The shift runs from 31 down to 32 - max_bits, so values stay below 2^max_bits: with 20, a
    // remainder of 0 leaves one bit and 19 leaves twenty. Callers must keep max_bits in 1..32 and
    // contexts above 0, since both are used as divisors.
    x.value = uint32_t(rng()) >> (32 - 1 - rng() % max_bits);
  }
  return t;
}

TEST(TokenHistograms, ChunkPlans) {
  std::vector<Token> a(131072), b(10), c(90000), d(100000);
  // A plan needs at least two chunks of 65536 tokens and more than one thread. 131071 is one short
  // of 2 * 65536, so no plan is returned even with 8 threads.
  EXPECT_FALSE(plan_token_chunks(std::vector<TokenStreamView>{TokenStreamView(a.data(), 131071)}, 8));
  EXPECT_FALSE(plan_token_chunks(std::vector<TokenStreamView>{TokenStreamView::wide(a)}, 1));
  EXPECT_FALSE(plan_token_chunks(std::vector<TokenStreamView>{TokenStreamView::wide(a)}, 0));
  auto two = plan_token_chunks(std::vector<TokenStreamView>{TokenStreamView::wide(a)}, 2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0][0].count, 65536u);
  EXPECT_EQ((*two)[1][0].count, 65536u);
  // Chunks are views into the caller's arrays, not copies, so the token arrays must outlive the
  // plan.
  EXPECT_EQ((*two)[1][0].wide_data(), a.data() + 65536);

  // 100000 + 10 + 90000 = 190010 tokens make floor(190010 / 65536) = 2 chunks.
  const std::vector<TokenStreamView> mixed = {TokenStreamView::wide(d), TokenStreamView::wide(b),
                                              TokenStreamView(), TokenStreamView::wide(c)};
  auto plan2 = plan_token_chunks(mixed, 2);
  ASSERT_TRUE(plan2);
  ASSERT_EQ(plan2->size(), 2u);
  EXPECT_EQ((*plan2)[0][0].count, 95005u);
  // The first stream is cut at 95005. Its remaining 4995 tokens, the 10 of the second stream and
  // the 90000 of the last make up the other 95005, and the empty stream leaves no span behind.
  ASSERT_EQ((*plan2)[1].size(), 3u);
  EXPECT_EQ((*plan2)[1][0].count, 4995u);
  EXPECT_EQ((*plan2)[1][2].count, 90000u);

  // 100000 + 10 + 100000 = 200010 tokens: three chunks of 66670.
  std::vector<Token> e(100000);
  const std::vector<TokenStreamView> three = {TokenStreamView::wide(d), TokenStreamView::wide(b),
                                              TokenStreamView(), TokenStreamView::wide(e)};
  auto plan = plan_token_chunks(three, 2);
  ASSERT_TRUE(plan);
  // Three chunks come out for two threads, so the number of chunks follows the token count here
  // and may exceed the number of threads.
  ASSERT_EQ(plan->size(), 3u);
  ASSERT_EQ((*plan)[0].size(), 1u);
  EXPECT_EQ((*plan)[0][0].count, 66670u);
  // The middle chunk takes the tail of one stream, a whole short one and the head of another:
  // 33330 + 10 + 33330 = 66670. Spans keep the stream order, and the last chunk starts where this
  // one ended.
  ASSERT_EQ((*plan)[1].size(), 3u);
  EXPECT_EQ((*plan)[1][0].count, 33330u);
  EXPECT_EQ((*plan)[1][0].wide_data(), d.data() + 66670);
  EXPECT_EQ((*plan)[1][1].count, 10u);
  EXPECT_EQ((*plan)[1][2].count, 33330u);
  ASSERT_EQ((*plan)[2].size(), 1u);
  EXPECT_EQ((*plan)[2][0].count, 66670u);
  EXPECT_EQ((*plan)[2][0].wide_data(), e.data() + 33330);
}

TEST(TokenHistograms, ChunkedHistogramsEqualSequentialForAnyThreadCount) {
  std::mt19937 rng(5);
  const uint32_t contexts = 40;
  // With the packed stream below this makes 150000 + 120000 + 70001 = 340001 tokens, enough for
  // five chunks of 65536. The odd length keeps chunk edges from falling on stream edges.
  std::vector<Token> w1 = random_tokens(rng, 150000, contexts);
  std::vector<Token> w2 = random_tokens(rng, 70001, contexts);
  std::vector<AcToken> packed(120000);
  for (AcToken& t : packed) t = AcToken::make(uint32_t(rng() % contexts), uint32_t(rng() % 5000));
  // Wide and packed tokens are mixed, with an empty view between them, so the counting has to
  // handle both layouts and a change of layout inside one chunk.
  const std::vector<TokenStreamView> views = {TokenStreamView::wide(w1), TokenStreamView(packed.data(), packed.size()),
                                              TokenStreamView(), TokenStreamView::wide(w2)};
  std::vector<uint8_t> map(contexts);
  for (uint32_t i = 0; i < contexts; ++i) map[i] = uint8_t(i % 7);
  std::vector<HybridUintConfig> configs = {HybridUintConfig(0, 0, 0), HybridUintConfig(4, 2, 0),
                                           HybridUintConfig(4, 1, 1), HybridUintConfig(5, 1, 0),
                                           HybridUintConfig(6, 1, 0), HybridUintConfig(3, 0, 0),
                                           HybridUintConfig(2, 0, 0)};
  // The sequential count is the reference. It is first checked on its own below: totals match the
  // counts, and no token is lost or counted twice.
  const std::vector<TokenHistogram> expected = accumulate_token_histograms(configs, 7, map, views);
  uint64_t total = 0;
  for (const TokenHistogram& h : expected) {
    EXPECT_EQ(h.total, std::accumulate(h.counts.begin(), h.counts.end(), 0u));
    total += h.total;
  }
  EXPECT_EQ(total, total_token_count(views));
  std::unique_ptr<WorkerScratch> scratch = new_caller_scratch();
  // No pool and a thread count of 0 is the path that runs on the calling thread. The same scratch
  // object then serves the pooled runs, so anything wrongly carried over between runs would show.
  EXPECT_EQ(histograms_from_tokens(views, map, configs, 7, nullptr, 0, *scratch), expected);
  for (size_t threads : {1u, 2u, 16u}) {
    ThreadPool pool = thread_pool_new(threads);
    EXPECT_EQ(histograms_from_tokens(views, map, configs, 7, &pool, pool.thread_count(), *scratch), expected)
        << threads;
  }
}

TEST(TokenHistograms, SingleTokenCountingAndClusterCounts) {
  std::vector<TokenHistogram> h(3);
  const std::vector<uint8_t> map = {2, 0, 2};
  HistogramSet set;
  set.context_map = std::span<const uint8_t>(map);
  // The set refers to h and does not copy it, which is why the results below are read from h.
  set.histograms = h;
  // Context 0 maps to cluster 2, so the count lands in h[2] and not in h[0].
  add_token_to_histogram(set, 0, 17);  // (4, 2, 0): 4*4 + 0 = 16
  add_token_to_histogram(set, 1, 3);
  EXPECT_EQ(h[2].counts[16], 1u);
  EXPECT_EQ(h[2].total, 1u);
  EXPECT_EQ(h[0].counts[3], 1u);
  // The map has three entries, so context 3 lies outside it. This must throw before any histogram
  // is touched.
  EXPECT_THROW(add_token_to_histogram(set, 3, 0), InternalError);
  // With no context map the context is itself the histogram index, and the limit is then the
  // number of histograms.
  HistogramSet direct;
  direct.config = HybridUintConfig(0, 0, 0);
  direct.histograms = h;
  add_token_to_histogram(direct, 1, 8);  // token 1 + 3
  EXPECT_EQ(h[1].counts[4], 1u);
  EXPECT_THROW(add_token_to_histogram(direct, 3, 0), InternalError);

  const std::vector<Token> tokens = {{0, 5}, {1, 9}, {2, 1}, {2, 1}};
  const std::vector<TokenSpan> chunk = {TokenStreamView::wide(tokens)};
  // Contexts 0, 1, 2, 2 map to clusters 2, 0, 2, 2, so cluster 0 gets 1 token, cluster 1 none and
  // cluster 2 gets 3. The token values play no part.
  EXPECT_EQ(count_cluster_tokens_in_chunk(chunk, map, 3), (std::vector<uint64_t>{1, 0, 3}));
  const std::vector<uint8_t> bad = {0, 5, 0};
  // Context 1 maps to cluster 5, but there are only 3 clusters. The bad map entry must throw
  // instead of being used as an index into the counters.
  EXPECT_THROW(count_cluster_tokens_in_chunk(chunk, bad, 3), InternalError);
}

TEST(TokenHistograms, ParallelMapReturnsSlotsInIndexOrder) {
  std::unique_ptr<WorkerScratch> scratch = new_caller_scratch();
  for (size_t threads : {1u, 2u, 16u}) {
    ThreadPool pool = thread_pool_new(threads);
    // Job i returns i % 5 copies of i, so a result shows which job made it and some results are
    // empty: job 7 gives {7, 7} and job 10 gives nothing. An empty result still has to keep its
    // slot.
    auto out = parallel_map_vec_slots(&pool, pool.thread_count(), *scratch, 100,
                                      [](size_t i, WorkerScratch&) { return std::vector<size_t>(i % 5, i); });
    ASSERT_EQ(out.size(), 100u);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], std::vector<size_t>(i % 5, i));
  }
}

// ---------------------------------------------------------------------------
// ANS distributions

AnsHistogram read_back(const AnsHistogram& h, uint64_t* bits_read = nullptr) {
  BitWriter w;
  write_ans_histogram(h, w);
  const uint64_t written = w.total;
  // The cost function must predict the written size to the bit, because histograms are chosen by
  // comparing such costs. The size is saved before the reader takes over the bytes.
  EXPECT_EQ(double(written), histogram_header_cost(h));
  entropy_reader::BitReader br = reader_of(w);
  // 7 is the log2 of the alphabet size, giving 128 symbols.
  const entropy_reader::AnsDist d = entropy_reader::read_ans_distribution(br, 7);
  EXPECT_EQ(br.position(), written);
  if (bits_read) *bits_read = written;
  // Only the counts are filled in; method and omit_pos keep their defaults. Callers should compare
  // counts, not whole histograms.
  AnsHistogram out;
  out.counts.assign(d.counts.begin(), d.counts.end());
  return out;
}

// Brings count vectors of different lengths to 128 entries, so that a shorter one compares equal
// when only trailing zeros are missing. A vector longer than 128 would be cut.
std::vector<uint16_t> padded(std::vector<uint16_t> v) {
  v.resize(128, 0);
  return v;
}

TEST(AnsHistograms, NormalisationExamples) {
  std::vector<uint16_t> out(3);
  const uint32_t a[3] = {1, 1, 1};
  // Each share is 4096 / 3, or 1365 rounded down, which leaves 1 over. It goes to the largest
  // count, the first one on a tie, and the return value is that symbol's index.
  EXPECT_EQ(normalize_histogram(a, out), 0u);
  EXPECT_EQ(out, (std::vector<uint16_t>{1366, 1365, 1365}));
  std::vector<uint16_t> out2(2);
  const uint32_t b[2] = {1, 10000};
  // The rare symbol's share is 4096 / 10001, about 0.4, but it is raised to 1 because a used
  // symbol with frequency 0 could not be coded. The large symbol pays for it: 4096 - 1 = 4095.
  EXPECT_EQ(normalize_histogram(b, out2), 1u);
  EXPECT_EQ(out2, (std::vector<uint16_t>{1, 4095}));
  std::vector<uint32_t> c(101, 1);
  c[50] = 100000;
  std::vector<uint16_t> out3(101);
  EXPECT_EQ(normalize_histogram(c, out3), 50u);
  // A hundred symbols are raised to 1 each, so the large one keeps 4096 - 100 = 3996.
  EXPECT_EQ(out3[50], 3996);
  EXPECT_EQ(std::accumulate(out3.begin(), out3.end(), 0u), 4096u);
  // The output starts with 9s, so the zeros expected for an empty histogram must really be
  // written.
  std::vector<uint16_t> out4(4, 9);
  const uint32_t z[4] = {};
  EXPECT_EQ(normalize_histogram(z, out4), 0u);
  EXPECT_EQ(out4, std::vector<uint16_t>(4, 0));
}

TEST(AnsHistograms, FlatHistogramsAndSmallHeaders) {
  AnsHistogram f3 = flat_histogram(3, 128);
  EXPECT_EQ(std::vector<uint16_t>(f3.counts.begin(), f3.counts.begin() + 4),
            (std::vector<uint16_t>{1366, 1365, 1365, 0}));
  AnsHistogram f128 = flat_histogram(128, 128);
  EXPECT_EQ(f128.counts, std::vector<uint16_t>(128, 32));
  // Two flag bits, then the symbol count less 1 as a U8: 127 takes 1 + 3 + 6 = 10 bits, 12 in all.
  EXPECT_EQ(histogram_header_cost(f128), 12.0);
  AnsHistogram f1 = flat_histogram(1, 1);
  EXPECT_EQ(f1.counts, std::vector<uint16_t>{4096});
  // Two flag bits and U8(0), which is a single bit.
  EXPECT_EQ(histogram_header_cost(f1), 3.0);
  EXPECT_THROW(flat_histogram(0, 4), InternalError);
  EXPECT_THROW(flat_histogram(5, 4), InternalError);
  for (const AnsHistogram& h : {f3, f128, f1}) EXPECT_EQ(padded(read_back(h).counts), padded(h.counts));

  const std::array<uint32_t, 128> zero{};
  const AnsHistogram empty = choose_ans_histogram(zero);
  // An empty histogram is written like one whose only symbol is 0, so it costs those 3 header bits
  // and reads back with 4096 at symbol 0.
  EXPECT_EQ(empty.cost, 3.0);
  EXPECT_EQ(histogram_header_cost(empty), 3.0);
  EXPECT_EQ(read_back(empty).counts[0], 4096);

  std::array<uint32_t, 128> only5{};
  only5[5] = 12345;
  const AnsHistogram h5 = choose_ans_histogram(only5);
  EXPECT_EQ(h5.counts[5], 4096);
  // There are no data bits for a single symbol, so this is all header: 2 flag bits plus U8(5) at 1
  // + 3 + 2 = 6.
  EXPECT_EQ(h5.cost, 8.0);
  EXPECT_EQ(padded(read_back(h5).counts), h5.counts);

  // Two symbols: the simple encoding whatever the method.
  AnsHistogram two;
  two.counts = padded({0, 1000, 0, 3096});
  for (uint8_t method : {1, 7, 12}) {
    two.method = method;
    // Only the first of the two counts is written, in 12 bits. The reader gets the second as 4096
    // - 1000 = 3096.
    EXPECT_EQ(histogram_header_cost(two), 2 + 4 + 5 + 12.0);  // U8(1), U8(3), the first count
    EXPECT_EQ(read_back(two).counts, two.counts);
  }
}

TEST(AnsHistograms, ShiftZeroExampleAndRepresentability) {
  const uint32_t raw[3] = {49, 1, 50};
  const std::optional<AnsHistogram> h = build_ans_histogram_at_shift(raw, 0);
  ASSERT_TRUE(h);
  // The shares are about 2007, 41 and 2048. At shift 0 the written counts must be powers of two,
  // so the last two become 32 and 2048, and the omitted symbol takes the rest: 4096 - 32 - 2048 =
  // 2016.
  EXPECT_EQ(std::vector<uint16_t>(h->counts.begin(), h->counts.begin() + 3), (std::vector<uint16_t>{2016, 32, 2048}));
  EXPECT_EQ(h->omit_pos, 0);
  // method is the shift plus 1, so shifts 0..11 become methods 1..12.
  EXPECT_EQ(h->method, 1);
  EXPECT_EQ(padded(read_back(*h).counts), h->counts);

  std::mt19937 rng(6);
  for (int iter = 0; iter < 200; ++iter) {
    std::array<uint32_t, 128> c{};
    const size_t used = 3 + rng() % 100;
    for (size_t i = 0; i < used; ++i) c[rng() % 128] = uint32_t(rng()) >> (rng() % 32);
    for (uint32_t shift = 0; shift <= 11; ++shift) {
      const std::optional<AnsHistogram> q = build_ans_histogram_at_shift(c, shift);
      // A shift may have no valid histogram for these counts, in which case the result is empty.
      if (!q) continue;
      EXPECT_EQ(std::accumulate(q->counts.begin(), q->counts.end(), 0u), 4096u);
      for (size_t j = 0; j < 128; ++j) {
        EXPECT_EQ(c[j] == 0, q->counts[j] == 0);
        // The omitted symbol's count is not written but derived from the sum of the others, so it
        // is free of the rounding rule that binds the rest.
        if (j != q->omit_pos) {
          EXPECT_EQ(ans_round_down_to_representable(q->counts[j], shift), q->counts[j]) << shift;
        }
        if (shift == 0 && j != q->omit_pos && q->counts[j]) {
          EXPECT_EQ(std::popcount(q->counts[j]), 1);
        }
      }
    }
  }
}

TEST(AnsHistograms, ShiftCountTables) {
  const ShiftCountTables& tables = build_ans_shift_count_tables();
  for (uint32_t s = 0; s <= 11; ++s) {
    const ShiftCountTable& t = tables[s];
    ASSERT_GE(t.entries.size(), 2u);
    EXPECT_EQ(t.entries.back().value, 0);
    EXPECT_TRUE(std::isinf(t.entries.back().gain));
    EXPECT_EQ(t.entries.front().gain, 0.0);
    for (size_t k = 0; k < t.entries.size(); ++k) {
      const uint32_t v = t.entries[k].value;
      EXPECT_EQ(ans_round_down_to_representable(v, s), v);
      // index is the inverse of entries: it turns a representable count back into its position.
      EXPECT_EQ(t.index[v], k);
      if (k > 0 && v > 0) {
        const uint32_t gap = t.entries[k - 1].value - v;
        // Entries run from the largest value down to 0, so the previous entry is the next larger
        // count and step_log gives the distance to it. At shift 0, going from 4 up to 8 is a gap
        // of 4, a step_log of 2. The step up from 0 is left out of this check.
        EXPECT_EQ(gap, 1u << t.entries[k].step_log);
      }
    }
  }
  // The values are 4095 down to 0. At shift 0, below, the twelve powers 1 to 2048 and 0 make 13.
  EXPECT_EQ(tables[11].entries.size(), 4096u);  // every count at full precision
  EXPECT_EQ(tables[0].entries.size(), 13u);     // powers of two and 0
}

// Raw counts of many shapes: few and many symbols, flat stretches, spikes.
std::vector<std::array<uint32_t, 128>> count_shapes(std::mt19937& rng) {
  std::vector<std::array<uint32_t, 128>> shapes;
  for (int iter = 0; iter < 400; ++iter) {
    std::array<uint32_t, 128> c{};
    const int kind = iter % 5;
    const size_t used = 1 + rng() % 128;
    for (size_t i = 0; i < used; ++i) {
      const size_t s = kind == 0 ? rng() % 128 : kind == 1 ? rng() % 12 : i;
      // Kinds 0 and 1 scatter counts over all symbols or the first twelve; kinds 2 and 3 give a
      // flat 7 or small counts of 1 to 3 on a prefix; kind 4 gets a spike below. Random addends
      // are under 2^24 and there are at most 128 of them, so a count, and also the whole sum, fits
      // in 32 bits.
      c[s] += kind == 2 ? 7 : kind == 3 ? 1 + rng() % 3 : (uint32_t(rng()) >> (8 + rng() % 24));
    }
    if (kind == 4) c[rng() % 128] += 1000000;
    shapes.push_back(c);
  }
  return shapes;
}

TEST(AnsHistograms, ChosenHistogramsAreValidCheapestAndDecodable) {
  std::mt19937 rng(7);
  for (const std::array<uint32_t, 128>& c : count_shapes(rng)) {
    const AnsHistogram chosen = choose_ans_histogram(c);
    // Refinement returns a histogram only when it is strictly cheaper than the chosen one, so an
    // empty result means keeping the choice.
    const std::optional<AnsHistogram> refined = refine_ans_histogram_shift(c, chosen);
    for (const AnsHistogram* h : {&chosen, refined ? &*refined : nullptr}) {
      if (!h) continue;
      ASSERT_EQ(h->counts.size(), 128u);
      const uint32_t sum = std::accumulate(h->counts.begin(), h->counts.end(), 0u);
      // With no counts at all there is nothing to normalise, and the sum of 4096 is not required.
      if (std::accumulate(c.begin(), c.end(), uint64_t(0)) == 0) continue;
      EXPECT_EQ(sum, 4096u);
      for (size_t j = 0; j < 128; ++j) {
        if (c[j]) {
          // A symbol that occurs must have a frequency of at least 1, or the encoder could not
          // push it.
          EXPECT_GE(h->counts[j], 1);
        }
      }
      EXPECT_DOUBLE_EQ(h->cost, ans_data_bits(c, h->counts) + histogram_header_cost(*h));
      EXPECT_EQ(padded(read_back(*h).counts), h->counts);
    }
    if (refined) {
      EXPECT_LT(refined->cost, chosen.cost);
    }
    // The chooser never loses to the flat candidate.
    size_t n = 128;
    while (n > 0 && c[n - 1] == 0) --n;
    // n is one past the last used symbol, the shortest flat histogram that still covers them all.
    if (n > 0) {
      AnsHistogram flat = flat_histogram(n, 128);
      EXPECT_LE(chosen.cost, ans_data_bits(c, flat.counts) + histogram_header_cost(flat));
    }
    // Every shift's result is decodable and its header size exact.
    for (uint32_t s = 0; s <= 11; ++s) {
      std::optional<AnsHistogram> q = build_ans_histogram_at_shift(c, s);
      if (q && std::count_if(c.begin(), c.end(), [](uint32_t x) { return x != 0; }) >= 3) {
        EXPECT_EQ(padded(read_back(*q).counts), q->counts);
      }
    }
  }
}

TEST(AnsHistograms, FullEncodingWithRunsHasExactSize) {
  // 40 equal counts then a large one: a run of the log code, extra bits at shift 11.
  AnsHistogram h;
  h.counts.assign(128, 0);
  for (int i = 0; i < 40; ++i) h.counts[i] = 80;
  // 40 * 80 = 3200 leaves 896. Since symbol 40 is the omitted one, the reader must recover 896
  // from the sum.
  h.counts[40] = 4096 - 40 * 80;
  h.method = 12;
  h.omit_pos = 40;
  uint64_t bits = 0;
  EXPECT_EQ(read_back(h, &bits).counts, h.counts);
  // 2 + shift code (3 ones) + U8(38) + [code 7 + run symbol + U8(35)] + omitted code + extra bits of 80 (6 bits).
  const uint64_t expected = 2 + 3 + 3 + (4 + 5) + 3 + 7 + (4 + 5) + 3 + 6;
  // The terms add up to 45. The 38 is the 41 used positions less 3, and the 35 is the run of 40
  // less 5. The run repeats the log code and the 6 extra bits along with it, so both are paid for
  // once.
  EXPECT_EQ(bits, expected);
}

// ---------------------------------------------------------------------------
// ANS encoding tables

TEST(AnsTables, Reciprocals) {
  struct Case {
    uint32_t freq, reciprocal, shift;
  };
  // The reciprocal is a power of two over freq, rounded up: 2^33 / 3 gives 2863311531 with a shift
  // of 1 left after taking the high 32 bits. For 7 the multiplier 2^35 / 7 rounds up to
  // 4908534053, which needs 33 bits; the table holds its low 32, 613566757, and a shift field of
  // 0x42. Powers of two have reciprocal 0 and their log2 as shift.
  for (const Case& c : {Case{3, 2863311531u, 1}, Case{7, 613566757u, 0x42}, Case{5, 3435973837u, 2},
                        Case{1, 0, 0}, Case{4096, 0, 12}, Case{0, 0, 0}, Case{64, 0, 6}}) {
    const AnsEncSymbol e = ans_enc_symbol_for(c.freq, 0);
    EXPECT_EQ(e.reciprocal, c.reciprocal) << c.freq;
    EXPECT_EQ(e.shift, c.shift) << c.freq;
  }
  std::mt19937 rng(8);
  for (uint32_t f = 1; f < 4096; ++f) {
    const AnsEncSymbol e = ans_enc_symbol_for(f, 0);
    // Rounding errors of a reciprocal appear next to multiples of f and at the top of the range,
    // so those values are tried along with random ones. The quotient must be exact for any 32-bit
    // x.
    for (uint32_t x : {0u, 1u, f - 1, f, f + 1, 0xFFFFFFFFu, 0xFFFFFFFFu - f, uint32_t(rng()), uint32_t(rng())}) {
      ASSERT_EQ(ans_divide(e, x), x / f) << f << " " << x;
    }
  }
}

TEST(AnsTables, AliasExampleAndSingleSymbol) {
  AnsHistogram h;
  h.counts = padded({4000, 96});
  TokenHistogram raw;
  raw.counts[0] = 4000;
  raw.counts[1] = 96;
  raw.total = 4096;
  const AnsTables t = build_ans_tables(std::span<const TokenHistogram>(&raw, 1), {h});
  const uint16_t* map = t.alias_map.data();
  // start is the sum of the frequencies before the symbol, 4000 here. The map is read at start +
  // rank and gives the table slot.
  const uint32_t s1 = t.enc_symbols[0][1].start;
  EXPECT_EQ(s1, 4000u);
  // The 4096 slots form 128 buckets of 32. Symbol 1 first fills its own bucket, slots 32..63, and
  // its other 64 ranks go to the last two buckets, from 4032 and 4064.
  for (uint32_t r = 0; r < 32; ++r) EXPECT_EQ(map[s1 + r], 32 + r);
  for (uint32_t r = 32; r < 64; ++r) EXPECT_EQ(map[s1 + r], 4032 + r - 32);
  for (uint32_t r = 64; r < 96; ++r) EXPECT_EQ(map[s1 + r], 4064 + r - 64);
  EXPECT_EQ(map[0], 0);
  EXPECT_EQ(map[31], 31);
  // Bucket 1 belongs to symbol 1, so symbol 0 goes on in bucket 2. From there slots run 32 ahead
  // of ranks, up to 3999 + 32 = 4031.
  EXPECT_EQ(map[32], 64);
  EXPECT_EQ(map[3999], 4031);

  AnsHistogram single;
  single.counts = padded({0, 0, 4096});
  const AnsTables u = build_ans_tables({}, {single});
  for (uint32_t k = 0; k < 4096; ++k) ASSERT_EQ(u.alias_map[k], k);
  EXPECT_EQ(u.enc_symbols[0][2].freq, 4096);
  EXPECT_EQ(u.enc_symbols[0].size(), 128u);
  // No raw histograms were passed in, so there are no normalised counts to keep.
  EXPECT_TRUE(u.normalized_counts.empty());

  // All counts zero: symbol 0 with 4096.
  AnsHistogram none;
  none.counts.assign(128, 0);
  const AnsTables v = build_ans_tables({}, {none});
  for (uint32_t k = 0; k < 4096; ++k) ASSERT_EQ(v.alias_map[k], k);

  AnsHistogram broken;
  broken.counts = padded({100, 100});
  // The counts must add up to 4096. These give 200, which would leave slots without a symbol.
  EXPECT_THROW(build_ans_tables({}, {broken}), InternalError);
}

TEST(AnsTables, AliasMapIsTheDecodersBijection) {
  std::mt19937 rng(9);
  std::vector<TokenHistogram> raw;
  for (const std::array<uint32_t, 128>& c : count_shapes(rng)) {
    TokenHistogram h;
    h.counts = c;
    h.total = std::accumulate(c.begin(), c.end(), 0u);
    raw.push_back(h);
  }
  raw.resize(120);
  const AnsStreamTables t = build_ans_tables_for_clusters(raw);
  ASSERT_EQ(t.histograms.size(), raw.size());
  for (size_t c = 0; c < raw.size(); ++c) {
    entropy_reader::AnsDist d;
    d.counts.assign(t.histograms[c].counts.begin(), t.histograms[c].counts.end());
    // The tables treat an empty cluster as symbol 0 owning all 4096 slots, so the decoder's
    // distribution has to be given the same form.
    if (std::accumulate(d.counts.begin(), d.counts.end(), 0u) == 0) d.counts[0] = 4096;
    entropy_reader::build_alias(d, 7);
    std::vector<bool> seen(4096, false);
    for (uint32_t s = 0; s < 128; ++s) {
      const AnsEncSymbol& e = t.enc_symbols[c][s];
      for (uint32_t r = 0; r < e.freq; ++r) {
        const uint32_t slot = t.alias_map[4096 * c + e.start + r];
        // No slot may be hit twice. Together with frequencies that sum to 4096, this means all
        // slots are covered.
        ASSERT_FALSE(seen[slot]);
        seen[slot] = true;
        const uint32_t bucket = slot >> 5, pos = slot & 31;
        // Positions below the cutoff belong to the bucket's own symbol and the rest to its
        // right-hand symbol. The symbol and rank decoded from the slot must be the ones the
        // encoder started from.
        const uint32_t sym = pos < d.cutoff[bucket] ? bucket : d.right[bucket];
        const uint32_t rank = pos < d.cutoff[bucket] ? pos : d.offset[bucket] + pos;
        ASSERT_EQ(sym, s);
        ASSERT_EQ(rank, r);
      }
    }
  }
}

// Symbols pushed with the shared encoder step come back, in order, from a
// decoder of the three clusters (a skewed one, a near-flat one, and one whose
// symbol owns the whole table), with a 16-bit word exactly where the decoder
// refills, and the decoder ends on the initial state.
TEST(AnsTables, PushedSymbolsDecodeInOrder) {
  std::vector<TokenHistogram> raw(3);
  raw[0].counts[0] = 9000;
  raw[0].counts[1] = 40;
  raw[0].counts[5] = 3;
  raw[0].counts[9] = 700;
  for (size_t k = 0; k < 100; ++k) raw[1].counts[k] = 50 + uint32_t(k % 7);
  raw[2].counts[4] = 123;
  for (TokenHistogram& h : raw) h.total = std::accumulate(h.counts.begin(), h.counts.end(), 0u);
  const AnsStreamTables t = build_ans_tables_for_clusters(raw);
  ASSERT_EQ(t.enc_symbols[2][4].freq, ANS_TAB_SIZE);
  ASSERT_EQ(t.enc_symbols[0][127].freq, 0);

  std::mt19937 rng(11);
  struct Pushed {
    uint32_t cluster, symbol;
  };
  std::vector<Pushed> symbols;
  for (size_t i = 0; i < 20000; ++i) {
    const uint32_t c = uint32_t(rng() % 3);
    uint32_t sym = 4;
    if (c == 0) sym = std::array<uint32_t, 4>{0, 1, 5, 9}[rng() % 4];
    if (c == 1) sym = uint32_t(rng() % 100);
    symbols.push_back({c, sym});
  }
  // -1 marks a push that emitted nothing. Words are 16 bits, so a real one is not negative.
  std::vector<int32_t> words(symbols.size(), -1);
  uint32_t state = ANS_INITIAL_STATE;
  // ANS works as a stack: the decoder gets symbols back in the reverse of the order they were
  // pushed. Pushing from the last to the first lets the decoder read them forwards.
  for (size_t i = symbols.size(); i-- > 0;) {
    const AnsPushResult r = ans_push_symbol(state, t.enc_symbols[symbols[i].cluster][symbols[i].symbol], t.alias_map,
                                            symbols[i].cluster);
    state = r.state;
    if (r.emits_word) words[i] = r.word;
  }
  // The input must contain pushes with and without a word, or the refill check further down would
  // test just one of the two cases.
  EXPECT_NE(std::count(words.begin(), words.end(), -1), 0);
  EXPECT_NE(std::count_if(words.begin(), words.end(), [](int32_t w) { return w >= 0; }), 0);

  std::vector<entropy_reader::AnsDist> dists(3);
  for (size_t c = 0; c < 3; ++c) {
    dists[c].counts.assign(t.histograms[c].counts.begin(), t.histograms[c].counts.end());
    dists[c].counts.resize(128, 0);
    entropy_reader::build_alias(dists[c], 7);
  }
  for (size_t i = 0; i < symbols.size(); ++i) {
    const entropy_reader::AnsDist& d = dists[symbols[i].cluster];
    const uint32_t slot = state & 4095, bucket = slot >> d.log_bucket, pos = slot & ((1u << d.log_bucket) - 1);
    const bool left = pos < d.cutoff[bucket];
    const uint32_t sym = left ? bucket : d.right[bucket];
    // Undoes one push: the low 12 bits of the state name the slot, and the new state is freq *
    // (state >> 12) + rank.
    state = d.counts[sym] * (state >> 12) + (left ? pos : d.offset[bucket] + pos);
    ASSERT_EQ(sym, symbols[i].symbol) << i;
    // The decoder refills when its state drops below 2^16, and it must do so at exactly the
    // symbols where the encoder emitted a word. One extra or missing word would shift all that
    // follow.
    ASSERT_EQ(state < (1u << 16), words[i] >= 0) << i;
    if (words[i] >= 0) state = (state << 16) | uint32_t(words[i]);
  }
  // With every push undone the state is back where the encoder began, so a decoder can use it as
  // an end check.
  EXPECT_EQ(state, ANS_INITIAL_STATE);

  // A symbol without frequency, or a cluster the alias map does not cover.
  EXPECT_THROW(ans_push_symbol(ANS_INITIAL_STATE, t.enc_symbols[0][127], t.alias_map, 0), InternalError);
  // The alias map covers clusters 0 to 2, so cluster 3 would index past its end.
  EXPECT_THROW(ans_push_symbol(ANS_INITIAL_STATE, t.enc_symbols[0][0], t.alias_map, 3), InternalError);
}

// ---------------------------------------------------------------------------
// Huffman depths and canonical codes

TEST(PrefixCodes, DepthLimitIsReachedAndCodesArePrefixFree) {
  // Fibonacci weights force an unlimited depth of 29.
  std::vector<uint32_t> fib = {1, 1};
  while (fib.size() < 30) fib.push_back(fib[fib.size() - 1] + fib[fib.size() - 2]);
  std::vector<HuffmanNode> nodes;
  std::vector<uint8_t> depths(fib.size());
  build_huffman_depths(fib.data(), fib.size(), 32, depths.data(), nodes);
  EXPECT_EQ(*std::max_element(depths.begin(), depths.end()), 29);
  // Limits below 29 force the tree to be flattened. 5 is the tightest that can work for 30
  // symbols, since 2^4 = 16 codes are too few and 2^5 = 32 suffice.
  for (uint32_t limit : {15u, 5u}) {
    build_huffman_depths(fib.data(), fib.size(), limit, depths.data(), nodes);
    EXPECT_LE(*std::max_element(depths.begin(), depths.end()), limit);
    double kraft = 0.0;
    for (uint8_t d : depths) kraft += std::ldexp(1.0, -d);
    // A Kraft sum of exactly 1 means the code leaves no code word unused. The terms are powers of
    // two, so the double sum is exact.
    EXPECT_EQ(kraft, 1.0);
  }
  std::vector<uint8_t> d128(128, 0);
  std::vector<uint32_t> w128(128, 0);
  w128[7] = 5;
  build_huffman_depths(w128.data(), 128, 15, d128.data(), nodes);
  // A lone symbol gets depth 1, not 0, because depth 0 means that a symbol is unused.
  EXPECT_EQ(d128[7], 1);
  EXPECT_EQ(std::accumulate(d128.begin(), d128.end(), 0), 1);

  std::mt19937 rng(10);
  for (int iter = 0; iter < 100; ++iter) {
    TokenHistogram h;
    for (int i = 0; i < 1 + int(rng() % 300); ++i) h.counts[rng() % 128] += uint32_t(rng()) >> (rng() % 32);
    const PrefixCode code = build_prefix_code(h, nodes);
    std::set<std::pair<uint32_t, uint32_t>> words;
    size_t used = 0;
    for (size_t s = 0; s < 128; ++s) {
      EXPECT_EQ(h.counts[s] != 0, code.depth[s] != 0);
      EXPECT_LE(code.depth[s], 15);
      if (code.depth[s]) ++used;
    }
    // The flag is set for exactly one used symbol, so an empty histogram has it at 0 just like one
    // with several symbols.
    EXPECT_EQ(code.single_symbol, used == 1 ? 1 : 0);
    // No code word is a prefix of another (codes are stored bit-reversed).
    for (size_t a = 0; a < 128; ++a) {
      for (size_t b = 0; b < 128; ++b) {
        // Pairs are compared with the shorter code as a, and equal lengths are kept, so two
        // symbols sharing one code word are caught too.
        if (a == b || !code.depth[a] || !code.depth[b] || code.depth[a] > code.depth[b]) continue;
        // Reversed codes have their first bit lowest, so the start of the longer code is in its
        // low depth[a] bits.
        const uint32_t mask = (1u << code.depth[a]) - 1;
        EXPECT_NE(code.bits[a], code.bits[b] & mask) << a << " " << b;
      }
    }
  }
}

TEST(PrefixCodes, CanonicalCodesAreBitReversed) {
  const std::vector<uint8_t> depths = {2, 1, 3, 3};
  std::vector<uint16_t> codes(4);
  canonical_prefix_codes(depths, codes);
  // Canonical: symbol 1 -> 0, symbol 0 -> 10, symbol 2 -> 110, symbol 3 -> 111.
  EXPECT_EQ(codes, (std::vector<uint16_t>{0b01, 0b0, 0b011, 0b111}));
  const std::vector<uint8_t> bad = {16};
  // A depth of 16 is one past the limit of 15 that the prefix codes keep to.
  EXPECT_THROW(canonical_prefix_codes(bad, codes), InternalError);
  std::vector<PrefixCode> out(1);
  std::vector<TokenHistogram> two(2);
  std::vector<HuffmanNode> nodes;
  // Two histograms need two output codes, but only one is provided. This must throw instead of
  // writing past the end.
  EXPECT_THROW(build_stream_prefix_codes(two, out, nodes), InternalError);
}

}  // namespace
}  // namespace trovex
