// The lossless matrix: trovexenc --lossless over a representative cross
// product of speeds, progressive coding, decoding speeds, sample layouts
// (grey, grey+alpha, RGB, RGBA at 8 and 16 bits, constant and varying alpha)
// and sizes around the group and LF-group edges, including a grid of every
// layout at every edge size. Every file is decoded by
// djxl and must give back exactly the input samples; where a case asks for
// it, the bytes must not depend on the thread count.
//
// Generated images are written as PNG with stored deflate blocks, so their
// pixels are known.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "external_tools.h"
#include "test_png.h"

namespace {

namespace fs = std::filesystem;
using test_tools::Pnm;
using test_tools::quoted;
using test_tools::read_file;

// ---------------------------------------------------------------------------
// Generated inputs.

// width x height pixels of `channels` interleaved samples (1 grey, 2
// grey+alpha, 3 RGB, 4 RGBA) of `depth` bits (8 or 16).
struct TestImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;
  uint32_t depth = 8;
  std::vector<uint16_t> samples;
};

std::vector<uint8_t> encode_png(const TestImage& im) {
  static const uint8_t COLOUR_TYPE[5] = {0, test_png::GREY, test_png::GREY_ALPHA, test_png::RGB, test_png::RGBA};
  std::vector<uint8_t> packed;
  for (const uint16_t v : im.samples) {
    if (im.depth == 16) packed.push_back(static_cast<uint8_t>(v >> 8));
    packed.push_back(static_cast<uint8_t>(v));
  }
  return test_png::simple_png(im.width, im.height, static_cast<uint8_t>(im.depth), COLOUR_TYPE[im.channels], packed);
}

using test_tools::hash32;

// ---------------------------------------------------------------------------
// The cases.

enum class Layout { Grey8, GreyA8, Rgb8, Rgba8, Grey16, GreyA16, Rgb16, Rgba16 };
constexpr Layout LAYOUTS[] = {Layout::Grey8,  Layout::GreyA8,  Layout::Rgb8,  Layout::Rgba8,
                              Layout::Grey16, Layout::GreyA16, Layout::Rgb16, Layout::Rgba16};
constexpr const char* LAYOUT_NAMES[] = {"grey8", "greya8", "rgb8", "rgba8", "grey16", "greya16", "rgb16", "rgba16"};
constexpr const char* SPEEDS[] = {"ultrafast", "fastest", "fast", "medium", "slow", "extraslow"};
constexpr const char* DECODING_SPEEDS[] = {"fastest", "fast", "slow"};

uint32_t channels_of(Layout l) { return std::array<uint32_t, 8>{1, 2, 3, 4, 1, 2, 3, 4}[size_t(l)]; }
uint32_t depth_of(Layout l) { return size_t(l) < 4 ? 8 : 16; }
bool has_alpha(Layout l) { return channels_of(l) % 2 == 0; }

struct MatrixCase {
  std::string name;
  uint32_t width, height;
  Layout layout;
  bool constant_alpha;
  const char* speed;
  bool progressive;
  const char* decoding_speed;
  bool thread_check;  // also encode with 1, 2 and 8 threads and compare bytes
};

void PrintTo(const MatrixCase& c, std::ostream* os) { *os << c.name; }

// Smooth ramps, noisy patches, and the alpha either constant (the largest
// value) or varying.
TestImage generate(const MatrixCase& c) {
  const uint32_t channels = channels_of(c.layout), depth = depth_of(c.layout);
  TestImage im{c.width, c.height, channels, depth, {}};
  const uint32_t maxval = depth == 16 ? 65535 : 255;
  im.samples.resize(size_t(c.width) * c.height * channels);
  for (uint32_t y = 0; y < c.height; ++y) {
    for (uint32_t x = 0; x < c.width; ++x) {
      for (uint32_t k = 0; k < channels; ++k) {
        const uint32_t h = hash32((y * c.width + x) * 4 + k);
        const bool is_alpha = has_alpha(c.layout) && k + 1 == channels;
        uint32_t v;
        if (is_alpha && c.constant_alpha) {
          v = maxval;
        } else {
          v = (x * (3 + 5 * k) + y * (7 + k) + h % 23) * (maxval / 255);
          if ((x / 37 + y / 29) % 5 == 0) v = h;
        }
        im.samples[(size_t(y) * c.width + x) * channels + k] = static_cast<uint16_t>(v % (maxval + 1));
      }
    }
  }
  return im;
}

std::vector<MatrixCase> matrix_cases() {
  std::vector<MatrixCase> cases;
  // Every speed with four layouts on a small odd-sized image, so that every
  // layout meets three speeds; progressive coding, the decoding speed and
  // the alpha kind rotate through the rows.
  for (size_t s = 0; s < std::size(SPEEDS); ++s) {
    for (size_t j = 0; j < 4; ++j) {
      const size_t l = (s + 3 * j) % std::size(LAYOUTS);
      const bool progressive = (s + j) % 2 == 1;
      const char* ds = DECODING_SPEEDS[(s + j) % 3];
      const bool constant_alpha = has_alpha(LAYOUTS[l]) && (s + j / 2) % 2 == 0;
      std::string name = std::string(SPEEDS[s]) + "_" + LAYOUT_NAMES[l] + (constant_alpha ? "_const_alpha" : "") +
                         (progressive ? "_progressive" : "") + "_decoding_" + ds;
      cases.push_back({name, 61, 37, LAYOUTS[l], constant_alpha, SPEEDS[s], progressive, ds, j == 0});
    }
  }
  // Sizes at the edges of groups (256) and LF groups (2048), one layout and
  // speed each.
  struct SizeRow {
    uint32_t w, h;
    Layout layout;
    bool constant_alpha;
    const char* speed;
    bool progressive;
    const char* decoding_speed;
    bool thread_check;
  };
  const SizeRow rows[] = {
      {1, 1, Layout::Rgba8, false, "ultrafast", false, "slow", false},
      {1, 1, Layout::Grey16, false, "extraslow", true, "slow", false},
      {1, 1, Layout::Rgb8, false, "medium", true, "fastest", false},
      {255, 256, Layout::Rgb8, false, "fastest", false, "slow", true},
      {256, 255, Layout::GreyA8, false, "fast", false, "fast", false},
      {257, 257, Layout::Rgba8, false, "fast", true, "slow", true},
      {257, 130, Layout::Rgba16, true, "fastest", false, "fastest", false},
      {2048, 3, Layout::Rgb8, false, "fastest", false, "slow", false},
      {2049, 5, Layout::Rgba8, false, "fast", true, "slow", true},
      {3, 2049, Layout::Grey8, false, "slow", false, "fast", false},
      {2049, 3, Layout::Rgb16, false, "ultrafast", false, "fast", false},
      {600, 300, Layout::Rgba8, false, "fast", false, "slow", true},
      {600, 300, Layout::Rgb16, false, "medium", false, "fastest", false},
      {600, 300, Layout::GreyA16, true, "ultrafast", false, "slow", false},
      {600, 300, Layout::Rgb8, false, "fast", true, "fast", false},
      // Large enough for the region layering of the slowest speeds.
      {160, 96, Layout::Rgb8, false, "slow", false, "slow", true},
      {96, 160, Layout::Rgba8, false, "extraslow", false, "fast", false},
      // The learned-tree speeds across an LF-group edge and on one pixel,
      // with the thread count checked.
      {2049, 300, Layout::GreyA8, false, "medium", false, "slow", true},
      {2049, 300, Layout::Grey16, false, "slow", false, "slow", true},
      {2049, 300, Layout::Grey8, false, "extraslow", false, "slow", true},
      {1, 1, Layout::GreyA8, false, "medium", false, "slow", true},
      {1, 1, Layout::Rgb16, false, "slow", false, "slow", true},
      {1, 1, Layout::Rgba16, true, "extraslow", false, "slow", true},
  };
  // Every layout (both alpha kinds where there is alpha) at every edge size;
  // the speed, progressive coding and the decoding speed rotate through the
  // grid, and every fifth case checks the thread count.
  struct GridSize {
    uint32_t w, h;
  };
  const GridSize sizes[] = {{1, 1}, {255, 257}, {256, 256}, {257, 255}, {2048, 2}, {2049, 3}, {600, 300}};
  size_t n = 0;
  for (const GridSize& g : sizes) {
    for (size_t l = 0; l < std::size(LAYOUTS); ++l) {
      for (const bool constant_alpha : {false, true}) {
        if (constant_alpha && !has_alpha(LAYOUTS[l])) continue;
        const char* speed = SPEEDS[n % std::size(SPEEDS)];
        const bool progressive = n % 2 == 1;
        const char* ds = DECODING_SPEEDS[(n / 2) % 3];
        std::string name = "grid_" + std::to_string(g.w) + "x" + std::to_string(g.h) + "_" + LAYOUT_NAMES[l] +
                           (constant_alpha ? "_const_alpha" : "") + "_" + speed + (progressive ? "_progressive" : "") +
                           "_decoding_" + ds;
        cases.push_back({name, g.w, g.h, LAYOUTS[l], constant_alpha, speed, progressive, ds, n % 5 == 0});
        ++n;
      }
    }
  }
  for (const SizeRow& r : rows) {
    std::string name = std::to_string(r.w) + "x" + std::to_string(r.h) + "_" + LAYOUT_NAMES[size_t(r.layout)] +
                       (r.constant_alpha ? "_const_alpha" : "") + "_" + r.speed +
                       (r.progressive ? "_progressive" : "") + "_decoding_" + r.decoding_speed;
    cases.push_back({name, r.w, r.h, r.layout, r.constant_alpha, r.speed, r.progressive, r.decoding_speed,
                     r.thread_check});
  }
  return cases;
}

class LosslessMatrix : public ::testing::TestWithParam<MatrixCase> {
 protected:
  void SetUp() override {
    if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl is not installed";
    dir_ = test_tools::make_test_scratch_dir("trovex_matrix");
  }
  void TearDown() override { test_tools::remove_test_scratch_dir(dir_); }

  // trovexenc's file for `png` with the case's options and `threads`.
  ::testing::AssertionResult encode(const fs::path& png, uint32_t threads, std::vector<uint8_t>& file) {
    const MatrixCase& c = GetParam();
    std::string stem = std::to_string(threads);
    stem += "threads.jxl";
    const fs::path jxl = dir_ / stem;
    const std::string cmd = std::string(TROVEXENC_PATH) + " --lossless --speed=" + c.speed +
                            " --decoding_speed=" + c.decoding_speed + (c.progressive ? " --progressive" : "") +
                            " --num_threads=" + std::to_string(threads) + " " + quoted(png) + " " + quoted(jxl) +
                            " > " + quoted(dir_ / "log.txt") + " 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      const std::vector<uint8_t> log = read_file(dir_ / "log.txt");
      return ::testing::AssertionFailure() << "trovexenc failed: " << std::string(log.begin(), log.end());
    }
    file = read_file(jxl);
    return ::testing::AssertionSuccess();
  }

  fs::path dir_;
};

TEST_P(LosslessMatrix, DecodesToTheInputSamples) {
  const MatrixCase& c = GetParam();
  const TestImage im = generate(c);
  const fs::path png = dir_ / "in.png";
  test_tools::write_file(png, encode_png(im));

  std::vector<uint8_t> file;
  ASSERT_TRUE(encode(png, 2, file));
  const fs::path jxl = dir_ / "2threads.jxl";
  const fs::path pnm = dir_ / (std::string("out") + test_tools::pnm_extension(im.channels));
  ASSERT_TRUE(test_tools::djxl_to_pnm(jxl, pnm, im.depth)) << "djxl rejected the file";
  Pnm decoded;
  ASSERT_TRUE(test_tools::read_pnm(pnm, decoded));
  ASSERT_EQ(decoded.width, c.width);
  ASSERT_EQ(decoded.height, c.height);
  ASSERT_EQ(decoded.channels, im.channels);
  ASSERT_EQ(decoded.maxval, im.depth == 16 ? 65535u : 255u);
  size_t mismatches = 0, first = 0;
  for (size_t i = 0; i < im.samples.size(); ++i) {
    if (decoded.samples[i] != im.samples[i] && mismatches++ == 0) first = i;
  }
  EXPECT_EQ(mismatches, 0u) << "first mismatch at sample " << first << ": decoded " << decoded.samples[first]
                            << ", input " << im.samples[first];
  // 8-bit files without metadata are bare codestreams; 16-bit ones boxed.
  ASSERT_GE(file.size(), 2u);
  EXPECT_EQ(file[0] == 0xFF && file[1] == 0x0A, im.depth == 8);

  if (c.thread_check) {
    for (const uint32_t threads : {1u, 8u}) {
      std::vector<uint8_t> other;
      ASSERT_TRUE(encode(png, threads, other));
      EXPECT_TRUE(other == file) << threads << " threads write other bytes than 2";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Matrix, LosslessMatrix, ::testing::ValuesIn(matrix_cases()),
                         [](const ::testing::TestParamInfo<MatrixCase>& info) { return info.param.name; });

}  // namespace
