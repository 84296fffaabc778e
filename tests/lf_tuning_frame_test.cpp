// Frame-level tuning of the lossy frame's quantisation: the search for finer
// Y and B LF steps, and the boost of quantiser bytes in blocks whose detail
// lies in the chroma. Every frame is decoded by djxl and compared with the
// encoder's reconstruction.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "bit_writer.h"
#include "color_correlation.h"
#include "encode_record.h"
#include "external_tools.h"
#include "frame/content_plan.h"
#include "frame/dc_groups.h"
#include "frame/frame_params.h"
#include "frame/vardct.h"
#include "vardct_test_support.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

using namespace test_tools;
namespace fs = std::filesystem;

// One frame through the whole lossy frame encoder, its reconstruction
// compared with djxl's float output; `report`, when given, receives the
// frame's report.
std::vector<uint8_t> code_and_check(const fs::path& dir, const XybPlanes& xyb, float distance,
                                    const VardctFramePlan* plan, SpeedTier tier, VardctFrameReport* report = nullptr) {
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  BitWriter w = float_xyb_codestream_head(xyb.width, xyb.height, *scratch);
  XybPlanes recon;
  const PlanWithRecord framed = plan_with_record(plan, tier, xyb, distance);
  EXPECT_FALSE(encode_vardct_frame(xyb, nullptr, distance, *scratch, w, &recon, &framed.plan, {}, tier, nullptr, true,
                                   false, nullptr, nullptr, nullptr, nullptr, report)
                   .has_value());
  std::vector<uint8_t> bytes = w.take_bytes();
  uint64_t dw = 0, dh = 0;
  std::vector<float> rgb;
  EXPECT_TRUE(djxl_float_rgb(dir, bytes, dw, dh, rgb));
  EXPECT_EQ(dw, xyb.width);
  EXPECT_EQ(dh, xyb.height);
  if (dw == xyb.width && dh == xyb.height) {
    EXPECT_LT(worst_reconstruction_difference(recon, rgb), 1e-4);
  }
  return bytes;
}

XybPlanes planes_of_size(uint64_t w, uint64_t h) {
  XybPlanes p;
  p.width = w;
  p.height = h;
  for (auto& plane : p.planes) plane.assign(w * h, 0.0f);
  return p;
}

// A Y ramp whose block means climb by exactly three of the Y LF steps that
// the scale 0.92 gives: at the default step the levels jitter, at the finer
// one every gradient residual is the same, which saves far more than the
// search's margin. B follows Y, X is zero. A noisy picture keeps its steps.
TEST(LfScaleSearch, FinerStepsAreSignalledWhereTheyPayAndDecodeAsReconstructed) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  ScratchDir dir("lf_scale_search");
  constexpr float DISTANCE = 1.0f;
  const FrameParams params = frame_params_from_distance(DISTANCE);
  const float fine_step = f16_round_channel_scaled(1, 0.92f) / (512.0f * params.lf_scale);
  // Block means at base + 2.725 + 3 (bx + by) fine steps: never near a
  // rounding boundary.
  const float base = std::round(0.1f / fine_step);
  XybPlanes ramp = planes_of_size(128, 128);
  for (uint64_t y = 0; y < ramp.height; ++y) {
    for (uint64_t x = 0; x < ramp.width; ++x) {
      const float v = fine_step * (base + 0.1f + 3.0f * static_cast<float>(x + y) / 8.0f);
      ramp.planes[1][y * ramp.width + x] = v;
      ramp.planes[2][y * ramp.width + x] = v;
    }
  }
  XybPlanes noise = planes_of_size(128, 128);
  for (uint64_t i = 0; i < 128 * 128; ++i) {
    const uint32_t h = hash32(static_cast<uint32_t>(i));
    noise.planes[0][i] = 0.02f * ((h & 255) / 255.0f - 0.5f);
    noise.planes[1][i] = 0.2f + 0.5f * ((h >> 8) & 255) / 255.0f;
    noise.planes[2][i] = 0.2f + 0.5f * ((h >> 16) & 255) / 255.0f;
  }
  VardctFramePlan all8;
  all8.strategy = AcStrategyMap(16, 16);
  struct Case {
    const char* name;
    const XybPlanes* xyb;
    SpeedTier tier;
    bool finer;
  };
  const Case cases[] = {
      {"ramp, medium", &ramp, SpeedTier::Medium, true},
      {"ramp, fast (no first encoding to search on)", &ramp, SpeedTier::Fast, false},
      {"noise, medium", &noise, SpeedTier::Medium, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VardctFrameReport report;
    code_and_check(dir.path(), *c.xyb, DISTANCE, &all8, c.tier, &report);
    const LfScales s = report.lf_scales;
    if (c.finer) {
      EXPECT_LT(s.y, 1.0f);
      EXPECT_GE(s.y, 0.92f - 1e-3f);
      EXPECT_LE(s.b, 1.0f);
    } else {
      EXPECT_EQ(s.y, 1.0f);
      EXPECT_EQ(s.b, 1.0f);
    }
  }
}

// A block of checkered X (|X| = 0.05 everywhere, no luma detail) at
// distance 1: mean chroma 0.05 gives p = 1/3, the chroma steps of 0.1 and
// the chroma's whole share of the steps give q = u = 1, so the byte grows by
// 1 + (1/3)(1.4 + 0.35)(0.4) = 1.2333.
TEST(ChromaTextureBoost, RaisesBytesOnlyWhereTheDetailIsInTheChroma) {
  struct Case {
    const char* name;
    uint64_t w, h;
    bool chroma;  // checkered X, else checkered Y
    float distance;
    uint8_t before;
    std::vector<uint8_t> after;  // every block of the frame
  };
  const Case cases[] = {
      {"chroma detail at d 1", 16, 8, true, 1.0f, 30, {37, 37}},
      {"the byte saturates at 255", 8, 8, true, 1.0f, 250, {255}},
      {"no boost from d 2 on", 8, 8, true, 2.0f, 30, {30}},
      {"no boost below d 0.35", 8, 8, true, 0.3f, 30, {30}},
      {"luma detail", 8, 8, false, 1.0f, 30, {30}},
      // The second block is one pixel wide: its vertical pairs still count.
      {"a clipped block at the edge", 9, 8, true, 1.0f, 30, {37, 37}},
      // The lower right block is a single pixel, without pairs.
      {"a one-pixel block", 9, 9, true, 1.0f, 30, {37, 37, 37, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XybPlanes p = planes_of_size(c.w, c.h);
    for (uint64_t y = 0; y < c.h; ++y) {
      for (uint64_t x = 0; x < c.w; ++x) {
        const float s = (x + y) % 2 == 0 ? 1.0f : -1.0f;
        const uint64_t i = y * c.w + x;
        p.planes[0][i] = c.chroma ? 0.05f * s : 0.0f;
        p.planes[1][i] = c.chroma ? 0.5f : 0.5f + 0.2f * s;
        p.planes[2][i] = p.planes[1][i];
      }
    }
    const uint64_t bw = (c.w + 7) / 8, bh = (c.h + 7) / 8;
    std::vector<uint8_t> field(bw * bh, c.before);
    const XybView view{p.planes[0].data(), p.planes[1].data(), p.planes[2].data(), c.w, c.h};
    boost_chroma_texture_blocks(field, bw, bh, view, 0, 0, c.distance);
    EXPECT_EQ(field, c.after);
  }
}

// Whole frames: a picture with sharp colour edges sets the plan's boost
// from its content analysis; from Medium on the boosted frame codes finer
// (more bytes) than the same plan without the boost; below Medium the boost
// is not applied. Both decode as reconstructed.
TEST(ChromaTextureBoost, FramesWithTheBoostDecodeAsReconstructed) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  ScratchDir dir("chroma_boost");
  const XybPlanes xyb = xyb_of_linear(96, 80, [](uint64_t x, uint64_t y) {
    const bool a = ((x / 3) + (y / 5)) % 2 == 0;
    const float n = static_cast<float>(hash32(static_cast<uint32_t>(y * 96 + x)) % 64) / 2000.0f;
    return a ? std::array<float, 3>{0.05f + n, 0.1f, 0.9f} : std::array<float, 3>{0.9f, 0.6f + n, 0.05f};
  });
  VardctFramePlan plan;
  plan_from_content(plan, xyb, 1.0f, SpeedTier::Medium, false);
  EXPECT_TRUE(plan.chroma_texture_boost);
  for (SpeedTier tier : {SpeedTier::Fast, SpeedTier::Medium}) {
    SCOPED_TRACE(speed_tier_name(tier));
    VardctFramePlan off = plan;
    off.chroma_texture_boost = false;
    const std::vector<uint8_t> with = code_and_check(dir.path(), xyb, 1.0f, &plan, tier);
    const std::vector<uint8_t> without = code_and_check(dir.path(), xyb, 1.0f, &off, tier);
    if (tier == SpeedTier::Fast) {
      EXPECT_EQ(with, without);
    } else {
      EXPECT_GT(with.size(), without.size());
    }
  }
}

}  // namespace
}  // namespace trovex
