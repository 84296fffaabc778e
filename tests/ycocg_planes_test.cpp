// Reference frames of three integer planes in the reversible YCoCg form.
#include "lossless/xyb.h"

#include <gtest/gtest.h>

#include <random>

#include "bit_writer.h"
#include "check.h"
#include "lossy_settings.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

// The decoder's inverse.
std::array<int32_t, 3> inverse(int32_t y, int32_t co, int32_t cg) {
  // The right shifts must round down for negative values, as in the forward direction. For (63,
  // 255, -127): t = 63 + 64 = 127, g = -127 + 127 = 0, b = 127 - 127 = 0, and red is 0 + 255.
  const int32_t t = y - (cg >> 1);
  const int32_t g = cg + t;
  const int32_t b = t - (co >> 1);
  return {b + co, g, b};
}

TEST(YcocgPlanes, WorkedValuesAndExactInverse) {
  struct Case {
    std::array<int32_t, 3> rgb, ycocg;
  };
  // Red forward: co = 255 - 0, t = 0 + 127, cg = 0 - 127, y = 127 - 64 = 63. The last case has co
  // = -1, whose half must round down to -1; rounding towards zero would give all-zero luma and cg.
  const Case cases[] = {{{255, 0, 0}, {63, 255, -127}},
                        {{0, 255, 0}, {127, 0, 255}},
                        {{0, 0, 255}, {63, -255, -127}},
                        {{-1, 0, 0}, {-1, -1, 1}}};
  for (const Case& c : cases) {
    const std::vector<int32_t> r = {c.rgb[0]}, g = {c.rgb[1]}, b = {c.rgb[2]};
    Fallible<Image3> out = ycocg_planes(r, g, b, 1, 1);
    ASSERT_TRUE(out.ok());
    const Image3& p = out.value();
    EXPECT_EQ(p.plane(0).i32()[0], c.ycocg[0]);
    EXPECT_EQ(p.plane(1).i32()[0], c.ycocg[1]);
    EXPECT_EQ(p.plane(2).i32()[0], c.ycocg[2]);
    EXPECT_EQ(inverse(c.ycocg[0], c.ycocg[1], c.ycocg[2]), c.rgb);
  }
  std::mt19937 rng(6);
  // Differences can reach 140000, so intermediate values kept in 16 bits would break the round
  // trip.
  std::uniform_int_distribution<int32_t> u(-70000, 70000);
  std::vector<int32_t> r(600), g(600), b(600);
  for (size_t i = 0; i < 600; ++i) r[i] = u(rng), g[i] = u(rng), b[i] = u(rng);
  Fallible<Image3> out = ycocg_planes(r, g, b, 30, 20);
  ASSERT_TRUE(out.ok());
  for (size_t i = 0; i < 600; ++i) {
    const auto back =
        inverse(out.value().plane(0).i32()[i], out.value().plane(1).i32()[i], out.value().plane(2).i32()[i]);
    EXPECT_EQ(back, (std::array<int32_t, 3>{r[i], g[i], b[i]})) << i;
  }
}

TEST(YcocgPlanes, TiersAlphaAndRows) {
  // Both ends are clamped: the fast tiers rise to Medium and ExtraSlow drops to Slow, while
  // MediumSlow passes through.
  EXPECT_EQ(ycocg_frame_tier(SpeedTier::UltraFast), SpeedTier::Medium);
  EXPECT_EQ(ycocg_frame_tier(SpeedTier::Fast), SpeedTier::Medium);
  EXPECT_EQ(ycocg_frame_tier(SpeedTier::MediumSlow), SpeedTier::MediumSlow);
  EXPECT_EQ(ycocg_frame_tier(SpeedTier::ExtraSlow), SpeedTier::Slow);

  // No alpha in means no alpha out, not an empty plane.
  EXPECT_FALSE(alpha_plane_zeroed_like(nullptr, 10).has_value());
  const AlphaPlane a16 = AlphaPlane::from_u16({1, 2, 3}, 12);
  // Sample kind and bit depth come from the source, but the length comes from the argument: 5
  // zeros from a plane of 3.
  const auto z = alpha_plane_zeroed_like(&a16, 5);
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->kind, AlphaPlane::Kind::U16);
  EXPECT_EQ(z->bit_depth, 12);
  EXPECT_EQ(z->u16, std::vector<uint16_t>(5, 0));
}

TEST(YcocgPlanes, FrameIsWrittenOrTheAllocationErrorReturned) {
  EncoderOptions o = encoder_options_default();
  o.num_threads = 2;
  auto settings = build_lossy_settings(o, 64, 1.0f);
  auto scratch = new_caller_scratch();
  std::vector<int32_t> r(16 * 8, 10), g(16 * 8, 20), b(16 * 8, 30);
  BitWriter writer;
  // The result is an optional error, so an empty one means success.
  EXPECT_FALSE(encode_ycocg_planes_modular(r, g, b, 16, 8, nullptr, SpeedTier::Fast, *settings, *scratch, 2, writer)
                   .has_value());
  EXPECT_GT(writer.total, 0u);

  BitWriter untouched;
  // 2^80 samples overflow a 64-bit size and would wrap to 0, so the failure must be caught from
  // the dimensions, before the 128-sample inputs are read or a bit is written.
  const auto error = encode_ycocg_planes_modular(r, g, b, size_t{1} << 40, size_t{1} << 40, nullptr,
                                                 SpeedTier::Fast, *settings, *scratch, 2, untouched);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), EncodeError::Kind::AllocationFailed);
  EXPECT_EQ(untouched.total, 0u);
}

}  // namespace
}  // namespace trovex
