// The quick cost paths of ANS distributions against the slow forms they
// replace: header bits against the writer, the normalisation against the
// one-step-at-a-time rule, and the clustering cost against its parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "entropy/ans.h"
#include "entropy/estimate.h"
#include "entropy/histogram.h"
#include "entropy/write.h"
#include "kernels.h"

namespace trovex {
namespace {

uint64_t written_bits(const AnsHistogram& h) {
  BitWriter w;
  write_ans_histogram(h, w);
  return w.total;
}

AnsHistogram full(std::vector<uint16_t> counts, uint8_t omit) {
  AnsHistogram h;
  h.counts = std::move(counts);
  h.method = 12;
  h.omit_pos = omit;
  return h;
}

// Raw count shapes that exercise runs, gaps, ties and one dominant symbol.
std::vector<uint32_t> random_counts(std::mt19937& rng) {
  const size_t len = 1 + rng() % 128;
  std::vector<uint32_t> c(len, 0);
  const uint32_t shape = rng() % 5;
  double w = double(1u << (rng() % 24)) + 1.0;
  const double ratio = 0.3 + 0.69 * double(rng() % 1000) / 1000.0;
  for (size_t i = 0; i < len; ++i) {
    switch (shape) {
      case 0: c[i] = uint32_t(w); w *= ratio; break;                // geometric
      case 1: c[i] = rng() % 3 == 0 ? 0 : 1 + rng() % 4; break;      // small, with gaps
      case 2: c[i] = (i / (1 + rng() % 9)) % 2 ? 7 : 0; break;        // blocks of equal counts
      case 3: c[i] = i == len / 2 ? 0xFFFFFFF0u : rng() % 2; break;  // one huge, many ones
      default: c[i] = uint32_t(rng()); break;                       // large totals
    }
  }
  return c;
}

TEST(AnsCostPaths, HeaderCostEqualsTheWrittenBits) {
  // Hand-made method-12 headers: runs just before, after and around the
  // omitted position, runs of 4, 5 and 6, runs to the end, omitted at 0 and last.
  const std::vector<AnsHistogram> cases = {
      full({100, 100, 100, 100, 3000, 100, 100, 100, 100, 396}, 4),
      full({3000, 7, 7, 7, 7, 7, 7, 1}, 0),
      full({5, 5, 5, 5, 5, 5, 5, 4000}, 7),
      full({9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
            9, 9, 9, 9, 9, 9, 9, 2000},
           42),
      full({2, 2, 2, 2, 2, 2, 3000, 2, 2, 2, 2, 2}, 6),
      full({0, 0, 0, 0, 0, 0, 1, 2048, 0, 0, 0, 0, 0, 1, 1, 1}, 7),
      full({1024, 1024, 1024, 1024}, 2),
      full({500, 500, 500, 500, 500, 500, 500, 500, 96}, 3),
  };
  for (const AnsHistogram& h : cases) {
    const double written = double(written_bits(h));
    EXPECT_EQ(histogram_header_cost(h), written);
    // The clustering cost's own walk over the same header.
    const std::vector<uint32_t> raw(h.counts.begin(), h.counts.end());
    const double* flat_cost = build_flat_histogram_costs()[h.counts.size()].symbol_cost.data();
    EXPECT_EQ(double(full_precision_cost(raw.data(), h.counts, h.omit_pos, flat_cost).header_bits), written);
  }

  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    const std::vector<uint32_t> c = random_counts(rng);
    // The normalisation with its first largest omitted, every shift, the flat
    // histogram and whatever the chooser settles on.
    AnsHistogram norm;
    norm.counts.assign(c.size(), 0);
    norm.omit_pos = uint8_t(normalize_histogram(c, norm.counts));
    norm.method = 12;
    if (std::count_if(norm.counts.begin(), norm.counts.end(), [](uint16_t v) { return v != 0; }) != 0) {
      EXPECT_EQ(histogram_header_cost(norm), double(written_bits(norm))) << round;
    }
    for (uint32_t shift = 0; shift <= ANS_MAX_SHIFT; ++shift) {
      if (std::optional<AnsHistogram> h = build_ans_histogram_at_shift(c, shift)) {
        EXPECT_EQ(histogram_header_cost(*h), double(written_bits(*h))) << round << " shift " << shift;
      }
    }
    const AnsHistogram chosen = choose_and_refine_ans_histogram(c);
    EXPECT_EQ(histogram_header_cost(chosen), double(written_bits(chosen))) << round;
    const AnsHistogram flat = flat_histogram(1 + rng() % 128, 128);
    EXPECT_EQ(histogram_header_cost(flat), double(written_bits(flat)));
  }
}

// The normalisation as first stated: exact division, then the excess taken
// one count at a time from the first of the largest.
size_t normalize_one_step_at_a_time(const std::vector<uint32_t>& counts, std::vector<uint16_t>& out) {
  std::fill(out.begin(), out.end(), uint16_t(0));
  const size_t n = std::min(counts.size(), out.size());
  uint64_t total = 0;
  for (size_t i = 0; i < n; ++i) total += counts[i];
  if (total == 0) return 0;
  int64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t c = counts[i];
    if (c == 0) continue;
    out[i] = uint16_t(c * 4096 < total ? 1 : c * 4096 / total);
    sum += out[i];
  }
  auto first_max = [&] { return size_t(std::max_element(out.begin(), out.begin() + n) - out.begin()); };
  if (sum < 4096) {
    const size_t m = first_max();
    out[m] = uint16_t(out[m] + (4096 - sum));
    return m;
  }
  while (sum > 4096) {
    const size_t m = first_max();
    if (out[m] <= 1) break;
    --out[m];
    --sum;
  }
  return first_max();
}

TEST(AnsCostPaths, NormalisationEqualsTheOneStepRule) {
  std::mt19937 rng(11);
  std::vector<std::vector<uint32_t>> cases = {
      std::vector<uint32_t>(200, 1),                       // more symbols than slots: stops at all ones
      {5000, 5000, 5000, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},  // tied largest share the excess
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 1},           // total beyond 32 bits
      {4096 * 3, 4096 * 5, 0, 4096 * 8},                    // exact quotients
      // A total just below 2^32 (4096 (2^20 - 1)): one quotient exact, one
      // just above an integer, one just below.
      {(1u << 20) - 1, ((1u << 20) - 1) * 1000 + 1, ((1u << 20) - 1) * 3095 - 1},
  };
  for (int round = 0; round < 2000; ++round) cases.push_back(random_counts(rng));
  for (const std::vector<uint32_t>& c : cases) {
    for (size_t out_len : {c.size(), size_t(128), size_t(5)}) {
      std::vector<uint16_t> want(out_len, 77), got(out_len, 77);
      const size_t want_at = normalize_one_step_at_a_time(c, want);
      ASSERT_EQ(normalize_histogram(c, got), want_at);
      ASSERT_EQ(got, want);
    }
    // Given the total, the same over the counts' own length.
    uint64_t total = 0;
    for (uint32_t v : c) total += v;
    std::vector<uint16_t> want(c.size(), 77), got(c.size(), 77);
    ASSERT_EQ(normalize_counts(c.data(), c.size(), total, got.data()), normalize_one_step_at_a_time(c, want));
    ASSERT_EQ(got, want);
  }
}

// The normalisation's first pass in both forms: every count, the sum, the
// largest and its first position alike, over lengths around the forms' blocks
// of eight, one used symbol, all counts equal (the largest in every lane),
// counts of 2^31 and more, and used counts too small to reach 1 unraised.
TEST(AnsCostPaths, NormalisationPassFormsAgree) {
  if (!cpu_features().avx2) GTEST_SKIP() << "no AVX2 on this processor: only the baseline form runs";
  std::mt19937 rng(17);
  std::vector<std::vector<uint32_t>> cases = {
      {9},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 5},
      std::vector<uint32_t>(128, 3),
      std::vector<uint32_t>(17, 1u << 27),
      {0x80000000u, 0x7FFFFFFFu},
      {0xFFFFFFFEu, 1},
      {1, 0x7FFF0000u, 1, 0, 1, 1, 1, 1, 1, 0xFFFFu},
      std::vector<uint32_t>(200, 1),
  };
  for (int round = 0; round < 3000; ++round) cases.push_back(random_counts(rng));
  for (std::vector<uint32_t>& c : cases) {
    uint64_t total = 0;
    for (uint32_t v : c) total += v;
    if (total == 0) c.push_back(1), total = 1;
    if (total >= (uint64_t{1} << 32)) {  // normalised the other way: taken down into 32 bits
      total = 0;
      for (uint32_t& v : c) total += v >>= 8;
      if (total == 0) continue;
    }
    const double scale = 4096.0 / double(total);
    std::vector<uint16_t> base(c.size() + 3, 77), fast(c.size() + 3, 77);
    const AnsNormalizePass b = ans_normalize_pass_baseline(c.data(), c.size(), scale, base.data());
    const AnsNormalizePass f = ans_normalize_pass_avx2(c.data(), c.size(), scale, fast.data());
    ASSERT_EQ(fast, base) << c.size();  // the three entries past the end untouched in both
    ASSERT_EQ(f.sum, b.sum);
    ASSERT_EQ(f.top, b.top);
    ASSERT_EQ(f.top_at, b.top_at);
  }
}

TEST(AnsCostPaths, ClusteringCostEqualsItsParts) {
  std::mt19937 rng(13);
  const Log2Table& lg = log2_table();
  AnsHistogram scratch;
  for (int round = 0; round < 1000; ++round) {
    std::vector<uint32_t> c = random_counts(rng);
    c.resize(ALPHABET_SIZE, 0);
    size_t m = c.size();
    while (m > 0 && c[m - 1] == 0) --m;
    if (m == 0) continue;
    AnsHistogram norm;
    norm.counts.assign(m, 0);
    norm.omit_pos = uint8_t(normalize_histogram(std::span<const uint32_t>(c.data(), m), norm.counts));
    norm.method = 12;
    const double normalised =
        ans_data_bits(std::span<const uint32_t>(c.data(), m), norm.counts) + double(written_bits(norm));
    double flat = 0.0;
    const AnsHistogram f = flat_histogram(m, m);
    for (size_t i = 0; i < m; ++i) flat += double(c[i]) * (12.0 - lg[f.counts[i]]);
    flat += double(written_bits(f));
    EXPECT_EQ(ans_histogram_cost(c.data(), scratch), std::min(normalised, flat)) << round;
    // Each part on its own, so that the smaller one cannot hide the other.
    const FullPrecisionCost parts =
        full_precision_cost(c.data(), norm.counts, norm.omit_pos, build_flat_histogram_costs()[m].symbol_cost.data());
    EXPECT_EQ(double(parts.header_bits), double(written_bits(norm))) << round;
    EXPECT_EQ(parts.data_bits + double(parts.header_bits), normalised) << round;
    EXPECT_EQ(parts.flat_data_bits + double(written_bits(f)), flat) << round;
    EXPECT_EQ(scratch.counts, norm.counts);
  }
}

TEST(AnsCostPaths, PairCostsEqualTheCostOfTheFormedHistogram) {
  // Pairs of count sets: hand-made edges (nothing used, one symbol, the last
  // symbol, totals beyond 32 bits, an exact difference to nothing), then
  // random shapes of different lengths.
  auto padded = [](std::vector<uint32_t> c) {
    c.resize(ALPHABET_SIZE, 0);
    return c;
  };
  std::vector<std::pair<std::vector<uint32_t>, std::vector<uint32_t>>> cases = {
      {padded({}), padded({})},
      {padded({0, 0, 9}), padded({})},
      {padded(std::vector<uint32_t>(128, 1)), padded({5})},
      {padded({0xFFFFFFF0u, 3}), padded({0, 0xFFFFFFF0u, 1})},
      {padded({7, 7, 7, 7, 7, 7, 7}), padded({7, 7, 7, 7, 7, 7, 7})},
  };
  std::mt19937 rng(17);
  for (int round = 0; round < 600; ++round) cases.emplace_back(padded(random_counts(rng)), padded(random_counts(rng)));
  AnsHistogram formed_scratch, pair_scratch;
  for (size_t k = 0; k < cases.size(); ++k) {
    const std::vector<uint32_t>& a = cases[k].first;
    const std::vector<uint32_t>& b = cases[k].second;
    std::vector<uint32_t> sum(ALPHABET_SIZE), difference(ALPHABET_SIZE);
    for (size_t i = 0; i < ALPHABET_SIZE; ++i) {
      sum[i] = a[i] + b[i];
      difference[i] = sum[i] - b[i];  // a again, taken back out of the sum
    }
    const double want_sum = ans_histogram_cost(sum.data(), formed_scratch);
    ASSERT_EQ(ans_sum_cost(a.data(), b.data(), pair_scratch), want_sum) << k;
    ASSERT_EQ(pair_scratch, formed_scratch) << k;
    const double want_difference = ans_histogram_cost(difference.data(), formed_scratch);
    ASSERT_EQ(ans_difference_cost(sum.data(), b.data(), pair_scratch), want_difference) << k;
    ASSERT_EQ(pair_scratch, formed_scratch) << k;
  }
}

TEST(AnsCostPaths, PairCostsOverTheUsedPositionsEqualThoseOverAll) {
  // The walk ends at the last position either operand uses (tight, where a
  // walk one short would drop a count), or at a looser bound: nothing used,
  // one operand empty, the other reaching the last symbol, equal ends, and
  // random shapes of different lengths.
  auto padded = [](std::vector<uint32_t> c) {
    c.resize(ALPHABET_SIZE, 0);
    return c;
  };
  auto used_end = [](const std::vector<uint32_t>& c) {
    size_t e = c.size();
    while (e > 0 && c[e - 1] == 0) --e;
    return e;
  };
  std::vector<uint32_t> last_only(ALPHABET_SIZE, 0);
  last_only[127] = 4;
  std::vector<std::pair<std::vector<uint32_t>, std::vector<uint32_t>>> cases = {
      {padded({}), padded({})},
      {padded({}), padded({0, 0, 9})},
      {padded({3, 0, 1}), padded({})},
      {padded({1}), last_only},
      {padded({5, 2, 7}), padded({1, 1, 1})},
      {padded({0, 0, 0, 0, 0, 6}), padded({8, 8})},
  };
  std::mt19937 rng(29);
  for (int round = 0; round < 300; ++round) cases.emplace_back(padded(random_counts(rng)), padded(random_counts(rng)));
  AnsHistogram all_scratch, used_scratch;
  for (size_t k = 0; k < cases.size(); ++k) {
    const std::vector<uint32_t>& a = cases[k].first;
    const std::vector<uint32_t>& b = cases[k].second;
    std::vector<uint32_t> sum(ALPHABET_SIZE);
    for (size_t i = 0; i < ALPHABET_SIZE; ++i) sum[i] = a[i] + b[i];
    const size_t tight = std::max(used_end(a), used_end(b));
    for (const size_t end : {tight, std::min<size_t>(tight + 5, ALPHABET_SIZE)}) {
      const double want_sum = ans_sum_cost(a.data(), b.data(), all_scratch);
      ASSERT_EQ(ans_sum_cost(a.data(), b.data(), end, used_scratch), want_sum) << k << " " << end;
      ASSERT_EQ(used_scratch, all_scratch) << k << " " << end;
      const double want_difference = ans_difference_cost(sum.data(), b.data(), all_scratch);
      ASSERT_EQ(ans_difference_cost(sum.data(), b.data(), end, used_scratch), want_difference) << k << " " << end;
      ASSERT_EQ(used_scratch, all_scratch) << k << " " << end;
    }
  }
}

}  // namespace
}  // namespace trovex
