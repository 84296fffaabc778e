// The colour count of a transform: few colours (at most 24 per 8x8 block,
// each channel taken to 1/1024) make the trellis pay double for a nonzero
// the plain quantiser zeroed. A frame of flat graphics from Medium on (the
// tiers with the trellis) decodes in djxl as the encoder reconstructs it,
// the same file on any number of threads.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "encode_record.h"
#include "external_tools.h"
#include "frame/content_colours.h"
#include "frame/vardct.h"
#include "thread_pool.h"
#include "vardct_test_support.h"
#include "worker_scratch.h"
#include "xyb.h"

namespace trovex {
namespace {
using namespace test_tools;

// A w x h picture whose pixel i takes colour (i / run mod colours) of a
// ramp, colours apart by 2/1024 in Y.
XybPlanes with_colours(uint64_t w, uint64_t h, uint64_t colours, uint64_t run = 1) {
  XybPlanes p;
  p.width = w;
  p.height = h;
  for (auto& plane : p.planes) plane.assign(w * h, 0.0f);
  for (uint64_t i = 0; i < w * h; ++i) {
    p.planes[0][i] = 0.01f;
    p.planes[1][i] = 0.3f + static_cast<float>(i / run % colours) * (2.0f / 1024.0f);
    p.planes[2][i] = 0.25f;
  }
  return p;
}

TEST(ColourCount, AtMostTwentyFourColoursPerBlockAreFew) {
  std::vector<uint64_t> keys;
  struct Case {
    const char* name;
    uint64_t w, h, colours, x0, y0, size_w, size_h;
    bool few;
  };
  const Case cases[] = {
      {"24 colours in an 8x8 block", 8, 8, 24, 0, 0, 8, 8, true},
      {"25 colours in an 8x8 block", 8, 8, 25, 0, 0, 8, 8, false},
      {"96 colours in a 16x16 transform", 16, 16, 96, 0, 0, 16, 16, true},
      {"97 colours in a 16x16 transform", 16, 16, 97, 0, 0, 16, 16, false},
      {"25 colours in a 16x8 transform", 16, 8, 25, 0, 0, 16, 8, true},
      {"384 colours in a 32x32 transform", 32, 32, 384, 0, 0, 32, 32, true},
      {"385 colours in a 32x32 transform", 32, 32, 385, 0, 0, 32, 32, false},
      {"1536 colours in a 64x64 transform", 64, 64, 1536, 0, 0, 64, 64, true},
      {"1537 colours in a 64x64 transform", 64, 64, 1537, 0, 0, 64, 64, false},
      {"a 32x32 transform inside a larger picture", 64, 48, 385, 32, 16, 32, 32, true},
      // Only the pixels inside the picture count: a 16x16 transform over a
      // picture of 16 x 2 pixels sees 32 of its 256.
      {"a transform past the picture's edge", 16, 2, 32, 0, 0, 16, 16, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transform_has_few_colours(with_colours(c.w, c.h, c.colours), c.x0, c.y0, c.size_w, c.size_h, keys),
              c.few)
        << c.name;
  }
  // Values closer than 1/1024 are one colour.
  XybPlanes close = with_colours(8, 8, 64);
  for (uint64_t i = 0; i < 64; ++i) close.planes[1][i] = 0.3f + static_cast<float>(i) * (0.2f / 1024.0f / 64.0f);
  EXPECT_TRUE(transform_has_few_colours(close, 0, 0, 8, 8, keys));
  // Runs of one colour count it once, and a colour met again after others
  // is not counted twice: 32 runs of 2 pixels over 25 or 24 colours.
  EXPECT_FALSE(transform_has_few_colours(with_colours(8, 8, 25, 2), 0, 0, 8, 8, keys));
  EXPECT_TRUE(transform_has_few_colours(with_colours(8, 8, 24, 2), 0, 0, 8, 8, keys));
  // Samples of other bits but the same key (zero and minus zero) are one
  // colour.
  XybPlanes signed_zeros = with_colours(8, 8, 24, 2);
  for (uint64_t i = 0; i < 64; ++i) signed_zeros.planes[0][i] = i % 2 == 0 ? 0.0f : -0.0f;
  EXPECT_TRUE(transform_has_few_colours(signed_zeros, 0, 0, 8, 8, keys));
}

// The white and black the saturated-pixel pass tells pixels by are the luma
// the frame's conversion gives linear white and black.
TEST(SaturatedLuma, IsTheLumaOfWhiteAndBlack) {
  const SaturatedLuma luma = saturated_luma(default_opsin_matrices().forward);
  const auto y_of = [](float v) {
    return xyb_of_linear(1, 1, [v](uint64_t, uint64_t) { return std::array<float, 3>{v, v, v}; }).planes[1][0];
  };
  EXPECT_NEAR(luma.white, y_of(1.0f), 1e-5f);
  EXPECT_NEAR(luma.black, y_of(0.0f), 1e-5f);
  EXPECT_GT(luma.white, 0.8f);
}

TEST(ColourCount, FlatGraphicsFromMediumOnDecodeAsReconstructed) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  ScratchDir dir("trovex_colour_count");
  // Text-like strokes of two colours over a ramp of a few steps.
  const XybPlanes xyb = xyb_of_linear(120, 88, [](uint64_t x, uint64_t y) {
    const bool ink = (x % 11 < 2) || (y % 13 == 3 && x % 29 < 17);
    const float bg = 0.6f + 0.05f * static_cast<float>(x / 40);
    return ink ? std::array<float, 3>{0.05f, 0.04f, 0.3f} : std::array<float, 3>{bg, bg, bg * 0.9f};
  });
  for (SpeedTier tier : {SpeedTier::Medium, SpeedTier::Slow}) {
    for (float d : {1.0f, 3.0f}) {
      SCOPED_TRACE(std::string(speed_tier_name(tier)) + " d=" + std::to_string(d));
      // The file and the reconstruction of 1, 2 and 8 threads.
      std::vector<uint8_t> one;
      XybPlanes recon;
      for (size_t threads : {1, 2, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
        ThreadPool pool = thread_pool_new(threads);
        BitWriter w = float_xyb_codestream_head(xyb.width, xyb.height, *scratch);
        XybPlanes r;
        const PlanWithRecord framed = plan_with_record(nullptr, tier, xyb, d);
        ASSERT_FALSE(encode_vardct_frame(xyb, nullptr, d, *scratch, w, &r, &framed.plan, {}, tier, nullptr, true,
                                         false, nullptr, &pool)
                         .has_value());
        std::vector<uint8_t> bytes = w.take_bytes();
        if (threads == 1) {
          one = std::move(bytes);
          recon = std::move(r);
        } else {
          EXPECT_EQ(bytes, one);
          EXPECT_EQ(r.planes, recon.planes);
        }
      }
      uint64_t dw = 0, dh = 0;
      std::vector<float> rgb;
      ASSERT_TRUE(djxl_float_rgb(dir.path(), one, dw, dh, rgb));
      ASSERT_EQ(dw * dh, xyb.width * xyb.height);
      EXPECT_LT(worst_reconstruction_difference(recon, rgb), 1e-4);
    }
  }
}

}  // namespace
}  // namespace trovex
