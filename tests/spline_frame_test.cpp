// Splines and dots in the lossy frame: a frame that carries splines codes
// its planes minus them and a decoder draws them back; the dots frame and
// its patches decode as the encoder draws its dots; the library's spline
// search pays on line art and leaves photos alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "spline_test_support.h"
#include "bit_writer.h"
#include "check.h"
#include "color.h"
#include "encode_image.h"
#include "encode_record.h"
#include "external_tools.h"
#include "frame/frame_params.h"
#include "frame/vardct.h"
#include "image.h"
#include "image_header.h"
#include "kernels.h"
#include "lossy_settings.h"
#include "patches/lossy_frame.h"
#include "splines/dot_frame.h"
#include "splines/dots.h"
#include "splines/render.h"
#include "splines/splines.h"
#include "splines/writer.h"
#include "ssimulacra2.h"
#include "thread_pool.h"
#include "vardct_test_support.h"
#include "worker_scratch.h"
#include "xyb_patch_files.h"

namespace trovex {
namespace {
using namespace test_tools;
namespace fs = std::filesystem;

// The settings of an encode at Slow that asks for the splines `search`
// asks for, of `pixels` pixels at distance d.
std::unique_ptr<LossySettings> spline_encode_record(const SplineSearchOptions& search, uint64_t pixels, float d) {
  EncoderOptions options = encoder_options_default();
  options.speed_tier = SpeedTier::Slow;
  options.decoding_speed = search.decoding_speed;
  options.spline_strokes = search.strokes;
  options.spline_dots = search.dots;
  return encode_record(options, pixels, d);
}

// A codestream of linear-sRGB XYB with one lossy frame of `xyb` and `plan`;
// `report`, when given, receives the frame's report.
std::vector<uint8_t> frame_file(const XybPlanes& xyb, float distance, XybPlanes* recon, const VardctFramePlan* plan,
                                SpeedTier tier, VardctFrameReport* report = nullptr) {
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  BitWriter w = test_tools::float_xyb_codestream_head(xyb.width, xyb.height, *scratch);
  const PlanWithRecord framed = plan_with_record(plan, tier, xyb, distance);
  EXPECT_FALSE(encode_vardct_frame(xyb, nullptr, distance, *scratch, w, recon, &framed.plan, {}, tier, nullptr, true,
                                   false, nullptr, nullptr, nullptr, nullptr, report)
                   .has_value());
  return w.take_bytes();
}

// A soft background with the set's strokes drawn over it.
XybPlanes drawn_from(const SplineSet& set, uint64_t w, uint64_t h) {
  const XybPlanes background = xyb_of_linear(w, h, [w, h](uint64_t x, uint64_t y) {
    return std::array<float, 3>{0.3f + 0.3f * x / w, 0.35f + 0.2f * y / h, 0.4f};
  });
  Image3 image = image_of(background);
  draw_splines(kernels(), set.splines, image, 1.0f);
  return planes_of(image);
}

SplineSet known_strokes() {
  SplineSet set;
  set.splines = {test_tools::spline_curve({{8, 20}, {40, 44}, {90, 16}, {120, 34}}, 10, 40, -10, 6),
                 test_tools::spline_curve({{12, 80}, {60, 62}, {116, 84}}, 0, -30, 0, 7),
                 test_tools::spline_curve({{64, 8}, {70, 50}, {60, 90}}, -20, 25, 5, 5)};
  return set;
}

TEST(SplineFrame, DecoderDrawsBackWhatTheFrameTookOut) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("spline_frame");
  const uint64_t w = 128, h = 96;
  const SplineSet set = known_strokes();
  const XybPlanes source = drawn_from(set, w, h);
  struct Case {
    SpeedTier tier;
    float distance;
  };
  // Fast: no loop-filter search; Slow: the searched filters, which a decoder
  // runs before it draws the splines.
  for (const Case& c : {Case{SpeedTier::Fast, 1.0f}, Case{SpeedTier::Fast, 2.0f}, Case{SpeedTier::Slow, 1.0f}}) {
    SCOPED_TRACE(std::string(speed_tier_name(c.tier)) + " d=" + std::to_string(c.distance));
    VardctFramePlan plan;
    plan.splines = &set;
    XybPlanes recon;
    const std::vector<uint8_t> with = frame_file(source, c.distance, &recon, &plan, c.tier);
    uint64_t dw = 0, dh = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(djxl_float_rgb(dir, with, dw, dh, rgb));
    ASSERT_EQ(dw, w);
    ASSERT_EQ(dh, h);
    // Our reconstruction (the coded residual, filtered, plus our rendering)
    // is what the decoder shows.
    EXPECT_LT(worst_reconstruction_difference(recon, rgb), 1e-4);
    // The strokes come back: the reconstruction stays near the source.
    double worst_y = 0;
    for (uint64_t i = 0; i < w * h; ++i) {
      worst_y = std::max(worst_y, static_cast<double>(std::fabs(recon.planes[1][i] - source.planes[1][i])));
    }
    EXPECT_LT(worst_y, 0.05);
    // Thin strokes cost far fewer bits as splines than as blocks.
    const std::vector<uint8_t> without = frame_file(source, c.distance, nullptr, nullptr, c.tier);
    EXPECT_LT(with.size() * 10, without.size() * 9) << with.size() << " vs " << without.size();
  }
  remove_test_scratch_dir(dir);
}

// The filter search scores its candidates on the reconstruction, which a
// decoder draws the splines over: a frame with splines keeps the filters
// its distance gives, while the same picture without them is searched.
TEST(SplineFrame, FrameWithSplinesKeepsTheFiltersOfItsDistance) {
  const uint64_t w = 128, h = 96;
  const SplineSet set = known_strokes();
  const XybPlanes source = drawn_from(set, w, h);
  for (const float distance : {1.0f, 1.5f}) {
    SCOPED_TRACE("d=" + std::to_string(distance));
    const FrameParams params = frame_params_from_distance(distance);
    VardctFrameReport report;
    frame_file(source, distance, nullptr, nullptr, SpeedTier::Slow, &report);
    const VardctLoopFilters searched = report.loop_filters;
    VardctFramePlan plan;
    plan.splines = &set;
    frame_file(source, distance, nullptr, &plan, SpeedTier::Slow, &report);
    const VardctLoopFilters kept = report.loop_filters;
    EXPECT_EQ(kept.iterations, params.epf_iters);
    EXPECT_EQ(kept.sharpness, epf_sharpness_for_distance(false, distance));
    EXPECT_FALSE(kept.sigma_custom);
    // The picture is one the search moves off those filters.
    EXPECT_TRUE(searched.iterations != kept.iterations || searched.sharpness != kept.sharpness ||
                searched.sigma_custom);
  }
}

// The slowest tier's quantiser loop judges what a frame codes by the
// groups' reconstruction of it, which it builds itself: it runs on a frame
// with splines (on the residual), and with noise at a distance for which
// the frame keeps no reconstruction. The file is the same whether or
// not the caller asks for the reconstruction, and for one and three
// threads; a decoder shows the reconstruction.
TEST(SplineFrame, SlowestTierLoopBuildsTheReconstructionItJudges) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("spline_loop");
  const uint64_t w = 64, h = 64;
  SplineSet set;
  set.splines = {test_tools::spline_curve({{6, 12}, {24, 30}, {58, 10}}, 10, 40, -10, 6),
                 test_tools::spline_curve({{8, 56}, {30, 40}, {56, 58}}, 0, -30, 0, 7)};
  // The strokes over a textured background, which the loop has something
  // to refine on.
  const XybPlanes background = xyb_of_linear(w, h, [](uint64_t x, uint64_t y) {
    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
    const float t = 0.08f * std::sin(fx / 3.0f) * std::cos(fy / 5.0f) +
                    0.04f * (static_cast<float>(hash32(static_cast<uint32_t>(y * 64 + x)) % 1000) / 1000.0f);
    return std::array<float, 3>{0.35f + t, 0.4f + t, 0.3f + 0.5f * t};
  });
  Image3 drawn = image_of(background);
  draw_splines(kernels(), set.splines, drawn, 1.0f);
  const XybPlanes source = planes_of(drawn);
  const NoiseRequest explicit_noise{3, {0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f}};
  const struct {
    const char* name;
    float distance;
    bool splines;
    const NoiseRequest* noise;
  } rows[] = {
      {"splines", 1.0f, true, nullptr},
      {"noise, below the filter search's distances", 0.4f, false, &explicit_noise},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::unique_ptr<LossySettings> record = encode_record(SpeedTier::ExtraSlow, w * h, row.distance);
    VardctFramePlan plan;
    plan.splines = row.splines ? &set : nullptr;
    plan.lossy = record.get();
    VardctFrameReport report;
    const auto encode = [&](size_t threads, XybPlanes* recon) {
      std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
      ThreadPool pool = thread_pool_new(threads);
      BitWriter out = test_tools::float_xyb_codestream_head(w, h, *scratch);
      EXPECT_FALSE(encode_vardct_frame(source, nullptr, row.distance, *scratch, out, recon, &plan, {},
                                       SpeedTier::ExtraSlow, row.noise, true, false, nullptr, &pool, nullptr, nullptr,
                                       &report)
                       .has_value());
      return out.take_bytes();
    };
    XybPlanes recon;
    const std::vector<uint8_t> one = encode(1, &recon);
    EXPECT_EQ(encode(3, nullptr), one);
    // The loop took the first encode as its base there too.
    EXPECT_GT(report.quant_field_loop.base_bits, 0.0f);
    if (row.noise != nullptr) continue;  // a decoder adds the noise
    uint64_t dw = 0, dh = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(djxl_float_rgb(dir, one, dw, dh, rgb));
    ASSERT_EQ(dw * dh, w * h);
    EXPECT_LT(worst_reconstruction_difference(recon, rgb), 1e-4);
  }
  remove_test_scratch_dir(dir);
}

TEST(SplineFrame, ControlPointsAreCappedAtTheDecodersBudget) {
  // A 16 x 16 frame takes 128 control points in all.
  const XybPlanes source = xyb_of_linear(16, 16, [](uint64_t, uint64_t) { return std::array<float, 3>{0.5f, 0.5f, 0.5f}; });
  for (const size_t splines : {64u, 65u}) {
    SplineSet set;
    for (size_t i = 0; i < splines; ++i) {
      const int32_t x = static_cast<int32_t>(i % 14);
      set.splines.push_back(test_tools::spline_curve({{x, 2}, {x + 1, 12}}, 0, 2, 0, 2));
    }
    const std::unique_ptr<LossySettings> record = encode_record(SpeedTier::Fast, 16 * 16, 1.0f);
    VardctFramePlan plan;
    plan.splines = &set;
    plan.lossy = record.get();
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    BitWriter out;
    if (splines == 64) {
      EXPECT_FALSE(encode_vardct_frame(source, nullptr, 1.0f, *scratch, out, nullptr, &plan).has_value());
    } else {
      EXPECT_THROW(encode_vardct_frame(source, nullptr, 1.0f, *scratch, out, nullptr, &plan), InternalError);
    }
  }
}

// Besides the control points, a decoder reckons the pixels a frame's
// splines reach and refuses a frame past 8 per pixel plus 2^15. Wide
// strokes fill a 128 x 128 frame up to the budget: the frame at the budget
// decodes as reconstructed, one more stroke is refused, and the search's
// trim keeps the strokes (and every dot) that fit.
TEST(SplineFrame, SplinesAreHeldToTheDecodersCoveredArea) {
  struct Size {
    uint64_t w, h;
    double budget;
  };
  for (const Size& s : {Size{16, 16, 34816.0}, Size{256, 256, 557056.0}, Size{65536, 65536, 1073741824.0}}) {
    EXPECT_EQ(spline_area_budget(s.w, s.h), s.budget) << s.w << " x " << s.h;
  }
  const uint64_t w = 128, h = 128;
  std::vector<QuantizedSpline> wide;
  double area = 0.0;
  for (int32_t i = 0; area <= spline_area_budget(w, h); ++i) {
    const int32_t x = 4 + (i * 37) % 118, y = 4 + (i * 23) % 110;
    wide.push_back(test_tools::spline_curve({{x, y}, {x + 3, y + 10}}, 0, 2, 0, 8));
    area += spline_covered_area(kernels(), wide.back());
  }
  ASSERT_GT(wide.size(), 20u);
  const XybPlanes source = xyb_of_linear(w, h, [](uint64_t, uint64_t) { return std::array<float, 3>{0.5f, 0.5f, 0.5f}; });
  SplineSet at_budget;
  at_budget.splines.assign(wide.begin(), wide.end() - 1);
  const std::unique_ptr<LossySettings> record = encode_record(SpeedTier::Fast, w * h, 1.0f);
  VardctFramePlan plan;
  plan.splines = &at_budget;
  plan.lossy = record.get();
  if (have_djxl()) {
    const fs::path dir = make_test_scratch_dir("spline_area");
    XybPlanes recon;
    const std::vector<uint8_t> bytes = frame_file(source, 1.0f, &recon, &plan, SpeedTier::Fast);
    uint64_t dw = 0, dh = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(djxl_float_rgb(dir, bytes, dw, dh, rgb));
    EXPECT_LT(worst_reconstruction_difference(recon, rgb), 1e-4);
    remove_test_scratch_dir(dir);
  }
  SplineSet past = at_budget;
  past.splines.push_back(wide.back());
  plan.splines = &past;
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  BitWriter out;
  EXPECT_THROW(encode_vardct_frame(source, nullptr, 1.0f, *scratch, out, nullptr, &plan), InternalError);
  // The trim: a dot among the strokes stays, the last stroke goes.
  std::vector<QuantizedSpline> trimmed = past.splines;
  trimmed.insert(trimmed.begin() + 3, test_tools::spline_dot(60, 60, 6, 20));
  keep_splines_within_frame_budgets(kernels(), trimmed, w, h);
  ASSERT_EQ(trimmed.size(), at_budget.splines.size() + 1);
  EXPECT_EQ(trimmed[3].control_points.size(), 1u);
  // Thin strokes are held to the control points: 64 two-point strokes fill
  // a 16 x 16 frame.
  std::vector<QuantizedSpline> thin;
  for (int32_t i = 0; i < 70; ++i) thin.push_back(test_tools::spline_curve({{i % 14, 2}, {i % 14 + 1, 12}}, 0, 2, 0, 2));
  keep_splines_within_frame_budgets(kernels(), thin, 16, 16);
  EXPECT_EQ(thin.size(), 64u);
}

// The dots frame: a reference frame of the distinct dots and one additive
// patch per dot, decoded by djxl, against the same planes with the dots'
// coded samples drawn in by us.
TEST(SplineFrame, DotsFrameDecodesAsOurDots) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const uint64_t w = 96, h = 64;
  const std::vector<QuantizedSpline> dots = {test_tools::spline_dot(20, 20, 6, 20), test_tools::spline_dot(60, 22, 6, 20), test_tools::spline_dot(40, 44, 8, 24, 3, -2),
                                             test_tools::spline_dot(75, 45, 5, -20)};
  Image3 base = image3_new(w, h);
  for (uint64_t i = 0; i < w * h; ++i) {
    base.plane(0).f32()[i] = 0.002f;
    base.plane(1).f32()[i] = 0.45f;
    base.plane(2).f32()[i] = 0.4f;
  }
  Image3 drawn = image3_clone(base);
  for (const QuantizedSpline& d : dots) {
    const DotKey k{d.sigma_dct[0], d.color_dct[1][0], d.color_dct[0][0], d.color_dct[2][0]};
    const auto t = std::make_shared<const DotTemplate>(render_dot(k));
    render_region_segments(render_dot_segments(kernels(), d.control_points, t, w, h, kDotDequantized), drawn, 1.0f);
  }
  double peak = 0;
  for (uint64_t i = 0; i < w * h; ++i) {
    peak = std::max(peak, static_cast<double>(std::fabs(drawn.plane(1).f32()[i] - base.plane(1).f32()[i])));
  }
  EXPECT_GT(peak, 0.05);  // the dots show

  std::vector<uint8_t> coverage(w * h);
  for (uint64_t i = 0; i < w * h; ++i) coverage[i] = static_cast<uint8_t>(40 + (i * 7) % 200);
  const AlphaPlane alpha = AlphaPlane::from_u8(coverage);
  EncoderOptions options = encoder_options_default();
  options.speed_tier = SpeedTier::Fast;
  auto settings = build_lossy_settings(options, w * h, 1.0f);
  ThreadPool pool = thread_pool_new(1);
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  for (const bool with_alpha : {false, true}) {
    SCOPED_TRACE(with_alpha ? "alpha" : "no alpha");
    const AlphaPlane* a = with_alpha ? &alpha : nullptr;
    std::optional<SplineSet> set = SplineSet{};
    set->splines = dots;
    std::vector<PatchEntry> entries;
    BitWriter reference;
    ASSERT_FALSE(encode_dots_pass(set, entries, *settings, *scratch, a, reference).has_value());
    EXPECT_FALSE(set.has_value());
    ASSERT_EQ(entries.size(), 3u);  // one entry per distinct dot
    const std::vector<uint8_t> patched = patch_test::xyb_file(base, &reference, &entries, pool, *scratch, a);
    const std::vector<uint8_t> plain = patch_test::xyb_file(drawn, nullptr, nullptr, pool, *scratch, a);
    patch_test::expect_decode_alike(plain, patched, with_alpha ? "dots_alpha" : "dots", with_alpha);
  }
  thread_pool_drop(pool);
  drop_lossy_settings(settings);
}

// The search with dots allowed (as a frame that draws patches runs it): the
// dots of a dot pattern go to the dots frame, and the frame's planes minus
// their coded samples plus the patches decode as the pattern.
TEST(SplineFrame, DotSearchFeedsTheDotsFrame) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const uint64_t w = 128, h = 96;
  Image3 pattern = image3_new(w, h);
  for (uint64_t i = 0; i < w * h; ++i) {
    pattern.plane(0).f32()[i] = 0.001f * static_cast<float>((i * 7) % 3);
    // A gentle gradient: a frame of 32 colours or fewer is not searched.
    pattern.plane(1).f32()[i] = 0.4f + 0.1f * static_cast<float>(i % w) / w + 0.0004f * static_cast<float>((i * 13) % 5);
    pattern.plane(2).f32()[i] = 0.4f;
  }
  for (int32_t k = 0; k < 12; ++k) {
    const QuantizedSpline d = test_tools::spline_dot(14 + 20 * (k % 6), 20 + 40 * (k / 6), 6, 23);
    render_region_segments(render_spline(kernels(), d, w, h), pattern, 1.0f);
  }
  FrameVariantState state;
  state.image = planes_of(pattern);
  state.spline_search = {false, true, DecodingSpeed::Slow, 2};
  const std::unique_ptr<LossySettings> record = spline_encode_record(state.spline_search, w * h, 1.0f);
  state.lossy = record.get();
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  const FrameSplineSearch search = search_frame_splines(state, 1.0f, SpeedTier::Slow, *scratch, true);
  ASSERT_NE(search.settings, nullptr);
  ASSERT_TRUE(state.splines.has_value());
  const std::vector<QuantizedSpline> found = state.splines->splines;
  EXPECT_GE(found.size(), 10u);
  ASSERT_FALSE(encode_dots_pass(state.splines, state.patch_entries, *search.settings, *scratch, nullptr,
                                state.bit_writer)
                   .has_value());
  EXPECT_FALSE(state.splines.has_value());  // nothing but dots
  ASSERT_FALSE(state.patch_entries.empty());
  Image3 residual = image3_clone(pattern);
  for (const QuantizedSpline& d : found) {
    ASSERT_EQ(d.control_points.size(), 1u);
    const DotKey k{d.sigma_dct[0], d.color_dct[1][0], d.color_dct[0][0], d.color_dct[2][0]};
    const auto t = std::make_shared<const DotTemplate>(render_dot(k));
    render_region_segments(render_dot_segments(kernels(), d.control_points, t, w, h, kDotDequantized), residual,
                           -1.0f);
  }
  ThreadPool pool = thread_pool_new(1);
  const std::vector<uint8_t> patched =
      patch_test::xyb_file(residual, &state.bit_writer, &state.patch_entries, pool, *scratch);
  const std::vector<uint8_t> plain = patch_test::xyb_file(pattern, nullptr, nullptr, pool, *scratch);
  patch_test::expect_decode_alike(plain, patched, "dot_search");
  thread_pool_drop(pool);
}

// The strokes search finds the strokes of a picture drawn from splines, but
// leaves every cell that a patch of the frame covers alone.
TEST(SplineFrame, SearchKeepsOutOfPatchedCells) {
  const uint64_t w = 128, h = 96;
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  PatchEntry everywhere;
  everywhere.positions = {{0, 0}};
  everywhere.width = w;
  everywhere.height = h;
  PatchEntry left_half = everywhere;
  left_half.width = w / 2;
  for (const PatchEntry* patch : std::array<const PatchEntry*, 3>{nullptr, &left_half, &everywhere}) {
    FrameVariantState state;
    state.image = drawn_from(known_strokes(), w, h);
    state.spline_search = {true, false, DecodingSpeed::Slow, 1};
    const std::unique_ptr<LossySettings> record = spline_encode_record(state.spline_search, w * h, 1.0f);
    state.lossy = record.get();
    if (patch != nullptr) state.patch_entries.push_back(*patch);
    const FrameSplineSearch search = search_frame_splines(state, 1.0f, SpeedTier::Slow, *scratch, false);
    if (patch == &everywhere) {
      EXPECT_FALSE(state.splines.has_value());
      continue;
    }
    ASSERT_TRUE(state.splines.has_value());
    Image3 drawn = image3_new(w, h);
    draw_splines(kernels(), state.splines->splines, drawn, 1.0f);
    double left = 0, total = 0;
    for (uint64_t i = 0; i < w * h; ++i) {
      const double v = std::fabs(drawn.plane(1).f32()[i]);
      total += v;
      if (i % w < w / 2) left += v;
    }
    EXPECT_GT(total, 1.0);
    if (patch == &left_half) {
      EXPECT_EQ(left, 0.0);
    }
  }
}

// The splines a search keeps, and so the section written for them, do not
// depend on the number of workers it runs on.
TEST(SplineFrame, SearchDoesNotDependOnTheThreadCount) {
  const uint64_t w = 128, h = 96;
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  std::vector<uint8_t> reference;
  for (const size_t threads : {1u, 2u, 8u}) {
    FrameVariantState state;
    state.image = drawn_from(known_strokes(), w, h);
    state.spline_search = {true, false, DecodingSpeed::Slow, threads};
    const std::unique_ptr<LossySettings> record = spline_encode_record(state.spline_search, w * h, 1.5f);
    state.lossy = record.get();
    const FrameSplineSearch search = search_frame_splines(state, 1.5f, SpeedTier::Slow, *scratch, false);
    ASSERT_TRUE(state.splines.has_value());
    BitWriter section;
    write_splines_section(*state.splines, *scratch, section);
    const std::vector<uint8_t> bytes = section.take_bytes();
    if (reference.empty()) {
      reference = bytes;
    } else {
      EXPECT_EQ(bytes, reference) << threads << " threads";
    }
  }
}

// The lossy frame draws the dots frame's patches: it codes its planes minus
// the dots, signals the patches and adds them to its reconstruction, which
// djxl shows as it is, with and without alpha (the dots frame's all-zero
// alpha is never drawn: the image's alpha comes back exactly).
TEST(SplineFrame, FrameDrawsTheDotsFrameAsReconstructed) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("dots_in_frame");
  const uint64_t w = 128, h = 96;
  Image3 pattern = image3_new(w, h);
  for (uint64_t i = 0; i < w * h; ++i) {
    pattern.plane(0).f32()[i] = 0.001f * static_cast<float>((i * 7) % 3);
    pattern.plane(1).f32()[i] = 0.4f + 0.1f * static_cast<float>(i % w) / w + 0.0004f * static_cast<float>((i * 13) % 5);
    pattern.plane(2).f32()[i] = 0.4f;
  }
  std::vector<QuantizedSpline> truth;
  for (int32_t k = 0; k < 12; ++k) truth.push_back(test_tools::spline_dot(14 + 20 * (k % 6), 20 + 40 * (k / 6), 6, 23));
  for (const QuantizedSpline& d : truth) render_region_segments(render_spline(kernels(), d, w, h), pattern, 1.0f);
  const XybPlanes source = planes_of(pattern);
  std::vector<int32_t> alpha(w * h);
  std::vector<uint8_t> alpha8(w * h);
  for (uint64_t i = 0; i < w * h; ++i) alpha8[i] = static_cast<uint8_t>(30 + (i % w + 2 * (i / w)) % 220);
  std::copy(alpha8.begin(), alpha8.end(), alpha.begin());
  const AlphaPlane header_alpha = AlphaPlane::from_u8(alpha8);
  struct Case {
    float distance;
    bool with_alpha;
  };
  for (const Case& c : {Case{1.0f, false}, Case{2.0f, false}, Case{1.0f, true}}) {
    SCOPED_TRACE("d=" + std::to_string(c.distance) + (c.with_alpha ? " alpha" : ""));
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    FrameVariantState state;
    state.image = source;
    state.spline_search = {false, true, DecodingSpeed::Slow, 1};
    const std::unique_ptr<LossySettings> record =
        spline_encode_record(state.spline_search, source.width * source.height, c.distance);
    state.lossy = record.get();
    FramePatches dots;
    {
      const FrameSplineSearch search = search_frame_splines(state, c.distance, SpeedTier::Slow, *scratch, true);
      ASSERT_NE(search.settings, nullptr);
      ASSERT_TRUE(state.splines.has_value());
      const AlphaPlane zero_kind = AlphaPlane::from_i32(alpha);  // as the lossy entry passes it
      ASSERT_FALSE(encode_dots_pass(state.splines, state.patch_entries, *search.settings, *scratch,
                                    c.with_alpha ? &zero_kind : nullptr, state.bit_writer, &dots.references[DOTS_SLOT])
                       .has_value());
    }
    ASSERT_FALSE(state.patch_entries.empty());
    uint64_t positions = 0;
    for (const PatchEntry& e : state.patch_entries) positions += e.positions.size();
    EXPECT_GE(positions, 10u);
    dots.entries = state.patch_entries;
    VardctFramePlan plan;
    plan.patches = &dots;
    plan.splines = state.splines.has_value() ? &*state.splines : nullptr;
    plan.lossy = record.get();

    BitWriter frames = std::move(state.bit_writer);
    XybPlanes recon;
    ASSERT_FALSE(encode_vardct_frame(source, c.with_alpha ? &alpha : nullptr, c.distance, *scratch, frames, &recon,
                                     &plan, {}, SpeedTier::Slow)
                     .has_value());
    // The frames under the header of a linear image of float samples (djxl
    // writes PFM) or of 8-bit samples (djxl writes the alpha to a PAM).
    const auto file_of = [&](uint8_t bit_depth_index) {
      BitWriter file = BitWriter::codestream();
      write_size_header(w, h, file);
      ColorEncoding ce;
      ce.transfer = 8;  // linear light: djxl's float output needs no curve
      const OpsinMatrices opsin = opsin_matrices_default();
      ImageMetadataInput in;
      in.color_encoding = &ce;
      in.opsin = &opsin;
      in.xyb_encoded = true;
      in.bit_depth_index = bit_depth_index;
      in.alpha = c.with_alpha ? &header_alpha : nullptr;
      write_image_metadata(in, scratch.get(), file);
      bit_writer_append(file, frames);
      return file.take_bytes();
    };
    uint64_t dw = 0, dh = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(djxl_float_rgb(dir, file_of(5), dw, dh, rgb, c.with_alpha));
    ASSERT_EQ(dw, w);
    ASSERT_EQ(dh, h);
    EXPECT_LT(worst_reconstruction_difference(recon, rgb), 1e-4);
    // The dots come back: at their centres the reconstruction is near the
    // source, far nearer than the dots' own height.
    for (const QuantizedSpline& d : truth) {
      const uint64_t i = static_cast<uint64_t>(d.control_points[0].y) * w + d.control_points[0].x;
      const float height = source.planes[1][i] - (0.4f + 0.1f * static_cast<float>(i % w) / w);
      EXPECT_LT(std::fabs(recon.planes[1][i] - source.planes[1][i]), 0.2f * std::fabs(height)) << i;
    }
    if (c.with_alpha) {
      const std::optional<Pnm> rgba = patch_test::djxl_rgb8(file_of(0), "dots_alpha", true);
      ASSERT_TRUE(rgba.has_value());
      ASSERT_EQ(rgba->channels, 4u);
      size_t wrong = 0;
      for (uint64_t i = 0; i < w * h; ++i) wrong += rgba->samples[4 * i + 3] != alpha8[i] ? 1 : 0;
      EXPECT_EQ(wrong, 0u);
    }
  }
  remove_test_scratch_dir(dir);
}

// ---------------------------------------------------------------------------
// The library's route: the options, the tier and the decoding speed.

// 8-bit sRGB samples of a w x h picture given in [0, 1].
std::vector<uint8_t> srgb8(uint64_t w, uint64_t h, const std::function<std::array<float, 3>(uint64_t, uint64_t)>& f) {
  std::vector<uint8_t> out(w * h * 3);
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      const auto v = f(x, y);
      for (int c = 0; c < 3; ++c) {
        out[(y * w + x) * 3 + c] = static_cast<uint8_t>(std::lround(std::clamp(v[c], 0.0f, 1.0f) * 255.0f));
      }
    }
  }
  return out;
}

// Dark anti-aliased strokes on paper: circles and sine waves of a few pixels'
// width.
std::vector<uint8_t> line_art(uint64_t w, uint64_t h) {
  return srgb8(w, h, [](uint64_t x, uint64_t y) {
    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
    float ink = 0.0f;
    const auto stroke = [&](float distance, float half_width) {
      ink = std::max(ink, std::clamp(half_width + 0.5f - distance, 0.0f, 1.0f));
    };
    stroke(std::fabs(std::hypot(fx - 60.0f, fy - 64.0f) - 40.0f), 1.2f);
    stroke(std::fabs(std::hypot(fx - 140.0f, fy - 120.0f) - 30.0f), 0.9f);
    stroke(std::fabs(fy - (150.0f + 12.0f * std::sin(fx / 14.0f))), 1.0f);
    stroke(std::fabs(fx - (170.0f + 8.0f * std::sin(fy / 11.0f))), 1.3f);
    const float paper = 0.95f - 0.02f * fy / 192.0f;
    return std::array<float, 3>{paper - 0.85f * ink, paper - 0.8f * ink, paper - 0.6f * ink};
  });
}

struct Encoded {
  std::vector<uint8_t> bytes;
  double score = 0;  // ssimulacra2 against the source
};

Encoded encode_and_score(const std::vector<uint8_t>& rgb, uint64_t w, uint64_t h, const EncoderOptions& o,
                         const fs::path& dir) {
  Encoded e;
  EncodeResult r = encode_rgb8(rgb.data(), rgb.size(), w, h, o);
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return e;
  e.bytes = r.bytes();
  const fs::path jxl = dir / "l.jxl", ppm = dir / "l.ppm";
  write_file(jxl, e.bytes);
  Pnm decoded;
  EXPECT_TRUE(djxl_to_pnm(jxl, ppm, 8) && read_pnm(ppm, decoded));
  if (decoded.samples.size() != rgb.size()) return e;
  std::array<std::vector<float>, 3> src, dec;
  for (int c = 0; c < 3; ++c) {
    src[c].resize(w * h);
    dec[c].resize(w * h);
    for (uint64_t i = 0; i < w * h; ++i) {
      src[c][i] = transfer_srgb(rgb[i * 3 + c] / 255.0f);
      dec[c][i] = transfer_srgb(decoded.samples[i * 3 + c] / 255.0f);
    }
  }
  const Ssimulacra2View a{{src[0].data(), src[1].data(), src[2].data()}, w, h, w};
  const Ssimulacra2View b{{dec[0].data(), dec[1].data(), dec[2].data()}, w, h, w};
  e.score = ssimulacra2_score(a, b, 1).value_or(-1000.0);
  return e;
}

EncoderOptions spline_options(bool strokes, bool dots, float distance) {
  EncoderOptions o = encoder_options_default();
  o.speed_tier = SpeedTier::Slow;
  o.distance = distance;
  o.num_threads = 1;
  o.spline_strokes = strokes;
  o.spline_dots = dots;
  return o;
}

// Line art with the strokes as splines against the same art without them:
// the spline file at distance d is smaller than a plain file that scores no
// higher. Scores swing by about 2 points between nearby distances (d 0.99
// and 1.0 already), so the plain file is taken at a fixed nearby distance
// where it scores no higher than the spline file. At the slowest tier both
// files keep one loop-filter setting (smoothing, one filter pass, the
// distance's sharpness, the decoder's DC smoothing), so that the comparison
// weighs the splines alone: there the spline files at 1.0 to 1.25 score as
// high as plain files that are larger (1.0: 4338 bytes at 92.33 against
// 4556 at 92.25 for plain 1.15). With the setting searched after the
// quantiser loop, as the tier does, the plain file gains more from the
// search than the spline file (the spline file at 1.0, 3649 bytes at 90.81,
// against plain 1.4, 3407 bytes at 90.79). At the slow tier the spline
// files lie on the plain files' curve in SSIMULACRA2 2.1: at 1.5 (2808
// bytes, 86.10) a plain file of the same score is about 1.6 % smaller (1.8:
// 2850 bytes at 86.88, 1.9: 2724 at 85.76), at 2.0 (2166 bytes, 79.98) about
// 1 % larger (2.2: 2200 at 80.07, 2.3: 2112 at 79.47): a spline's Gaussian
// cross-section is softer than a hard anti-aliased stroke, the residual's
// quantiser leaves most of that difference uncoded, and the plain frame gets
// the loop-filter search, which a frame with splines does not.
TEST(SplineFrame, LineArtIsSmallerWithSplinesAtNoLossOfQuality) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("spline_line_art");
  const uint64_t w = 192, h = 192;
  const std::vector<uint8_t> art = line_art(w, h);
  struct Case {
    SpeedTier tier;
    float distance;        // the spline file's
    float plain_distance;  // the plain file's
  };
  for (const Case& c : {Case{SpeedTier::ExtraSlow, 1.0f, 1.15f}, Case{SpeedTier::ExtraSlow, 1.1f, 1.25f},
                        Case{SpeedTier::ExtraSlow, 1.25f, 1.35f}}) {
    SCOPED_TRACE(std::string(speed_tier_name(c.tier)) + " d=" + std::to_string(c.distance) +
                 " plain d=" + std::to_string(c.plain_distance));
    EncoderOptions plain = spline_options(false, false, c.plain_distance);
    EncoderOptions with = spline_options(true, false, c.distance);
    plain.speed_tier = with.speed_tier = c.tier;
    VardctFrameControls controls;
    VardctLoopFilters filters;
    filters.gaborish = true;
    filters.iterations = 1;
    filters.sharpness = epf_sharpness_for_distance(false, c.distance);
    filters.dc_smoothing = true;
    controls.loop_filters = filters;
    plain.frame_controls = with.frame_controls = &controls;
    const Encoded off = encode_and_score(art, w, h, plain, dir);
    const Encoded on = encode_and_score(art, w, h, with, dir);
    EXPECT_LT(on.bytes.size(), off.bytes.size());
    EXPECT_GE(on.score, off.score);
  }
  remove_test_scratch_dir(dir);
}

// A whole file with splines found in it is the same for one, two and eight
// threads (the one-thread file is decoded and scored).
TEST(SplineFrame, LineArtFileDoesNotDependOnTheThreadCount) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("spline_threads");
  const uint64_t w = 192, h = 192;
  const std::vector<uint8_t> art = line_art(w, h);
  const Encoded one = encode_and_score(art, w, h, spline_options(true, false, 1.5f), dir);
  EXPECT_GT(one.score, 80.0);
  const EncodeResult plain = encode_rgb8(art.data(), art.size(), w, h, spline_options(false, false, 1.5f));
  ASSERT_TRUE(plain.ok());
  EXPECT_NE(one.bytes, plain.bytes());  // the strokes went to splines
  for (const size_t threads : {2u, 8u}) {
    EncoderOptions o = spline_options(true, false, 1.5f);
    o.num_threads = threads;
    const EncodeResult r = encode_rgb8(art.data(), art.size(), w, h, o);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.bytes(), one.bytes) << threads << " threads";
  }
  remove_test_scratch_dir(dir);
}

// Small dark dots of two sizes scattered over slightly graded paper, as
// specks on a scan: positions from a hash, at least 12 pixels apart.
std::vector<uint8_t> dot_pattern(uint64_t w, uint64_t h) {
  struct Dot {
    float x, y, sigma;
  };
  std::vector<Dot> dots;
  for (uint32_t k = 0; dots.size() < 140 && k < 4000; ++k) {
    const float x = 6.0f + static_cast<float>(hash32(2 * k) % (w - 12));
    const float y = 6.0f + static_cast<float>(hash32(2 * k + 1) % (h - 12));
    const bool apart = std::all_of(dots.begin(), dots.end(),
                                   [&](const Dot& d) { return std::hypot(d.x - x, d.y - y) >= 12.0f; });
    if (apart) dots.push_back({x, y, k % 3 == 0 ? 1.6f : 1.0f});
  }
  return srgb8(w, h, [dots](uint64_t x, uint64_t y) {
    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
    float ink = 0.0f;
    for (const Dot& d : dots) {
      const float r2 = (fx - d.x) * (fx - d.x) + (fy - d.y) * (fy - d.y);
      if (r2 < 64.0f) ink = std::max(ink, std::exp(-r2 / (2.0f * d.sigma * d.sigma)));
    }
    const float paper = 0.92f - 0.03f * fy / 192.0f;
    return std::array<float, 3>{paper - 0.8f * ink, paper - 0.75f * ink, paper - 0.5f * ink};
  });
}

// On a dot pattern the file with dots (a dots frame whose patches the frame
// draws) is smaller than the file without them and scores at least as high.
TEST(SplineFrame, DotPatternIsSmallerWithDotsAtNoLossOfQuality) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("spline_dot_pattern");
  const uint64_t w = 192, h = 192;
  const std::vector<uint8_t> dots = dot_pattern(w, h);
  for (const float d : {1.0f, 2.0f}) {
    SCOPED_TRACE("d=" + std::to_string(d));
    const Encoded off = encode_and_score(dots, w, h, spline_options(false, false, d), dir);
    const Encoded on = encode_and_score(dots, w, h, spline_options(false, true, d), dir);
    std::printf("d=%.1f without dots %zu bytes %.2f, with dots %zu bytes %.2f\n", d, off.bytes.size(), off.score,
                on.bytes.size(), on.score);
    EXPECT_LT(on.bytes.size(), off.bytes.size());
    EXPECT_GE(on.score, off.score);
  }
  remove_test_scratch_dir(dir);
}

// Output identical to the search's absence: a photo crop where no stroke
// pays, and line art where the options do not reach.
TEST(SplineFrame, OutputStaysAsItIsWhereNothingPaysOrTheGatesClose) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("spline_gates");
  // A 128 x 128 crop of a photo, through a lossless file of it.
  const fs::path jxl = dir / "photo.jxl", ppm = dir / "photo.ppm";
  const std::string cmd = std::string(TROVEXENC_PATH) + " --lossless --speed=fastest " +
                          quoted(fs::path(TROVEX_TEST_DATA) / "coffee.png") + " " + quoted(jxl) + " > /dev/null 2>&1";
  Pnm photo;
  ASSERT_TRUE(std::system(cmd.c_str()) == 0 && djxl_to_pnm(jxl, ppm, 8) && read_pnm(ppm, photo));
  const uint64_t w = 128, h = 128;
  std::vector<uint8_t> crop(w * h * 3);
  for (uint64_t y = 0; y < h; ++y) {
    std::copy_n(&photo.samples[((y + 200) * photo.width + 300) * 3], w * 3, &crop[y * w * 3]);
  }
  const auto bytes = [&](const EncoderOptions& o) {
    EncodeResult r = encode_rgb8(crop.data(), crop.size(), w, h, o);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.bytes() : std::vector<uint8_t>{};
  };
  const std::vector<uint8_t> off = bytes(spline_options(false, false, 1.0f));
  EXPECT_EQ(bytes(spline_options(true, true, 1.0f)), off);
  // Line art too stays as it is where the options do not reach: below the
  // slow tiers, or with a faster decoding speed.
  const std::vector<uint8_t> art = line_art(192, 192);
  const auto art_bytes = [&](EncoderOptions o) {
    EncodeResult r = encode_rgb8(art.data(), art.size(), 192, 192, o);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.bytes() : std::vector<uint8_t>{};
  };
  for (const bool fast_decoding : {false, true}) {
    EncoderOptions on = spline_options(true, true, 1.0f), plain = spline_options(false, false, 1.0f);
    if (fast_decoding) {
      on.decoding_speed = plain.decoding_speed = DecodingSpeed::Fast;
    } else {
      on.speed_tier = plain.speed_tier = SpeedTier::MediumSlow;
    }
    EXPECT_EQ(art_bytes(on), art_bytes(plain)) << (fast_decoding ? "fast decoding" : "MediumSlow");
  }
  remove_test_scratch_dir(dir);
}

// The test hook: fixed splines reach the frame through the library's entry
// (one-point records never reach the splines section). The frame codes the
// flat picture minus the strokes, and a decoder that draws them back shows
// the flat picture again.
TEST(SplineFrame, HookedSplinesReachTheFile) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("spline_hook");
  const uint64_t w = 128, h = 96;
  const std::vector<uint8_t> flat = srgb8(w, h, [](uint64_t, uint64_t) { return std::array<float, 3>{0.8f, 0.8f, 0.8f}; });
  EncoderOptions o = encoder_options_default();
  o.speed_tier = SpeedTier::Fast;
  const EncodeResult plain = encode_rgb8(flat.data(), flat.size(), w, h, o);
  ASSERT_TRUE(plain.ok());
  SplineSet set = known_strokes();
  set.splines.push_back(test_tools::spline_dot(30, 30, 6, 20));
  VardctFrameControls controls;
  controls.splines = set;
  EncoderOptions hooked_options = o;
  hooked_options.frame_controls = &controls;
  const EncodeResult hooked = encode_rgb8(flat.data(), flat.size(), w, h, hooked_options);
  ASSERT_TRUE(hooked.ok());
  // The strokes cost the residual far more than the flat picture did.
  EXPECT_GT(hooked.bytes().size(), plain.bytes().size() + 200);
  const fs::path jxl = dir / "h.jxl", ppm = dir / "h.ppm";
  write_file(jxl, hooked.bytes());
  Pnm decoded;
  ASSERT_TRUE(djxl_to_pnm(jxl, ppm, 8) && read_pnm(ppm, decoded));
  ASSERT_EQ(decoded.samples.size(), flat.size());
  // The strokes alone: what the picture shows where the decoder does not
  // draw them back.
  Image3 strokes = image3_new(w, h);
  draw_splines(kernels(), known_strokes().splines, strokes, 1.0f);
  uint64_t stroke_pixels = 0, off = 0;
  double total = 0;
  for (uint64_t i = 0; i < w * h; ++i) {
    if (std::fabs(strokes.plane(1).f32()[i]) > 0.02f) ++stroke_pixels;
    for (int c = 0; c < 3; ++c) {
      const int d = std::abs(int(decoded.samples[i * 3 + c]) - int(flat[i * 3 + c]));
      total += d;
      if (d > 12) ++off;
    }
  }
  EXPECT_GT(stroke_pixels, 1000u);
  // Only the coding error of the residual remains: most stroke samples come
  // back within a few levels of the flat grey.
  EXPECT_LT(off * 4, stroke_pixels * 3);
  EXPECT_LT(total / static_cast<double>(flat.size()), 2.5);
  remove_test_scratch_dir(dir);
}

}  // namespace
}  // namespace trovex
