// The decoder's adaptive DC smoothing as a lossy frame decides it: on where
// it brings the luma DC closer to the source block means, skipped elsewhere.
// The frame header carries the decision, the reconstruction carries the
// smoothing's effect, and djxl decodes what the encoder reconstructs; the
// bytes do not depend on the workers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "encode_record.h"
#include "external_tools.h"
#include "frame/vardct.h"
#include "thread_pool.h"
#include "vardct_test_support.h"
#include "worker_scratch.h"

namespace trovex {
namespace {
using namespace test_tools;

using Pattern = std::function<std::array<float, 3>(uint64_t, uint64_t)>;

struct Coded {
  std::vector<uint8_t> bytes;
  uint64_t frame_start = 0;  // bit offset of the frame header
};

Coded code(const XybPlanes& xyb, float distance, SpeedTier tier, XybPlanes* recon, size_t threads = 1) {
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  BitWriter w = float_xyb_codestream_head(xyb.width, xyb.height, *scratch);
  Coded c;
  c.frame_start = w.total;
  ThreadPool pool = thread_pool_new(threads);
  const PlanWithRecord framed = plan_with_record(nullptr, tier, xyb, distance);
  const auto err = encode_vardct_frame(xyb, nullptr, distance, *scratch, w, recon, &framed.plan, {}, tier, nullptr,
                                       true, false, nullptr, &pool);
  EXPECT_FALSE(err.has_value());
  c.bytes = w.take_bytes();
  return c;
}

// The frame header's flags field of a regular frame starting at bit `at`.
uint64_t frame_flags(const Coded& c) {
  uint64_t at = c.frame_start;
  const auto bits = [&](uint32_t n) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i, ++at) v |= uint64_t{(c.bytes[at / 8] >> (at % 8)) & 1u} << i;
    return v;
  };
  EXPECT_EQ(bits(1), 0u);  // not all default
  EXPECT_EQ(bits(2), 0u);  // regular frame
  EXPECT_EQ(bits(1), 0u);  // VarDCT
  switch (bits(2)) {
    case 0: return 0;
    case 1: return 1 + bits(4);
    case 2: return 17 + bits(8);
    default: ADD_FAILURE() << "a flags field longer than the frame writes"; return 0;
  }
}
constexpr uint64_t SKIP_SMOOTHING = 128;

TEST(DcSmoothingFrame, TheHeaderFollowsTheDecisionAndDjxlDecodesTheReconstruction) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  ScratchDir dir("trovex_dc_smoothing_frame");
  // A slow two-dimensional ramp: its block means lie between the coarse DC
  // levels, and the decoder's smoothing brings them back.
  const Pattern ramp = [](uint64_t x, uint64_t y) {
    const float t = 0.0011f * static_cast<float>(x) + 0.0007f * static_cast<float>(y);
    return std::array<float, 3>{0.15f + 0.5f * t, 0.2f + 0.6f * t, 0.6f - 0.3f * t};
  };
  // Blocks of unrelated brightness: smoothing them pulls every DC away from
  // its block's mean.
  const Pattern blocks = [](uint64_t x, uint64_t y) {
    const uint32_t v = hash32(static_cast<uint32_t>((y / 8) * 1000 + x / 8));
    const float t = static_cast<float>(v & 255) / 255.0f;
    return std::array<float, 3>{0.1f + 0.6f * t, 0.1f + 0.7f * t, 0.2f + 0.5f * t};
  };
  struct Case {
    const char* name;
    const Pattern* pattern;
    float distance;
    SpeedTier tier;
    bool smoothed;
  };
  const Case cases[] = {
      {"ramp ultrafast d8", &ramp, 8.0f, SpeedTier::UltraFast, true},
      {"ramp fast d4", &ramp, 4.0f, SpeedTier::Fast, true},
      // From MediumSlow on the filter setting is searched on the smoothed
      // reconstruction; at ExtraSlow the quantiser loop runs before.
      {"ramp medium-slow d4", &ramp, 4.0f, SpeedTier::MediumSlow, true},
      {"ramp extraslow d2", &ramp, 2.0f, SpeedTier::ExtraSlow, true},
      {"blocks fast d1", &blocks, 1.0f, SpeedTier::Fast, false},
      {"blocks fast d4", &blocks, 4.0f, SpeedTier::Fast, false},
      {"blocks slow d1", &blocks, 1.0f, SpeedTier::Slow, false},
      {"blocks medium-slow d4", &blocks, 4.0f, SpeedTier::MediumSlow, false},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const XybPlanes xyb = xyb_of_linear(181, 133, *c.pattern);
    XybPlanes recon;
    const Coded coded = code(xyb, c.distance, c.tier, &recon);
    EXPECT_EQ((frame_flags(coded) & SKIP_SMOOTHING) == 0, c.smoothed);
    uint64_t w = 0, h = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(djxl_float_rgb(dir.path(), coded.bytes, w, h, rgb));
    ASSERT_EQ(w * h, xyb.width * xyb.height);
    EXPECT_LT(worst_reconstruction_difference(recon, rgb), 1e-4);
  }
}

// The measure runs on the pool from 8192 interior blocks on: the bytes and
// the reconstruction are those of one thread.
TEST(DcSmoothingFrame, WorkersChangeNeitherTheDecisionNorTheBytes) {
  const XybPlanes xyb = xyb_of_linear(800, 776, [](uint64_t x, uint64_t y) {
    const float t = 0.0004f * static_cast<float>(x) + 0.0003f * static_cast<float>(y);
    const float n = static_cast<float>(hash32(static_cast<uint32_t>(y * 4096 + x)) % 64) / 6400.0f;
    return std::array<float, 3>{0.15f + 0.5f * t + n, 0.2f + 0.6f * t, 0.6f - 0.3f * t};
  });
  XybPlanes one_recon;
  const Coded one = code(xyb, 4.0f, SpeedTier::Fast, &one_recon, 1);
  EXPECT_EQ(frame_flags(one) & SKIP_SMOOTHING, 0u);
  for (size_t threads : {2, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    XybPlanes recon;
    EXPECT_EQ(code(xyb, 4.0f, SpeedTier::Fast, &recon, threads).bytes, one.bytes);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(recon.planes[c], one_recon.planes[c]);
  }
}

}  // namespace
}  // namespace trovex
