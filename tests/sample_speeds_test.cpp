// Every sample image of tests/data at every speed of trovexenc --lossless:
// djxl must give back the pixels that it gets from the reference encoder's
// lossless file, from a bare codestream or, for 16-bit samples, a level-10
// container; the learned-tree speeds (medium, slow, extraslow) must not
// write more bytes than fast; and the thread count must not change the bytes
// (1, 2 and 8 threads; a large image, whose learned-tree speeds take seconds
// per encode, compares at one of those speeds).
// Each case also encodes once more with one of the other options
// (--progressive, --decoding_speed=fastest or fast), rotating through the
// images and speeds so that every option meets every speed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "external_tools.h"
#include "sample_images.h"

namespace {

namespace fs = std::filesystem;
using test_tools::Pnm;
using test_tools::quoted;
using test_tools::read_file;

using test_tools::SAMPLE_IMAGES;
using test_tools::SampleImage;

constexpr const char* SPEEDS[] = {"ultrafast", "fastest", "fast", "medium", "slow", "extraslow"};
constexpr size_t FAST = 2;
constexpr const char* VARIANTS[] = {"--progressive", "--decoding_speed=fastest", "--decoding_speed=fast"};

struct Case {
  size_t image, speed;
};

void PrintTo(const Case& c, std::ostream* os) { *os << SAMPLE_IMAGES[c.image].file << " at " << SPEEDS[c.speed]; }

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (size_t i = 0; i < std::size(SAMPLE_IMAGES); ++i)
    for (size_t s = 0; s < std::size(SPEEDS); ++s) cases.push_back({i, s});
  return cases;
}

class SampleSpeeds : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl is not installed";
    if (!test_tools::have_cjxl()) GTEST_SKIP() << "cjxl is not installed";
    dir_ = test_tools::make_test_scratch_dir("trovex_sample_speeds");
  }
  void TearDown() override { test_tools::remove_test_scratch_dir(dir_); }

  const SampleImage& image() const { return SAMPLE_IMAGES[GetParam().image]; }
  fs::path png() const { return test_tools::sample_path(image()); }

  // trovexenc's file at `speed` with `threads` and the extra `options`.
  ::testing::AssertionResult encode(const std::string& speed, uint32_t threads, const std::string& options,
                                    const std::string& name, std::vector<uint8_t>& file) {
    const fs::path jxl = dir_ / (name + ".jxl");
    const fs::path log = dir_ / (name + ".log");
    const std::string cmd = std::string(TROVEXENC_PATH) + " --lossless --speed=" + speed + " " + options +
                            " --num_threads=" + std::to_string(threads) + " " + quoted(png()) + " " + quoted(jxl) +
                            " > " + quoted(log) + " 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      const std::vector<uint8_t> text = read_file(log);
      return ::testing::AssertionFailure() << "trovexenc " << speed << " " << options << " failed on "
                                           << image().file << ": " << std::string(text.begin(), text.end());
    }
    file = read_file(jxl);
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult decode(const std::vector<uint8_t>& file, const std::string& name, Pnm& out) {
    const fs::path jxl = dir_ / (name + "_dec.jxl");
    const fs::path pnm = dir_ / (name + test_tools::pnm_extension(image().channels));
    test_tools::write_file(jxl, file);
    if (!test_tools::djxl_to_pnm(jxl, pnm, image().depth)) return ::testing::AssertionFailure() << "djxl rejected " << name;
    if (!test_tools::read_pnm(pnm, out)) return ::testing::AssertionFailure() << "unreadable " << pnm;
    return ::testing::AssertionSuccess();
  }

  // The pixels of the reference encoder's lossless file, or for an image
  // without reference pixels (see SampleImage) those of the ultrafast file.
  ::testing::AssertionResult reference(Pnm& out) {
    if (!image().reference) {
      std::vector<uint8_t> own;
      const ::testing::AssertionResult r = encode("ultrafast", 1, "", "own", own);
      return r ? decode(own, "own", out) : r;
    }
    return test_tools::reference_pixels(image(), dir_, out);
  }

  fs::path dir_;
};

TEST_P(SampleSpeeds, DecodesExactlyAndKeepsItsBytes) {
  const Case c = GetParam();
  const std::string speed = SPEEDS[c.speed];
  Pnm truth;
  ASSERT_TRUE(reference(truth));
  // Large images at the learned-tree speeds take seconds per encode; they
  // get the cheaper of the checks below.
  const bool heavy = uint64_t(truth.width) * truth.height > 100000 && c.speed > FAST;

  std::vector<uint8_t> file;
  ASSERT_TRUE(encode(speed, 2, "", "t2", file));
  Pnm d;
  ASSERT_TRUE(decode(file, "t2", d));
  ASSERT_EQ(d.width, truth.width);
  ASSERT_EQ(d.height, truth.height);
  EXPECT_TRUE(d.samples == truth.samples) << image().file << " at " << speed << " decodes to other pixels";
  // Without metadata, 16-bit samples need a container of level 10 and
  // anything else is a bare codestream.
  ASSERT_GT(file.size(), 41u);
  if (image().depth == 16) {
    EXPECT_TRUE(file[0] == 0 && file[40] == 10) << image().file << ": not a level-10 container";
  } else {
    EXPECT_TRUE(file[0] == 0xFF && file[1] == 0x0A) << image().file << ": not a bare codestream";
  }

  // The thread count never changes the bytes: 1 and 8 threads against 2.
  // A heavy image compares at one of the three learned-tree speeds, with 1
  // or 8 threads by turns.
  for (const uint32_t threads : {1u, 8u}) {
    if (heavy && ((c.image + c.speed) % 3 != 0 || (threads == 1) != (c.image % 2 == 0))) continue;
    std::string name = "t";
    name += std::to_string(threads);
    std::vector<uint8_t> other;
    ASSERT_TRUE(encode(speed, threads, "", name, other));
    EXPECT_TRUE(other == file) << image().file << " at " << speed << ": " << threads
                               << " threads write other bytes than 2";
  }

  // The learned-tree speeds write no more than fast.
  if (c.speed > FAST) {
    std::vector<uint8_t> fast;
    ASSERT_TRUE(encode(SPEEDS[FAST], 2, "", "fast", fast));
    EXPECT_LE(file.size(), fast.size()) << image().file << " at " << speed;
  }

  // One more option; a heavy case takes a cheap one (the fast decoding
  // speed learns trees as the default does).
  size_t v = (c.image + c.speed) % std::size(VARIANTS);
  if (heavy && v == 2) v = c.image % 2;
  std::vector<uint8_t> varied;
  ASSERT_TRUE(encode(speed, 2, VARIANTS[v], "variant", varied));
  Pnm vd;
  ASSERT_TRUE(decode(varied, "variant", vd));
  EXPECT_TRUE(vd.samples == truth.samples) << image().file << " at " << speed << " " << VARIANTS[v]
                                           << " decodes to other pixels";
}

INSTANTIATE_TEST_SUITE_P(Images, SampleSpeeds, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n = SAMPLE_IMAGES[info.param.image].file;
                           n = n.substr(0, n.find('.'));
                           return n + "_" + SPEEDS[info.param.speed];
                         });

}  // namespace
