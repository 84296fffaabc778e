// Size estimates of candidate lossy frames from a sampled mosaic of tiles.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "bit_writer.h"
#include "encode_record.h"
#include "external_tools.h"
#include "frame/variants.h"
#include "frame/vardct.h"
#include "vardct_test_support.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

using namespace test_tools;

TEST(VariantMosaic, TileSizesCountsAndSlots) {
  struct Case {
    uint64_t w, h;
    uint64_t tile_w, tile_h, nx, ny, columns, rows;
    std::vector<uint64_t> tiles;  // per slot
    std::vector<PatchPosition> corners;  // per slot, when checked
  };
  const Case cases[] = {
      // At most 8 x 8: one tile, the whole picture.
      {5, 7, 5, 7, 1, 1, 1, 1, {0}, {{0, 0}}},
      {8, 8, 8, 8, 1, 1, 1, 1, {0}, {{0, 0}}},
      // 9 to 16 square: four 8-pixel tiles, one slot, the third tile at
      // (0, H - 8).
      {12, 12, 8, 8, 2, 2, 1, 1, {2}, {{0, 4}}},
      {16, 16, 8, 8, 2, 2, 1, 1, {2}, {{0, 8}}},
      // 17 on the shorter side still takes 8-pixel tiles (the right column
      // pushed inside the picture); 18 takes 16.
      {17, 40, 8, 8, 3, 5, 3, 1, {2, 7, 12}, {{9, 0}, {8, 16}, {0, 32}}},
      {18, 18, 16, 16, 2, 2, 1, 1, {2}, {}},
      // Fewer than 8 tiles: one slot, tile N / 2, pushed inside.
      {40, 40, 32, 32, 2, 2, 1, 1, {2}, {{0, 8}}},
      // N / 4 = 5: four columns, two rows, eight slots over 20 tiles.
      {16, 80, 8, 8, 2, 10, 4, 2, {1, 3, 6, 8, 11, 13, 16, 18}, {}},
      {640, 512, 128, 128, 5, 4, 4, 2, {1, 3, 6, 8, 11, 13, 16, 18},
       {{128, 0}, {384, 0}, {128, 128}, {384, 128}, {128, 256}, {384, 256}, {128, 384}, {384, 384}}},
      // 130 pixels or more: 128-pixel tiles; 64 tiles or more: 16 slots.
      {130, 130, 128, 128, 2, 2, 1, 1, {2}, {{0, 2}}},
      {130, 600, 128, 128, 2, 5, 2, 1, {2, 7}, {}},
      {1100, 1100, 128, 128, 9, 9, 4, 4, {2, 7, 12, 17, 22, 27, 32, 37, 43, 48, 53, 58, 63, 68, 73, 78}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const VariantMosaic m = variant_mosaic(c.w, c.h);
    EXPECT_EQ(m.tile_w, c.tile_w);
    EXPECT_EQ(m.tile_h, c.tile_h);
    EXPECT_EQ(m.nx, c.nx);
    EXPECT_EQ(m.ny, c.ny);
    EXPECT_EQ(m.columns, c.columns);
    EXPECT_EQ(m.rows, c.rows);
    std::vector<uint64_t> tiles;
    std::vector<PatchPosition> corners;
    for (uint64_t k = 0; k < m.columns * m.rows; ++k) {
      tiles.push_back(variant_mosaic_tile(m, k));
      corners.push_back(variant_mosaic_corner(m, k));
      EXPECT_LE(corners.back().x + m.tile_w, c.w);
      EXPECT_LE(corners.back().y + m.tile_h, c.h);
    }
    EXPECT_EQ(tiles, c.tiles);
    if (!c.corners.empty()) {
      EXPECT_EQ(corners, c.corners);
    }
  }
}

// Cells from floor(x / 8) to ceil((x + size) / 8) - 1 in each direction;
// with `replace_only` an add entry marks nothing.
TEST(PatchCellMask, MarksEveryCellAPositionTouches) {
  PatchEntry replace;
  replace.positions = {{5, 6}, {24, 16}};
  replace.width = 10;
  replace.height = 3;
  PatchEntry add = replace;
  add.positions = {{16, 0}};
  add.blend = 1;
  const std::vector<PatchEntry> entries = {replace, add};
  // 32 x 24 pixels: 4 x 3 cells.
  const std::vector<uint8_t> all = {1, 1, 1, 1,  //
                                    1, 1, 0, 0,  //
                                    0, 0, 0, 1};
  const std::vector<uint8_t> replacing = {1, 1, 0, 0,  //
                                          1, 1, 0, 0,  //
                                          0, 0, 0, 1};
  EXPECT_EQ(patch_cell_mask(entries, 32, 24, false), all);
  EXPECT_EQ(patch_cell_mask(entries, 32, 24, true), replacing);
}

TEST(SplinePatchCells, FirstSplinesAreSampledAlongEverySegment) {
  // 4 x 4 cells, only cell (2, 1) (pixels 16..23 x 8..15) marked; a second
  // mask marks cell (0, 0).
  std::vector<uint8_t> mask(16, 0);
  mask[1 * 4 + 2] = 1;
  std::vector<uint8_t> origin(16, 0);
  origin[0] = 1;
  std::vector<uint8_t> lower_left(16, 0);
  lower_left[8] = 1;
  const auto candidate = [](std::vector<std::vector<SplinePoint>> variants) {
    SplineCandidate c;
    for (auto& points : variants) {
      QuantizedSpline s;
      s.control_points = std::move(points);
      c.variants.push_back(std::move(s));
    }
    return c;
  };
  struct Case {
    const char* name;
    std::vector<SplineCandidate> candidates;
    const std::vector<uint8_t>* mask;
    bool touches;
  };
  const std::vector<Case> cases = {
      {"a segment in unmarked cells", {candidate({{{0, 0}, {7, 0}, {7, 30}}})}, &mask, false},
      {"a sample inside the marked cell", {candidate({{{0, 12}, {23, 12}}})}, &mask, true},
      // Samples at x 0, 4, 8, 12 miss; the end point (16, 8) hits.
      {"only the end point", {candidate({{{0, 8}, {16, 8}}})}, &mask, true},
      {"only a later variant would cross", {candidate({{{0, 0}, {7, 0}}, {{0, 12}, {23, 12}}})}, &mask, false},
      {"one control point in the cell", {candidate({{{20, 10}}})}, &mask, false},
      {"a later candidate crosses", {candidate({{{0, 0}, {1, 1}}}), candidate({{{30, 10}, {16, 10}}})}, &mask, true},
      {"negative positions count as 0", {candidate({{{-5, -5}, {-1, -1}}})}, &origin, true},
      // x 32 is a fifth column of a four-column mask, not cell (0, 2).
      {"right of the mask", {candidate({{{32, 8}, {33, 8}}})}, &lower_left, false},
      {"below the mask", {candidate({{{3, 40}, {3, 41}}})}, &origin, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spline_touches_patch_cells(c.candidates, *c.mask, 4), c.touches);
  }
}

XybPlanes textured(uint64_t w, uint64_t h) {
  return xyb_of_linear(w, h, [](uint64_t x, uint64_t y) {
    const float t = 0.35f + 0.25f * std::sin(x / 7.0f) * std::cos(y / 5.0f);
    const float n = static_cast<float>(hash32(static_cast<uint32_t>(y * 4099 + x)) % 128) / 1000.0f;
    return std::array<float, 3>{t + n, 0.8f * t + 0.05f, 0.6f - 0.4f * t + n};
  });
}

// Flat squares of 64 pixels, two shades.
XybPlanes flat_squares(uint64_t w, uint64_t h) {
  return xyb_of_linear(w, h, [](uint64_t x, uint64_t y) {
    const float t = 0.4f + 0.02f * static_cast<float>((x / 64 + y / 64) % 2);
    return std::array<float, 3>{t, 0.9f * t + 0.05f, 0.7f - 0.3f * t};
  });
}

// A picture of at most 8 x 8 is its own mosaic: the estimate is exactly the
// frame's bits plus the reference frames'. A larger, evenly textured one is
// estimated within a tenth of its frame's bits, flat squares within 30 %.
// A second call returns the cached value. The full frames decode in djxl as
// reconstructed.
TEST(VariantEstimate, MatchesTheFramesBits) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  ScratchDir dir("variant_estimate");
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  struct Case {
    uint64_t w, h;
    bool flat;
    double tolerance;  // relative
  };
  // Flat squares code to little more than the frame's fixed part (headers,
  // tables), which stays as the mosaic has it: scaled with the area (4 x
  // here) as well, the estimate would be more than twice the frame's bits.
  for (const Case& c : {Case{8, 6, false, 0.0}, Case{256, 192, false, 0.1}, Case{512, 512, true, 0.3}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const XybPlanes xyb = c.flat ? flat_squares(c.w, c.h) : textured(c.w, c.h);
    const std::unique_ptr<LossySettings> record = encode_record(SpeedTier::Fast, c.w * c.h, 1.0f);
    VardctFramePlan plan;
    plan.lossy = record.get();
    BitWriter frame;
    XybPlanes recon;
    ASSERT_FALSE(encode_vardct_frame(xyb, nullptr, 1.0f, *scratch, frame, &recon, &plan, {}, SpeedTier::Fast));
    FrameVariant v;
    v.image = &xyb;
    v.plan = &plan;
    v.reference_bits = 1000;
    VariantEstimateContext context;
    context.distance = 1.0f;
    context.tier = SpeedTier::Fast;
    const auto first = estimate_variant_bits(v, context, *scratch);
    ASSERT_TRUE(std::holds_alternative<double>(first));
    const double estimate = std::get<double>(first) - 1000.0;
    const double bits = static_cast<double>(frame.total);
    if (c.tolerance == 0.0) {
      EXPECT_EQ(estimate, bits);
    } else {
      EXPECT_NEAR(estimate, bits, c.tolerance * bits);
    }
    ASSERT_TRUE(v.estimate.has_value());
    // The cache answers; a changed picture is not looked at again.
    const XybPlanes other = textured(16, 16);
    v.image = &other;
    const auto second = estimate_variant_bits(v, context, *scratch);
    ASSERT_TRUE(std::holds_alternative<double>(second));
    EXPECT_EQ(std::get<double>(second), std::get<double>(first));

    BitWriter file = float_xyb_codestream_head(c.w, c.h, *scratch);
    bit_writer_append(file, frame);
    uint64_t dw = 0, dh = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(djxl_float_rgb(dir.path(), file.take_bytes(), dw, dh, rgb));
    EXPECT_LT(worst_reconstruction_difference(recon, rgb), 1e-4);
  }
}

}  // namespace
}  // namespace trovex
