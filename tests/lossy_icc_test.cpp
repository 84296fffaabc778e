// Lossy input tagged with an ICC profile at 10, 12 and 16 bits (and grey):
// the samples go through the profile to linear light like 8-bit ones do, so
// djxl's linear picture, converted back through the profile, comes back
// close to the input.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "encode_image.h"
#include "external_tools.h"

namespace trovex {
namespace {
using namespace test_tools;
namespace fs = std::filesystem;

std::vector<uint8_t> save(cmsHPROFILE p) {
  cmsUInt32Number n = 0;
  EXPECT_TRUE(cmsSaveProfileToMem(p, nullptr, &n));
  std::vector<uint8_t> bytes(n);
  EXPECT_TRUE(cmsSaveProfileToMem(p, bytes.data(), &n));
  cmsCloseProfile(p);
  return bytes;
}

const cmsCIExyY D65 = {0.3127, 0.3290, 1.0};

// A profile of `gamma` with primaries just inside sRGB's (so that djxl's
// linear sRGB output clips nothing), or a grey one.
cmsHPROFILE make_profile(bool grey, double gamma, bool srgb_primaries) {
  cmsToneCurve* c = cmsBuildGamma(nullptr, gamma);
  cmsHPROFILE p;
  if (grey) {
    p = cmsCreateGrayProfile(&D65, c);
  } else {
    const cmsCIExyYTRIPLE narrow = {{0.60, 0.33, 1}, {0.31, 0.57, 1}, {0.16, 0.08, 1}};
    const cmsCIExyYTRIPLE srgb = {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
    cmsToneCurve* curves[3] = {c, c, c};
    p = cmsCreateRGBProfile(&D65, srgb_primaries ? &srgb : &narrow, curves);
  }
  cmsFreeToneCurve(c);
  return p;
}

// The tagged profiles' curves: steep enough that samples taken as sRGB come
// back far off, gentle enough for colour that the coding error of the dark
// channels is not magnified past the test's bounds.
double tagged_gamma(bool grey) { return grey ? 3.0 : 1.8; }

// djxl's linear samples (0..65535) converted into the tagged profile, in
// floating point (a 16-bit transform's tables are coarse where the steep
// curve starts).
std::vector<float> back_through_profile(const std::vector<uint16_t>& linear, bool grey) {
  cmsHPROFILE from = make_profile(grey, 1.0, true), to = make_profile(grey, tagged_gamma(grey), false);
  const cmsUInt32Number format = grey ? TYPE_GRAY_FLT : TYPE_RGB_FLT;
  cmsHTRANSFORM t = cmsCreateTransform(from, format, to, format, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE);
  EXPECT_NE(t, nullptr);
  std::vector<float> in(linear.size()), out(linear.size());
  for (size_t i = 0; i < linear.size(); ++i) in[i] = linear[i] / 65535.0f;
  cmsDoTransform(t, in.data(), out.data(), static_cast<cmsUInt32Number>(linear.size() / (grey ? 1 : 3)));
  cmsDeleteTransform(t);
  cmsCloseProfile(from);
  cmsCloseProfile(to);
  return out;
}

TEST(LossyIcc, DeepSamplesComeBackThroughTheProfile) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("lossy_icc");
  const uint64_t W = 48, H = 40;
  const struct {
    SampleDepth depth;
    bool grey;
  } rows[] = {{SampleDepth::Bits10, false}, {SampleDepth::Bits12, false}, {SampleDepth::Bits16, false},
              {SampleDepth::Bits10, true},  {SampleDepth::Bits12, true}};
  for (const auto& row : rows) {
    const uint32_t bits = sample_depth_bits(row.depth);
    const uint32_t channels = row.grey ? 1 : 3;
    SCOPED_TRACE(std::to_string(bits) + " bits" + (row.grey ? " grey" : " rgb"));
    const double max = (1u << bits) - 1;
    // Smooth ramps, away from black where the steep curve magnifies every
    // error of the linear output.
    std::vector<uint16_t> samples(W * H * channels);
    for (uint64_t y = 0; y < H; ++y) {
      for (uint64_t x = 0; x < W; ++x) {
        const double v[3] = {0.2 + 0.75 * x / double(W - 1), 0.2 + 0.75 * y / double(H - 1),
                             0.9 - 0.6 * (x + y) / double(W + H)};
        for (uint32_t c = 0; c < channels; ++c) {
          samples[(y * W + x) * channels + c] = static_cast<uint16_t>(std::lround(v[c] * max));
        }
      }
    }
    EncoderOptions options = encoder_options_default();
    // A steep curve and narrow primaries: samples taken as sRGB would come
    // back far off.
    options.icc_profile = save(make_profile(row.grey, tagged_gamma(row.grey), false));
    options.distance = 1.0f;
    options.num_threads = 1;
    EncodeResult r = row.grey ? encode_gray16(samples.data(), samples.size(), std::nullopt, W, H, options, row.depth)
                              : encode_rgb16(samples.data(), samples.size(), W, H, false, options, row.depth);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const fs::path jxl = dir / "a.jxl", pnm = dir / (row.grey ? "a.pgm" : "a.ppm");
    write_file(jxl, r.take_bytes());
    const std::string cmd = "djxl " + quoted(jxl) + " " + quoted(pnm) + " --bits_per_sample=16 --color_space=" +
                            (row.grey ? "Gra_D65_Rel_Lin" : "RGB_D65_SRG_Rel_Lin") + " --quiet > /dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    Pnm out;
    ASSERT_TRUE(read_pnm(pnm, out));
    ASSERT_EQ(out.maxval, 65535u);
    const std::vector<float> back = back_through_profile(out.samples, row.grey);
    ASSERT_EQ(out.width, W);
    ASSERT_EQ(out.height, H);
    ASSERT_EQ(out.channels, channels);
    double sum = 0, worst = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      const double e = std::fabs(back[i] - samples[i] / max);
      sum += e;
      worst = std::max(worst, e);
    }
    EXPECT_LT(sum / samples.size(), 0.01);
    EXPECT_LT(worst, 0.06);
  }
  remove_test_scratch_dir(dir);
}

}  // namespace
}  // namespace trovex
