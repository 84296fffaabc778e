// Lossy input with an ICC profile: converted to linear light through the
// profile, checked against the built-in transfer tables and primaries
// matrices for profiles that describe the same colours.
#include "color_profile.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "color.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

// Takes over the profile handle and closes it, so callers pass a freshly created profile and keep
// only its bytes. The first save call has no buffer and just reports the size in n; the second
// writes into a buffer of that size.
std::vector<uint8_t> save(cmsHPROFILE p) {
  cmsUInt32Number n = 0;
  EXPECT_TRUE(cmsSaveProfileToMem(p, nullptr, &n));
  std::vector<uint8_t> bytes(n);
  EXPECT_TRUE(cmsSaveProfileToMem(p, bytes.data(), &n));
  cmsCloseProfile(p);
  return bytes;
}

// Parametric type 4 takes {g, a, b, c, d}: (a*x + b)^g from d upwards and c*x below it. At x =
// 0.02 the linear part gives 0.02 / 12.92, about 0.00155. The caller frees the curve.
cmsToneCurve* srgb_curve() {
  const cmsFloat64Number params[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  return cmsBuildParametricToneCurve(nullptr, 4, params);
}

// Builds a matrix profile with a D65 white and the sRGB curve, so callers vary the primaries
// alone. All three channels share one curve object, which is why it is freed once, and only after
// save has serialised and closed the profile.
std::vector<uint8_t> rgb_profile(const cmsCIExyYTRIPLE& primaries) {
  const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
  cmsToneCurve* c = srgb_curve();
  cmsToneCurve* curves[3] = {c, c, c};
  auto bytes = save(cmsCreateRGBProfile(&d65, &primaries, curves));
  cmsFreeToneCurve(c);
  return bytes;
}

// Keeps the pool and the scratch memory from call to call, so successive conversions in a test
// also exercise reused scratch. The pool is replaced only when a call asks for another thread
// count than it has.
struct Converter {
  ThreadPool pool = thread_pool_new(1);
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  Fallible<Image3> operator()(std::span<const uint8_t> profile, const ProfileInput& in, size_t threads = 1) {
    if (pool.thread_count() != threads) pool = thread_pool_new(threads);
    return linearize_with_icc_profile(profile, in, pool, threads, *scratch);
  }
};

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on every
// platform and a failure can be reproduced.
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
  // The input is interleaved and the output planar: channel c of pixel i is sample 3 * i + c, but
  // entry i of plane c. The tolerance leaves room for the colour engine's own rounding of curves
  // and matrix.
  for (size_t i = 0; i < 31 * 17; ++i) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(out.value().plane(c).f32()[i], (*table)[samples[3 * i + c]], 2e-3) << i << " " << c;
    }
  }
}

TEST(ColorProfile, P3ProfileMatchesThePrimariesMatrixAndKeepsNegatives) {
  const auto profile = rgb_profile({{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}});
  auto samples = random_samples(20 * 10 * 4, 2);
  // Pixel 0 is set by hand so that the last check of the test has a known colour; the other 199
  // pixels stay random.
  samples[0] = 0, samples[1] = 255, samples[2] = 0;  // pure P3 green
  ProfileInput in;
  in.samples8 = samples;
  in.has_alpha = true;
  in.width = 20;
  in.height = 10;
  Converter run;
  Fallible<Image3> out = run(profile, in);
  ASSERT_TRUE(out.ok()) << out.error().message();
  // The expected values take the route without a profile: the default transfer curve as a table,
  // then the matrix of primaries code 11. Both routes must skip the fourth sample of each pixel.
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
  // P3 green has a linear sRGB red of about -0.22, so a conversion that clamped to 0..1 would fail
  // here.
  EXPECT_LT(out.value().plane(0).f32()[0], -0.1f);  // outside sRGB: negative red
}

TEST(ColorProfile, GreySixteenBitWithAlpha) {
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
  const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
  const auto profile = save(cmsCreateGrayProfile(&d65, gamma));
  cmsFreeToneCurve(gamma);
  // 9 x 2 pixels of two samples each, grey then alpha.
  std::vector<uint16_t> samples(9 * 2 * 2);
  // The cast wraps modulo 65536: i = 17 gives 65467, while i = 18 gives 69318 - 65536 = 3782. The
  // samples thus spread over the whole 16-bit range instead of saturating.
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
  // A grey image fills plane 0 alone; code that reads the result must not expect three planes.
  EXPECT_TRUE(out.value().plane(1).empty());
  for (size_t i = 0; i < 18; ++i) {
    // Grey sits at the even indices. An alpha value taken for grey would show as a mismatch.
    EXPECT_NEAR(out.value().plane(0).f32()[i], std::pow(samples[2 * i] / 65535.0, 2.2), 2e-3) << i;
  }
}

// The samples suit a 2 x 2 RGB image (12 bytes), so the profile is what each call fails on. Whole
// messages are compared, which tells the different reasons apart.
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
  // A Lab profile is well formed and can be opened, so it gets past the readability check and is
  // refused for its colour space.
  const auto lab = save(cmsCreateLab4Profile(nullptr));
  EXPECT_EQ(run(lab, in).error().message(), prefix + "an RGB image needs an RGB profile");
  // Same samples, declared as one channel: the mismatch is now between a grey image and an RGB
  // profile.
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
  // Separate converters, so the two runs share neither pool nor scratch memory.
  Converter one, many;
  Fallible<Image3> a = one(profile, in, 1), b = many(profile, in, 8);
  ASSERT_TRUE(a.ok() && b.ok());
  // Compared as bytes, four per float: splitting the work among threads may not change even the
  // last bit.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(0, std::memcmp(a.value().plane(c).f32(), b.value().plane(c).f32(), w * h * 4));
  // Planes brought by the caller, filled with NaN: every sample is written,
  // and the result is made of them.
  Image3 brought = image3_new(w, h);
  for (ImagePlane& p : brought.planes) std::fill_n(p.f32(), p.size(), std::numeric_limits<float>::quiet_NaN());
  // Remembered before the call, so the check that the result uses the same storage does not depend
  // on what the image holds afterwards.
  const float* at = brought.plane(1).f32();
  ThreadPool pool = thread_pool_new(4);
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  Fallible<Image3> into = linearize_with_icc_profile(profile, in, pool, 4, *scratch, &brought);
  ASSERT_TRUE(into.ok());
  EXPECT_EQ(into.value().plane(1).f32(), at);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(0, std::memcmp(a.value().plane(c).f32(), into.value().plane(c).f32(), w * h * 4));
}

// Each pixel converted on its own by the colour engine, as the converter
// sets it up (the profile's intent, no cache, high-resolution tables).
std::vector<float> convert_each_pixel(const std::vector<uint8_t>& profile, const std::vector<uint8_t>& samples,
                                      bool grey, bool alpha) {
  cmsHPROFILE src = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* curves[3] = {linear, linear, linear};
  cmsHPROFILE dst = grey ? cmsCreateGrayProfile(&d65, linear) : cmsCreateRGBProfile(&d65, &primaries, curves);
  // The formats with alpha declare it as an extra channel, which the engine steps over without
  // converting it.
  const cmsUInt32Number in_format =
      grey ? (alpha ? TYPE_GRAYA_8 : TYPE_GRAY_8) : (alpha ? TYPE_RGBA_8 : TYPE_RGB_8);
  cmsHTRANSFORM t = cmsCreateTransform(src, in_format, dst, grey ? TYPE_GRAY_FLT : TYPE_RGB_FLT,
                                       cmsGetHeaderRenderingIntent(src), cmsFLAGS_NOCACHE | cmsFLAGS_HIGHRESPRECALC);
  const size_t spp = (grey ? 1 : 3) + (alpha ? 1 : 0), out = grey ? 1 : 3;
  std::vector<float> values(samples.size() / spp * out);
  // A pixel count of 1 per call keeps each result independent of its neighbours. Output is
  // interleaved, with three floats per RGB pixel or one per grey pixel.
  for (size_t i = 0; i < samples.size() / spp; ++i) cmsDoTransform(t, &samples[i * spp], &values[i * out], 1);
  cmsDeleteTransform(t);
  cmsCloseProfile(src);
  cmsCloseProfile(dst);
  cmsFreeToneCurve(linear);
  return values;
}

// Images of few colours (and grey ones) convert each colour once: the
// planes are still those of converting every pixel by itself, whatever the
// alpha beside the colour and the thread count; an image of mostly distinct
// colours converts every pixel. In runs a pixel mostly repeats its left
// neighbour's colour (its alpha changing or not), as flat areas of photos do.
TEST(ColorProfile, RepeatedColoursConvertLikeEveryPixelByItself) {
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 1.8);
  const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
  const auto grey_profile = save(cmsCreateGrayProfile(&d65, gamma));
  cmsFreeToneCurve(gamma);
  const auto p3 = rgb_profile({{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}});
  struct Case {
    bool grey, alpha;
    uint32_t colours;  // 0: every sample random
    bool runs = false;
  };
  // Palettes of 700 to 20000 colours repeat often among 69000 pixels, while random RGB is mostly
  // distinct. Random grey still has at most 256 values, so it repeats even with colours = 0.
  for (const Case& k : {Case{false, false, 700}, Case{false, true, 5000}, Case{false, false, 0},
                        Case{true, false, 0}, Case{true, true, 0}, Case{false, true, 3000, true},
                        Case{false, false, 20000, true}, Case{true, true, 0, true}}) {
    const size_t w = 300, h = 230, spp = (k.grey ? 1 : 3) + (k.alpha ? 1 : 0);
    std::mt19937 rng(k.colours + spp);
    std::vector<uint32_t> palette(k.colours);
    for (auto& c : palette) c = rng() & 0xFFFFFF;
    std::vector<uint8_t> samples(w * h * spp);
    for (size_t i = 0; i < w * h; ++i) {
      const uint32_t c = k.colours != 0 ? palette[rng() % k.colours] : rng();
      // The first pixel of a row never copies, since its predecessor in memory belongs to the row
      // above. Elsewhere in a case with runs, three pixels in four repeat their left neighbour on
      // average.
      const bool repeat = k.runs && i % w != 0 && rng() % 4 != 0;
      for (size_t j = 0; j < spp; ++j) {
        // A colour is unpacked from its low byte up: 0x123456 gives 0x56, 0x34, 0x12.
        samples[i * spp + j] = repeat ? samples[(i - 1) * spp + j] : static_cast<uint8_t>(c >> (8 * j));
      }
      // Drawn after the colour is written, so it also replaces an alpha copied from the left
      // neighbour: equal colours get differing alpha.
      if (k.alpha) samples[i * spp + spp - 1] = static_cast<uint8_t>(rng());
    }
    ProfileInput in;
    in.samples8 = samples;
    in.color_channels = k.grey ? 1 : 3;
    in.has_alpha = k.alpha;
    in.width = w;
    in.height = h;
    const std::vector<float> expected = convert_each_pixel(k.grey ? grey_profile : p3, samples, k.grey, k.alpha);
    for (size_t threads : {1, 4}) {
      Converter run;
      Fallible<Image3> out = run(k.grey ? grey_profile : p3, in, threads);
      ASSERT_TRUE(out.ok()) << out.error().message();
      const size_t channels = k.grey ? 1 : 3;
      for (size_t c = 0; c < channels; ++c) {
        const float* plane = out.value().plane(c).f32();
        for (size_t i = 0; i < w * h; ++i) {
          // Exact equality, since converting a colour once must give the very floats of converting
          // it alone. The assertion stops at the first bad pixel instead of reporting thousands.
          ASSERT_EQ(plane[i], expected[i * channels + c]) << "grey " << k.grey << " alpha " << k.alpha << " colours "
                                                          << k.colours << " pixel " << i << " channel " << c;
        }
      }
    }
  }
}

}  // namespace
}  // namespace trovex
