// Chroma from luma: the row kernels and block statistics (hand-worked
// values, both forms against each other), the tile maps and their factors,
// the tile factor search (a luma-correlated chroma gives the factor that
// cancels it), and the LF residual histogram and factor estimate.
#include "color_correlation.h"
#include "f16.h"
#include "entropy_reader.h"
#include "check.h"
#include "bit_writer.h"
#include "dct.h"
#include "entropy/estimate.h"
#include "quant_weights.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <span>
#include <vector>

#include "external_tools.h"
#include "frame/vardct.h"
#include "image.h"
#include "image_header.h"
#include "kernel_test_support.h"
#include "kernels.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

using test_tools::hash32;

float noise(uint32_t i, uint32_t seed = 1) {
  return static_cast<float>(hash32(i * 2654435761u + seed) % 20001) / 10000.0f - 1.0f;
}

std::vector<float> noise_row(size_t n, uint32_t seed, float scale = 1.0f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = scale * noise(static_cast<uint32_t>(i), seed);
  return v;
}

// Both forms of each slot, when the processor has the AVX2 form.
template <class F>
std::vector<F> forms(F baseline, F avx2, bool needs_fma) {
  std::vector<F> v{baseline};
  if (needs_fma ? test_support::has_avx2_fma() : test_support::has_avx2()) v.push_back(avx2);
  return v;
}

// ---- Row kernels

TEST(CflKernels, ApplySubtractsTheFactorTimesLuma) {
  for (ApplyCflKernel k : forms(&apply_cfl_baseline, &apply_cfl_avx2, true)) {
    for (size_t n : {0, 1, 5, 9, 17}) {
      const std::vector<float> y = noise_row(n, 1), x0 = noise_row(n, 2), b0 = noise_row(n, 3);
      std::vector<float> x = x0, b = b0;
      k(x, y, b, CflFactors{0.0f, 0.0f, 0.0f});
      EXPECT_EQ(x, x0);
      EXPECT_EQ(b, b0);
      k(x, y, b, CflFactors{0.25f, 7.0f, -1.5f});
      for (size_t i = 0; i < n; ++i) {
        EXPECT_NEAR(x[i], x0[i] - 0.25f * y[i], 1e-6f);
        EXPECT_NEAR(b[i], b0[i] + 1.5f * y[i], 1e-6f);
      }
    }
    std::vector<float> x(3), y(2), b(3);
    EXPECT_NE(test_support::failure_message([&] { k(x, y, b, CflFactors{}); }), "(no failure)");
  }
}

TEST(CflKernels, CandidateCostHandWorkedValues) {
  struct Case {
    float p, q, factor, bias_one, bias_num, want;
  };
  const Case cases[] = {
      {0, 0.3f, 0, 0.95f, 0.145f, 0.09f},          // rounds to 0: m^2
      {0, 1.0f, 0, 0.95f, 0.145f, 1.0f},           // level 1 costs 0.05^2 + 4 > 1: zeroed
      {0, 10.0f, 0, 0.95f, 0.145f, 0.0145f * 0.0145f + 4 + 1.5f * std::log2(10.0f)},
      {1, 12.0f, 2.0f, 0.95f, 0.145f, 0.0145f * 0.0145f + 4 + 1.5f * std::log2(10.0f)},  // m = 12 - 2 x 1
      {0, 2.5f, 0, 0.95f, 0.145f, std::min(6.25f, (2.5f - 3 + 0.145f / 3) * (2.5f - 3 + 0.145f / 3) + 4 + 1.5f * std::log2(3.0f))},
      {0, -2.5f, 0, 0.95f, 0.145f, std::min(6.25f, (0.5f - 0.145f / 3) * (0.5f - 0.145f / 3) + 4 + 1.5f * std::log2(3.0f))},
  };
  for (CflCandidateCostKernel k : forms(&cfl_candidate_cost_baseline, &cfl_candidate_cost_avx2, true)) {
    for (const Case& c : cases) {
      const std::vector<float> p{c.p}, q{c.q};
      EXPECT_NEAR(k(p, q, c.factor, 1.0f, 1.0f, c.bias_one, c.bias_num), c.want, 2e-4f) << c.q;
    }
    // Rounding half away from zero: 2.5 and -2.5 both round to magnitude 3,
    // so their costs agree apart from the sign.
    const std::vector<float> p{0, 0}, q{2.5f, -2.5f};
    EXPECT_NEAR(k(std::span(p).first(1), std::span(q).first(1), 0, 1, 0.01f, 0.95f, 0.145f),
                k(std::span(p).last(1), std::span(q).last(1), 0, 1, 0.01f, 0.95f, 0.145f), 1e-6f);
  }
}

// The many-factor price is the single-factor price of each factor, bit for
// bit, in both forms: over lengths around the vector width, runs of values
// that all round to zero beside ones that do not, and factor counts that
// leave a short group of eight or of four, one group or many. Priced in
// pieces, each adding onto the totals so far, the products give the same
// totals.
TEST(CflKernels, ManyFactorPricesAreTheSingleFactorPrices) {
  for (CflCandidateCostsKernel k : forms(&cfl_candidate_costs_baseline, &cfl_candidate_costs_avx2, true)) {
    for (size_t n : {0, 5, 8, 17, 64, 130}) {
      std::vector<float> p = noise_row(n, 21, 6.0f), q = noise_row(n, 22, 6.0f);
      // Every other run of eight is quiet: there every factor leaves values
      // below a half.
      for (size_t i = 0; i < n; ++i) {
        if ((i / 8) % 2 == 1) {
          p[i] *= 0.01f;
          q[i] *= 0.01f;
        }
      }
      for (size_t count : {1, 3, 4, 5, 9, 12, 13, 20, 25}) {
        std::vector<float> factors(count);
        for (size_t j = 0; j < count; ++j) factors[j] = -0.6f + 0.3f * static_cast<float>(j);
        std::vector<float> out(count, 0.0f), pieces(count, 0.0f);
        k(p, q, factors, 0.7f, 0.03f, 0.95f, 0.145f, out.data());
        for (size_t at = 0; at < n;) {
          const size_t len = std::min<size_t>(at % 2 == 0 ? 13 : 24, n - at);
          k(std::span<const float>(p).subspan(at, len), std::span<const float>(q).subspan(at, len), factors, 0.7f,
            0.03f, 0.95f, 0.145f, pieces.data());
          at += len;
        }
        for (size_t j = 0; j < count; ++j) {
          const float whole = cfl_candidate_cost_baseline(p, q, factors[j], 0.7f, 0.03f, 0.95f, 0.145f);
          EXPECT_EQ(out[j], whole) << "n " << n << " factors " << count << " at " << j;
          EXPECT_EQ(pieces[j], whole) << "n " << n << " factors " << count << " at " << j;
        }
      }
    }
  }
}

TEST(CflKernels, FactorHistogramVotes) {
  struct Case {
    int32_t num, den;
    float scale;
    size_t bin;
    uint64_t weight;
  };
  const Case cases[] = {
      {1000, 1, 1.0f, 254, 1},   // clamped to factor 127
      {-1000, 1, 1.0f, 0, 1},    // and -127
      {-3, 2, 1.0f, 125, 2},     // -1.5 rounds to -2 (ties to even), weight |den|
      {5, 2, 1.0f, 129, 2},      // 2.5 rounds to 2
      {7, -7, 0.5f, 125, 7},     // -2
      {4, 0, 1.0f, 0, 0},        // den 0 adds nothing
  };
  for (CflFactorHistogramKernel k : forms(&cfl_factor_histogram_baseline, &cfl_factor_histogram_avx2, false)) {
    for (const Case& c : cases) {
      std::vector<uint64_t> h(255, 0);
      const std::vector<int32_t> num{c.num}, den{c.den};
      k(num, den, h, c.scale);
      EXPECT_EQ(std::accumulate(h.begin(), h.end(), uint64_t{0}), c.weight) << c.num << "/" << c.den;
      if (c.weight > 0) {
        EXPECT_EQ(h[c.bin], c.weight) << c.num << "/" << c.den;
      }
    }
  }
}

TEST(CflKernels, LfRowsHandWorked) {
  for (LfGradientResidualRowsKernel k :
       forms(&lf_gradient_residual_rows_baseline, &lf_gradient_residual_rows_avx2, false)) {
    const std::vector<int16_t> prev{10, 20}, cur{12, 15};
    std::vector<int32_t> a(2), b(2);
    k(a, b, cur, cur, prev, prev);
    EXPECT_EQ(a, (std::vector<int32_t>{2, -5}));
    EXPECT_EQ(b, (std::vector<int32_t>{2, -5}));
  }
  for (LfFactorResidualRowKernel k : forms(&lf_factor_residual_row_baseline, &lf_factor_residual_row_avx2, false)) {
    const std::vector<int16_t> b{10, 10, -4}, y{5, 7, 3};
    std::vector<int32_t> out(3);
    k(out, b, y, 0.5f);  // 2.5 -> 2, 3.5 -> 4, 1.5 -> 2
    EXPECT_EQ(out, (std::vector<int32_t>{8, 6, -6}));
    // A product beyond 32 bits saturates, and so does the difference.
    k(out, b, y, 1e9f);
    EXPECT_EQ(out[2], std::numeric_limits<int32_t>::min());
  }
}

TEST(CflKernels, Dct8ProductsSkipTheDc) {
  std::vector<float> y = noise_row(64, 1), x = noise_row(64, 2), b = noise_row(64, 3);
  const std::vector<float> wx = noise_row(64, 4), wb = noise_row(64, 5);
  y[0] = x[0] = b[0] = std::numeric_limits<float>::quiet_NaN();
  for (CflDct8ProductsKernel k : forms(&cfl_dct8_products_baseline, &cfl_dct8_products_avx2, false)) {
    std::vector<float> o[4];
    for (auto& v : o) v.assign(64, -7.0f);
    k(o[0].data(), o[1].data(), o[2].data(), o[3].data(), y.data(), x.data(), b.data(), wx.data(), wb.data(), 3.0f);
    for (int j = 0; j < 63; ++j) {
      EXPECT_FLOAT_EQ(o[0][j], y[j + 1] * (wx[j + 1] * 3.0f));
      EXPECT_FLOAT_EQ(o[3][j], b[j + 1] * (wb[j + 1] * 3.0f));
    }
    for (auto& v : o) EXPECT_EQ(v[63], -7.0f);
  }
}

// Both forms of every row kernel over the lengths around the vector widths.
TEST(CflKernels, BothFormsAgreeOnEveryLength) {
  if (!test_support::has_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA";
  for (size_t n : {0, 1, 3, 4, 5, 7, 8, 9, 63}) {
    const std::vector<float> y = noise_row(n, 11, 30.0f), x = noise_row(n, 12, 5.0f), b = noise_row(n, 13, 5.0f);
    const std::vector<float> wx = noise_row(n, 14), wb = noise_row(n, 15);
    std::vector<float> o1[4], o2[4];
    for (int i = 0; i < 4; ++i) {
      o1[i].assign(n, 0);
      o2[i].assign(n, 0);
    }
    const CflProductParams pp{0.7f, 1.25f, 1.5f, -0.1f, 0.2f};
    cfl_weighted_products_baseline(o1[0], o1[1], o1[2], o1[3], y, x, b, wx, wb, pp);
    cfl_weighted_products_avx2(o2[0], o2[1], o2[2], o2[3], y, x, b, wx, wb, pp);
    for (int i = 0; i < 4; ++i) {
      for (size_t j = 0; j < n; ++j) EXPECT_NEAR(o1[i][j], o2[i][j], 1e-5f * (1 + std::fabs(o1[i][j])));
    }
    const CflFitSums s1 = cfl_fit_sums_baseline(y, x), s2 = cfl_fit_sums_avx2(y, x);
    EXPECT_NEAR(s1.sum_pq, s2.sum_pq, 1e-3f);
    EXPECT_NEAR(s1.sum_pp, s2.sum_pp, 1e-2f);
    EXPECT_NEAR(s1.sum_qq, s2.sum_qq, 1e-3f);
    EXPECT_NEAR(s1.sum_abs_q, s2.sum_abs_q, 1e-3f);
    EXPECT_NEAR(cfl_candidate_cost_baseline(y, x, 0.1f, 0.3f, 0.03f, 0.95f, 0.145f),
                cfl_candidate_cost_avx2(y, x, 0.1f, 0.3f, 0.03f, 0.95f, 0.145f), 1e-3f);
    std::vector<int32_t> num(n), den(n);
    std::vector<int16_t> c16(n), p16(n);
    for (size_t i = 0; i < n; ++i) {
      num[i] = static_cast<int32_t>(x[i] * 100);
      den[i] = static_cast<int32_t>(y[i]);
      c16[i] = static_cast<int16_t>(y[i] * 100);
      p16[i] = static_cast<int16_t>(x[i] * 1000);
    }
    std::vector<uint64_t> h1(255), h2(255);
    cfl_factor_histogram_baseline(num, den, h1, 0.3f);
    cfl_factor_histogram_avx2(num, den, h2, 0.3f);
    EXPECT_EQ(h1, h2);
    std::vector<int32_t> a1(n), b1(n), a2(n), b2(n);
    lf_gradient_residual_rows_baseline(a1, b1, c16, p16, p16, c16);
    lf_gradient_residual_rows_avx2(a2, b2, c16, p16, p16, c16);
    EXPECT_EQ(a1, a2);
    EXPECT_EQ(b1, b2);
    lf_factor_residual_row_baseline(a1, c16, p16, 0.37f);
    lf_factor_residual_row_avx2(a2, c16, p16, 0.37f);
    EXPECT_EQ(a1, a2);
    const std::array<float, 4> g1 = channel_gradient_activity_baseline(x, y, b, 3);
    const std::array<float, 4> g2 = channel_gradient_activity_avx2(x, y, b, 3);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(g1[i], g2[i], 1e-3f);
  }
}

// ---- Block statistics

TEST(BlockStatistics, ShrinkKeepsTheLowestFrequenciesAndSoftThresholdsTheRest) {
  for (ShrinkBlockKernel k : forms(&shrink_block_coefficients_baseline, &shrink_block_coefficients_avx2, false)) {
    std::vector<float> blk(64, 4.0f);
    blk[3] = 1.0f;
    blk[4] = -4.0f;
    blk[5] = 0.0f;
    const std::vector<float> orig = blk;
    for (float t : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
      k(blk.data(), t);
      EXPECT_EQ(blk, orig) << t;
    }
    k(blk.data(), 4.0f);
    for (int i : {0, 1, 2, 8, 9, 16}) EXPECT_EQ(blk[i], 4.0f) << i;
    EXPECT_EQ(blk[3], 0.0f);
    EXPECT_FLOAT_EQ(blk[4], -3.0f);
    EXPECT_EQ(blk[5], 0.0f);
    EXPECT_FLOAT_EQ(blk[63], 3.0f);
  }
}

TEST(BlockStatistics, SelfSimilarityAndLaplacian) {
  std::vector<float> flat(64, 0.7f), spike(64, 0.0f), ramp(64);
  spike[3 * 8 + 3] = 1.0f;
  for (int i = 0; i < 64; ++i) ramp[i] = static_cast<float>(i % 8);
  for (BlockSelfSimilarityKernel k : forms(&block_self_similarity_baseline, &block_self_similarity_avx2, false)) {
    EXPECT_EQ(k(flat.data()), 0.0f);
    // Horizontal ramp: SAD = 12 |dc|; the ten smallest of the 20 are four
    // zeros (dc = 0) and six of 12 (|dc| = 1 for four rows... the first six).
    EXPECT_NEAR(k(ramp.data()), (4 * 0 + 6 * 12) / 10.0f, 1e-5f);
  }
  for (BlockLaplacianStatsKernel k : forms(&block_laplacian_stats_baseline, &block_laplacian_stats_avx2, false)) {
    const LaplacianStats f = k(flat.data());
    EXPECT_NEAR(f.mean, 0.7f, 1e-6f);
    EXPECT_NEAR(f.activity, 0.0f, 1e-6f);
    const LaplacianStats s = k(spike.data());
    EXPECT_FLOAT_EQ(s.mean, 1.0f / 64);
    EXPECT_FLOAT_EQ(s.activity, 10.0f / 64);
  }
}

TEST(BlockStatistics, GradientActivityReadsEveryFourthRow) {
  for (ChannelGradientActivityKernel k :
       forms(&channel_gradient_activity_baseline, &channel_gradient_activity_avx2, false)) {
    // Row r of width 2 holds (0, r + 1) in p, (0, 2) in q and (0, 5) in r.
    auto rows = [](size_t n, float scale_of_row) {
      std::vector<float> v(2 * n, 0.0f);
      for (size_t r = 0; r < n; ++r) v[2 * r + 1] = scale_of_row < 0 ? static_cast<float>(r + 1) : scale_of_row;
      return v;
    };
    EXPECT_EQ(k(rows(3, -1), rows(3, 2), rows(3, 5), 1), (std::array<float, 4>{0, 0, 0, 0}));
    EXPECT_EQ(k(rows(3, -1), rows(3, 2), rows(3, 5), 2), (std::array<float, 4>{1, 2, 3, 2}));
    EXPECT_EQ(k(rows(5, -1), rows(5, 2), rows(5, 5), 2), (std::array<float, 4>{1 + 5, 4, 6, 4}));
  }
}

// ---- Maps and factors

TEST(CflMaps, SizesAndTheFactorsOfABlock) {
  const CflMaps full = new_cfl_maps(256, 256);
  EXPECT_EQ(full.ytox.xsize, 32u);
  EXPECT_EQ(full.ytob.ysize, 32u);
  CflMaps m = new_cfl_maps(13, 9);
  ASSERT_EQ(m.ytox.xsize, 2u);
  ASSERT_EQ(m.ytox.ysize, 2u);
  m.ytox.at(1, 0) = 84;
  m.ytob.at(1, 0) = -42;
  m.ytob.at(1, 1) = 21;
  const CflParams params;  // base X 0, base B 1, factor 84
  struct Case {
    uint64_t bx, by;
    float fx, fb;
  };
  const Case cases[] = {
      {0, 0, 0.0f, 1.0f},     // a stored 0 is the base itself
      {15, 7, 1.0f, 0.5f},    // tile (1, 0)
      {40, 3, 1.0f, 0.5f},    // beyond the map: clamped to the last column
      {9, 30, 0.0f, 1.25f},   // and the last row
  };
  for (const Case& c : cases) {
    const CflFactors f = cfl_factors_at_block(params, m, c.bx, c.by);
    EXPECT_FLOAT_EQ(f.fx, c.fx) << c.bx << "," << c.by;
    EXPECT_EQ(f.fy, 0.0f);
    EXPECT_FLOAT_EQ(f.fb, c.fb) << c.bx << "," << c.by;
  }
}

TEST(CflSearch, PredictionFromTheNeighbouringTiles) {
  CflMap m{std::vector<int8_t>(9, 0), 3, 3};
  m.at(0, 0) = 5;
  m.at(1, 0) = 9;
  m.at(0, 1) = -3;
  EXPECT_EQ(predict_cfl_tile_factor(m, 0, 0), 0);
  EXPECT_EQ(predict_cfl_tile_factor(m, 1, 0), 5);   // first row: left
  EXPECT_EQ(predict_cfl_tile_factor(m, 0, 1), 5);   // first column: above
  EXPECT_EQ(predict_cfl_tile_factor(m, 1, 1), 1);   // 9 - 3 - 5 = 1, inside [-3, 9]
  m.at(0, 0) = -20;
  EXPECT_EQ(predict_cfl_tile_factor(m, 1, 1), 9);   // 26 clamped to the larger neighbour
}

TEST(CflSearch, CandidatesAreClampedAndDistinct) {
  CflCandidateSet s;
  for (int32_t v : {127, 123, 124, 125, 126, 128, 127, -200, -128}) add_cfl_candidate(s, v);
  EXPECT_EQ(s.count, 6u);
  EXPECT_EQ(s.values[0], 127);
  EXPECT_EQ(s.values[5], -128);
}

// Pricing with early drops keeps every price it finishes bit for bit and
// drops only candidates dearer than a seed, so the cheapest candidate (the
// first of equal ones) is the whole prices' one: over lengths below, at and
// past a piece, seeds that win and seeds that lose, equal factors (ties), a
// value that is not a number, and weights below 0 (no drops at all).
TEST(CflSearch, PricingWithDropsChoosesAsTheWholePrices) {
  struct Case {
    size_t n;
    std::vector<float> factors;
    std::vector<int> seeds;
    float dw, lambda;
    bool nan;
    size_t quiet_tail = 0;  // values at the end that cost nothing
  };
  const std::vector<float> spread{-0.6f, -0.3f, 0.0f, 0.1f, 0.2f, 0.3f, 0.5f, 0.9f, -1.5f, 1.4f, 0.25f, 2.0f};
  const std::vector<Case> cases{
      {0, spread, {2}, 0.7f, 0.03f, false},
      {100, spread, {3, 4}, 0.7f, 0.03f, false},
      {CFL_PRICING_PIECE, spread, {0}, 0.7f, 0.03f, false},
      {4032, spread, {3, 4, 5, 10}, 0.7f, 0.03f, false},  // the seeds hold the cheapest
      {4032, spread, {8, 11}, 0.7f, 0.03f, false},        // the seeds are dear: little is dropped
      {1000, {0.2f, 0.2f, 0.2f, -0.4f, 0.2f}, {3}, 0.7f, 0.03f, false},  // equal prices: the first one wins
      // A seed as cheap as an earlier candidate whose running price is
      // already whole before the last piece: the earlier one stays and wins.
      {1000, {0.2f, -0.4f, -0.4f, 0.2f, -0.4f}, {3}, 0.7f, 0.03f, false, 300},
      {1000, spread, {3}, 0.7f, 0.03f, true},
      {1000, spread, {3}, -0.7f, 0.03f, false},
  };
  for (CflCandidateCostsKernel k : forms(&cfl_candidate_costs_baseline, &cfl_candidate_costs_avx2, true)) {
    for (size_t c = 0; c < cases.size(); ++c) {
      const Case& t = cases[c];
      // Chroma a quarter of the luma plus noise: factors near 0.25 are cheap.
      const std::vector<float> p = noise_row(t.n, 31, 12.0f), e = noise_row(t.n, 32, 1.5f);
      std::vector<float> q(t.n);
      for (size_t i = 0; i < t.n; ++i) q[i] = 0.25f * p[i] + e[i];
      if (t.nan) q[t.n / 2] = std::numeric_limits<float>::quiet_NaN();
      std::vector<float> pz = p;
      for (size_t i = t.n - t.quiet_tail; i < t.n; ++i) pz[i] = q[i] = 0.0f;
      const uint32_t count = static_cast<uint32_t>(t.factors.size());
      CflPricing w;
      std::vector<float> whole(count, 0.0f);
      for (uint32_t i = 0; i < count; ++i) {
        w.factors[i] = t.factors[i];
        w.signalling[i] = 0.03f * static_cast<float>(i % 3);
      }
      for (int s : t.seeds) w.seed[s] = true;
      k(pz, q, std::span<const float>(w.factors).first(count), t.dw, t.lambda, 0.95f, 0.145f, whole.data());
      const std::span<const float> prices = price_cfl_candidates(k, pz, q, count, t.dw, t.lambda, 0.95f, 0.145f, w);
      auto cheapest = [&](auto&& price) {
        float best = std::numeric_limits<float>::max();
        uint32_t at = 0;
        for (uint32_t i = 0; i < count; ++i) {
          if (price(i) + w.signalling[i] < best) {
            best = price(i) + w.signalling[i];
            at = i;
          }
        }
        return at;
      };
      uint32_t dropped = 0;
      for (uint32_t i = 0; i < count; ++i) {
        if (std::isinf(prices[i])) {
          ++dropped;
          const uint32_t best = cheapest([&](uint32_t j) { return whole[j]; });
          EXPECT_GT(whole[i] + w.signalling[i], whole[best] + w.signalling[best]) << "case " << c << " at " << i;
        } else if (!std::isnan(whole[i])) {
          EXPECT_EQ(prices[i], whole[i]) << "case " << c << " at " << i;
        }
        if (w.seed[i] || t.dw < 0.0f || t.n <= CFL_PRICING_PIECE) {
          EXPECT_FALSE(std::isinf(prices[i])) << "case " << c << " at " << i;
        }
      }
      EXPECT_EQ(cheapest([&](uint32_t i) { return prices[i]; }), cheapest([&](uint32_t i) { return whole[i]; }))
          << "case " << c;
      if (c == 3) {
        EXPECT_GT(dropped, 4u);
      }
    }
  }
}

int32_t search_tile(std::span<const float> p, std::span<const float> q, float base, int32_t predicted,
               bool use_previous = false, int32_t previous = 0) {
  const KernelTable& t = kernels();
  return search_cfl_tile_factor(t.cfl_fit_sums, t.cfl_candidate_costs, p, q, 0.95f, 0.145f, 0.6f, 0.03f, base, 84.0f,
                                predicted, use_previous, previous);
}

TEST(CflSearch, EmptyAndZeroTilesFollowThePrediction) {
  EXPECT_EQ(search_tile({}, {}, 0, 3), 3);
  EXPECT_EQ(search_tile({}, {}, 0, 5), 0);
  EXPECT_EQ(search_tile({}, {}, 0, -5), 0);
  const std::vector<float> zero(100, 0.0f);
  EXPECT_EQ(search_tile(zero, zero, 0, 17), 17);  // every kernel cost is 0: the prediction pays least
  EXPECT_EQ(search_tile(zero, zero, 1.0f, -40), -40);
}

// Chroma that is c / 84 times the luma (plus base) is cancelled by factor c,
// whatever the prediction, and wherever c lies in the range.
TEST(CflSearch, LumaCorrelatedChromaGivesTheFactorThatCancelsIt) {
  const std::vector<float> p = noise_row(4032, 21, 40.0f);
  for (const auto& [base, c, predicted] :
       std::vector<std::tuple<float, int32_t, int32_t>>{{0.0f, 0, 0}, {0.0f, 13, 0}, {0.0f, -37, 5},
                                                        {1.0f, 20, -2}, {1.0f, -128, 0}, {0.0f, 127, 126}}) {
    std::vector<float> q(p.size());
    for (size_t i = 0; i < p.size(); ++i) q[i] = (base + c / 84.0f) * p[i];
    EXPECT_EQ(search_tile(p, q, base, predicted), c) << base << " " << c;
    EXPECT_EQ(search_tile(p, q, base, predicted, true, c - 30), c) << base << " " << c;
  }
}

// The tile search on a whole group: X = a Y and B = b Y in every block's AC
// give ytox = 84 a and ytob = 84 (b - 1) in every tile; uncorrelated chroma
// keeps factors near 0.
TEST(CflTileJob, FindsTheCorrelationOfEveryTile) {
  const size_t w = 136, h = 72;  // 3 x 2 tiles, the last column partial
  Image3 img = image3_new(w, h);
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      const float l = 0.4f + 0.3f * noise(static_cast<uint32_t>(y * w + x), 7);
      const float a = (x < 64) ? 0.25f : -0.1f;      // tile column 0 vs others
      const float bb = (y < 64) ? 1.5f : 0.75f;      // tile row 0 vs 1
      img.plane(1).row_f32(y)[x] = l;
      img.plane(0).row_f32(y)[x] = a * l;
      img.plane(2).row_f32(y)[x] = bb * l;
    }
  }
  const uint64_t bw = (w + 7) / 8, bh = (h + 7) / 8;
  std::vector<uint8_t> strategy(bw * bh, 1);  // every block a first block of the 8x8 DCT (code 0)
  QuantField qf(bw, bh, 40);
  CflMaps previous = new_cfl_maps(bw, bh);
  std::array<std::vector<float>, 3> weights;
  for (uint32_t c = 0; c < 3; ++c) {
    // The default 8x8 weights: the inverse of the default steps (the table is
    // symmetric, so its layout does not matter here).
    const std::span<const float> steps = default_dequant_steps(static_cast<uint8_t>(StrategyCode::Dct8x8), c);
    for (uint32_t i = 0; i < 64; ++i) weights[c].push_back(1.0f / steps[i]);
  }
  CflTileJob job;
  job.image = &img;
  job.bw = bw;
  job.bh = bh;
  job.strategy = strategy;
  job.quant_field = &qf;
  job.previous = &previous;
  job.weights = [&](uint8_t code, uint32_t c) {
    EXPECT_EQ(code, 0);
    return std::span<const float>(weights[c]);
  };
  job.distance = 1.0f;
  job.quant_step = 1.0f / 40.0f * 4.0f;
  WorkerScratch scratch;
  for (const KernelTable* table : {&kernels(), &baseline_kernel_table()}) {
    const CflMaps m = compute_cfl_tile_job(job, scratch, *table);
    ASSERT_EQ(m.ytox.xsize, 3u);
    ASSERT_EQ(m.ytox.ysize, 2u);
    for (uint64_t ty = 0; ty < 2; ++ty) {
      for (uint64_t tx = 0; tx < 3; ++tx) {
        EXPECT_NEAR(m.ytox.at(tx, ty), tx == 0 ? 21 : -8, 1) << tx << "," << ty;
        EXPECT_NEAR(m.ytob.at(tx, ty), ty == 0 ? 42 : -21, 1) << tx << "," << ty;
      }
    }
  }
}

// Every tile runs once, and only after the tiles above, to the left and
// above-left of it have finished, on maps of one row, one column and more.
TEST(CflTileOrder, EachTileRunsOnceAfterItsNeighbours) {
  ThreadPool pool = thread_pool_new(4);
  WorkerScratch scratch;
  const std::pair<uint64_t, uint64_t> sizes[] = {{0, 3}, {1, 1}, {6, 1}, {1, 5}, {7, 3}, {4, 9}};
  for (const auto& size : sizes) {
    const uint64_t xs = size.first, ys = size.second;
    std::vector<std::atomic<int>> runs(xs * ys);
    std::atomic<int> out_of_order{0};
    for_each_tile_after_neighbours(pool, 4, scratch, xs, ys, [&](uint64_t tx, uint64_t ty, WorkerScratch&) {
      const auto done = [&](uint64_t x, uint64_t y) { return runs[y * xs + x].load() == 1; };
      if ((tx > 0 && !done(tx - 1, ty)) || (ty > 0 && !done(tx, ty - 1)) ||
          (tx > 0 && ty > 0 && !done(tx - 1, ty - 1))) {
        ++out_of_order;
      }
      ++runs[ty * xs + tx];
    });
    EXPECT_EQ(out_of_order.load(), 0) << xs << "x" << ys;
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1) << xs << "x" << ys;
  }
}

// The tile search gives the same maps on one thread and on four, over a
// picture whose tiles each want their own factors (so every prediction
// matters).
TEST(CflTileJob, MapsDoNotDependOnTheThreadCount) {
  const size_t w = 328, h = 200;  // 6 x 4 tiles, the last row and column partial
  Image3 img = image3_new(w, h);
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      const float l = 0.4f + 0.3f * noise(static_cast<uint32_t>(y * w + x), 9);
      const float tile = static_cast<float>((x / 64) * 5 + (y / 64) * 3 % 7);
      img.plane(1).row_f32(y)[x] = l;
      img.plane(0).row_f32(y)[x] = (0.05f * tile - 0.2f) * l + 0.01f * noise(static_cast<uint32_t>(x * h + y), 4);
      img.plane(2).row_f32(y)[x] = (1.3f - 0.08f * tile) * l;
    }
  }
  const uint64_t bw = (w + 7) / 8, bh = (h + 7) / 8;
  std::vector<uint8_t> strategy(bw * bh, 1);
  QuantField qf(bw, bh, 40);
  CflMaps previous = new_cfl_maps(bw, bh);
  std::array<std::vector<float>, 3> weights;
  for (uint32_t c = 0; c < 3; ++c) {
    const std::span<const float> steps = default_dequant_steps(static_cast<uint8_t>(StrategyCode::Dct8x8), c);
    for (uint32_t i = 0; i < 64; ++i) weights[c].push_back(1.0f / steps[i]);
  }
  CflTileJob job;
  job.image = &img;
  job.bw = bw;
  job.bh = bh;
  job.strategy = strategy;
  job.quant_field = &qf;
  job.previous = &previous;
  job.weights = [&](uint8_t, uint32_t c) { return std::span<const float>(weights[c]); };
  job.distance = 1.0f;
  job.quant_step = 1.0f / 40.0f * 4.0f;
  WorkerScratch scratch;
  const CflMaps one = compute_cfl_tile_job(job, scratch, kernels());
  ThreadPool pool = thread_pool_new(4);
  const CflMaps four = compute_cfl_tile_job(job, scratch, kernels(), &pool, 4);
  EXPECT_EQ(one.ytox.data, four.ytox.data);
  EXPECT_EQ(one.ytob.data, four.ytob.data);
  // The maps are not flat: the predictions steer the search.
  EXPECT_NE(*std::min_element(one.ytox.data.begin(), one.ytox.data.end()),
            *std::max_element(one.ytox.data.begin(), one.ytox.data.end()));
}

// ---- LF

TEST(LfResidualHistogram, TokensAndExtraBits) {
  struct Case {
    int32_t value;  // a first row's first sample is its own residual (zigzagged)
    size_t token;
    uint64_t extra;
  };
  const Case cases[] = {{8, 16, 2}, {-9, 16, 2}, {10, 17, 2}, {-32768, 63, 13}, {3, 6, 0}};
  for (const Case& c : cases) {
    ResidualHistogram h;
    const std::vector<int32_t> row{c.value};
    add_row_to_residual_histogram(h, std::span<const int32_t>(row), true);
    EXPECT_EQ(h.counts[c.token], 1u) << c.value;
    EXPECT_EQ(h.extra_bits, c.extra) << c.value;
    EXPECT_DOUBLE_EQ(cfl_histogram_cost_bits(h), static_cast<double>(c.extra));  // one bucket: no Shannon bits
  }
  ResidualHistogram empty;
  EXPECT_EQ(cfl_histogram_cost_bits(empty), 0.0);
  ResidualHistogram two;
  const std::vector<int16_t> r0{0, 1}, r1{0, 1};
  add_row_to_residual_histogram(two, std::span<const int16_t>(r0), true);   // residuals 0, 2
  add_row_to_residual_histogram(two, std::span<const int16_t>(r1), false);  // 0, 0
  EXPECT_EQ(two.samples, 4u);
  EXPECT_NEAR(cfl_histogram_cost_bits(two), 3 * std::log2(4.0 / 3) + 2, 1e-9);
}

// The row quantisers as the quantiser kernels define them: round half away
// from zero, saturated.
template <class T>
T saturate(float v) {
  if (!(v == v)) return 0;
  return static_cast<T>(std::clamp<double>(std::round(v), std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}
const LfRowQuantizers& reference_quantizers() {
  static const LfRowQuantizers q{
      [](std::span<const float> src, std::span<int32_t> dst, float scale) {
        for (size_t i = 0; i < dst.size(); ++i) dst[i] = saturate<int32_t>(src[i] * scale);
      },
      [](std::span<const float> src, std::span<const int32_t> prev, std::span<int32_t> dst, float scale, float f) {
        for (size_t i = 0; i < dst.size(); ++i) dst[i] = saturate<int32_t>(src[i] * scale - f * static_cast<float>(prev[i]));
      },
      [](std::span<const float> src, std::span<const int16_t> prev, std::span<int16_t> dst, float scale, float f) {
        for (size_t i = 0; i < dst.size(); ++i) dst[i] = saturate<int16_t>(src[i] * scale - f * static_cast<float>(prev[i]));
      }};
  return q;
}

// One LF group whose float Y values are multiples of 1/256 (so that the
// quantised Y is exact at dc step 0.5), with X = x_slope Y and
// B = b_slope Y, quantised with the default factors (X 0, B 1).
LfGroup correlated_group(float x_slope, float b_slope) {
  LfGroup g;
  g.w = 24;
  g.h = 16;
  const size_t n = g.w * g.h;
  for (size_t i = 0; i < n; ++i) {
    const float y = static_cast<float>(hash32(static_cast<uint32_t>(i) + 99) % 200) / 256.0f;
    g.lf_y.push_back(y);
    g.lf_x.push_back(x_slope * y);
    g.lf_b.push_back(b_slope * y);
    const int16_t qy = static_cast<int16_t>(std::lround(y * 256));  // 512 x 0.5
    g.quantized[1].push_back(qy);
    g.quantized[0].push_back(static_cast<int16_t>(std::lround(g.lf_x.back() * 2048)));  // 4096 x 0.5
    g.quantized[2].push_back(static_cast<int16_t>(std::lround(g.lf_b.back() * 128 - 0.5f * qy)));
  }
  return g;
}

TEST(LfFactor, TheBFactorThatExplainsTheLuma) {
  const KernelTable& t = kernels();
  const CflParams cfl;
  const LfScales scales;
  // B = 1.5 Y: factor 42 (1 + 42/84) removes it; the estimate finds it,
  // the integer scan and the requantising confirmation keep it.
  const LfGroup g = correlated_group(0.0f, 1.5f);
  const std::span<const LfGroup> groups(&g, 1);
  EXPECT_EQ(estimate_lf_factor_median(groups, 0.5f / 84, t), 42);
  const double at42 = lf_b_residual_cost_int(groups, 42, 0.5f / 84, t);
  for (int32_t c : {0, 30, 41, 43, 60}) EXPECT_LT(at42, lf_b_residual_cost_int(groups, c, 0.5f / 84, t)) << c;
  const int32_t scanned = estimate_frame_cfl_factor_scan(groups, t, scales, 84.0f);
  EXPECT_EQ(scanned, 42);
  EXPECT_EQ(keep_frame_cfl_factor_if_cheaper(groups, scanned, scales, cfl, 0.5f, reference_quantizers()), 42);
  // B equal to the base correlation times Y: nothing to remove.
  const LfGroup base = correlated_group(0.0f, 1.0f);
  EXPECT_EQ(estimate_lf_factor_median(std::span(&base, 1), 0.5f / 84, t), 0);
  EXPECT_EQ(estimate_frame_cfl_factor_scan(std::span(&base, 1), t, scales, 84.0f), 0);
  EXPECT_EQ(estimate_lf_factor_median({}, 0.5f / 84, t), 0);
  // A candidate 0 is returned without pricing (no quantisers needed).
  EXPECT_EQ(keep_frame_cfl_factor_if_cheaper(groups, 0, scales, cfl, 0.5f, LfRowQuantizers{}), 0);
  // Without its float B plane a group makes every requantised cost infinite.
  LfGroup no_b = g;
  no_b.lf_b.clear();
  EXPECT_TRUE(std::isinf(lf_b_residual_cost_requant(std::span(&no_b, 1), 0, cfl, scales, 0.5f, reference_quantizers())));
}

TEST(LfFactor, TheSlowestTierPricesTheWindowWithTheDcCoder) {
  const KernelTable& t = kernels();
  const LfFrameScales scales{LfScales{}, 0.5f};
  // B = 1.5 Y: factor 42 leaves a zero plane, which this pricing makes 40
  // bits cheaper than any other.
  const std::vector<LfGroup> groups{correlated_group(0.0f, 1.5f)};
  int calls = 0;
  const LfPlanesBits bits = [&calls](std::span<const LfResidualPlane> planes) {
    ++calls;
    for (const LfResidualPlane& p : planes) {
      for (int16_t v : p.values) {
        if (v != 0) return 1000.0;
      }
    }
    return 960.0;
  };
  // With the default correlation record a factor must save 50 bits.
  EXPECT_EQ(estimate_frame_cfl_factor(groups, CflParams{}, scales, t, bits), 0);
  EXPECT_EQ(calls, 14);  // 0, then the window 36..48
  // With a record that is signalled anyway, 40 bits suffice.
  EXPECT_EQ(estimate_frame_cfl_factor(groups, CflParams{0.5f, 1.0f, 84.0f}, scales, t, bits), 42);
  EXPECT_DOUBLE_EQ(lf_b_residual_cost_dc_coder(groups, 42, CflParams{}, scales.scales, 0.5f, lf_row_quantizers(t), bits),
                   960.0);
  // Without groups, or with a group lacking its float B plane: 0.
  EXPECT_EQ(estimate_frame_cfl_factor({}, CflParams{0.5f, 1.0f, 84.0f}, scales, t, bits), 0);
  std::vector<LfGroup> no_b = groups;
  no_b[0].lf_b.clear();
  EXPECT_EQ(estimate_frame_cfl_factor(no_b, CflParams{0.5f, 1.0f, 84.0f}, scales, t, bits), 0);
}

TEST(LfFactor, TheXFactorRewritesTheQuantisedXOnlyWhenItPays) {
  const CflParams cfl;
  const LfScales scales;
  const LfPlaneCost abs_sum = [](std::span<const int32_t> plane, uint64_t, uint64_t) {
    double s = 0;
    for (int32_t v : plane) s += std::abs(v);
    return s;
  };
  // X = 0.25 Y: factor 21 (21/84) predicts it exactly.
  std::vector<LfGroup> groups{correlated_group(0.25f, 1.0f)};
  EXPECT_EQ(search_lf_ytox(groups, cfl, false, 0.5f, scales, reference_quantizers(), abs_sum), 21);
  for (int16_t v : groups[0].quantized[0]) ASSERT_EQ(v, 0);
  // Uncorrelated X (zero): the stored plane stays.
  std::vector<LfGroup> flat{correlated_group(0.0f, 1.0f)};
  const std::vector<int16_t> before = flat[0].quantized[0];
  EXPECT_EQ(search_lf_ytox(flat, cfl, false, 0.5f, scales, reference_quantizers(), abs_sum), 0);
  EXPECT_EQ(flat[0].quantized[0], before);
  // A group without its float X plane turns the search off.
  groups = {correlated_group(0.25f, 1.0f)};
  groups[0].lf_x.clear();
  EXPECT_EQ(search_lf_ytox(groups, cfl, false, 0.5f, scales, reference_quantizers(), abs_sum), 0);
  // Priced on a pool, the values give the same choices and planes.
  ThreadPool pool = thread_pool_new(4);
  const EntropyPool workers{&pool, 4};
  WorkerScratch scratch;
  for (float slope : {0.25f, 0.0f, -0.4f}) {
    std::vector<LfGroup> alone{correlated_group(slope, 1.0f)}, pooled = alone;
    EXPECT_EQ(search_lf_ytox(alone, cfl, false, 0.5f, scales, reference_quantizers(), abs_sum),
              search_lf_ytox(pooled, cfl, false, 0.5f, scales, reference_quantizers(), abs_sum, &workers, &scratch))
        << slope;
    EXPECT_EQ(alone[0].quantized[0], pooled[0].quantized[0]) << slope;
  }
}

TEST(LfFactor, TheXPricingStopsOnlyForValuesThatCannotBeTaken) {
  const CflParams cfl;
  const LfScales scales;
  const LfRowQuantizers& q = reference_quantizers();
  for (float slope : {0.25f, -0.4f, 0.3f}) {
    const std::vector<LfGroup> groups{correlated_group(slope, 1.0f)};
    const LfCost zero = lf_x_residual_cost(groups, 0, cfl, scales, 0.5f, q);
    for (double bias : {0.0, 50.0}) {
      const LfCostLimits limits{zero.error, zero.bits, bias};
      int stopped = 0;
      for (int32_t c = -128; c <= 127; ++c) {
        const LfCost whole = lf_x_residual_cost(groups, c, cfl, scales, 0.5f, q);
        const LfCost limited = lf_x_residual_cost(groups, c, cfl, scales, 0.5f, q, limits);
        if (std::isinf(limited.bits)) {
          // Only a value the search would pass over may stop early.
          ++stopped;
          EXPECT_TRUE(whole.error > zero.error || whole.bits + bias >= zero.bits) << slope << " " << bias << " " << c;
        } else {
          EXPECT_EQ(limited.bits, whole.bits) << slope << " " << bias << " " << c;
          EXPECT_EQ(limited.error, whole.error) << slope << " " << bias << " " << c;
        }
        // Limits the value's own cost meets (error equal, bits just below)
        // leave it whole.
        const double just_above = std::nextafter(whole.bits + bias, std::numeric_limits<double>::infinity());
        const LfCost own = lf_x_residual_cost(groups, c, cfl, scales, 0.5f, q, LfCostLimits{whole.error, just_above, bias});
        EXPECT_EQ(own.bits, whole.bits) << slope << " " << bias << " " << c;
        EXPECT_EQ(own.error, whole.error) << slope << " " << bias << " " << c;
      }
      EXPECT_GT(stopped, 100) << slope << " " << bias;  // most values are far off
    }
  }
}

TEST(LfScales, TheSearchKeepsTheScalesWhenNothingIsSavedOrPlanesAreMissing) {
  const CflParams cfl;
  const LfScales scales{1.0f, 1.0f, 1.0f};
  const std::array<float, 9> inv = opsin_matrices_default().inverse;
  // All-zero LF planes: every cell costs 0 bits.
  LfGroup zero = correlated_group(0.0f, 1.0f);
  std::fill(zero.lf_y.begin(), zero.lf_y.end(), 0.0f);
  std::fill(zero.lf_b.begin(), zero.lf_b.end(), 0.0f);
  for (auto& p : zero.quantized) std::fill(p.begin(), p.end(), int16_t{0});
  const LfScales kept = search_lf_dequant_multipliers(std::span(&zero, 1), 0, scales, 0.5f, cfl, inv, reference_quantizers());
  EXPECT_EQ(kept.y, 1.0f);
  EXPECT_EQ(kept.b, 1.0f);
  LfGroup no_y = correlated_group(0.0f, 1.5f);
  no_y.lf_y.clear();
  const LfScales kept2 = search_lf_dequant_multipliers(std::span(&no_y, 1), 0, LfScales{1.0f, 0.9f, 1.1f}, 0.5f, cfl, inv,
                                                       reference_quantizers());
  EXPECT_EQ(kept2.y, 0.9f);
  EXPECT_EQ(kept2.b, 1.1f);
  // On real data any change lowers Y and B by at most 8 percent, to
  // signallable values, and leaves X alone.
  const LfGroup g = correlated_group(0.1f, 1.2f);
  const LfScales s = search_lf_dequant_multipliers(std::span(&g, 1), 0, LfScales{1.3f, 1.0f, 1.0f}, 0.02f, cfl, inv,
                                                   reference_quantizers());
  EXPECT_EQ(s.x, 1.3f);
  EXPECT_GE(s.y, 0.92f - 1e-3f);
  EXPECT_LE(s.y, 1.0f);
  EXPECT_EQ(f16_round_channel_scaled(1, s.y), s.y);
  EXPECT_EQ(f16_round_channel_scaled(2, s.b), s.b);
  // The reconstruction error of the current scales is small at a fine step.
  EXPECT_LT(lf_reconstruction_error(std::span(&g, 1), 0, 1.0f, 1.0f, 0.5f, cfl, inv, reference_quantizers()),
            lf_reconstruction_error(std::span(&g, 1), 0, 1.0f, 1.0f, 0.02f, cfl, inv, reference_quantizers()));
}

TEST(LfScales, HalfPrecisionSignalling) {
  EXPECT_EQ(f16_round_channel_scaled(1, 1.0f), 1.0f);
  EXPECT_EQ(f16_round_channel_scaled(0, 1.0f), 1.0f);
  // 1.001 x 1/32 is not a half-precision value: it comes back rounded.
  EXPECT_NE(f16_round_channel_scaled(0, 1.001f), 1.001f);
  EXPECT_NEAR(f16_round_channel_scaled(0, 1.001f), 1.001f, 1e-3f);
  for (float s : {1.0f, 0.87f, 1.3f}) {
    const std::array<float, 9> eff = lf_multiplier_candidates(2, s);
    EXPECT_FLOAT_EQ(eff[0] * s, f16_round_channel_scaled(2, s));
    for (int k = 0; k < 9; ++k) {
      EXPECT_NEAR(eff[k], 1.0f - 0.01f * k, 2e-3f);
      EXPECT_FLOAT_EQ(f16_round_channel_scaled(2, eff[k] * s), eff[k] * s);
    }
  }
  EXPECT_NE(test_support::failure_message([] { f16_round_channel_scaled(3, 1.0f); }), "(no failure)");
}

}  // namespace
}  // namespace trovex

namespace trovex {
namespace {

// The LF channel correlation as a reader of the format takes it apart.
TEST(LfChannelCorrelation, DefaultsTakeOneBitOtherwiseEveryField) {
  struct Case {
    CflParams cfl;
    int32_t ytox, ytob;
    uint64_t selector, factor_bits, factor_rest;  // 84 and 256 have selectors of their own
  };
  const Case cases[] = {
      {CflParams{}, -3, 25, 0, 0, 0},
      {CflParams{0.0f, 1.0f, 256.0f}, 0, 0, 1, 0, 0},
      {CflParams{0.5f, 0.0f, 100.0f}, -128, 127, 2, 8, 98},
      {CflParams{1.0f, 1.0f, 300.0f}, 7, 0, 3, 16, 42},
  };
  for (const Case& c : cases) {
    BitWriter w;
    write_lf_channel_correlation(c.cfl, c.ytox, c.ytob, w);
    const uint64_t total = w.total;
    entropy_reader::BitReader r(w.take_bytes());
    ASSERT_EQ(r.read(1), 0u);
    EXPECT_EQ(r.read(2), c.selector);
    EXPECT_EQ(r.read(c.factor_bits), c.factor_rest);
    EXPECT_EQ(r.read(16), f32_to_f16(c.cfl.base_correlation_x));
    EXPECT_EQ(r.read(16), f32_to_f16(c.cfl.base_correlation_b));
    EXPECT_EQ(static_cast<int64_t>(r.read(8)) - 128, c.ytox);
    EXPECT_EQ(static_cast<int64_t>(r.read(8)) - 128, c.ytob);
    EXPECT_EQ(total, 51u + c.factor_bits);
  }
  BitWriter plain;
  write_lf_channel_correlation(CflParams{}, 0, 0, plain);
  EXPECT_EQ(plain.total, 1u);
  EXPECT_EQ(plain.take_bytes(), std::vector<uint8_t>{1});
  BitWriter bad;
  EXPECT_THROW(write_lf_channel_correlation(CflParams{}, 128, 0, bad), InternalError);
}

// The frame's LF levels cut into LF groups keep their values and order.
TEST(LfChannelCorrelation, FramePlanesSplitIntoLfGroups) {
  const uint64_t xb = 300, yb = 260;
  std::array<std::vector<int32_t>, 3> levels;
  std::array<std::vector<float>, 3> values;
  for (size_t c = 0; c < 3; ++c) {
    for (uint64_t i = 0; i < xb * yb; ++i) {
      levels[c].push_back(static_cast<int32_t>(i % 1000) - 500 + static_cast<int32_t>(c));
      if (c != 1) values[c].push_back(0.5f * static_cast<float>(i));
    }
  }
  const std::vector<LfGroup> groups = lf_groups_of_frame(levels, values, xb, yb);
  ASSERT_EQ(groups.size(), 4u);
  const uint64_t widths[4] = {256, 44, 256, 44}, heights[4] = {256, 256, 4, 4};
  const uint64_t x0[4] = {0, 256, 0, 256}, y0[4] = {0, 0, 256, 256};
  for (size_t g = 0; g < 4; ++g) {
    EXPECT_EQ(groups[g].w, widths[g]);
    EXPECT_EQ(groups[g].h, heights[g]);
    EXPECT_TRUE(groups[g].lf_y.empty());
    const uint64_t last = (groups[g].h - 1) * groups[g].w + groups[g].w - 1;
    const uint64_t frame_at = (y0[g] + groups[g].h - 1) * xb + x0[g] + groups[g].w - 1;
    EXPECT_EQ(groups[g].quantized[2][last], levels[2][frame_at]);
    EXPECT_EQ(groups[g].lf_x[last], values[0][frame_at]);
  }
  levels[0][5] = 40000;
  EXPECT_THROW(lf_groups_of_frame(levels, values, xb, yb), InternalError);
}

// The wide form of the candidate cost gives the baseline's bits on runs of
// every length (whole runs of eight, a tail, both), with values at exact
// halves, zeros of either sign, large values and signs of the factor.
TEST(CflKernels, CandidateCostFormsGiveTheSameBits) {
  if (!test_support::has_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA";
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-20.0f, 20.0f);
  std::vector<float> p(300), q(300);
  for (size_t i = 0; i < p.size(); ++i) {
    p[i] = u(rng);
    switch (i % 5) {
      case 0: q[i] = std::round(u(rng)) + 0.5f; break;  // an exact half
      case 1: q[i] = (i % 2 == 0) ? 0.0f : -0.0f; break;
      case 2: q[i] = u(rng) * 1e4f; break;
      default: q[i] = u(rng) * 0.1f;
    }
  }
  for (const size_t n : {size_t{0}, size_t{7}, size_t{8}, size_t{63}, size_t{64}, size_t{300}}) {
    for (const float factor : {0.0f, 0.37f, -1.5f}) {
      const std::span<const float> ps = std::span<const float>(p).first(n), qs = std::span<const float>(q).first(n);
      const float a = cfl_candidate_cost_baseline(ps, qs, factor, 0.3f, 0.03f, 0.95f, 0.145f);
      const float b = cfl_candidate_cost_avx2(ps, qs, factor, 0.3f, 0.03f, 0.95f, 0.145f);
      EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << n << " values, factor " << factor << ": " << a << " vs " << b;
    }
  }
}

}  // namespace
}  // namespace trovex
