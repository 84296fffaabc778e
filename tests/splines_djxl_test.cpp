// Splines drawn by a real decoder: a lossless frame of a flat image carries
// a splines section (through the frame kind's test hook), djxl decodes it,
// and its pixels must equal the image plus the encoder's own rendering of
// the same splines.
//
// Colour: a frame that is not XYB-coded gets its splines added to its own
// samples, channel for channel: the X series draws into red, Y into green
// and B into blue (B already carries its Y share from the fixed colour
// correlation). The image is declared as 32-bit floats so that djxl writes
// float output, and its samples are the floats' bit patterns.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "spline_test_support.h"
#include "bit_writer.h"
#include "external_tools.h"
#include "frame/modular.h"
#include "image.h"
#include "image_header.h"
#include "input_preparation.h"
#include "kernels.h"
#include "lossless/encoder.h"
#include "splines/lines.h"
#include "splines/render.h"
#include "splines/select.h"
#include "splines/splines.h"
#include "splines/writer.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {
using namespace test_tools;
namespace fs = std::filesystem;


// A codestream of one lossless frame of a flat w x h image of `rgb` (exact
// floats) that carries `set` as its splines.
std::vector<uint8_t> flat_image_with_splines(uint64_t w, uint64_t h, const std::array<float, 3>& rgb,
                                             const SplineSet& set) {
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  BitWriter out = BitWriter::codestream();
  write_size_header(w, h, out);
  ColorEncoding ce;
  ce.transfer = 8;  // linear: the float output is the frame's samples
  const OpsinMatrices opsin = opsin_matrices_default();
  ImageMetadataInput in;
  in.color_encoding = &ce;
  in.opsin = &opsin;
  in.lossless = true;
  in.bit_depth_index = 5;  // 32-bit floats
  write_image_metadata(in, scratch.get(), out);

  Image3 planes = image3_new(w, h);
  for (int c = 0; c < 3; ++c) {
    int32_t bits;
    std::memcpy(&bits, &rgb[c], 4);
    for (int32_t& v : planes.plane(c).i32_span()) v = bits;
  }
  ycocg_r_forward(planes);
  BitWriter section;
  write_splines_section(set, *scratch, section);
  ModularFrameKind kind = ModularFrameKind::plain();
  kind.splines = &section;
  ThreadPool pool = thread_pool_new(1);
  ModularFrameTestHooks hooks;
  hooks.forced_predictor = 0;
  hooks.skip_learned_trees = true;
  encode_modular_frame_with_hooks(planes, nullptr, 8, false, 3, SpeedTier::Fast, DecodingSpeed::Slow, 1, false, pool,
                                  *scratch, kind, false, false, out, hooks);
  thread_pool_drop(pool);
  out.zero_pad_to_byte();
  return out.take_bytes();
}

// The splines that detection and selection keep for a frame drawn from two
// strokes: fitted records with many coefficients.
std::vector<QuantizedSpline> detected_splines() {
  const uint64_t w = 128, h = 96;
  Image3 frame = image3_new(w, h);
  for (uint64_t i = 0; i < w * h; ++i) {
    frame.plane(0).f32()[i] = 0.002f * ((i * 7) % 11);
    frame.plane(1).f32()[i] = 0.4f + 0.004f * ((i * 13) % 9);
    frame.plane(2).f32()[i] = 0.35f;
  }
  QuantizedSpline a = test_tools::spline_curve({{12, 30}, {50, 52}, {100, 26}, {116, 40}}, 20, 60, -30, 5);
  QuantizedSpline b = test_tools::spline_curve({{20, 85}, {64, 70}, {110, 84}}, 0, -40, 0, 7);
  for (const QuantizedSpline& s : {a, b}) render_region_segments(render_spline(kernels(), s, w, h), frame, 1.0f);
  SplinePricingContext pricing = spline_pricing_context_new(std::vector<float>(192, 1.0f), 2, 1.0f);
  pricing.estimate = [](const float* c, const float*, float, float, float scale, float factor, float, uint32_t) {
    BlockRateEstimate e;
    for (int k = 1; k < 64; ++k) {
      e.distortion += 400.0f * c[k] * c[k];
      e.bits += std::fabs(c[k]) * 4.0f * scale * factor;
    }
    return e;
  };
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  const std::vector<float> field(16 * 12, 1.0f);
  SplineDetectionInputs in;
  in.workers = {nullptr, 1, scratch.get()};
  in.kernels = &kernels();
  in.pricing = &pricing;
  in.block_field = field;
  const std::optional<SplineSet> set = detect_and_select_splines(in, frame);
  return set.has_value() ? set->splines : std::vector<QuantizedSpline>{};
}

struct DjxlCase {
  const char* name;
  uint64_t w, h;
  std::vector<QuantizedSpline> splines;
};

std::vector<DjxlCase> djxl_cases() {
  std::vector<DjxlCase> cases;
  cases.push_back({"straight", 40, 24, {test_tools::spline_curve({{4, 12}, {34, 12}}, 0, 8, 0, 9)}});
  cases.push_back({"curved", 48, 48, {test_tools::spline_curve({{5, 40}, {15, 8}, {30, 30}, {42, 6}}, 0, 6, 0, 7)}});
  {
    std::vector<SplinePoint> pts;
    for (int i = 0; i < 14; ++i) pts.push_back({6 + 5 * i, 30 + static_cast<int32_t>(12 * std::sin(i * 0.9))});
    cases.push_back({"many points", 80, 60, {test_tools::spline_curve(pts, 0, -5, 0, 6)}});
  }
  {
    QuantizedSpline s = test_tools::spline_curve({{6, 6}, {40, 30}}, 60, 4, -3, 8);
    for (int i = 1; i < 32; i += 3) {
      s.color_dct[0][i] = (i % 2 ? 17 : -11);
      s.color_dct[2][i] = (i % 2 ? -2 : 3);
    }
    cases.push_back({"colour", 48, 36, {s}});
  }
  {
    QuantizedSpline s = test_tools::spline_curve({{4, 20}, {60, 20}}, 0, 7, 0, 10);
    s.sigma_dct[1] = 5;
    s.sigma_dct[2] = -3;
    s.sigma_dct[5] = 2;
    s.color_dct[1][1] = 3;
    cases.push_back({"varying sigma", 64, 40, {s}});
  }
  cases.push_back({"near the edge", 32, 32, {test_tools::spline_curve({{0, 1}, {31, 2}, {30, 31}}, 0, 6, 0, 8)}});
  cases.push_back({"crossing group lines", 300, 280,
                   {test_tools::spline_curve({{250, 10}, {262, 140}, {240, 270}}, 0, 5, 0, 7),
                    test_tools::spline_curve({{5, 258}, {150, 250}, {295, 262}}, -20, -6, 2, 9), test_tools::spline_curve({{120, 120}, {140, 140}}, 0, 9, 0, 5)}});
  {
    // As many control points as a 64 x 64 frame takes: 1024 short splines.
    std::vector<QuantizedSpline> many;
    for (int32_t i = 0; i < 1024; ++i) many.push_back(test_tools::spline_curve({{i % 50, 1}, {i % 50 + 1, 2}}, 0, 1, 0, 1));
    cases.push_back({"at the control-point budget", 64, 64, many});
  }
  {
    const std::vector<QuantizedSpline> found = detected_splines();
    EXPECT_GE(found.size(), 2u);
    cases.push_back({"detected", 128, 96, found});
  }
  return cases;
}

TEST(SplinesDjxl, DecodedPixelsAreTheImagePlusOurRendering) {
  if (!have_djxl()) GTEST_SKIP() << "djxl is not installed";
  const ScratchDir dir("splines_djxl");
  const std::array<float, 3> base = {0.0f, 0.0f, 0.0f};
  for (const DjxlCase& c : djxl_cases()) {
    SCOPED_TRACE(c.name);
    SplineSet set;
    set.splines = c.splines;
    const fs::path jxl = dir / "s.jxl", pfm = dir / "s.pfm";
    write_file(jxl, flat_image_with_splines(c.w, c.h, base, set));
    ASSERT_EQ(std::system(("djxl " + quoted(jxl) + " " + quoted(pfm) + " --num_threads=1 > /dev/null 2>&1").c_str()),
              0);
    uint64_t w = 0, h = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(read_pfm(pfm, w, h, rgb));
    ASSERT_EQ(w, c.w);
    ASSERT_EQ(h, c.h);

    Image3 mine = image3_new(c.w, c.h);
    for (const QuantizedSpline& s : c.splines) {
      render_region_segments(render_spline(kernels(), s, c.w, c.h), mine, 1.0f);
    }
    double worst = 0, peak = 0;
    for (uint64_t i = 0; i < w * h; ++i) {
      for (int k = 0; k < 3; ++k) {
        const float drawn = mine.plane(k).f32()[i];
        peak = std::max(peak, static_cast<double>(std::fabs(drawn)));
        worst = std::max(worst, static_cast<double>(std::fabs(base[k] + drawn - rgb[i * 3 + k])));
      }
    }
    EXPECT_GT(peak, 0.05);  // something visible was drawn
    // The decoder draws what the encoder draws, to float rounding.
    EXPECT_LT(worst, 2e-6);
  }
}

}  // namespace
}  // namespace trovex
