// From Medium on a lossy frame reshapes the luma of transforms holding pure
// white and pure black pixels so that after quantisation those pixels
// overshoot past white and black instead of ringing back into the visible
// range: dark text on white keeps a clean white. djxl decodes the frame as
// the encoder reconstructs it.
#include <gtest/gtest.h>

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

TEST(SaturatedPixels, TextOnWhiteKeepsItsWhiteFromMediumOn) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  ScratchDir dir("trovex_saturated_pixels");
  // Black strokes on pure white.
  const XybPlanes xyb = xyb_of_linear(96, 64, [](uint64_t x, uint64_t y) {
    const bool ink = (x % 12 < 2 && y % 16 < 11) || (y % 16 == 5 && x % 24 < 9);
    return ink ? std::array<float, 3>{0.0f, 0.0f, 0.0f} : std::array<float, 3>{1.0f, 1.0f, 1.0f};
  });
  const float white = xyb_of_linear(1, 1, [](uint64_t, uint64_t) {
                        return std::array<float, 3>{1.0f, 1.0f, 1.0f};
                      }).planes[1][0];
  // The white pixels whose luma comes back visibly below white.
  const auto grey_whites = [&](SpeedTier tier, float d) {
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    BitWriter w = float_xyb_codestream_head(xyb.width, xyb.height, *scratch);
    XybPlanes recon;
    const PlanWithRecord framed = plan_with_record(nullptr, tier, xyb, d);
    EXPECT_FALSE(encode_vardct_frame(xyb, nullptr, d, *scratch, w, &recon, &framed.plan, {}, tier).has_value());
    uint64_t dw = 0, dh = 0;
    std::vector<float> rgb;
    EXPECT_TRUE(djxl_float_rgb(dir.path(), w.take_bytes(), dw, dh, rgb));
    EXPECT_EQ(dw * dh, xyb.width * xyb.height);
    EXPECT_LT(worst_reconstruction_difference(recon, rgb), 1e-4);
    uint64_t count = 0;
    for (uint64_t i = 0; i < xyb.width * xyb.height; ++i) {
      count += xyb.planes[1][i] >= white - 0.002f && recon.planes[1][i] < white - 0.01f;
    }
    return count;
  };
  for (float d : {2.0f, 3.0f}) {
    SCOPED_TRACE("d=" + std::to_string(d));
    const uint64_t fast = grey_whites(SpeedTier::Fast, d), medium = grey_whites(SpeedTier::Medium, d);
    EXPECT_LT(3 * medium, 2 * fast);
  }
}

// A worker makes the trellis's working set when it first runs the trellis
// and leaves the saturated-pixel pass's buffers unfilled: a frame of two
// groups is the same whether its buffers are new or left over from an
// encode before, on the calling thread alone or on a pool of three (whose
// workers make their own), at Fast and at Medium (the trellis and the pass
// on), and Medium's decodes with djxl to its reconstruction.
TEST(SaturatedPixels, GroupBuffersNewOrReusedGiveOneFrameOnAnyPool) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  ScratchDir dir("trovex_saturated_buffers");
  const XybPlanes xyb = xyb_of_linear(288, 40, [](uint64_t x, uint64_t y) {
    const bool ink = (x % 12 < 2 && y % 16 < 11) || (y % 16 == 5 && x % 24 < 9);
    const float grey = 0.2f + 0.6f * static_cast<float>(x % 64) / 64.0f;
    if (x >= 160 && x < 200) return std::array<float, 3>{grey, 0.5f * grey, 0.3f};
    return ink ? std::array<float, 3>{0.0f, 0.0f, 0.0f} : std::array<float, 3>{1.0f, 1.0f, 1.0f};
  });
  ThreadPool pool = thread_pool_new(3);
  for (SpeedTier tier : {SpeedTier::Fast, SpeedTier::Medium}) {
    SCOPED_TRACE(speed_tier_name(tier));
    const float d = 2.0f;
    const PlanWithRecord framed = plan_with_record(nullptr, tier, xyb, d);
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    const auto encode = [&](ThreadPool* on, XybPlanes* recon) {
      BitWriter w = float_xyb_codestream_head(xyb.width, xyb.height, *scratch);
      EXPECT_FALSE(encode_vardct_frame(xyb, nullptr, d, *scratch, w, recon, &framed.plan, {}, tier, nullptr, true,
                                       false, nullptr, on)
                       .has_value());
      return w.take_bytes();
    };
    XybPlanes recon;
    const std::vector<uint8_t> first = encode(nullptr, &recon);
    EXPECT_EQ(encode(nullptr, nullptr), first) << "the caller's buffers reused";
    EXPECT_EQ(encode(&pool, nullptr), first) << "new on the workers";
    EXPECT_EQ(encode(&pool, nullptr), first) << "the workers' buffers reused";
    if (tier != SpeedTier::Medium) continue;
    uint64_t dw = 0, dh = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(djxl_float_rgb(dir.path(), first, dw, dh, rgb));
    ASSERT_EQ(dw * dh, xyb.width * xyb.height);
    EXPECT_LT(worst_reconstruction_difference(recon, rgb), 1e-4);
  }
}

}  // namespace
}  // namespace trovex
