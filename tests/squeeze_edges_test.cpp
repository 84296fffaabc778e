// Squeezed frames whose right-hand group column is so narrow that some
// squeezed channels have nothing in it while later ones do, through
// trovexenc: the progressive lossy file of an image 10256 x 16 pixels
// carries its LF image in a squeezed LF frame of 1282 x 2 samples. The bytes
// do not depend on the thread count and djxl decodes the file close to the
// source.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "external_tools.h"
#include "test_png.h"

namespace trovex {
namespace {
using namespace test_tools;
namespace fs = std::filesystem;

TEST(SqueezeEdges, ProgressiveFileOfANarrowLastLfGroupColumn) {
  if (!have_djxl()) GTEST_SKIP() << "djxl is not installed";
  ScratchDir dir("squeeze_edges");
  const uint32_t w = 10256, h = 16;
  test_png::Bytes rows;
  std::vector<uint8_t> source;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const float t = 0.5f + 0.4f * std::sin(static_cast<float>(x) / 37.0f + static_cast<float>(y) / 5.0f);
      const uint32_t v = hash32(y * 4096 + x);
      for (int c = 0; c < 3; ++c) {
        const float s = c == 1 ? t : (c == 0 ? 1.0f - t : 0.5f * t);
        const uint8_t b = static_cast<uint8_t>(std::lround(s * 230.0f + static_cast<float>((v >> (8 * c)) & 15)));
        rows.push_back(b);
        source.push_back(b);
      }
    }
  }
  const fs::path png = dir.path() / "edge.png";
  write_file(png, test_png::simple_png(w, h, 8, 2, rows));
  std::vector<uint8_t> first;
  for (int threads : {1, 2, 8}) {
    const fs::path jxl = dir.path() / ("edge" + std::to_string(threads) + ".jxl");
    const std::string cmd = std::string(TROVEXENC_PATH) + " --progressive --speed=fast --distance=1 --num_threads=" +
                            std::to_string(threads) + " " + quoted(png) + " " + quoted(jxl) + " > /dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << threads;
    const std::vector<uint8_t> bytes = read_file(jxl);
    if (threads == 1) {
      first = bytes;
      const fs::path ppm = dir.path() / "edge.ppm";
      ASSERT_TRUE(djxl_to_pnm(jxl, ppm, 8));
      Pnm out;
      ASSERT_TRUE(read_pnm(ppm, out));
      ASSERT_EQ(out.samples.size(), source.size());
      double se = 0;
      for (size_t i = 0; i < source.size(); ++i) {
        const double d = (static_cast<double>(out.samples[i]) - source[i]) / 255.0;
        se += d * d;
      }
      EXPECT_GT(10.0 * std::log10(static_cast<double>(source.size()) / se), 28.0);  // the grain alone: about 31 dB
    } else {
      EXPECT_EQ(bytes, first) << threads;
    }
  }
}

}  // namespace
}  // namespace trovex
