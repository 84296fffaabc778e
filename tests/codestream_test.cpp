/*
 * Checks the stages that turn encoder options into a finished file: default settings, the copying
 * of options, the choice of pass shifts, and the choice between a bare codestream and a container
 * with a level. Most tests start from codestream_settings_default, change a few fields and compare
 * a helper's result with a table of expected values. Later tests write real size and image
 * headers, end them with a placeholder byte and let jxlinfo read them back. The last test runs
 * whole lossy encodes and takes the single-threaded file as the reference for the other thread
 * counts.
 */
#include "codestream.h"

#include <gtest/gtest.h>
#include <lcms2.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "check.h"
#include "encode_image.h"
#include "external_tools.h"
#include "image_header.h"

namespace trovex {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Codestream, DefaultSettings) {
  const CodestreamSettings s = codestream_settings_default(2.5f);
  EXPECT_EQ(s.distance, 2.5f);
  EXPECT_GE(s.num_threads, 1u);
  EXPECT_EQ(s.num_threads, available_processor_count());
  EXPECT_EQ(s.color_encoding, (ColorEncoding{1, 1, 13, 1}));
  EXPECT_EQ(s.decoding_speed, DecodingSpeed::Slow);
  EXPECT_EQ(s.speed_tier, SpeedTier::Fast);
  EXPECT_TRUE(s.frame_switch);
  EXPECT_FALSE(s.lossless || s.progressive || s.extra_effort || s.grey || s.spline_strokes ||
               s.spline_dots || s.relative_to_max_display || s.upsampling_detection ||
               s.gain_map_level10);
  EXPECT_FALSE(s.icc_profile || s.exif || s.xmp || s.pass_shifts || s.gain_map_bundle ||
               s.alpha || s.pass_count || s.intensity_target || s.metadata_compressor);
  EXPECT_EQ(s.noise.kind, 0);
  EXPECT_EQ(s.bit_depth_index, 0);
  EXPECT_EQ(s.orientation, 0);
  EXPECT_EQ(s.near_lossless, 0);
}

// Each option copied here is given a value that can be told apart afterwards, while orientation
// and exif are set on the options only to show that they do not travel.
TEST(Codestream, CopyOptionsReplacesOnlyItsFields) {
  EncoderOptions o;
  o.spline_dots = true;
  o.spline_strokes = true;
  o.noise = NoiseRequest{1, {400.0f}};
  o.frame_switch = false;
  o.progressive = true;
  o.extra_effort = true;
  o.pass_count = 3;
  o.pass_shifts = std::vector<uint32_t>{1, 0};
  o.decoding_speed = DecodingSpeed::Fastest;
  o.speed_tier = SpeedTier::Slow;
  o.orientation = 4;                 // not one of its fields
  o.exif = Bytes{1};                 // not one of its fields
  CodestreamSettings s = codestream_settings_default(1.0f);
  // A list is already present, so the later comparison with {1, 0} proves that the options replace
  // an existing value and do not merely fill an empty one.
  s.pass_shifts = std::vector<uint32_t>{3, 0};
  s = copy_options_to_settings(std::move(s), o);
  EXPECT_TRUE(s.spline_dots && s.spline_strokes && s.progressive && s.extra_effort);
  EXPECT_FALSE(s.frame_switch);
  EXPECT_EQ(s.noise.kind, 1);
  EXPECT_EQ(s.noise.params[0], 400.0f);
  EXPECT_EQ(s.pass_count, 3u);
  EXPECT_EQ(s.pass_shifts, (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(s.decoding_speed, DecodingSpeed::Fastest);
  EXPECT_EQ(s.speed_tier, SpeedTier::Slow);
  EXPECT_EQ(s.orientation, 0);
  EXPECT_FALSE(s.exif.has_value());
}

// Fails on each call with a fixed error kind, so a test can recognise that error further up. It
// holds no state, which also makes it a cheap object for counting shared owners.
class NullCompressor : public MetadataCompressor {
 public:
  EncodeResult compress(std::span<const uint8_t>) const override {
    return EncodeError::GainMapError{"no"};
  }
};

TEST(Codestream, SettingsHoldOneShareOfTheCompressor) {
  auto compressor = std::make_shared<NullCompressor>();
  {
    CodestreamSettings s = settings_with_compressor(codestream_settings_default(1.0f), compressor);
    // Two owners: the local pointer and the settings. The settings are moved in and out of the
    // helper, so no leftover copy may keep an extra share.
    EXPECT_EQ(compressor.use_count(), 2);
    s = settings_with_compressor(std::move(s), std::make_shared<NullCompressor>());
    EXPECT_EQ(compressor.use_count(), 1);  // the old share was given back
    s = settings_with_compressor(std::move(s), compressor);
    EXPECT_EQ(compressor.use_count(), 2);
  }
  // Leaving the inner scope destroys the settings, which must release their share and leave only
  // the local pointer.
  EXPECT_EQ(compressor.use_count(), 1);
}

// The cases fix an order of precedence. A valid explicit list wins over count and progressive; an
// invalid one is ignored as a whole and the choice falls to the count, then to the progressive
// flag, then to a single pass {0}. Valid lists here have 1 to 11 entries, none above 3, never
// increasing and ending in 0. So {4, 0} with count 2 gives {1, 0}, count 9 is capped at four
// passes, and count 0 gives {0} even with progressive set.
TEST(Codestream, PassShifts) {
  using Shifts = std::vector<uint32_t>;
  struct Case {
    const char* name;
    std::optional<Shifts> shifts;
    std::optional<uint32_t> count;
    bool progressive;
    Shifts expected;
  };
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, false, {0}},
      {"progressive", std::nullopt, std::nullopt, true, {1, 0}},
      {"explicit", Shifts{2, 1, 0}, std::nullopt, false, {2, 1, 0}},
      {"explicit single", Shifts{0}, 3u, true, {0}},
      {"explicit eleven", Shifts{3, 3, 3, 3, 2, 2, 2, 1, 1, 0, 0}, std::nullopt, false,
       {3, 3, 3, 3, 2, 2, 2, 1, 1, 0, 0}},
      {"increasing", Shifts{1, 2, 0}, std::nullopt, false, {0}},
      {"last not zero", Shifts{1, 1}, std::nullopt, true, {1, 0}},
      {"shift 4", Shifts{4, 0}, 2u, false, {1, 0}},
      {"twelve", Shifts(12, 0), std::nullopt, false, {0}},
      {"empty", Shifts{}, std::nullopt, false, {0}},
      {"count 0", std::nullopt, 0u, true, {0}},
      {"count 3", std::nullopt, 3u, false, {2, 1, 0}},
      {"count 9", std::nullopt, 9u, false, {3, 2, 1, 0}},
  };
  for (const Case& c : cases) {
    CodestreamSettings s = codestream_settings_default(1.0f);
    s.pass_shifts = c.shifts;
    s.pass_count = c.count;
    s.progressive = c.progressive;
    EXPECT_EQ(resolve_pass_shifts(s), c.expected) << c.name;
  }
}

// Level 10 outranks level 5, and level 5 outranks no container. Alpha of 16 or 32 bits, lossless
// coding at depth index 3 or 5, or a gain map flagged for level 10 gives 10; otherwise exif, xmp
// or a gain map gives 5. The "lossless 16-bit" case also has exif and still expects 10. The alpha
// planes hold no samples, so the decision has to rest on their type and bit depth.
TEST(Codestream, BareOrBoxedDecision) {
  const AlphaPlane alpha8 = AlphaPlane::from_u8({});
  const AlphaPlane alpha12 = AlphaPlane::from_u16({}, 12);
  const AlphaPlane alpha16 = AlphaPlane::from_u16({}, 16);
  const AlphaPlane alpha32 = AlphaPlane::from_i32({});
  struct Case {
    const char* name;
    bool exif, xmp, gain_map, gain_map10, lossless;
    uint8_t bit_depth_index;
    const AlphaPlane* alpha;
    // No value means the codestream is expected back bare, byte for byte.
    std::optional<uint8_t> level;
  };
  const Case cases[] = {
      {"plain", false, false, false, false, false, 0, nullptr, std::nullopt},
      {"8-bit alpha", false, false, false, false, true, 0, &alpha8, std::nullopt},
      {"12-bit alpha", false, false, false, false, true, 2, &alpha12, std::nullopt},
      {"lossy 16-bit", false, false, false, false, false, 3, nullptr, std::nullopt},
      {"lossless 12-bit", false, false, false, false, true, 2, nullptr, std::nullopt},
      {"exif", true, false, false, false, false, 0, nullptr, 5},
      {"xmp", false, true, false, false, false, 0, nullptr, 5},
      {"gain map", true, false, true, false, false, 0, nullptr, 5},
      {"gain map level 10", false, false, true, true, false, 0, nullptr, 10},
      {"16-bit alpha", false, false, false, false, false, 0, &alpha16, 10},
      {"32-bit alpha", false, false, false, false, false, 0, &alpha32, 10},
      {"lossless 16-bit", true, false, false, false, true, 3, nullptr, 10},
      {"lossless float", false, false, false, false, true, 5, nullptr, 10},
  };
  for (const Case& c : cases) {
    CodestreamSettings s = codestream_settings_default(1.0f);
    if (c.exif) s.exif = Bytes{1};
    if (c.xmp) s.xmp = Bytes{2};
    if (c.gain_map) s.gain_map_bundle = Bytes{3};
    s.gain_map_level10 = c.gain_map10;
    s.lossless = c.lossless;
    s.bit_depth_index = c.bit_depth_index;
    EXPECT_EQ(container_level(s, c.alpha), c.level) << c.name;

    // The FF 0A codestream marker and one arbitrary byte are enough, because this step wraps the
    // bytes and does not need a decodable image.
    const Bytes cs = {0xFF, 0x0A, 0x42};
    EncodeResult r = finish_codestream(cs, s, c.alpha);
    ASSERT_TRUE(r.ok()) << c.name;
    if (!c.level.has_value()) {
      EXPECT_EQ(r.bytes(), cs) << c.name;
    } else {
      // Offsets follow the container's opening boxes: a 12-byte signature box whose type starts at
      // byte 4, a 20-byte file type box, then the level box. 12 + 20 + 8 bytes of box header puts
      // the level value at byte 40.
      ASSERT_GT(r.bytes().size(), 41u) << c.name;
      EXPECT_EQ(r.bytes()[4], 'J') << c.name;
      EXPECT_EQ(r.bytes()[40], *c.level) << c.name;  // the level box's byte
    }
  }
}

// The xmp payload is what gives the compressor something to do; its error must come out of
// finish_codestream unchanged in kind, not as a file lacking the metadata.
TEST(Codestream, CompressorErrorReachesTheCaller) {
  CodestreamSettings s = codestream_settings_default(1.0f);
  s.xmp = Bytes{'x'};
  s = settings_with_compressor(std::move(s), std::make_shared<NullCompressor>());
  EncodeResult r = finish_codestream({0xFF, 0x0A}, s, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EncodeError::Kind::GainMapError);
}

// ---------------------------------------------------------------------------
// Header-only files through the reference reader.

using test_tools::run_jxlinfo;

TEST(Codestream, LosslessHeadersInTheirContainersAreReadBack) {
  if (access("/usr/bin/jxlinfo", X_OK) != 0) GTEST_SKIP() << "jxlinfo is not installed";
  struct Case {
    const char* name;
    bool grey;
    uint8_t bit_depth_index;
    int alpha_bits;  // 0 none
    bool exif;
    uint8_t orientation;
    std::optional<uint8_t> level;
    std::string summary;
  };
  // The bit depth in each summary follows bit_depth_index and not the alpha depth: the last case
  // reports 10-bit RGBA although its alpha has 16 bits. That alpha alone raises its level to 10,
  // where exif by itself would give 5.
  const Case cases[] = {
      {"bare 8-bit", false, 0, 0, false, 0, std::nullopt,
       "JPEG XL image, 20x10, (possibly) lossless, 8-bit RGB"},
      {"exif", true, 0, 8, true, 2, 5, "JPEG XL image, 20x10, (possibly) lossless, 8-bit Grayscale+Alpha"},
      {"16-bit", false, 3, 0, false, 5, 10, "JPEG XL image, 20x10, (possibly) lossless, 16-bit RGB"},
      {"16-bit alpha", false, 1, 16, true, 7, 10,
       "JPEG XL image, 20x10, (possibly) lossless, 10-bit RGBA"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodestreamSettings s = codestream_settings_default(1.0f);
    s.lossless = true;
    s.grey = c.grey;
    s.bit_depth_index = c.bit_depth_index;
    s.orientation = c.orientation;
    if (c.exif) s.exif = Bytes{'M', 'M', 0, 42};
    std::optional<AlphaPlane> alpha;
    if (c.alpha_bits == 8) alpha = AlphaPlane::from_u8({});
    if (c.alpha_bits == 16) alpha = AlphaPlane::from_u16({}, 16);
    // Points into the optional above, so it stays valid only within this iteration; null stands
    // for an image without alpha.
    const AlphaPlane* a = alpha.has_value() ? &*alpha : nullptr;
    BitWriter w = BitWriter::codestream();
    write_size_header(20, 10, w);
    write_lossless_image_header(s, a, std::nullopt, w);
    Bytes cs = w.take_bytes();
    cs.push_back(0);  // where the first frame would start
    EncodeResult r = finish_codestream(cs, s, a);
    ASSERT_TRUE(r.ok());
    const Bytes& file = r.bytes();
    if (c.level.has_value()) {
      ASSERT_GT(file.size(), 41u);
      EXPECT_EQ(file[40], *c.level);
    } else {
      EXPECT_EQ(file, cs);
    }
    const std::string out = run_jxlinfo(file, std::to_string(index++));
    EXPECT_EQ(out.find("JXL_FAILURE"), std::string::npos) << out;
    EXPECT_NE(out.find(c.summary), std::string::npos) << out;
    // The setting counts orientations from 0 while jxlinfo prints them from 1, so a stored 5 must
    // appear as 6. The trailing " (" keeps the match on the whole number.
    EXPECT_NE(out.find("Orientation: " + std::to_string(c.orientation + 1) + " ("),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Color space: "), std::string::npos) << out;
    if (c.level.has_value()) {
      // Size 9 is the 8-byte box header plus the single level byte.
      EXPECT_NE(out.find("box: type: \"jxll\" size: 9"), std::string::npos) << out;
    }
    if (c.exif) {
      EXPECT_NE(out.find("box: type: \"Exif\""), std::string::npos) << out;
    }
  }
}

TEST(Codestream, LosslessHeaderCarriesTheIccProfile) {
  if (access("/usr/bin/jxlinfo", X_OK) != 0) GTEST_SKIP() << "jxlinfo is not installed";
  std::ifstream f(std::string(TROVEX_TEST_DATA) + "/page.icc", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const Bytes profile((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // A file that cannot be opened reads as empty, so this also stops the test when the data is
  // missing.
  ASSERT_EQ(profile.size(), 912u);
  CodestreamSettings s = codestream_settings_default(1.0f);
  s.lossless = true;
  s.grey = true;
  s.icc_profile = profile;
  BitWriter w = BitWriter::codestream();
  write_size_header(20, 10, w);
  write_lossless_image_header(s, nullptr, std::nullopt, w);
  Bytes cs = w.take_bytes();
  cs.push_back(0);  // where the first frame would start
  // With 8-bit samples, no alpha and no metadata there is no need for a container, so the bare
  // codestream goes straight to the reader.
  const std::string out = run_jxlinfo(cs, "icc");
  EXPECT_EQ(out.find("JXL_FAILURE"), std::string::npos) << out;
  EXPECT_NE(out.find("Color space: 912-byte ICC profile"), std::string::npos) << out;
}

// The profile of a lossy file may be compressed while the frames are coded:
// the file is the same at any thread count, its header (with the profile)
// ahead of the frames, with or without alpha and progressive passes.
// A profile of a colour space the header has no name for (Adobe RGB
// primaries, gamma 563/256), which a lossy file therefore stores.
Bytes unnamed_rgb_profile() {
  const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 563.0 / 256.0);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE p = cmsCreateRGBProfile(&d65, &primaries, curves);
  // The profile keeps its own copies of the curve, so the one curve passed for all three channels
  // is freed once here.
  cmsFreeToneCurve(curve);
  cmsUInt32Number n = 0;
  // With a null buffer this call only reports the size needed; the second call fills the buffer,
  // and the profile must stay open until then.
  cmsSaveProfileToMem(p, nullptr, &n);
  Bytes bytes(n);
  cmsSaveProfileToMem(p, bytes.data(), &n);
  cmsCloseProfile(p);
  return bytes;
}

TEST(Codestream, LossyFileWithAProfileIsTheSameAtAnyThreadCount) {
  const Bytes profile = unnamed_rgb_profile();
  ASSERT_GT(profile.size(), 128u);
  const uint64_t W = 300, H = 180;  // two groups across
  Bytes rgba(W * H * 4);
  // A fixed seed and wrapping unsigned arithmetic give the same picture on each run.
  uint32_t noise = 1;
  for (uint64_t y = 0; y < H; ++y) {
    for (uint64_t x = 0; x < W; ++x) {
      noise = noise * 1103515245u + 12345u;
      uint8_t* p = &rgba[(y * W + x) * 4];
      p[0] = uint8_t((x * 255) / W);
      // Division binds tighter than the exclusive or, so noise only disturbs the low four bits of
      // the ramp: at y = 90 the ramp is 127 and the result lies between 112 and 127.
      p[1] = uint8_t((y * 255) / H ^ ((noise >> 16) & 15));
      // A checkerboard of 16-pixel squares with values 40 and 200, giving sharp edges beside the
      // smooth ramp in red.
      p[2] = uint8_t(((x / 16 + y / 16) % 2) * 160 + 40);
      // The left half is opaque; on the right, alpha climbs by 4 per row and wraps to 0 every 64
      // rows.
      p[3] = uint8_t(x < W / 2 ? 255 : (y * 4) & 255);
    }
  }
  Bytes rgb;
  for (size_t i = 0; i < rgba.size(); ++i) {
    if (i % 4 != 3) rgb.push_back(rgba[i]);
  }
  const struct {
    float distance;
    bool progressive, alpha;
  } cases[] = {{1.0f, false, false}, {2.0f, true, false}, {1.0f, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "d" << c.distance << (c.progressive ? " progressive" : "")
                                    << (c.alpha ? " alpha" : ""));
    Bytes first;
    // One thread must come first, because its output becomes the reference for the runs with 2 and
    // 4.
    for (uint64_t threads : {1, 2, 4}) {
      EncoderOptions options = encoder_options_default();
      options.icc_profile = profile;
      options.distance = c.distance;
      options.progressive = c.progressive;
      options.num_threads = threads;
      EncodeResult r = c.alpha ? encode_rgba8(rgba.data(), rgba.size(), W, H, options)
                               : encode_rgb8(rgb.data(), rgb.size(), W, H, options);
      ASSERT_TRUE(r.ok()) << r.error().message();
      Bytes bytes = r.take_bytes();
      if (threads == 1) {
        first = std::move(bytes);
        // Without jxlinfo only this header check is left out; the comparison between thread counts
        // still runs.
        if (access("/usr/bin/jxlinfo", X_OK) == 0) {
          const std::string out = run_jxlinfo(first, "icc_lossy");
          EXPECT_EQ(out.find("JXL_FAILURE"), std::string::npos) << out;
          EXPECT_NE(out.find("Color space: " + std::to_string(profile.size()) + "-byte ICC profile"),
                    std::string::npos)
              << out;
        }
      } else {
        EXPECT_EQ(bytes, first) << threads << " threads";
      }
    }
  }
}

}  // namespace
}  // namespace trovex
