// The frame's content analysis: the sampled survey, the six tests, the
// decisions they lead to, and the frame that codes with the chosen matrix
// set and levels (decoded by djxl as the encoder reconstructs it).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "bit_writer.h"
#include "color.h"
#include "encode_record.h"
#include "external_tools.h"
#include "frame/content_plan.h"
#include "frame/content_statistics.h"
#include "frame/frame_params.h"
#include "frame/vardct.h"
#include "image.h"
#include "image_header.h"
#include "patches.h"
#include "quant_weights_frame.h"
#include "vardct_test_support.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

using namespace test_tools;

Image3 image_of(uint64_t w, uint64_t h, const std::function<std::array<float, 3>(uint64_t, uint64_t)>& f) {
  Image3 im = image3_new(w, h);
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      const auto v = f(x, y);
      for (size_t c = 0; c < 3; ++c) im.plane(c).f32()[y * w + x] = v[c];
    }
  }
  return im;
}

// A 9 x 9 picture, worked by hand: X 0.01 and B = Y + 0.1 everywhere, Y 0.2
// except a peak of 0.5 at (4, 4), the one interior sample. The nine samples
// (columns and rows 0, 4, 8) each add |B - Y| + |X| = 0.11; eight are dark.
// At the peak every neighbour is 0.2, so D1 = D4 = P1 = P4 = 0.3 and the
// peak counts as a point. Of the gradient rows 0, 4 and 8 only row 4 moves:
// |dY| = 0.3 into the peak and 0.3 out of it; X and B - Y never move.
TEST(ContentSurvey, HandWorkedPeak) {
  const Image3 im = image_of(9, 9, [](uint64_t x, uint64_t y) {
    const float yv = x == 4 && y == 4 ? 0.5f : 0.2f;
    return std::array<float, 3>{0.01f, yv, yv + 0.1f};
  });
  const ContentSurvey s = survey_content(content_planes_of(im));
  EXPECT_EQ(s.samples, 9u);
  EXPECT_EQ(s.dark, 8u);
  EXPECT_NEAR(s.chroma_sum, 0.99f, 1e-5);
  EXPECT_EQ(s.interior, 1u);
  EXPECT_EQ(s.points, 1u);
  for (double v : {s.d1, s.d4, s.p1, s.p4}) EXPECT_NEAR(v, 0.09, 1e-6);
  EXPECT_NEAR(s.k0, 0.0f, 1e-6);
  EXPECT_NEAR(s.k1, 0.6f, 1e-6);
  EXPECT_NEAR(s.k2, 0.0f, 1e-6);
  EXPECT_EQ(s.pairs, 24u);
  const ContentTests t = content_tests(s);
  EXPECT_NEAR(t.chroma, 0.11f, 1e-6);
  EXPECT_FLOAT_EQ(t.point_share, 1.0f);
  EXPECT_FALSE(t.steep_colour);  // no X or B - Y gradient at all
  EXPECT_TRUE(t.dark);
  EXPECT_TRUE(t.fine_peaks);
  EXPECT_TRUE(t.wide_peaks);
  EXPECT_FALSE(t.x_detail);
  EXPECT_FALSE(t.blue_detail);
}

// Pictures 8 samples across or down have no interior sample: no peaks, and
// the ratios of the peak tests stay false; a single column has no pairs.
TEST(ContentSurvey, NarrowPicturesHaveNoInterior) {
  for (const auto& [w, h] : std::vector<std::pair<uint64_t, uint64_t>>{{8, 40}, {40, 8}, {1, 1}, {1, 30}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    const Image3 im =
        image_of(w, h, [](uint64_t x, uint64_t y) { return std::array<float, 3>{0.0f, 0.1f * ((x + y) % 3), 0.1f}; });
    const ContentSurvey s = survey_content(content_planes_of(im));
    EXPECT_EQ(s.interior, 0u);
    EXPECT_EQ(s.samples, ((w + 3) / 4) * ((h + 3) / 4));
    EXPECT_EQ(s.pairs, (w - 1) * ((h + 3) / 4));
    const ContentTests t = content_tests(s);
    EXPECT_FALSE(t.fine_peaks);
    EXPECT_FALSE(t.wide_peaks);
    EXPECT_EQ(t.point_share, 0.0f);
  }
}

// The decisions, worked by hand from the tests and the two edge levels.
TEST(ContentTuning, DecisionTable) {
  ContentTests none;
  ContentTests colourful;
  colourful.chroma = 0.06f;
  colourful.steep_colour = true;
  ContentTests x_detail;
  x_detail.x_detail = true;
  x_detail.blue_detail = true;
  ContentTests sparse;  // dark, sparsely peaked
  sparse.chroma = 0.01f;
  sparse.dark = true;
  sparse.point_share = 0.01f;
  sparse.fine_peaks = true;
  sparse.wide_peaks = true;
  ContentTests sparse_x = sparse;
  sparse_x.x_detail = true;
  ContentTests crowded = sparse;
  crowded.point_share = 0.05f;  // the upper bound is exclusive
  ContentTests barely = sparse;
  barely.point_share = 0.003f;  // the lower bound is inclusive
  ContentTests bright = sparse;
  bright.dark = false;
  struct Row {
    const char* name;
    ContentTests tests;
    bool surveyed;
    uint32_t a, b;
    float d;
    uint32_t frame_x;
    uint32_t want_x, want_b;
    bool colour, edges, alternate, custom, b_edge;
  };
  const std::vector<Row> rows = {
      {"below 1.25 the levels stay", none, false, 3, 3, 1.0f, 2, 2, 2, false, false, false, false, false},
      {"from 1.25 the levels follow a and b", none, false, 3, 3, 1.25f, 3, 5, 5, false, false, false, false, false},
      {"a above 5 stops at 7", none, false, 9, 9, 3.0f, 3, 7, 7, false, false, false, false, false},
      {"no survey: no switch", colourful, false, 0, 0, 1.5f, 3, 2, 2, false, false, false, false, false},
      {"colour and edges", colourful, true, 1, 0, 1.5f, 3, 3, 2, true, true, false, false, false},
      {"edges end at 2.25", colourful, true, 0, 0, 2.25f, 3, 2, 2, true, false, false, false, false},
      {"edges start at 1.25", colourful, true, 0, 0, 1.2f, 2, 2, 2, true, false, false, false, false},
      {"alternate set with a blue edge: B level 7", x_detail, true, 0, 1, 1.0f, 2, 2, 7, false, false, true, false, true},
      {"alternate set without a blue edge", x_detail, true, 0, 0, 1.0f, 2, 2, 2, false, false, true, false, true},
      {"custom tables raise both levels", sparse, true, 0, 0, 1.0f, 2, 3, 3, false, false, false, true, false},
      {"custom below 0.299: X level of the frame", sparse, true, 0, 0, 0.2f, 3, 3, 3, false, false, false, true, false},
      {"custom after the edge levels, X capped", sparse, true, 5, 1, 2.0f, 3, 7, 4, false, false, false, true, false},
      {"custom at 2.25: no raise", sparse, true, 1, 1, 2.25f, 3, 3, 3, false, false, false, true, false},
      {"the alternate set wins over custom", sparse_x, true, 0, 0, 1.0f, 2, 2, 2, false, false, true, false, false},
      {"too many peaks", crowded, true, 0, 0, 1.0f, 2, 2, 2, false, false, false, false, false},
      {"just enough peaks", barely, true, 0, 0, 1.0f, 2, 3, 3, false, false, false, true, false},
      {"not dark", bright, true, 0, 0, 1.0f, 2, 2, 2, false, false, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const ContentTuning t = content_tuning(r.tests, r.surveyed, r.a, r.b, r.d, r.frame_x);
    EXPECT_EQ(t.min_x_qm_scale, r.want_x);
    EXPECT_EQ(t.b_qm_scale, r.want_b);
    EXPECT_EQ(t.matrix_switch_colour, r.colour);
    EXPECT_EQ(t.matrix_switch_edges, r.edges);
    EXPECT_EQ(t.alternate_matrix_switch, r.alternate);
    EXPECT_EQ(t.custom_matrix_switch, r.custom);
    EXPECT_EQ(t.b_edge_switch, r.b_edge);
  }
  // Levels only grow from where they start.
  ContentTuning start;
  start.min_x_qm_scale = 6;
  start.b_qm_scale = 6;
  const ContentTuning t = content_tuning(none, false, 0, 0, 3.0f, 3, start);
  EXPECT_EQ(t.min_x_qm_scale, 6u);
  EXPECT_EQ(t.b_qm_scale, 6u);
}

// Flat blocks: a constant picture is all flat blocks; one without a full
// block has none; a NaN sample never equals its corner; under 15 % flat
// blocks is not flat content.
TEST(ContentTuning, FlatBlocks) {
  const auto constant = [](uint64_t, uint64_t) { return std::array<float, 3>{0.0f, 0.4f, 0.4f}; };
  EXPECT_TRUE(mostly_flat_blocks(content_planes_of(image_of(24, 16, constant))));
  EXPECT_FALSE(mostly_flat_blocks(content_planes_of(image_of(7, 40, constant))));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(mostly_flat_blocks(content_planes_of(image_of(8, 8, [nan](uint64_t, uint64_t) {
    return std::array<float, 3>{0.0f, nan, 0.4f};
  }))));
  // 10 blocks across, 1 down: one flat block is 10 %, two are 20 %.
  for (uint64_t flat_blocks : {1u, 2u}) {
    const Image3 im = image_of(80, 8, [flat_blocks](uint64_t x, uint64_t y) {
      const float v = x < 8 * flat_blocks ? 0.3f : 0.01f * static_cast<float>((x * 7 + y * 3) % 11);
      return std::array<float, 3>{0.0f, v, v};
    });
    EXPECT_EQ(mostly_flat_blocks(content_planes_of(im)), flat_blocks == 2) << flat_blocks;
  }
}

// Greyscale input and the tiers without the survey leave every switch
// clear; the survey runs from Medium on.
TEST(ContentTuning, SurveyRunsFromMediumWithoutGrey) {
  // Red against green at the same brightness, column by column: X detail.
  const Image3 im = image_of(64, 48, [](uint64_t x, uint64_t y) {
    const float s = 0.3f + 0.1f * std::sin(static_cast<float>(x + y) / 5.0f);
    const float xv = (x / 2) % 2 == 0 ? 0.03f : -0.03f;
    return std::array<float, 3>{xv, s, s};
  });
  EXPECT_TRUE(analyse_frame_content(content_planes_of(im), 1.0f, 2, SpeedTier::Medium, false).alternate_matrix_switch);
  EXPECT_TRUE(analyse_frame_content(content_planes_of(im), 1.0f, 2, SpeedTier::ExtraSlow, false).alternate_matrix_switch);
  EXPECT_FALSE(analyse_frame_content(content_planes_of(im), 1.0f, 2, SpeedTier::Fast, false).alternate_matrix_switch);
  const ContentTuning grey = analyse_frame_content(content_planes_of(im), 2.0f, 3, SpeedTier::Medium, true);
  EXPECT_FALSE(grey.alternate_matrix_switch);
  EXPECT_EQ(grey.min_x_qm_scale, 2u);
  EXPECT_EQ(grey.b_qm_scale, 2u);
}

std::vector<uint8_t> codestream_of(const XybPlanes& xyb, float d, XybPlanes* recon, const VardctFramePlan* plan,
                                   SpeedTier tier, bool through_plan_lines) {
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  BitWriter w = test_tools::float_xyb_codestream_head(xyb.width, xyb.height, *scratch);
  const PlanWithRecord framed = plan_with_record(plan, tier, xyb, d);
  if (through_plan_lines) {
    FrameVariantState record;
    record.image = xyb;
    record.lossy = framed.plan.lossy;
    EXPECT_FALSE(encode_dots_and_main_frame(record, d, nullptr, {}, *scratch, w, tier, nullptr, true).has_value());
  } else {
    EXPECT_FALSE(
        encode_vardct_frame(xyb, nullptr, d, *scratch, w, recon, &framed.plan, {}, tier, nullptr, true).has_value());
  }
  return w.take_bytes();
}

// The frame codes with the set and levels its content picks: the frame of
// the plain encode is that of a frame given the analysis' set and levels,
// and djxl decodes it as the encoder reconstructs it.
TEST(ContentTuning, FramesCodeWithTheChosenSetAndDecodeAsReconstructed) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  ScratchDir dir("content_tuning");
  const auto x_detail = [](uint64_t x, uint64_t y) {
    const float s = 0.2f + 0.15f * std::sin(static_cast<float>(x + 3 * y) / 7.0f) +
                    0.002f * static_cast<float>(hash32(static_cast<uint32_t>(y * 64 + x)) % 8);
    return (x / 2) % 2 == 0 ? std::array<float, 3>{s * 1.4f, s * 0.8f, s} : std::array<float, 3>{s * 0.8f, s * 1.2f, s};
  };
  const auto colourful = [](uint64_t x, uint64_t y) {
    const float t = 0.5f + 0.4f * std::sin(static_cast<float>(x + 2 * y) / 9.0f);
    return std::array<float, 3>{0.05f + 0.02f * t, 0.05f + 0.02f * t, 0.2f + 0.6f * t};
  };
  const auto dark_stars = [](uint64_t x, uint64_t y) {
    const bool star = hash32(static_cast<uint32_t>(y * 977 + x)) % 61 == 0;
    const float v = star ? 0.9f : 0.01f + 0.004f * std::sin(static_cast<float>(x) / 7.0f);
    return std::array<float, 3>{v, v, star ? v : 3.0f * v};
  };
  const auto half_flat = [](uint64_t x, uint64_t y) {
    const float v = x < 32 ? 0.4f : 0.2f + 0.3f * std::sin(static_cast<float>(x * y) / 11.0f);
    return std::array<float, 3>{v, v, v};
  };
  struct Case {
    const char* name;
    std::function<std::array<float, 3>(uint64_t, uint64_t)> f;
    SpeedTier tier;
    float d;
    bool colour, edges, alternate, custom;
    bool flat = false;
  };
  const std::vector<Case> cases = {
      {"x detail medium d1", x_detail, SpeedTier::Medium, 1.0f, false, false, true, false},
      {"x detail slow d2", x_detail, SpeedTier::Slow, 2.0f, false, true, true, false},
      {"colourful medium d1.5", colourful, SpeedTier::Medium, 1.5f, true, false, false, false},
      {"colourful fast d2: no survey", colourful, SpeedTier::Fast, 2.0f, false, false, false, false},
      // The custom tables exist below 0.3; at 1 they only raise the levels.
      {"dark stars medium d0.25", dark_stars, SpeedTier::Medium, 0.25f, false, false, false, true},
      {"dark stars slow d1", dark_stars, SpeedTier::Slow, 1.0f, false, false, false, true},
      // Flat blocks take the filter's sharpest setting.
      {"half flat fast d2", half_flat, SpeedTier::Fast, 2.0f, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const XybPlanes xyb = xyb_of_linear(64, 48, c.f);
    const ContentTuning t = analyse_frame_content(xyb.planes, xyb.width, xyb.height, c.d,
                                                  frame_params_from_distance(c.d).x_qm_scale, c.tier, false);
    EXPECT_EQ(t.matrix_switch_colour, c.colour);
    EXPECT_EQ(t.matrix_switch_edges, c.edges);
    EXPECT_EQ(t.alternate_matrix_switch, c.alternate);
    EXPECT_EQ(t.custom_matrix_switch, c.custom);
    EXPECT_EQ(t.flat_content, c.flat);
    VardctFramePlan plan;
    plan_from_content(plan, xyb, c.d, c.tier, false);
    EXPECT_EQ(plan.matrices, &xyb_frame_matrix_set(c.tier, c.d,
                                                   MatrixSetSwitches{t.matrix_switch_colour, t.matrix_switch_edges,
                                                                     t.alternate_matrix_switch, t.custom_matrix_switch}));
    EXPECT_EQ(plan.qm_levels.min_x_qm_scale, std::max(t.min_x_qm_scale, t.alternate_matrix_switch ? 3u : 2u));
    EXPECT_EQ(plan.qm_levels.b_qm_scale, t.b_qm_scale);
    XybPlanes recon;
    const std::vector<uint8_t> given = codestream_of(xyb, c.d, &recon, &plan, c.tier, false);
    EXPECT_EQ(codestream_of(xyb, c.d, nullptr, nullptr, c.tier, true), given);
    uint64_t w = 0, h = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(djxl_float_rgb(dir.path(), given, w, h, rgb));
    ASSERT_EQ(w, xyb.width);
    ASSERT_EQ(h, xyb.height);
    EXPECT_LT(worst_reconstruction_difference(recon, rgb), 1e-4);
  }
}

}  // namespace
}  // namespace trovex
