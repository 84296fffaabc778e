// ICC profiles of colour spaces the image header can name: a lossy encode
// writes the name and leaves the profile out, so a decoder renders the photo
// in that space as it does untagged input; a lossless encode keeps the
// profile byte for byte.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "color_profile.h"
#include "external_tools.h"
#include "test_png.h"

namespace trovex {
namespace {

using namespace test_tools;
using Bytes = std::vector<uint8_t>;
using test_png::icc_profile_of;

Bytes saved(cmsHPROFILE p) {
  cmsUInt32Number n = 0;
  EXPECT_TRUE(cmsSaveProfileToMem(p, nullptr, &n));
  Bytes bytes(n);
  EXPECT_TRUE(cmsSaveProfileToMem(p, bytes.data(), &n));
  cmsCloseProfile(p);
  return bytes;
}

const cmsCIExyY kD65 = {0.3127, 0.3290, 1.0};
const cmsCIExyYTRIPLE kSrgb = {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
const cmsCIExyYTRIPLE kP3 = {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
const cmsCIExyYTRIPLE kBt2020 = {{0.708, 0.292, 1}, {0.170, 0.797, 1}, {0.131, 0.046, 1}};
// Adobe RGB (1998): primaries the header has no name for.
const cmsCIExyYTRIPLE kAdobe = {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}};

cmsToneCurve* srgb_curve() {
  const cmsFloat64Number p[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  return cmsBuildParametricToneCurve(nullptr, 4, p);
}

// An RGB (or, with no primaries, grey) profile of this curve, D65 white
// unless another is given; the curve is freed here.
Bytes profile_of(cmsToneCurve* curve, const cmsCIExyYTRIPLE* primaries, cmsCIExyY white = kD65) {
  cmsHPROFILE p;
  if (primaries == nullptr) {
    p = cmsCreateGrayProfile(&white, curve);
  } else {
    cmsToneCurve* curves[3] = {curve, curve, curve};
    p = cmsCreateRGBProfile(&white, primaries, curves);
  }
  cmsFreeToneCurve(curve);
  return saved(p);
}

// The profile as a phone or camera writes it: a tabulated curve of 1024
// entries rather than the parametric one.
Bytes tabulated_srgb_profile() {
  cmsToneCurve* exact = srgb_curve();
  std::vector<cmsUInt16Number> table(1024);
  for (size_t i = 0; i < table.size(); ++i) {
    table[i] = cmsEvalToneCurve16(exact, static_cast<cmsUInt16Number>(std::lround(i * 65535.0 / 1023.0)));
  }
  cmsFreeToneCurve(exact);
  return profile_of(cmsBuildTabulatedToneCurve16(nullptr, static_cast<cmsUInt32Number>(table.size()), table.data()),
                    &kSrgb);
}

TEST(NamedProfile, ProfilesOfNamedSpacesAreNamedAndOthersAreNot) {
  const struct {
    const char* name;
    Bytes profile;
    bool grey;
    std::optional<std::pair<uint32_t, uint32_t>> named;  // transfer, primaries
  } rows[] = {
      {"built-in sRGB", saved(cmsCreate_sRGBProfile()), false, {{13, 1}}},
      {"tabulated sRGB", tabulated_srgb_profile(), false, {{13, 1}}},
      {"P3 with the sRGB curve", profile_of(srgb_curve(), &kP3), false, {{13, 11}}},
      {"linear BT.2020", profile_of(cmsBuildGamma(nullptr, 1.0), &kBt2020), false, {{8, 9}}},
      {"sRGB primaries, gamma 2.6", profile_of(cmsBuildGamma(nullptr, 2.6), &kSrgb), false, {{17, 1}}},
      {"grey sRGB curve", profile_of(srgb_curve(), nullptr), true, {{13, 1}}},
      {"grey linear", profile_of(cmsBuildGamma(nullptr, 1.0), nullptr), true, {{8, 1}}},
      // Near but not within the tolerance: a curve of gamma 2.2 differs from
      // sRGB's mostly in the shadows, which the grid samples densely.
      {"sRGB primaries, gamma 2.2", profile_of(cmsBuildGamma(nullptr, 2.2), &kSrgb), false, std::nullopt},
      {"Adobe RGB", profile_of(cmsBuildGamma(nullptr, 563.0 / 256.0), &kAdobe), false, std::nullopt},
      {"sRGB with a D50 white", profile_of(srgb_curve(), &kSrgb, {0.3457, 0.3585, 1.0}), false, std::nullopt},
      {"grey gamma 1.8", profile_of(cmsBuildGamma(nullptr, 1.8), nullptr), true, std::nullopt},
      {"RGB profile for grey samples", saved(cmsCreate_sRGBProfile()), true, std::nullopt},
      {"grey profile for RGB samples", profile_of(srgb_curve(), nullptr), false, std::nullopt},
      {"not a profile", Bytes(200, 7), false, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<ColorEncoding> named = named_color_encoding_of_profile(row.profile, row.grey);
    ASSERT_EQ(named.has_value(), row.named.has_value());
    if (!named) continue;
    EXPECT_EQ(named->transfer, row.named->first);
    EXPECT_EQ(named->primaries, row.named->second);
    EXPECT_EQ(named->white_point, 1u);
    EXPECT_FALSE(named->gamma.has_value());
  }
}

TEST(NamedProfile, RenderingIntentComesFromTheProfile) {
  cmsHPROFILE p = cmsCreate_sRGBProfile();
  cmsSetHeaderRenderingIntent(p, INTENT_SATURATION);
  const std::optional<ColorEncoding> named = named_color_encoding_of_profile(saved(p), false);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->rendering_intent, 2u);
}

// ---------------------------------------------------------------------------
// Through trovexenc and djxl.

std::string ssimulacra2_path() {
  std::string path = TROVEXENC_PATH;
  const std::string tail = "trovexenc/trovexenc";
  path.replace(path.size() - tail.size(), tail.size(), "ssimulacra2/ssimulacra2");
  return path;
}

double score(const fs::path& a, const fs::path& b) {
  const CommandResult r = run_command(quoted(fs::path(ssimulacra2_path())) + " " + quoted(a) + " " + quoted(b) +
                                      " 2>/dev/null");
  return r.status == 0 ? std::atof(r.out.c_str()) : NAN;
}

// The PNG with an iCCP chunk of `profile` right after its header chunk.
Bytes tagged(const Bytes& png, const Bytes& profile) {
  Bytes data = {'p', 'h', 'o', 't', 'o', 0, 0};
  const Bytes z = test_png::zlib_stored(profile);
  data.insert(data.end(), z.begin(), z.end());
  Bytes chunk;
  test_png::put_chunk(chunk, "iCCP", data);
  Bytes out(png.begin(), png.begin() + 33);  // signature and IHDR
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.begin() + 33, png.end());
  return out;
}

int run(const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()); }

std::string encode(const fs::path& in, const fs::path& out, const std::string& options) {
  return std::string(TROVEXENC_PATH) + " " + quoted(in) + " " + quoted(out) + " " + options + " --num_threads=2";
}

// An sRGB-tagged photo decodes, with djxl's defaults, as the same photo
// untagged does: the same pixels, so the same score against the input.
TEST(NamedProfile, SrgbTaggedPhotoDecodesLikeTheUntaggedOne) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  ScratchDir dir("named_profile");
  const fs::path photo = fs::path(TROVEX_TEST_DATA) / "coffee.png";
  const fs::path tagged_png = dir / "tagged.png";
  const Bytes profile = tabulated_srgb_profile();
  write_file(tagged_png, tagged(read_file(photo), profile));
  for (const char* speed : {"fast", "slow"}) {
    SCOPED_TRACE(speed);
    const std::string options = std::string("--distance=1 --speed=") + speed;
    ASSERT_EQ(run(encode(photo, dir / "plain.jxl", options)), 0);
    ASSERT_EQ(run(encode(tagged_png, dir / "tagged.jxl", options)), 0);
    ASSERT_EQ(run("djxl " + quoted(dir / "plain.jxl") + " " + quoted(dir / "plain.png")), 0);
    ASSERT_EQ(run("djxl " + quoted(dir / "tagged.jxl") + " " + quoted(dir / "tagged_out.png")), 0);
    // The file names the colour space and stores no profile.
    if (have_jxlinfo()) {
      const std::string info = run_jxlinfo(read_file(dir / "tagged.jxl"), "named");
      EXPECT_NE(info.find("D65, sRGB primaries, sRGB transfer function"), std::string::npos) << info;
      EXPECT_EQ(info.find("ICC"), std::string::npos) << info;
    }
    Pnm plain, from_tagged;
    ASSERT_EQ(run("djxl " + quoted(dir / "plain.jxl") + " " + quoted(dir / "plain.ppm")), 0);
    ASSERT_EQ(run("djxl " + quoted(dir / "tagged.jxl") + " " + quoted(dir / "tagged.ppm")), 0);
    ASSERT_TRUE(read_pnm(dir / "plain.ppm", plain));
    ASSERT_TRUE(read_pnm(dir / "tagged.ppm", from_tagged));
    EXPECT_EQ(from_tagged.maxval, 255u);
    EXPECT_EQ(plain.samples, from_tagged.samples);
    const double plain_score = score(photo, dir / "plain.png");
    const double tagged_score = score(photo, dir / "tagged_out.png");
    EXPECT_GT(plain_score, 70.0);
    EXPECT_LE(std::fabs(plain_score - tagged_score), 1.0) << plain_score << " vs " << tagged_score;
  }
}

// Lossless files keep the profile exactly, named space or not.
TEST(NamedProfile, LosslessKeepsTheProfileByteForByte) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  ScratchDir dir("named_profile");
  const Bytes profile = tabulated_srgb_profile();
  const fs::path input = dir / "tagged.png";
  write_file(input, tagged(read_file(fs::path(TROVEX_TEST_DATA) / "block.png"), profile));
  ASSERT_EQ(run(encode(input, dir / "a.jxl", "--lossless --speed=fast")), 0);
  ASSERT_EQ(run("djxl " + quoted(dir / "a.jxl") + " " + quoted(dir / "a.png")), 0);
  EXPECT_EQ(icc_profile_of(read_file(dir / "a.png")), profile);
  Pnm in, out;
  ASSERT_EQ(run("djxl " + quoted(dir / "a.jxl") + " " + quoted(dir / "a.ppm")), 0);
  ASSERT_TRUE(read_pnm(dir / "a.ppm", out));
  ASSERT_EQ(run(encode(fs::path(TROVEX_TEST_DATA) / "block.png", dir / "b.jxl", "--lossless --speed=fast")), 0);
  ASSERT_EQ(run("djxl " + quoted(dir / "b.jxl") + " " + quoted(dir / "b.ppm")), 0);
  ASSERT_TRUE(read_pnm(dir / "b.ppm", in));
  EXPECT_EQ(in.samples, out.samples);
}

}  // namespace
}  // namespace trovex
