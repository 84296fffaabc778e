// The block-shape search of a lossy frame runs one analysis per 2048-pixel
// group, the groups side by side on the pool: the bytes and the
// reconstruction are those of one thread. Where the tier learns each group's
// rate prices from a trial selection, the settings' switch turns that trial
// off; either way djxl decodes what the encoder reconstructs.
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

std::vector<uint8_t> code(const XybPlanes& xyb, float distance, SpeedTier tier, const VardctFramePlan* plan,
                          XybPlanes* recon, size_t threads) {
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  BitWriter w = float_xyb_codestream_head(xyb.width, xyb.height, *scratch);
  ThreadPool pool = thread_pool_new(threads);
  const PlanWithRecord framed = plan_with_record(plan, tier, xyb, distance);
  const auto err = encode_vardct_frame(xyb, nullptr, distance, *scratch, w, recon, &framed.plan, {}, tier, nullptr,
                                       true, false, nullptr, &pool);
  EXPECT_FALSE(err.has_value()) << err.value_or("");
  return w.take_bytes();
}

// Two groups: 2048 pixels and a 64-pixel strip. The first learns its prices
// from a mosaic of its tiles, the second (one tile) from itself.
XybPlanes two_groups() {
  return xyb_of_linear(2112, 64, [](uint64_t x, uint64_t y) {
    const float t = 0.5f + 0.3f * std::sin(static_cast<float>(x) / 11.0f) * std::cos(static_cast<float>(y) / 7.0f);
    const float n = static_cast<float>(hash32(static_cast<uint32_t>(y * 4096 + x)) % 128) / 1600.0f;
    // Sharp steps every 40 pixels, smooth in between: the search has
    // shapes to choose between.
    const float step = (x / 40) % 2 == 0 ? 0.0f : 0.25f;
    return std::array<float, 3>{0.2f + 0.4f * t + n, 0.15f + 0.5f * t + step, 0.6f - 0.3f * t + 0.5f * n};
  });
}

TEST(DcGroupAnalysis, GroupsSideBySideGiveTheBytesOfOneThread) {
  const XybPlanes xyb = two_groups();
  XybPlanes one_recon;
  const std::vector<uint8_t> one = code(xyb, 1.5f, SpeedTier::MediumSlow, nullptr, &one_recon, 1);
  for (size_t threads : {2, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    XybPlanes recon;
    EXPECT_EQ(code(xyb, 1.5f, SpeedTier::MediumSlow, nullptr, &recon, threads), one);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(recon.planes[c], one_recon.planes[c]);
  }
}

TEST(DcGroupAnalysis, TheTrialSwitchChangesTheSearchAndBothDecode) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  ScratchDir dir("trovex_dc_group_analysis");
  const XybPlanes xyb = two_groups();
  VardctFramePlan with_trial, without_trial;
  without_trial.rate_price_trial = false;
  struct Case {
    const char* name;
    SpeedTier tier;
    bool trial_tier;  // the tier learns rate prices from a trial
  };
  const Case cases[] = {{"medium", SpeedTier::Medium, false}, {"medium-slow", SpeedTier::MediumSlow, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XybPlanes recon_on, recon_off;
    const std::vector<uint8_t> on = code(xyb, 1.5f, c.tier, &with_trial, &recon_on, 2);
    const std::vector<uint8_t> off = code(xyb, 1.5f, c.tier, &without_trial, &recon_off, 2);
    EXPECT_EQ(on != off, c.trial_tier);
    for (const auto& [bytes, recon] : {std::pair{&on, &recon_on}, std::pair{&off, &recon_off}}) {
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
