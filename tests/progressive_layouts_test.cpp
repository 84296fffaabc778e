// --lossless --progressive on every sample layout, grey and 16-bit included:
// the file is squeezed (its bytes differ from the plain lossless file's),
// djxl decodes it to the same pixels, and a file of several groups (the
// same at any thread count) cut short still decodes to the whole image, only
// less sharp. Near-lossless
// snapping reaches 16-bit grey samples as it does the other layouts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "encode_image.h"
#include "external_tools.h"

namespace trovex {
namespace {

using namespace test_tools;

struct LayoutCase {
  const char* image;  // in tests/data
  uint32_t channels;
  uint32_t depth;
  const char* speed;
  bool several_groups;
};

std::string trovexenc(const fs::path& png, const fs::path& jxl, const std::string& options) {
  return std::string(TROVEXENC_PATH) + " " + options + " --num_threads=2 " + quoted(png) + " " + quoted(jxl) +
         " > /dev/null 2>&1";
}

bool decode(const fs::path& jxl, const fs::path& pnm, uint32_t depth, const std::string& extra = "") {
  const std::string cmd = "djxl " + quoted(jxl) + " " + quoted(pnm) + " --bits_per_sample=" + std::to_string(depth) +
                          " --num_threads=1 --quiet " + extra + " > /dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

class ProgressiveLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ProgressiveLayouts, SqueezedFileDecodesToTheSamePixels) {
  if (!have_djxl()) GTEST_SKIP() << "djxl is not installed";
  const LayoutCase c = GetParam();
  ScratchDir dir("progressive_layouts");
  const fs::path png = fs::path(TROVEX_TEST_DATA) / c.image;
  const std::string speed = std::string(" --speed=") + c.speed;
  ASSERT_EQ(std::system(trovexenc(png, dir / "plain.jxl", "--lossless" + speed).c_str()), 0);
  ASSERT_EQ(std::system(trovexenc(png, dir / "squeezed.jxl", "--lossless --progressive" + speed).c_str()), 0);
  const std::vector<uint8_t> plain = read_file(dir / "plain.jxl");
  const std::vector<uint8_t> squeezed = read_file(dir / "squeezed.jxl");
  EXPECT_NE(plain, squeezed) << "--progressive changed nothing";

  const char* ext = pnm_extension(c.channels);
  Pnm truth, out;
  ASSERT_TRUE(decode(dir / "plain.jxl", dir / (std::string("plain") + ext), c.depth));
  ASSERT_TRUE(decode(dir / "squeezed.jxl", dir / (std::string("squeezed") + ext), c.depth));
  ASSERT_TRUE(read_pnm(dir / (std::string("plain") + ext), truth));
  ASSERT_TRUE(read_pnm(dir / (std::string("squeezed") + ext), out));
  ASSERT_EQ(out.channels, c.channels);
  ASSERT_EQ(out.maxval, c.depth == 16 ? 65535u : 255u);
  EXPECT_TRUE(out.samples == truth.samples);

  if (c.several_groups) {
    // The thread count changes no byte.
    ASSERT_EQ(std::system((std::string(TROVEXENC_PATH) + " --lossless --progressive" + speed + " --num_threads=8 " +
                           quoted(png) + " " + quoted(dir / "eight.jxl") + " > /dev/null 2>&1")
                              .c_str()),
              0);
    EXPECT_EQ(read_file(dir / "eight.jxl"), squeezed);
    // The finest residuals are in the group sections at the end: without its
    // last tenth the file still decodes to every pixel, close to the truth
    // (a flat frame would lose the last groups' pixels outright).
    const std::vector<uint8_t> cut(squeezed.begin(),
                                   squeezed.begin() + static_cast<std::ptrdiff_t>(squeezed.size() * 9 / 10));
    write_file(dir / "cut.jxl", cut);
    Pnm partial;
    ASSERT_TRUE(decode(dir / "cut.jxl", dir / (std::string("cut") + ext), c.depth, "--allow_partial_files"));
    ASSERT_TRUE(read_pnm(dir / (std::string("cut") + ext), partial));
    ASSERT_EQ(partial.samples.size(), truth.samples.size());
    uint64_t error = 0, differing = 0;
    for (size_t i = 0; i < truth.samples.size(); ++i) {
      error += uint64_t(std::abs(int(partial.samples[i]) - int(truth.samples[i])));
      differing += partial.samples[i] != truth.samples[i];
    }
    EXPECT_GT(differing, 0u) << "the cut file should lack some detail";
    const double scale = c.depth == 16 ? 257.0 : 1.0;
    EXPECT_LT(double(error) / double(truth.samples.size()) / scale, 8.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, ProgressiveLayouts,
                         ::testing::Values(LayoutCase{"camera.png", 1, 8, "fast", true},
                                           LayoutCase{"graya8_horse.png", 2, 8, "medium", true},
                                           LayoutCase{"gray16_plasma.png", 1, 16, "fast", false},
                                           LayoutCase{"graya16_plasma.png", 2, 16, "fast", false},
                                           LayoutCase{"rgb16_plasma.png", 3, 16, "slow", false},
                                           LayoutCase{"rgba16_plasma.png", 4, 16, "fast", false}),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                           std::string n = info.param.image;
                           return n.substr(0, n.find('.'));
                         });

// A 16-bit grey image wider than one group, squeezed and near-lossless:
// every sample comes back within the snapping step, and the file differs
// from the exact one and from the unsqueezed one.
TEST(ProgressiveLayoutsLibrary, NearLosslessDeepGreyIsSnappedAndSqueezed) {
  if (!have_djxl()) GTEST_SKIP() << "djxl is not installed";
  ScratchDir dir("progressive_layouts");
  const uint64_t w = 300, h = 270;
  std::vector<uint16_t> grey(w * h);
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) grey[y * w + x] = uint16_t((x * 211 + y * 157) * 3 + (hash32(uint32_t(y * w + x)) & 63));
  }
  const auto encoded = [&](uint16_t step, bool progressive) {
    EncoderOptions o = encoder_options_default();
    o.lossless = true;
    o.near_lossless = step;
    o.progressive = progressive;
    o.num_threads = 2;
    EncodeResult r = encode_gray16(grey.data(), grey.size(), std::nullopt, w, h, o, SampleDepth::Bits16);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.take_bytes() : std::vector<uint8_t>{};
  };
  const std::vector<uint8_t> exact = encoded(0, true);
  const std::vector<uint8_t> snapped_flat = encoded(3, false);
  const std::vector<uint8_t> snapped = encoded(3, true);
  EXPECT_NE(exact, snapped);
  EXPECT_NE(snapped_flat, snapped);
  for (const auto* bytes : {&exact, &snapped_flat, &snapped}) {
    write_file(dir / "a.jxl", *bytes);
    Pnm out;
    ASSERT_TRUE(decode(dir / "a.jxl", dir / "a.pgm", 16));
    ASSERT_TRUE(read_pnm(dir / "a.pgm", out));
    ASSERT_EQ(out.samples.size(), grey.size());
    int worst = 0;
    for (size_t i = 0; i < grey.size(); ++i) worst = std::max(worst, std::abs(int(out.samples[i]) - int(grey[i])));
    if (bytes == &exact) {
      EXPECT_EQ(worst, 0);
    } else {
      EXPECT_GT(worst, 0);
      EXPECT_LE(worst, 3);
    }
  }
}

}  // namespace
}  // namespace trovex
