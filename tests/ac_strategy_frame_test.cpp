// The block-shape search feeding the lossy frame: the chosen map and
// quantiser bytes of a photo go through the frame's plan, djxl decodes the
// frame, and the decoder's picture is the encoder's reconstruction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "ac_strategy/selection.h"
#include "bit_writer.h"
#include "color.h"
#include "encode_record.h"
#include "external_tools.h"
#include "vardct_test_support.h"
#include "frame/frame_params.h"
#include "frame/vardct.h"
#include "image.h"
#include "image_header.h"
#include "lossy_settings.h"
#include "quant_weights_frame.h"
#include "ssimulacra2.h"
#include "worker_scratch.h"
#include "xyb.h"

namespace trovex {
namespace {
using namespace test_tools;
namespace fs = std::filesystem;

// A test image as linear RGB planes, read through a lossless file of our
// own that djxl decodes.
struct LinearPicture {
  uint64_t w = 0, h = 0;
  std::array<std::vector<float>, 3> rgb;
};

bool load_linear(const char* name, const fs::path& dir, LinearPicture& out) {
  const fs::path jxl = dir / "src.jxl";
  const std::string cmd = std::string(TROVEXENC_PATH) + " --lossless --speed=fastest " +
                          quoted(fs::path(TROVEX_TEST_DATA) / name) + " " + quoted(jxl) + " > /dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return false;
  // Colour pictures come back as PPM, grey ones as PGM.
  Pnm pnm;
  if (!(djxl_to_pnm(jxl, dir / "src.ppm", 8) && read_pnm(dir / "src.ppm", pnm) && pnm.channels == 3) &&
      !(djxl_to_pnm(jxl, dir / "src.pgm", 8) && read_pnm(dir / "src.pgm", pnm) && pnm.channels == 1)) {
    return false;
  }
  out.w = pnm.width;
  out.h = pnm.height;
  for (auto& p : out.rgb) p.resize(out.w * out.h);
  for (uint64_t i = 0; i < out.w * out.h; ++i) {
    for (uint32_t c = 0; c < 3; ++c) {
      out.rgb[c][i] = transfer_srgb(pnm.samples[i * pnm.channels + (pnm.channels == 3 ? c : 0)] / 255.0f);
    }
  }
  return true;
}

XybPlanes xyb_of(const LinearPicture& p) {
  XybPlanes x;
  x.width = p.w;
  x.height = p.h;
  for (auto& pl : x.planes) pl.resize(p.w * p.h);
  xyb_opsin_rows(choose_xyb_kernel(), default_opsin_matrices().forward.data(), p.rgb[0], p.rgb[1], p.rgb[2],
                 x.planes[0], x.planes[1], x.planes[2], p.w);
  return x;
}

// The plan the search chooses for the frame at distance d and tier.
VardctFramePlan chosen_plan(const XybPlanes& xyb, float d, SpeedTier tier) {
  EncoderOptions o = encoder_options_default();
  o.speed_tier = tier;
  o.num_threads = 2;
  std::unique_ptr<LossySettings> settings = build_lossy_settings(o, xyb.width * xyb.height, d);
  const FrameParams params = frame_params_from_distance(d);
  const Image3 img = image_of(xyb);
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  SelectionRequest req;
  req.settings = settings.get();
  req.image = &img;
  req.level = params.x_qm_scale;
  req.distance = d;
  req.quant_scale = params.scale;
  req.threads = 2;
  QuantField field((xyb.width + 7) / 8, (xyb.height + 7) / 8, uniform_quant_byte(params));
  VardctFramePlan plan;
  plan.strategy = select_frame_strategies(req, *scratch, field);
  plan.quant_field = field.data;
  return plan;
}

// One frame; `report`, when given, receives the frame's report.
std::vector<uint8_t> codestream_of(const XybPlanes& xyb, float d, const VardctFramePlan* plan, XybPlanes* recon,
                                   SpeedTier tier = SpeedTier::Fast, VardctFrameReport* report = nullptr) {
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  BitWriter w = test_tools::float_xyb_codestream_head(xyb.width, xyb.height, *scratch);
  const PlanWithRecord framed = plan_with_record(plan, tier, xyb, d);
  const auto err = encode_vardct_frame(xyb, nullptr, d, *scratch, w, recon, &framed.plan, {}, tier, nullptr, true,
                                       false, nullptr, nullptr, nullptr, nullptr, report);
  EXPECT_FALSE(err.has_value());
  return w.take_bytes();
}

std::map<uint8_t, uint64_t> code_histogram(const AcStrategyMap& map) {
  std::map<uint8_t, uint64_t> h;
  for (uint64_t by = 0; by < map.ysize; ++by) {
    for (uint64_t bx = 0; bx < map.xsize; ++bx) {
      if (map.is_first(bx, by)) ++h[map.code_at(bx, by)];
    }
  }
  return h;
}

// The frame's own search (no plan): a photo's map mixes the shapes at every
// searching tier, the frame draws them and djxl decodes what the encoder
// reconstructs; below the searching tiers every block stays an 8x8 DCT.
TEST(StrategyFrame, APhotosChosenShapesDecodeAsReconstructed) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("acs_frame");
  LinearPicture pic;
  ASSERT_TRUE(load_linear("coffee.png", dir, pic));
  const XybPlanes xyb = xyb_of(pic);
  {
    VardctFrameReport report;
    codestream_of(xyb, 1.0f, nullptr, nullptr, SpeedTier::UltraFast, &report);
    EXPECT_TRUE(report.chosen_layout.data.empty()) << "ultrafast searched";
  }
  const std::pair<SpeedTier, float> runs[] = {{SpeedTier::Fast, 1.0f},
                                              {SpeedTier::Fast, 2.0f},
                                              {SpeedTier::Medium, 1.0f},
                                              {SpeedTier::MediumSlow, 3.0f}};
  for (const auto& [tier, d] : runs) {
    SCOPED_TRACE("tier " + std::to_string(int(tier)) + " d=" + std::to_string(d));
    XybPlanes recon;
    VardctFrameReport report;
    const std::vector<uint8_t> bytes = codestream_of(xyb, d, nullptr, &recon, tier, &report);
    const AcStrategyMap& chosen = report.chosen_layout;
    ASSERT_EQ(chosen.xsize, (pic.w + 7) / 8);
    ASSERT_EQ(chosen.ysize, (pic.h + 7) / 8);
    EXPECT_EQ(strategy_tiling_problem(chosen), "");
    const std::map<uint8_t, uint64_t> hist = code_histogram(chosen);
    // 8x8, the pairs, 16x16 and 32x32 all chosen somewhere on a photo.
    EXPECT_GE(hist.size(), 4u);
    for (uint8_t code : {0, 1, 2, 3, 4}) EXPECT_GT(hist.count(code) ? hist.at(code) : 0, 0u) << int(code);
    uint64_t w = 0, h = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(djxl_float_rgb(dir, bytes, w, h, rgb));
    ASSERT_EQ(w, pic.w);
    ASSERT_EQ(h, pic.h);
    const double worst = worst_reconstruction_difference(recon, rgb);
    EXPECT_LT(worst, 1e-4);
  }
  remove_test_scratch_dir(dir);
}

// A 600x400 photo is one band of the search, whose pieces (leaf-first
// strips, layout regions, checked rows, quantiser candidates) share the
// worker pool: the command line writes one file at 1, 2 and 4 threads, and
// djxl decodes it.
TEST(StrategyFrame, APhotoGivesOneFileAtAnyThreadCount) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("acs_threads");
  for (const char* distance : {"1", "2"}) {
    SCOPED_TRACE(std::string("d=") + distance);
    std::vector<uint8_t> first;
    for (const char* threads : {"1", "2", "4"}) {
      const fs::path out = dir / (std::string("t") + threads + ".jxl");
      const std::string cmd = std::string(TROVEXENC_PATH) + " --speed=fast --distance=" + distance +
                              " --num_threads=" + threads + " " + quoted(fs::path(TROVEX_TEST_DATA) / "coffee.png") +
                              " " + quoted(out) + " > /dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << threads << " threads";
      const std::vector<uint8_t> bytes = read_file(out);
      if (first.empty()) {
        first = bytes;
        Pnm decoded;
        ASSERT_TRUE(djxl_to_pnm(out, dir / "t.ppm", 8) && read_pnm(dir / "t.ppm", decoded));
        EXPECT_EQ(decoded.width, 600u);
        EXPECT_EQ(decoded.height, 400u);
      } else {
        EXPECT_EQ(bytes, first) << threads << " threads";
      }
    }
  }
  remove_test_scratch_dir(dir);
}

// Generated pictures of awkward sizes (one pixel, partial blocks, partial
// groups, two DC groups across): the frame's own choice always decodes to
// the encoder's reconstruction.
TEST(StrategyFrame, OddSizesDecodeAsReconstructed) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("acs_sizes");
  const std::pair<uint64_t, uint64_t> sizes[] = {{1, 1}, {9, 7}, {257, 263}, {2100, 300}};
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    LinearPicture pic;
    pic.w = w;
    pic.h = h;
    for (auto& p : pic.rgb) p.resize(w * h);
    for (uint64_t y = 0; y < h; ++y) {
      for (uint64_t x = 0; x < w; ++x) {
        // Smooth shading with a few sharp bars and a noisy corner.
        const uint32_t n = hash32(static_cast<uint32_t>(y * 4099 + x));
        const float bar = ((x / 37) % 5 == 0) ? 0.4f : 0.0f;
        const float noise = (x < w / 3 && y < h / 3) ? 0.2f * ((n & 255) / 255.0f) : 0.0f;
        pic.rgb[0][y * w + x] = 0.2f + 0.3f * std::sin(x * 0.01f) + bar + noise;
        pic.rgb[1][y * w + x] = 0.3f + 0.2f * std::cos(y * 0.02f) + noise;
        pic.rgb[2][y * w + x] = 0.4f + 0.1f * std::sin((x + y) * 0.015f) + bar;
      }
    }
    const XybPlanes xyb = xyb_of(pic);
    for (SpeedTier tier : {SpeedTier::Fast, SpeedTier::Slow}) {
      SCOPED_TRACE(speed_tier_name(tier));
      XybPlanes recon;
      VardctFrameReport report;
      const std::vector<uint8_t> bytes = codestream_of(xyb, 2.0f, nullptr, &recon, tier, &report);
      EXPECT_EQ(strategy_tiling_problem(report.chosen_layout), "");
      uint64_t dw = 0, dh = 0;
      std::vector<float> rgb;
      ASSERT_TRUE(djxl_float_rgb(dir, bytes, dw, dh, rgb));
      ASSERT_EQ(dw, w);
      ASSERT_EQ(dh, h);
      const double worst = worst_reconstruction_difference(recon, rgb);
      EXPECT_LT(worst, 1e-4);
    }
  }
  remove_test_scratch_dir(dir);
}

// Saturated red and blue stripes across a diagonal with a little texture;
// `grey` keeps the same luminance without colour.
LinearPicture colour_edge_picture(uint64_t w, uint64_t h, bool grey) {
  LinearPicture pic;
  pic.w = w;
  pic.h = h;
  for (auto& p : pic.rgb) p.resize(w * h);
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      const size_t i = y * w + x;
      const bool red = (x + 2 * y) % 40 < 20;
      const float t = 0.03f * ((hash32(static_cast<uint32_t>(i)) & 255) / 255.0f);
      const float r = (red ? 0.8f : 0.04f) + t, g = 0.05f + t, b = (red ? 0.03f : 0.9f) + t;
      const float luma = 0.2627f * r + 0.678f * g + 0.0593f * b;
      pic.rgb[0][i] = grey ? luma : r;
      pic.rgb[1][i] = grey ? luma : g;
      pic.rgb[2][i] = grey ? luma : b;
    }
  }
  return pic;
}

// The plan's alternate-set switch reaches the frame's own search: on
// saturated colour edges the chosen layout follows it; the same picture in
// grey has no colour to lose and comes out byte for byte the same. Every
// frame decodes to the encoder's reconstruction.
TEST(StrategyFrame, AlternateSetSwitchPricesColourEdges) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("acs_colour_edges");
  for (const bool grey : {false, true}) {
    SCOPED_TRACE(grey ? "grey" : "colour");
    const XybPlanes xyb = xyb_of(colour_edge_picture(96, 96, grey));
    std::array<std::vector<uint8_t>, 2> bytes;
    std::array<AcStrategyMap, 2> maps;
    for (const bool alternate : {false, true}) {
      SCOPED_TRACE(alternate ? "switch on" : "switch off");
      VardctFramePlan plan;
      plan.matrices = &xyb_frame_matrix_set(SpeedTier::Slow, 1.0f, MatrixSetSwitches{false, false, true, false});
      plan.alternate_matrices = alternate;
      XybPlanes recon;
      VardctFrameReport report;
      bytes[alternate] = codestream_of(xyb, 1.0f, &plan, &recon, SpeedTier::Slow, &report);
      maps[alternate] = report.chosen_layout;
      ASSERT_EQ(strategy_tiling_problem(maps[alternate]), "");
      uint64_t w = 0, h = 0;
      std::vector<float> rgb;
      ASSERT_TRUE(djxl_float_rgb(dir, bytes[alternate], w, h, rgb));
      ASSERT_EQ(w, 96u);
      ASSERT_EQ(h, 96u);
      EXPECT_LT(worst_reconstruction_difference(recon, rgb), 1e-4);
    }
    if (grey) {
      EXPECT_EQ(maps[0].data, maps[1].data);
      EXPECT_EQ(bytes[0], bytes[1]);
    } else {
      EXPECT_NE(maps[0].data, maps[1].data);
    }
  }
  remove_test_scratch_dir(dir);
}

// The quantiser byte choice tries one step finer only under the alternate
// set: without it no transform ends finer than its blocks' bytes, with it
// the saturated edges take finer bytes somewhere.
TEST(StrategyFrame, AlternateSetLetsTheByteChoiceGoFiner) {
  const Image3 image = image_of(xyb_of(colour_edge_picture(96, 96, false)));
  const QuantMatrixSet& set = xyb_frame_matrix_set(SpeedTier::Fast, 2.0f, MatrixSetSwitches{false, false, true, false});
  const FrameParams params = frame_params_from_distance(2.0f);
  auto scratch = make_worker_scratch();
  const std::unique_ptr<LossySettings> record = encode_record(SpeedTier::Fast, 96 * 96, 2.0f);
  for (const bool alternate : {false, true}) {
    SCOPED_TRACE(alternate ? "switch on" : "switch off");
    AcStrategyMap map(12, 12);
    std::vector<uint8_t> bytes(12 * 12, 5);
    choose_frame_layout(*record, image, SpeedTier::Fast, 2.0f, params.x_qm_scale, params.scale, *scratch, map, bytes,
                        &set, nullptr, 2, alternate);
    EXPECT_EQ(strategy_tiling_problem(map), "");
    const uint8_t finest = *std::max_element(bytes.begin(), bytes.end());
    if (alternate) {
      EXPECT_EQ(finest, 6);
    } else {
      EXPECT_LE(finest, 5);
    }
  }
}

// XYB planes whose X is exactly `x_share` times Y and whose B equals Y:
// smooth on the left, busy on the right, so the block shapes depend on
// what the chroma costs.
XybPlanes luma_led_planes(uint64_t w, uint64_t h, float x_share) {
  XybPlanes p;
  p.width = w;
  p.height = h;
  for (auto& pl : p.planes) pl.resize(w * h);
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      const size_t i = y * w + x;
      const float busy = x >= w / 2 ? 0.25f * ((hash32(static_cast<uint32_t>(i)) & 255) / 255.0f) : 0.0f;
      const float luma = 0.3f + 0.2f * std::sin(0.09f * static_cast<float>(x + 2 * y)) + busy;
      p.planes[0][i] = x_share * luma;
      p.planes[1][i] = luma;
      p.planes[2][i] = luma;
    }
  }
  return p;
}

// The search prices each candidate's chroma after the luma of its 64-pixel
// tile has been taken out with the tile's factors: with X half of Y and a
// tile factor of 42 / 84 the shapes are those of the same luma without X,
// while pricing the raw X chooses others. (At distance 2 no pass measures
// a reconstruction, where X would carry half the luma's error.)
TEST(StrategyFrame, LayoutPricesChromaAfterTheTileFactors) {
  const FrameParams params = frame_params_from_distance(2.0f);
  auto scratch = make_worker_scratch();
  const std::unique_ptr<LossySettings> record = encode_record(SpeedTier::Fast, 128 * 64, 2.0f);
  const auto layout = [&](const XybPlanes& planes, const std::vector<CflMaps>* cfl) {
    AcStrategyMap map(planes.width / 8, planes.height / 8);
    std::vector<uint8_t> bytes(map.xsize * map.ysize, uniform_quant_byte(params));
    choose_frame_layout(*record, image_of(planes), SpeedTier::Fast, 2.0f, params.x_qm_scale, params.scale, *scratch,
                        map, bytes, nullptr, nullptr, 2, false, nullptr, cfl);
    EXPECT_EQ(strategy_tiling_problem(map), "");
    return map;
  };
  std::vector<CflMaps> half(1, new_cfl_maps(16, 8));
  std::fill(half[0].ytox.data.begin(), half[0].ytox.data.end(), int8_t{42});
  ASSERT_EQ(cfl_factors_at_block(CflParams{}, half[0], 0, 0).fx, 0.5f);
  const AcStrategyMap priced = layout(luma_led_planes(128, 64, 0.5f), &half);
  EXPECT_EQ(priced.data, layout(luma_led_planes(128, 64, 0.0f), nullptr).data);
  EXPECT_NE(priced.data, layout(luma_led_planes(128, 64, 0.5f), nullptr).data);
}

// The frame hands its first chroma-from-luma tiles (taken before any
// transform is chosen) to its own search: a picture whose X follows its
// luma gets the shapes of the same luma without X, and the file decodes to
// the encoder's reconstruction.
TEST(StrategyFrame, FrameSearchesWithItsFirstCflTiles) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("acs_first_cfl");
  std::array<AcStrategyMap, 2> maps;
  for (const float share : {0.0f, 0.5f}) {
    SCOPED_TRACE(share);
    XybPlanes recon;
    VardctFrameReport report;
    const std::vector<uint8_t> bytes =
        codestream_of(luma_led_planes(128, 64, share), 2.0f, nullptr, &recon, SpeedTier::Fast, &report);
    maps[share > 0.0f] = report.chosen_layout;
    uint64_t w = 0, h = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(djxl_float_rgb(dir, bytes, w, h, rgb));
    EXPECT_LT(worst_reconstruction_difference(recon, rgb), 1e-4);
  }
  EXPECT_EQ(maps[0].data, maps[1].data);
  remove_test_scratch_dir(dir);
}

// Figures for the record, not a check: bits per pixel and SSIMULACRA2 of the
// chosen shapes against every block an 8x8 DCT. Run with
// --gtest_also_run_disabled_tests.
TEST(StrategyFrame, DISABLED_BitsAndScoreAgainstAll8x8) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("acs_figures");
  for (const char* name : {"coffee.png", "chelsea.png", "camera.png"}) {
    LinearPicture pic;
    ASSERT_TRUE(load_linear(name, dir, pic));
    const XybPlanes xyb = xyb_of(pic);
    const Ssimulacra2View src{{pic.rgb[0].data(), pic.rgb[1].data(), pic.rgb[2].data()}, pic.w, pic.h, pic.w};
    for (const auto& [tier, d] : {std::make_pair(SpeedTier::Fast, 1.0f), std::make_pair(SpeedTier::Fast, 2.0f),
                                  std::make_pair(SpeedTier::MediumSlow, 1.0f),
                                  std::make_pair(SpeedTier::MediumSlow, 2.0f)}) {
      const VardctFramePlan plan = chosen_plan(xyb, d, tier);
      // The same quantiser bytes with every block an 8x8 DCT.
      VardctFramePlan all8;
      all8.strategy = AcStrategyMap(plan.strategy.xsize, plan.strategy.ysize);
      all8.quant_field.assign(plan.quant_field.size(), uniform_quant_byte(frame_params_from_distance(d)));
      for (const VardctFramePlan* p : {static_cast<const VardctFramePlan*>(&all8), &plan}) {
        const std::vector<uint8_t> bytes = codestream_of(xyb, d, p, nullptr);
        uint64_t w = 0, h = 0;
        std::vector<float> rgb;
        ASSERT_TRUE(djxl_float_rgb(dir, bytes, w, h, rgb));
        std::array<std::vector<float>, 3> planes;
        for (int c = 0; c < 3; ++c) {
          planes[c].resize(w * h);
          for (uint64_t i = 0; i < w * h; ++i) planes[c][i] = rgb[i * 3 + c];
        }
        const Ssimulacra2View dec{{planes[0].data(), planes[1].data(), planes[2].data()}, w, h, w};
        const std::optional<double> score = ssimulacra2_score(src, dec, 1);
        std::printf("%-12s tier %d d=%.0f %-8s %8zu bytes %.4f bpp ssimulacra2 %.3f\n", name, int(tier), d,
                    p == &plan ? "chosen" : "all-8x8",
                    bytes.size(), 8.0 * bytes.size() / double(w * h), score.value_or(-1.0));
      }
    }
  }
  remove_test_scratch_dir(dir);
}

}  // namespace
}  // namespace trovex
