// Whole lossless files as the external tools see them: the ICC profile of a
// PNG comes back from djxl --orig_icc_out byte for byte, and the file is a
// bare codestream or a container of the right level (10 for 16-bit samples,
// 16-bit alpha included; 5 with Exif or XMP; bare otherwise), as jxlinfo -v
// lists it. Every file is decoded by djxl back to its samples. (The files
// that trovexenc writes for the sample images are checked for their form by
// sample_speeds_test.)
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "encode_image.h"
#include "encoder_options.h"
#include "external_tools.h"
#include "sample_images.h"

namespace trovex {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using test_tools::Pnm;
using test_tools::quoted;
using test_tools::read_file;

// Runs the encoder and inspects its output with separate programs. One test drives the trovexenc
// command line on PNG samples and compares pixels and profile with references. The other
// synthesizes samples, calls the in-process encode functions, checks the raw bytes and the jxlinfo
// listing, then decodes with djxl and compares sample by sample. Both keep their intermediate
// files in dir_, a scratch directory made before each test and removed after it. The parameter
// table at the end supplies the second test's inputs and expected level.
class LosslessFiles : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, but GoogleTest still calls TearDown, which then
  // receives an empty dir_.
  void SetUp() override {
    if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl is not installed";
    dir_ = test_tools::make_test_scratch_dir("trovex_lossless_files");
  }
  void TearDown() override { test_tools::remove_test_scratch_dir(dir_); }

  fs::path dir_;
};

// ---------------------------------------------------------------------------
// ICC profiles through trovexenc

TEST_F(LosslessFiles, PngProfilesComeBackByteForByte) {
  // cjxl is needed for the pixel reference further down; without it the profile check is skipped
  // too.
  if (!test_tools::have_cjxl()) GTEST_SKIP() << "cjxl is not installed";
  struct Case {
    const char* png;
    const char* icc;  // the PNG's iCCP profile, extracted
    uint32_t channels;
    const char* speed;
  };
  for (const Case& c : {Case{"chelsea.png", "chelsea.icc", 3, "fast"}, Case{"page.png", "page.icc", 1, "medium"}}) {
    SCOPED_TRACE(c.png);
    const fs::path png = fs::path(TROVEX_TEST_DATA) / c.png;
    const fs::path jxl = dir_ / "ours.jxl", icc = dir_ / "ours.icc";
    const std::string ext = test_tools::pnm_extension(c.channels);
    const fs::path pnm = dir_ / ("ours" + ext);
    const std::string enc = std::string(TROVEXENC_PATH) + " --lossless --num_threads=2 --speed=" + c.speed + " " +
                            quoted(png) + " " + quoted(jxl) + " > /dev/null 2>&1";
    ASSERT_EQ(std::system(enc.c_str()), 0);
    const std::string dec = "djxl " + quoted(jxl) + " " + quoted(pnm) + " --orig_icc_out=" + quoted(icc) +
                            " --num_threads=1 --quiet > /dev/null 2>&1";
    ASSERT_EQ(std::system(dec.c_str()), 0);
    const Bytes expected = read_file(fs::path(TROVEX_TEST_DATA) / c.icc);
    // Guards the comparison below: an empty expected profile would equal an empty output and prove
    // nothing.
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(read_file(icc) == expected) << "the decoder's original profile differs from the PNG's";

    // The pixels, against the reference encoder's lossless file.
    Pnm ours, theirs;
    // The expected pixels come from a second encoder's file rather than from a PNG reader in this
    // test.
    ASSERT_TRUE(test_tools::reference_pixels(png, c.channels, 8, dir_, "ref", theirs));
    ASSERT_TRUE(test_tools::read_pnm(pnm, ours));
    EXPECT_TRUE(ours.samples == theirs.samples);
  }
}

// ---------------------------------------------------------------------------
// Container levels through the encode entry points

enum class Entry { Grey8, Rgba8, Rgb8, Rgb16, GreyAlpha16, Grey16WithAlpha };

// depth counts only where sixteen(entry) holds; the 8-bit rows just fill it in. name also becomes
// the GoogleTest suffix, so it must be unique and made of letters, digits and underscores.
struct LevelCase {
  const char* name;
  Entry entry;
  SampleDepth depth;  // 16-bit entries
  bool exif, xmp;
  int level;  // 0: bare codestream
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

// Samples per pixel in the interleaved test buffer. Grey16WithAlpha counts 2 although its planes
// are handed over separately.
uint32_t channels_of(Entry e) {
  switch (e) {
    case Entry::Grey8:
      return 1;
    case Entry::GreyAlpha16:
    case Entry::Grey16WithAlpha:
      return 2;
    case Entry::Rgb8:
    case Entry::Rgb16:
      return 3;
    case Entry::Rgba8:
      return 4;
  }
  return 0;
}

// Tells the width of the sample type, not the depth: Rgb16 also carries the 10- and 12-bit rows.
bool sixteen(Entry e) { return e == Entry::Rgb16 || e == Entry::GreyAlpha16 || e == Entry::Grey16WithAlpha; }

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base.
class ContainerLevel : public LosslessFiles, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(ContainerLevel, MatchesTheSamplesAndTheMetadata) {
  if (!test_tools::have_jxlinfo()) GTEST_SKIP() << "jxlinfo is not installed";
  const LevelCase& c = GetParam();
  constexpr uint32_t W = 300, H = 70;  // two groups
  const uint32_t ch = channels_of(c.entry);
  const uint32_t bits = sixteen(c.entry) ? sample_depth_bits(c.depth) : 8;
  const uint32_t maxval = (1u << bits) - 1;
  std::vector<uint16_t> s(size_t(W) * H * ch);
  for (size_t i = 0; i < s.size(); ++i) {
    // Index i splits into pixel and channel. With 3 channels, i = 901 is pixel 300, channel 1,
    // hence x = 0, y = 1.
    const uint32_t x = uint32_t(i / ch % W), y = uint32_t(i / ch / W), k = uint32_t(i % ch);
    // The ramp reaches 1250 or more in every layout, so the modulo is what keeps 8- and 10-bit
    // samples in range.
    s[i] = uint16_t((x * (k + 3) + y * 5 + test_tools::hash32(uint32_t(i)) % 9) % (maxval + 1));
  }

  EncoderOptions o = encoder_options_default();
  o.lossless = true;
  o.num_threads = 2;
  // The payload's content is not compared later; the test looks only for the box.
  if (c.exif) o.exif = Bytes{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
  if (c.xmp) {
    const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    o.xmp = Bytes(xmp.begin(), xmp.end());
  }
  // Exact for 8-bit entries, whose samples stop at 255. For the 16-bit entries the values are
  // truncated, and s8 goes unused.
  const Bytes s8(s.begin(), s.end());
  std::optional<EncodeResult> r;
  switch (c.entry) {
    case Entry::Grey8:
      r = encode_gray8(s8.data(), s8.size(), std::nullopt, W, H, o);
      break;
    case Entry::Rgba8:
      r = encode_rgba8(s8.data(), s8.size(), W, H, o);
      break;
    case Entry::Rgb8:
      r = encode_rgb8(s8.data(), s8.size(), W, H, o);
      break;
    case Entry::Rgb16:
      r = encode_rgb16(s.data(), s.size(), W, H, false, o, c.depth);
      break;
    case Entry::GreyAlpha16:
      // No depth is passed here, so rows with this entry must say Bits16, or the expected samples
      // would be scaled for another depth.
      r = encode_gray_alpha16(s.data(), s.size(), W, H, o);
      break;
    case Entry::Grey16WithAlpha: {
      // Splits the pairs into planes; s stays interleaved as the expected decoder output.
      std::vector<uint16_t> grey(size_t(W) * H), alpha(size_t(W) * H);
      for (size_t i = 0; i < grey.size(); ++i) {
        grey[i] = s[2 * i];
        alpha[i] = s[2 * i + 1];
      }
      r = encode_gray16(grey.data(), grey.size(), alpha, W, H, o, c.depth);
      break;
    }
  }
  ASSERT_TRUE(r.has_value() && r->ok());
  const Bytes& file = r->bytes();

  // The level byte and the boxes.
  ASSERT_GT(file.size(), 41u);
  if (c.level == 0) {
    EXPECT_TRUE(file[0] == 0xFF && file[1] == 0x0A) << "not a bare codestream";
  } else {
    EXPECT_EQ(file[0], 0u) << "not a container";
    // The signature box takes 12 bytes and the ftyp box 20, so jxll starts at 32; after its 8-byte
    // header the level is byte 40.
    EXPECT_EQ(file[40], uint8_t(c.level));
  }
  const std::string info = test_tools::run_jxlinfo(file, c.name);
  EXPECT_EQ(info.find("JXL_FAILURE"), std::string::npos) << info;
  // Comparing two booleans checks both directions: the box must be there for levels 5 and 10 and
  // absent for bare files.
  EXPECT_EQ(info.find("box: type: \"jxll\" size: 9") != std::string::npos, c.level != 0) << info;
  EXPECT_EQ(info.find("box: type: \"Exif\"") != std::string::npos, c.exif) << info;
  EXPECT_EQ(info.find("box: type: \"xml \"") != std::string::npos, c.xmp) << info;
  EXPECT_NE(info.find("lossless"), std::string::npos) << info;

  // 10- and 12-bit files are read back at 16 bits, where djxl scales every
  // sample to round(v * 65535 / M), a one-to-one map.
  const fs::path jxl = dir_ / "file.jxl", pnm = dir_ / (std::string("out") + test_tools::pnm_extension(ch));
  test_tools::write_file(jxl, file);
  ASSERT_TRUE(test_tools::djxl_to_pnm(jxl, pnm, bits == 8 ? 8 : 16)) << "djxl rejected the file";
  Pnm d;
  ASSERT_TRUE(test_tools::read_pnm(pnm, d));
  ASSERT_EQ(d.channels, ch);
  ASSERT_EQ(d.samples.size(), s.size());
  size_t mismatches = 0, first = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Adding maxval / 2 rounds to nearest: at 10 bits, 512 becomes (33553920 + 511) / 1023 =
    // 32800. At 16 bits the formula returns the sample unchanged, and its largest numerator,
    // 4294868992, still fits in uint32_t.
    const uint32_t want = bits == 8 ? s[i] : (uint32_t(s[i]) * 65535 + maxval / 2) / maxval;
    // The post-increment runs only on a difference and yields the old count, so first is set once.
    if (d.samples[i] != want && mismatches++ == 0) first = i;
  }
  EXPECT_EQ(mismatches, 0u) << "first at sample " << first << ": decoded " << d.samples[first] << ", encoded "
                            << s[first] << " of at most " << maxval;
}

// The Rgb16 entry appears with levels 10, 0 and 5, which shows that the depth and metadata decide,
// not the entry point. Exif on 16-bit samples leaves the level at 10.
INSTANTIATE_TEST_SUITE_P(
    Files, ContainerLevel,
    ::testing::Values(LevelCase{"grey8", Entry::Grey8, SampleDepth::Bits16, false, false, 0},
                      LevelCase{"rgba8", Entry::Rgba8, SampleDepth::Bits16, false, false, 0},
                      LevelCase{"rgb8_exif", Entry::Rgb8, SampleDepth::Bits16, true, false, 5},
                      LevelCase{"grey8_xmp", Entry::Grey8, SampleDepth::Bits16, false, true, 5},
                      LevelCase{"rgba8_exif_xmp", Entry::Rgba8, SampleDepth::Bits16, true, true, 5},
                      LevelCase{"rgb16", Entry::Rgb16, SampleDepth::Bits16, false, false, 10},
                      LevelCase{"rgb12", Entry::Rgb16, SampleDepth::Bits12, false, false, 0},
                      LevelCase{"rgb10_xmp", Entry::Rgb16, SampleDepth::Bits10, false, true, 5},
                      LevelCase{"greyalpha16", Entry::GreyAlpha16, SampleDepth::Bits16, false, false, 10},
                      LevelCase{"grey16_alpha16_exif", Entry::Grey16WithAlpha, SampleDepth::Bits16, true, false, 10}),
    [](const ::testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trovex
