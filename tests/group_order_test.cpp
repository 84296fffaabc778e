// The order a lossy frame stores its groups in: the standard order, the
// groups nearest the centre first (rings outward, clockwise from the top)
// or those nearest the image diagonals first; the table of contents carries
// the permutation, and djxl decodes the same picture from every order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "encode_image.h"
#include "external_tools.h"
#include "frame/toc.h"

namespace trovex {
namespace {
using namespace test_tools;

TEST(GroupOrder, RingsAndDiagonalsOfAGrid) {
  struct Case {
    const char* name;
    uint8_t mode;
    uint64_t width, height, cols, rows, size;
    std::vector<uint64_t> order;
  };
  const Case cases[] = {
      // The centre, then clockwise from the group above it.
      {"rings of 3 x 3", 1, 768, 768, 3, 3, 256, {4, 1, 2, 5, 8, 7, 6, 3, 0}},
      // The diagonals' groups by distance from the centre, then by angle;
      // then the others.
      {"diagonals of 3 x 3", 2, 768, 768, 3, 3, 256, {4, 2, 8, 6, 0, 1, 5, 7, 3}},
      // Edge groups count from their clipped centres: 600 wide, the first
      // column's centre lies 172 pixels left of the image centre (ring 0,
      // after the middle one by angle), the 88-pixel last column's 256
      // pixels right (ring 1).
      {"clipped last column", 1, 600, 256, 3, 1, 256, {1, 0, 2}},
      {"one group", 1, 100, 80, 1, 1, 256, {0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(group_order(c.mode, c.width, c.height, c.cols, c.rows, c.size), c.order) << c.name;
  }
  // LF global first, the LF groups, HF global, then every pass's groups in
  // the same order.
  const std::vector<uint64_t> sections = frame_section_order(1, 768, 512, 2);
  const std::vector<uint64_t> expected = {0, 1, 2, 4, 7, 5, 8, 6, 3, 10, 13, 11, 14, 12, 9};
  EXPECT_EQ(sections, expected);
}

std::vector<uint8_t> picture(uint32_t w, uint32_t h) {
  std::vector<uint8_t> rgb(size_t{w} * h * 3);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t v = hash32(y * 4096 + x);
      const float t = 0.5f + 0.35f * std::sin(x / 23.0f) * std::cos(y / 17.0f);
      uint8_t* p = &rgb[(size_t{y} * w + x) * 3];
      p[0] = static_cast<uint8_t>(200 * t + (v & 31));
      p[1] = static_cast<uint8_t>(120 + 100 * t);
      p[2] = static_cast<uint8_t>(230 - 200 * t + ((v >> 8) & 15));
    }
  }
  return rgb;
}

std::vector<uint8_t> encode(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h, uint8_t mode, bool progressive,
                            uint64_t threads = 2) {
  EncoderOptions o;
  o.distance = 1.5f;
  o.speed_tier = SpeedTier::Fast;
  o.progressive = progressive;
  o.group_order = mode;
  o.num_threads = threads;
  EncodeResult r = encode_rgb8(rgb.data(), rgb.size(), w, h, o);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r.bytes() : std::vector<uint8_t>{};
}

TEST(GroupOrder, DjxlDecodesThePermutedFrameAsTheStandardOne) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  ScratchDir dir("trovex_group_order");
  struct Case {
    uint32_t w, h;
    uint8_t mode;
    bool progressive;
  };
  // 600 x 400: 3 x 2 groups; 2100 x 300: two LF groups and 9 x 2 groups;
  // progressive: an LF frame ahead and two passes of the groups.
  for (const Case& c : {Case{600, 400, 1, false}, Case{600, 400, 2, true}, Case{2100, 300, 1, false},
                        Case{2100, 300, 2, true}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " mode " + std::to_string(c.mode) +
                 (c.progressive ? " progressive" : ""));
    const std::vector<uint8_t> rgb = picture(c.w, c.h);
    const std::vector<uint8_t> standard = encode(rgb, c.w, c.h, 0, c.progressive);
    const std::vector<uint8_t> permuted = encode(rgb, c.w, c.h, c.mode, c.progressive);
    EXPECT_NE(permuted, standard);
    // djxl's 8-bit pictures of the two files.
    Pnm a, b;
    write_file(dir.path() / "standard.jxl", standard);
    write_file(dir.path() / "permuted.jxl", permuted);
    ASSERT_TRUE(djxl_to_pnm(dir.path() / "standard.jxl", dir.path() / "standard.ppm", 8));
    ASSERT_TRUE(djxl_to_pnm(dir.path() / "permuted.jxl", dir.path() / "permuted.ppm", 8));
    ASSERT_TRUE(read_pnm(dir.path() / "standard.ppm", a));
    ASSERT_TRUE(read_pnm(dir.path() / "permuted.ppm", b));
    ASSERT_EQ(uint64_t{b.width} * b.height, uint64_t{c.w} * c.h);
    EXPECT_EQ(a.samples, b.samples);
  }
}

TEST(GroupOrder, ThePermutedBytesDoNotDependOnTheThreads) {
  const std::vector<uint8_t> rgb = picture(600, 400);
  const std::vector<uint8_t> one = encode(rgb, 600, 400, 1, false, 1);
  EXPECT_EQ(encode(rgb, 600, 400, 1, false, 2), one);
  EXPECT_EQ(encode(rgb, 600, 400, 1, false, 8), one);
}

}  // namespace
}  // namespace trovex
