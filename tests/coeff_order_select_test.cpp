// Coefficient orders chosen per frame: the natural orders they start from,
// the sort by nonzero counts, the cost test per kind and channel, and the
// signalled permutations read back with the test-side reader.
#include "coeff_order.h"
#include "coeff_order_select.h"
#include "dct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "entropy_reader.h"
#include "frame/vardct.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

bool is_permutation_of_positions(const std::vector<uint32_t>& order) {
  std::vector<uint32_t> s = order;
  std::sort(s.begin(), s.end());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != i) return false;
  }
  return true;
}

TEST(NaturalScanOrder, BeginningsAndPermutations) {
  // The frame's natural order of the 8x8 DCT is the same scan.
  const std::span<const uint32_t> zigzag = natural_order_for_strategy(static_cast<uint8_t>(StrategyCode::Dct8x8));
  EXPECT_EQ(natural_scan_order(1, 1), std::vector<uint32_t>(zigzag.begin(), zigzag.end()));
  const std::vector<uint32_t> o16x8 = natural_scan_order(2, 1), o32x8 = natural_scan_order(4, 1);
  EXPECT_EQ(std::vector<uint32_t>(o16x8.begin(), o16x8.begin() + 8), (std::vector<uint32_t>{0, 1, 16, 2, 3, 17, 32, 18}));
  EXPECT_EQ(std::vector<uint32_t>(o32x8.begin(), o32x8.begin() + 10),
            (std::vector<uint32_t>{0, 1, 2, 3, 32, 4, 5, 33, 34, 6}));
  EXPECT_NE(natural_scan_order(4, 1), natural_scan_order(2, 2));  // both 256 coefficients
  for (size_t k = 0; k < ORDER_KIND_COUNT; ++k) {
    const std::vector<uint32_t>& o = natural_scan_of_kind(k);
    EXPECT_EQ(o.size(), ORDER_KINDS[k].coefficients) << k;
    EXPECT_TRUE(is_permutation_of_positions(o)) << k;
    // The lowest frequencies first: row y < cy, column x < cx.
    const uint32_t w = 8 * ORDER_KINDS[k].cx;
    for (uint32_t i = 0; i < ORDER_KINDS[k].llf_count; ++i) {
      EXPECT_LT(o[i] % w, ORDER_KINDS[k].cx) << k;
      EXPECT_LT(o[i] / w, ORDER_KINDS[k].cy) << k;
    }
  }
}

// Stats of `usage` 8x8 (kind 0) transforms where position `pos` is nonzero
// in every transform of every channel, and the natural order's positions
// 1 .. 5 in `early` of them.
CoeffOrderStats stats_with(uint32_t usage, uint32_t pos, uint32_t early) {
  CoeffOrderStats s;
  const std::vector<uint32_t>& nat = natural_scan_of_kind(0);
  for (uint32_t u = 0; u < usage; ++u) {
    s.count_transform(0);
    std::vector<int32_t> levels(64, 0);
    levels[pos] = 1;
    if (u < early) {
      for (int i = 1; i <= 5; ++i) levels[nat[i]] = 1;
    }
    for (size_t c = 0; c < 3; ++c) s.count_nonzeros(0, c, levels);
  }
  return s;
}

TEST(SortOrderByCounts, CountsDescendingTiesInOrderLowestFrequenciesKept) {
  CoeffOrderStats s;
  s.count_transform(2);  // 16x16: four leading positions stay
  std::vector<uint32_t>& counts = s.counts[2 * 3 + 1];
  const std::vector<uint32_t>& nat = natural_scan_of_kind(2);
  counts[nat[0]] = 1;       // a lowest frequency with a count: it stays first
  counts[nat[200]] = 9;
  counts[nat[100]] = 5;
  counts[nat[50]] = 5;  // equal to nat[100]: keeps its earlier place
  const std::vector<uint32_t> sorted = sort_order_by_counts(s, 2, 1, nat, 4);
  ASSERT_EQ(sorted.size(), 256u);
  EXPECT_EQ(std::vector<uint32_t>(sorted.begin(), sorted.begin() + 4), std::vector<uint32_t>(nat.begin(), nat.begin() + 4));
  EXPECT_EQ(sorted[4], nat[200]);
  EXPECT_EQ(sorted[5], nat[50]);
  EXPECT_EQ(sorted[6], nat[100]);
  EXPECT_EQ(sorted[7], nat[4]);  // then the zero counts in natural order
  EXPECT_TRUE(is_permutation_of_positions(sorted));
}

TEST(ComputeCoeffOrders, KindsAreConsideredAboveSixtyThreeUsesAndPaidFor) {
  const uint32_t late = natural_scan_of_kind(0)[63];
  struct Case {
    const char* name;
    uint32_t usage, early;
    uint32_t pos;
    bool changes;
  };
  const Case cases[] = {
      {"63 uses: not considered", 63, 0, late, false},
      {"64 uses: the last position moves up", 64, 0, late, true},
      // Counts already decreasing along the natural order (position 1 is
      // the natural second): nothing to gain.
      {"already in order", 200, 200, natural_scan_of_kind(0)[1], false},
  };
  for (const Case& c : cases) {
    const CoeffOrderStats s = stats_with(c.usage, c.pos, c.early);
    CoeffOrderSet set = natural_coeff_order_set();
    const double saved = compute_coeff_orders(s, set);
    EXPECT_EQ(set.used_kinds != 0, c.changes) << c.name;
    EXPECT_EQ(!coeff_order_sets_equal(set, natural_coeff_order_set()), c.changes) << c.name;
    if (c.usage <= 63) {
      EXPECT_EQ(saved, 0.0) << c.name;
    }
    if (c.changes) {
      EXPECT_GT(saved, 0.0) << c.name;
      EXPECT_EQ(set.order(0, 1)[1], late) << c.name;
      EXPECT_EQ(set.order(0, 1)[0], 0u) << c.name;
    }
  }
}

TEST(ComputeCoeffOrders, ChannelsDecideSeparatelyWithinAKind) {
  // Y and B: the last position always nonzero (large saving). X: a late
  // position nonzero in 1 of 64 transforms (saving below the signalling).
  CoeffOrderStats s = stats_with(64, natural_scan_of_kind(0)[63], 0);
  std::fill(s.counts[0].begin(), s.counts[0].end(), 0u);
  s.counts[0][natural_scan_of_kind(0)[40]] = 1;
  CoeffOrderSet set = natural_coeff_order_set();
  compute_coeff_orders(s, set);
  EXPECT_EQ(set.used_kinds, 1u);
  EXPECT_EQ(set.order(0, 0), natural_scan_of_kind(0));
  EXPECT_NE(set.order(0, 1), natural_scan_of_kind(0));
  EXPECT_NE(set.order(0, 2), natural_scan_of_kind(0));
  // refresh: no cost test, so X takes its sorted order too.
  CoeffOrderSet refreshed = natural_coeff_order_set();
  refresh_used_coeff_orders(s, refreshed);
  EXPECT_NE(refreshed.order(0, 0), natural_scan_of_kind(0));
}

TEST(AlternativeCoeffOrderSets, RefreshedUnlessEqualOrEmptyAndNaturalWhenMainSignals) {
  const CoeffOrderStats paying = stats_with(64, natural_scan_of_kind(0)[63], 0);
  CoeffOrderSet main = natural_coeff_order_set();
  compute_coeff_orders(paying, main);
  ASSERT_NE(main.used_kinds, 0u);
  // The refreshed set equals main here: only the natural set is offered.
  std::vector<CoeffOrderSet> alt = alternative_coeff_order_sets(paying, main);
  ASSERT_EQ(alt.size(), 1u);
  EXPECT_TRUE(coeff_order_sets_equal(alt[0], natural_coeff_order_set()));
  EXPECT_EQ(alt[0].used_kinds, 0u);
  // Against a natural main set: the refreshed set only.
  alt = alternative_coeff_order_sets(paying, natural_coeff_order_set());
  ASSERT_EQ(alt.size(), 1u);
  EXPECT_TRUE(coeff_order_sets_equal(alt[0], main));
  // Too few uses: nothing to offer.
  EXPECT_TRUE(alternative_coeff_order_sets(stats_with(10, 5, 0), natural_coeff_order_set()).empty());
}

// The format's permutation decoding, independent of the writer.
uint32_t context_of(uint32_t v) { return std::min<uint32_t>(v == 0 ? 0 : 32 - __builtin_clz(v), 7); }

TEST(WriteCoeffOrders, SignalledOrdersReadBack) {
  // Kinds 0 and 4 changed in every channel.
  CoeffOrderSet set = natural_coeff_order_set();
  std::mt19937 rng(1);
  for (size_t kind : {size_t{0}, size_t{4}}) {
    for (size_t c = 0; c < 3; ++c) {
      std::vector<uint32_t>& o = set.orders[kind * 3 + c];
      std::shuffle(o.begin() + ORDER_KINDS[kind].llf_count, o.end() - static_cast<std::ptrdiff_t>(c * 5), rng);
    }
    set.used_kinds = static_cast<uint16_t>(set.used_kinds | (1u << kind));
  }
  auto scratch = make_worker_scratch();
  BitWriter w;
  write_coeff_orders(set, *scratch, w);
  w.zero_pad_to_byte();
  entropy_reader::BitReader br(w.take_bytes());
  ASSERT_EQ(br.read(2), 3u);
  ASSERT_EQ(br.read(13), set.used_kinds);
  const entropy_reader::Code code = entropy_reader::read_code(br, 8);
  entropy_reader::TokenDecoder tokens(code, br);
  for (size_t kind : {size_t{0}, size_t{4}}) {
    const std::vector<uint32_t>& nat = natural_scan_of_kind(kind);
    const size_t n = nat.size(), skip = ORDER_KINDS[kind].llf_count;
    for (size_t c = 0; c < 3; ++c) {
      const uint32_t end = tokens.read(context_of(static_cast<uint32_t>(n)));
      std::vector<uint32_t> lehmer(n, 0);
      uint32_t prev = 0;
      for (size_t i = skip; i < skip + end; ++i) prev = lehmer[i] = tokens.read(context_of(prev));
      std::vector<uint32_t> remaining(n);
      std::iota(remaining.begin(), remaining.end(), 0u);
      std::vector<uint32_t> decoded;
      for (size_t i = 0; i < n; ++i) {
        ASSERT_LT(lehmer[i], remaining.size());
        decoded.push_back(nat[remaining[lehmer[i]]]);
        remaining.erase(remaining.begin() + lehmer[i]);
      }
      EXPECT_EQ(decoded, set.order(kind, c)) << "kind " << kind << " channel " << c;
    }
  }
}

TEST(WriteCoeffOrders, NoSignalledKindWritesTheZeroSelector) {
  auto scratch = make_worker_scratch();
  BitWriter w;
  write_coeff_orders(natural_coeff_order_set(), *scratch, w);
  EXPECT_EQ(w.total, 2u);
}

}  // namespace
}  // namespace trovex
