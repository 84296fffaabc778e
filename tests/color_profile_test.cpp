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

// A repeated colour is converted once for all its places: every pixel of
// a picture full of repeats (a few hundred colours, the same colour under
// other alphas, over more than one band of rows) has the values its colour
// gets converted alone, bit for bit; grey input likewise.
TEST(ColorProfile, EveryPixelHasTheValuesOfItsColourAlone) {
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 1.8);
  const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
  const auto grey_profile = save(cmsCreateGrayProfile(&d65, gamma));
  cmsFreeToneCurve(gamma);
  const auto rgb = rgb_profile({{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}});
  struct Case {
    uint32_t channels;
    bool alpha;
  };
  for (const Case& c : {Case{3, false}, Case{3, true}, Case{1, false}, Case{1, true}}) {
    const size_t w = 300, h = 120, spp = c.channels + (c.alpha ? 1 : 0);
    std::mt19937 rng(9);
    std::vector<uint8_t> palette(37 * spp);
    for (auto& v : palette) v = rng() & 255;
    std::vector<uint8_t> samples(w * h * spp);
    for (size_t i = 0; i < w * h; ++i) {
      const size_t pick = rng() % 37;
      for (size_t k = 0; k < spp; ++k) samples[i * spp + k] = palette[pick * spp + k];
      if (c.alpha && rng() % 3 == 0) samples[i * spp + spp - 1] = rng() & 255;
      if (rng() % 4 == 0) {  // colours met once or twice
        for (size_t k = 0; k < c.channels; ++k) samples[i * spp + k] = rng() & 255;
      }
    }
    ProfileInput in;
    in.samples8 = samples;
    in.color_channels = c.channels;
    in.has_alpha = c.alpha;
    in.width = w;
    in.height = h;
    const auto& profile = c.channels == 1 ? grey_profile : rgb;
    Converter run;
    Fallible<Image3> whole = run(profile, in);
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    for (size_t i = 0; i < w * h; i += 1201) {
      ProfileInput one = in;
      one.samples8 = std::span<const uint8_t>(samples).subspan(i * spp, spp);
      one.width = one.height = 1;
      Fallible<Image3> alone = run(profile, one);
      ASSERT_TRUE(alone.ok());
      for (uint32_t ch = 0; ch < c.channels; ++ch) {
        const float a = whole.value().plane(ch).f32()[i], b = alone.value().plane(ch).f32()[0];
        EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a)) << "pixel " << i << " channel " << ch << ": " << a << " vs " << b;
      }
    }
  }
}

}  // namespace
}  // namespace trovex
