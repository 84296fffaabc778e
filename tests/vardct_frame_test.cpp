// The lossy frame on its own: quantiser tables, transforms, and whole
// codestreams around one VarDCT frame decoded by djxl, compared with the
// encoder's own reconstruction.
#include <gtest/gtest.h>

#include <limits>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "bit_writer.h"
#include "check.h"
#include "color.h"
#include "dct.h"
#include "encode_record.h"
#include "external_tools.h"
#include "vardct_test_support.h"
#include "frame/dc_smoothing.h"
#include "frame/extra_channels.h"
#include "frame/frame_params.h"
#include "frame/vardct.h"
#include "image_header.h"
#include "image.h"
#include "kernel_test_support.h"
#include "kernels.h"
#include "lossy_settings.h"
#include "patches.h"
#include "quant_weights_frame.h"
#include "thread_pool.h"
#include "worker_scratch.h"
#include "xyb.h"

namespace trovex {
namespace {

using namespace test_tools;
namespace fs = std::filesystem;

// The frame takes its 8x8 DCT from the transform module: both kernel forms
// must give the layout the weights and the natural order are defined on,
// C(kx, ky) at 8 kx + ky (kx horizontal), with C(0, 0) the block mean, and
// the module's inverse must undo them.
TEST(VardctTransform, TheModulesDct8HasTheFramesLayoutAndScale) {
  float px[64];
  for (int i = 0; i < 64; ++i) px[i] = static_cast<float>(hash32(i) % 1000) / 1000.0f;
  std::array<double, 64> want{};
  for (int kx = 0; kx < 8; ++kx) {
    for (int ky = 0; ky < 8; ++ky) {
      double sum = 0;
      for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
          sum += px[8 * y + x] * std::cos((2 * x + 1) * kx * M_PI / 16) * std::cos((2 * y + 1) * ky * M_PI / 16);
        }
      }
      want[8 * kx + ky] = sum / 64 * (kx == 0 ? 1 : std::sqrt(2.0)) * (ky == 0 ? 1 : std::sqrt(2.0));
    }
  }
  for (const KernelTable* table : {&kernels(), &baseline_kernel_table()}) {
    const TransformKernelRefs refs = transform_kernel_refs(*table);
    const BlockView view{px, 64, 8};
    float c[64], back[64];
    forward_kernel(refs, static_cast<uint8_t>(StrategyCode::Dct8x8))(&view, c);
    for (int i = 0; i < 64; ++i) EXPECT_NEAR(c[i], want[i], 2e-6) << i;
    inverse_dct_for_strategy(&refs.inverse, static_cast<uint8_t>(StrategyCode::Dct8x8), c, 64, back, 64);
    for (int i = 0; i < 64; ++i) EXPECT_NEAR(back[i], px[i], 1e-5) << i;
  }
}

TEST(VardctFrame, ANonFiniteDcIsAnErrorWithNothingWritten) {
  XybPlanes xyb;
  xyb.width = 8;
  xyb.height = 8;
  for (auto& p : xyb.planes) p.assign(64, 0.0f);
  xyb.planes[1][0] = std::numeric_limits<float>::infinity();
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  BitWriter w;
  const PlanWithRecord framed = plan_with_record(nullptr, SpeedTier::Fast, xyb, 1.0f);
  const auto err = encode_vardct_frame(xyb, nullptr, 1.0f, *scratch, w, nullptr, &framed.plan);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(w.total, 0u);
}

// A codestream of linear-sRGB XYB with one VarDCT frame (coded with
// `controls` when given).
std::vector<uint8_t> codestream_of(const XybPlanes& xyb, float distance, XybPlanes* recon,
                                   const VardctFramePlan* plan = nullptr,
                                   std::span<const uint32_t> pass_shifts = {}, SpeedTier tier = SpeedTier::Fast,
                                   bool lf_frame = false, const VardctFrameControls* controls = nullptr) {
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  BitWriter w = test_tools::float_xyb_codestream_head(xyb.width, xyb.height, *scratch);
  const PlanWithRecord framed = plan_with_record(plan, tier, xyb, distance);
  const auto err = encode_vardct_frame(xyb, nullptr, distance, *scratch, w, recon, &framed.plan, pass_shifts, tier,
                                       nullptr, true, lf_frame, nullptr, nullptr, nullptr, controls);
  EXPECT_FALSE(err.has_value());
  return w.take_bytes();
}



struct DecodeCase {
  const char* name;
  uint64_t w, h;
  std::function<std::array<float, 3>(uint64_t, uint64_t)> f;
};

// A 96 x 72 crop of coffee.png as linear sRGB: its lossless file decoded.
std::function<std::array<float, 3>(uint64_t, uint64_t)> photo_crop(const fs::path& dir) {
  const fs::path jxl = dir / "photo.jxl", ppm = dir / "photo.ppm";
  const std::string cmd = std::string(TROVEXENC_PATH) + " --lossless --speed=fastest " +
                          quoted(fs::path(TROVEX_TEST_DATA) / "coffee.png") + " " + quoted(jxl) + " > /dev/null 2>&1";
  auto pnm = std::make_shared<Pnm>();
  if (std::system(cmd.c_str()) != 0 || !djxl_to_pnm(jxl, ppm, 8) || !read_pnm(ppm, *pnm) || pnm->channels != 3) {
    ADD_FAILURE() << "the photo could not be prepared";
    return [](uint64_t, uint64_t) { return std::array<float, 3>{}; };
  }
  return [pnm](uint64_t x, uint64_t y) {
    const size_t at = ((y + 200) * pnm->width + x + 300) * 3;
    std::array<float, 3> v;
    for (int c = 0; c < 3; ++c) v[c] = transfer_srgb(pnm->samples[at + c] / 255.0f);
    return v;
  };
}

TEST(VardctFrame, DjxlDecodesWhatTheEncoderReconstructs) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("vardct_frame");
  const std::vector<DecodeCase> cases = {
      {"photo", 96, 72, photo_crop(dir)},
      {"flat", 16, 16, [](uint64_t, uint64_t) { return std::array<float, 3>{0.2f, 0.5f, 0.7f}; }},
      {"gradient", 67, 41,
       [](uint64_t x, uint64_t y) { return std::array<float, 3>{x / 67.0f, y / 41.0f, (x + y) / 108.0f}; }},
      {"one pixel", 1, 1, [](uint64_t, uint64_t) { return std::array<float, 3>{0.9f, 0.1f, 0.3f}; }},
      {"two LF groups", 2100, 24,
       [](uint64_t x, uint64_t y) {
         return std::array<float, 3>{0.5f + 0.4f * std::sin(x / 9.0f), y / 24.0f, 0.3f};
       }},
      {"noise", 300, 270,
       [](uint64_t x, uint64_t y) {
         const uint32_t v = hash32(static_cast<uint32_t>(y * 1000 + x));
         return std::array<float, 3>{(v & 255) / 255.0f, ((v >> 8) & 255) / 255.0f, ((v >> 16) & 255) / 255.0f};
       }},
      // Chroma that follows the luma with a different slope per 64-pixel
      // tile, so that the tile maps carry several factors.
      {"luma-correlated", 200, 136,
       [](uint64_t x, uint64_t y) {
         const float l = 0.1f + 0.8f * static_cast<float>(hash32(static_cast<uint32_t>(y * 977 + x)) % 1000) / 1000.0f;
         const float k = 0.2f + 0.25f * static_cast<float>((x / 64 + 2 * (y / 64)) % 4);
         return std::array<float, 3>{l, std::min(1.0f, 0.2f + k * l), 1.0f - 0.9f * l};
       }},
  };
  // Fast: the adaptive field and the default block contexts; Medium adds the
  // chroma-from-luma maps and computed orders; Slow clustered block
  // contexts and the searched filter setting.
  for (const DecodeCase& c : cases) {
   for (SpeedTier tier : {SpeedTier::Fast, SpeedTier::Medium, SpeedTier::Slow}) {
    double psnr_d1 = 0;
    for (float d : {1.0f, 3.0f}) {
      SCOPED_TRACE(std::string(c.name) + " d=" + std::to_string(d) + " " + speed_tier_name(tier));
      const XybPlanes xyb = xyb_of_linear(c.w, c.h, c.f);
      XybPlanes recon;
      const std::vector<uint8_t> bytes = codestream_of(xyb, d, &recon, nullptr, {}, tier);
      uint64_t w = 0, h = 0;
      std::vector<float> rgb;
      ASSERT_TRUE(djxl_float_rgb(dir, bytes, w, h, rgb));
      ASSERT_EQ(w, c.w);
      ASSERT_EQ(h, c.h);
      double worst = 0, se = 0;
      for (uint64_t i = 0; i < w * h; ++i) {
        float r, g, b;
        xyb_to_linear_pixel(recon.planes[0][i], recon.planes[1][i], recon.planes[2][i], r, g, b);
        const auto src = c.f(i % w, i / w);
        const float mine[3] = {r, g, b};
        for (int k = 0; k < 3; ++k) {
          worst = std::max(worst, static_cast<double>(std::fabs(mine[k] - rgb[i * 3 + k])));
          const double e = rgb[i * 3 + k] - src[k];
          se += e * e;
        }
      }
      const double psnr = 10 * std::log10(1.0 / (se / (3.0 * w * h)));
      // The decoder's float output is the encoder's reconstruction.
      EXPECT_LT(worst, 1e-4);
      // A sane picture, worse at the larger distance (noise, the most
      // masking content, takes the adaptive field's coarsest bytes and the
      // block-shape search's cheapest shapes).
      EXPECT_GT(psnr, d == 1.0f ? 12.0 : 10.0);
      // (A picture coded near-exactly at both distances is left out: on a
      // flat colour the DC searches may keep a finer LF step at the larger
      // distance.)
      if (d == 1.0f) {
        psnr_d1 = psnr;
      } else if (psnr_d1 < 50.0) {
        EXPECT_LE(psnr, psnr_d1 + 1e-9);
      }
    }
   }
  }
  remove_test_scratch_dir(dir);
}

TEST(VardctFrame, ABlockVaryingOnlyAcrossComesBackVaryingOnlyAcross) {
  // Stripes of one block along x, and their transpose: a frame that swapped
  // the frequencies would turn each into the other.
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("vardct_orientation");
  for (bool across : {true, false}) {
    SCOPED_TRACE(across ? "varying in x" : "varying in y");
    const auto f = [across](uint64_t x, uint64_t y) {
      const float v = 0.1f + 0.8f * static_cast<float>((across ? x : y) % 8) / 7.0f;
      return std::array<float, 3>{v, v, v};
    };
    const XybPlanes xyb = xyb_of_linear(8, 8, f);
    const std::vector<uint8_t> bytes = codestream_of(xyb, 1.0f, nullptr);
    uint64_t w = 0, h = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(djxl_float_rgb(dir, bytes, w, h, rgb));
    ASSERT_EQ(w, 8u);
    ASSERT_EQ(h, 8u);
    // Along the stripes the picture is flat; across them it follows the ramp.
    double along = 0;
    for (uint64_t i = 0; i < 8; ++i) {
      for (uint64_t j = 1; j < 8; ++j) {
        const uint64_t a = across ? (j - 1) * 8 + i : i * 8 + j - 1, b = across ? j * 8 + i : i * 8 + j;
        for (int k = 0; k < 3; ++k) along = std::max(along, double(std::fabs(rgb[a * 3 + k] - rgb[b * 3 + k])));
      }
    }
    EXPECT_LT(along, 1e-3);
    const uint64_t last = across ? 7 : 56;
    EXPECT_GT(rgb[last * 3 + 1] - rgb[1], 0.5);
  }
  remove_test_scratch_dir(dir);
}

// Whether the transform module has the forward and inverse transform and
// the DC conversion of `code` yet.
bool transform_available(uint8_t code) {
  const TransformKernelRefs refs = transform_kernel_refs();
  const uint64_t n = strategy_coefficient_count(code);
  std::vector<float> a(n, 0.0f), b(n, 0.0f), dc(256);
  try {
    const BlockView view{a.data(), n, strategy_pixel_width(code)};
    forward_kernel(refs, code)(&view, b.data());
    inverse_dct_for_strategy(&refs.inverse, code, b.data(), n, a.data(), n);
    lowest_frequencies_to_dc(refs, code, b.data(), n, dc.data(), dc.size());
  } catch (const InternalError&) {
    return false;
  }
  return true;
}

// Every transform shape the encoder has, laid out in a checkerboard of
// aligned tiles with 8x8 DCTs between them, over two groups across, with a
// quantiser byte that changes from block to block, in one pass and in three
// progressive passes: djxl must decode exactly
// what the encoder reconstructs (matrices, orders, contexts, DC conversion
// and metadata of the shape), and the picture must stay close to the source.
// Shapes whose transform is not built yet are skipped.
TEST(VardctFrame, EveryTransformShapeDecodesAsReconstructed) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("vardct_shapes");
  const uint64_t W = 264, H = 200;
  const auto source = [](uint64_t x, uint64_t y) {
    const float t = 0.45f + 0.3f * std::sin(x / 7.0f) * std::cos(y / 5.0f);
    const float n = static_cast<float>(hash32(static_cast<uint32_t>(y * 1000 + x)) % 256) / 2550.0f;
    return std::array<float, 3>{t + n, 0.5f * t + 0.2f + n, 0.8f - 0.6f * t};
  };
  const XybPlanes xyb = xyb_of_linear(W, H, source);
  const uint64_t xb = (W + 7) / 8, yb = (H + 7) / 8;
  int covered = 0;
  for (uint8_t code = 0; code < STRATEGY_COUNT; ++code) {
    if (!transform_available(code)) continue;
    ++covered;
    const uint64_t cx = strategy_covered_x(code), cy = strategy_covered_y(code);
    VardctFramePlan plan;
    plan.strategy = AcStrategyMap(xb, yb);
    for (uint64_t by = 0; by + cy <= yb; by += cy) {
      for (uint64_t bx = 0; bx + cx <= xb; bx += cx) {
        if ((bx / cx + by / cy) % 2 == 0) set_block_strategy(plan.strategy, bx, by, code);
      }
    }
    // One pass at Slow (chroma-from-luma search, trellis, computed orders,
    // filter search on every shape), then three progressive passes at Fast.
    const std::vector<uint32_t> one_pass = {0}, three_passes = {2, 1, 0};
    for (float d : {1.0f, 4.0f}) {
      const std::vector<uint32_t>& shifts = d == 1.0f ? one_pass : three_passes;
      SCOPED_TRACE("code " + std::to_string(code) + " d=" + std::to_string(d));
      const uint8_t base = uniform_quant_byte(frame_params_from_distance(d));
      plan.quant_field.resize(xb * yb);
      for (uint64_t i = 0; i < xb * yb; ++i) {
        plan.quant_field[i] = static_cast<uint8_t>(std::max<int>(1, base * (2 + (i / 3) % 3) / 3));
      }
      XybPlanes recon;
      const std::vector<uint8_t> bytes =
          codestream_of(xyb, d, &recon, &plan, shifts, d == 1.0f ? SpeedTier::Slow : SpeedTier::Fast);
      uint64_t w = 0, h = 0;
      std::vector<float> rgb;
      ASSERT_TRUE(djxl_float_rgb(dir, bytes, w, h, rgb));
      ASSERT_EQ(w, W);
      ASSERT_EQ(h, H);
      double worst = 0, se = 0;
      for (uint64_t i = 0; i < w * h; ++i) {
        float r, g, b;
        xyb_to_linear_pixel(recon.planes[0][i], recon.planes[1][i], recon.planes[2][i], r, g, b);
        const float mine[3] = {r, g, b};
        const auto src = source(i % w, i / w);
        for (int k = 0; k < 3; ++k) {
          worst = std::max(worst, static_cast<double>(std::fabs(mine[k] - rgb[i * 3 + k])));
          se += (rgb[i * 3 + k] - src[k]) * (rgb[i * 3 + k] - src[k]);
        }
      }
      EXPECT_LT(worst, 1e-4);
      EXPECT_GT(10 * std::log10(1.0 / (se / (3.0 * w * h))), d == 1.0f ? 27.0 : 23.0);
    }
  }
  EXPECT_EQ(covered, static_cast<int>(STRATEGY_COUNT));  // every shape has its transforms
  remove_test_scratch_dir(dir);
}

// Progressive passes split every level into pieces the decoder adds back:
// the picture is the one-pass picture, whatever the shifts.
TEST(VardctFrame, ProgressivePassesDecodeToTheOnePassPicture) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("vardct_passes");
  const XybPlanes xyb = xyb_of_linear(300, 270, [](uint64_t x, uint64_t y) {
    const uint32_t v = hash32(static_cast<uint32_t>(y * 1000 + x));
    const float t = 0.5f + 0.3f * std::sin(x / 11.0f + y / 17.0f);
    return std::array<float, 3>{t + (v & 63) / 640.0f, t, 1.0f - t + ((v >> 8) & 63) / 640.0f};
  });
  XybPlanes one;
  const std::vector<uint8_t> one_pass = codestream_of(xyb, 0.5f, &one);
  const std::vector<std::vector<uint32_t>> lists = {{1, 0}, {2, 1, 0}, {3, 3, 1, 0}};
  for (const std::vector<uint32_t>& shifts : lists) {
    SCOPED_TRACE(std::to_string(shifts.size()) + " passes, first shift " + std::to_string(shifts[0]));
    XybPlanes recon;
    const std::vector<uint8_t> bytes = codestream_of(xyb, 0.5f, &recon, nullptr, shifts);
    EXPECT_NE(bytes, one_pass);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(recon.planes[k], one.planes[k]);
    uint64_t w = 0, h = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(djxl_float_rgb(dir, bytes, w, h, rgb));
    ASSERT_EQ(w * h, 300u * 270u);
    const double worst = worst_reconstruction_difference(recon, rgb);
    EXPECT_LT(worst, 1e-4);
  }
  remove_test_scratch_dir(dir);
}

// Chroma that follows the luma: the tile factors (from Medium on) take the
// correlated part out of X and B, so the frame gets smaller or its chroma
// much more faithful (at larger distances the chroma otherwise quantises to
// nothing); djxl, above, rebuilds such frames with the maps as written.
TEST(VardctFrame, ChromaFromLumaShrinksALumaCorrelatedFrame) {
  const XybPlanes xyb = xyb_of_linear(192, 128, [](uint64_t x, uint64_t y) {
    const float l = 0.1f + 0.8f * static_cast<float>(hash32(static_cast<uint32_t>(y * 977 + x)) % 1000) / 1000.0f;
    const float k = x < 64 ? 0.3f : (x < 128 ? 0.6f : 0.9f);
    return std::array<float, 3>{l, k * l, 1.0f - 0.9f * l};
  });
  auto squared_error = [&](const XybPlanes& r) {
    double se = 0;
    for (int c = 0; c < 3; ++c) {
      for (size_t i = 0; i < r.planes[c].size(); ++i) se += std::pow(r.planes[c][i] - xyb.planes[c][i], 2);
    }
    return se;
  };
  // Every block an 8x8 DCT at both tiers, so that only chroma from luma
  // differs between them (the adaptive field still applies).
  VardctFramePlan all8;
  all8.strategy = AcStrategyMap(24, 16);
  for (float d : {1.0f, 3.0f}) {
    XybPlanes without_recon, with_recon;
    const double without = codestream_of(xyb, d, &without_recon, &all8, {}, SpeedTier::Fast).size();
    const double with = codestream_of(xyb, d, &with_recon, &all8, {}, SpeedTier::Medium).size();
    const double e_without = squared_error(without_recon), e_with = squared_error(with_recon);
    SCOPED_TRACE("d=" + std::to_string(d) + " bytes " + std::to_string(with) + " vs " + std::to_string(without) +
                 ", squared error " + std::to_string(e_with) + " vs " + std::to_string(e_without));
    // Never worse on either count, and clearly better on one.
    EXPECT_LE(with, without * 1.05);
    EXPECT_LE(e_with, e_without * 1.05);
    EXPECT_TRUE(with < without * 0.9 || e_with < e_without * 0.5);
  }
}

// The adaptive field gives flat blocks finer quantisers than busy ones: a
// frame half flat and half noise spends its quantiser bytes unevenly, and
// its flat half comes back closer than with one byte for every block.
TEST(VardctFrame, AdaptiveFieldQuantisesFlatBlocksFiner) {
  const uint64_t w = 128, h = 64;
  const XybPlanes xyb = xyb_of_linear(w, h, [](uint64_t x, uint64_t y) {
    if (x < 64) return std::array<float, 3>{0.3f + 0.002f * static_cast<float>(x), 0.35f, 0.4f};
    const float v = static_cast<float>(hash32(static_cast<uint32_t>(y * 131 + x)) % 1000) / 1000.0f;
    return std::array<float, 3>{v, 0.5f * v + 0.2f, 1.0f - v};
  });
  const FrameParams params = frame_params_from_distance(1.0f);
  VardctFramePlan uniform;
  uniform.quant_field.assign((w / 8) * (h / 8), uniform_quant_byte(params));
  auto flat_error = [&](const XybPlanes& r) {
    double se = 0;
    for (uint64_t y = 0; y < h; ++y) {
      for (uint64_t x = 8; x < 56; ++x) se += std::pow(r.planes[1][y * w + x] - xyb.planes[1][y * w + x], 2);
    }
    return se;
  };
  XybPlanes adaptive_recon, uniform_recon;
  codestream_of(xyb, 1.0f, &adaptive_recon);
  codestream_of(xyb, 1.0f, &uniform_recon, &uniform);
  EXPECT_LT(flat_error(adaptive_recon), flat_error(uniform_recon));
}

// The test hook's quantisation switches: a flat quantiser field instead of
// the adaptive one, and the levels without the trellis (at Medium, where the
// trellis runs). Each switch changes the bytes, and djxl still decodes what
// the encoder reconstructs.
TEST(VardctFrame, QuantisationSwitchesDecodeAsReconstructed) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("vardct_quant_switches");
  const XybPlanes xyb = xyb_of_linear(96, 72, photo_crop(dir));
  XybPlanes both_recon;
  const std::vector<uint8_t> both = codestream_of(xyb, 1.0f, &both_recon, nullptr, {}, SpeedTier::Medium);
  struct Case {
    const char* name;
    VardctQuantisationSwitches switches;
  };
  for (const Case& c : {Case{"flat field", {false, true}}, Case{"no trellis", {true, false}}}) {
    SCOPED_TRACE(c.name);
    VardctFrameControls controls;
    controls.quantisation = c.switches;
    XybPlanes recon;
    const std::vector<uint8_t> bytes =
        codestream_of(xyb, 1.0f, &recon, nullptr, {}, SpeedTier::Medium, false, &controls);
    EXPECT_NE(bytes, both);
    uint64_t w = 0, h = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(djxl_float_rgb(dir, bytes, w, h, rgb));
    ASSERT_EQ(w, xyb.width);
    ASSERT_EQ(h, xyb.height);
    EXPECT_LT(worst_reconstruction_difference(recon, rgb), 1e-4);
  }
  // Both back on: the frame is the default one again.
  EXPECT_EQ(codestream_of(xyb, 1.0f, &both_recon, nullptr, {}, SpeedTier::Medium), both);
  remove_test_scratch_dir(dir);
}

TEST(VardctFrame, BytesDoNotDependOnTheKernelForms) {
  // The photo crop and noise: many coefficients whose levels would move if
  // the two forms of the transform disagreed on a rounding.
  const fs::path dir = make_test_scratch_dir("vardct_forms");
  const std::vector<DecodeCase> cases = {
      {"photo", 96, 72, photo_crop(dir)},
      {"noise", 200, 120,
       [](uint64_t x, uint64_t y) {
         const uint32_t v = hash32(static_cast<uint32_t>(y * 1000 + x));
         return std::array<float, 3>{(v & 255) / 255.0f, ((v >> 8) & 255) / 255.0f, ((v >> 16) & 255) / 255.0f};
       }},
  };
  // The codestreams and reconstructions made here, each with its label; the
  // same encodes run again in a child run under the baseline forms.
  std::vector<std::string> records, labels;
  for (const DecodeCase& c : cases) {
    const XybPlanes xyb = xyb_of_linear(c.w, c.h, c.f);
    for (float d : {0.5f, 1.0f, 3.0f}) {
      for (SpeedTier tier : {SpeedTier::Fast, SpeedTier::Slow}) {
        const std::string label = std::string(c.name) + " d=" + std::to_string(d) + " " + speed_tier_name(tier);
        XybPlanes recon;
        records.push_back(test_support::bytes_of(codestream_of(xyb, d, &recon, nullptr, {}, tier)));
        labels.push_back(label);
        for (int k = 0; k < 3; ++k) {
          records.push_back(test_support::bytes_of(recon.planes[k]));
          labels.push_back(label + " reconstruction plane " + std::to_string(k));
        }
      }
    }
    // The chroma-texture boost reads its block sums the same way on both.
    VardctFramePlan boosted;
    boosted.chroma_texture_boost = true;
    records.push_back(test_support::bytes_of(codestream_of(xyb, 1.0f, nullptr, &boosted, {}, SpeedTier::Medium)));
    labels.push_back(std::string(c.name) + " boosted");
  }
  remove_test_scratch_dir(dir);
  const auto baseline = test_support::baseline_records(records);
  if (!baseline) return;
  ASSERT_EQ(baseline->size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) EXPECT_TRUE((*baseline)[i] == records[i]) << labels[i];
}

}  // namespace
}  // namespace trovex

namespace trovex {
namespace {

// Frames quantised with non-default matrix sets signal them; djxl must
// rebuild exactly the encoder's reconstruction. The layout mixes every kind
// of transform, so each set's signalled kinds (8x8 bands, identity, the
// encoder's 4x8 kind, the large kinds' bands, the 32x8 kind derived from the
// 16x8 bands, and in the frame's own set 2x2, 4x4 and AFV too) meet a block
// that reads them.
TEST(VardctFrame, NonDefaultMatrixSetsDecodeAsReconstructed) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("vardct_matrix_sets");
  const uint64_t W = 264, H = 200;
  const auto source = [](uint64_t x, uint64_t y) {
    const float t = 0.45f + 0.3f * std::sin(x / 6.0f) * std::cos(y / 4.0f);
    const float n = static_cast<float>(hash32(static_cast<uint32_t>(y * 1000 + x)) % 256) / 2550.0f;
    return std::array<float, 3>{0.2f + 0.7f * t + n, 0.3f * t + n, 0.7f - 0.5f * t};
  };
  const XybPlanes xyb = xyb_of_linear(W, H, source);
  const uint64_t xb = (W + 7) / 8, yb = (H + 7) / 8;

  // Every kind placed once or twice, largest first, on aligned free cells.
  VardctFramePlan plan;
  plan.strategy = AcStrategyMap(xb, yb);
  std::vector<bool> used(xb * yb, false);
  const uint8_t codes[] = {19, 14, 15, 16, 4, 8, 9, 3, 22, 23, 1, 2, 5, 6, 7, 10, 11, 12, 13, 17, 18};
  for (uint8_t code : codes) {
    const uint64_t cx = strategy_covered_x(code), cy = strategy_covered_y(code);
    const int most = cx * cy >= 32 ? 1 : 2;
    int placed = 0;
    for (uint64_t by = 0; by + cy <= yb && placed < most; by += cy) {
      for (uint64_t bx = 0; bx + cx <= xb && placed < most; bx += cx) {
        bool free = true;
        for (uint64_t y = by; y < by + cy; ++y) {
          for (uint64_t x = bx; x < bx + cx; ++x) free = free && !used[y * xb + x];
        }
        if (!free) continue;
        set_block_strategy(plan.strategy, bx, by, code);
        for (uint64_t y = by; y < by + cy; ++y) {
          for (uint64_t x = bx; x < bx + cx; ++x) used[y * xb + x] = true;
        }
        ++placed;
      }
    }
    ASSERT_GT(placed, 0) << int(code);
  }

  // The frame's own set of colour mode 2 (every kind signalled, channels
  // scaled and tilted apart), and three presets.
  std::unique_ptr<LossySettings> settings = build_lossy_settings(encoder_options_default(), W * H, 2.0f);
  apply_mode_tuning(*settings, 2, 2.0f);
  Image3 planes = image3_new(W, H);
  for (uint64_t y = 0; y < H; ++y) {
    for (uint64_t x = 0; x < W; ++x) {
      const auto v = source(x, y);
      for (size_t c = 0; c < 3; ++c) planes.plane(c).f32()[y * W + x] = v[c];
    }
  }
  const QuantMatrixSet* frame_set = build_frame_quant_params(*settings, planes);
  drop_lossy_settings(settings);
  const std::pair<const char*, const QuantMatrixSet*> sets[] = {
      {"A", catalogue_set(CatalogueSet::A)},
      {"M1", catalogue_set(CatalogueSet::M, 1)},
      {"C", catalogue_set(CatalogueSet::C)},
      {"frame", frame_set},
  };
  for (const auto& [name, set] : sets) {
    SCOPED_TRACE(name);
    plan.matrices = set;
    XybPlanes recon;
    const std::vector<uint8_t> bytes = codestream_of(xyb, 2.0f, &recon, &plan);
    uint64_t w = 0, h = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(djxl_float_rgb(dir, bytes, w, h, rgb));
    ASSERT_EQ(w, W);
    ASSERT_EQ(h, H);
    const double worst = worst_reconstruction_difference(recon, rgb);
    EXPECT_LT(worst, 1e-4);
  }
  remove_test_scratch_dir(dir);
}

// The DC refinements, one at a time and together, at the tiers that run
// them: each changes the frame it acts on, and djxl decodes what the encoder
// reconstructs (the refined levels, and the finer X and B LF steps signalled
// when a search keeps one).
TEST(VardctFrame, DcRefinementsDecodeAsReconstructed) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("vardct_dc_refinements");
  // Smooth colour fields with flat patches and some texture, and a grey
  // picture whose B residual after chroma from luma is scattered single
  // steps, which the halved-step search takes out.
  const auto picture = [](bool grey) {
    return xyb_of_linear(144, 112, [grey](uint64_t x, uint64_t y) {
      const float t = 0.45f + 0.3f * std::sin(x / 23.0f) * std::cos(y / 19.0f);
      const uint32_t v = hash32(static_cast<uint32_t>(y * 1000 + x)) % 256;
      if (grey) {
        const float g = t + static_cast<float>(v) / 1500.0f;
        return std::array<float, 3>{g, g, g};
      }
      const float n = x < 100 ? static_cast<float>(v) / 6000.0f : 0.0f;
      const bool flat = (x / 48 + y / 40) % 3 == 0;
      return flat ? std::array<float, 3>{0.3f, 0.35f, 0.6f}
                  : std::array<float, 3>{t + n, 0.6f * t + 0.15f, 0.9f - 0.5f * t + n};
    });
  };
  const XybPlanes colour = picture(false);
  // Grey with a little more B in scattered 2 x 2 blocks: about half a B LF
  // step at distance 1.
  XybPlanes grey = picture(true);
  for (uint64_t i = 0; i < grey.width * grey.height; ++i) {
    const uint64_t block = (i / grey.width / 16) * 9 + (i % grey.width) / 16;
    if (hash32(static_cast<uint32_t>(block)) % 5 == 0) grey.planes[2][i] += 0.0014f;
  }
  DcRefinementSwitches none;
  none.x_multiplier = none.b_requantize = none.flat_smoothing = none.halved_steps = none.trellis = false;
  DcRefinementSwitches b_only = none;
  b_only.b_requantize = true;
  // Each case: the refinements of the frame compared with and of the one
  // checked, the tier and the picture.
  struct Case {
    const char* name;
    DcRefinementSwitches base, on;
    SpeedTier tier;
    const XybPlanes* xyb;
  };
  std::vector<Case> cases = {{"all, Fast", none, DcRefinementSwitches{}, SpeedTier::Fast, &colour},
                             {"all, Slow", none, DcRefinementSwitches{}, SpeedTier::Slow, &colour},
                             {"all, Slow, grey", none, DcRefinementSwitches{}, SpeedTier::Slow, &grey}};
  const std::pair<const char*, bool DcRefinementSwitches::*> single[] = {
      {"X multiplier", &DcRefinementSwitches::x_multiplier}, {"B requantised", &DcRefinementSwitches::b_requantize},
      {"flat smoothing", &DcRefinementSwitches::flat_smoothing}, {"trellis", &DcRefinementSwitches::trellis}};
  for (const auto& [name, member] : single) {
    DcRefinementSwitches on = none;
    on.*member = true;
    cases.push_back({name, none, on, SpeedTier::Medium, &colour});
  }
  DcRefinementSwitches halved = b_only;
  halved.halved_steps = true;
  cases.push_back({"halved steps", b_only, halved, SpeedTier::Medium, &grey});
  for (const Case& c : cases) {
    // Whether the refinement changed the frame at either distance.
    bool acted = false;
    for (float d : {1.0f, 4.0f}) {
      SCOPED_TRACE(std::string(c.name) + " d=" + std::to_string(d));
      VardctFrameControls base, on;
      base.dc_refinements = c.base;
      on.dc_refinements = c.on;
      const std::vector<uint8_t> plain = codestream_of(*c.xyb, d, nullptr, nullptr, {}, c.tier, false, &base);
      XybPlanes recon;
      const std::vector<uint8_t> bytes = codestream_of(*c.xyb, d, &recon, nullptr, {}, c.tier, false, &on);
      acted = acted || bytes != plain;
      uint64_t w = 0, h = 0;
      std::vector<float> rgb;
      ASSERT_TRUE(djxl_float_rgb(dir, bytes, w, h, rgb));
      ASSERT_EQ(w * h, 144u * 112u);
      EXPECT_LT(worst_reconstruction_difference(recon, rgb), 1e-4);
    }
    EXPECT_TRUE(acted) << c.name;
  }
  remove_test_scratch_dir(dir);
}

// With an LF frame the LF image goes ahead of the frame as a squeezed LF
// frame and the frame takes every block's DC from it: djxl decodes what the
// encoder reconstructs, one pass or several. An LF image of 8 x 8 blocks or
// less has none. A file cut inside the frame after
// the LF frame still decodes, with --allow_partial_files, to a blurred
// picture.
TEST(VardctFrame, AnLfFrameCarriesTheDc) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("vardct_lf_frame");
  const auto source = [](uint64_t x, uint64_t y) {
    const uint32_t v = hash32(static_cast<uint32_t>(y * 1000 + x));
    const float t = 0.5f + 0.3f * std::sin(x / 11.0f + y / 17.0f);
    return std::array<float, 3>{t + (v & 63) / 640.0f, t, 1.0f - t + ((v >> 8) & 63) / 640.0f};
  };
  const XybPlanes xyb = xyb_of_linear(300, 270, source);
  // Two LF groups of the frame, and two groups of the LF frame.
  const XybPlanes wide = xyb_of_linear(2100, 40, source);
  // An LF image of 1282 x 2 blocks: squeezed channels of the LF frame drop
  // out of its last group column ahead of others that it holds.
  const XybPlanes edge = xyb_of_linear(10256, 16, source);
  const std::vector<uint32_t> one = {0}, two = {1, 0};
  struct Case {
    const XybPlanes* xyb;
    std::vector<uint32_t> shifts;
    SpeedTier tier;
  };
  for (const Case& c : {Case{&xyb, one, SpeedTier::Slow}, Case{&xyb, two, SpeedTier::Fast},
                        Case{&wide, one, SpeedTier::Fast}, Case{&edge, one, SpeedTier::Fast}}) {
    const std::vector<uint32_t>& shifts = c.shifts;
    SCOPED_TRACE(std::to_string(c.xyb->width) + " wide, " + std::to_string(shifts.size()) + " passes");
    XybPlanes recon;
    const std::vector<uint8_t> bytes = codestream_of(*c.xyb, 1.0f, &recon, nullptr, shifts, c.tier, true);
    EXPECT_NE(bytes, codestream_of(*c.xyb, 1.0f, nullptr, nullptr, shifts, c.tier, false));
    uint64_t w = 0, h = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(djxl_float_rgb(dir, bytes, w, h, rgb));
    ASSERT_EQ(w * h, c.xyb->width * c.xyb->height);
    EXPECT_LT(worst_reconstruction_difference(recon, rgb), 1e-4);
    if (shifts.size() == 1) continue;

    // The partial file: the LF frame and the start of the frame (the LF
    // frame is about half of this small file).
    const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<int64_t>(bytes.size() * 3 / 5));
    const fs::path jxl = dir / "cut.jxl", pfm = dir / "cut.pfm";
    write_file(jxl, cut);
    ASSERT_EQ(std::system(("djxl " + quoted(jxl) + " " + quoted(pfm) +
                           " --allow_partial_files --num_threads=1 > /dev/null 2>&1")
                              .c_str()),
              0);
    ASSERT_TRUE(read_pfm(pfm, w, h, rgb));
    ASSERT_EQ(w * h, 300u * 270u);
    double se = 0;
    for (uint64_t i = 0; i < w * h; ++i) {
      const auto src = source(i % w, i / w);
      for (int k = 0; k < 3; ++k) se += (rgb[i * 3 + k] - src[k]) * (rgb[i * 3 + k] - src[k]);
    }
    EXPECT_GT(10 * std::log10(1.0 / (se / (3.0 * w * h))), 20.0);
  }
  // No LF frame: an LF image of 8 x 8 blocks.
  const XybPlanes small = xyb_of_linear(64, 60, source);
  EXPECT_EQ(codestream_of(small, 1.0f, nullptr, nullptr, two, SpeedTier::Fast, true),
            codestream_of(small, 1.0f, nullptr, nullptr, two, SpeedTier::Fast, false));
  remove_test_scratch_dir(dir);
}

}  // namespace
}  // namespace trovex

namespace trovex {
namespace {

// The plain encode's frame quantises with, and signals, the base matrix set
// of its tier and distance: its bytes are those of a frame given that set.
TEST(VardctFrame, ThePlainEncodeSignalsTheTiersMatrixSet) {
  const XybPlanes xyb = xyb_of_linear(72, 40, [](uint64_t x, uint64_t y) {
    const float t = 0.5f + 0.3f * std::sin(x / 5.0f) * std::cos(y / 3.0f);
    return std::array<float, 3>{t, 0.6f * t, 0.9f - 0.5f * t};
  });
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  for (float d : {1.0f, 2.0f, 3.0f}) {
    const std::unique_ptr<LossySettings> lossy = encode_record(SpeedTier::Fast, xyb.width * xyb.height, d);
    FrameVariantState record;
    record.image = xyb;
    record.lossy = lossy.get();
    BitWriter plain;
    ASSERT_FALSE(encode_dots_and_main_frame(record, d, nullptr, {}, *scratch, plain, SpeedTier::Fast, nullptr, true));
    VardctFramePlan plan;
    plan.matrices = &xyb_frame_matrix_set(SpeedTier::Fast, d, MatrixSetSwitches{});
    plan.lossy = lossy.get();
    VardctFramePlan no_matrices;
    no_matrices.lossy = lossy.get();
    BitWriter given, defaults;
    ASSERT_FALSE(encode_vardct_frame(xyb, nullptr, d, *scratch, given, nullptr, &plan, {}, SpeedTier::Fast));
    ASSERT_FALSE(encode_vardct_frame(xyb, nullptr, d, *scratch, defaults, nullptr, &no_matrices, {}, SpeedTier::Fast));
    EXPECT_NE(given.total, defaults.total) << "d=" << d;
    EXPECT_EQ(plain.take_bytes(), given.take_bytes()) << "d=" << d;
  }
}

}  // namespace
}  // namespace trovex

namespace trovex {
namespace {

// Raised X and B matrix scale levels quantise those channels finer; djxl
// reads the levels from the frame header and rebuilds the encoder's
// reconstruction.
TEST(VardctFrame, RaisedMatrixScaleLevelsDecodeAsReconstructed) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("vardct_qm_levels");
  const XybPlanes xyb = xyb_of_linear(96, 72, photo_crop(dir));
  for (SpeedTier tier : {SpeedTier::Fast, SpeedTier::Medium}) {
    uint64_t plain_bytes = 0;
    for (const FrameQmLevels levels : {FrameQmLevels{2, 2}, FrameQmLevels{5, 2}, FrameQmLevels{3, 7}}) {
      SCOPED_TRACE(testing::Message() << speed_tier_name(tier) << " x " << levels.min_x_qm_scale << " b "
                                      << levels.b_qm_scale);
      VardctFramePlan plan;
      plan.qm_levels = levels;
      XybPlanes recon;
      const std::vector<uint8_t> bytes = codestream_of(xyb, 2.0f, &recon, &plan, {}, tier);
      uint64_t w = 0, h = 0;
      std::vector<float> rgb;
      ASSERT_TRUE(djxl_float_rgb(dir, bytes, w, h, rgb));
      EXPECT_LT(worst_reconstruction_difference(recon, rgb), 1e-4);
      if (plain_bytes == 0) {
        plain_bytes = bytes.size();
      } else {
        EXPECT_GT(bytes.size(), plain_bytes);
      }
    }
  }
  remove_test_scratch_dir(dir);
}

}  // namespace
}  // namespace trovex

namespace trovex {
namespace {

// A smooth luma with a little noise (hashed with `row_stride`), X and B
// fixed multiples of it.
XybPlanes chroma_following_luma(uint64_t width, uint64_t height, uint64_t row_stride) {
  XybPlanes xyb;
  xyb.width = width;
  xyb.height = height;
  for (auto& p : xyb.planes) p.resize(width * height);
  for (uint64_t y = 0; y < height; ++y) {
    for (uint64_t x = 0; x < width; ++x) {
      const float luma =
          0.25f + 0.2f * std::sin(x / 9.0f) * std::cos(y / 7.0f) + 0.001f * (hash32(y * row_stride + x) % 16);
      const size_t i = y * width + x;
      xyb.planes[0][i] = 0.04f * luma;
      xyb.planes[1][i] = luma;
      xyb.planes[2][i] = 1.3f * luma;
    }
  }
  return xyb;
}

// From Medium on the frame predicts the X and B DC from the Y DC with LF
// factors of its own; djxl applies the signalled factors and rebuilds the
// encoder's reconstruction. Here X and B follow Y closely, so both factors
// leave zero.
TEST(VardctFrame, LfChromaFromLumaFactorsDecodeAsReconstructed) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("vardct_lf_cfl");
  const XybPlanes xyb = chroma_following_luma(128, 96, 131);
  for (SpeedTier tier : {SpeedTier::Fast, SpeedTier::Medium, SpeedTier::ExtraSlow}) {
    SCOPED_TRACE(speed_tier_name(tier));
    XybPlanes recon;
    // Every block an 8x8 DCT: the factors are searched on a fixed layout.
    VardctFramePlan all8;
    all8.strategy = AcStrategyMap(16, 12);
    VardctFrameReport report;
    VardctFrameControls controls;
    controls.report = &report;
    const std::vector<uint8_t> bytes = codestream_of(xyb, 1.0f, &recon, &all8, {}, tier, false, &controls);
    const LfFactors f = report.lf_factors;
    if (tier == SpeedTier::Fast) {
      EXPECT_EQ(f.ytox, 0);
      EXPECT_EQ(f.ytob, 0);
    } else {
      EXPECT_NE(f.ytox, 0);
      EXPECT_NE(f.ytob, 0);
    }
    uint64_t w = 0, h = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(djxl_float_rgb(dir, bytes, w, h, rgb));
    EXPECT_LT(worst_reconstruction_difference(recon, rgb), 1e-4);
  }
  remove_test_scratch_dir(dir);
}

// A nonzero X factor, chosen after the final quantisation, changes the X DC
// alone: the frame then quantises only that DC again and makes the X pixels
// again from the levels it holds (on a pool as the DC task's first step,
// beside the AC coding). Over two groups, at 1 and 3 threads: the same file
// and reconstruction as quantising every transform again.
TEST(VardctFrame, XFactorRequantisesTheXDcAsAWholeQuantisationWould) {
  const XybPlanes xyb = chroma_following_luma(300, 72, 331);
  for (SpeedTier tier : {SpeedTier::Medium, SpeedTier::Slow}) {
    SCOPED_TRACE(speed_tier_name(tier));
    std::vector<uint8_t> whole;
    XybPlanes whole_recon;
    for (const bool alone : {false, true}) {
      for (const size_t threads : {size_t{1}, size_t{3}}) {
        SCOPED_TRACE(testing::Message() << (alone ? "X DC alone" : "whole") << ", " << threads << " threads");
        VardctFrameReport report;
        VardctFrameControls controls;
        controls.report = &report;
        controls.quantisation.x_dc_alone = alone;
        std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
        ThreadPool pool = thread_pool_new(threads);
        BitWriter w = test_tools::float_xyb_codestream_head(xyb.width, xyb.height, *scratch);
        // Every block an 8x8 DCT, as above.
        VardctFramePlan all8;
        all8.strategy = AcStrategyMap(38, 9);
        const PlanWithRecord framed = plan_with_record(&all8, tier, xyb, 1.0f);
        XybPlanes recon;
        ASSERT_FALSE(encode_vardct_frame(xyb, nullptr, 1.0f, *scratch, w, &recon, &framed.plan, {}, tier, nullptr, true,
                                         false, nullptr, &pool, nullptr, &controls)
                         .has_value());
        EXPECT_NE(report.lf_factors.ytox, 0);
        const std::vector<uint8_t> bytes = w.take_bytes();
        if (whole.empty()) {
          whole = bytes;
          whole_recon = recon;
          continue;
        }
        EXPECT_TRUE(bytes == whole);
        for (size_t c = 0; c < 3; ++c) EXPECT_TRUE(recon.planes[c] == whole_recon.planes[c]) << c;
      }
    }
  }
}

}  // namespace
}  // namespace trovex

namespace trovex {
namespace {

// The frame shares its per-group work out over a pool: the bytes and the
// reconstruction are those of the calling thread alone, for any number of
// workers. The cases span several groups (300 x 264), one group (whose
// trellis rows the workers share) and two LF groups (2100 wide); mixed
// transform sizes (each group's levels start where the earlier groups' end);
// alpha coded group by group, also with the slow tier's search; progressive
// passes (one section per pass and group); and the filter search with
// smoothing and the DC smoothing correction on the reconstruction.
TEST(VardctFrame, WorkersChangeNeitherBytesNorReconstruction) {
  struct Case {
    const char* name;
    uint64_t w, h;
    SpeedTier tier;
    bool alpha, mixed, smoothing;
    std::vector<uint32_t> shifts;
  };
  const Case cases[] = {
      {"fast", 300, 264, SpeedTier::Fast, false, false, false, {}},
      {"slow, mixed transforms", 300, 264, SpeedTier::Slow, false, true, false, {}},
      {"one group, mixed transforms", 248, 200, SpeedTier::Medium, false, true, false, {}},
      {"medium, alpha, passes", 300, 264, SpeedTier::Medium, true, false, false, {2, 0}},
      {"slow, alpha, passes", 300, 264, SpeedTier::Slow, true, false, false, {2, 0}},
      {"two LF groups", 2100, 48, SpeedTier::Medium, true, true, false, {}},
      {"two LF groups without alpha, passes", 2100, 48, SpeedTier::Fast, false, false, false, {1, 0}},
      {"smoothing and filter search", 300, 264, SpeedTier::Fast, false, false, true, {}},
  };
  const auto source = [](uint64_t x, uint64_t y) {
    const float t = 0.4f + 0.3f * std::sin(x / 9.0f) * std::cos(y / 6.0f);
    const float n = static_cast<float>(hash32(static_cast<uint32_t>(y * 4096 + x)) % 256) / 1280.0f;
    const float edge = ((x / 40) ^ (y / 24)) & 1 ? 0.25f : 0.0f;
    return std::array<float, 3>{t + n, 0.6f * t + edge + 0.1f, 0.9f - 0.7f * t + n};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const XybPlanes xyb = xyb_of_linear(c.w, c.h, source);
    std::vector<int32_t> alpha(c.w * c.h);
    for (uint64_t i = 0; i < alpha.size(); ++i) alpha[i] = static_cast<int32_t>((i % c.w + 3 * (i / c.w)) % 256);
    const uint64_t xb = (c.w + 7) / 8, yb = (c.h + 7) / 8;
    const std::unique_ptr<LossySettings> record = encode_record(c.tier, c.w * c.h, 1.5f);
    VardctFramePlan plan;
    VardctFramePlan searched;
    searched.lossy = record.get();
    if (c.mixed) {
      // 64 x 64, 32 x 32, 16 x 16 and 8 x 8 transforms in turn, with varied
      // quantiser bytes.
      plan.strategy = AcStrategyMap(xb, yb);
      const uint8_t codes[] = {static_cast<uint8_t>(StrategyCode::Dct64x64), static_cast<uint8_t>(StrategyCode::Dct32x32),
                               static_cast<uint8_t>(StrategyCode::Dct16x16)};
      for (uint64_t by = 0; by + 8 <= yb; by += 8) {
        for (uint64_t bx = 0; bx + 8 <= xb; bx += 8) {
          const uint64_t kind = (bx / 8 + by / 8) % 4;
          if (kind == 3) continue;
          const uint64_t step = strategy_covered_x(codes[kind]);
          for (uint64_t y = by; y < by + 8; y += step) {
            for (uint64_t x = bx; x < bx + 8; x += step) set_block_strategy(plan.strategy, x, y, codes[kind]);
          }
        }
      }
      ASSERT_EQ(strategy_map_problem(plan.strategy), "");
      plan.quant_field.resize(xb * yb);
      for (uint64_t i = 0; i < xb * yb; ++i) plan.quant_field[i] = static_cast<uint8_t>(4 + hash32(uint32_t(i)) % 40);
    }
    VardctFrameControls controls;
    if (c.smoothing) {
      VardctLoopFilters f;
      f.gaborish = true;
      f.iterations = 2;
      f.sharpness = 5;
      f.dc_smoothing = true;
      f.search = true;
      controls.loop_filters = f;
    }
    // The slow tier's alpha searches (the shared tree among its candidates).
    VardctAlphaOptions searched_alpha;
    searched_alpha.search = true;
    searched_alpha.tier = SpeedTier::Slow;
    const VardctAlphaOptions* alpha_options = c.alpha && c.tier == SpeedTier::Slow ? &searched_alpha : nullptr;
    std::vector<uint8_t> reference;
    XybPlanes reference_recon;
    for (uint64_t threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      ThreadPool pool = thread_pool_new(threads);
      std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
      BitWriter out;
      XybPlanes recon;
      const auto err = encode_vardct_frame(xyb, c.alpha ? &alpha : nullptr, 1.5f, *scratch, out, &recon,
                                           c.mixed ? &plan : &searched, c.shifts, c.tier, nullptr, true, false,
                                           alpha_options, &pool, nullptr, &controls);
      ASSERT_FALSE(err.has_value()) << *err;
      std::vector<uint8_t> bytes = out.take_bytes();
      if (threads == 1) {
        reference = std::move(bytes);
        reference_recon = std::move(recon);
        continue;
      }
      EXPECT_EQ(bytes, reference);
      for (int k = 0; k < 3; ++k) EXPECT_EQ(recon.planes[k], reference_recon.planes[k]) << "plane " << k;
    }
  }
}

// The caller's image of the picture stands in for the frame's own copy only
// where the frame codes the picture as it is: with the decoder's smoothing
// on, the searches must read the sharpened planes, not the picture.
TEST(VardctFrame, TheCallersImageOfThePictureChangesNoByte) {
  const auto source = [](uint64_t x, uint64_t y) {
    const float t = 0.45f + 0.3f * std::sin(x / 7.0f) * std::cos(y / 5.0f);
    const float n = static_cast<float>(hash32(static_cast<uint32_t>(y * 4096 + x)) % 256) / 1024.0f;
    const float edge = ((x / 24) ^ (y / 16)) & 1 ? 0.3f : 0.0f;
    return std::array<float, 3>{t + n, 0.5f * t + edge + 0.1f, 0.8f - 0.6f * t + n};
  };
  const XybPlanes xyb = xyb_of_linear(200, 136, source);
  const Image3 image = image_of(xyb);
  for (bool smoothing : {false, true}) {
    SCOPED_TRACE(smoothing ? "smoothing" : "plain");
    VardctFrameControls controls;
    if (smoothing) {
      VardctLoopFilters f;
      f.gaborish = true;
      f.iterations = 1;
      f.sharpness = 4;
      controls.loop_filters = f;
    }
    std::vector<uint8_t> bytes[2];
    const PlanWithRecord framed = plan_with_record(nullptr, SpeedTier::Fast, xyb, 1.0f);
    for (int given = 0; given < 2; ++given) {
      ThreadPool pool = thread_pool_new(2);
      std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
      BitWriter out;
      const auto err = encode_vardct_frame(xyb, nullptr, 1.0f, *scratch, out, nullptr, &framed.plan, {},
                                           SpeedTier::Fast, nullptr, true, false, nullptr, &pool,
                                           given != 0 ? &image : nullptr, &controls);
      ASSERT_FALSE(err.has_value()) << *err;
      bytes[given] = out.take_bytes();
    }
    EXPECT_EQ(bytes[1], bytes[0]);
  }
}

}  // namespace
}  // namespace trovex
