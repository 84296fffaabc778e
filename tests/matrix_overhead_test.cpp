// The matrix overhead job: which tilings each transform of a kind is priced
// against, and when the kind's transforms save enough to keep the kind.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <map>
#include <vector>

#include "ac_strategy/matrix_overhead.h"
#include "dct.h"
#include "encoder_options.h"
#include "frame/metadata.h"
#include "image.h"
#include "lossy_settings.h"
#include "quant_weights.h"
#include "worker_scratch.h"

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

// The kind set: every subset of the custom kinds priced by its signalling
// and by each returned transform's cheapest alternative within it.
TEST(MatrixKinds, CheapestSetOfKinds) {
  std::array<uint64_t, 13> bits{};
  bits[1] = 200;
  bits[12] = 100;
  EXPECT_EQ(matrix_set_signal_cost(bits, 0), 1u);
  EXPECT_EQ(matrix_set_signal_cost(bits, 1u << 0), 1u);  // at its defaults
  EXPECT_EQ(matrix_set_signal_cost(bits, 1u << 1), 252u);
  EXPECT_EQ(matrix_set_signal_cost(bits, (1u << 1) | (1u << 12)), 352u);
  const uint16_t custom = (1u << 1) | (1u << 12), used = 1u << 1;
  // Two 16x16 transforms (kind 1), each also codable as four 8x8 blocks
  // (which need no custom kind) at `extra` more bits.
  const auto transforms = [](double extra) {
    MatrixReplacement r;
    r.alternatives = {{0.0, 1u << 1, 3}, {extra, 0, 0}};
    return std::vector<MatrixReplacement>{r, r};
  };
  struct Case {
    const char* name;
    double extra;
    uint16_t required;
    uint16_t kept;
  };
  const Case cases[] = {
      {"the blocks cost less than the kind's signalling", 30.0, 0, 0},
      {"the kind pays for itself", 150.0, 0, used},
      {"a job kept the kind", 30.0, 1u << 1, used},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_matrix_kind_set(custom, used, c.required, bits, transforms(c.extra)), c.kept);
  }
}

// A lone 16x16 in a smooth picture: with a set whose 16x16 tables are custom
// it does not save what they cost to signal and becomes four 8x8 blocks;
// with the format's 16x16 tables it stays.
TEST(MatrixKinds, LoneTransformGivesWayToItsKindsSignalling) {
  EncoderOptions o = encoder_options_default();
  o.speed_tier = SpeedTier::Fast;
  o.num_threads = 1;
  std::unique_ptr<LossySettings> settings = build_lossy_settings(o, 64 * 64, 1.0f);
  Image3 img = image3_new(64, 64);
  for (size_t c = 0; c < 3; ++c) {
    for (uint64_t y = 0; y < 64; ++y) {
      for (uint64_t x = 0; x < 64; ++x) img.plane(c).row_f32(y)[x] = (c == 1 ? 0.4f : 0.01f) + 0.001f * (x + y);
    }
  }
  auto scratch = worker_scratch_new(false);
  for (const CatalogueSet set : {CatalogueSet::E, CatalogueSet::A}) {
    const bool custom16 = matrix_kind_signal_bits(*catalogue_set(set))[1] != 0;
    SCOPED_TRACE(custom16 ? "custom 16x16 tables" : "default 16x16 tables");
    AcStrategyMap map(8, 8);
    set_block_strategy(map, 2, 2, 3);
    QuantField field(8, 8, 10);
    MatrixOverheadContext context;
    context.settings = settings.get();
    context.image = &img;
    context.distance = 1.0f;
    context.quant_scale = 0.05f;
    choose_matrix_kinds(context, *catalogue_set(set), false, map, field, nullptr, *scratch);
    EXPECT_EQ(strategy_map_problem(map), "");
    EXPECT_EQ(map.code_at(2, 2), custom16 ? 0 : 3);
    EXPECT_EQ(map.is_first(3, 3), custom16);
    EXPECT_EQ(field.data, QuantField(8, 8, 10).data);
  }
}

}  // namespace
}  // namespace trovex
