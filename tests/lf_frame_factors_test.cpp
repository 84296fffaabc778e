// A frame whose DC goes into an LF frame of its own (progressive) signals
// both LF chroma-from-luma factors as 0 and keeps its LF steps: the decoder
// takes the DC from the LF frame and reads neither. The same picture coded
// with its own DC takes nonzero factors, so the case has teeth. Both files
// decode in djxl to the encoder's reconstruction.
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

TEST(LfFrameFactors, AnLfFrameLeavesBothFactorsAtZero) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  ScratchDir dir("trovex_lf_frame_factors");
  // In XYB: B follows Y at 0.7 (the format's base is 1) and X at 0.06
  // (base 0), so the DC's chroma is best predicted with nonzero factors.
  XybPlanes xyb;
  xyb.width = 512;
  xyb.height = 384;
  for (auto& p : xyb.planes) p.resize(xyb.width * xyb.height);
  for (uint64_t y = 0; y < xyb.height; ++y) {
    for (uint64_t x = 0; x < xyb.width; ++x) {
      const float t = 0.5f + 0.4f * std::sin(static_cast<float>(x) / 37.0f) * std::cos(static_cast<float>(y) / 29.0f);
      const float n = static_cast<float>(hash32(static_cast<uint32_t>(y * 4096 + x)) % 64) / 6400.0f;
      const float luma = 0.15f + 0.6f * t + n;
      const size_t i = y * xyb.width + x;
      xyb.planes[0][i] = 0.06f * (luma - 0.45f);
      xyb.planes[1][i] = luma;
      xyb.planes[2][i] = 0.1f + 0.7f * luma;
    }
  }
  for (const bool lf_frame : {false, true}) {
    SCOPED_TRACE(lf_frame ? "LF frame" : "own DC");
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    BitWriter w = float_xyb_codestream_head(xyb.width, xyb.height, *scratch);
    ThreadPool pool = thread_pool_new(2);
    XybPlanes recon;
    VardctFrameReport report;
    VardctFrameControls controls;
    controls.report = &report;
    const PlanWithRecord framed = plan_with_record(nullptr, SpeedTier::Medium, xyb, 2.0f);
    const auto err = encode_vardct_frame(xyb, nullptr, 2.0f, *scratch, w, &recon, &framed.plan, {}, SpeedTier::Medium,
                                         nullptr, true, lf_frame, nullptr, &pool, nullptr, &controls);
    ASSERT_FALSE(err.has_value()) << *err;
    if (lf_frame) {
      EXPECT_EQ(report.lf_factors.ytob, 0);
      EXPECT_EQ(report.lf_factors.ytox, 0);
    } else {
      EXPECT_TRUE(report.lf_factors.ytob != 0 || report.lf_factors.ytox != 0);
    }
    uint64_t width = 0, height = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(djxl_float_rgb(dir.path(), w.take_bytes(), width, height, rgb));
    ASSERT_EQ(width * height, xyb.width * xyb.height);
    EXPECT_LT(worst_reconstruction_difference(recon, rgb), 1e-4);
  }
}

}  // namespace
}  // namespace trovex
