// The DC levels of a lossy frame round half away from zero: a flat block
// whose luma lies exactly halfway between two LF steps takes the level
// farther from zero, and djxl decodes the reconstruction.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "encode_record.h"
#include "external_tools.h"
#include "frame/frame_params.h"
#include "frame/vardct.h"
#include "vardct_test_support.h"
#include "worker_scratch.h"

namespace trovex {
namespace {
using namespace test_tools;

TEST(VardctDcLevels, HalfwayValuesRoundAwayFromZero) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  ScratchDir dir("trovex_dc_levels");
  constexpr float distance = 1.0f;
  // The luma LF step of a frame at Fast (no LF scale search): the format's
  // LF dequantisation of Y over 128, global scale and LF quantiser.
  const FrameParams params = frame_params_from_distance(distance);
  const float step = 0.25f * (1.0f / 128.0f) *
                     ((65536.0f / static_cast<float>(params.global_scale)) / static_cast<float>(params.quant_lf));
  // Halves of a step times a power of two are exact, so each value lies
  // exactly between two levels.
  for (float half : {0.5f, -0.5f, 4.5f, -4.5f}) {
    SCOPED_TRACE("luma " + std::to_string(half) + " steps");
    XybPlanes xyb;
    xyb.width = 64;
    xyb.height = 48;
    for (auto& p : xyb.planes) p.assign(xyb.width * xyb.height, 0.0f);
    std::fill(xyb.planes[1].begin(), xyb.planes[1].end(), half * step);
    ASSERT_EQ(std::fabs(half * step / step), std::fabs(half));
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    BitWriter w = float_xyb_codestream_head(xyb.width, xyb.height, *scratch);
    XybPlanes recon;
    const PlanWithRecord framed = plan_with_record(nullptr, SpeedTier::Fast, xyb, distance);
    ASSERT_FALSE(encode_vardct_frame(xyb, nullptr, distance, *scratch, w, &recon, &framed.plan, {}, SpeedTier::Fast)
                     .has_value());
    const float away = std::copysign(std::ceil(std::fabs(half)), half);
    for (float y : recon.planes[1]) ASSERT_NEAR(y / step, away, 1e-3);
    uint64_t dw = 0, dh = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(djxl_float_rgb(dir.path(), w.take_bytes(), dw, dh, rgb));
    ASSERT_EQ(dw * dh, xyb.width * xyb.height);
    EXPECT_LT(worst_reconstruction_difference(recon, rgb), 1e-4);
  }
}

}  // namespace
}  // namespace trovex
