// Lossy input with an ICC profile: converted to linear light through the
// profile, checked against the built-in transfer tables and primaries
// matrices for profiles that describe the same colours.
#include "color_profile.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <cstring>
#include <random>

#include "color.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

std::vector<uint8_t> save(cmsHPROFILE p) {
  cmsUInt32Number n = 0;
  EXPECT_TRUE(cmsSaveProfileToMem(p, nullptr, &n));
  std::vector<uint8_t> bytes(n);
  EXPECT_TRUE(cmsSaveProfileToMem(p, bytes.data(), &n));
  cmsCloseProfile(p);
  return bytes;
}

cmsToneCurve* srgb_curve() {
  const cmsFloat64Number params[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  return cmsBuildParametricToneCurve(nullptr, 4, params);
}

std::vector<uint8_t> rgb_profile(const cmsCIExyYTRIPLE& primaries) {
  const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
  cmsToneCurve* c = srgb_curve();
  cmsToneCurve* curves[3] = {c, c, c};
  auto bytes = save(cmsCreateRGBProfile(&d65, &primaries, curves));
  cmsFreeToneCurve(c);
  return bytes;
}

struct Converter {
  ThreadPool pool = thread_pool_new(1);
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  Fallible<Image3> operator()(std::span<const uint8_t> profile, const ProfileInput& in, size_t threads = 1) {
    if (pool.thread_count() != threads) pool = thread_pool_new(threads);
    return linearize_with_icc_profile(profile, in, pool, threads, *scratch);
  }
};

std::vector<uint8_t> random_samples(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> s(n);
  for (auto& v : s) v = rng() & 255;
  return s;
}

TEST(ColorProfile, SrgbProfileMatchesTheSrgbTable) {
  const auto profile = rgb_profile({{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}});
  const auto samples = random_samples(31 * 17 * 3, 1);
  ProfileInput in;
  in.samples8 = samples;
  in.width = 31;
  in.height = 17;
  Converter run;
  Fallible<Image3> out = run(profile, in);
  ASSERT_TRUE(out.ok()) << out.error().message();
  const auto table = build_transfer_lut(8, 13);
  for (size_t i = 0; i < 31 * 17; ++i) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(out.value().plane(c).f32()[i], (*table)[samples[3 * i + c]], 2e-3) << i << " " << c;
    }
  }
}

TEST(ColorProfile, P3ProfileMatchesThePrimariesMatrixAndKeepsNegatives) {
  const auto profile = rgb_profile({{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}});
  auto samples = random_samples(20 * 10 * 4, 2);
  samples[0] = 0, samples[1] = 255, samples[2] = 0;  // pure P3 green
  ProfileInput in;
  in.samples8 = samples;
  in.has_alpha = true;
  in.width = 20;
  in.height = 10;
  Converter run;
  Fallible<Image3> out = run(profile, in);
  ASSERT_TRUE(out.ok()) << out.error().message();
  ColorEncoding p3;
  p3.primaries = 11;
  const TransferLut lut = make_transfer_lut(p3, 8, true);
  std::vector<float> r(200), g(200), b(200);
  linear_rows_rgba8(lut, samples, 0, r, g, b);
  for (size_t i = 0; i < 200; ++i) {
    EXPECT_NEAR(out.value().plane(0).f32()[i], r[i], 3e-3) << i;
    EXPECT_NEAR(out.value().plane(1).f32()[i], g[i], 3e-3) << i;
    EXPECT_NEAR(out.value().plane(2).f32()[i], b[i], 3e-3) << i;
  }
  EXPECT_LT(out.value().plane(0).f32()[0], -0.1f);  // outside sRGB: negative red
}

TEST(ColorProfile, GreySixteenBitWithAlpha) {
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
  const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
  const auto profile = save(cmsCreateGrayProfile(&d65, gamma));
  cmsFreeToneCurve(gamma);
  std::vector<uint16_t> samples(9 * 2 * 2);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(i * 3851);
  ProfileInput in;
  in.samples16 = samples;
  in.sixteen_bit = true;
  in.color_channels = 1;
  in.has_alpha = true;
  in.width = 9;
  in.height = 2;
  Converter run;
  Fallible<Image3> out = run(profile, in);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(out.value().plane(1).empty());
  for (size_t i = 0; i < 18; ++i) {
    EXPECT_NEAR(out.value().plane(0).f32()[i], std::pow(samples[2 * i] / 65535.0, 2.2), 2e-3) << i;
  }
}

TEST(ColorProfile, UnusableProfilesAreErrors) {
  const auto samples = random_samples(12, 3);
  ProfileInput in;
  in.samples8 = samples;
  in.width = 2;
  in.height = 2;
  Converter run;
  const std::string prefix = "invalid option: ICC profile cannot be converted to linear light: ";
  const auto garbage = random_samples(300, 4);
  EXPECT_EQ(run(garbage, in).error().message(), prefix + "the profile is not readable");
  EXPECT_EQ(run({}, in).error().message(), prefix + "the profile is empty");
  const auto lab = save(cmsCreateLab4Profile(nullptr));
  EXPECT_EQ(run(lab, in).error().message(), prefix + "an RGB image needs an RGB profile");
  ProfileInput grey = in;
  grey.color_channels = 1;
  const auto srgb = rgb_profile({{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}});
  EXPECT_EQ(run(srgb, grey).error().message(), prefix + "a grey image needs a grey profile");
}

TEST(ColorProfile, PlanesDoNotDependOnTheThreadCount) {
  const auto profile = rgb_profile({{0.708, 0.292, 1}, {0.170, 0.797, 1}, {0.131, 0.046, 1}});
  const size_t w = 97, h = 400;
  const auto samples = random_samples(w * h * 3, 5);
  ProfileInput in;
  in.samples8 = samples;
  in.width = w;
  in.height = h;
  Converter one, many;
  Fallible<Image3> a = one(profile, in, 1), b = many(profile, in, 8);
  ASSERT_TRUE(a.ok() && b.ok());
  for (int c = 0; c < 3; ++c) EXPECT_EQ(0, std::memcmp(a.value().plane(c).f32(), b.value().plane(c).f32(), w * h * 4));
}

}  // namespace
}  // namespace trovex
