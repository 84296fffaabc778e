// The layer trials of images described by an ICC profile. A lossy file is
// coded in XYB, and a decoder has no colour space to blend its frames in
// when the header carries an ICC profile: such an image never gets the ink
// overlay (a second frame blended over the base), at any speed, and every
// file djxl decodes.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <png.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "encode_image.h"
#include "encoder_options.h"
#include "external_tools.h"

namespace trovex {
namespace {

using namespace test_tools;

// An RGB profile of a gamma and primaries no named colour space has.
std::vector<uint8_t> odd_profile() {
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.0);
  const cmsCIExyY white = {0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries = {{0.62, 0.34, 1.0}, {0.29, 0.58, 1.0}, {0.16, 0.07, 1.0}};
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  cmsUInt32Number n = 0;
  EXPECT_TRUE(cmsSaveProfileToMem(profile, nullptr, &n));
  std::vector<uint8_t> bytes(n);
  EXPECT_TRUE(cmsSaveProfileToMem(profile, bytes.data(), &n));
  cmsCloseProfile(profile);
  return bytes;
}

// Dark letter-like strokes, 2 pixels wide with a half-tone edge on one
// side, on a light gradient: the ink trial finds one ink in it and, at Fast
// and without a profile, keeps its layered file.
std::vector<uint8_t> strokes(uint64_t w, uint64_t h) {
  std::vector<uint8_t> rgb(3 * w * h);
  auto at = [&](uint64_t x, uint64_t y) { return &rgb[3 * (y * w + x)]; };
  auto set = [&](uint64_t x, uint64_t y, std::array<int, 3> c) {
    for (int ch = 0; ch < 3; ++ch) at(x, y)[ch] = static_cast<uint8_t>(c[ch]);
  };
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      const int v = static_cast<int>(230 + (x + y) / 16);
      set(x, y, {v, v, v});
    }
  }
  const std::array<int, 3> ink = {20, 30, 120};
  auto stroke = [&](uint64_t x0, uint64_t y0, uint64_t len, bool vertical) {
    for (uint64_t i = 0; i < len; ++i) {
      const uint64_t x = vertical ? x0 : x0 + i, y = vertical ? y0 + i : y0;
      set(x, y, ink);
      set(vertical ? x + 1 : x, vertical ? y : y + 1, ink);
      const uint64_t ex = vertical ? x + 2 : x, ey = vertical ? y : y + 2;
      const uint8_t* bg = at(ex, ey);
      set(ex, ey, {(bg[0] + ink[0] + 1) / 2, (bg[1] + ink[1] + 1) / 2, (bg[2] + ink[2] + 1) / 2});
    }
  };
  for (uint64_t k = 0; k < 6; ++k) {
    stroke(8 + 14 * k, 10, 30, true);
    stroke(8 + 14 * k, 50, 10, false);
    stroke(10 + 14 * k, 60, 25, true);
  }
  return rgb;
}

// The interleaved 8-bit samples of a PNG as RGBA, through libpng's simple
// reader, which converts no colour at this depth.
bool read_png_rgba(const fs::path& path, std::vector<uint8_t>& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGBA;
  rgba.resize(PNG_IMAGE_SIZE(image));
  return png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) != 0;
}

// The source's samples in sRGB: its colour converted from `profile` (the
// alpha, when there are 4 channels, kept).
std::vector<uint8_t> in_srgb(const std::vector<uint8_t>& samples, uint32_t channels,
                             const std::vector<uint8_t>& profile) {
  cmsHPROFILE from = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
  cmsHPROFILE to = cmsCreate_sRGBProfile();
  const cmsUInt32Number format = channels == 4 ? TYPE_RGBA_8 : TYPE_RGB_8;
  cmsHTRANSFORM t = cmsCreateTransform(from, format, to, format, INTENT_RELATIVE_COLORIMETRIC,
                                       cmsFLAGS_NOOPTIMIZE | cmsFLAGS_COPY_ALPHA);
  EXPECT_NE(t, nullptr);
  std::vector<uint8_t> out(samples.size());
  cmsDoTransform(t, samples.data(), out.data(), static_cast<cmsUInt32Number>(samples.size() / channels));
  cmsDeleteTransform(t);
  cmsCloseProfile(from);
  cmsCloseProfile(to);
  return out;
}

// PSNR of djxl's 8-bit sRGB picture of `jxl` against `srgb`, the source's
// interleaved samples in sRGB, over the colour of the pixels the source does
// not make fully transparent; nothing when djxl refuses the file, either as
// it is (a PNG in the file's own colour space: where a two-frame file fails)
// or asked for sRGB.
std::optional<double> decoded_psnr(const fs::path& jxl, const std::vector<uint8_t>& srgb, uint32_t channels) {
  const std::string as_is = "djxl " + quoted(jxl) + " " + quoted(fs::path(jxl.string() + ".png")) +
                            " --num_threads=1 --quiet > /dev/null 2>&1";
  if (std::system(as_is.c_str()) != 0) return std::nullopt;
  // djxl writes a file with alpha only as PAM, and one without only as PPM.
  auto decode = [&](const fs::path& pnm) {
    const std::string cmd = "djxl " + quoted(jxl) + " " + quoted(pnm) +
                            " --bits_per_sample=8 --color_space=RGB_D65_SRG_Rel_SRG --num_threads=1 --quiet" +
                            " > /dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  };
  const fs::path pam = jxl.string() + ".pam", ppm = jxl.string() + ".ppm";
  Pnm out;
  const bool decoded = decode(pam) ? read_pnm(pam, out) : decode(ppm) && read_pnm(ppm, out);
  if (!decoded || out.channels < 3) return std::nullopt;
  const size_t pixels = size_t{out.width} * out.height;
  if (srgb.size() != pixels * channels) return std::nullopt;
  double se = 0;
  size_t seen = 0;
  for (size_t p = 0; p < pixels; ++p) {
    if (channels == 4 && srgb[4 * p + 3] == 0) continue;
    ++seen;
    for (uint32_t c = 0; c < 3; ++c) {
      const double d = double(out.samples[p * out.channels + c]) - double(srgb[p * channels + c]);
      se += d * d;
    }
  }
  return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * 3 * double(seen) / se);
}

struct TierCase {
  SpeedTier tier;
  const char* name;
};
constexpr TierCase TRIAL_TIERS[] = {{SpeedTier::Fast, "Fast"},
                                    {SpeedTier::Medium, "Medium"},
                                    {SpeedTier::MediumSlow, "MediumSlow"},
                                    {SpeedTier::Slow, "Slow"},
                                    {SpeedTier::ExtraSlow, "ExtraSlow"}};

void PrintTo(const TierCase& c, std::ostream* os) { *os << c.name; }

class InkTrialUnderProfile : public ::testing::TestWithParam<TierCase> {};

// At every tier with the ink trial on: with the profile, RGB and RGBA input
// give exactly the plain file and djxl decodes it close to the source. The
// same picture without a profile gets the layered file at Fast, so the
// trial does find its ink (from Medium on the patched plain file is the
// smaller one for it).
TEST_P(InkTrialUnderProfile, KeepsThePlainFrame) {
  if (!have_djxl()) GTEST_SKIP() << "djxl is not installed";
  ScratchDir dir("ink_trial_icc");
  const uint64_t w = 96, h = 96;
  const std::vector<uint8_t> rgb = strokes(w, h);
  std::vector<uint8_t> rgba(4 * w * h);
  for (uint64_t i = 0; i < w * h; ++i) {
    for (int c = 0; c < 3; ++c) rgba[4 * i + c] = rgb[3 * i + c];
    rgba[4 * i + 3] = 255;
  }
  EncoderOptions options = encoder_options_default();
  options.num_threads = 2;
  options.speed_tier = GetParam().tier;
  options.ink_layer_trial = true;
  options.extra_effort = speed_profile_flag(GetParam().tier, SpeedFlag::ExtraEffort);
  EncoderOptions plain = options;
  plain.ink_layer_trial = false;
  for (const bool alpha : {false, true}) {
    SCOPED_TRACE(alpha ? "RGBA" : "RGB");
    const std::vector<uint8_t>& samples = alpha ? rgba : rgb;
    auto encode = [&](const EncoderOptions& o) {
      return alpha ? encode_rgba8(samples.data(), samples.size(), w, h, o)
                   : encode_rgb8(samples.data(), samples.size(), w, h, o);
    };
    const EncodeResult layered = encode(options);
    const EncodeResult flat = encode(plain);
    ASSERT_TRUE(layered.ok() && flat.ok());
    if (GetParam().tier == SpeedTier::Fast) {
      EXPECT_NE(layered.bytes(), flat.bytes()) << "the picture no longer gets an ink layer";
    }

    EncoderOptions tagged = options, tagged_plain = plain;
    const std::vector<uint8_t> profile = odd_profile();
    tagged.icc_profile = tagged_plain.icc_profile = profile;
    const EncodeResult tried = encode(tagged);
    const EncodeResult tagged_flat = encode(tagged_plain);
    ASSERT_TRUE(tried.ok() && tagged_flat.ok());
    EXPECT_EQ(tried.bytes(), tagged_flat.bytes());
    const fs::path jxl = dir / (alpha ? "rgba.jxl" : "rgb.jxl");
    write_file(jxl, tried.bytes());
    const std::optional<double> psnr = decoded_psnr(jxl, in_srgb(samples, alpha ? 4 : 3, profile), alpha ? 4 : 3);
    ASSERT_TRUE(psnr.has_value()) << "djxl rejected the file";
    EXPECT_GT(*psnr, 30.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Tiers, InkTrialUnderProfile, ::testing::ValuesIn(TRIAL_TIERS),
                         [](const auto& info) { return std::string(info.param.name); });

struct FileCase {
  const char* file;
  const char* speed;
};

std::vector<FileCase> file_cases() {
  std::vector<FileCase> cases;
  for (const char* file : {"logo_icc_layers", "palette2_icc_layers"}) {
    for (const char* speed : {"ultrafast", "fastest", "fast", "medium", "slow", "extraslow"}) {
      cases.push_back({file, speed});
    }
  }
  return cases;
}

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.file << " at " << c.speed; }

class IccLayerFiles : public ::testing::TestWithParam<FileCase> {};

// Images with an ordinary sRGB profile that once became two-frame files djxl
// refused, through trovexenc at every speed: djxl decodes each file, close
// to the source.
TEST_P(IccLayerFiles, DecodeAtEverySpeed) {
  if (!have_djxl()) GTEST_SKIP() << "djxl is not installed";
  ScratchDir dir("icc_layer_files");
  const fs::path png =
      fs::path(TROVEX_TEST_DATA) / ".." / "fuzz" / "corpus" / (std::string(GetParam().file) + ".png");
  std::vector<uint8_t> source;
  ASSERT_TRUE(read_png_rgba(png, source));
  const fs::path jxl = dir / "out.jxl";
  const std::string cmd = std::string(TROVEXENC_PATH) + " --num_threads=2 --speed=" + GetParam().speed + " " +
                          quoted(png) + " " + quoted(jxl) + " > /dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::optional<double> psnr = decoded_psnr(jxl, source, 4);
  ASSERT_TRUE(psnr.has_value()) << "djxl rejected the file";
  // The two-colour image's one-pixel detail costs the fast speeds some 6 dB.
  EXPECT_GT(*psnr, 22.0);
}

INSTANTIATE_TEST_SUITE_P(Files, IccLayerFiles, ::testing::ValuesIn(file_cases()), [](const auto& info) {
  return std::string(info.param.file) + "_" + info.param.speed;
});

}  // namespace
}  // namespace trovex
