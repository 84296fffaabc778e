// The adaptive quantiser field and the region sums: distance constants,
// hand-worked bytes of flat images, the masking directions (texture and
// darkness quantise coarser), edges of the image and of the tile, and the
// two kernel forms against each other.
#include "adaptive_quant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "adaptive_quant_body.h"
#include "external_tools.h"
#include "kernel_test_support.h"
#include "kernels.h"

namespace trovex {
namespace {

using test_tools::hash32;

struct Planes {
  size_t w, h;
  std::vector<float> x, y, b;
  Planes(size_t w_, size_t h_, float xv, float yv, float bv)
      : w(w_), h(h_), x(w_ * h_, xv), y(w_ * h_, yv), b(w_ * h_, bv) {}
  XybView view() const { return XybView{x.data(), y.data(), b.data(), w, h}; }
};

// Plausible XYB noise around a mid grey.
Planes noise_image(size_t w, size_t h, uint32_t seed, float amplitude) {
  Planes p(w, h, 0.0f, 0.45f, 0.45f);
  for (size_t i = 0; i < w * h; ++i) {
    auto r = [&](uint32_t k) { return static_cast<float>(hash32(seed * 7919u + 3u * static_cast<uint32_t>(i) + k) % 10000) / 10000.0f - 0.5f; };
    p.x[i] = 0.02f * amplitude * r(0);
    p.y[i] = 0.45f + amplitude * r(1);
    p.b[i] = p.y[i] + 0.05f * amplitude * r(2);
  }
  return p;
}

QuantField field_of(AdaptiveQuantKernel k, const Planes& p, uint64_t xb, uint64_t yb, uint64_t x0, uint64_t y0,
                    float d, float inv_quant_step) {
  AdaptiveQuantScratch scratch;
  QuantField f(xb, yb, 0);
  k(scratch, p.view(), f, x0, y0, d, inv_quant_step);
  return f;
}

TEST(AdaptiveQuantParams, DistanceTableRowsAndInterpolation) {
  struct Case {
    float d, base, share;
  };
  const Case cases[] = {
      {0.2f, 0.636493f, 0.26565f},   // below the first breakpoint: first row
      {0.5f, 0.636493f, 0.26565f},   // on it
      {1.0f, 0.648351f, 0.275459f},  // a breakpoint gives its own row
      {1.2f, 0.5f * (0.648351f + 0.606759f), 0.5f * (0.275459f + 0.058287f)},  // half way
      {1.75f, 0.48f, 0.0f},
      {12.0f, 0.48f, 0.0f},  // beyond the last: last row
  };
  for (const Case& c : cases) {
    const AdaptiveQuantParams p = aq_body::params(c.d);
    const float q = 0.8294f / c.d;
    EXPECT_NEAR(p.mul, q * c.share, 1e-6f) << c.d;
    EXPECT_NEAR(p.add, q * c.base * (1.0f - c.share), 1e-6f) << c.d;
  }
}

TEST(AdaptiveQuantParams, ErosionWeightsKeepTheirTotalAndMoveToTheSmallestValueAsDistanceFalls) {
  for (float d : {0.05f, 0.7f, 1.0f, 2.0f, 6.0f}) {
    const AdaptiveQuantParams p = aq_body::params(d);
    const float* w = p.erosion_weights;
    EXPECT_NEAR(w[0] + w[1] + w[2] + w[3], 0.29959705f, 1e-6f) << d;
    if (d >= 2.0f) {
      EXPECT_NEAR(w[1] / w[0], 0.1f / 0.125f, 1e-5f);
      EXPECT_NEAR(w[3] / w[0], 0.06f / 0.125f, 1e-5f);
    }
  }
  // At d = 1 the raw weights are (0.125, 0.05, 0.045, 0.03).
  const AdaptiveQuantParams p = aq_body::params(1.0f);
  EXPECT_NEAR(p.erosion_weights[0], 0.125f * 0.29959705f / 0.25f, 1e-6f);
  // At d = 0.05, m = 0.975: raw (0.125, 0.0025, 0.00225, 0.0015).
  EXPECT_NEAR(aq_body::params(0.05f).erosion_weights[0], 0.125f * 0.29959705f / 0.13125f, 1e-6f);
}

// From distance 1.75 the adaptation share is 0: every block inside the
// image has the same byte whatever the content, blocks outside have 1.
TEST(AdaptiveQuantField, WithoutAdaptationEveryInsideBlockHasTheDistancesByte) {
  const Planes p = noise_image(37, 21, 5, 0.3f);  // 5 x 3 blocks inside
  for (float d : {1.75f, 3.0f, 9.0f}) {
    const float inv_qs = 65536.0f / 7000.0f;
    const QuantField f = field_of(kernels().compute_adaptive_quant_field, p, 7, 4, 0, 0, d, inv_qs);
    const int want = std::clamp(static_cast<int>((0.8294f / d) * 0.48f * inv_qs + 0.5f), 1, 255);
    for (uint64_t j = 0; j < 4; ++j) {
      for (uint64_t i = 0; i < 7; ++i) EXPECT_EQ(f.at(i, j), (i < 5 && j < 3) ? want : 1) << d << " " << i << "," << j;
    }
  }
}

// A flat image: every cell activity is sqrt(27.505836), the eroded block sum
// 4 x 0.29959705 x that, no detail and no blue excess, so the byte depends
// only on the brightness and the distance.
TEST(AdaptiveQuantField, FlatImageGivesTheHandWorkedByteEverywhere) {
  const float y = 0.5f, d = 1.0f, inv_qs = 65536.0f / 3000.0f;
  const Planes p(40, 24, 0.0f, y, y);
  const QuantField f = field_of(kernels().compute_adaptive_quant_field, p, 5, 3, 0, 0, d, inv_qs);
  const double s = 4 * 0.29959705 * std::sqrt(27.505836);
  const double v = 1.07267 * s;
  const double m = 17.350365 / (v + 302.5959) + 6.794325 / (v * v + 3.7179635) + 9.470874 / (v * v + 0.92949086) -
                   0.699765;
  const double u = y + 0.16;
  const double ratio = (119.90658 * u * u + 0.01) / (157.18648 * u * u * u + 5.4044867);
  const double a = m + 0.119146 * std::log2(ratio);
  const double f_exp = std::min(a + 0.655866, a);  // detail offset adds 0.655866, blue offset nothing
  const AdaptiveQuantParams prm = aq_body::params(d);
  const double byte = (std::exp(f_exp) * prm.mul + prm.add) * inv_qs + 0.5;
  for (uint8_t b : f.data) EXPECT_EQ(b, static_cast<int>(byte));
  EXPECT_GT(static_cast<int>(byte), 1);
}

// The masking directions at a distance where the field adapts: texture and
// darkness make a block's byte smaller (coarser) than a flat mid-tone block.
TEST(AdaptiveQuantField, TextureAndDarknessQuantiseCoarser) {
  const float inv_qs = 65536.0f / 2000.0f;
  Planes p(64, 16, 0.0f, 0.5f, 0.5f);
  // Left 32 columns: a checkerboard texture; the right half stays flat.
  for (size_t yy = 0; yy < 16; ++yy) {
    for (size_t xx = 0; xx < 32; ++xx) p.y[yy * 64 + xx] = ((xx + yy) & 1) ? 0.55f : 0.45f;
  }
  const QuantField f = field_of(kernels().compute_adaptive_quant_field, p, 8, 2, 0, 0, 1.0f, inv_qs);
  EXPECT_LT(f.at(1, 0), f.at(6, 0));
  // A dark flat image against a mid-tone flat one.
  const Planes dark(16, 16, 0.0f, 0.05f, 0.05f), mid(16, 16, 0.0f, 0.5f, 0.5f);
  const uint8_t mid_byte = field_of(kernels().compute_adaptive_quant_field, mid, 2, 2, 0, 0, 1.0f, 300.0f).at(0, 0);
  ASSERT_LT(mid_byte, 255);
  EXPECT_LT(field_of(kernels().compute_adaptive_quant_field, dark, 2, 2, 0, 0, 1.0f, 300.0f).at(0, 0), mid_byte);
}

// A tile filled band by band of block rows (one scratch for all the bands,
// so that cells of an earlier band are still lying in it) has the bytes of
// the tile filled at once, in both forms, also where the tile ends inside
// the image and its erosion is clamped at the tile's edge.
TEST(AdaptiveQuantField, BandsOfRowsGiveTheWholeTilesBytes) {
  const Planes p = noise_image(77, 53, 9, 0.3f);  // 10 x 7 blocks
  struct Case {
    uint64_t x0, y0, xb, yb;
    std::vector<uint64_t> cuts;  // band ends
  };
  const Case cases[] = {{0, 0, 10, 7, {1, 2, 3, 4, 5, 6, 7}},
                        {8, 8, 9, 6, {3, 4, 6}},
                        {8, 16, 5, 3, {2, 3}},  // ends inside the image on every side
                        {0, 48, 10, 2, {1, 2}}};
  std::vector<std::pair<AdaptiveQuantKernel, AdaptiveQuantRowsKernel>> forms = {
      {&compute_adaptive_quant_field_baseline, &compute_adaptive_quant_rows_baseline}};
  if (test_support::has_avx2_fma()) {
    forms.emplace_back(&compute_adaptive_quant_field_avx2, &compute_adaptive_quant_rows_avx2);
  }
  for (const auto& [whole, rows] : forms) {
    for (const Case& c : cases) {
      for (float d : {0.5f, 1.0f}) {
        const QuantField want = field_of(whole, p, c.xb, c.yb, c.x0, c.y0, d, 30.0f);
        QuantField got(c.xb, c.yb, 0);
        AdaptiveQuantScratch scratch;
        uint64_t from = 0;
        for (uint64_t to : c.cuts) {
          rows(scratch, p.view(), got, c.x0, c.y0, d, 30.0f, from, to);
          from = to;
        }
        EXPECT_EQ(got.data, want.data) << c.x0 << "," << c.y0 << " " << c.xb << "x" << c.yb << " d " << d;
      }
    }
  }
}

TEST(AdaptiveQuantField, TilesBeyondTheImageAndEmptyTiles) {
  const Planes p = noise_image(20, 20, 1, 0.2f);
  const AdaptiveQuantKernel k = kernels().compute_adaptive_quant_field;
  for (const auto& [x0, y0] : {std::pair<uint64_t, uint64_t>{24, 0}, {0, 20}, {2048, 2048}}) {
    const QuantField f = field_of(k, p, 3, 2, x0, y0, 1.0f, 40.0f);
    for (uint8_t b : f.data) EXPECT_EQ(b, 1) << x0 << "," << y0;
  }
  AdaptiveQuantScratch scratch;
  QuantField empty(0, 3, 0);
  k(scratch, p.view(), empty, 0, 0, 1.0f, 40.0f);  // nothing to do, nothing read
  EXPECT_TRUE(empty.data.empty());
}

// Images narrower and shorter than a block, odd sizes, extreme and
// non-numeric samples: every byte stays in 1..255, and both forms agree.
TEST(AdaptiveQuantField, BytesStayInRangeAndBothFormsAgree) {
  std::vector<Planes> images;
  images.push_back(noise_image(5, 3, 2, 0.4f));
  images.push_back(noise_image(77, 53, 3, 0.3f));
  images.push_back(noise_image(131, 9, 4, 0.05f));
  Planes wild = noise_image(40, 40, 6, 0.3f);
  wild.y[5] = 1e30f;
  wild.b[700] = std::numeric_limits<float>::quiet_NaN();
  wild.x[900] = -50.0f;
  images.push_back(std::move(wild));
  // Extreme luma inside the cells the wide form takes whole (away from the
  // edges), where it computes eight pixels at once.
  Planes inner = noise_image(48, 40, 7, 0.3f);
  inner.y[20 * 48 + 20] = 1e30f;
  inner.y[10 * 48 + 30] = std::numeric_limits<float>::quiet_NaN();
  inner.y[25 * 48 + 9] = -0.5f;
  inner.y[14 * 48 + 13] = -0.019f;
  // Chroma that empties the gamma terms' bases and fills the blue cap.
  inner.x[30 * 48 + 26] = 0.7f;
  inner.x[12 * 48 + 36] = -0.7f;
  inner.b[35 * 48 + 40] = 2.0f;
  images.push_back(std::move(inner));
  for (const Planes& p : images) {
    const uint64_t xb = (p.w + 7) / 8, yb = (p.h + 7) / 8;
    for (float d : {0.3f, 1.0f, 1.3f, 2.5f}) {
      for (float inv_qs : {1.0f, 30.0f, 5000.0f}) {
        // The whole image, and a tile from an inner origin.
        for (const uint64_t origin : {uint64_t{0}, uint64_t{8}}) {
          const uint64_t txb = xb > origin / 8 ? xb - origin / 8 : 0, tyb = yb > origin / 8 ? yb - origin / 8 : 0;
          AdaptiveQuantScratch sa, sv;
          QuantField a(txb, tyb, 0), v(txb, tyb, 0);
          compute_adaptive_quant_field_baseline(sa, p.view(), a, origin, origin, d, inv_qs);
          for (uint8_t b : a.data) {
            EXPECT_GE(b, 1);
            EXPECT_LE(b, 255);
          }
          if (test_support::has_avx2_fma()) {
            compute_adaptive_quant_field_avx2(sv, p.view(), v, origin, origin, d, inv_qs);
            EXPECT_EQ(a.data, v.data) << p.w << "x" << p.h << " d " << d << " origin " << origin;
            // The cell activities behind the bytes, bit for bit (NaN equal to NaN).
            ASSERT_EQ(sa.cell_values.size(), sv.cell_values.size());
            for (size_t i = 0; i < sa.cell_values.size(); ++i) {
              const float x = sa.cell_values[i], y = sv.cell_values[i];
              EXPECT_TRUE(std::memcmp(&x, &y, sizeof x) == 0 || (x != x && y != y))
                  << "cell " << i << ": " << x << " vs " << y << " in " << p.w << "x" << p.h;
            }
            // And each block's offset before it becomes a byte: the window
            // sums the wide form adds from eight terms at once.
            ASSERT_EQ(sa.block_values.size(), sv.block_values.size());
            for (size_t i = 0; i < txb * tyb; ++i) {
              const float x = sa.block_values[i], y = sv.block_values[i];
              EXPECT_TRUE(std::memcmp(&x, &y, sizeof x) == 0 || (x != x && y != y))
                  << "block " << i << ": " << x << " vs " << y << " in " << p.w << "x" << p.h;
            }
          }
        }
      }
    }
  }
}

// The last block column of an image whose width is not a multiple of 8
// reads its brightness and detail from the last eight image columns: in a
// 13-wide image the block at column 8 sees dark columns 5 and 6, which none
// of its own cells reads; repeated edge pixels would not.
TEST(AdaptiveQuantField, OverhangingBlocksReadTheLastEightColumns) {
  Planes dark_cols(13, 8, 0.0f, 0.5f, 0.5f);
  for (size_t yy = 0; yy < 8; ++yy) {
    for (size_t xx = 5; xx < 7; ++xx) dark_cols.y[yy * 13 + xx] = dark_cols.b[yy * 13 + xx] = 0.0f;
  }
  const Planes flat(13, 8, 0.0f, 0.5f, 0.5f);
  const float inv_qs = 400.0f;
  const QuantField f = field_of(kernels().compute_adaptive_quant_field, dark_cols, 2, 1, 0, 0, 1.0f, inv_qs);
  const QuantField g = field_of(kernels().compute_adaptive_quant_field, flat, 2, 1, 0, 0, 1.0f, inv_qs);
  ASSERT_LT(g.at(1, 0), 255);
  EXPECT_LT(f.at(1, 0), g.at(1, 0));
}

// ---- Region sums

TEST(RegionStatistics, PairCountsAndSumsOfSmallRectangles) {
  // 8 x 8 image: X = column / 10, Y = row / 10, B = Y + 0.5.
  Planes p(8, 8, 0, 0, 0);
  for (size_t yy = 0; yy < 8; ++yy) {
    for (size_t xx = 0; xx < 8; ++xx) {
      p.x[yy * 8 + xx] = xx / 10.0f;
      p.y[yy * 8 + xx] = yy / 10.0f;
      p.b[yy * 8 + xx] = yy / 10.0f + 0.5f;
    }
  }
  struct Case {
    uint64_t x0, y0, w, h, pairs;
    float level, chroma_grad, luma_grad;
  };
  const Case cases[] = {
      {3, 2, 1, 1, 0, 0.3f + 0.5f, 0, 0},                  // one pixel
      {0, 0, 1, 5, 4, 5 * 0.5f, 0, 4 * 0.1f},              // a column: vertical pairs only
      {0, 0, 8, 8, 112, 8 * (2.8f + 8 * 0.5f), 56 * 0.1f, 56 * 0.1f},  // a whole block
      {5, 0, 3, 8, 37, 8 * (1.8f + 3 * 0.5f), 16 * 0.1f, 21 * 0.1f},   // clipped to 3 x 8
      {2, 2, 0, 4, 0, 0, 0, 0},                            // empty
  };
  for (const Case& c : cases) {
    for (RegionStatsKernel k : {&region_statistics_baseline, &region_statistics_avx2}) {
      if (k == &region_statistics_avx2 && !test_support::has_avx2_fma()) continue;
      const RegionStats s = k(p.view(), c.x0, c.y0, c.w, c.h);
      EXPECT_EQ(s.pair_count, c.pairs) << c.w << "x" << c.h;
      EXPECT_NEAR(s.chroma_level, c.level, 1e-4f) << c.w << "x" << c.h;
      EXPECT_NEAR(s.chroma_gradient, c.chroma_grad, 1e-4f) << c.w << "x" << c.h;
      EXPECT_NEAR(s.luma_gradient, c.luma_grad, 1e-4f) << c.w << "x" << c.h;
    }
  }
}

// Both forms on every clipped block size at the image's right and bottom
// edges (the wide form reads masked rows there).
TEST(RegionStatistics, BothFormsAgreeOnEveryBlockSize) {
  if (!test_support::has_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA";
  const Planes p = noise_image(13, 11, 8, 0.4f);
  for (uint64_t w = 0; w <= 8; ++w) {
    for (uint64_t h = 0; h <= 8; ++h) {
      const uint64_t x0 = 13 - w, y0 = 11 - h;
      const RegionStats a = region_statistics_baseline(p.view(), x0, y0, w, h);
      const RegionStats b = region_statistics_avx2(p.view(), x0, y0, w, h);
      EXPECT_EQ(a.pair_count, b.pair_count) << w << "x" << h;
      EXPECT_NEAR(a.chroma_level, b.chroma_level, 1e-4f) << w << "x" << h;
      EXPECT_NEAR(a.chroma_gradient, b.chroma_gradient, 1e-4f) << w << "x" << h;
      EXPECT_NEAR(a.luma_gradient, b.luma_gradient, 1e-4f) << w << "x" << h;
    }
  }
}

TEST(RegionStatistics, NeutralGreyHasNoChroma) {
  Planes p = noise_image(8, 8, 9, 0.3f);
  for (size_t i = 0; i < 64; ++i) {
    p.x[i] = 0.0f;
    p.b[i] = p.y[i];
  }
  const RegionStats s = region_statistics(p.view(), 0, 0, 8, 8);
  EXPECT_EQ(s.chroma_level, 0.0f);
  EXPECT_EQ(s.chroma_gradient, 0.0f);
  EXPECT_GT(s.luma_gradient, 0.0f);
  EXPECT_NE(test_support::failure_message([&] { region_statistics(p.view(), 4, 0, 8, 8); }), "(no failure)");
}

}  // namespace
}  // namespace trovex
