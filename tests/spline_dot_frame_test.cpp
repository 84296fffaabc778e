// Dots as patches: the packed reference image and its entries, the step
// that moves a frame's dots into their reference frame, and the selection
// keeping dots with their coded frame.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "spline_test_support.h"
#include "image.h"
#include "kernels.h"
#include "lossy_settings.h"
#include "splines/dot_detect.h"
#include "splines/dot_frame.h"
#include "splines/render.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

// Follows dots through the encoder as patches: a helper renders a template for each dot key,
// build_dot_patches packs the templates into one reference image, and encode_dots_pass codes that
// image and takes the dots out of the spline set. The last test puts detection and selection in
// front, so its side data comes from select_splines_partitioned and is not built by hand. Tests
// that build lossy settings drop them at their end, after the last call that reads them.
DotTemplateMap templates_of(const std::vector<QuantizedSpline>& dots) {
  DotTemplateMap m;
  for (const QuantizedSpline& d : dots) {
    // The key order is sigma, then the colours of planes 1, 0 and 2, which is not plane order.
    // Dots that agree in all four values share a template.
    const DotKey k{d.sigma_dct[0], d.color_dct[1][0], d.color_dct[0][0], d.color_dct[2][0]};
    m[k] = std::make_shared<const DotTemplate>(render_dot(k));
  }
  return m;
}

TEST(SplineDotPatches, PackingAndEntries) {
  const DotPatches none = build_dot_patches({}, {}, false);
  EXPECT_EQ(none.width, 16u);
  EXPECT_EQ(none.height, 1u);
  EXPECT_TRUE(none.entries.empty());
  // The first two dots share a key but arrive with row 30 before row 12, so the order of positions
  // checked below has to come from sorting.
  const std::vector<QuantizedSpline> dots = {test_tools::spline_dot(40, 30, 6, 20), test_tools::spline_dot(10, 12, 6, 20), test_tools::spline_dot(20, 12, 6, 20, 1, 0)};
  const DotTemplateMap templates = templates_of(dots);
  for (bool crop : {false, true}) {
    SCOPED_TRACE(crop);
    const DotPatches p = build_dot_patches(dots, templates, crop);
    ASSERT_EQ(p.entries.size(), 2u);  // two keys: one differs in colour
    const PatchEntry& same = p.entries[0];
    ASSERT_EQ(same.positions.size(), 2u);
    const DotTemplate& t = *templates.begin()->second;
    // A position is the top left corner of the cell, the dot's centre minus q. A q of 5 would put
    // the dot at (10, 12) at (5, 7) in a cell 11 wide. The subtraction is unsigned, so q must not
    // exceed 10 here.
    const uint64_t q = crop ? t.crop_radius : t.grid_radius;
    EXPECT_EQ(same.positions[0], (PatchPosition{10 - q, 12 - q}));  // sorted by row, then column
    EXPECT_EQ(same.positions[1], (PatchPosition{40 - q, 30 - q}));
    EXPECT_EQ(same.width, 2 * q + 1);
    EXPECT_EQ(same.slot, 1u);
    EXPECT_EQ(same.blend, 1);
    EXPECT_GE(p.width, 16u);
    // The template sits in the middle of its cell.
    const uint64_t off = (same.width - t.crop_side) / 2;
    // The packed image has p.width samples per row and the template crop_side, so each side of the
    // comparison needs its own stride.
    for (uint64_t i = 0; i < t.crop_side; ++i) {
      for (uint64_t j = 0; j < t.crop_side; ++j) {
        EXPECT_EQ(p.planes[0][(same.ref_y + off + i) * p.width + same.ref_x + off + j],
                  t.quantized[i * t.crop_side + j]);
      }
    }
  }
}

EncoderOptions options() {
  EncoderOptions o = encoder_options_default();
  o.speed_tier = SpeedTier::Fast;
  o.num_threads = 2;
  return o;
}

TEST(SplineDotPatches, DotsMoveIntoTheirReferenceFrame) {
  auto settings = build_lossy_settings(options(), 64 * 64, 1.0f);
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  QuantizedSpline curve;
  curve.control_points = {{5, 5}, {30, 9}};
  curve.sigma_dct[0] = 9;
  curve.color_dct[1][0] = 4;
  {
    std::optional<SplineSet> set = SplineSet{};
    set->splines = {test_tools::spline_dot(20, 20, 6, 20), test_tools::spline_dot(40, 20, 6, 20)};
    std::vector<PatchEntry> entries;
    BitWriter out;
    EXPECT_FALSE(encode_dots_pass(set, entries, *settings, *scratch, nullptr, out).has_value());
    EXPECT_FALSE(set.has_value());  // only dots: nothing left to write as splines
    EXPECT_GT(out.total, 0u);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].positions.size(), 2u);
  }
  {
    std::optional<SplineSet> set = SplineSet{};
    set->splines = {curve};
    // This side data has no entries and no coded frame, and the set has no dots: the pass must
    // clear it without writing a bit.
    set->dot_side_data = DotSideData{};
    std::vector<PatchEntry> entries;
    BitWriter out;
    encode_dots_pass(set, entries, *settings, *scratch, nullptr, out);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->splines.size(), 1u);
    EXPECT_FALSE(set->dot_side_data.has_value());
    EXPECT_EQ(out.total, 0u);
    EXPECT_TRUE(entries.empty());
  }
  {
    // The selection's frame is reused as it is when there is no alpha.
    auto coded = std::make_shared<BitWriter>();
    // The value fits in 13 bits (6844 is below 8192). The odd length serves as a marker: a total
    // of 13 bits in the output means this frame was copied and not coded again.
    coded->write_bits(13, 0x1ABC);
    PatchEntry e;
    e.positions = {{1, 2}};
    e.width = e.height = 3;
    std::optional<SplineSet> set = SplineSet{};
    set->splines = {curve, test_tools::spline_dot(20, 20, 6, 20)};
    DotSideData side;
    side.entries = {e};
    side.coded_frame = coded;
    set->dot_side_data = side;
    std::vector<PatchEntry> entries;
    BitWriter out;
    encode_dots_pass(set, entries, *settings, *scratch, nullptr, out);
    EXPECT_EQ(out.total, 13u);
    EXPECT_EQ(entries.size(), 1u);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->splines.size(), 1u);
    EXPECT_EQ(set->splines[0].control_points.size(), 2u);
  }
  {
    // The decoder's picture of the dots frame: from the selection's planes
    // when it kept them, from the planes coded afresh when it did not.
    const QuantizedSpline d = test_tools::spline_dot(20, 20, 6, 20);
    const DotPatches packed = build_dot_patches(std::vector<QuantizedSpline>{d}, templates_of({d}), false);
    const XybPlanes want = dots_frame_picture(packed.planes, packed.width, packed.height);
    for (const bool kept : {true, false}) {
      SCOPED_TRACE(kept ? "planes kept" : "no planes");
      DotSideData side;
      side.entries = packed.entries;
      side.coded_frame = std::make_shared<BitWriter>();
      side.coded_frame->write_bits(13, 0x1ABC);
      if (kept) {
        side.planes = packed.planes;
        side.width = packed.width;
        side.height = packed.height;
      }
      std::optional<SplineSet> set = SplineSet{};
      set->splines = {d};
      set->dot_side_data = side;
      std::vector<PatchEntry> entries;
      BitWriter out;
      // Asking for the picture limits reuse: with no planes in the side data the pass has nothing
      // to build it from, so it codes the frame again although a coded one is there.
      XybPlanes picture;
      ASSERT_FALSE(encode_dots_pass(set, entries, *settings, *scratch, nullptr, out, &picture).has_value());
      EXPECT_EQ(out.total == 13u, kept);  // the kept frame is reused
      ASSERT_EQ(picture.width, packed.width);
      ASSERT_EQ(picture.height, packed.height);
      EXPECT_EQ(picture.planes, want.planes);
    }
    // Y, X and B as the decoder scales the integer samples.
    const DotTemplate t = render_dot(DotKey{6, 20, 0, 0});
    const PatchEntry& e = packed.entries[0];
    const uint64_t off = (e.width - t.crop_side) / 2, c = t.crop_side / 2;
    // Both indices name the centre sample, once in the packed image and once in the template. For
    // a crop side of 11, c is 5 and k is 5 * 11 + 5 = 60.
    const uint64_t at = (e.ref_y + off + c) * packed.width + e.ref_x + off + c, k = c * t.crop_side + c;
    EXPECT_GT(want.planes[1][at], 0.0f);
    for (size_t p = 0; p < 3; ++p) {
      EXPECT_FLOAT_EQ(want.planes[p][at], t.dequantized[p * t.crop_side * t.crop_side + k]) << p;
    }
  }
  drop_lossy_settings(settings);
}

TEST(SplineDotPatches, SelectionKeepsRepeatedDotsWithTheirFrame) {
  const uint64_t w = 128, h = 96;
  auto settings = build_lossy_settings(options(), w * h, 1.0f);
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  Image3 frame = image3_new(w, h);
  for (uint64_t i = 0; i < w * h; ++i) {
    frame.plane(0).f32()[i] = 0.001f * static_cast<float>((i * 7) % 3);
    frame.plane(1).f32()[i] = 0.45f + 0.0004f * static_cast<float>((i * 13) % 5);
    frame.plane(2).f32()[i] = 0.4f;
  }
  std::vector<QuantizedSpline> truth;
  // The centres form two rows of six: k = 0 gives (14, 20), k = 5 gives (114, 20) and k = 11 gives
  // (114, 60), all well inside the frame.
  for (int32_t k = 0; k < 12; ++k) truth.push_back(test_tools::spline_dot(14 + 20 * (k % 6), 20 + 40 * (k / 6), 6, 23));
  for (const QuantizedSpline& d : truth) render_region_segments(render_spline(kernels(), d, w, h), frame, 1.0f);
  const SplineWorkers workers{nullptr, 1, scratch.get()};
  SplineDetection detection;
  detection.candidates = detect_dots(frame, workers);
  ASSERT_FALSE(detection.candidates.empty());
  SplinePricingContext pricing = spline_pricing_context_new(std::vector<float>(192, 1.0f), 2, 1.0f);
  // Coefficient 0 is free. Any other adds 400 times its square to the distortion and 4 times its
  // size to the bits: 0.1 costs 4 and, at scale and factor 1, 0.4 bits.
  pricing.estimate = [](const float* c, const float*, float, float, float scale, float factor, float, uint32_t) {
    BlockRateEstimate e;
    for (int k = 1; k < 64; ++k) {
      e.distortion += 400.0f * c[k] * c[k];
      e.bits += std::fabs(c[k]) * 4.0f * scale * factor;
    }
    return e;
  };
  const std::vector<float> field(16 * 12, 1.0f);
  SplineSelectionInputs in;
  in.scratch = scratch.get();
  in.kernels = &kernels();
  in.pricing = pricing;
  in.block_field = field;
  // Without the settings that code the dots frame no dot is kept.
  {
    // Selection works on the image in place, so each run gets its own clone and frame stays intact
    // for the comparison at the end.
    Image3 image = image3_clone(frame);
    EXPECT_FALSE(select_splines_partitioned(in, &detection, image).has_value());
  }
  in.settings = settings.get();
  Image3 image = image3_clone(frame);
  const std::optional<SplineSet> set = select_splines_partitioned(in, &detection, image);
  ASSERT_TRUE(set.has_value());
  ASSERT_TRUE(set->dot_side_data.has_value());
  EXPECT_GT(set->dot_side_data->coded_frame->total, 0u);
  EXPECT_GE(set->splines.size(), 10u);
  // The sum over the entries must equal the number of kept splines, so no dot may lose its
  // position or get two.
  uint64_t positions = 0;
  for (const PatchEntry& e : set->dot_side_data->entries) positions += e.positions.size();
  EXPECT_EQ(positions, set->splines.size());
  // The residual at the dots is the frame minus what the patches add back.
  double before = 0, after = 0;
  for (const QuantizedSpline& d : truth) {
    const uint64_t i = static_cast<uint64_t>(d.control_points[0].y) * w + d.control_points[0].x;
    before += std::fabs(frame.plane(1).f32()[i] - 0.45f);
    after += std::fabs(image.plane(1).f32()[i] - 0.45f);
  }
  // Both sums measure the distance from the base level 0.45 at the dot centres. The texture adds
  // at most 0.0016 per dot to either, so the limit of a tenth is about the dots themselves.
  EXPECT_LT(after, 0.1 * before);
  drop_lossy_settings(settings);
}

}  // namespace
}  // namespace trovex
