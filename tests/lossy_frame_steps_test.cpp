// Steps of the lossy frame driver on its planes: the refill of transparent
// pixels, the colour-detail levels, and the Haar shrink of DC planes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "frame/content_statistics.h"
#include "frame/masked_refill.h"
#include "frame/frame_params.h"
#include "haar.h"
#include "image.h"
#include "kernel_test_support.h"
#include "kernels.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

Image3 image_of(uint64_t w, uint64_t h, const std::function<float(uint64_t, uint64_t, size_t)>& f) {
  Image3 img = image3_new(w, h);
  for (size_t c = 0; c < 3; ++c) {
    for (uint64_t y = 0; y < h; ++y) {
      for (uint64_t x = 0; x < w; ++x) img.plane(c).f32()[y * w + x] = f(x, y, c);
    }
  }
  return img;
}

// ---------------------------------------------------------------------------
// Refill of transparent pixels.

TEST(MaskedRefill, OneHiddenPixelTakesTheWeightedMeanOfItsNeighbours) {
  // 3 x 3, the centre hidden: left 2, above-right 3, right 2, below-right 2,
  // above 2, below 2 (N = 13).
  const std::vector<float> v = {1, 2, 3, 4, 100, 6, 7, 8, 9};
  Image3 img = image_of(3, 3, [&](uint64_t x, uint64_t y, size_t c) { return v[y * 3 + x] + c; });
  std::vector<uint8_t> a(9, 255);
  a[4] = 0;
  fill_masked_pixels(img, AlphaPlane::from_u8(a));
  for (size_t c = 0; c < 3; ++c) {
    const float expected = (2 * (4 + c) + 3 * (3 + c) + 2 * (6 + c) + 2 * (9 + c) + 2 * (2 + c) + 2 * (8 + c)) / 13.0f;
    EXPECT_FLOAT_EQ(img.plane(c).f32()[4], expected) << c;
    EXPECT_FLOAT_EQ(img.plane(c).f32()[0], 1.0f + c);  // opaque samples stay
  }
}

TEST(MaskedRefill, EdgeCases) {
  // Nothing hidden: unchanged. Everything hidden: zeros.
  Image3 img = image_of(4, 3, [](uint64_t x, uint64_t y, size_t) { return float(x + 10 * y + 1); });
  fill_masked_pixels(img, AlphaPlane::from_u8(std::vector<uint8_t>(12, 1)));
  EXPECT_FLOAT_EQ(img.plane(0).f32()[5], 12.0f);
  fill_masked_pixels(img, AlphaPlane::from_u16(std::vector<uint16_t>(12, 0), 16));
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(img.plane(1).f32()[i], 0.0f);

  // One pixel wide: only above and below contribute (weight 2 each).
  Image3 column = image_of(1, 3, [](uint64_t, uint64_t y, size_t) { return float(y * 4); });
  fill_masked_pixels(column, AlphaPlane::from_u8({255, 0, 255}));
  EXPECT_FLOAT_EQ(column.plane(0).f32()[1], 4.0f);

  // Float alpha: -0 hides, a tiny value does not. Hidden pixels left to right
  // use their refilled left neighbour (weight 1).
  const float minus_zero = -0.0f, tiny = 1e-30f;
  int32_t mz, tn;
  std::memcpy(&mz, &minus_zero, 4);
  std::memcpy(&tn, &tiny, 4);
  Image3 row = image_of(3, 1, [](uint64_t x, uint64_t, size_t) { return float(x) * 6.0f; });
  fill_masked_pixels(row, AlphaPlane::from_i32({tn, mz, mz}));
  // x = 1: left 0 (w 2), right hidden (w 0) -> 0 / 2; x = 2: left refilled (w 1) -> 0.
  EXPECT_FLOAT_EQ(row.plane(0).f32()[1], 0.0f);
  EXPECT_FLOAT_EQ(row.plane(0).f32()[2], 0.0f);
  Image3 row2 = image_of(3, 1, [](uint64_t x, uint64_t, size_t) { return float(x) * 6.0f + 3.0f; });
  fill_masked_pixels(row2, AlphaPlane::from_i32({tn, mz, tn}));
  EXPECT_FLOAT_EQ(row2.plane(0).f32()[1], (2 * 3.0f + 2 * 15.0f) / 4.0f);

  // An alpha plane shorter than the image: only the common rows change.
  Image3 tall = image_of(2, 3, [](uint64_t, uint64_t, size_t) { return 5.0f; });
  tall.plane(0).f32()[4] = 9.0f;
  fill_masked_pixels(tall, AlphaPlane::from_u8({255, 255, 0, 0}));
  EXPECT_FLOAT_EQ(tall.plane(0).f32()[2], 5.0f);
  EXPECT_FLOAT_EQ(tall.plane(0).f32()[4], 9.0f);  // row 2 has no alpha: untouched
}

// ---------------------------------------------------------------------------
// Colour-detail levels.

TEST(ContentStatistics, Levels) {
  struct Case {
    const char* name;
    uint64_t w, h;
    std::function<float(uint64_t, uint64_t, size_t)> f;
    uint32_t x_level, blue_level;
  };
  // X steps of 0.03 in every column: every threshold met.
  auto x_stripes = [](uint64_t x, uint64_t, size_t c) { return c == 0 ? 0.03f * (x % 2) : 0.5f; };
  // B - Y steps of 0.4 with B small: chroma edges but no blue edge.
  auto chroma_dark = [](uint64_t x, uint64_t, size_t c) { return c == 2 ? 0.4f * (x % 2) : (c == 1 ? 0.5f : 0.0f); };
  // Edges in the last rows only, all levels at their top: the counts of
  // every band must reach the result.
  auto bottom_edges = [](uint64_t x, uint64_t y, size_t c) {
    if (y < 37) return c == 1 ? 0.5f : 0.0f;
    return c == 0 ? 0.03f * (x % 2) : (c == 2 ? 1.4f * (x % 2) : 0.2f);
  };
  // Four X edges spread over the rows: each band holds at most one.
  auto spread = [](uint64_t x, uint64_t y, size_t c) { return c == 0 && x == 5 && y % 10 == 3 ? 0.02f : 0.0f; };
  const Case cases[] = {
      {"one column", 1, 9, x_stripes, 0, 0},
      {"2x2", 2, 2, x_stripes, 0, 0},
      {"flat", 16, 16, [](uint64_t, uint64_t, size_t) { return 0.3f; }, 0, 0},
      {"x stripes", 16, 16, x_stripes, 3, 0},
      {"chroma without blue edge", 16, 16, chroma_dark, 0, 2},
      {"bottom edges", 9, 40, bottom_edges, 3, 3},
      {"spread", 7, 40, spread, 1, 0},
  };
  for (const Case& c : cases) {
    const Image3 image = image_of(c.w, c.h, c.f);
    const auto [xl, bl] = content_statistics(content_planes_of(image));
    EXPECT_EQ(xl, c.x_level) << c.name;
    EXPECT_EQ(bl, c.blue_level) << c.name;
    // Counted in bands on a pool: the same levels.
    for (size_t threads : {1, 2, 4}) {
      ThreadPool pool = thread_pool_new(threads);
      EXPECT_EQ(content_statistics(content_planes_of(image), &pool, threads), std::make_pair(xl, bl))
          << c.name << ", " << threads << " threads";
    }
  }
}

TEST(ContentStatistics, FourPixelsRaiseALevel) {
  // The last n pixels of the bottom row at 0.02 over a zero image: each
  // differs from the pixel above by 0.02, so exactly n pixels reach 0.015.
  for (const uint32_t n : {3u, 4u}) {
    Image3 img = image_of(20, 4, [](uint64_t, uint64_t, size_t) { return 0.0f; });
    for (uint32_t k = 0; k < n; ++k) img.plane(0).f32()[3 * 20 + 19 - k] = 0.02f;
    const auto [xl, bl] = content_statistics(content_planes_of(img));
    EXPECT_EQ(xl, n >= 4 ? 1u : 0u) << n;
    EXPECT_EQ(bl, 0u);
  }
}

// The matrix scale levels of a frame follow its colour detail from distance
// 1.25 up on the tiers that measure it (the frame's content analysis).
TEST(FrameQmLevels, ColourDetailRaisesTheXAndBLevels) {
  // X, B - Y and blue edges in every column: both detail levels 3.
  auto vivid = [](uint64_t x, uint64_t, size_t c) {
    const float even[3] = {0.05f, 0.1f, 0.9f}, odd[3] = {-0.05f, 0.5f, 0.1f};
    return x % 2 == 0 ? even[c] : odd[c];
  };
  auto x_only = [](uint64_t x, uint64_t, size_t c) { return c == 0 ? 0.03f * (x % 2) : 0.5f; };
  auto flat = [](uint64_t, uint64_t, size_t) { return 0.3f; };
  struct Case {
    const char* name;
    std::function<float(uint64_t, uint64_t, size_t)> f;
    float d;
    SpeedTier tier;
    uint32_t x, b;
  };
  const Case cases[] = {
      {"vivid", vivid, 2.0f, SpeedTier::Fast, 5, 5},
      {"vivid at 1.25 (surveyed: with blue edges the alternate set takes B level 7)", vivid, 1.25f,
       SpeedTier::Slow, 5, 7},
      {"vivid below 1.25", vivid, 1.2f, SpeedTier::Fast, 2, 2},
      {"vivid, tier without the measure", vivid, 2.0f, SpeedTier::Fastest, 2, 2},
      {"x edges only", x_only, 3.0f, SpeedTier::Medium, 5, 2},
      {"flat", flat, 3.0f, SpeedTier::Fast, 2, 2},
  };
  for (const Case& c : cases) {
    const Image3 image = image_of(16, 16, c.f);
    const ContentTuning l = analyse_frame_content(content_planes_of(image), c.d, 2, c.tier, false);
    EXPECT_EQ(l.min_x_qm_scale, c.x) << c.name;
    EXPECT_EQ(l.b_qm_scale, c.b) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Haar shrink.

std::vector<float> shrink(const std::vector<float>& in, uint64_t w, uint64_t h, float q) {
  std::vector<float> out(in.size(), -99.0f);
  haar_quantize_rows(in, w, h, out, q);
  return out;
}

TEST(HaarShrink, CellsAndEdges) {
  // A constant plane: cells become the value rounded to half units; an odd
  // last column and row keep theirs.
  const std::vector<float> c(5 * 3, 1.3f);
  const std::vector<float> out = shrink(c, 5, 3, 1.0f);
  for (uint64_t y = 0; y < 3; ++y) {
    for (uint64_t x = 0; x < 5; ++x) {
      const bool copied = x == 4 || y == 2;
      EXPECT_FLOAT_EQ(out[y * 5 + x], copied ? 1.3f : 1.5f) << x << "," << y;
    }
  }
  // Details below 0.7 q vanish, 1.2 q becomes q, 1.8 q becomes 2 q (V band).
  struct Case {
    float detail, expected;
  };
  for (const Case& k : {Case{0.69f, 0.0f}, Case{1.2f, 1.0f}, Case{1.8f, 2.0f}, Case{-1.2f, -1.0f}}) {
    // a = b = 2 + v, c = d = 2 - v: LL 2, V = v, H = D = 0.
    const std::vector<float> cell = {2 + k.detail, 2 + k.detail, 2 - k.detail, 2 - k.detail};
    const std::vector<float> r = shrink(cell, 2, 2, 1.0f);
    EXPECT_FLOAT_EQ(r[0], 2 + k.expected) << k.detail;
    EXPECT_FLOAT_EQ(r[3], 2 - k.expected) << k.detail;
  }
  // Width 1 and height 1: copied.
  EXPECT_EQ(shrink({0.3f, 0.7f}, 1, 2, 1.0f), (std::vector<float>{0.3f, 0.7f}));
  EXPECT_EQ(shrink({0.3f, 0.7f, 0.2f}, 3, 1, 1.0f), (std::vector<float>{0.3f, 0.7f, 0.2f}));
  // Ties of the cell mean round away from zero: mean 0.25 -> 2 x 0.25 = 0.5 -> 1 -> 0.5.
  EXPECT_FLOAT_EQ(shrink({0.25f, 0.25f, 0.25f, 0.25f}, 2, 2, 1.0f)[0], 0.5f);
  EXPECT_FLOAT_EQ(shrink({-0.25f, -0.25f, -0.25f, -0.25f}, 2, 2, 1.0f)[0], -0.5f);
}

TEST(HaarShrink, KernelFormsGiveTheSameBits) {
  if (!cpu_features().avx2) GTEST_SKIP() << "no AVX2 on this processor";
  const uint64_t widths[] = {1, 7, 8, 12, 16, 17, 33};
  std::vector<std::string> records;
  for (const uint64_t w : widths) {
    std::vector<float> in(w * 5);
    for (size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.37f * i) * 3.0f;
    std::vector<float> out(in.size());
    haar_quantize_rows(in, w, 5, out, 0.75f);
    records.push_back(test_support::bytes_of(out));
  }
  // The same rows in a child run under the baseline forms.
  const auto baseline = test_support::baseline_records(records);
  if (!baseline) return;
  ASSERT_EQ(baseline->size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) EXPECT_TRUE((*baseline)[i] == records[i]) << "w=" << widths[i];
}

}  // namespace
}  // namespace trovex
