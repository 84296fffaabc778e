// End-to-end lossless round trips of the sample images of tests/data: the
// real trovexenc writes a file with --lossless, the external decoder djxl
// decodes it, and the pixels must equal those that the same decoder gets from
// a lossless file of the external encoder cjxl. Generated images of every
// layout, speed and size are the lossless matrix's (lossless_matrix_test).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "external_tools.h"
#include "sample_images.h"

namespace {

namespace fs = std::filesystem;
using test_tools::have_djxl;
using test_tools::Pnm;
using test_tools::pnm_extension;
using test_tools::quoted;
using test_tools::read_pnm;

class LosslessRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_djxl()) GTEST_SKIP() << "djxl is not installed";
    dir_ = test_tools::make_test_scratch_dir("trovex_lossless");
  }
  void TearDown() override { test_tools::remove_test_scratch_dir(dir_); }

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
// Sample images: the reference is cjxl's lossless file through the same decoder.

class SampleRoundTrip : public LosslessRoundTrip, public ::testing::WithParamInterface<test_tools::SampleImage> {};

TEST_P(SampleRoundTrip, DecodesLikeTheReferenceEncoding) {
  if (!test_tools::have_cjxl()) GTEST_SKIP() << "cjxl is not installed";
  const test_tools::SampleImage& c = GetParam();
  Pnm decoded;
  ASSERT_TRUE(encode_and_decode(test_tools::sample_path(c), "ours", pnm_extension(c.channels), c.depth, decoded));
  Pnm reference;
  ASSERT_TRUE(test_tools::reference_pixels(c, dir_, reference));
  ASSERT_EQ(decoded.width, reference.width);
  ASSERT_EQ(decoded.height, reference.height);
  ASSERT_EQ(decoded.channels, c.channels);
  ASSERT_EQ(reference.channels, c.channels);
  EXPECT_TRUE(decoded.samples == reference.samples) << c.file << " decodes to different pixels";
}

INSTANTIATE_TEST_SUITE_P(Files, SampleRoundTrip, ::testing::ValuesIn(test_tools::layout_samples()),
                         [](const ::testing::TestParamInfo<test_tools::SampleImage>& info) {
                           return test_tools::sample_stem(info.param);
                         });

}  // namespace
