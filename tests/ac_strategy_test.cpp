// The block-shape search: the quantise-and-measure kernels, the candidate
// cost, merged quantiser bytes, the merge pattern of a 32x32 region, the row
// bands, the map repair, and the search itself as a property over random
// images (the map is always a tiling and never depends on the thread count).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ac_strategy.h"
#include "ac_strategy/matrix_overhead.h"
#include "ac_strategy/rate_prices.h"
#include "ac_strategy/selection.h"
#include "ac_strategy/selection/layout_dp.h"
#include "ac_strategy/selection/leaf_first.h"
#include "ac_context.h"
#include "check.h"
#include "coeff_order.h"
#include "color_correlation.h"
#include "dct.h"
#include "image.h"
#include "kernel_test_support.h"
#include "kernels.h"
#include "lossy_settings.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------------------
// Quantise and measure

// Runs f and returns the internal error's message (empty when none).
template <class F>
std::string internal_error_of(F&& f) {
  try {
    f();
  } catch (const InternalError& e) {
    return e.what();
  }
  return "";
}

QuantizeMeasureArgs args_of(const std::vector<float>& c, const std::vector<float>& w, size_t width, size_t rows,
                            const float* t, size_t llf = 0) {
  QuantizeMeasureArgs a;
  a.coeffs = c.data();
  a.coeffs_len = c.size();
  a.weights = w.data();
  a.weights_len = w.size();
  a.width = width;
  a.rows = rows;
  a.scale = 1.0f;
  a.one_value = 0.9f;
  a.numerator = 0.145f;
  a.split = width / 2;
  a.llf_cols = llf;
  a.llf_rows = llf;
  a.thresholds = t;
  return a;
}

TEST(QuantizeMeasure, SingleCoefficientCases) {
  struct Case {
    float g, t;
    int32_t level;
    float error;  // squared error of that coefficient
    int64_t nz;
  };
  // 2.5 is stored as 3 (ties away from zero) but measured as 2 (ties to even).
  const Case cases[] = {
      {2.5f, 0.5f, 3, (2.5f - (2.0f - 0.145f / 2.0f)) * (2.5f - (2.0f - 0.145f / 2.0f)), 1},
      {0.7f, 0.75f, 0, 0.49f, 0},
      {-1.1f, 0.5f, -1, (-1.1f + 0.9f) * (-1.1f + 0.9f), 1},
      {-3.5f, 0.5f, -4, (-3.5f - (-4.0f + 0.145f / 4.0f)) * (-3.5f - (-4.0f + 0.145f / 4.0f)), 1},
  };
  for (const auto& forms : {std::make_pair(&quantize_save_levels_baseline, &quantize_compute_rate_baseline),
                            std::make_pair(&quantize_save_levels_avx2, &quantize_compute_rate_avx2)}) {
    if (forms.first == &quantize_save_levels_avx2 && !(cpu_features().avx2 && cpu_features().fma)) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.g);
      // Put the coefficient at (row 1, column 1), outside a 1x1 corner.
      std::vector<float> coeff(64, 0.0f), w(64, 1.0f);
      coeff[9] = c.g;
      const float t[4] = {c.t, c.t, c.t, c.t};
      std::vector<int32_t> levels(64, 7);
      const QuantizeMeasureResult r = forms.first(args_of(coeff, w, 8, 8, t, 1), levels.data(), levels.size());
      EXPECT_EQ(levels[9], c.level);
      EXPECT_EQ(r.nonzeros, c.nz);
      EXPECT_NEAR(r.squared_error, c.error, 1e-6);
      std::vector<uint32_t> scan(64);
      for (uint32_t i = 0; i < 64; ++i) scan[i] = i;
      const QuantizeMeasureResult rate = forms.second(args_of(coeff, w, 8, 8, t, 1), scan.data(), scan.size());
      EXPECT_EQ(rate.last_position, c.nz ? 9u : 0u);
      const float q = std::fabs(std::nearbyint(c.g));
      EXPECT_NEAR(rate.log_sum, c.nz ? std::log2(q + 1.0f) : 0.0f, 1e-4);
    }
  }
}

TEST(QuantizeMeasure, TheLowestFrequencyCornerNeverCounts) {
  std::vector<float> coeff(128, 0.1f), w(128, 1.0f);
  coeff[0] = 100.0f;   // row 0, column 0: inside a 2 x 1 corner
  coeff[1] = -50.0f;   // row 0, column 1: inside
  const float t[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  std::vector<int32_t> levels(128, 7);
  QuantizeMeasureArgs a = args_of(coeff, w, 16, 8, t);
  a.llf_cols = 2;
  a.llf_rows = 1;
  const QuantizeMeasureResult r = quantize_save_levels_baseline(a, levels.data(), levels.size());
  EXPECT_EQ(levels[0], 0);
  EXPECT_EQ(levels[1], 0);
  // Everything else is below its threshold: {0, sum of g^2 over counted}.
  EXPECT_EQ(r.nonzeros, 0);
  EXPECT_NEAR(r.squared_error, 126 * 0.01f, 1e-4);
}

TEST(QuantizeMeasure, BothFormsAgreeOnRandomBlocks) {
  if (!(cpu_features().avx2 && cpu_features().fma)) GTEST_SKIP() << "no AVX2+FMA";
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-6.0f, 6.0f);
  // Dense blocks, and sparse ones where most runs of eight quantise to zero
  // between runs that do not (the wide form skips the all-zero runs).
  for (const float zero_share : {0.0f, 0.9f}) {
    // Square shapes, and wide ones (a lowest-frequency corner of more
    // columns than rows, thresholds split at half the width); the last one
    // has more corner rows than half its rows.
    struct Shape {
      size_t width, rows, corner_rows;
    };
    const Shape shapes[] = {{8, 8, 1},  {16, 16, 2}, {32, 32, 4}, {64, 64, 8},
                            {16, 8, 1}, {32, 8, 1},  {64, 32, 4}, {16, 8, 5}};
    for (const auto& [width, rows, corner_rows] : shapes) {
      const size_t n = width * rows;
      SCOPED_TRACE(testing::Message() << width << "x" << rows << " zero share " << zero_share);
      std::vector<float> coeff(n), w(n);
      for (size_t i = 0; i < n; ++i) {
        coeff[i] = u(rng);
        w[i] = 0.2f + std::fabs(u(rng)) / 6.0f;
        if ((u(rng) + 6.0f) / 12.0f < zero_share) coeff[i] *= 0.01f;
        // Exact halves at the upper left quadrant's threshold: kept, and
        // rounded to the even level zero.
        if (i % 11 == 0) {
          coeff[i] = i % 2 == 0 ? 0.5f : -0.5f;
          w[i] = 1.0f;
        }
      }
      const float t[4] = {0.5f, 0.6f, 0.7f, 0.8f};
      QuantizeMeasureArgs a = args_of(coeff, w, width, rows, t, width / 8);
      a.llf_rows = corner_rows;
      std::vector<int32_t> l0(n), l1(n);
      const QuantizeMeasureResult r0 = quantize_save_levels_baseline(a, l0.data(), n);
      const QuantizeMeasureResult r1 = quantize_save_levels_avx2(a, l1.data(), n);
      // The same bits in both forms, so that the chosen shapes never depend
      // on the processor.
      EXPECT_EQ(l0, l1);
      EXPECT_EQ(r0.nonzeros, r1.nonzeros);
      EXPECT_EQ(r0.squared_error, r1.squared_error);
      const std::span<const uint32_t> scan = natural_scan_positions(width, rows);
      const QuantizeMeasureResult s0 = quantize_compute_rate_baseline(a, scan.data(), scan.size());
      const QuantizeMeasureResult s1 = quantize_compute_rate_avx2(a, scan.data(), scan.size());
      EXPECT_EQ(s0.nonzeros, s1.nonzeros);
      EXPECT_EQ(s0.last_position, s1.last_position);
      EXPECT_EQ(s0.squared_error, s1.squared_error);
      EXPECT_EQ(s0.log_sum, s1.log_sum);
      if (zero_share > 0.0f) {
        EXPECT_GT(s0.nonzeros, 0);
        EXPECT_LT(s0.nonzeros, static_cast<int64_t>(n / 4));
      }
    }
  }
}

TEST(QuantizeMeasure, BadArgumentsAbortBeforeAnyWork) {
  std::vector<float> coeff(64, 1.0f), w(64, 1.0f);
  const float t[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  std::vector<int32_t> short_levels(63);
  EXPECT_NE(internal_error_of([&] {
              quantize_save_levels_baseline(args_of(coeff, w, 8, 8, t), short_levels.data(), short_levels.size());
            }).find("levels.len() >= n"),
            std::string::npos);
  EXPECT_EQ(short_levels, std::vector<int32_t>(63, 0));
  std::vector<int32_t> levels(64);
  std::vector<uint32_t> scan(64);
  for (auto rate : {&quantize_compute_rate_baseline, &quantize_compute_rate_avx2}) {
    if (rate == &quantize_compute_rate_avx2 && !(cpu_features().avx2 && cpu_features().fma)) continue;
    EXPECT_EQ(internal_error_of([&] { rate(args_of(coeff, w, 0, 8, t), scan.data(), scan.size()); }),
              "chunk size must be non-zero");
    EXPECT_NE(internal_error_of([&] { rate(args_of(coeff, w, 8, 8, t), scan.data(), 63); }).find("scan_pos.len() >= n"),
              std::string::npos);
  }
  EXPECT_EQ(internal_error_of(
                [&] { quantize_save_levels_baseline(args_of(coeff, w, 0, 8, t), levels.data(), levels.size()); }),
            "chunk size must be non-zero");
}

TEST(QuantizeMeasure, RateLogarithmFollowsLog2) {
  for (float x : {1.0f, 1.5f, 2.0f, 3.0f, 17.0f, 1000.0f}) EXPECT_NEAR(rate_log2(x), std::log2(x), 1e-4) << x;
}

// ---------------------------------------------------------------------------
// Texture and chroma-from-luma statistics

struct Planes3 {
  std::vector<float> x, y, b;
  size_t w, h;
  Planes3(size_t w_, size_t h_, float vx, float vy, float vb) : x(w_ * h_, vx), y(w_ * h_, vy), b(w_ * h_, vb), w(w_), h(h_) {}
  TexturePlanes view() const { return {x.data(), y.data(), b.data(), w, h}; }
};

TEST(TextureStats, WorkedRectangles) {
  for (const auto& forms : {std::make_pair(&region_texture_stats_baseline, &region_texture_chroma_stats_baseline),
                            std::make_pair(&region_texture_stats_avx2, &region_texture_chroma_stats_avx2)}) {
    if (forms.first == &region_texture_stats_avx2 && !(cpu_features().avx2 && cpu_features().fma)) continue;
    // Constant: no structure, the mean is the constant; chroma |X| + |B - Y|.
    const Planes3 flat(32, 32, -0.25f, 0.5f, 0.75f);
    const TextureStats f = forms.first(flat.view(), 4, 4, 16, 8, 1e-5f);
    EXPECT_EQ(f.structure_ratio, 0.0f);
    EXPECT_FLOAT_EQ(f.mean_luma, 0.5f);
    EXPECT_EQ(f.chroma_activity, 0.0f);
    EXPECT_FLOAT_EQ(forms.second(flat.view(), 4, 4, 16, 8, 1e-5f).chroma_activity, 0.5f);
    // Left half 0, right half 1 of a 16x8 rectangle (8 cells): all structure.
    Planes3 step(16, 8, 0.0f, 0.0f, 0.0f);
    for (size_t yy = 0; yy < 8; ++yy) {
      for (size_t xx = 8; xx < 16; ++xx) step.y[yy * 16 + xx] = 1.0f;
    }
    const TextureStats s = forms.first(step.view(), 0, 0, 16, 8, 0.0f);
    EXPECT_FLOAT_EQ(s.structure_ratio, 1.0f);
    EXPECT_FLOAT_EQ(s.mean_luma, 0.5f);
    // Starting 4 pixels before the right edge, the last three cell columns
    // repeat the last column (1): mean (0 + 1 + 1 + 1 + 1) / 4 over cells 12.. = 1.
    const TextureStats e = forms.first(step.view(), 12, 0, 16, 4, 0.0f);
    EXPECT_FLOAT_EQ(e.mean_luma, 1.0f);
    const TextureStats e2 = forms.first(step.view(), 4, 0, 16, 4, 0.0f);
    EXPECT_FLOAT_EQ(e2.mean_luma, 0.75f);  // cells at 4, 8, 12, 16 (-> 15): 0, 1, 1, 1
  }
}

TEST(TextureStats, CflFitSumsGiveTheLeastSquaresFactor) {
  std::array<float, 64> a{}, b{}, c{}, p{}, q{};
  for (size_t i = 0; i < 64; ++i) {
    a[i] = std::sin(0.3f * i) + 0.1f;
    p[i] = 1.0f + 0.01f * i;
    q[i] = 2.0f - 0.01f * i;
    b[i] = 0.25f * a[i];  // X = 0.25 Y: -sxy / sxx = 0.25 x 84
    c[i] = a[i] - 0.5f * a[i];
  }
  for (auto fn : {&cfl_block_fit_sums_baseline, &cfl_block_fit_sums_avx2}) {
    if (fn == &cfl_block_fit_sums_avx2 && !(cpu_features().avx2 && cpu_features().fma)) continue;
    const CflBlockFitSums s = fn(a.data(), b.data(), c.data(), p.data(), q.data());
    EXPECT_NEAR(-s.sxy / s.sxx, 0.25f * 84.0f, 1e-2);
    EXPECT_NEAR(s.sby / s.sbb, 0.5f * 84.0f, 1e-2);
    std::array<float, 64> zero{};
    const CflBlockFitSums z = fn(zero.data(), b.data(), c.data(), p.data(), q.data());
    EXPECT_EQ(z.sxx, 0.0f);
    EXPECT_EQ(z.sxy, 0.0f);
    EXPECT_EQ(z.sbb, 0.0f);
    EXPECT_EQ(z.sby, 0.0f);
  }
}

// ---------------------------------------------------------------------------
// Candidate cost helpers

TEST(CandidateCost, VisibleFractionOfEdgeTransforms) {
  const uint64_t xs = 100, ys = 60;
  struct Case {
    uint8_t code;
    uint64_t x, y;
    float fraction;
  };
  const Case cases[] = {
      {4, xs - 24, ys - 8, 0.1875f},  // 24 x 8 of 32 x 32 visible
      {4, 0, 0, 1.0f},
      {0, xs - 8, ys - 8, 1.0f},
      {4, xs, 0, 0.0f},  // starts at the right edge
      {1, 0, ys - 8, 0.5f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(visible_fraction(c.code, xs, ys, c.x, c.y), c.fraction) << int(c.code) << " " << c.x << "," << c.y;
  }
}

TEST(CandidateCost, BChannelMultiplierLevels) {
  const std::pair<uint32_t, float> cases[] = {{0, 1.0f}, {1, 1.0f}, {2, 1.0f}, {3, 1.25f}, {7, 3.0517578f},
                                               {9, 3.0517578f}};
  for (const auto& [level, m] : cases) EXPECT_FLOAT_EQ(b_channel_multiplier(level), m) << level;
}

TEST(CandidateCost, BlockRateNeverDependsOnTheEstimatesBefore) {
  // Channels, shapes, distances and channel multipliers that share and
  // split the per-thread setups in every way: the same shape at another
  // distance or multiplier, the same settings in another shape or channel,
  // a multiplier on either side of 1, a case repeated.
  struct Case {
    uint32_t channel;
    uint64_t a, b;
    float distance, multiplier;
  };
  const Case cases[] = {{1, 1, 1, 1.0f, 1.0f},  {0, 1, 1, 1.0f, 1.0f},  {0, 1, 1, 2.0f, 1.0f},
                        {0, 1, 1, 1.0f, 1.25f}, {2, 2, 1, 0.7f, 1.25f}, {2, 2, 1, 0.7f, 0.8f},
                        {1, 2, 2, 0.7f, 1.0f},  {0, 4, 4, 3.0f, 1.5f},  {2, 8, 8, 1.0f, 1.0f},
                        {1, 4, 2, 1.0f, 1.0f},  {1, 4, 2, 1.0f, 1.0f},  {0, 2, 2, 0.5f, 1.0f},
                        {1, 1, 1, 0.3f, 1.0f}};
  // Coefficients of about the size of the thresholds, so that moving them
  // moves some levels.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> coefficients(4096), weights(4096);
  for (size_t i = 0; i < 4096; ++i) {
    coefficients[i] = 2.0f * u(rng);
    weights[i] = 0.3f + 0.2f * std::fabs(u(rng));
  }
  const auto rate = [&](const Case& c) {
    return estimate_block_rate(coefficients.data(), 64 * c.a * c.b, weights, 0.9f, 0.145f, 1.1f, c.multiplier,
                               c.distance, c.channel, c.a, c.b);
  };
  // Each case alone on a thread of its own, then all of them one after the
  // other, forwards and backwards, on this one.
  std::vector<ChannelRate> alone(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) std::thread([&] { alone[i] = rate(cases[i]); }).join();
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t k = 0; k < std::size(cases); ++k) {
      const size_t i = pass == 0 ? k : std::size(cases) - 1 - k;
      SCOPED_TRACE(testing::Message() << "case " << i << " pass " << pass);
      const ChannelRate r = rate(cases[i]);
      EXPECT_EQ(r.squared_error, alone[i].squared_error);
      EXPECT_EQ(r.bits, alone[i].bits);
    }
  }
  // The distance and the multiplier each move some level of these blocks.
  const auto differ = [](const ChannelRate& x, const ChannelRate& y) {
    return x.squared_error != y.squared_error || x.bits != y.bits;
  };
  EXPECT_TRUE(differ(alone[1], alone[2]));
  EXPECT_TRUE(differ(alone[1], alone[3]));
  EXPECT_TRUE(differ(alone[4], alone[5]));
  EXPECT_TRUE(differ(alone[0], alone[12]));
}

struct SettingsFixture {
  std::unique_ptr<LossySettings> settings;
  explicit SettingsFixture(SpeedTier tier, float d, uint64_t threads = 1) {
    EncoderOptions o = encoder_options_default();
    o.speed_tier = tier;
    o.num_threads = threads;
    settings = build_lossy_settings(o, 256 * 256, d);
  }
};

Image3 random_image(uint64_t w, uint64_t h, uint32_t seed, float smooth) {
  Image3 img = image3_new(w, h);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // Smooth waves plus noise whose strength varies by region, so that every
  // shape has somewhere to win.
  const float fx = 0.02f + 0.1f * (seed % 5), fy = 0.03f + 0.07f * (seed % 3);
  for (size_t c = 0; c < 3; ++c) {
    const float scale = c == 1 ? 0.5f : 0.05f;
    for (uint64_t y = 0; y < h; ++y) {
      for (uint64_t x = 0; x < w; ++x) {
        const float busy = ((x / 40 + y / 24) % 3 == 0) ? 1.0f : smooth;
        img.plane(c).row_f32(y)[x] =
            scale * (0.5f + 0.3f * std::sin(fx * x) * std::cos(fy * y) + 0.2f * busy * u(rng));
      }
    }
  }
  return img;
}

TEST(CandidateCost, UnpricedCostOfA64x64AddsFourBits) {
  SettingsFixture f(SpeedTier::Fast, 1.0f);
  StrategyScratch scratch;
  const Image3 img = random_image(80, 72, 3, 0.1f);
  const CflFactors cfl{0.0f, 0.0f, 1.0f};
  const CandidateCost with = block_strategy_cost_with_overhead(*f.settings, scratch, 14, img, 8, 0, 0.5f, 1.0f, 4.0f,
                                                               1.0f, cfl);
  const float plain = block_strategy_cost(*f.settings, scratch, 14, img, 8, 0, 0.5f, 1.0f, 1.0f, cfl);
  EXPECT_NEAR(plain, with.cost, 1e-5 * with.cost);
  const CandidateCost zero_extra = block_strategy_cost_with_overhead(*f.settings, scratch, 14, img, 8, 0, 0.5f, 1.0f,
                                                                     0.0f, 1.0f, cfl);
  EXPECT_NEAR(with.cost - zero_extra.cost, 4.0f * STRATEGY_RATE_LAMBDA, 1e-4);
  // A coarser quantiser costs fewer bits.
  const CandidateCost coarse = block_strategy_cost_with_overhead(*f.settings, scratch, 14, img, 8, 0, 0.1f, 1.0f,
                                                                 4.0f, 1.0f, cfl);
  EXPECT_LT(coarse.bits, with.bits);
}

TEST(CandidateCost, OnlyTheLargeShapesTakeThePlainCost) {
  SettingsFixture f(SpeedTier::Fast, 1.0f);
  StrategyScratch scratch;
  const Image3 img = random_image(64, 64, 1, 0.1f);
  EXPECT_EQ(internal_error_of(
                [&] { block_strategy_cost(*f.settings, scratch, 3, img, 0, 0, 1.0f, 1.0f, 1.0f, CflFactors{}); }),
            "internal error: entered unreachable code");
}

// The luma half and its finish give the whole cost bit for bit, and the
// luma's bound never passes it: the layout pass drops a shape on the bound
// alone, so a bound above the cost would change a layout. Shapes at the
// image's edge (partly visible) and in its busy and smooth parts, a coarse
// and a fine quantiser, and a frame matrix level above 2.
TEST(CandidateCost, LumaHalfFinishesToTheSameCostAndBoundsIt) {
  const Image3 img = random_image(90, 70, 5, 0.05f);
  struct Case {
    uint8_t code;
    uint64_t x, y;
    float qac, qm_mult_x, extra_bits;
  };
  const Case cases[] = {{0, 0, 0, 1.0f, 1.0f, 4.0f},    {0, 80, 64, 0.2f, 1.25f, 4.0f},
                        {1, 40, 16, 0.6f, 1.0f, 4.0f},  {2, 48, 0, 2.5f, 1.0f, 0.0f},
                        {3, 80, 56, 0.8f, 1.5625f, 4.0f}, {3, 16, 24, 0.05f, 1.0f, 4.0f},
                        {4, 32, 32, 0.7f, 1.0f, 2.0f},  {17, 8, 8, 1.0f, 1.0f, 4.0f}};
  for (const float d : {1.0f, 2.5f}) {
    SettingsFixture f(SpeedTier::Fast, d);
    StrategyScratch scratch;
    for (const Case& c : cases) {
      const CflFactors cfl{0.1f, 0.0f, 0.9f};
      const CandidateCost whole = block_strategy_cost_with_overhead(*f.settings, scratch, c.code, img, c.x, c.y,
                                                                    c.qac, c.qm_mult_x, c.extra_bits, d, cfl);
      const LumaCostPart part =
          block_strategy_luma_part(*f.settings, scratch, c.code, img, c.x, c.y, c.qac, c.extra_bits, d);
      ASSERT_TRUE(part.valid);
      EXPECT_LE(part.bound, whole.cost) << int{c.code} << " at " << c.x << ", " << c.y;
      EXPECT_GT(part.bound, 0.0f);
      const CandidateCost finished = block_strategy_cost_after_luma(*f.settings, scratch, c.code, img, c.x, c.y, c.qac,
                                                                    c.qm_mult_x, c.extra_bits, d, cfl, part);
      EXPECT_EQ(finished.cost, whole.cost) << int{c.code} << " at " << c.x << ", " << c.y;
      EXPECT_EQ(finished.bits, whole.bits) << int{c.code} << " at " << c.x << ", " << c.y;
    }
  }
}

// ---------------------------------------------------------------------------
// Merged quantiser bytes

TEST(MergedQuant, WorkedValues) {
  struct Case {
    std::vector<uint8_t> bytes;  // row-major kx x ky
    uint64_t kx, ky;
    float d;
    uint8_t expected;
  };
  const float half_weight = 1.54138f + 0.5f / 0.56391f;  // w = 0.5
  const Case cases[] = {
      {{10, 40}, 2, 1, 1.0f, 40},
      {{10, 40}, 1, 2, 6.0f, 40},  // two blocks always take the largest
      {{10, 10, 10, 40}, 2, 2, 1.0f, 40},
      {{10, 10, 10, 40}, 2, 2, 1.54138f, 40},
      {{10, 10, 10, 40}, 2, 2, half_weight, 29},  // trunc(0.5 17.5 + 0.5 40 + 0.5)
      {{10, 10, 10, 40}, 2, 2, 5.0f, 18},         // the mean plus 0.5
      {{77}, 1, 1, 9.0f, 77},
  };
  for (const Case& c : cases) {
    QuantField f(c.kx + 1, c.ky + 1, 200);
    for (uint64_t y = 0; y < c.ky; ++y) {
      for (uint64_t x = 0; x < c.kx; ++x) f.at(x + 1, y + 1) = c.bytes[y * c.kx + x];
    }
    EXPECT_EQ(merged_block_quant(f, 1, 1, c.kx, c.ky, c.d), c.expected) << c.kx << "x" << c.ky << " d=" << c.d;
  }
}

// ---------------------------------------------------------------------------
// 32x32 merge pattern and shortlist

TEST(MergePattern, WorkedChoices) {
  struct Case {
    std::array<float, 4> q, s;
    std::array<float, 5> c, m;
    uint8_t expected;
  };
  const std::array<float, 4> ones = {1, 1, 1, 1};
  const Case cases[] = {
      {ones, ones, {INF, INF, INF, INF, INF}, {2, 2, 2, 2, 2}, 0x00},
      {ones, ones, {1, INF, INF, INF, INF}, {2, 1, 1, 1, 1}, 0x01},
      {ones, ones, {1, INF, INF, INF, INF}, {0.25f, 1, 1, 1, 1}, 0x00},  // A = 1 is not above C = 1
      // Both halves-pairs admissible with the same total 1: 0x06 comes first.
      {ones, ones, {INF, 0.5f, 0.5f, 0.5f, 0.5f}, {1, 1, 1, 1, 1}, 0x06},
      // One left half alone beats keeping everything.
      {ones, ones, {INF, 0.5f, INF, INF, INF}, {1, 1, 1, 1, 1}, 0x02},
      // A NaN cost never wins.
      {ones, ones, {std::nanf(""), INF, INF, INF, INF}, {2, 2, 2, 2, 2}, 0x00},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_merge_pattern32(c.q, c.s, c.c, c.m), c.expected);
}

TEST(MergePattern, Shortlist32KeepsTheThreeBestRatios) {
  AcStrategyMap map(8, 8);
  std::vector<ShortlistEntry> list;
  // References: 4, 2, 2, 2, 2. Ratios: 1.03 (qualifies), 0.5, 0.75, 1.0, 1.2 (does not).
  push_shortlist32(list, map, 0, 0, {4.12f, 1.0f, 1.5f, 2.0f, 2.4f}, {1, 1, 1, 1});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].code, 8);
  EXPECT_EQ(list[0].x, 0);
  EXPECT_EQ(list[1].code, 8);
  EXPECT_EQ(list[1].x, 2);
  EXPECT_EQ(list[2].code, 9);
  list.clear();
  push_shortlist32(list, map, 0, 0, {4.0f * 1.03f, INF, INF, INF, INF}, {1, 1, 1, 1});
  EXPECT_EQ(list.size(), 1u);
}

TEST(MergePattern, PowerOfTwoAndSpread) {
  for (float x : {-10.0f, -2.5f, -1.0f, -0.3f, 0.0f, 0.7f, 3.2f}) {
    EXPECT_NEAR(fast_pow2(x), std::exp2(x), 2e-4 * std::exp2(x)) << x;
  }
  EXPECT_EQ(fast_pow2(-200.0f), 0.0f);
  EXPECT_EQ(quant_spread_factor(0.9f, 1.4426950f, 4.0f, 4.0f), 0.9f);
  EXPECT_EQ(quant_spread_factor(0.9f, 1.4426950f, 0.0f, 4.0f), 0.9f);  // a zero byte leaves the base
  EXPECT_NEAR(quant_spread_factor(1.0f, 1.0f, 2.0f, 4.0f), 0.5f, 1e-4);
}

// ---------------------------------------------------------------------------
// Small-shape tiling programme

using ShapeCosts = std::array<std::array<float, 64>, 4>;

ShapeCosts uniform_costs(float c8, float c16x8, float c8x16, float c16) {
  ShapeCosts c;
  c[0].fill(c8);
  c[1].fill(c16x8);
  c[2].fill(c8x16);
  c[3].fill(c16);
  return c;
}

// Random costs in [0.5, 2) with the pair shapes and the 16x16 a little dearer
// than their blocks, so that some of each are admitted.
ShapeCosts random_costs(std::mt19937& rng) {
  std::uniform_real_distribution<float> u(0.5f, 2.0f);
  ShapeCosts c;
  for (auto& a : c) {
    for (float& v : a) v = u(rng);
  }
  for (float& v : c[1]) v *= 1.6f;
  for (float& v : c[2]) v *= 1.6f;
  for (float& v : c[3]) v *= 3.0f;
  return c;
}

TEST(TilingProgramme, WorkedRegions) {
  struct Case {
    const char* name;
    ShapeCosts costs;
    uint64_t blocked, w, h;
    float cost;
    std::vector<std::pair<uint32_t, uint8_t>> moves;  // last cell first
  };
  const Case cases[] = {
      {"all blocked", uniform_costs(1, 1, 1, 1), 0xF, 2, 2, 0.0f, {}},
      // The 16x16 is not strictly cheaper than four 8x8: never allowed.
      {"square ties", uniform_costs(1, 5, 5, 4), 0, 2, 2, 4.0f, {{3, 1}, {2, 1}, {1, 1}, {0, 1}}},
      {"square wins", uniform_costs(1, 5, 5, 3), 0, 2, 2, 3.0f, {{0, 4}}},
      // 1 + 1 is not greater than 2: the 16x8 never enters.
      {"pair ties", uniform_costs(1, 2, 9, 9), 0, 2, 1, 2.0f, {{1, 1}, {0, 1}}},
      {"pair wins", uniform_costs(1, 1.5f, 9, 9), 0, 2, 1, 1.5f, {{0, 2}}},
      // One column: only 8x8 and 8x16.
      {"one column", uniform_costs(1, 0.1f, 1.5f, 0.1f), 0, 1, 3, 2.5f, {{2, 1}, {0, 3}}},
      // A blocked middle cell splits a row of three.
      {"blocked cell", uniform_costs(1, 1.5f, 9, 9), 0x2, 3, 1, 2.0f, {{2, 1}, {0, 1}}},
      // Equal tilings: two 16x8 against two 8x16 (and, with a blocked
      // corner, a 16x8 and an 8x8 against an 8x16 and an 8x8). The
      // programme's order decides, and the layout follows it.
      {"pairs tie", uniform_costs(1, 1.5f, 1.5f, 9), 0, 2, 2, 3.0f, {{2, 2}, {0, 2}}},
      {"pairs tie, corner blocked", uniform_costs(1, 1.5f, 1.5f, 9), 0x8, 2, 2, 2.5f, {{2, 1}, {0, 2}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<uint32_t, uint8_t>> moves;
    EXPECT_EQ(profile_tiling_dp(c.costs, c.blocked, c.w, c.h, moves), c.cost) << c.name;
    EXPECT_EQ(moves, c.moves) << c.name;
  }
}

// The layout passes take the 8x8, 16x16 and 32-pixel costs the leaf-first
// pass measured instead of measuring them again, and keep the luma bounds that
// turned shapes away for the shifted run: the items of every run are those
// of a pass that measures everything itself.
TEST(LayoutPass, KnownCostsLeaveEveryRunAsMeasuringDoes) {
  const Image3 img = random_image(192, 160, 13, 0.1f);
  const CflMaps cfl = new_cfl_maps(3, 3);
  QuantField field(24, 20);
  for (size_t i = 0; i < field.data.size(); ++i) field.data[i] = static_cast<uint8_t>(6 + (i * 7 + i / 24) % 9);
  for (const float d : {1.0f, 2.0f}) {
    SCOPED_TRACE("d=" + std::to_string(d));
    SettingsFixture f(SpeedTier::Fast, d);
    LeafFirstParams p;
    p.settings = f.settings.get();
    p.image = &img;
    p.cfl = &cfl;
    p.distance = d;
    p.quant_scale = 0.05f;
    p.quant_field = &field;
    p.region_flag = true;
    p.record_shapes = true;
    p.weights = leaf_first_weights(*f.settings);
    // Both modes of the leaf-first pass: full at 1, fast at 2.
    const bool full = d <= 1.5f;
    SelectionBand leaf;
    AcStrategyMap map(24, 20);
    leaf_first_select(full, p, leaf, map, 0, 20);
    LayoutBand seeded, plain;
    leaf_first_block_costs(p, full, leaf, 0, 20, seeded.block_costs);
    leaf_first_square_costs(p, leaf, 0, 20, seeded.square_costs);
    leaf_first_region_shape_costs(p, leaf, 0, 20, seeded.large_costs);
    ASSERT_FALSE(seeded.block_costs.empty());
    ASSERT_FALSE(seeded.square_costs.empty());
    ASSERT_FALSE(seeded.large_costs.empty());
    EXPECT_GT(std::count_if(seeded.square_costs.begin(), seeded.square_costs.end(),
                            [](float c) { return std::isfinite(c); }),
              20);
    for (const auto& [dx, dy] : std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}, {4, 4}, {4, 0}}) {
      const bool shifted = dx != 0 || dy != 0;
      layout_dp_band(p, map, 0, 20, dx, dy, shifted, seeded);
      layout_dp_band(p, map, 0, 20, dx, dy, shifted, plain);
      ASSERT_EQ(seeded.items.size(), plain.items.size()) << dx << "," << dy;
      for (size_t k = 0; k < plain.items.size(); ++k) {
        EXPECT_EQ(seeded.items[k].x, plain.items[k].x);
        EXPECT_EQ(seeded.items[k].y, plain.items[k].y);
        EXPECT_EQ(seeded.items[k].code, plain.items[k].code);
      }
      // The seeded memo holds every cost the measuring pass found, the same.
      for (const auto& [key, c] : plain.memo) {
        const auto found = seeded.memo.find(key);
        ASSERT_NE(found, seeded.memo.end()) << key;
        EXPECT_EQ(found->second, c) << key;
      }
      for (const ApplyItem& item : plain.items) set_block_strategy(map, item.x, item.y, item.code);
      repair_strategy_map(map);
    }
  }
}

// The leaf-first pass run as 4-row strips on 1, 2 and 4 threads (and in
// order without a pool) leaves the map, the records and the result bit for
// bit of one walk over the whole band: in the full mode, in the fast mode
// whose per-block gains are summed over the band, and in the fast mode
// without pairs or past distance 5 where there are none.
TEST(LeafFirstStrips, SameAsTheWholeBandAtAnyThreadCount) {
  struct Case {
    uint64_t w, h;  // pixels
    float d;
    bool pairs;
  };
  const Case cases[] = {
      {64, 8, 2.0f, true},      // one strip
      {120, 72, 1.0f, true},    // 9 rows: a last strip of one row
      {120, 72, 2.0f, true},    {200, 136, 2.0f, true},  // 17 rows
      {96, 100, 3.0f, true},    // 13 rows, the last one cut
      {200, 136, 2.0f, false},  {96, 100, 6.0f, true},
  };
  const auto bits = [](float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
  };
  const auto same = [&](const SelectionBand& a, const SelectionBand& b) {
    ASSERT_EQ(a.entries.size(), b.entries.size());
    for (size_t k = 0; k < a.entries.size(); ++k) {
      const BlockEntry &x = a.entries[k], &y = b.entries[k];
      EXPECT_TRUE(bits(x.cost) == bits(y.cost) && bits(x.gain) == bits(y.gain) &&
                  bits(x.alt_cost_a) == bits(y.alt_cost_a) && bits(x.alt_cost_b) == bits(y.alt_cost_b) &&
                  x.code == y.code && x.alt_code_a == y.alt_code_a && x.alt_code_b == y.alt_code_b &&
                  x.replaced_code == y.replaced_code)
          << "entry " << k;
    }
    ASSERT_EQ(a.region_costs.size(), b.region_costs.size());
    for (size_t k = 0; k < a.region_costs.size(); ++k) {
      const RegionCostRecord &x = a.region_costs[k], &y = b.region_costs[k];
      EXPECT_TRUE(bits(x.cost) == bits(y.cost) && x.bx == y.bx && x.by == y.by) << "region " << k;
    }
    ASSERT_EQ(a.merges.size(), b.merges.size());
    for (size_t k = 0; k < a.merges.size(); ++k) {
      EXPECT_TRUE(a.merges[k].replaced == b.merges[k].replaced && a.merges[k].x == b.merges[k].x &&
                  a.merges[k].y == b.merges[k].y)
          << "merge " << k;
    }
    ASSERT_EQ(a.shortlist.size(), b.shortlist.size());
    for (size_t k = 0; k < a.shortlist.size(); ++k) {
      const ShortlistEntry &x = a.shortlist[k], &y = b.shortlist[k];
      EXPECT_TRUE(bits(x.ratio) == bits(y.ratio) && x.x == y.x && x.y == y.y && x.code == y.code) << "near miss " << k;
    }
    ASSERT_EQ(a.squares.size(), b.squares.size());
    for (size_t k = 0; k < a.squares.size(); ++k) {
      const SquareCostRecord &x = a.squares[k], &y = b.squares[k];
      EXPECT_TRUE(bits(x.qac) == bits(y.qac) && bits(x.cost) == bits(y.cost) && x.x == y.x && x.y == y.y)
          << "square " << k;
    }
    ASSERT_EQ(a.region_shapes.size(), b.region_shapes.size());
    for (size_t k = 0; k < a.region_shapes.size(); ++k) {
      const RegionShapeRecord &x = a.region_shapes[k], &y = b.region_shapes[k];
      EXPECT_TRUE(bits(x.qac) == bits(y.qac) && bits(x.cost) == bits(y.cost) && bits(x.fx) == bits(y.fx) &&
                  bits(x.fb) == bits(y.fb) && x.x == y.x && x.y == y.y && x.code == y.code)
          << "shape " << k;
    }
    ASSERT_EQ(a.scratch.fast_costs.size(), b.scratch.fast_costs.size());
    for (size_t k = 0; k < a.scratch.fast_costs.size(); ++k) {
      EXPECT_EQ(bits(a.scratch.fast_costs[k]), bits(b.scratch.fast_costs[k])) << "8x8 cost " << k;
    }
  };
  bool gains_seen = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " d=" + std::to_string(c.d) +
                 (c.pairs ? " pairs" : ""));
    const uint64_t bw = (c.w + 7) / 8, bh = (c.h + 7) / 8;
    Image3 img = random_image(c.w, c.h, static_cast<uint32_t>(c.w * 31 + c.h), 0.1f);
    // Hard edges and pixel patterns in some blocks, where the 8x8-class
    // shapes win and the fast mode's gains become non-zero.
    for (uint64_t y = 0; y < c.h; ++y) {
      for (uint64_t x = 0; x < c.w; ++x) {
        const uint64_t kind = (x / 8 * 5 + y / 8 * 3) % 7;
        float& v = img.plane(1).row_f32(y)[x];
        if (kind == 0) v += (x % 8 >= 3) ? 0.4f : 0.0f;
        if (kind == 1) v += ((x + y) % 2) ? 0.3f : 0.0f;
        if (kind == 2) v += (x % 8 == 4 || y % 8 == 2) ? 0.5f : 0.0f;
      }
    }
    const CflMaps cfl = new_cfl_maps((bw + 7) / 8, (bh + 7) / 8);
    QuantField field(bw, bh);
    for (size_t i = 0; i < field.data.size(); ++i) field.data[i] = static_cast<uint8_t>(4 + (i * 7 + i / bw) % 11);
    SettingsFixture f(SpeedTier::Fast, c.d);
    LeafFirstParams p;
    p.settings = f.settings.get();
    p.image = &img;
    p.cfl = &cfl;
    p.distance = c.d;
    p.quant_scale = 0.05f;
    p.quant_field = &field;
    p.pair_flag = c.pairs;
    p.region_flag = true;
    p.record_shapes = true;
    p.weights = leaf_first_weights(*f.settings);
    const bool full = c.d <= 1.5f;
    SelectionBand whole;
    AcStrategyMap whole_map(bw, bh);
    const float whole_result = leaf_first_select(full, p, whole, whole_map, 0, bh);
    gains_seen = gains_seen || whole_result > 0.0f;
    ASSERT_EQ(strategy_tiling_problem(whole_map), "");
    for (const uint64_t threads : {0, 1, 2, 4}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      ThreadPool pool = threads > 0 ? thread_pool_new(threads) : ThreadPool();
      std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
      const BandJobs jobs = threads > 0 ? BandJobs{&pool, threads, scratch.get()} : BandJobs{};
      SelectionBand band;
      AcStrategyMap map(bw, bh);
      const float result = leaf_first_in_strips(full, p, band, map, 0, bh, jobs);
      EXPECT_EQ(bits(result), bits(whole_result));
      EXPECT_EQ(map.data, whole_map.data);
      same(band, whole);
    }
  }
  // The fast mode's gains are not all zero somewhere, or the sum is untested.
  EXPECT_TRUE(gains_seen);
}

// The cheapest tiling by exhaustive search: cell by cell in raster order.
float brute_tiling(const ShapeCosts& c, uint64_t covered, uint64_t w, uint64_t h, uint64_t j) {
  const uint64_t n = w * h;
  while (j < n && ((covered >> j) & 1)) ++j;
  if (j == n) return 0.0f;
  const uint64_t x = j % w, y = j / w;
  const auto bit = [&](uint64_t k) { return uint64_t{1} << k; };
  float best = c[0][j] + brute_tiling(c, covered | bit(j), w, h, j + 1);
  if (x + 1 < w && !((covered >> (j + 1)) & 1)) {
    best = std::min(best, c[1][j] + brute_tiling(c, covered | bit(j) | bit(j + 1), w, h, j + 1));
  }
  if (y + 1 < h && !((covered >> (j + w)) & 1)) {
    best = std::min(best, c[2][j] + brute_tiling(c, covered | bit(j) | bit(j + w), w, h, j + 1));
    if (x + 1 < w && !((covered >> (j + 1)) & 1) && !((covered >> (j + w + 1)) & 1)) {
      best = std::min(best, c[3][j] + brute_tiling(c, covered | bit(j) | bit(j + 1) | bit(j + w) | bit(j + w + 1),
                                                   w, h, j + 1));
    }
  }
  return best;
}

// The moves tile exactly the free cells of the region, and their costs added
// cell by cell in raster order (the programme's own order of addition) give
// its cost to the bit.
void expect_tiling_of_cost(const ShapeCosts& c, uint64_t blocked, uint64_t w, uint64_t h,
                           const std::vector<std::pair<uint32_t, uint8_t>>& moves, float cost) {
  uint64_t covered = blocked;
  std::vector<std::pair<uint32_t, uint8_t>> ascending(moves.rbegin(), moves.rend());
  ASSERT_TRUE(std::is_sorted(ascending.begin(), ascending.end()));
  float sum = 0.0f;
  for (const auto& [cell, move] : ascending) {
    ASSERT_TRUE(move >= 1 && move <= 4);
    const uint64_t cw = (move == 2 || move == 4) ? 2 : 1, ch = (move == 3 || move == 4) ? 2 : 1;
    ASSERT_LE(cell % w + cw, w);
    ASSERT_LE(cell / w + ch, h);
    for (uint64_t y = 0; y < ch; ++y) {
      for (uint64_t x = 0; x < cw; ++x) {
        const uint64_t k = cell + y * w + x;
        ASSERT_EQ((covered >> k) & 1, 0u);
        covered |= uint64_t{1} << k;
      }
    }
    sum += c[move - 1][cell];
  }
  EXPECT_EQ(covered, w * h == 64 ? ~uint64_t{0} : (uint64_t{1} << (w * h)) - 1);
  EXPECT_EQ(sum, cost);
}

TEST(TilingProgramme, FindsTheExhaustiveOptimumAndATilingOfIt) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 300; ++trial) {
    const uint64_t w = 1 + rng() % 4, h = 1 + rng() % 4;
    const ShapeCosts c = random_costs(rng);
    const uint64_t blocked = (rng() % 3 == 0) ? (rng() & ((uint64_t{1} << (w * h)) - 1)) : 0;
    std::vector<std::pair<uint32_t, uint8_t>> moves;
    const float got = profile_tiling_dp(c, blocked, w, h, moves);
    const float want = brute_tiling(c, blocked, w, h, 0);
    ASSERT_NEAR(got, want, 1e-4f) << w << "x" << h << " trial " << trial;
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " trial " + std::to_string(trial));
    expect_tiling_of_cost(c, blocked, w, h, moves, got);
  }
}

// Regions up to the full 8 x 8 (the widest window, every state number in
// use): the walk back from the last cell still gives a tiling of the cost,
// and the same call again gives the same moves.
TEST(TilingProgramme, WideRegionsWalkBackToATilingOfTheirCost) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 60; ++trial) {
    const uint64_t w = trial % 2 == 0 ? 8 : 5 + rng() % 4, h = 5 + rng() % 4;
    const ShapeCosts c = random_costs(rng);
    const uint64_t all = w * h == 64 ? ~uint64_t{0} : (uint64_t{1} << (w * h)) - 1;
    const uint64_t blocked = (rng() % 3 == 0) ? (rng() & rng() & all) : 0;
    std::vector<std::pair<uint32_t, uint8_t>> moves, again;
    const float got = profile_tiling_dp(c, blocked, w, h, moves);
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " trial " + std::to_string(trial));
    ASSERT_TRUE(std::isfinite(got));
    expect_tiling_of_cost(c, blocked, w, h, moves, got);
    EXPECT_EQ(profile_tiling_dp(c, blocked, w, h, again), got);
    EXPECT_EQ(again, moves);
  }
}

// The programme as first written: each state's every arrival in a cell's
// step records the previous state beside the move. The programme now records
// the move alone and works the previous state out on the walk back; with the
// same arrivals in the same order it must pick the same tiling, ties and all.
float tiling_with_stored_predecessors(const ShapeCosts& c, uint64_t blocked, uint64_t w, uint64_t h,
                                      std::vector<std::pair<uint32_t, uint8_t>>& moves) {
  moves.clear();
  const uint64_t n = w * h;
  const uint32_t window = static_cast<uint32_t>(w + 2), states = 1u << window;
  const auto blocked_bit = [&](uint64_t cell) -> uint32_t {
    return cell < n ? static_cast<uint32_t>((blocked >> cell) & 1) : 0u;
  };
  std::vector<float> cost(states), next_cost(states);
  std::vector<uint8_t> seen(states), next_seen(states);
  std::vector<uint32_t> active, next_active;
  std::vector<uint32_t> back(n * states);
  uint32_t start = 0;
  for (uint32_t i = 0; i < window; ++i) start |= blocked_bit(i) << i;
  active.push_back(start);
  cost[start] = 0.0f;
  for (uint64_t j = 0; j < n; ++j) {
    const uint64_t x = j % w, y = j / w;
    const float* c8 = c[0].data();
    const bool a16x8 = x + 1 < w && c8[j] + c8[j + 1] > c[1][j];
    const bool a8x16 = y + 1 < h && c[2][j] < c8[j] + c8[j + w];
    bool a16 = false;
    if (x + 1 < w && y + 1 < h) {
      const float m = std::fmin(std::fmin(c8[j] + c8[j + 1] + c8[j + w] + c8[j + w + 1], c[1][j] + c[1][j + w]),
                                c[2][j] + c[2][j + 1]);
      a16 = c[3][j] < m;
    }
    const uint32_t nb = blocked_bit(j + window) << (w + 1);
    std::fill(next_seen.begin(), next_seen.end(), 0);
    next_active.clear();
    const auto reach = [&](uint32_t s2, float v, uint32_t from) {
      if (!next_seen[s2]) {
        next_seen[s2] = 1;
        next_cost[s2] = v;
        next_active.push_back(s2);
        back[j * states + s2] = from;
      } else if (v < next_cost[s2]) {
        next_cost[s2] = v;
        back[j * states + s2] = from;
      }
    };
    for (const uint32_t s : active) {
      const float b = cost[s];
      const uint32_t shifted = (s >> 1) | nb;
      if (s & 1) {
        reach(shifted, b, s << 3);
        continue;
      }
      reach(shifted, b + c8[j], s << 3 | 1);
      if (a16x8 && !((s >> 1) & 1)) reach(shifted | 1, b + c[1][j], s << 3 | 2);
      if (!((s >> w) & 1)) {
        if (a8x16) reach(((s | (1u << w)) >> 1) | nb, b + c[2][j], s << 3 | 3);
        if (a16 && !((s >> 1) & 1) && !((s >> (w + 1)) & 1)) {
          reach(((s | (3u << w)) >> 1) | nb | 1, b + c[3][j], s << 3 | 4);
        }
      }
    }
    std::swap(cost, next_cost);
    std::swap(seen, next_seen);
    std::swap(active, next_active);
  }
  if (!seen[0] || !std::isfinite(cost[0])) return std::numeric_limits<float>::infinity();
  uint32_t s = 0;
  for (uint64_t j = n; j-- > 0;) {
    const uint32_t e = back[j * states + s];
    if ((e & 7) != 0) moves.emplace_back(static_cast<uint32_t>(j), static_cast<uint8_t>(e & 7));
    s = e >> 3;
  }
  return cost[0];
}

// Every size up to 8 x 8, blocked cells or none, costs drawn from a few
// small values (many equal sums, so the order of arrivals decides) or from a
// range: the same cost and the same moves as the stored-predecessor form.
TEST(TilingProgramme, WalkBackMatchesStoredPredecessors) {
  std::mt19937 rng(29);
  for (int trial = 0; trial < 256; ++trial) {
    const uint64_t w = 1 + trial % 8, h = 1 + (trial / 8) % 8;
    ShapeCosts c = random_costs(rng);
    if (trial % 2 == 0) {
      for (size_t k = 0; k < 4; ++k) {
        for (float& v : c[k]) v = static_cast<float>((1 + rng() % 3) << k);
      }
    }
    const uint64_t all = w * h == 64 ? ~uint64_t{0} : (uint64_t{1} << (w * h)) - 1;
    const uint64_t blocked = (trial / 64) % 2 == 1 ? (rng() & rng() & all) : 0;
    std::vector<std::pair<uint32_t, uint8_t>> got, want;
    const float got_cost = profile_tiling_dp(c, blocked, w, h, got);
    const float want_cost = tiling_with_stored_predecessors(c, blocked, w, h, want);
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " trial " + std::to_string(trial));
    EXPECT_EQ(got_cost, want_cost);
    EXPECT_EQ(got, want);
  }
}

// The programme's working arrays live with each thread and are not cleared
// between calls: a thread's first region (fresh arrays), the same regions
// after others of every size and of large shapes have left their moves
// behind, and the regions spread over a pool all give the cost and the moves
// of the stored-predecessor form, which keeps nothing between calls.
TEST(TilingProgramme, SameTilingOnFreshAndReusedWorkingArrays) {
  struct Region {
    ShapeCosts costs;
    uint64_t blocked, w, h;
  };
  std::mt19937 rng(41);
  std::vector<Region> regions;
  const std::pair<uint64_t, uint64_t> sizes[] = {{8, 8}, {8, 8}, {7, 5}, {1, 8}, {8, 1}, {3, 3}, {2, 6}, {6, 8}};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const auto [w, h] = sizes[i];
    const uint64_t all = w * h == 64 ? ~uint64_t{0} : (uint64_t{1} << (w * h)) - 1;
    regions.push_back({random_costs(rng), i % 3 == 1 ? (rng() & rng() & all) : 0, w, h});
  }
  // Large shapes everywhere, so that a reused thread's arrays hold moves
  // other than 0 and 1 wherever the regions above reach.
  std::vector<Region> leave_behind;
  for (const auto& [w, h] : sizes) {
    ShapeCosts c = random_costs(rng);
    for (float& v : c[3]) v *= 0.2f;
    for (float& v : c[1]) v *= 0.5f;
    leave_behind.push_back({c, 0, w, h});
  }
  using Moves = std::vector<std::pair<uint32_t, uint8_t>>;
  struct Result {
    float cost = 0.0f;
    Moves moves;
  };
  const auto run = [](const Region& r) {
    Result out;
    out.cost = profile_tiling_dp(r.costs, r.blocked, r.w, r.h, out.moves);
    return out;
  };
  const size_t n = regions.size();
  std::vector<Result> want(n), fresh(n), reused(n), pooled(n);
  for (size_t i = 0; i < n; ++i) {
    want[i].cost = tiling_with_stored_predecessors(regions[i].costs, regions[i].blocked, regions[i].w,
                                                   regions[i].h, want[i].moves);
    std::thread([&, i] { fresh[i] = run(regions[i]); }).join();
  }
  std::thread([&] {
    for (const Region& r : leave_behind) (void)run(r);
    for (size_t i = n; i-- > 0;) {
      (void)run(leave_behind[(i + 3) % n]);
      reused[i] = run(regions[i]);
    }
  }).join();
  ThreadPool pool = thread_pool_new(3);
  auto scratch = make_worker_scratch();
  parallel_for(pool, 3, *scratch, 4 * n, 3, [&](size_t t, WorkerScratch&) {
    if (t % 4 != 3) {
      (void)run(leave_behind[t % n]);
      return;
    }
    pooled[t / 4] = run(regions[t / 4]);
  });
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(std::to_string(regions[i].w) + "x" + std::to_string(regions[i].h) + " region " + std::to_string(i));
    ASSERT_TRUE(std::isfinite(want[i].cost));
    for (const Result* got : {&fresh[i], &reused[i], &pooled[i]}) {
      EXPECT_EQ(got->cost, want[i].cost);
      EXPECT_EQ(got->moves, want[i].moves);
    }
  }
}

// The share bound the layout pass tests before running the programme on a
// region again never passes the programme's cost, even at its margin, and is
// tight where only 8x8 blocks are admitted.
TEST(TilingProgramme, ShareBoundStaysBelowTheProgramme) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 400; ++trial) {
    const uint64_t w = 1 + rng() % 8, h = 1 + rng() % 8;
    const ShapeCosts c = random_costs(rng);
    const uint64_t all = w * h == 64 ? ~uint64_t{0} : (uint64_t{1} << (w * h)) - 1;
    const uint64_t blocked = (rng() % 3 == 0) ? (rng() & all) : 0;
    std::vector<std::pair<uint32_t, uint8_t>> moves;
    const float got = profile_tiling_dp(c, blocked, w, h, moves);
    const double bound = profile_tiling_lower_bound(c, blocked, w, h);
    ASSERT_TRUE(std::isfinite(bound));
    EXPECT_LE(bound * (1.0 - 0x1p-12), static_cast<double>(got)) << w << "x" << h << " trial " << trial;
    EXPECT_LE(bound, static_cast<double>(got) * (1.0 + 1e-6)) << w << "x" << h << " trial " << trial;
  }
  struct Case {
    const char* name;
    ShapeCosts costs;
    uint64_t blocked, w, h;
    double bound;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      // No shape beats its blocks: the bound is the programme's cost.
      {"blocks only", uniform_costs(1, 5, 5, 9), 0x2, 3, 2, 5.0},
      // An admitted 16x16 lends each of its cells a quarter.
      {"square share", uniform_costs(1, 5, 5, 2), 0, 2, 2, 2.0},
      {"negative cost", uniform_costs(-1, 5, 5, 9), 0, 2, 2, -INFINITY},
      {"NaN cost", uniform_costs(nan, 5, 5, 9), 0, 2, 2, -INFINITY},
  };
  for (const Case& k : cases) EXPECT_EQ(profile_tiling_lower_bound(k.costs, k.blocked, k.w, k.h), k.bound) << k.name;
}

// ---------------------------------------------------------------------------
// Rate prices

TEST(RatePrices, TokensOfWorkedValues) {
  struct Case {
    uint32_t u, token, extra;
  };
  const Case cases[] = {{0, 0, 0}, {15, 15, 0}, {16, 16, 2}, {20, 17, 2}, {600, 36, 7}};
  for (const Case& c : cases) {
    uint32_t extra = 99;
    EXPECT_EQ(price_token(c.u, extra), c.token) << c.u;
    EXPECT_EQ(extra, c.extra) << c.u;
  }
  EXPECT_EQ(pack_signed_level(-1), 1u);
  EXPECT_EQ(pack_signed_level(300), 600u);
}

TEST(RatePrices, ShapeFactors) {
  EXPECT_FLOAT_EQ(rate_price_factor(14, 3.6f), 0.88f + (0.74f - 0.88f) * (1.1f / 2.25f));
  EXPECT_FLOAT_EQ(rate_price_factor(4, 1.0f), 1.0f);
  EXPECT_FLOAT_EQ(rate_price_factor(3, 2.0f), 0.985f);
  EXPECT_FLOAT_EQ(rate_price_factor(9, 9.0f), 0.83f);
  EXPECT_FLOAT_EQ(rate_price_factor(0, 3.0f), 1.0f);
}

// An entry whose every context maps to one row of prices.
RatePriceEntry one_row_entry(float symbol0, float others, float empty) {
  RatePriceEntry e;
  e.prices.assign(64, others);
  e.prices[0] = symbol0;
  e.context_map.assign(RATE_PRICE_CONTEXTS, 0);
  for (auto& c : e.zero_block_cost) c = {empty, empty};
  return e;
}

TEST(RatePrices, RateFloorWorkedTables) {
  // Empty blocks that cost nothing: nothing can undercut them.
  for (const auto& f : rate_floor_table(one_row_entry(0.5f, 1.0f, 0.0f), 3)) EXPECT_EQ(f, (std::array<float, 2>{0, 0}));
  // No coefficient priced: the empty block is the floor.
  const float inf = std::numeric_limits<float>::infinity();
  for (const auto& f : rate_floor_table(one_row_entry(0.5f, inf, 7.0f), 0)) EXPECT_EQ(f, (std::array<float, 2>{7, 7}));
  // One non-zero (count token 1 at 1 bit, the coefficient at 1 bit) below
  // an empty block of 50 bits: 2 bits, kept one step low.
  const float two = std::nextafter(static_cast<float>(2.0 * (1.0 - 65.0 * 0x1p-23)), -inf);
  for (const auto& f : rate_floor_table(one_row_entry(0.5f, 1.0f, 50.0f), 0)) EXPECT_EQ(f, (std::array<float, 2>{two, two}));
  // A price of exactly 0 enters as the smallest negative value.
  const float zero = std::nextafter(0.0f, -inf);
  for (const auto& f : rate_floor_table(one_row_entry(0.0f, 0.0f, 5.0f), 0)) EXPECT_EQ(f, (std::array<float, 2>{zero, zero}));
  // Two rows: the cheapest coefficient (1 bit) lies in a row only the last
  // coefficient context of each channel and block bit reads; the count
  // token stays in the first row (5 bits): 1 + 5 bits, kept one step low.
  RatePriceEntry two_rows = one_row_entry(0.5f, 5.0f, 50.0f);
  two_rows.prices.resize(128, 1.0f);
  two_rows.prices[64] = 0.1f;  // symbol 0 never prices a non-zero coefficient
  for (uint32_t g = 0; g < 6; ++g) two_rows.context_map[(g + 1) * AC_CONTEXTS_PER_BLOCK_CONTEXT - 1] = 1;
  const float six = std::nextafter(static_cast<float>(6.0 * (1.0 - 65.0 * 0x1p-23)), -inf);
  for (const auto& f : rate_floor_table(two_rows, 0)) EXPECT_EQ(f, (std::array<float, 2>{six, six}));
}

// Every block's priced bits stay at or above its shape's floor, whatever
// the prices and the levels.
TEST(RatePrices, RateFloorBoundsEveryPricedBlock) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> price(0.2f, 9.0f);
  std::uniform_int_distribution<int> level(-40, 40), pick(0, 99);
  for (const uint8_t code : {0, 1, 3, 4}) {
    const uint64_t a = strategy_covered_x(code) * strategy_covered_y(code) == 2 ? 2 : strategy_covered_x(code);
    const uint64_t b = strategy_covered_x(code) * strategy_covered_y(code) / a;
    RatePriceEntry e;
    e.prices.resize(4 * 64);
    for (float& v : e.prices) v = price(rng);
    e.context_map.resize(RATE_PRICE_CONTEXTS);
    for (uint16_t& c : e.context_map) c = static_cast<uint16_t>(pick(rng) % 4);
    const uint64_t n = 64 * a * b;
    std::vector<int32_t> zeros(n, 0);
    for (uint32_t c = 0; c < 3; ++c) {
      for (uint32_t bit = 0; bit < 2; ++bit) e.zero_block_cost[c][bit] = coefficient_token_cost(e, code, c, zeros.data(), n, a, b, bit);
    }
    const auto floor = rate_floor_table(e, code);
    for (int trial = 0; trial < 40; ++trial) {
      std::vector<int32_t> levels(n, 0);
      const int density = trial % 10 * 10;
      for (int32_t& v : levels) v = pick(rng) < density ? level(rng) : 0;
      for (uint32_t c = 0; c < 3; ++c) {
        for (uint32_t bit = 0; bit < 2; ++bit) {
          EXPECT_LE(floor[c][bit], coefficient_token_cost(e, code, c, levels.data(), n, a, b, bit))
              << int(code) << " " << trial;
        }
      }
    }
  }
}

// The bits of a block's tokens as the stream codes them: the count token's
// extra bits (its context is free), then each coefficient token's extra bits
// and price added together, in the stream's order.
template <typename PriceOf>
float stream_token_bits(const std::vector<Token>& tokens, const PriceOf& price_of) {
  uint32_t extra = 0;
  price_token(tokens[0].value, extra);
  float bits = static_cast<float>(extra);
  for (size_t i = 1; i < tokens.size(); ++i) {
    const uint32_t token = price_token(tokens[i].value, extra);
    bits += static_cast<float>(extra) + price_of(tokens[i].context, std::min<uint32_t>(token, 63));
  }
  return bits;
}

// The priced walk reads every coefficient under the context the stream's
// token rule gives it, and sums its bits token by token in the stream's
// order: with the count contexts free and each coefficient context and token
// priced apart, its bits are the sum over the rule's tokens, the extra bits
// and the price of each added together first. Small integer prices make
// every sum exact (the contexts alone are checked); fractional ones round
// at every step, so that only that order gives the same float.
TEST(RatePrices, CoefficientContextsFollowTheTokenRule) {
  for (const bool fractional : {false, true}) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> level(-40, 40), pick(0, 99);
    RatePriceEntry e;
    e.context_map.resize(RATE_PRICE_CONTEXTS);
    e.prices.assign(size_t{RATE_PRICE_CONTEXTS} * 64, 0.0f);
    const auto price_of = [&](uint32_t ctx, uint32_t token) {
      if (ctx % AC_CONTEXTS_PER_BLOCK_CONTEXT < AC_COUNT_CONTEXTS) return 0.0f;
      const float v = static_cast<float>((ctx * 31 + token * 7) % 97 + 1);
      return fractional ? v * 0.0371f + 1.0f / static_cast<float>(token + 3) : v;
    };
    for (uint32_t ctx = 0; ctx < RATE_PRICE_CONTEXTS; ++ctx) {
      e.context_map[ctx] = static_cast<uint16_t>(ctx);
      for (uint32_t t = 0; t < 64; ++t) e.prices[size_t{ctx} * 64 + t] = price_of(ctx, t);
    }
    for (uint8_t code = 0; code < 24; ++code) {
      const uint64_t a = std::max(strategy_covered_x(code), strategy_covered_y(code));
      const uint64_t b = std::min(strategy_covered_x(code), strategy_covered_y(code));
      const uint64_t n = 64 * a * b;
      for (int trial = 0; trial < 6; ++trial) {
        SCOPED_TRACE(testing::Message() << "code " << int(code) << " trial " << trial << " fractional " << fractional);
        std::vector<int32_t> levels(n, 0);
        const int density = trial * 18;  // 0 (no nonzero) to 90 percent
        for (uint64_t i = 0; i < n; ++i) {
          const bool corner = i / (8 * a) < b && i % (8 * a) < a;
          if (!corner && pick(rng) < density) levels[i] = level(rng);
        }
        // The lowest-frequency corner is no AC token: values left in it
        // change nothing.
        if (trial % 2 == 1) {
          for (uint64_t r = 0; r < b; ++r) {
            for (uint64_t col = 0; col < a; ++col) levels[r * 8 * a + col] = static_cast<int32_t>(r + col) - 3;
          }
        }
        for (uint32_t c = 0; c < 3; ++c) {
          for (uint32_t bit = 0; bit < 2; ++bit) {
            BlockTokenContext ctx;
            ctx.order = natural_order_for_strategy(code);
            ctx.coeff_context_base = AC_CONTEXTS_PER_BLOCK_CONTEXT * (bit + 2 * c) + AC_COUNT_CONTEXTS;
            ctx.llf_count = static_cast<uint32_t>(a * b);
            uint32_t nonzero = 0;
            for (size_t i = ctx.llf_count; i < ctx.order.size(); ++i) nonzero += levels[ctx.order[i]] != 0 ? 1 : 0;
            std::vector<Token> tokens;
            append_block_ac_tokens(levels, ctx, nonzero, tokens);
            EXPECT_EQ(coefficient_token_cost(e, code, c, levels.data(), n, a, b, bit),
                      stream_token_bits(tokens, price_of));
          }
        }
      }
    }
  }
}

// The walk's edge blocks, for every shape: a nonzero at the first or the
// last scan index only, both ends, every coefficient nonzero (the last
// nonzero and the last index met together) or all but the last, with large
// values (extra bits, tokens past the last price). Each prices as the sum of
// the stream's tokens in order, under fractional prices that round at every
// step.
TEST(RatePrices, CoefficientWalkEdgeBlocksFollowTheTokenRule) {
  RatePriceEntry e;
  e.context_map.resize(RATE_PRICE_CONTEXTS);
  e.prices.assign(size_t{RATE_PRICE_CONTEXTS} * 64, 0.0f);
  const auto price_of = [](uint32_t ctx, uint32_t token) {
    if (ctx % AC_CONTEXTS_PER_BLOCK_CONTEXT < AC_COUNT_CONTEXTS) return 0.0f;
    return static_cast<float>((ctx * 37 + token * 11) % 89 + 1) * 0.0413f + 1.0f / static_cast<float>(token + 5);
  };
  for (uint32_t ctx = 0; ctx < RATE_PRICE_CONTEXTS; ++ctx) {
    e.context_map[ctx] = static_cast<uint16_t>(ctx);
    for (uint32_t t = 0; t < 64; ++t) e.prices[size_t{ctx} * 64 + t] = price_of(ctx, t);
  }
  struct Case {
    const char* name;
    bool first, middle, last;  // nonzero at the first AC index, between, at the last
  };
  const Case cases[] = {{"first only", true, false, false},
                        {"last only", false, false, true},
                        {"both ends", true, false, true},
                        {"all", true, true, true},
                        {"all but the last", true, true, false}};
  for (uint8_t code = 0; code < 24; ++code) {
    const uint64_t a = std::max(strategy_covered_x(code), strategy_covered_y(code));
    const uint64_t b = std::min(strategy_covered_x(code), strategy_covered_y(code));
    const uint64_t n = 64 * a * b;
    BlockTokenContext ctx;
    ctx.order = natural_order_for_strategy(code);
    ctx.llf_count = static_cast<uint32_t>(a * b);
    for (const Case& k : cases) {
      SCOPED_TRACE(testing::Message() << "code " << int(code) << " " << k.name);
      std::vector<int32_t> levels(n, 0);
      uint32_t nonzero = 0;
      for (uint64_t i = ctx.llf_count; i < n; ++i) {
        const bool on = i == ctx.llf_count ? k.first : i + 1 == n ? k.last : k.middle;
        if (!on) continue;
        levels[ctx.order[i]] = (i % 3 == 0 ? -1 : 1) * static_cast<int32_t>(i % 7 == 0 ? 40000 + i : 1 + i % 20);
        ++nonzero;
      }
      for (uint32_t c = 0; c < 3; ++c) {
        for (uint32_t bit = 0; bit < 2; ++bit) {
          ctx.coeff_context_base = AC_CONTEXTS_PER_BLOCK_CONTEXT * (bit + 2 * c) + AC_COUNT_CONTEXTS;
          std::vector<Token> tokens;
          append_block_ac_tokens(levels, ctx, nonzero, tokens);
          EXPECT_EQ(coefficient_token_cost(e, code, c, levels.data(), n, a, b, bit),
                    stream_token_bits(tokens, price_of));
        }
      }
    }
  }
}

// Prices of a group of dense rows: the empty ones (all zero) handed over as
// null, and given the prices the group has for them.
void dense_group_prices(float* rows, size_t count) {
  std::vector<float*> given(count);
  for (size_t r = 0; r < count; ++r) {
    const bool empty = std::all_of(rows + r * 64, rows + r * 64 + 64, [](float v) { return v == 0.0f; });
    given[r] = empty ? nullptr : rows + r * 64;
  }
  std::array<float, 64> empty_prices{};
  histogram_group_prices(given.data(), count, empty_prices.data());
  for (size_t r = 0; r < count; ++r) {
    if (given[r] == nullptr) std::copy(empty_prices.begin(), empty_prices.end(), rows + r * 64);
  }
}

TEST(RatePrices, EmptyGroupsPriceEveryTokenAlike) {
  std::vector<float> rows(3 * 64, 0.0f);
  dense_group_prices(rows.data(), 3);
  for (float v : rows) EXPECT_NEAR(v, 6.0f, 1e-3);  // log2(64 / 1)
  // A row with counts: frequent tokens are cheaper.
  std::vector<float> one(64, 0.0f);
  one[0] = 100.0f;
  one[1] = 10.0f;
  dense_group_prices(one.data(), 1);
  EXPECT_LT(one[0], one[1]);
  EXPECT_LT(one[1], one[2]);
  // Empty rows among counted ones, first, between and last: each is priced
  // by the whole group's totals, 0.5 + the counts of every row, scaled to 64.
  std::vector<float> mixed(5 * 64, 0.0f);
  mixed[1 * 64 + 0] = 31.5f;  // token 0: 32 in all
  mixed[3 * 64 + 5] = 63.5f;  // token 5: 64 in all
  dense_group_prices(mixed.data(), 5);
  // Total 32 + 64 + 62 x 0.5 = 127: g[t] = 64 x {32, 64, 0.5} / 127.
  for (const size_t r : {size_t{0}, size_t{2}, size_t{4}}) {
    SCOPED_TRACE(r);
    EXPECT_NEAR(mixed[r * 64 + 0], std::log2(127.0f / 32.0f), 1e-3);
    EXPECT_NEAR(mixed[r * 64 + 5], std::log2(127.0f / 64.0f), 1e-3);
    EXPECT_NEAR(mixed[r * 64 + 9], std::log2(127.0f / 0.5f), 1e-3);
  }
  // A counted row keeps its own prices: (31.5 + 64) / (31.5 + g[0]).
  EXPECT_NEAR(mixed[1 * 64 + 0], std::log2(95.5f / (31.5f + 64.0f * 32.0f / 127.0f)), 1e-3);
}

// A flat group: every sampled block of every shape is empty, so the only
// tokens are the empty blocks' counts, m = 256 / k of them per channel (k
// blocks a shape, 16 x 16 blocks sampled on the grid), all at block bit 0.
// Each channel's count context then holds m at token 0, every other context
// is empty: one price row per empty group and the three counted rows.
TEST(RatePrices, LearnedOnlyWhereTokensFell) {
  SettingsFixture f(SpeedTier::Fast, 2.5f);
  const Image3 img = image3_new(128, 128);
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  const QuantField field(16, 16, 7);
  const CflMaps cfl = new_cfl_maps(16, 16);
  const std::shared_ptr<const RatePrices> prices =
      build_rate_prices(*f.settings, *scratch, img, 0, 0, field, cfl, nullptr, 0.05f, 1.0f, 2.5f, 1);
  constexpr size_t PER_BLOCK = RATE_PRICE_CONTEXTS / 6, COUNTS = 37;
  for (const uint8_t code : {uint8_t{0}, uint8_t{1}, uint8_t{3}, uint8_t{4}}) {
    SCOPED_TRACE(int{code});
    ASSERT_TRUE(prices->entries[code].has_value());
    const RatePriceEntry& e = *prices->entries[code];
    ASSERT_EQ(e.context_map.size(), RATE_PRICE_CONTEXTS);
    EXPECT_EQ(e.prices.size(), 15u * 64);
    const float m = 256.0f / float(strategy_covered_x(code) * strategy_covered_y(code));
    // The count group's totals: 0.5 + m at token 0, 0.5 elsewhere, scaled to 64.
    const float total = 31.5f + (0.5f + m);
    const auto g = [&](size_t t) { return 64.0f * (t == 0 ? 0.5f + m : 0.5f) / total; };
    const auto price = [&](size_t ctx, size_t t) { return e.prices[size_t{e.context_map[ctx]} * 64 + t]; };
    for (size_t c = 0; c < 3; ++c) {
      const size_t counted = PER_BLOCK * 2 * c;
      for (const size_t t : {size_t{0}, size_t{1}, size_t{40}, size_t{63}}) {
        SCOPED_TRACE(t);
        EXPECT_NEAR(price(counted, t), std::log2((m + 64.0f) / ((t == 0 ? m : 0.0f) + g(t))), 1e-3);
        // The count group's empty contexts share the group's totals.
        for (const size_t other : {counted + 1, counted + COUNTS - 1}) {
          EXPECT_EQ(e.context_map[other], e.context_map[counted + 1]);
          EXPECT_NEAR(price(other, t), std::log2(64.0f / g(t)), 1e-3);
        }
        // Groups no token reached: every token at log2(64).
        for (const size_t other : {counted + COUNTS, counted + PER_BLOCK - 1, counted + PER_BLOCK,
                                   counted + PER_BLOCK + COUNTS + 5}) {
          EXPECT_NEAR(price(other, t), 6.0f, 1e-3);
        }
      }
      EXPECT_NE(e.context_map[counted], e.context_map[counted + 1]);
      EXPECT_NE(e.context_map[counted + COUNTS], e.context_map[counted + 1]);
    }
  }
}

TEST(RatePrices, BuiltFromATrialMapOfAGroup) {
  SettingsFixture f(SpeedTier::Fast, 2.5f);
  const Image3 img = random_image(256, 256, 9, 0.2f);
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  QuantField field(32, 32, 7);
  const CflMaps cfl = new_cfl_maps(32, 32);
  AcStrategyMap trial(32, 32);
  // Three 16x16 in the trial: too few to sample, the grid is used.
  set_block_strategy(trial, 0, 0, 3);
  set_block_strategy(trial, 2, 0, 3);
  set_block_strategy(trial, 4, 0, 3);
  const std::shared_ptr<const RatePrices> prices =
      build_rate_prices(*f.settings, *scratch, img, 0, 0, field, cfl, &trial, 0.05f, 1.0f, 2.5f, 1);
  EXPECT_EQ(prices->quant_threshold, 7u);
  EXPECT_FLOAT_EQ(prices->inverse_quant_scale, 1.0f / 0.05f);
  // At 2.5 and the default speed: the small shapes and the 64-pixel ones stay unpriced.
  for (uint8_t code : {0, 1, 2, 3, 8, 9, 4, 22, 23, 17, 18}) EXPECT_TRUE(prices->entries[code].has_value()) << int(code);
  for (uint8_t code : {5, 6, 7, 10, 11, 12, 13, 14, 15, 16}) EXPECT_FALSE(prices->entries[code].has_value()) << int(code);
  // An unpriced shape is no valid price; an all-zero 8x8 costs its zero-block bits.
  std::vector<float> coeffs(3 * 4096, 0.0f);
  EXPECT_FALSE(rate_price_cost(*prices, *f.settings, 5, coeffs.data(), 1, 1, 0.35f, 1.0f, 2.5f).valid);
  const PricedCost zero = rate_price_cost(*prices, *f.settings, 0, coeffs.data(), 1, 1, 0.35f, 1.0f, 2.5f);
  ASSERT_TRUE(zero.valid);
  const auto& z = prices->entries[0]->zero_block_cost;
  EXPECT_FLOAT_EQ(zero.bits, (((0.0f + z[0][0]) + z[1][0]) + z[2][0]) * prices->bit_ratio);
  EXPECT_EQ(zero.distortion, 0.0f);
}

// The shapes are priced side by side, taken in an order of their own: a
// pool gives the prices of one thread, and every entry is the one its shape
// learned (its floor and empty-block bits are those of its own shape).
TEST(RatePrices, SameOnAPoolAndEachEntryItsShapes) {
  const Image3 img = random_image(128, 128, 21, 0.1f);
  QuantField field(16, 16, 7);
  for (size_t i = 0; i < field.data.size(); ++i) field.data[i] = static_cast<uint8_t>(4 + i % 9);
  const CflMaps cfl = new_cfl_maps(16, 16);
  std::vector<std::shared_ptr<const RatePrices>> built;
  for (const uint64_t threads : {1u, 4u}) {
    SettingsFixture f(SpeedTier::Slow, 1.0f, threads);
    ThreadPool pool = thread_pool_new(threads);
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    built.push_back(build_rate_prices(*f.settings, *scratch, img, 0, 0, field, cfl, nullptr, 0.05f, 1.0f, 1.0f,
                                      threads, nullptr, &pool));
  }
  const RatePrices& one = *built[0];
  const RatePrices& many = *built[1];
  EXPECT_EQ(one.quant_threshold, many.quant_threshold);
  EXPECT_EQ(one.bit_ratio, many.bit_ratio);
  size_t priced = 0;
  for (uint8_t code = 0; code < one.entries.size(); ++code) {
    SCOPED_TRACE(int{code});
    ASSERT_EQ(one.entries[code].has_value(), many.entries[code].has_value());
    if (!one.entries[code]) continue;
    ++priced;
    const RatePriceEntry& e = *one.entries[code];
    EXPECT_EQ(e.prices, many.entries[code]->prices);
    EXPECT_EQ(e.context_map, many.entries[code]->context_map);
    EXPECT_EQ(e.rate_floor, many.entries[code]->rate_floor);
    EXPECT_EQ(e.rate_floor, rate_floor_table(e, code));
    const uint64_t kx = strategy_covered_x(code), ky = strategy_covered_y(code);
    const std::vector<int32_t> zeros(64 * kx * ky, 0);
    for (uint32_t c = 0; c < 3; ++c) {
      for (uint32_t bit = 0; bit < 2; ++bit) {
        EXPECT_EQ(e.zero_block_cost[c][bit], many.entries[code]->zero_block_cost[c][bit]);
        EXPECT_EQ(e.zero_block_cost[c][bit], coefficient_token_cost(e, code, c, zeros.data(), zeros.size(),
                                                                    std::max(kx, ky), std::min(kx, ky), bit));
      }
    }
  }
  // The small shapes and the 64-pixel ones (16x16 blocks hold four 64x64).
  EXPECT_GE(priced, 15u);
  EXPECT_TRUE(one.entries[14].has_value());
}

TEST(RatePrices, FinalPassWithPricesStillTiles) {
  const Image3 img = random_image(200, 180, 4, 0.1f);
  for (float d : {1.0f, 3.0f}) {
    SettingsFixture f(SpeedTier::MediumSlow, d, 2);
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    SelectionRequest req;
    req.settings = f.settings.get();
    req.image = &img;
    req.distance = d;
    req.quant_scale = 0.05f;
    req.threads = 2;
    QuantField field(25, 23, 12);
    const AcStrategyMap map = select_frame_strategies(req, *scratch, field);
    EXPECT_EQ(strategy_tiling_problem(map), "");
  }
}

// With the group's prices and a finite limit, a candidate is turned away on
// its luma's priced bits and the floors of X and B before its chroma is
// priced. Whatever the limit, down to the last float on either side of where
// the decision turns, it must decide as the whole priced bits do (here
// handed in as known bits, which are compared whole); the candidates it
// keeps cost what the unlimited measure gives.
TEST(RatePrices, LumaBitsLimitDecidesAsTheWholeBits) {
  SettingsFixture f(SpeedTier::Fast, 1.0f);
  const Image3 img = random_image(256, 256, 9, 0.2f);
  std::unique_ptr<WorkerScratch> worker = make_worker_scratch();
  QuantField field(32, 32, 7);
  const CflMaps cfl_maps = new_cfl_maps(32, 32);
  AcStrategyMap trial(32, 32);
  const std::shared_ptr<const RatePrices> prices =
      build_rate_prices(*f.settings, *worker, img, 0, 0, field, cfl_maps, &trial, 0.05f, 1.0f, 1.0f, 1);
  // Also a picture of flat X and B, taken as they are: its chroma costs
  // what empty blocks cost, at or next to the floors, where a floor too high
  // by a little turns the decision.
  Image3 flat = random_image(256, 256, 9, 0.2f);
  for (const size_t c : {size_t{0}, size_t{2}}) {
    for (uint64_t y = 0; y < 256; ++y) std::fill_n(flat.plane(c).row_f32(y), 256, 0.025f);
  }
  const float inf = std::numeric_limits<float>::infinity();
  StrategyScratch scratch;
  scratch.prices = prices.get();
  InflatedCostScratch cost_scratch;
  int floored = 0;  // rejections on the floor (their bits below the whole bits)
  for (const bool flat_chroma : {false, true}) {
    const Image3& picture = flat_chroma ? flat : img;
    const CflFactors cfl = flat_chroma ? CflFactors{0.0f, 0.0f, 0.0f} : CflFactors{0.1f, 0.0f, 0.8f};
    for (const uint8_t code : {uint8_t{0}, uint8_t{3}, uint8_t{4}, uint8_t{22}}) {
      ASSERT_TRUE(prices->entries[code].has_value()) << int{code};
      for (const float qac : {0.35f, 0.08f}) {
        SCOPED_TRACE("code " + std::to_string(code) + " qac " + std::to_string(qac) + (flat_chroma ? " flat" : ""));
        const auto cost = [&](float limit, const float* known) {
          return reconstruction_candidate_cost(*f.settings, scratch, cost_scratch, code, picture, 64, 32, qac, 1.0f,
                                               1.0f, cfl, 4.0f, 0.0f, 0.0f, limit, nullptr, known);
        };
        const CandidateCost full = cost(inf, nullptr);
        ASSERT_TRUE(std::isfinite(full.cost));
        // The plain decision turns between lo (rejected) and hi (kept), one
        // float apart.
        uint32_t lo = 0, hi = std::bit_cast<uint32_t>(full.cost);
        ASSERT_EQ(cost(0.0f, &full.bits).cost, inf);
        ASSERT_EQ(cost(full.cost, &full.bits).cost, full.cost);
        while (hi - lo > 1) {
          const uint32_t mid = lo + (hi - lo) / 2;
          (cost(std::bit_cast<float>(mid), &full.bits).cost == inf ? lo : hi) = mid;
        }
        for (const float limit : {0.0f, 0.5f * std::bit_cast<float>(lo), std::bit_cast<float>(lo),
                                  std::bit_cast<float>(hi), 0.5f * (std::bit_cast<float>(hi) + full.cost), full.cost}) {
          const CandidateCost plain = cost(limit, &full.bits), fast = cost(limit, nullptr);
          EXPECT_EQ(std::bit_cast<uint32_t>(fast.cost), std::bit_cast<uint32_t>(plain.cost)) << limit;
          if (fast.cost != inf) {
            EXPECT_EQ(fast.bits, full.bits) << limit;
          }
          if (fast.cost == inf && fast.bits < full.bits) ++floored;
        }
      }
    }
  }
  EXPECT_GT(floored, 0);
}

// The 8x8-class alternatives are measured only while they can still beat
// the mark: where the cost is measured it must be the whole cost bit for
// bit, and a candidate may be left unmeasured only where its cost times the
// factor is not strictly below the mark. Just above that product it must be
// measured (a bound above the cost would drop it there). With the group's
// prices (luma priced, X and B at their floors) and without, inside the
// picture and partly outside it, on busy chroma and on flat chroma (whose
// bits sit at the floors).
TEST(CandidateCost, BoundedCostIsTheWholeCostOrCannotBeatTheMark) {
  SettingsFixture f(SpeedTier::Fast, 1.0f);
  const Image3 img = random_image(128, 128, 9, 0.2f);
  std::unique_ptr<WorkerScratch> worker = make_worker_scratch();
  QuantField field(16, 16, 7);
  const CflMaps cfl_maps = new_cfl_maps(16, 16);
  AcStrategyMap trial(16, 16);
  const std::shared_ptr<const RatePrices> prices =
      build_rate_prices(*f.settings, *worker, img, 0, 0, field, cfl_maps, &trial, 0.05f, 1.0f, 1.0f, 1);
  Image3 flat = random_image(124, 124, 9, 0.2f);
  for (const size_t c : {size_t{0}, size_t{2}}) {
    for (uint64_t y = 0; y < 124; ++y) std::fill_n(flat.plane(c).row_f32(y), 124, 0.025f);
  }
  struct Case {
    uint8_t code;
    uint64_t x, y;
    float qac, scale;
  };
  const Case cases[] = {{17, 32, 16, 0.35f, 1.1f}, {18, 120, 64, 0.08f, 1.2f}, {0, 64, 32, 0.35f, 1.0f},
                        {5, 40, 8, 0.35f, 1.33f},  {6, 120, 120, 0.2f, 1.09f}, {10, 8, 72, 0.08f, 1.2f},
                        {13, 96, 24, 0.35f, 1.2f}};
  int left = 0;  // candidates left unmeasured below their cost
  for (const int run : {0, 1, 2, 3}) {
    const bool flat_chroma = run % 2 == 1, priced = run >= 2;
    const Image3& picture = flat_chroma ? flat : img;
    const CflFactors cfl = flat_chroma ? CflFactors{0.0f, 0.0f, 0.0f} : CflFactors{0.1f, 0.0f, 0.8f};
    StrategyScratch scratch;
    scratch.prices = priced ? prices.get() : nullptr;
    for (const Case& c : cases) {
      SCOPED_TRACE("code " + std::to_string(c.code) + (flat_chroma ? " flat" : "") + (priced ? " priced" : ""));
      if (priced) {
        ASSERT_TRUE(prices->entries[c.code].has_value());
      }
      const CandidateCost whole = block_strategy_cost_with_overhead(*f.settings, scratch, c.code, picture, c.x, c.y,
                                                                    c.qac, 1.25f, 0.0f, 1.0f, cfl);
      const float mark = c.scale * whole.cost;
      ASSERT_TRUE(std::isfinite(mark));
      for (const float beat : {0.0f, 0.9f * mark, std::nextafter(mark, 0.0f), mark, std::nextafter(mark, INF),
                               1.1f * mark, INF}) {
        const std::optional<CandidateCost> r = block_strategy_cost_below(
            *f.settings, scratch, c.code, picture, c.x, c.y, c.qac, 1.25f, 0.0f, 1.0f, cfl, c.scale, beat);
        if (r.has_value()) {
          EXPECT_EQ(std::bit_cast<uint32_t>(r->cost), std::bit_cast<uint32_t>(whole.cost)) << beat;
          EXPECT_EQ(std::bit_cast<uint32_t>(r->bits), std::bit_cast<uint32_t>(whole.bits)) << beat;
        } else {
          EXPECT_FALSE(mark < beat) << beat;
          if (beat > 0.0f) ++left;
        }
      }
    }
  }
  EXPECT_GT(left, 0);
}

// ---------------------------------------------------------------------------
// 8x8-class alternatives

// The quantiser-value choice prices one block at up to four bytes from one
// transform: each cost must be what a call of its own gives, also where the
// group's prices correct the chroma in place between the values.
TEST(RatePrices, SeveralQuantiserValuesFromOneTransform) {
  SettingsFixture f(SpeedTier::Fast, 2.5f);
  const Image3 img = random_image(256, 256, 9, 0.2f);
  std::unique_ptr<WorkerScratch> worker = make_worker_scratch();
  QuantField field(32, 32, 7);
  const CflMaps cfl_maps = new_cfl_maps(32, 32);
  AcStrategyMap trial(32, 32);
  const std::shared_ptr<const RatePrices> prices =
      build_rate_prices(*f.settings, *worker, img, 0, 0, field, cfl_maps, &trial, 0.05f, 1.0f, 2.5f, 1);
  const std::array<float, 3> qacs = {0.35f, 0.3f, 0.25f};
  const CflFactors cfl{0.1f, 0.0f, 0.8f};
  for (const bool priced : {false, true}) {
    StrategyScratch scratch;
    scratch.prices = priced ? prices.get() : nullptr;
    InflatedCostScratch cost_scratch;
    for (const uint8_t code : {uint8_t{0}, uint8_t{3}, uint8_t{17}}) {
      ASSERT_EQ(prices->entries[code].has_value(), true) << int{code};
      std::array<CandidateCost, 3> together{};
      reconstruction_candidate_costs(*f.settings, scratch, cost_scratch, code, img, 48, 64, qacs, 1.0f, 2.5f, cfl,
                                     together);
      for (size_t k = 0; k < qacs.size(); ++k) {
        const CandidateCost alone =
            reconstruction_candidate_cost(*f.settings, scratch, cost_scratch, code, img, 48, 64, qacs[k], 1.0f, 2.5f, cfl);
        EXPECT_EQ(together[k].cost, alone.cost) << priced << " " << int{code} << " " << k;
        EXPECT_EQ(together[k].bits, alone.bits) << priced << " " << int{code} << " " << k;
      }
      EXPECT_NE(together[0].cost, together[2].cost);
    }
  }
}

// A reconstruction cost that copies its windows' source statistics from a
// table must be the one that measures them, bit for bit: inside the picture
// on and off the table's grid, across its edge, partly outside a table of
// part of the picture, luma first under a limit and whole, with and without
// prices and gradient terms. A table whose entry for a window is changed
// changes a cost whose windows it holds (the table is read there).
TEST(RatePrices, SourceWindowTableGivesTheMeasuredCosts) {
  SettingsFixture f(SpeedTier::Slow, 1.0f);
  const Image3 img = random_image(250, 190, 5, 0.3f);
  std::unique_ptr<WorkerScratch> worker = make_worker_scratch();
  QuantField field(32, 24, 7);
  const CflMaps cfl_maps = new_cfl_maps(32, 24);
  AcStrategyMap trial(32, 24);
  const std::shared_ptr<const RatePrices> prices =
      build_rate_prices(*f.settings, *worker, img, 0, 0, field, cfl_maps, &trial, 0.05f, 1.0f, 1.0f, 1);
  SourceWindowTable table, part;
  build_source_window_table(table, img, 0, 0, 250, 190, kernels().cost);
  build_source_window_table(part, img, 40, 24, 96, 80, kernels().cost);
  ASSERT_EQ(table.columns, 31u);
  ASSERT_EQ(table.rows, 23u);
  const CflFactors cfl{0.1f, 0.0f, 0.8f};
  constexpr float INF = std::numeric_limits<float>::infinity();
  const struct {
    uint8_t code;
    uint64_t x, y;
  } cases[] = {
      {0, 64, 32}, {3, 48, 64}, {4, 128, 96}, {8, 96, 32}, {22, 0, 0}, {23, 200, 8},
      {3, 44, 20},   // off the grid
      {4, 224, 160}, // across the right and bottom edges
      {1, 240, 184}, // the last partial blocks
      {3, 40, 24}, {4, 104, 72}, {3, 128, 96},  // the part's corners, the last one past it
  };
  for (const bool priced : {false, true}) {
    for (const float gradient : {0.0f, 3.0f}) {
      for (const float limit : {INF, 60.0f, 2.0f}) {
        for (const auto& c : cases) {
          StrategyScratch scratch;
          scratch.prices = priced ? prices.get() : nullptr;
          InflatedCostScratch cost_scratch;
          const auto cost = [&](const SourceWindowTable* windows) {
            return reconstruction_candidate_cost(*f.settings, scratch, cost_scratch, c.code, img, c.x, c.y, 0.3f, 1.0f,
                                                 1.0f, cfl, 2.5f, gradient, gradient, limit, nullptr, nullptr,
                                                 windows);
          };
          const CandidateCost measured = cost(nullptr);
          const std::string where = std::to_string(priced) + " " + std::to_string(gradient) + " " +
                                    std::to_string(limit) + " " + std::to_string(int{c.code}) + " " +
                                    std::to_string(c.x) + "," + std::to_string(c.y);
          for (const SourceWindowTable* windows : {&table, &part}) {
            const CandidateCost copied = cost(windows);
            EXPECT_EQ(std::bit_cast<uint32_t>(measured.cost), std::bit_cast<uint32_t>(copied.cost)) << where;
            EXPECT_EQ(std::bit_cast<uint32_t>(measured.bits), std::bit_cast<uint32_t>(copied.bits)) << where;
          }
        }
      }
    }
  }
  StrategyScratch scratch;
  InflatedCostScratch cost_scratch;
  const auto inside = [&](const SourceWindowTable* windows) {
    return reconstruction_candidate_cost(*f.settings, scratch, cost_scratch, 3, img, 48, 64, 0.3f, 1.0f, 1.0f, cfl,
                                         2.5f, 0.0f, 0.0f, INF, nullptr, nullptr, windows)
        .cost;
  };
  SourceWindowTable changed = table;
  changed.stats[1][2 * (8 * changed.columns + 6) + 1] += 0.25f;
  EXPECT_NE(inside(&changed), inside(&table));
  EXPECT_EQ(inside(&table), inside(nullptr));
  // (48, 64) is window (1, 5) of the part.
  SourceWindowTable changed_part = part;
  changed_part.stats[1][2 * (5 * changed_part.columns + 1)] += 0.25f;
  EXPECT_NE(inside(&changed_part), inside(&part));
  EXPECT_EQ(inside(&part), inside(nullptr));
}

// The trial mosaic of a group: none below four whole 64-pixel tiles; else
// up to 96 whole tiles, one from each stratum of the tile order, laid out
// row by row in a near-square grid (the cells past the sample repeating its
// last tile), each with its own quantiser bytes and chroma-from-luma values.
TEST(RatePrices, TrialMosaicSamplesOneWholeTilePerStratum) {
  const struct {
    uint64_t w, h, x0, y0;  // frame size and the group's origin
    uint64_t tiles;         // whole tiles of the group, 0 when below four
    uint64_t side, rows;
  } cases[] = {
      {200, 100, 0, 0, 0, 0, 0},         // 3 x 1 whole tiles
      {2049, 100, 2048, 0, 0, 0, 0},     // a group one pixel wide
      {128, 130, 0, 0, 4, 2, 2},         // one tile per stratum
      {1000, 300, 0, 0, 60, 8, 8},       // partial tiles at the right and bottom left out
      {1280, 640, 0, 0, 200, 10, 10},    // 96 of 200; cells 96 .. 99 repeat the 96th
      {2304, 136, 2048, 0, 8, 3, 3},     // a second group: tiles from its own origin
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " at " + std::to_string(c.x0));
    // Every pixel carries its absolute tile (plane 0) and its place in the
    // tile (plane 1); plane 2 its block.
    Image3 img = image3_new(c.w, c.h);
    const uint64_t frame_tiles_x = (c.w + 63) / 64;
    for (uint64_t y = 0; y < c.h; ++y) {
      for (uint64_t x = 0; x < c.w; ++x) {
        img.plane(0).row_f32(y)[x] = static_cast<float>((y / 64) * frame_tiles_x + x / 64);
        img.plane(1).row_f32(y)[x] = static_cast<float>((y % 64) * 64 + x % 64);
        img.plane(2).row_f32(y)[x] = static_cast<float>((y / 8) * 1000 + x / 8);
      }
    }
    const uint64_t gw = std::min<uint64_t>(c.w - c.x0, 2048), gh = std::min<uint64_t>(c.h - c.y0, 2048);
    const uint64_t bw = (gw + 7) / 8, bh = (gh + 7) / 8;
    QuantField field(bw, bh);
    for (uint64_t y = 0; y < bh; ++y) {
      for (uint64_t x = 0; x < bw; ++x) field.at(x, y) = static_cast<uint8_t>(1 + (y * 7 + x * 3) % 250);
    }
    CflMaps cfl = new_cfl_maps(bw, bh);
    for (uint64_t y = 0; y < cfl.ytox.ysize; ++y) {
      for (uint64_t x = 0; x < cfl.ytox.xsize; ++x) {
        cfl.ytox.at(x, y) = static_cast<int8_t>(x + 10 * y);
        cfl.ytob.at(x, y) = static_cast<int8_t>(-static_cast<int>(x + 10 * y));
      }
    }
    const std::optional<TrialMosaic> m = trial_mosaic(img, c.x0, c.y0, field, cfl);
    ASSERT_EQ(m.has_value(), c.tiles > 0);
    if (!m) continue;
    ASSERT_EQ(m->image.xsize(), 64 * c.side);
    ASSERT_EQ(m->image.ysize(), 64 * c.rows);
    ASSERT_EQ(m->quant_field.xsize, 8 * c.side);
    ASSERT_EQ(m->cfl.ytox.xsize, c.side);
    ASSERT_EQ(m->cfl.ytob.ysize, c.rows);
    const uint64_t n = std::min<uint64_t>(c.tiles, 96);
    const uint64_t group_tiles_x = std::min<uint64_t>(bw, (c.w - c.x0) / 8) / 8;
    for (uint64_t cell = 0; cell < c.side * c.rows; ++cell) {
      SCOPED_TRACE(cell);
      const uint64_t col = cell % c.side, row = cell / c.side, k = std::min(cell, n - 1);
      // The group tile the cell holds, read back from its pixels.
      const uint64_t abs = static_cast<uint64_t>(m->image.plane(0).row_f32(64 * row)[64 * col]);
      const uint64_t tx = abs % frame_tiles_x - c.x0 / 64, ty = abs / frame_tiles_x - c.y0 / 64;
      const uint64_t t = ty * group_tiles_x + tx;
      EXPECT_LT(tx, group_tiles_x);
      EXPECT_GE(t, k * c.tiles / n);
      EXPECT_LT(t, std::max((k + 1) * c.tiles / n, k * c.tiles / n + 1));
      if (cell >= n) {
        EXPECT_EQ(abs, static_cast<uint64_t>(m->image.plane(0).row_f32(64 * ((n - 1) / c.side))[64 * ((n - 1) % c.side)]));
      }
      // The whole tile in place, its bytes and its tile values with it.
      for (const uint64_t at : {uint64_t{0}, uint64_t{63 * 64 + 63}, uint64_t{17 * 64 + 40}}) {
        const uint64_t x = at % 64, y = at / 64;
        EXPECT_EQ(m->image.plane(0).row_f32(64 * row + y)[64 * col + x], static_cast<float>(abs));
        EXPECT_EQ(m->image.plane(1).row_f32(64 * row + y)[64 * col + x], static_cast<float>(at));
        EXPECT_EQ(m->image.plane(2).row_f32(64 * row + y)[64 * col + x],
                  static_cast<float>((c.y0 / 8 + 8 * ty + y / 8) * 1000 + c.x0 / 8 + 8 * tx + x / 8));
      }
      EXPECT_EQ(m->quant_field.at(8 * col + 5, 8 * row + 2), field.at(8 * tx + 5, 8 * ty + 2));
      EXPECT_EQ(m->cfl.ytox.at(col, row), cfl.ytox.at(tx, ty));
      EXPECT_EQ(m->cfl.ytob.at(col, row), cfl.ytob.at(tx, ty));
    }
  }
}

TEST(SmallTransforms, FamiliesFollowTheirSwitches) {
  const Image3 img = random_image(64, 64, 21, 1.0f);
  const CflMaps cfl = new_cfl_maps(8, 8);
  QuantField field(8, 8, 12);
  for (SpeedTier tier : {SpeedTier::Fast, SpeedTier::MediumSlow}) {
    SettingsFixture f(tier, 2.5f);
    LeafFirstParams p;
    p.settings = f.settings.get();
    p.image = &img;
    p.cfl = &cfl;
    p.distance = 2.5f;
    p.quant_scale = 0.05f;
    p.quant_field = &field;
    p.pair_flag = speed_profile(tier).flag(15);
    p.square_shortlist = speed_profile(tier).flag(16);
    SelectionBand band;
    // No split family at 2.5: only the flat shapes are priced.
    const SmallTransformOptions o = small_transform_options(p, band, 3, 3, false, 0.6f, 4.0f, 0.0f, 1.2f, false, true);
    EXPECT_FALSE(o.split.valid);
    EXPECT_EQ(o.best_split, INF);
    EXPECT_TRUE(o.flat.code == 17 || o.flat.code == 18);
    EXPECT_EQ(o.other.code, o.flat.code == 17 ? 18 : 17);
    // The two tier flags that allow a second flat option always come together.
    EXPECT_FALSE(o.other.valid);
    // With a split family a best split code exists.
    const SmallTransformOptions s = small_transform_options(p, band, 3, 3, false, 0.6f, 4.0f, 0.0f, 1.2f, true, false);
    EXPECT_TRUE(std::isfinite(s.best_split));
    EXPECT_TRUE(s.split.code == 5 || s.split.code == 6 || s.split.code == 7 || (s.split.code >= 10 && s.split.code <= 13));
    EXPECT_EQ(s.flat.cost, INF);
    // Without a flat option the confirmation has nothing to accept.
    EXPECT_FALSE(confirm_small_transform(p, band, 3, 3, s.flat, s.other, 0.6f, 4.0f, s.best_split).valid);
  }
}

// ---------------------------------------------------------------------------
// Quant value choice

TEST(QuantChoice, ReconstructionLambdaBounds) {
  EXPECT_FLOAT_EQ(reconstruction_lambda(0.5f), 0.25f * STRATEGY_RATE_LAMBDA);
  EXPECT_FLOAT_EQ(reconstruction_lambda(1.0f), 0.25f * STRATEGY_RATE_LAMBDA);
  EXPECT_FLOAT_EQ(reconstruction_lambda(4.0f), 10.0f * STRATEGY_RATE_LAMBDA);
  EXPECT_FLOAT_EQ(reconstruction_lambda(9.0f), 10.0f * STRATEGY_RATE_LAMBDA);
}

TEST(QuantChoice, CandidatesAndTheirNeighbours) {
  // A 4 x 2 map: a 16x16 at (0, 0), 8x8 blocks elsewhere.
  AcStrategyMap map(4, 2);
  set_block_strategy(map, 0, 0, 3);
  struct Case {
    const char* name;
    std::vector<QuantCandidates> records;
    std::vector<uint8_t> expected;  // the field afterwards, row-major
  };
  const auto rec = [](uint64_t x, uint64_t y, std::vector<std::pair<uint8_t, float>> c) {
    QuantCandidates r;
    r.x = x;
    r.y = y;
    r.count = c.size();
    for (size_t i = 0; i < 4; ++i) {
      r.quant[i] = c[std::min(i, c.size() - 1)].first;
      r.cost[i] = c[std::min(i, c.size() - 1)].second;
    }
    return r;
  };
  const Case cases[] = {
      // One candidate each: taken whatever the bits.
      {"single candidates", {rec(0, 0, {{5, 1.0f}}), rec(2, 0, {{40, 1.0f}}), rec(3, 1, {{9, 1.0f}})},
       {5, 5, 40, 10, 5, 5, 10, 9}},
      // No records: every transform keeps its byte.
      {"no records", {}, {10, 10, 10, 10, 10, 10, 10, 10}},
      // A far cheaper coarser byte wins over the neighbours' pull.
      {"cheaper wins", {rec(2, 0, {{10, 100.0f}, {9, 1.0f}})}, {10, 10, 9, 10, 10, 10, 10, 10}},
      // Equal costs: the byte shared with the neighbours codes cheaper.
      {"bits decide", {rec(2, 0, {{8, 1.0f}, {10, 1.0f}})}, {10, 10, 10, 10, 10, 10, 10, 10}},
  };
  for (const Case& c : cases) {
    QuantField field(4, 2, 10);
    choose_quant_values(map, field, c.records, 4.0f);
    EXPECT_EQ(field.data, c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Bands and the tiling

TEST(SelectionBands, PartitionsOfWorkedSizes) {
  using Bands = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(selection_bands(7, 4), (Bands{{0, 7}}));
  EXPECT_EQ(selection_bands(24, 4), (Bands{{0, 4}, {4, 12}, {12, 16}, {16, 24}}));
  EXPECT_EQ(selection_bands(256, 1), (Bands{{0, 256}}));
  EXPECT_EQ(selection_band_limit(7), 1u);
  EXPECT_EQ(selection_band_limit(256), 8u);
}

TEST(StrategyRepair, PartlyOverwrittenTransformsFallBackTo8x8) {
  AcStrategyMap map(8, 8);
  set_block_strategy(map, 0, 0, 4);  // 32x32 over blocks 0..3
  set_block_strategy(map, 4, 0, 3);  // 16x16
  // A later writer puts a 16x16 across the 32x32's corner.
  set_block_strategy(map, 2, 2, 3);
  set_block_strategy(map, 4, 4, 3);  // a whole 16x16 elsewhere
  EXPECT_FALSE(strategy_tiling_problem(map).empty());
  const uint64_t reset = repair_strategy_map(map);
  EXPECT_EQ(strategy_tiling_problem(map), "");
  EXPECT_EQ(reset, 12u);  // the 32x32's 16 blocks less the 16x16 that cut it
  EXPECT_EQ(map.code_at(2, 2), 3);
  EXPECT_TRUE(map.is_first(2, 2));
  EXPECT_EQ(map.code_at(4, 0), 3);
  EXPECT_EQ(map.code_at(0, 0), 0);
  EXPECT_TRUE(map.is_first(3, 3) == false);  // covered by the 16x16 at (2, 2)
}

// Every pass leaves a tiling; the map's codes are those the pass can pick;
// a transform's first block marks it; no group line is crossed; threads do
// not change a byte.
TEST(SelectionProperty, RandomImagesGiveTheSameTilingAtAnyThreadCount) {
  std::mt19937 rng(11);
  const std::pair<uint64_t, uint64_t> sizes[] = {{1, 1}, {9, 7}, {40, 300}, {263, 257}, {520, 48}, {96, 96}};
  for (const auto& [w, h] : sizes) {
    for (SpeedTier tier : {SpeedTier::Fast, SpeedTier::Medium, SpeedTier::MediumSlow, SpeedTier::ExtraSlow}) {
      for (float d : {1.0f, 2.5f}) {
        // ExtraSlow for its upgrade pass, which runs from distance 2 on.
        if (tier == SpeedTier::ExtraSlow && d < 2.0f) continue;
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " tier " + std::to_string(int(tier)) +
                     " d=" + std::to_string(d));
        const Image3 img = random_image(w, h, static_cast<uint32_t>(rng()), 0.05f);
        std::vector<uint8_t> first_map, first_field;
        // The settings' pool of one and of four threads, and a pool of
        // three the request brings beside settings of one.
        for (const int run : {0, 1, 2}) {
          const uint64_t threads = run == 1 ? 4 : 1;
          SettingsFixture f(tier, d, threads);
          ThreadPool own = run == 2 ? thread_pool_new(3) : ThreadPool();
          std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
          SelectionRequest req;
          req.settings = f.settings.get();
          req.image = &img;
          req.distance = d;
          req.quant_scale = 0.05f;
          req.threads = run == 2 ? own.thread_count() : threads;
          req.pool = run == 2 ? &own : nullptr;
          QuantField field((w + 7) / 8, (h + 7) / 8, 20);
          for (size_t i = 0; i < field.data.size(); ++i) field.data[i] = static_cast<uint8_t>(10 + i % 30);
          const AcStrategyMap map = select_frame_strategies(req, *scratch, field);
          ASSERT_EQ(strategy_tiling_problem(map), "");
          for (uint64_t by = 0; by < map.ysize; ++by) {
            for (uint64_t bx = 0; bx < map.xsize; ++bx) {
              const uint8_t code = map.code_at(bx, by);
              ASSERT_TRUE(code < 19 && (tier >= SpeedTier::MediumSlow || code <= 4 || code == 8 || code == 9))
                  << int(code);
              if (map.is_first(bx, by)) {
                const uint64_t cw = strategy_covered_x(code), ch = strategy_covered_y(code);
                ASSERT_EQ(bx / 32, (bx + cw - 1) / 32);
                ASSERT_EQ(by / 32, (by + ch - 1) / 32);
                // One byte for the whole transform.
                for (uint64_t y = by; y < by + ch; ++y) {
                  for (uint64_t x = bx; x < bx + cw; ++x) ASSERT_EQ(field.at(x, y), field.at(bx, by));
                }
              }
            }
          }
          if (first_map.empty()) {
            first_map = map.data;
            first_field = field.data;
          } else {
            EXPECT_EQ(map.data, first_map);
            EXPECT_EQ(field.data, first_field);
          }
        }
      }
    }
  }
}

// The chosen shapes and bytes are the same whichever kernel forms run.
TEST(SelectionProperty, KernelFormsChooseTheSameMap) {
  if (!(cpu_features().avx2 && cpu_features().fma)) GTEST_SKIP() << "no AVX2+FMA";
  const Image3 img = random_image(300, 200, 17, 0.1f);
  // The maps and fields chosen here, and the same selections in a child run
  // under the baseline forms.
  std::vector<std::string> records;
  for (SpeedTier tier : {SpeedTier::Fast, SpeedTier::MediumSlow}) {
    for (float d : {1.0f, 2.5f}) {
      SettingsFixture f(tier, d, 2);
      std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
      SelectionRequest req;
      req.settings = f.settings.get();
      req.image = &img;
      req.distance = d;
      req.quant_scale = 0.05f;
      req.threads = 2;
      QuantField field(38, 25, 14);
      records.push_back(test_support::bytes_of(select_frame_strategies(req, *scratch, field).data));
      records.push_back(test_support::bytes_of(field.data));
    }
  }
  const auto baseline = test_support::baseline_records(records);
  if (!baseline) return;
  ASSERT_EQ(baseline->size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const size_t tier = i / 4, d = (i / 2) % 2;
    EXPECT_TRUE((*baseline)[i] == records[i])
        << (i % 2 ? "field" : "map") << " of case " << tier << "/" << d << " (tier Fast, MediumSlow; d 1, 2.5)";
  }
}

// ---------------------------------------------------------------------------
// Upgrade pass

TEST(UpgradePass, FactorAndCellChoice) {
  EXPECT_FLOAT_EQ(upgrade_factor(1.0f), 1.0f);
  EXPECT_FLOAT_EQ(upgrade_factor(2.0f), 1.0f);
  EXPECT_FLOAT_EQ(upgrade_factor(4.0f), 1.049999952f);
  EXPECT_FLOAT_EQ(upgrade_factor(9.0f), 1.049999952f);
  const float none = NAN;
  struct Case {
    std::array<float, 5> gains;  // square, left, right, top, bottom
    uint32_t slots;
  };
  const Case cases[] = {
      {{0.5f, 0.3f, 0.3f, none, none}, 6},         // both halves: 0.6 beats 0.5
      {{0.5f, 0.25f, 0.25f, none, none}, 1},       // 0.5 is not above 0.5: the square stays
      {{none, none, none, none, none}, 0},         // nothing gains
      {{none, 0.2f, none, none, 0.3f}, 16},        // the bottom half alone
      {{0.4f, none, none, 0.2f, 0.2f}, 1},         // a tie keeps the earlier option
      {{none, 0.1f, none, 0.05f, 0.06f}, 24},      // both horizontal halves beat the left
  };
  for (const Case& c : cases) {
    EXPECT_EQ(upgrade_cell_choice(c.gains), c.slots)
        << c.gains[0] << " " << c.gains[1] << " " << c.gains[2] << " " << c.gains[3] << " " << c.gains[4];
  }
}

TEST(UpgradePass, EntriesThatNoLongerFitAreSkipped) {
  // 16 x 16 blocks: a 32x32 at (0, 0), a 16x16 at (4, 0), a 4x4 split (code
  // 5) at (9, 9), 8x8 DCTs elsewhere.
  AcStrategyMap map(16, 16);
  set_block_strategy(map, 0, 0, 4);
  set_block_strategy(map, 4, 0, 3);
  set_block_strategy(map, 9, 9, 5);
  struct Case {
    const char* name;
    ShortlistEntry e;
    uint64_t first, end;
    bool run32, hints, admitted;
  };
  const auto entry = [](uint16_t x, uint16_t y, uint8_t code) { return ShortlistEntry{1.0f, x, y, code}; };
  const Case cases[] = {
      {"16x16 over four 8x8", entry(6, 6, 3), 0, 16, false, false, true},
      {"8x16 over two 8x8", entry(7, 6, 1), 0, 16, false, false, true},
      {"part of the 32x32", entry(0, 0, 3), 0, 16, false, false, false},
      {"already the map's", entry(4, 0, 3), 0, 16, false, false, false},
      {"half of a 16x16", entry(4, 0, 1), 0, 16, false, false, false},
      {"row outside the band", entry(6, 6, 3), 8, 16, false, false, false},
      {"across a 64-pixel line", entry(7, 2, 3), 0, 16, false, false, false},
      {"a 32x32 in the 16x16 run", entry(8, 8, 4), 0, 16, false, false, false},
      {"a 16x16 in the 32x32 run", entry(6, 6, 3), 0, 16, true, false, false},
      {"32x32 over a split block", entry(8, 8, 4), 0, 16, true, false, false},
      {"the same with hints", entry(8, 8, 4), 0, 16, true, true, true},
      {"32x32 over the 16x16 and 8x8s", entry(4, 0, 4), 0, 16, true, false, true},
      {"32x32 over the 32x32's right half", entry(2, 0, 4), 0, 16, true, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(upgrade_entry_admitted(map, c.e, c.first, c.end, c.run32, c.hints), c.admitted) << c.name;
  }
}

TEST(SelectionGate, TierAndDistanceSwitchTheSearchOff) {
  const Image3 img = random_image(64, 64, 5, 0.0f);
  struct Case {
    SpeedTier tier;
    float d;
    bool runs;
  };
  const Case cases[] = {{SpeedTier::UltraFast, 2.0f, false},
                        {SpeedTier::Fast, 0.056713395f, false},
                        {SpeedTier::Fast, 0.06f, true}};
  for (const Case& c : cases) {
    SettingsFixture f(c.tier, c.d);
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    SelectionRequest req;
    req.settings = f.settings.get();
    req.image = &img;
    req.distance = c.d;
    req.quant_scale = 0.05f;
    QuantField field(8, 8, 9);
    field.at(1, 0) = 30;
    AcStrategyMap map(8, 8);
    std::vector<RegionDecision> decisions;
    std::vector<uint8_t> fallback;
    const CflMaps cfl = new_cfl_maps(8, 8);
    req.cfl = &cfl;
    select_ac_strategies(req, *scratch, field, map, decisions, fallback);
    // Smooth waves: some merge happens whenever the search runs.
    bool merged = false;
    for (uint8_t b : map.data) merged = merged || b != 1;
    EXPECT_EQ(merged, c.runs) << int(c.tier) << " d=" << c.d;
    if (!c.runs) {
      EXPECT_EQ(field.at(1, 0), 30);
    }
  }
}

}  // namespace
}  // namespace trovex

namespace trovex {
namespace {

// The upgrade pass (ExtraSlow, from distance 2 on) leaves alone the pairs the
// reconstruction check coded as smaller transforms: every decision the
// selection hands back still reads as the check left it.
TEST(SelectionProperty, UpgradesLeaveTheCheckedPairsAlone) {
  size_t decisions_seen = 0;
  const float d = 2.0f;
  for (uint32_t seed : {0u, 1u, 3u}) {
    for (float smooth : {0.05f, 1.0f}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " smooth " + std::to_string(smooth));
      SettingsFixture f(SpeedTier::ExtraSlow, d);
      const Image3 img = random_image(128, 128, seed, smooth);
      std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
      SelectionRequest req;
      req.settings = f.settings.get();
      req.image = &img;
      req.distance = d;
      req.quant_scale = 0.005f;
      const CflMaps cfl = new_cfl_maps(16, 16);
      req.cfl = &cfl;
      QuantField field(16, 16, 20);
      for (size_t i = 0; i < field.data.size(); ++i) field.data[i] = static_cast<uint8_t>(10 + i % 30);
      std::vector<RegionDecision> decisions;
      std::vector<uint8_t> fallback;
      // The prices of a trial selection, as the group's analysis learns them.
      SelectionRequest trial = req;
      trial.trial = true;
      QuantField trial_field = field;
      AcStrategyMap trial_map(16, 16);
      select_ac_strategies(trial, *scratch, trial_field, trial_map, decisions, fallback);
      req.prices = build_rate_prices(*f.settings, *scratch, img, 0, 0, field, cfl, &trial_map, req.quant_scale, 1.0f,
                                     d, 1);
      AcStrategyMap map(16, 16);
      select_ac_strategies(req, *scratch, field, map, decisions, fallback);
      decisions_seen += decisions.size();
      for (const RegionDecision& r : decisions) {
        for (uint64_t i = 0; i < r.h; ++i) {
          for (uint64_t j = 0; j < r.w; ++j) {
            EXPECT_TRUE(map.is_first(r.x + j, r.y + i) && map.code_at(r.x + j, r.y + i) == r.grid[4 * i + j])
                << "block (" << r.x + j << ", " << r.y + i << ")";
          }
        }
      }
    }
  }
  EXPECT_GT(decisions_seen, 0u);
}

}  // namespace
}  // namespace trovex
