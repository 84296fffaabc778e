// Colour descriptions a decoder can build a profile from, and only those, get
// written: gamma exponents from 1/8192 to 1, and white points and primaries
// whose matrix to XYZ fits a profile's numbers. A PNG whose gAMA or cHRM
// chunk no such description can carry is encoded as if the chunk were
// absent, with a warning, at every speed, lossless and lossy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "encode_image.h"
#include "external_tools.h"
#include "image_header.h"

namespace trovex {
namespace {

using namespace test_tools;
using Bytes = std::vector<uint8_t>;

struct Row {
  const char* name;
  ColorEncoding encoding;
  bool writable;
};

ColorEncoding with_gamma(double g) {
  ColorEncoding e;
  e.gamma = g;
  return e;
}

ColorEncoding custom(Chromaticity white, Chromaticity red, Chromaticity green, Chromaticity blue) {
  ColorEncoding e;
  e.white_point = CUSTOM_COLOR_CODE;
  e.primaries = CUSTOM_COLOR_CODE;
  e.white = white;
  e.red = red;
  e.green = green;
  e.blue = blue;
  return e;
}

constexpr Chromaticity kD65{0.3127, 0.3290};

// Each case sits on a side of a limit found with djxl: the decoder refuses
// every description this says is not writable, and decodes the others.
const Row kRows[] = {
    {"gamma 1/8192 rounded down", with_gamma(0.0001220), false},
    {"gamma 1/8192 rounded up", with_gamma(0.0001221), true},
    {"gamma 1", with_gamma(1.0), true},
    {"gamma above 1", with_gamma(1.0000001), false},
    {"sRGB chromaticities", custom(kD65, {0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}), true},
    {"two equal primaries", custom(kD65, {0.64, 0.33}, {0.64, 0.33}, {0.15, 0.06}), false},
    {"primaries on one line", custom(kD65, {0.1, 0.1}, {0.2, 0.2}, {0.3, 0.3}), false},
    // Twice the triangle's area is 1e-7: the matrix to XYZ reaches 44819,
    // beyond a profile's numbers; at 2e-7 it is 22408.
    {"primaries a millionth off one line", custom(kD65, {0.1, 0.1}, {0.2, 0.2}, {0.3, 0.300001}), false},
    {"primaries two millionths off one line", custom(kD65, {0.1, 0.1}, {0.2, 0.2}, {0.3, 0.300002}), true},
    {"imaginary primaries", custom(kD65, {0.7347, 0.2653}, {0.0, 1.0}, {0.0001, -0.077}), true},
    {"primary of zero y", custom(kD65, {0.64, 0.33}, {0.30, 0.60}, {0.15, 0.0}), false},
    {"white of zero y", custom({0.3127, 0.0}, {0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}), false},
    {"white of tiny y", custom({0.3127, 0.000001}, {0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}), true},
    {"white right of the square", custom({1.2, 0.329}, {0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}), false},
    {"white on the square's corner", custom({1.0, 1.0}, {0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}), true},
};

TEST(ColourLimits, OnlyDescriptionsADecoderTakesAreWritten) {
  const bool djxl = have_djxl();
  ScratchDir dir("colour_limits");
  std::vector<uint8_t> rgb(16 * 16 * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7);
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(color_encoding_is_writable(row.encoding), row.writable);
    for (bool lossless : {true, false}) {
      EncoderOptions o = encoder_options_default();
      o.lossless = lossless;
      o.color_encoding = row.encoding;
      o.num_threads = 1;
      EncodeResult r = encode_rgb8(rgb.data(), rgb.size(), 16, 16, o);
      ASSERT_EQ(r.ok(), row.writable) << (r.ok() ? "" : r.error().message());
      if (!r.ok() || !djxl) continue;
      write_file(dir / "a.jxl", r.take_bytes());
      EXPECT_EQ(std::system(("djxl " + quoted(dir / "a.jxl") + " " + quoted(dir / "a.png") + " > /dev/null 2>&1").c_str()),
                0)
          << (lossless ? "lossless" : "lossy");
    }
  }
}

// ---------------------------------------------------------------------------
// Through trovexenc: the PNG reproducers.

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The PNG without its chunks of this type.
Bytes without_chunk(const Bytes& png, const char* type) {
  Bytes out(png.begin(), png.begin() + 8);
  for (size_t at = 8; at + 12 <= png.size();) {
    const size_t end = at + 12 + be32(&png[at]);
    if (std::memcmp(&png[at + 4], type, 4) != 0) out.insert(out.end(), png.begin() + at, png.begin() + end);
    at = end;
  }
  return out;
}

struct Reproducer {
  const char* file;
  const char* chunk;
};

TEST(ColourLimits, UnusableChunkIsIgnoredWithAWarning) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  ScratchDir dir("colour_limits");
  const Reproducer reproducers[] = {{"gama_1.png", "gAMA"},
                                    {"gama_12.png", "gAMA"},
                                    {"chrm_equal_primaries.png", "cHRM"},
                                    {"chrm_collinear.png", "cHRM"},
                                    {"chrm_all_same.png", "cHRM"}};
  const char* settings[] = {"--lossless --speed=fastest", "--lossless --speed=slow", "--distance=1 --speed=fast",
                            "--distance=1 --speed=slow"};
  for (const Reproducer& r : reproducers) {
    const fs::path input = fs::path(TROVEX_TEST_DATA) / r.file;
    ASSERT_TRUE(fs::exists(input)) << input;
    const fs::path stripped = dir / "stripped.png";
    write_file(stripped, without_chunk(read_file(input), r.chunk));
    for (const char* s : settings) {
      SCOPED_TRACE(std::string(r.file) + " " + s);
      const std::string tool = std::string(TROVEXENC_PATH) + " " + s + " --num_threads=2 ";
      const CommandResult with = run_command(tool + quoted(input) + " " + quoted(dir / "a.jxl") + " 2>&1");
      ASSERT_EQ(with.status, 0) << with.out;
      EXPECT_NE(with.out.find(std::string("warning: ignoring the ") + r.chunk + " chunk"), std::string::npos)
          << with.out;
      const CommandResult plain = run_command(tool + quoted(stripped) + " " + quoted(dir / "b.jxl") + " 2>&1");
      ASSERT_EQ(plain.status, 0) << plain.out;
      EXPECT_EQ(plain.out.find("warning"), std::string::npos) << plain.out;
      // As if the chunk were absent, byte for byte.
      EXPECT_EQ(read_file(dir / "a.jxl"), read_file(dir / "b.jxl"));
      EXPECT_EQ(std::system(("djxl " + quoted(dir / "a.jxl") + " " + quoted(dir / "a.ppm") + " > /dev/null 2>&1").c_str()),
                0);
    }
  }
}

}  // namespace
}  // namespace trovex
