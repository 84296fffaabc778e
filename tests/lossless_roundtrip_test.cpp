// End-to-end lossless round trips: the real trovexenc writes a file with
// --lossless, the external decoder djxl decodes it to PGM/PPM/PAM, and the
// decoded samples must equal the input samples exactly.
//
// Generated images are written as PNG by a small writer here (stored deflate
// blocks), so their pixels are known. For the sample images of tests/data the
// reference pixels come from the same decoder reading a lossless file of the
// external encoder cjxl.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "external_tools.h"

namespace {

namespace fs = std::filesystem;
using test_tools::have_djxl;
using test_tools::Pnm;
using test_tools::pnm_extension;
using test_tools::quoted;
using test_tools::read_file;
using test_tools::read_pnm;

// ---------------------------------------------------------------------------
// A minimal PNG writer: one IDAT of stored deflate blocks, filter 0 rows.

uint32_t crc32_of(const uint8_t* data, size_t n, uint32_t crc = 0) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void put_chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  put_be32(out, static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  put_be32(out, crc32_of(body.data(), body.size()));
}

// A test image: width x height pixels of `channels` interleaved samples
// (1 grey, 2 grey+alpha, 3 RGB, 4 RGBA) of `depth` bits (8 or 16).
struct TestImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;
  uint32_t depth = 8;
  std::vector<uint16_t> samples;
};

std::vector<uint8_t> encode_png(const TestImage& im) {
  static const uint8_t COLOUR_TYPE[5] = {0, 0, 4, 2, 6};
  std::vector<uint8_t> raw;
  const size_t bytes_per_sample = im.depth / 8;
  for (uint32_t y = 0; y < im.height; ++y) {
    raw.push_back(0);  // filter: none
    for (size_t i = 0; i < size_t(im.width) * im.channels; ++i) {
      const uint16_t v = im.samples[size_t(y) * im.width * im.channels + i];
      if (bytes_per_sample == 2) raw.push_back(static_cast<uint8_t>(v >> 8));
      raw.push_back(static_cast<uint8_t>(v));
    }
  }
  std::vector<uint8_t> z = {0x78, 0x01};
  size_t at = 0;
  do {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    z.push_back(at + n == raw.size() ? 1 : 0);
    z.push_back(static_cast<uint8_t>(n));
    z.push_back(static_cast<uint8_t>(n >> 8));
    z.push_back(static_cast<uint8_t>(~n));
    z.push_back(static_cast<uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + at, raw.begin() + at + n);
    at += n;
  } while (at < raw.size());
  uint32_t a = 1, b = 0;
  for (uint8_t c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(z, (b << 16) | a);

  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  put_be32(ihdr, im.width);
  put_be32(ihdr, im.height);
  ihdr.push_back(static_cast<uint8_t>(im.depth));
  ihdr.push_back(COLOUR_TYPE[im.channels]);
  ihdr.push_back(0);
  ihdr.push_back(0);
  ihdr.push_back(0);
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", z);
  put_chunk(png, "IEND", {});
  return png;
}

class LosslessRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_djxl()) GTEST_SKIP() << "djxl is not installed";
    dir_ = fs::temp_directory_path() /
           ("trovex_lossless_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Encodes `png` losslessly and decodes it to a PNM of the given extension
  // (.pgm, .ppm or .pam) at `depth` bits per sample.
  ::testing::AssertionResult encode_and_decode(const fs::path& png, const std::string& name, const char* ext,
                                               uint32_t depth, Pnm& decoded, const std::string& options = "") {
    const fs::path jxl = dir_ / (name + ".jxl");
    const fs::path pnm = dir_ / (name + ext);
    const std::string enc = std::string(TROVEXENC_PATH) + " --num_threads=2 --lossless " + options + " " + quoted(png) + " " + quoted(jxl) +
                            " > /dev/null 2>&1";
    if (std::system(enc.c_str()) != 0) return ::testing::AssertionFailure() << "trovexenc failed on " << png;
    if (!test_tools::djxl_to_pnm(jxl, pnm, depth)) return ::testing::AssertionFailure() << "djxl rejected " << jxl;
    if (!read_pnm(pnm, decoded)) return ::testing::AssertionFailure() << "unreadable decoder output " << pnm;
    return ::testing::AssertionSuccess();
  }

  fs::path dir_;
};

// ---------------------------------------------------------------------------
// Generated images with known pixels.

struct GeneratedCase {
  const char* name;
  uint32_t width, height, channels, depth;
  // 0: smooth ramps with noise; 1: full-range noise; 2: ramps with a constant alpha.
  int content;
  // Extra encoder options ("--decoding_speed=fast" selects the gradient predictor).
  const char* options = "";
};

uint32_t hash32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

TestImage generate(const GeneratedCase& c) {
  TestImage im{c.width, c.height, c.channels, c.depth, {}};
  const uint32_t maxval = c.depth == 16 ? 65535 : 255;
  im.samples.resize(size_t(c.width) * c.height * c.channels);
  for (uint32_t y = 0; y < c.height; ++y) {
    for (uint32_t x = 0; x < c.width; ++x) {
      for (uint32_t k = 0; k < c.channels; ++k) {
        const uint32_t h = hash32((y * c.width + x) * 4 + k);
        const bool is_alpha = (c.channels == 2 && k == 1) || (c.channels == 4 && k == 3);
        uint32_t v;
        if (c.content == 1) {
          v = h % (maxval + 1);
        } else if (c.content == 2 && is_alpha) {
          v = maxval;
        } else {
          v = (x * (3 + 5 * k) + y * (7 + k) + h % 23) * (maxval / 255);
          if ((x / 37 + y / 29) % 5 == 0) v = h;  // noisy patches
          v %= maxval + 1;
        }
        im.samples[(size_t(y) * c.width + x) * c.channels + k] = static_cast<uint16_t>(v);
      }
    }
  }
  return im;
}

class GeneratedRoundTrip : public LosslessRoundTrip, public ::testing::WithParamInterface<GeneratedCase> {};

TEST_P(GeneratedRoundTrip, DecodesToTheInputPixels) {
  const GeneratedCase& c = GetParam();
  const TestImage im = generate(c);
  const fs::path png = dir_ / (std::string(c.name) + ".png");
  {
    const std::vector<uint8_t> bytes = encode_png(im);
    std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  Pnm decoded;
  ASSERT_TRUE(encode_and_decode(png, c.name, pnm_extension(c.channels), c.depth, decoded, c.options));
  ASSERT_EQ(decoded.width, c.width);
  ASSERT_EQ(decoded.height, c.height);
  ASSERT_EQ(decoded.channels, c.channels);
  ASSERT_EQ(decoded.maxval, c.depth == 16 ? 65535u : 255u);
  size_t mismatches = 0, first = 0;
  for (size_t i = 0; i < im.samples.size(); ++i) {
    if (decoded.samples[i] != im.samples[i] && mismatches++ == 0) first = i;
  }
  EXPECT_EQ(mismatches, 0u) << "first mismatch at sample " << first << ": decoded " << decoded.samples[first]
                            << ", input " << im.samples[first];
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, GeneratedRoundTrip,
    ::testing::Values(GeneratedCase{"grey8_1x1", 1, 1, 1, 8, 0},               //
                      GeneratedCase{"rgba8_1x1", 1, 1, 4, 8, 1},               //
                      GeneratedCase{"grey8_noise_257x257", 257, 257, 1, 8, 1},  // four groups
                      GeneratedCase{"rgb8_257x257", 257, 257, 3, 8, 0},         //
                      GeneratedCase{"rgba8_600x300", 600, 300, 4, 8, 0},        // six groups
                      GeneratedCase{"rgba8_const_alpha_300x40", 300, 40, 4, 8, 2},
                      GeneratedCase{"rgb8_2100x5", 2100, 5, 3, 8, 0},           // two LF groups
                      GeneratedCase{"greya8_64x48", 64, 48, 2, 8, 0},           //
                      GeneratedCase{"rgb8_noise_90x70", 90, 70, 3, 8, 1},       //
                      GeneratedCase{"grey16_257x100", 257, 100, 1, 16, 0},      //
                      GeneratedCase{"rgb16_noise_100x257", 100, 257, 3, 16, 1},  // extreme residuals
                      GeneratedCase{"rgba16_70x50", 70, 50, 4, 16, 0},          //
                      GeneratedCase{"greya16_const_alpha_40x30", 40, 30, 2, 16, 2},
                      GeneratedCase{"gradient_rgba8_600x300", 600, 300, 4, 8, 0, "--decoding_speed=fast"},
                      GeneratedCase{"gradient_rgba8_const_alpha_70x50", 70, 50, 4, 8, 2, "--decoding_speed=fastest"},
                      GeneratedCase{"gradient_rgb16_noise_100x257", 100, 257, 3, 16, 1, "--decoding_speed=fast"},
                      GeneratedCase{"gradient_greya16_40x30", 40, 30, 2, 16, 0, "--decoding_speed=fast"}),
    [](const ::testing::TestParamInfo<GeneratedCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Sample images: the reference is cjxl's lossless file through the same decoder.

struct SampleCase {
  const char* file;
  uint32_t channels, depth;
};

class SampleRoundTrip : public LosslessRoundTrip, public ::testing::WithParamInterface<SampleCase> {};

TEST_P(SampleRoundTrip, DecodesLikeTheReferenceEncoding) {
  if (std::system("cjxl --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "cjxl is not installed";
  const SampleCase& c = GetParam();
  const fs::path png = fs::path(TROVEX_TEST_DATA) / c.file;
  const char* ext = pnm_extension(c.channels);
  Pnm decoded;
  ASSERT_TRUE(encode_and_decode(png, "ours", ext, c.depth, decoded));

  const fs::path ref_jxl = dir_ / "ref.jxl";
  const fs::path ref_pnm = dir_ / (std::string("ref") + ext);
  const std::string ref = "cjxl " + quoted(png) + " " + quoted(ref_jxl) + " -d 0 -e 1 --num_threads=1 --quiet > /dev/null 2>&1 && djxl " +
                          quoted(ref_jxl) + " " + quoted(ref_pnm) + " --bits_per_sample=" + std::to_string(c.depth) +
                          " --num_threads=1 --quiet > /dev/null 2>&1";
  ASSERT_EQ(std::system(ref.c_str()), 0);
  Pnm reference;
  ASSERT_TRUE(read_pnm(ref_pnm, reference));
  ASSERT_EQ(decoded.width, reference.width);
  ASSERT_EQ(decoded.height, reference.height);
  ASSERT_EQ(decoded.channels, c.channels);
  ASSERT_EQ(reference.channels, c.channels);
  EXPECT_TRUE(decoded.samples == reference.samples) << c.file << " decodes to different pixels";
}

INSTANTIATE_TEST_SUITE_P(Files, SampleRoundTrip,
                         ::testing::Values(SampleCase{"camera.png", 1, 8}, SampleCase{"coffee.png", 3, 8},
                                           SampleCase{"logo.png", 4, 8}, SampleCase{"block.png", 3, 8},
                                           SampleCase{"gray16_plasma.png", 1, 16},
                                           SampleCase{"rgb16_plasma.png", 3, 16}),
                         [](const ::testing::TestParamInfo<SampleCase>& info) {
                           std::string n = info.param.file;
                           return n.substr(0, n.find('.'));
                         });

// The file starts with the bare codestream signature when no container is
// needed (8-bit input without metadata).
TEST_F(LosslessRoundTrip, EightBitOutputIsABareCodestream) {
  const TestImage im = generate(GeneratedCase{"small", 5, 4, 3, 8, 0});
  const fs::path png = dir_ / "small.png";
  const std::vector<uint8_t> bytes = encode_png(im);
  std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  Pnm decoded;
  ASSERT_TRUE(encode_and_decode(png, "small", ".ppm", 8, decoded));
  const std::vector<uint8_t> file = read_file(dir_ / "small.jxl");
  ASSERT_GE(file.size(), 2u);
  EXPECT_EQ(file[0], 0xFF);
  EXPECT_EQ(file[1], 0x0A);
}

}  // namespace
