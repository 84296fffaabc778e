// The matrix overhead job: which tilings each transform of a kind is priced
// against, and when the kind's transforms save enough to keep the kind.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "ac_strategy/matrix_overhead.h"
#include "dct.h"

namespace trovex {
namespace {

// Bits of a code at a block: the item's own code 100, every tiling piece
// `piece[code]`.
MatrixBitsFn priced(std::map<uint8_t, double> piece) {
  return [piece](const MatrixOverheadItem& item, uint8_t code, uint64_t, uint64_t) {
    return code == item.code ? 100.0 : piece.at(code);
  };
}

std::vector<uint8_t> codes_of(const MatrixReplacement& r) {
  std::vector<uint8_t> c;
  for (const MatrixAlternative& a : r.alternatives) c.push_back(a.code);
  return c;
}

TEST(MatrixOverhead, AlternativesOfEachShape) {
  struct Case {
    uint8_t code;
    bool non_square;
    std::vector<uint8_t> codes;
  };
  const Case cases[] = {
      {3, false, {3, 0}},          {3, true, {3, 0, 1, 2}},        {17, true, {17, 0}},
      {6, true, {6, 0}},           {4, false, {4, 0, 3}},          {4, true, {4, 0, 1, 2, 3, 8, 9}},
      {14, false, {14, 0, 3, 4}},  {22, true, {22, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.code));
    MatrixOverheadContext ctx;
    const uint8_t kind = matrix_kind_of_code(c.code);
    ctx.items[kind] = {{0, 0, c.code}};
    ctx.signal_bits[kind] = 100000;
    size_t job = 0;
    while (MATRIX_OVERHEAD_KINDS[job] != kind) ++job;
    // Pieces cost 100 per block covered: a tiling's extra bits are the area
    // in blocks times 100, less the transform's own 100.
    std::map<uint8_t, double> piece;
    for (uint8_t t : {0, 1, 2, 3, 4, 8, 9, 15, 16}) {
      piece[t] = 100.0 * strategy_covered_x(t) * strategy_covered_y(t);
    }
    const MatrixOverheadResult r = matrix_overhead_job(ctx, job, c.non_square, priced(piece));
    EXPECT_EQ(r.keep_mask, 0);
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(codes_of(r.items[0]), c.codes);
    const uint64_t area = strategy_covered_x(c.code) * strategy_covered_y(c.code);
    EXPECT_EQ(r.items[0].kx * r.items[0].ky, area);
    EXPECT_EQ(r.items[0].alternatives[0].extra_bits, 0.0);
    EXPECT_EQ(r.items[0].alternatives[0].kind_bits, 1u << kind);
    for (size_t a = 1; a < r.items[0].alternatives.size(); ++a) {
      EXPECT_EQ(r.items[0].alternatives[a].extra_bits, 100.0 * area - 100.0);
    }
  }
}

TEST(MatrixOverhead, KindStaysOnceTheSavedBitsPassItsSignalling) {
  MatrixOverheadContext ctx;
  ctx.signal_bits[1] = 100;  // threshold 151
  // Four 8x8 cost 35 each: 140 - 100 = 40 extra bits per 16x16.
  const MatrixBitsFn bits = priced({{0, 35.0}});
  for (uint64_t n : {0, 3, 4}) {
    SCOPED_TRACE(n);
    ctx.items[1].clear();
    for (uint64_t i = 0; i < n; ++i) ctx.items[1].push_back({2 * i, 0, 3});
    const MatrixOverheadResult r = matrix_overhead_job(ctx, 0, false, bits);
    if (n < 4) {
      EXPECT_EQ(r.keep_mask, 0);
      EXPECT_EQ(r.items.size(), n);
    } else {
      EXPECT_EQ(r.keep_mask, 1u << 1);
      EXPECT_TRUE(r.items.empty());
    }
  }
  // Cheaper tilings never count below zero; an unpriceable transform keeps
  // its kind.
  ctx.items[1] = {{0, 0, 3}};
  EXPECT_EQ(matrix_overhead_job(ctx, 0, false, priced({{0, 1.0}})).items[0].alternatives[1].extra_bits, 0.0);
  const MatrixBitsFn broken = [](const MatrixOverheadItem& item, uint8_t code, uint64_t, uint64_t) {
    return code == item.code ? std::numeric_limits<double>::infinity() : 1.0;
  };
  EXPECT_EQ(matrix_overhead_job(ctx, 0, false, broken).keep_mask, 1u << 1);
}

TEST(MatrixOverhead, AlternativesNeedOnlyTheSignalledKinds) {
  MatrixOverheadContext ctx;
  ctx.kind_mask = (1u << 1) | (1u << 3);
  ctx.items[2] = {{0, 0, 4}};  // a 32x32, kind 2
  const MatrixOverheadResult r = matrix_overhead_job(ctx, 1, true, priced({{0, 1}, {1, 1}, {2, 1}, {3, 1}, {8, 1}, {9, 1}}));
  ASSERT_EQ(r.items.size(), 1u);
  std::map<uint8_t, uint16_t> need;
  for (const MatrixAlternative& a : r.items[0].alternatives) need[a.code] = a.kind_bits;
  EXPECT_EQ(need.at(4), 1u << 2);
  EXPECT_EQ(need.at(0), 0u);       // kind 0 is not signalled
  EXPECT_EQ(need.at(3), 1u << 1);
  EXPECT_EQ(need.at(1), 1u << 3);
  EXPECT_EQ(need.at(8), 0u);       // kind 4 is not signalled
}

}  // namespace
}  // namespace trovex
