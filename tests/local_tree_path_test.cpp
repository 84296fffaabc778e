// The per-group tree route end to end: trovexenc --lossless --speed=medium
// on an image whose groups each follow rules of their own. The shared tree
// learned for the whole frame ends up with more than 2046 contexts while
// staying under half a bit per sample, so the section writer also codes
// every group with a tree of its own, and here those sections are the
// shorter ones. The test reads the written frame to show that this route was
// kept (no global tree, every group section with its own tree), checks that
// djxl gives back the samples, and that the thread count does not change the
// bytes.
//
// The fixture is tuned to the learner: the shared tree's size depends on its
// greedy choices, and with seed 20 it has about 2140 contexts and an
// estimate of about 0.44 bits per sample (the route needs more than 2046 and
// at most 0.5). When the learner changes its choices, pick another seed that
// lands in that window and still makes the per-group sections shorter.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "codestream.h"
#include "external_tools.h"
#include "frame/modular.h"
#include "image_header.h"
#include "test_png.h"

namespace trovex {
namespace {

namespace fs = std::filesystem;
using test_tools::hash32;
using test_tools::quoted;
using test_tools::read_file;

// 512 x 1024 grey: eight groups of 256 x 256 samples, which is as many
// samples as the medium tier learns on without thinning them out. In each
// group the first row and column are noise and every other sample is a
// function of its north and west neighbours through a random table of the
// group's own, with 12 values in the left groups and 13 in the right ones.
constexpr uint32_t W = 512, H = 1024, GROUP = 256, SEED = 20;

std::vector<uint8_t> automaton_image() {
  std::vector<uint8_t> v(size_t(W) * H);
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = 0; x < W; ++x) {
      const uint32_t g = (y / GROUP) * (W / GROUP) + x / GROUP;
      const uint32_t k = 12 + g % 2;
      uint32_t s;
      if (x % GROUP == 0 || y % GROUP == 0) {
        s = hash32(y * W + x + SEED) % k;
      } else {
        const uint32_t n = v[size_t(y - 1) * W + x], w = v[size_t(y) * W + x - 1];
        s = hash32(((g * 16 + n) * 16 + w) ^ (SEED * 0x9E3779B9u)) % k;
      }
      v[size_t(y) * W + x] = static_cast<uint8_t>(s);
    }
  }
  return v;
}

// Reads bits least-significant first, as the decoder does.
struct BitReader {
  const std::vector<uint8_t>& bytes;
  uint64_t pos = 0;
  uint32_t read(uint32_t n) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i, ++pos) v |= uint32_t((bytes.at(pos / 8) >> (pos % 8)) & 1) << i;
    return v;
  }
  void align() { pos = (pos + 7) / 8 * 8; }
  uint32_t read_toc_entry() {
    static constexpr uint32_t BITS[4] = {10, 14, 22, 30};
    static constexpr uint32_t OFFSET[4] = {0, 1024, 17408, 4211712};
    const uint32_t s = read(2);
    return OFFSET[s] + read(BITS[s]);
  }
};

// The bits that `w` holds, in writing order.
std::vector<uint8_t> bits_of(BitWriter w) {
  const uint64_t n = w.total;
  const std::vector<uint8_t> bytes = w.take_bytes();
  std::vector<uint8_t> bits(n);
  for (uint64_t i = 0; i < n; ++i) bits[i] = (bytes[i / 8] >> (i % 8)) & 1;
  return bits;
}

class LocalTreePath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl is not installed";
    dir_ = test_tools::make_test_scratch_dir("trovex_local_path");
  }
  void TearDown() override { test_tools::remove_test_scratch_dir(dir_); }

  std::vector<uint8_t> encode(const fs::path& png, uint32_t threads) {
    std::string name = std::to_string(threads);
    name += "threads.jxl";
    const fs::path jxl = dir_ / name;
    const std::string cmd = std::string(TROVEXENC_PATH) + " --lossless --speed=medium --num_threads=" +
                            std::to_string(threads) + " " + quoted(png) + " " + quoted(jxl) + " > /dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return read_file(jxl);
  }

  fs::path dir_;
};

TEST_F(LocalTreePath, GroupsWithRulesOfTheirOwnAreWrittenWithTheirOwnTrees) {
  const std::vector<uint8_t> samples = automaton_image();
  const fs::path png = dir_ / "automaton.png";
  test_tools::write_file(png, test_png::simple_png(W, H, 8, test_png::GREY, samples));

  const std::vector<uint8_t> file = encode(png, 1);
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(encode(png, 8) == file) << "1 and 8 threads write different files";

  // The file is the bare codestream: the headers of an 8-bit grey image,
  // then the frame.
  CodestreamSettings settings = codestream_settings_default(0.0f);
  settings.lossless = true;
  settings.grey = true;
  BitWriter headers = BitWriter::codestream();
  write_size_header(W, H, headers);
  write_lossless_image_header(settings, nullptr, std::nullopt, headers);
  BitWriter frame_header;
  write_modular_frame_header(false, ModularFrameKind::plain(), 1, 1, frame_header);
  std::vector<uint8_t> expected = bits_of(std::move(headers));
  const std::vector<uint8_t> fh = bits_of(std::move(frame_header));
  expected.insert(expected.end(), fh.begin(), fh.end());
  BitReader r{file};
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(r.read(1), expected[i]) << "header bit " << i;

  // Table of contents: LF global, one LF group, HF global, eight groups.
  constexpr size_t GROUPS = (W / GROUP) * (H / GROUP);
  ASSERT_EQ(r.read(1), 0u) << "no permutation";
  r.align();
  std::array<uint32_t, 3 + GROUPS> sizes{};
  for (uint32_t& s : sizes) s = r.read_toc_entry();
  r.align();
  uint64_t at = r.pos / 8;
  uint64_t end = at;
  for (uint32_t s : sizes) end += s;
  ASSERT_EQ(end, file.size()) << "the sections fill the file";

  // LF global: all-default LF dequantisation, then no global tree.
  r.pos = at * 8;
  EXPECT_EQ(r.read(1), 1u);
  EXPECT_EQ(r.read(1), 0u) << "the frame carries a global tree: the per-group trees were not kept";
  at += sizes[0] + sizes[1] + sizes[2];
  for (size_t g = 0; g < GROUPS; ++g) {
    r.pos = at * 8;
    EXPECT_EQ(r.read(1), 0u) << "group " << g << " uses the global tree";
    at += sizes[3 + g];
  }

  const fs::path jxl = dir_ / "1threads.jxl", pgm = dir_ / "out.pgm";
  ASSERT_TRUE(test_tools::djxl_to_pnm(jxl, pgm, 8)) << "djxl rejected the file";
  test_tools::Pnm decoded;
  ASSERT_TRUE(test_tools::read_pnm(pgm, decoded));
  ASSERT_EQ(decoded.width, W);
  ASSERT_EQ(decoded.height, H);
  ASSERT_EQ(decoded.samples.size(), samples.size());
  size_t mismatches = 0;
  for (size_t i = 0; i < samples.size(); ++i) mismatches += decoded.samples[i] != samples[i];
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace trovex
