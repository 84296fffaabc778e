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

}  // namespace
