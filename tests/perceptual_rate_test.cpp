// Where the visible-difference judge leads, the trellis (from Medium on) and
// the chroma-from-luma searches weigh rate lower: the same frame codes other
// levels, and djxl decodes what the encoder reconstructs. Below Medium
// neither runs, and the judge's choice leaves the bytes as they are.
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

// Writes the stream head and one frame into the same BitWriter, so the returned bytes are a
// complete stream that djxl can open. The 1.5f passed to plan_with_record must match the one
// passed to encode_vardct_frame, since the plan is prepared for that encode.
std::vector<uint8_t> code(const XybPlanes& xyb, SpeedTier tier, const VardctFramePlan& plan, XybPlanes* recon,
                          const VardctFrameControls* controls = nullptr) {
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  BitWriter w = float_xyb_codestream_head(xyb.width, xyb.height, *scratch);
  ThreadPool pool = thread_pool_new(2);
  const PlanWithRecord framed = plan_with_record(&plan, tier, xyb, 1.5f);
  const auto err = encode_vardct_frame(xyb, nullptr, 1.5f, *scratch, w, recon, &framed.plan, {}, tier, nullptr, true,
                                       false, nullptr, &pool, nullptr, controls);
  // A failed encode is recorded without stopping, and whatever was written so far is still
  // returned to the caller.
  EXPECT_FALSE(err.has_value()) << err.value_or("");
  return w.take_bytes();
}

TEST(PerceptualRate, TheLeadingJudgeMovesTheTrellisAndDjxlDecodes) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  ScratchDir dir("trovex_perceptual_rate");
  // Waves plus hashed noise of at most 255/1500 = 0.17 on the first two channels; the third has no
  // noise. All values stay inside 0 to 1, the first channel peaking near 0.2 + 0.32 + 0.17 = 0.69.
  const XybPlanes xyb = xyb_of_linear(200, 136, [](uint64_t x, uint64_t y) {
    const float t = 0.5f + 0.3f * std::sin(static_cast<float>(x) / 9.0f) * std::cos(static_cast<float>(y) / 6.0f);
    const float n = static_cast<float>(hash32(static_cast<uint32_t>(y * 4096 + x)) % 256) / 1500.0f;
    return std::array<float, 3>{0.2f + 0.4f * t + n, 0.15f + 0.5f * t + n, 0.6f - 0.3f * t};
  });
  // The two plans differ in this one flag, so a change in the bytes can come from nothing else.
  VardctFramePlan plain, perceptual;
  perceptual.cv_judge_primary = true;
  struct Case {
    const char* name;
    SpeedTier tier;
    const VardctFrameControls* controls;
    bool differs;
  };
  const Case cases[] = {{"fast", SpeedTier::Fast, nullptr, false},
                        {"medium", SpeedTier::Medium, nullptr, true},
                        {"slow", SpeedTier::Slow, nullptr, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XybPlanes recon_plain, recon_perceptual;
    const std::vector<uint8_t> a = code(xyb, c.tier, plain, &recon_plain, c.controls);
    const std::vector<uint8_t> b = code(xyb, c.tier, perceptual, &recon_perceptual, c.controls);
    EXPECT_EQ(a != b, c.differs);
    // Each stream is held against its own reconstruction, because the two encodes may rebuild
    // different pixels.
    for (const auto& [bytes, recon] : {std::pair{&a, &recon_plain}, std::pair{&b, &recon_perceptual}}) {
      uint64_t w = 0, h = 0;
      std::vector<float> rgb;
      ASSERT_TRUE(djxl_float_rgb(dir.path(), *bytes, w, h, rgb));
      ASSERT_EQ(w * h, xyb.width * xyb.height);
      EXPECT_LT(worst_reconstruction_difference(*recon, rgb), 1e-4);
    }
  }
}

}  // namespace
}  // namespace trovex
