// Nearest-neighbour enlargements: the whole-image block test and reduction,
// the search for an enlarged part of an image, and both coded forms decoded
// by djxl to exactly the input pixels. The detection switch is a library
// option only, so the files come from the library's entry points.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cell_layer.h"
#include "encode_image.h"
#include "external_tools.h"
#include "upsampling.h"

namespace trovex {
namespace {

namespace fs = std::filesystem;

using test_tools::hash32;

// A w x h image whose plane p holds f(x, y, p); planes 1 and 2 empty when grey.
template <class F>
Image3 make_image(size_t w, size_t h, bool grey, F f) {
  Image3 im = grey ? Image3(ImagePlane(w, h), ImagePlane(), ImagePlane()) : image3_new(w, h);
  for (size_t p = 0; p < (grey ? 1u : 3u); ++p) {
    for (size_t y = 0; y < h; ++y) {
      for (size_t x = 0; x < w; ++x) im.plane(p).row_i32(y)[x] = f(x, y, p);
    }
  }
  return im;
}

// The repeat weights: length, the positions of the ones, and their sum.
TEST(NearestUpsamplingWeights, CentreTapOfEveryPhasePair) {
  struct Case {
    uint32_t factor;
    size_t length;
    std::vector<size_t> ones;
  };
  const std::vector<size_t> eight = {39, 44, 49, 54, 119, 124, 129, 174, 179, 204};
  const std::vector<Case> cases = {
      {2, 15, {9}}, {4, 55, {19, 24, 49}}, {8, 210, eight}, {1, 210, eight}, {3, 210, eight}, {16, 210, eight},
  };
  for (const Case& c : cases) {
    const std::vector<float> w = nearest_upsampling_weights(c.factor);
    ASSERT_EQ(w.size(), c.length) << "factor " << c.factor;
    std::vector<size_t> ones;
    for (size_t i = 0; i < w.size(); ++i) {
      if (w[i] != 0.0f) {
        EXPECT_EQ(w[i], 1.0f) << "factor " << c.factor << " index " << i;
        ones.push_back(i);
      }
    }
    EXPECT_EQ(ones, c.ones) << "factor " << c.factor;
  }
}

// Random colour per k x k block (blocks at the image corner).
int32_t blocky(size_t x, size_t y, size_t p, size_t k) {
  return int32_t(hash32(uint32_t((y / k) * 1000 + x / k) * 3 + uint32_t(p)) % 200);
}

struct DetectCase {
  const char* name;
  size_t w, h;
  size_t k;            // block size of the content
  int breaker;         // 0 none; 1 one sample breaks a 2x2 block; 2 one sample breaks only 8x8
  bool breaker_alpha;  // the broken sample is in the alpha
  uint32_t expected;
};

TEST(NearestUpscale, FactorIsTheLargestBlockSizeThatHolds) {
  const DetectCase cases[] = {
      {"checker 16x16 of 8x8 blocks", 16, 16, 8, 0, false, 8},
      {"4x blocks", 64, 40, 4, 0, false, 4},
      {"17x9 of 2x2 blocks with partial edges", 17, 9, 2, 0, false, 2},
      {"one sample breaks a 2x2 block", 64, 64, 8, 1, false, 1},
      {"one alpha sample breaks a 2x2 block", 64, 64, 8, 1, true, 1},
      {"a 4x4-aligned change keeps factor 4", 64, 64, 8, 2, false, 4},
      {"noise", 32, 32, 1, 0, false, 1},
  };
  for (const DetectCase& c : cases) {
    Image3 im = make_image(c.w, c.h, false, [&](size_t x, size_t y, size_t p) { return blocky(x, y, p, c.k); });
    std::vector<uint8_t> alpha(c.w * c.h);
    for (size_t i = 0; i < alpha.size(); ++i) alpha[i] = uint8_t(blocky(i % c.w, i / c.w, 3, c.k));
    if (c.breaker == 1) {
      if (c.breaker_alpha) {
        alpha[1 * c.w + 1] ^= 1;
      } else {
        im.plane(2).row_i32(1)[1] ^= 1;
      }
    } else if (c.breaker == 2) {
      for (size_t y = 4; y < 8; ++y) {
        for (size_t x = 4; x < 8; ++x) im.plane(0).row_i32(y)[x] += 1;
      }
    }
    const AlphaPlane a = AlphaPlane::from_u8(alpha);
    EXPECT_EQ(detect_nearest_upscale(im, &a), c.expected) << c.name;
  }
}

TEST(NearestUpscale, ReductionKeepsTopLeftSamplesOfEveryPlaneAndAlpha) {
  // 17 x 9 of 2 x 2 blocks plus a last column and row constant within their blocks.
  const Image3 im = make_image(17, 9, false, [](size_t x, size_t y, size_t p) { return blocky(x, y, p, 2) - 100; });
  std::vector<uint16_t> alpha(17 * 9);
  for (size_t i = 0; i < alpha.size(); ++i) alpha[i] = uint16_t(blocky(i % 17, i / 17, 3, 2) * 300);
  const AlphaPlane a = AlphaPlane::from_u16(alpha, 16);
  ASSERT_EQ(detect_nearest_upscale(im, &a), 2u);
  const ReducedImage r = downsample_nearest(im, &a, 2);
  ASSERT_EQ(r.image.xsize(), 9u);
  ASSERT_EQ(r.image.ysize(), 5u);
  ASSERT_TRUE(r.alpha.has_value());
  EXPECT_EQ(r.alpha->kind, AlphaPlane::Kind::U16);
  EXPECT_EQ(r.alpha->bit_depth, 16);
  for (size_t y = 0; y < 5; ++y) {
    for (size_t x = 0; x < 9; ++x) {
      for (size_t p = 0; p < 3; ++p) EXPECT_EQ(r.image.plane(p).row_i32(y)[x], im.plane(p).row_i32(2 * y)[2 * x]);
      EXPECT_EQ(r.alpha->u16[y * 9 + x], alpha[2 * y * 17 + 2 * x]);
    }
  }
}

TEST(NearestUpscale, GreyImagesAndSingleColumns) {
  // One column of 16 rows: rows 0-7 equal, rows 8-15 equal.
  const Image3 column = make_image(1, 16, true, [](size_t, size_t y, size_t) { return y < 8 ? 5 : 9; });
  ASSERT_EQ(detect_nearest_upscale(column, nullptr), 8u);
  const ReducedImage r = downsample_nearest(column, nullptr, 8);
  EXPECT_EQ(r.image.xsize(), 1u);
  EXPECT_EQ(r.image.ysize(), 2u);
  EXPECT_TRUE(r.image.plane(1).empty());
  EXPECT_EQ(r.image.plane(0).row_i32(1)[0], 9);
}

// ---------------------------------------------------------------------------
// Through the library and djxl.

class UpscaledFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl is not installed";
    dir_ = test_tools::make_test_scratch_dir("trovex_upscale");
  }
  void TearDown() override { test_tools::remove_test_scratch_dir(dir_); }
  // Decodes `file` and compares with the interleaved samples.
  void expect_decodes_to(const std::vector<uint8_t>& file, const std::vector<uint16_t>& samples, uint32_t w,
                         uint32_t h, uint32_t channels, uint32_t depth, const std::string& name) {
    const fs::path jxl = dir_ / (name + ".jxl");
    const fs::path pnm = dir_ / (name + test_tools::pnm_extension(channels));
    test_tools::write_file(jxl, file);
    ASSERT_TRUE(test_tools::djxl_to_pnm(jxl, pnm, depth)) << name;
    test_tools::Pnm d;
    ASSERT_TRUE(test_tools::read_pnm(pnm, d)) << name;
    ASSERT_EQ(d.width, w) << name;
    ASSERT_EQ(d.height, h) << name;
    ASSERT_EQ(d.channels, channels) << name;
    EXPECT_TRUE(d.samples == samples) << name << " decodes to other pixels";
  }
  fs::path dir_;
};

EncoderOptions detection_options(bool on) {
  EncoderOptions o;
  o.lossless = true;
  o.num_threads = 2;
  o.upsampling_detection = on;
  return o;
}

struct EnlargedCase {
  const char* name;
  uint32_t w, h, k, channels, depth;
};

TEST_F(UpscaledFiles, EnlargementsDecodeExactlyAndCodeAtTheReducedSize) {
  const EnlargedCase cases[] = {
      {"rgb8_x8", 96, 64, 8, 3, 8},     {"rgba8_x4_partial", 70, 45, 4, 4, 8}, {"grey8_x2", 33, 17, 2, 1, 8},
      {"greya16_x4", 40, 24, 4, 2, 16}, {"rgb16_x2", 50, 31, 2, 3, 16},
  };
  for (const EnlargedCase& c : cases) {
    std::vector<uint16_t> s(size_t(c.w) * c.h * c.channels);
    const uint32_t maxval = c.depth == 16 ? 65535 : 255;
    for (uint32_t y = 0; y < c.h; ++y) {
      for (uint32_t x = 0; x < c.w; ++x) {
        for (uint32_t ch = 0; ch < c.channels; ++ch) {
          s[(size_t(y) * c.w + x) * c.channels + ch] =
              uint16_t(hash32((y / c.k) * 7919 + (x / c.k) * 31 + ch) % (maxval + 1));
        }
      }
    }
    std::vector<uint8_t> s8(s.begin(), s.end());
    const auto encode = [&](bool detect) {
      const EncoderOptions o = detection_options(detect);
      switch (c.channels) {
        case 1: return encode_gray8(s8.data(), s8.size(), std::nullopt, c.w, c.h, o);
        case 2: return encode_gray_alpha16(s.data(), s.size(), c.w, c.h, o);
        case 3:
          return c.depth == 8 ? encode_rgb8(s8.data(), s8.size(), c.w, c.h, o)
                              : encode_rgb16(s.data(), s.size(), c.w, c.h, false, o, SampleDepth::Bits16);
        default: return encode_rgba8(s8.data(), s8.size(), c.w, c.h, o);
      }
    };
    EncodeResult with = encode(true);
    EncodeResult without = encode(false);
    ASSERT_TRUE(with.ok() && without.ok()) << c.name;
    expect_decodes_to(with.bytes(), s, c.w, c.h, c.channels, c.depth, c.name);
    // The reduced image holds 1/k^2 of the samples.
    EXPECT_LT(with.bytes().size(), without.bytes().size()) << c.name;
  }
}

TEST_F(UpscaledFiles, ProgressiveAndOffSwitchKeepTheFullSize) {
  const uint32_t w = 64, h = 64;
  std::vector<uint8_t> s(w * h * 3);
  for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(hash32(uint32_t(((i / 3) / w / 8) * 100 + (i / 3) % w / 8) * 3 + i % 3));
  EncoderOptions progressive = detection_options(true);
  progressive.progressive = true;
  EncodeResult a = encode_rgb8(s.data(), s.size(), w, h, progressive);
  EncodeResult b = encode_rgb8(s.data(), s.size(), w, h, detection_options(true));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_GT(a.bytes().size(), b.bytes().size());
  std::vector<uint16_t> s16(s.begin(), s.end());
  expect_decodes_to(a.bytes(), s16, w, h, 3, 8, "progressive");
}

// ---------------------------------------------------------------------------
// An enlarged part of an image.

// 512 x 512: the left half a 4x enlargement of random colours on a grid
// starting at (1, 2), the right half noise.
Image3 half_enlarged() {
  return make_image(512, 512, false, [](size_t x, size_t y, size_t p) {
    if (x < 256 && x >= 1 && y >= 2) return int32_t(hash32(uint32_t(((y - 2) / 4) * 1000 + (x - 1) / 4) * 3 + p) % 250);
    return int32_t(hash32(uint32_t(y * 512 + x) * 3 + uint32_t(p) + 77) % 250);
  });
}

TEST(UpscaledRegion, FindsFactorAndGridPhase) {
  const std::optional<UpscaleCandidate> c = find_upscaled_region(half_enlarged());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->factor, 4u);
  EXPECT_EQ(c->px, 1u);
  EXPECT_EQ(c->py, 2u);
  // The region lies in the enlarged half and covers most of it.
  EXPECT_LE(c->x0 + c->pw, 260u);
  EXPECT_GT(c->pw * c->ph, 200u * 200u);
}

TEST(UpscaledRegion, FlatOrNoisyImagesHaveNone) {
  EXPECT_FALSE(find_upscaled_region(make_image(256, 256, false, [](size_t, size_t, size_t) { return 3; })));
  EXPECT_FALSE(find_upscaled_region(
      make_image(256, 256, false, [](size_t x, size_t y, size_t p) { return int32_t(hash32(uint32_t(y * 256 + x) * 3 + p)); })));
}

// Interleaved 8-bit samples of a 256 x 256 image built like half_enlarged
// (RGB, plus an alpha of 255 when asked for).
constexpr uint32_t FILE_SIDE = 256;
std::vector<uint8_t> half_enlarged_samples(bool alpha) {
  const uint32_t n = alpha ? 4 : 3, side = FILE_SIDE;
  std::vector<uint8_t> s(size_t(side) * side * n, 255);
  for (uint32_t y = 0; y < side; ++y) {
    for (uint32_t x = 0; x < side; ++x) {
      for (uint32_t p = 0; p < 3; ++p) {
        const uint32_t v = (x < side / 2 && x >= 1 && y >= 2) ? hash32((((y - 2) / 4) * 1000 + (x - 1) / 4) * 3 + p)
                                                              : hash32((y * side + x) * 3 + p + 77);
        s[(size_t(y) * side + x) * n + p] = uint8_t(v % 250);
      }
    }
  }
  return s;
}

// The enlarged half is coded as an upsampled frame over a base frame only
// when the input has an alpha channel that is opaque everywhere: the frame
// blends by alpha, and adding an alpha channel to an image without one would
// change the file's channel layout.
TEST_F(UpscaledFiles, EnlargedPartDecodesExactlyAndNeedsAnOpaqueAlpha) {
  struct Case {
    const char* name;
    int alpha;  // 0 none, 1 opaque, 2 opaque but for one sample
    bool upsampled_layer;
  };
  const Case cases[] = {{"opaque", 1, true}, {"one_translucent_sample", 2, false}, {"rgb", 0, false}};
  for (const Case& c : cases) {
    std::vector<uint8_t> s = half_enlarged_samples(c.alpha != 0);
    if (c.alpha == 2) s[(150 * FILE_SIDE + 200) * 4 + 3] = 254;
    const uint32_t n = c.alpha ? 4 : 3;
    EncodeResult r = c.alpha ? encode_rgba8(s.data(), s.size(), FILE_SIDE, FILE_SIDE, detection_options(true))
                             : encode_rgb8(s.data(), s.size(), FILE_SIDE, FILE_SIDE, detection_options(true));
    ASSERT_TRUE(r.ok()) << c.name;
    expect_decodes_to(r.bytes(), std::vector<uint16_t>(s.begin(), s.end()), FILE_SIDE, FILE_SIDE, n, 8, c.name);
    if (!test_tools::have_jxlinfo()) continue;
    const std::string info = test_tools::run_jxlinfo(r.bytes(), c.name);
    EXPECT_NE(info.find(c.alpha ? "num_extra_channels: 1" : "num_extra_channels: 0"), std::string::npos)
        << c.name << "\n" << info;
    // The upsampled frame covers the enlarged half from the grid's phase.
    EXPECT_EQ(info.find("layer: full image size") != std::string::npos, c.upsampled_layer) << c.name << "\n" << info;
    EXPECT_EQ(info.find("at position (1,2)") != std::string::npos, c.upsampled_layer) << c.name << "\n" << info;
  }
}

}  // namespace
}  // namespace trovex
