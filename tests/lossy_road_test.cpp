// The lossy road end to end through trovexenc: files djxl decodes, a sane
// picture that gets worse as the distance grows, and bytes that do not
// depend on the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "external_tools.h"

namespace {

using namespace test_tools;
namespace fs = std::filesystem;

bool run_trovexenc(const fs::path& in, const fs::path& out, const std::string& flags) {
  const std::string cmd =
      std::string(TROVEXENC_PATH) + " " + flags + " " + quoted(in) + " " + quoted(out) + " > /dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

double psnr8(const Pnm& a, const Pnm& b) {
  double se = 0;
  for (size_t i = 0; i < a.samples.size(); ++i) {
    const double e = double(a.samples[i]) - double(b.samples[i]);
    se += e * e;
  }
  const double mse = se / double(a.samples.size());
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

class LossyRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
    dir_ = make_test_scratch_dir("lossy_road");
  }
  void TearDown() override {
    if (!dir_.empty()) remove_test_scratch_dir(dir_);
  }
  // The image's own samples: its lossless file decoded (exact by the
  // lossless tests).
  Pnm source(const fs::path& png) {
    Pnm p;
    const fs::path jxl = dir_ / "src.jxl", ppm = dir_ / "src.ppm";
    EXPECT_TRUE(run_trovexenc(png, jxl, "--lossless --speed=fastest"));
    EXPECT_TRUE(djxl_to_pnm(jxl, ppm, 8) && read_pnm(ppm, p));
    return p;
  }
  fs::path dir_;
};

TEST_F(LossyRoad, PhotosDecodeWithAPsnrThatFallsWithDistance) {
  // 8-bit sRGB images, colour and grey: djxl's 8-bit output of them is the
  // decoded picture in the source's own colour space.
  for (const char* name : {"coffee.png", "screenshot_glyphs.png", "block.png", "camera.png"}) {
    SCOPED_TRACE(name);
    const fs::path png = fs::path(TROVEX_TEST_DATA) / name;
    const Pnm src = source(png);
    double previous = 1e9;
    for (const char* d : {"1", "3"}) {
      const fs::path jxl = dir_ / "a.jxl", ppm = dir_ / "a.ppm";
      ASSERT_TRUE(run_trovexenc(png, jxl, std::string("--distance=") + d));
      Pnm out;
      ASSERT_TRUE(djxl_to_pnm(jxl, ppm, 8) && read_pnm(ppm, out)) << "d=" << d;
      ASSERT_EQ(out.channels, src.channels);
      ASSERT_EQ(out.width, src.width);
      ASSERT_EQ(out.height, src.height);
      const double psnr = psnr8(src, out);
      std::printf("%s d=%s psnr=%.2f\n", name, d, psnr);
      // A sane picture (block.png, hard-edged flat colour in 10 x 10
      // pixels, is the lowest: the adaptive field and the dead-zone
      // quantiser leave its edges about 21 dB at distance 1, and the
      // block-shape search about 14.8 dB at 3, where the reconstruction
      // check prefers 8x8 blocks over its one larger transform).
      EXPECT_GT(psnr, std::string(d) == "1" ? 20.0 : 14.5) << "d=" << d;
      EXPECT_LE(psnr, previous) << "d=" << d;
      previous = psnr;
    }
  }
}

TEST_F(LossyRoad, EverySpeedRunsTheRoadWithBytesIndependentOfThreads) {
  // chelsea.png carries an ICC profile: the colour-managed route.
  const fs::path png = fs::path(TROVEX_TEST_DATA) / "chelsea.png";
  for (const char* speed : {"ultrafast", "fastest", "fast", "medium", "slow", "extraslow"}) {
    SCOPED_TRACE(speed);
    const fs::path one = dir_ / "one.jxl", four = dir_ / "four.jxl";
    const std::string flags = std::string("--distance=2 --speed=") + speed;
    ASSERT_TRUE(run_trovexenc(png, one, flags + " --num_threads=1"));
    ASSERT_TRUE(run_trovexenc(png, four, flags + " --num_threads=4"));
    EXPECT_EQ(read_file(one), read_file(four));
    Pnm out;
    EXPECT_TRUE(djxl_to_pnm(four, dir_ / "four.ppm", 8) && read_pnm(dir_ / "four.ppm", out));
  }
}

// At Fast the work overlaps most: the PNG's image data inflated beside its
// row filters, each group's AC tokens made as its last band is quantised,
// the AC sections written beside the DC coding (after it with alpha). The
// file is the same at 1, 2 and 4 threads, for colour, grey and alpha, in one
// pass and progressive.
TEST_F(LossyRoad, FastFilesDoNotDependOnTheThreadCount) {
  const struct {
    const char* name;
    const char* flags;
    bool alpha;
  } rows[] = {{"coffee.png", "--distance=1", false},
              {"camera.png", "--distance=2", false},
              {"horse.png", "--distance=1", true},
              {"coffee.png", "--distance=2 --progressive", false},
              {"graya8_horse.png", "--distance=1 --progressive", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " " + row.flags);
    const fs::path png = fs::path(TROVEX_TEST_DATA) / row.name;
    std::vector<uint8_t> first;
    for (const char* threads : {"1", "2", "4"}) {
      const fs::path jxl = dir_ / (std::string("t") + threads + ".jxl");
      ASSERT_TRUE(run_trovexenc(png, jxl, std::string(row.flags) + " --speed=fast --num_threads=" + threads));
      if (first.empty()) {
        first = read_file(jxl);
        EXPECT_TRUE(djxl_to_pnm(jxl, dir_ / (row.alpha ? "t.pam" : "t.ppm"), 8));
      } else {
        EXPECT_EQ(read_file(jxl), first) << threads << " threads";
      }
    }
  }
}

TEST_F(LossyRoad, AlphaComesBackExactly) {
  // horse.png spans several groups (alpha coded group by group), the 5x3
  // palette image one (alpha in the global section); graya8 is grey. With
  // --progressive the alpha of each group travels with the last pass.
  const struct {
    const char* name;
    const char* flags;
  } rows[] = {{"horse.png", "--distance=2"},
              {"foo3x5x4indexed.png", "--distance=2"},
              {"graya8_horse.png", "--distance=2"},
              {"horse.png", "--distance=2 --progressive"},
              {"foo3x5x4indexed.png", "--distance=2 --progressive"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " " + row.flags);
    const fs::path png = fs::path(TROVEX_TEST_DATA) / row.name;
    const fs::path lossless = dir_ / "l.jxl", lossy = dir_ / "y.jxl";
    ASSERT_TRUE(run_trovexenc(png, lossless, "--lossless --speed=fastest"));
    ASSERT_TRUE(run_trovexenc(png, lossy, row.flags));
    Pnm src, out;
    ASSERT_TRUE(djxl_to_pnm(lossless, dir_ / "l.pam", 8) && read_pnm(dir_ / "l.pam", src));
    ASSERT_TRUE(djxl_to_pnm(lossy, dir_ / "y.pam", 8) && read_pnm(dir_ / "y.pam", out));
    ASSERT_TRUE(src.channels == 2 || src.channels == 4) << src.channels;
    ASSERT_EQ(out.channels, src.channels);
    ASSERT_EQ(out.samples.size(), src.samples.size());
    size_t differing = 0;
    for (size_t i = src.channels - 1; i < src.samples.size(); i += src.channels) {
      differing += src.samples[i] != out.samples[i];
    }
    EXPECT_EQ(differing, 0u);
  }
}

// --progressive sends the LF image ahead as an LF frame: the file's first
// bytes already decode (djxl --allow_partial_files) to a blurred picture, the
// whole file to the full one, and the bytes do not depend on the thread count.
TEST_F(LossyRoad, AProgressiveFileDecodesFromItsFirstBytes) {
  const fs::path png = fs::path(TROVEX_TEST_DATA) / "coffee.png";
  const Pnm src = source(png);
  const fs::path one = dir_ / "one.jxl", four = dir_ / "four.jxl";
  ASSERT_TRUE(run_trovexenc(png, one, "--progressive --num_threads=1"));
  ASSERT_TRUE(run_trovexenc(png, four, "--progressive --num_threads=4"));
  const std::vector<uint8_t> bytes = read_file(one);
  EXPECT_EQ(bytes, read_file(four));
  Pnm full;
  ASSERT_TRUE(djxl_to_pnm(one, dir_ / "full.ppm", 8) && read_pnm(dir_ / "full.ppm", full));
  ASSERT_EQ(full.samples.size(), src.samples.size());
  const double full_psnr = psnr8(src, full);
  // The first two fifths: the LF frame and the start of the frame.
  const fs::path cut = dir_ / "cut.jxl", cut_ppm = dir_ / "cut.ppm";
  write_file(cut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() * 2 / 5)));
  ASSERT_EQ(std::system(("djxl " + quoted(cut) + " " + quoted(cut_ppm) +
                         " --allow_partial_files --bits_per_sample=8 > /dev/null 2>&1")
                            .c_str()),
            0);
  Pnm partial;
  ASSERT_TRUE(read_pnm(cut_ppm, partial));
  ASSERT_EQ(partial.samples.size(), src.samples.size());
  const double partial_psnr = psnr8(src, partial);
  std::printf("progressive psnr: whole %.2f, first two fifths %.2f\n", full_psnr, partial_psnr);
  EXPECT_GT(full_psnr, 30.0);
  EXPECT_GT(partial_psnr, 20.0);
  EXPECT_LT(partial_psnr, full_psnr - 1.0);
}

}  // namespace
