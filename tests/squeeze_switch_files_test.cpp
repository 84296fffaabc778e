// The options' squeeze switch: an XYB frame without extra channels whose DC
// image is more than 8 blocks wide or high codes its DC planes as a squeezed
// LF frame of its own, written ahead of it. Frames with alpha, in YCbCr or
// RGB, or with a DC image too small to squeeze code their DC themselves
// (the file is the one written without the switch). djxl decodes every
// file; the frame's reconstruction matches djxl's float output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "encode_image.h"
#include "external_tools.h"
#include "frame/vardct.h"
#include "lossy_settings.h"
#include "thread_pool.h"
#include "vardct_test_support.h"
#include "worker_scratch.h"

namespace trovex {
namespace {
using namespace test_tools;

// A smooth picture with a little noise in sRGB bytes (3 or 4 per pixel,
// alpha a ramp).
std::vector<uint8_t> picture(uint64_t w, uint64_t h, bool alpha) {
  const size_t n = alpha ? 4 : 3;
  std::vector<uint8_t> px(w * h * n);
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      const float t = 0.5f + 0.4f * std::sin(static_cast<float>(x) / 13.0f) * std::cos(static_cast<float>(y) / 11.0f);
      const int noise = static_cast<int>(hash32(static_cast<uint32_t>(y * 4096 + x)) % 9) - 4;
      uint8_t* p = &px[(y * w + x) * n];
      p[0] = static_cast<uint8_t>(std::clamp(static_cast<int>(40 + 180 * t) + noise, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(static_cast<int>(200 - 120 * t) + noise, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(static_cast<int>(90 + 60 * t * t) + noise, 0, 255));
      if (alpha) p[3] = static_cast<uint8_t>(128 + (x * 127) / w);
    }
  }
  return px;
}

std::vector<uint8_t> encode(const std::vector<uint8_t>& px, uint64_t w, uint64_t h, bool alpha,
                            const EncoderOptions& o) {
  EncodeResult r = alpha ? encode_rgba8(px.data(), px.size(), w, h, o) : encode_rgb8(px.data(), px.size(), w, h, o);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.take_bytes() : std::vector<uint8_t>{};
}

// Through the entry points: where the frame takes an LF frame the file is
// the one an encode with the LF frame of a one-pass progressive frame
// writes (the same frame coding), and it no longer depends on the thread
// count; elsewhere the switch changes no byte.
TEST(SqueezeSwitchFiles, EntryPointsCodeTheDcAsAnLfFrameWhereItApplies) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  ScratchDir dir("squeeze_switch_entry");
  struct Case {
    const char* name;
    uint64_t w, h;
    bool alpha;
    uint8_t frame_mode;
    SpeedTier tier;
    bool lf_frame;
  };
  const Case cases[] = {
      {"fast", 128, 96, false, 0, SpeedTier::Fast, true},
      {"medium", 128, 96, false, 0, SpeedTier::Medium, true},
      {"slow", 128, 96, false, 0, SpeedTier::Slow, true},
      // 9 x 2 blocks: one horizontal squeeze step.
      {"nine blocks wide", 72, 16, false, 0, SpeedTier::Medium, true},
      // 8 x 8 blocks: nothing to squeeze.
      {"eight blocks square", 64, 64, false, 0, SpeedTier::Medium, false},
      {"alpha", 128, 96, true, 0, SpeedTier::Medium, false},
      {"YCbCr", 128, 96, false, 1, SpeedTier::Medium, false},
      {"RGB", 128, 96, false, 2, SpeedTier::Fast, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> px = picture(c.w, c.h, c.alpha);
    EncoderOptions off = encoder_options_default();
    off.speed_tier = c.tier;
    off.distance = 1.5f;
    off.frame_mode = c.frame_mode;
    off.num_threads = 2;
    EncoderOptions on = off;
    on.squeeze_switch = true;
    VardctFrameReport report;
    VardctFrameControls controls;
    controls.report = &report;
    on.frame_controls = &controls;
    const std::vector<uint8_t> plain = encode(px, c.w, c.h, c.alpha, off);
    const std::vector<uint8_t> squeezed = encode(px, c.w, c.h, c.alpha, on);
    ASSERT_FALSE(squeezed.empty());
    if (c.frame_mode == 0) {
      EXPECT_EQ(report.lf_frame, c.lf_frame);
    }
    if (c.lf_frame) {
      EXPECT_NE(squeezed, plain);
      EncoderOptions one_pass = off;
      one_pass.progressive = true;
      one_pass.pass_count = 1;
      EXPECT_EQ(encode(px, c.w, c.h, c.alpha, one_pass), squeezed);
      on.frame_controls = nullptr;
      for (const uint64_t threads : {1u, 8u}) {
        on.num_threads = threads;
        EXPECT_EQ(encode(px, c.w, c.h, c.alpha, on), squeezed) << threads << " threads";
      }
    } else {
      EXPECT_EQ(squeezed, plain);
    }
    // djxl decodes the file about as near the picture as the file without
    // the switch: its DC residuals are quantised a little more coarsely (a
    // misplaced DC would be far off).
    const auto decoded_error = [&](const std::vector<uint8_t>& file) {
      const fs::path jxl = dir.path() / "f.jxl", pnm = dir.path() / (c.alpha ? "f.pam" : "f.ppm");
      fs::remove(pnm);
      write_file(jxl, file);
      Pnm decoded;
      if (!djxl_to_pnm(jxl, pnm, 8) || !read_pnm(pnm, decoded) || decoded.width != c.w || decoded.height != c.h ||
          decoded.channels != (c.alpha ? 4u : 3u)) {
        return 1e9;
      }
      double error = 0;
      for (size_t i = 0; i < px.size(); ++i) {
        if (!c.alpha || i % 4 != 3) error += std::abs(static_cast<double>(decoded.samples[i]) - px[i]);
      }
      return error / static_cast<double>(c.w * c.h * 3);
    };
    const double plain_error = decoded_error(plain);
    ASSERT_LT(plain_error, 5.0);
    EXPECT_LT(decoded_error(squeezed), 1.25 * plain_error);
  }
}

// The frame itself, at the tiers whose DC passes and LF searches the LF
// frame leaves out: with the encode's squeeze switch on it writes the LF
// frame, signals both LF chroma-from-luma factors as 0, and its
// reconstruction is what djxl decodes.
TEST(SqueezeSwitchFiles, FrameReconstructionMatchesTheDecoder) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  ScratchDir dir("squeeze_switch_frame");
  const XybPlanes xyb = xyb_of_linear(128, 80, [](uint64_t x, uint64_t y) -> std::array<float, 3> {
    const float t = 0.5f + 0.4f * std::sin(static_cast<float>(x) / 9.0f) * std::cos(static_cast<float>(y) / 7.0f);
    const float n = static_cast<float>(hash32(static_cast<uint32_t>(y * 4096 + x)) % 64) / 3200.0f;
    return {0.1f + 0.6f * t + n, 0.2f + 0.5f * t * t + n, 0.7f - 0.5f * t + n};
  });
  EncoderOptions options = encoder_options_default();
  options.squeeze_switch = true;
  const std::unique_ptr<LossySettings> lossy = build_lossy_settings(options, xyb.width * xyb.height, 1.0f);
  for (const SpeedTier tier : {SpeedTier::Fast, SpeedTier::Medium, SpeedTier::Slow}) {
    SCOPED_TRACE(static_cast<int>(tier));
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    BitWriter w = float_xyb_codestream_head(xyb.width, xyb.height, *scratch);
    ThreadPool pool = thread_pool_new(2);
    VardctFramePlan plan;
    plan.lossy = lossy.get();
    XybPlanes recon;
    VardctFrameReport report;
    VardctFrameControls controls;
    controls.report = &report;
    const auto err = encode_vardct_frame(xyb, nullptr, 1.0f, *scratch, w, &recon, &plan, {}, tier, nullptr, true,
                                         false, nullptr, &pool, nullptr, &controls);
    ASSERT_FALSE(err.has_value()) << *err;
    EXPECT_TRUE(report.lf_frame);
    EXPECT_EQ(report.lf_factors.ytob, 0);
    EXPECT_EQ(report.lf_factors.ytox, 0);
    uint64_t width = 0, height = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(djxl_float_rgb(dir.path(), w.take_bytes(), width, height, rgb));
    ASSERT_EQ(width * height, xyb.width * xyb.height);
    EXPECT_LT(worst_reconstruction_difference(recon, rgb), 1e-4);
  }
}

}  // namespace
}  // namespace trovex
