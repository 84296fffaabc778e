/*
 * Checks the steps that turn caller samples into integer planes for encoding: near-lossless
 * snapping, the reversible YCoCg-R transform, clamping to a sample depth, alpha extraction, and
 * the errors returned for bad arguments or impossible allocations. Expected values come from two
 * small reference functions written independently of the library: an inverse colour transform and
 * a search for the nearest grid value. The colour tests send RGB(A) samples through the library,
 * undo the transform here and compare with the input, clamped or snapped where the call asks for
 * it. Random inputs use fixed seeds, so a failure repeats.
 */
#include "input_preparation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "check.h"

namespace trovex {
namespace {

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

struct Rgb {
  int32_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

// The inverse of YCoCg-R, written out from its definition.
Rgb ycocg_r_inverse(int32_t y, int32_t co, int32_t cg) {
  const int32_t t = y - (cg >> 1);
  const int32_t g = cg + t;
  const int32_t b = t - (co >> 1);
  const int32_t r = b + co;
  return {r, g, b};
}

// Nearest multiple of 2s + 1, by search, capped at `largest`.
int32_t reference_snap(int32_t v, int32_t largest, int32_t s) {
  const int32_t grid = 2 * s + 1;
  for (int32_t m = 0;; m += grid) {
    if (std::abs(m - v) <= s) return std::min(m, largest);
  }
}

// Builds an image one row high whose other two planes are empty, so snapping also has to cope with
// planes that hold no samples.
Image3 one_plane(std::vector<int32_t> values) {
  Image3 image(ImagePlane(values.size(), 1), ImagePlane(), ImagePlane());
  for (size_t i = 0; i < values.size(); ++i) image.planes[0].i32()[i] = values[i];
  return image;
}

// Returns a copy, so the result stays valid after a temporary image passed in has gone.
std::vector<int32_t> plane_values(const ImagePlane& p) {
  return std::vector<int32_t>(p.i32_span().begin(), p.i32_span().end());
}

TEST(InputPreparationTest, SnappingExamples) {
  Image3 a = one_plane({0, 1, 2, 255});
  snap_near_lossless(a, 255, 1);
  EXPECT_EQ(plane_values(a.planes[0]), (std::vector<int32_t>{0, 0, 3, 255}));
  Image3 b = one_plane({255, 253});
  snap_near_lossless(b, 255, 6);
  EXPECT_EQ(plane_values(b.planes[0]), (std::vector<int32_t>{255, 247}));
  Image3 c = one_plane({5, 17, 200});
  // Step 0 makes a grid of 1, on which every value is already a multiple, so nothing may change.
  snap_near_lossless(c, 255, 0);
  EXPECT_EQ(plane_values(c.planes[0]), (std::vector<int32_t>{5, 17, 200}));
}

TEST(InputPreparationTest, SnappingMatchesNearestGridValue) {
  const int32_t largest = 1023;
  // Step 600 gives a grid of 1201, wider than the whole range: values up to 600 go to 0 and the
  // rest go to 1201, capped at 1023.
  for (int32_t step : {1, 2, 6, 100, 600}) {
    std::vector<int32_t> values(largest + 1);
    for (int32_t v = 0; v <= largest; ++v) values[v] = v;
    // 32 x 32 is 1024 samples, exactly one for each value from 0 to 1023; a change to `largest`
    // needs a matching size here.
    Image3 image = image3_new(32, 32);  // all three planes are snapped
    for (size_t p = 0; p < 3; ++p) {
      for (int32_t v = 0; v <= largest; ++v) image.planes[p].i32()[v] = v;
    }
    snap_near_lossless(image, largest, static_cast<uint16_t>(step));
    for (size_t p = 0; p < 3; ++p) {
      for (int32_t v = 0; v <= largest; ++v) {
        ASSERT_EQ(image.planes[p].i32()[v], reference_snap(v, largest, step))
            << "step " << step << " value " << v;
      }
    }
  }
}

TEST(InputPreparationTest, YcocgExamples) {
  struct Case {
    int32_t r, g, b, y, co, cg;
  };
  const Case cases[] = {{255, 0, 0, 63, 255, -127},
                        {0, 255, 0, 127, 0, 255},
                        {77, 77, 77, 77, 0, 0},
                        {0, 0, 0, 0, 0, 0}};
  for (const Case& c : cases) {
    Image3 image = image3_new(1, 1);
    image.planes[0].i32()[0] = c.r;
    image.planes[1].i32()[0] = c.g;
    image.planes[2].i32()[0] = c.b;
    // Works in place: the planes go in as R, G, B and come out as Y, Co, Cg. For green, Co = 0 and
    // Cg = 255, so Y = 255 >> 1 = 127.
    ycocg_r_forward(image);
    EXPECT_EQ(image.planes[0].i32()[0], c.y);
    EXPECT_EQ(image.planes[1].i32()[0], c.co);
    EXPECT_EQ(image.planes[2].i32()[0], c.cg);
  }
}

// RGB(A) input through the lossless colour planes and back.
TEST(InputPreparationTest, Rgb8PlanesInvertExactly) {
  std::mt19937 rng(7);
  for (bool alpha : {false, true}) {
    const size_t w = 7, h = 5, c = alpha ? 4 : 3;
    std::vector<uint8_t> samples(w * h * c);
    for (auto& s : samples) s = static_cast<uint8_t>(rng());
    // Pixel 0 is green and pixel 1 magenta, which drive Cg to its two ends, 255 and -255. Indexing
    // from c keeps the second one at pixel 1 with or without alpha.
    samples[0] = 0;  // corners of the cube
    samples[1] = 255;
    samples[2] = 0;
    samples[c] = 255;
    samples[c + 1] = 0;
    samples[c + 2] = 255;
    // The last argument is the near-lossless step; 0 turns snapping off, which the exact
    // comparison below depends on.
    Fallible<LosslessPlanes> r =
        lossless_rgb_planes8(samples.data(), samples.size(), w, h, alpha, 1.0f, 0);
    ASSERT_TRUE(r.ok());
    const Image3& p = r.value().planes;
    ASSERT_EQ(p.xsize(), w);
    ASSERT_EQ(p.ysize(), h);
    for (size_t i = 0; i < w * h; ++i) {
      const Rgb back = ycocg_r_inverse(p.planes[0].i32()[i], p.planes[1].i32()[i], p.planes[2].i32()[i]);
      ASSERT_EQ(back, (Rgb{samples[i * c], samples[i * c + 1], samples[i * c + 2]})) << "pixel " << i;
    }
    ASSERT_EQ(r.value().alpha.has_value(), alpha);
    if (alpha) {
      const AlphaPlane& a = *r.value().alpha;
      ASSERT_EQ(a.kind, AlphaPlane::Kind::U8);
      ASSERT_EQ(a.u8.size(), w * h);
      for (size_t i = 0; i < w * h; ++i) EXPECT_EQ(a.u8[i], samples[i * c + 3]);
    }
  }
}

TEST(InputPreparationTest, Rgb16PlanesClampToDepthAndInvert) {
  std::mt19937 rng(11);
  struct Case {
    SampleDepth depth;
    int32_t largest;
    uint8_t bits;
  };
  const Case cases[] = {{SampleDepth::Bits10, 1023, 10},
                        {SampleDepth::Bits12, 4095, 12},
                        {SampleDepth::Bits16, 65535, 16}};
  for (const Case& cs : cases) {
    const size_t w = 6, h = 4, c = 4;
    std::vector<uint16_t> samples(w * h * c);
    for (auto& s : samples) s = static_cast<uint16_t>(rng());
    samples[3] = 4000;  // an alpha sample above 10 bits
    // Red of pixel 1: above the 10-bit limit, so it must become 1023 there, but within the limits
    // of 12 and 16 bits.
    samples[4] = 2000;
    Fallible<LosslessPlanes> r =
        lossless_rgb_planes16(samples.data(), samples.size(), w, h, true, cs.depth, 2.0f, 0);
    ASSERT_TRUE(r.ok());
    const Image3& p = r.value().planes;
    for (size_t i = 0; i < w * h; ++i) {
      const Rgb back = ycocg_r_inverse(p.planes[0].i32()[i], p.planes[1].i32()[i], p.planes[2].i32()[i]);
      // Clamping has to come before the colour transform, as the inverse must give back the
      // clamped RGB.
      const Rgb want{std::min<int32_t>(samples[i * c], cs.largest),
                     std::min<int32_t>(samples[i * c + 1], cs.largest),
                     std::min<int32_t>(samples[i * c + 2], cs.largest)};
      ASSERT_EQ(back, want) << "pixel " << i;
    }
    const AlphaPlane& a = *r.value().alpha;
    EXPECT_EQ(a.kind, AlphaPlane::Kind::U16);
    EXPECT_EQ(a.bit_depth, cs.bits);
    EXPECT_EQ(a.u16[0], std::min<int32_t>(4000, cs.largest));
    for (size_t i = 0; i < w * h; ++i) EXPECT_LE(a.u16[i], cs.largest);
  }
}

TEST(InputPreparationTest, NearLosslessSnapsColourButNotAlpha) {
  const size_t w = 4, h = 4;
  std::vector<uint8_t> samples(w * h * 4);
  // The first pixel is 3, 40, 77 with alpha 114. Step 3 makes a grid of 7, so the colour becomes
  // 0, 42, 77, while alpha must stay 114 and not move to 112.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i * 37 + 3);
  Fallible<LosslessPlanes> r = lossless_rgb_planes8(samples.data(), samples.size(), w, h, true, 1.0f, 3);
  ASSERT_TRUE(r.ok());
  const Image3& p = r.value().planes;
  for (size_t i = 0; i < w * h; ++i) {
    const Rgb back = ycocg_r_inverse(p.planes[0].i32()[i], p.planes[1].i32()[i], p.planes[2].i32()[i]);
    ASSERT_EQ(back, (Rgb{reference_snap(samples[i * 4], 255, 3), reference_snap(samples[i * 4 + 1], 255, 3),
                         reference_snap(samples[i * 4 + 2], 255, 3)}));
    EXPECT_EQ(r.value().alpha->u8[i], samples[i * 4 + 3]);
  }
}

TEST(InputPreparationTest, RgbGuardsInOrder) {
  using E = EncodeError;
  const uint64_t big = uint64_t{1} << 30;
  struct Case {
    uint64_t w, h;
    size_t length;
    float distance;
    EncodeError want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Several rows break more than one rule, which fixes the order: zero dimensions win over a wrong
  // length and over a NaN distance. In the 2^62 x 4 row the pixel count wraps to 0 in 64 bits and
  // would match the length of 0, so overflow must be caught first. The 2^30 row has the right
  // length and is refused for its size alone.
  const Case cases[] = {
      {0, 5, 15, 1.0f, E::ZeroDimensions{}},
      {3, 0, 0, nan, E::ZeroDimensions{}},
      {uint64_t{1} << 62, 4, 0, 1.0f, E::DimensionsTooLarge{uint64_t{1} << 62, 4}},
      {2, 2, 11, 1.0f, E::BufferSizeMismatch{12, 11}},
      {big, 1, 3 * big, 1.0f, E::DimensionsTooLarge{big, 1}},
      {2, 2, 12, 0.0f, E::InvalidDistance{0.0f}},
      {2, 2, 12, -1.0f, E::InvalidDistance{-1.0f}},
      {2, 2, 12, std::numeric_limits<float>::infinity(),
       E::InvalidDistance{std::numeric_limits<float>::infinity()}},
  };
  for (const Case& c : cases) {
    // The guards come before any sample is read.
    Fallible<LosslessPlanes> r = lossless_rgb_planes8(nullptr, c.length, c.w, c.h, false, c.distance, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want) << r.error().message();
  }
  // NaN is unequal to itself, so this case stands outside the table and compares only the kind of
  // error.
  Fallible<LosslessPlanes> n = lossless_rgb_planes8(nullptr, 12, 2, 2, false, nan, 0);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().kind(), EncodeError::Kind::InvalidDistance);
  // 16-bit: the expected length counts samples, with four per pixel for RGBA.
  Fallible<LosslessPlanes> m =
      lossless_rgb_planes16(nullptr, 15, 2, 2, true, SampleDepth::Bits16, 1.0f, 0);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), EncodeError(E::BufferSizeMismatch{16, 15}));
}

TEST(InputPreparationTest, AllocationWithError) {
  const size_t huge = size_t{1} << 31;
  // The second plane needs 2^62 samples of four bytes, 2^64 bytes in all, one more than 64 bits
  // can hold, so the error reports the largest value as its byte count. One plane that fails makes
  // the whole call fail.
  Fallible<Image3> r = alloc_image3_zeroed({{{3, 2}, {huge, huge}, {1, 1}}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), EncodeError(EncodeError::AllocationFailed{U64_MAX, huge, huge}));
  Fallible<Image3> ok = alloc_image3_zeroed({{{3, 2}, {0, 0}, {0, 0}}});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(plane_values(ok.value().planes[0]), std::vector<int32_t>(6, 0));
  EXPECT_EQ(ok.value().planes[1].size(), 0u);
}

TEST(InputPreparationTest, GreyPlanes) {
  Fallible<Image3> one = lossless_gray_planes8(std::vector<uint8_t>{42}, 1, 1, 0);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(plane_values(one.value().planes[0]), std::vector<int32_t>{42});
  EXPECT_EQ(one.value().planes[1].size(), 0u);
  EXPECT_EQ(one.value().planes[2].size(), 0u);

  Fallible<Image3> snapped = lossless_gray_planes8(std::vector<uint8_t>{1, 2, 255}, 3, 1, 1);
  EXPECT_EQ(plane_values(snapped.value().planes[0]), (std::vector<int32_t>{0, 3, 255}));

  // Values above the depth's maximum are cut off, not rescaled: at 10 bits 2000 becomes 1023,
  // while 5 stays 5.
  const std::vector<uint16_t> deep{2000, 65535, 5};
  EXPECT_EQ(plane_values(lossless_gray_planes16(deep, 3, 1, SampleDepth::Bits10).value().planes[0]),
            (std::vector<int32_t>{1023, 1023, 5}));
  EXPECT_EQ(plane_values(lossless_gray_planes16(deep, 3, 1, SampleDepth::Bits12).value().planes[0]),
            (std::vector<int32_t>{2000, 4095, 5}));
  EXPECT_EQ(plane_values(lossless_gray_planes16(deep, 3, 1, SampleDepth::Bits16).value().planes[0]),
            (std::vector<int32_t>{2000, 65535, 5}));
}

TEST(InputPreparationTest, AlphaHelpers) {
  const std::vector<uint16_t> alpha{4000, 1023, 0, 65535};
  AlphaPlane a = alpha_plane_u16_clamped(alpha, SampleDepth::Bits10);
  EXPECT_EQ(a.kind, AlphaPlane::Kind::U16);
  EXPECT_EQ(a.bit_depth, 10);
  EXPECT_EQ(a.u16, (std::vector<uint16_t>{1023, 1023, 0, 1023}));
  AlphaPlane b = alpha_plane_u16_clamped(alpha, SampleDepth::Bits16);
  EXPECT_EQ(b.bit_depth, 16);
  EXPECT_EQ(b.u16, alpha);
  // The fill value comes first and the count second.
  EXPECT_EQ(alloc_filled_bytes(255, 3), (std::vector<uint8_t>{255, 255, 255}));
  EXPECT_TRUE(alloc_filled_bytes(0, 0).empty());
}

}  // namespace
}  // namespace trovex
