// Line detection's first steps: Gaussian kernels and the separable filters,
// the line response with its two kernel forms, the thinning to line centres
// and the tracing of seeds into polylines.
#include <gtest/gtest.h>

#include <cmath>
#include <bit>
#include <random>
#include <tuple>
#include <vector>

#include "check.h"
#include "kernel_test_support.h"
#include "kernels.h"
#include "splines/detect.h"
#include "splines/filter.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

// The edge-repeating correlation, computed directly.
float reference_at(const std::vector<float>& taps, const std::vector<float>& line, int64_t i) {
  // An odd tap count 2h + 1 centres the kernel on i; 13 taps give h = 6.
  const int64_t h = static_cast<int64_t>(taps.size() / 2), n = static_cast<int64_t>(line.size());
  double s = 0;
  // Clamping the source index is what repeats the edge: with 13 taps at i = 0, taps 0 to 6 all
  // read line[0] and only the last six move inward. The indices are signed so that i + l - h can
  // go below zero before the clamp.
  for (int64_t l = 0; l < static_cast<int64_t>(taps.size()); ++l) s += taps[l] * line[std::clamp<int64_t>(i + l - h, 0, n - 1)];
  return static_cast<float>(s);
}

// What the filters need to run in a test. `w` holds plain pointers to `pool` and `scratch`, so it
// may be used only while this object lives.
struct Workers {
  ThreadPool pool;
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  SplineWorkers w;
  explicit Workers(size_t threads) : pool(thread_pool_new(threads)) { w = {&pool, threads, scratch.get()}; }
  // The body runs before the members are destroyed, so the scratch still exists while the pool is
  // dropped.
  ~Workers() { thread_pool_drop(pool); }
};

TEST(SplineFilters, KernelSizesAndSpans) {
  struct Size {
    float sigma;
    size_t taps;
  };
  // Each count is 2r + 1, with r the whole number that 4 sigma comes to: 0.7 gives 2.8, so r = 3
  // and 7 taps; 2.2 gives 8.8, so r = 9 and 19 taps.
  for (const Size& s : std::vector<Size>{{0.7f, 7}, {1.0f, 9}, {1.5f, 13}, {2.2f, 19}, {3.0f, 25}}) {
    const GaussianKernels g = gaussian_weights(s.sigma);
    EXPECT_EQ(g.value.size(), s.taps);
    double sum = 0;
    for (float v : g.value) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-6);
  }
  const SeparableKernel k = separable_kernel(5, gaussian_weights(0.7f).value);
  // A span reads as first source pixel, number of pixels, first tap. With 7 taps (radius 3) on 5
  // pixels, x = 0 wants sources -3 to 3: four of them exist from pixel 0 on, starting at tap 3. x
  // = 4 wants 1 to 7 and has four from pixel 1, starting at tap 0.
  EXPECT_EQ(k.spans, (std::vector<KernelSpan>{{0, 4, 3}, {0, 5, 2}, {0, 5, 1}, {0, 5, 0}, {1, 4, 0}}));
  // Four taps have no centre, and a line of no pixels has no edge to repeat; both are refused.
  EXPECT_THROW(separable_kernel(5, std::vector<float>(4, 1.0f)), InternalError);
  EXPECT_THROW(separable_kernel(0, std::vector<float>(3, 1.0f)), InternalError);
}

TEST(SplineFilters, RowPassIsTheEdgeRepeatingCorrelation) {
  Workers workers(3);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1, 1);
  const GaussianKernels g = gaussian_weights(1.5f);  // 13 taps
  // Below 13 pixels no output has all its taps inside the line, at 13 only x = 6 does, and at 40
  // most do, so the border and interior paths are both compared.
  for (uint64_t width : {1, 5, 12, 13, 40}) {
    std::vector<float> src(width * 3);
    for (float& v : src) v = u(rng);
    for (const std::vector<float>* taps : {&g.value, &g.first_derivative, &g.second_derivative}) {
      std::vector<float> dst(src.size());
      filter_planes(separable_kernel(width, *taps), workers.w, src, dst);
      for (uint64_t y = 0; y < 3; ++y) {
        const std::vector<float> line(src.begin() + y * width, src.begin() + (y + 1) * width);
        for (uint64_t x = 0; x < width; ++x) EXPECT_NEAR(dst[y * width + x], reference_at(*taps, line, x), 1e-5) << width;
      }
    }
  }
  // A constant stays constant under the value taps and vanishes under the
  // derivatives, borders included; a rising ramp has a positive slope.
  const uint64_t w = 30;
  std::vector<float> flat(w, 0.7f), ramp(w), out(w);
  for (uint64_t x = 0; x < w; ++x) ramp[x] = 0.25f * x;
  filter_planes(separable_kernel(w, g.value), workers.w, flat, out);
  for (float v : out) EXPECT_NEAR(v, 0.7f, 1e-6);
  filter_planes(separable_kernel(w, g.first_derivative), workers.w, flat, out);
  for (float v : out) EXPECT_NEAR(v, 0.0f, 1e-6);
  filter_planes(separable_kernel(w, g.second_derivative), workers.w, flat, out);
  for (float v : out) EXPECT_NEAR(v, 0.0f, 1e-4);  // the taps are cut at 4 sigma
  filter_planes(separable_kernel(w, g.first_derivative), workers.w, ramp, out);
  // Within 6 pixels of either end the repeated edge value flattens the ramp and lowers the slope,
  // so only x = 6 to 23 are held to 0.25.
  for (uint64_t x = 6; x + 6 < w; ++x) EXPECT_NEAR(out[x], 0.25f, 2e-3) << x;
}

TEST(SplineFilters, BlurIsBothPassesWhateverTheWorkerCount) {
  // Both sides are shorter than the 25 taps used here, so every pixel meets a repeated edge on
  // both axes.
  const uint64_t w = 23, h = 17;
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(0, 1);
  std::vector<float> src(w * h);
  for (float& v : src) v = u(rng);
  const GaussianKernels g = gaussian_weights(3.0f);
  std::vector<float> first;
  for (size_t threads : {1, 4}) {
    Workers workers(threads);
    std::vector<float> scratch;
    // Spans depend on the length of the line, so rows and columns need a kernel each even though
    // the taps are the same.
    const std::vector<float> out =
        blur_plane(w, h, separable_kernel(w, g.value), separable_kernel(h, g.value), workers.w, src, scratch);
    // The one-thread result is checked against a direct two-dimensional sum; the four-thread
    // result must then equal it exactly, since sharing out the work may not change any rounding.
    if (first.empty()) {
      first = out;
      for (uint64_t y = 0; y < h; ++y) {
        for (uint64_t x = 0; x < w; ++x) {
          double s = 0;
          for (int64_t a = 0; a < 25; ++a) {
            for (int64_t b = 0; b < 25; ++b) {
              // 12 is the radius of the 25 taps. The cast to signed comes first, as y + a - 12
              // would wrap round in unsigned arithmetic near the top.
              const int64_t sy = std::clamp<int64_t>(static_cast<int64_t>(y) + a - 12, 0, h - 1);
              const int64_t sx = std::clamp<int64_t>(static_cast<int64_t>(x) + b - 12, 0, w - 1);
              s += g.value[a] * g.value[b] * src[sy * w + sx];
            }
          }
          EXPECT_NEAR(out[y * w + x], s, 1e-5);
        }
      }
    } else {
      EXPECT_EQ(out, first);
    }
  }
}

// ---------------------------------------------------------------------------
// Line response

struct PixelIn {
  float lxx, lyy, lxy, lx, ly;
};

struct PixelOut {
  // Zero polarity doubles as the sign that the kernel left the pixel alone, which the rejection
  // checks rely on.
  float strength = 0, nx = 0, ny = 0, scale = 0, offset = 0;
  int8_t polarity = 0;
};

// Runs the kernel on a row of one pixel. `strength` is the response already stored there, which a
// new one has to beat.
PixelOut update(const KernelTable& table, const PixelIn& in, float sigma, float strength = 0) {
  PixelOut o;
  o.strength = strength;
  const RidgeRows r{&in.lxx, &in.lyy, &in.lxy, &in.lx, &in.ly, &o.strength, &o.nx, &o.ny, &o.scale, &o.polarity, &o.offset};
  table.ridge_response_update(r, 1, sigma);
  return o;
}

TEST(SplineRidge, ResponseNormalPolarityAndOffset) {
  // A bright vertical line: strong negative curvature across x.
  const PixelOut v = update(baseline_kernel_table(), {-2.0f, 0.0f, 0.0f, 0.1f, 0.0f}, 1.0f);
  EXPECT_FLOAT_EQ(v.strength, 2.0f);
  EXPECT_EQ(v.polarity, 1);
  // A normal and its opposite describe the same line, so only the magnitude is checked.
  EXPECT_FLOAT_EQ(std::fabs(v.nx), 1.0f);
  EXPECT_FLOAT_EQ(v.ny, 0.0f);
  EXPECT_FLOAT_EQ(v.scale, 1.0f);
  // The distance to the line's centre is gradient over curvature: 0.1 / 2 = 0.05 pixels.
  EXPECT_NEAR(v.offset, 0.05f, 1e-7);
  // A dark horizontal line.
  const PixelOut d = update(baseline_kernel_table(), {0.0f, 3.0f, 0.0f, 0.0f, -4.0f}, 1.5f);
  EXPECT_EQ(d.polarity, -1);
  EXPECT_FLOAT_EQ(d.nx, 0.0f);
  EXPECT_FLOAT_EQ(std::fabs(d.ny), 1.0f);
  // 4 / 3 = 1.33 pixels is cut to 0.75. The response is still accepted at sigma 1.5, although the
  // smaller ratio 2.5 / 2 is rejected at sigma 1 below.
  EXPECT_FLOAT_EQ(std::fabs(d.offset), 0.75f);  // clamped
  // Equal magnitudes (a saddle) give no response; a stronger stored value
  // is kept; an edge (gradient beyond the curvature) is rejected.
  EXPECT_EQ(update(baseline_kernel_table(), {1.0f, -1.0f, 0.0f, 0.0f, 0.0f}, 1.0f).polarity, 0);
  EXPECT_EQ(update(baseline_kernel_table(), {-2.0f, 0.0f, 0.0f, 0.0f, 0.0f}, 1.0f, 5.0f).polarity, 0);
  EXPECT_EQ(update(baseline_kernel_table(), {-2.0f, 0.0f, 0.0f, 2.5f, 0.0f}, 1.0f).polarity, 0);
}

TEST(SplineRidge, BothKernelFormsGiveTheSameBits) {
  // Calling the AVX2 form on a processor without those instructions would crash the test.
  if (!test_support::has_avx2()) GTEST_SKIP() << "no AVX2: only the baseline form runs";
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-2, 2);
  // 203 is 25 vectors of eight floats and three pixels over, so the tail is compared too.
  const size_t n = 203;
  std::vector<float> in[5];
  for (auto& v : in) {
    v.resize(n);
    for (float& x : v) x = u(rng);
  }
  // A step of 17 moves one lane on each time, so the saddles visit all eight lanes of a vector.
  for (size_t i = 0; i < n; i += 17) {  // saddles, zero curvature, flat
    in[0][i] = 1.0f;
    in[1][i] = -1.0f;
    in[2][i] = 0.0f;
  }
  // With no curvature and no gradient a quotient would be 0 / 0. A NaN in the output would fail
  // the comparison, as it never equals itself.
  in[0][5] = in[1][5] = in[2][5] = in[3][5] = in[4][5] = 0.0f;
  auto run = [&](RidgeResponseKernel k) {
    std::vector<float> s(n), nx(n), ny(n), sc(n), off(n);
    std::vector<int8_t> pol(n);
    // The stored strengths are mixed so that some pixels keep their old response and others take
    // the new one.
    for (size_t i = 0; i < n; ++i) s[i] = i % 3 == 0 ? 0.5f : 0.0f;
    const RidgeRows r{in[0].data(), in[1].data(), in[2].data(), in[3].data(), in[4].data(), s.data(), nx.data(),
                      ny.data(), sc.data(), pol.data(), off.data()};
    k(r, n, 1.5f);
    return std::make_tuple(s, nx, ny, sc, off, pol);
  };
  EXPECT_EQ(run(&ridge_response_update_baseline), run(&ridge_response_update_avx2));
}

// A Y plane with a Gaussian stroke of width about `width` along the polyline
// y = f(x), of amplitude `amplitude` on 0.5.
std::vector<float> stroke_plane(uint64_t w, uint64_t h, float amplitude, float (*f)(float)) {
  std::vector<float> p(w * h, 0.5f);
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      // The distance is taken straight down the column, not square to the curve, so a sloping
      // stroke comes out slightly thinner than a level one.
      const float d = static_cast<float>(y) - f(static_cast<float>(x));
      p[y * w + x] += amplitude * std::exp(-d * d / (2 * 0.8f * 0.8f));
    }
  }
  return p;
}

TEST(SplineRidge, StrokesAreTracedIntoLines) {
  const uint64_t w = 80, h = 48;
  struct Case {
    const char* name;
    float amplitude;
    // A plain function pointer: the lambdas below cannot capture anything.
    float (*f)(float);
  };
  const std::vector<Case> cases = {
      {"bright straight", 0.3f, [](float x) { return 20.0f + 0.1f * x; }},
      {"dark curved", -0.3f, [](float x) { return 24.0f + 8.0f * std::sin(x / 14.0f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t threads : {1, 3}) {
      Workers workers(threads);
      RidgeMaps maps = ridge_response(kernels(), workers.w, stroke_plane(w, h, c.amplitude, c.f), w, h);
      // This changes `maps` as well as returning the seeds: it clears the polarity of pixels that
      // drop out of the mask. It has to run before the tracing, and the polarity check below sees
      // the thinned map.
      const std::vector<SeedKey> keys = ridge_peak_mask(maps, workers.w);
      ASSERT_FALSE(keys.empty());
      for (float o : maps.offset) EXPECT_LE(std::fabs(o), 0.75f);
      // For the straight stroke f(40) = 24, which is index 24 * 80 + 40 = 1960.
      const uint64_t centre = static_cast<uint64_t>(std::lround(c.f(40.0f))) * w + 40;
      EXPECT_EQ(maps.polarity[centre], c.amplitude > 0 ? 1 : -1);
      // The stroke itself is the first (strongest) line; the weaker flanks
      // beside it may be traced as lines of the other polarity.
      const std::vector<RidgeLine> lines = trace_ridge_lines(maps, keys);
      ASSERT_GE(lines.size(), 1u);
      // The 4-pixel margins leave columns 4 to 75, 72 in all, so most of the stroke must come out
      // as one unbroken line.
      EXPECT_GE(lines[0].points.size(), 60u);
      for (const auto& p : lines[0].points) {
        EXPECT_GE(p[0], 4.0f);
        EXPECT_LE(p[0], w - 5.0f);
        // Whole pixels can lie up to 0.5 off the curve, so this bound needs the sub-pixel offsets.
        EXPECT_NEAR(p[1], c.f(p[0]), 0.35f) << p[0];
      }
      for (size_t k = 1; k < lines.size(); ++k) {
        EXPECT_GT(std::fabs(lines[k].points[lines[k].points.size() / 2][1] - c.f(lines[k].points[lines[k].points.size() / 2][0])), 1.0f);
      }
      EXPECT_GT(lines[0].mean_scale, 0.6f);
    }
  }
}

// Maps with a one-pixel mask line along row 10 from x0 to x1 (inclusive).
RidgeMaps mask_line(uint64_t x0, uint64_t x1) {
  RidgeMaps m;
  m.width = 64;
  m.height = 32;
  const size_t n = 64 * 32;
  m.strength.assign(n, 0.0f);
  m.normal_x.assign(n, 0.0f);
  // The normal points down the column, so the line runs along the row; the zero offsets keep its
  // points on whole pixels.
  m.normal_y.assign(n, 1.0f);
  m.scale.assign(n, 1.0f);
  m.polarity.assign(n, 0);
  m.offset.assign(n, 0.0f);
  for (uint64_t x = x0; x <= x1; ++x) {
    m.polarity[10 * 64 + x] = 1;
    m.strength[10 * 64 + x] = 0.5f;
  }
  return m;
}

SeedKey key_at(const RidgeMaps& m, uint64_t x, uint64_t y) {
  const uint64_t i = y * m.width + x;
  // Inverting the strength's bits makes stronger pixels sort first in ascending order, because the
  // bits of non-negative floats rise with their value: 0.9 gives a smaller key than 0.5. The low
  // half is the pixel index, which settles ties.
  return (static_cast<uint64_t>(~std::bit_cast<uint32_t>(m.strength[i])) << 32) | i;
}

TEST(SplineSeeds, LinesNeedTwentyPointsInsideTheMargin) {
  {
    RidgeMaps m = mask_line(10, 28);  // 19 pixels
    EXPECT_TRUE(trace_ridge_lines(m, {key_at(m, 15, 10)}).empty());
  }
  {
    RidgeMaps m = mask_line(10, 29);  // 20 pixels
    const std::vector<RidgeLine> lines = trace_ridge_lines(m, {key_at(m, 15, 10)});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].points.size(), 20u);
    // The seed lies inside the line, so tracing must extend both ways from it; which end comes
    // first is left open.
    EXPECT_EQ(std::min(lines[0].points.front()[0], lines[0].points.back()[0]), 10.0f);
    EXPECT_EQ(std::max(lines[0].points.front()[0], lines[0].points.back()[0]), 29.0f);
  }
  {
    // 23 pixels, 4 of them in the 4-pixel margin: 19 inside are too few.
    RidgeMaps m = mask_line(0, 22);
    EXPECT_TRUE(trace_ridge_lines(m, {key_at(m, 12, 10)}).empty());
  }
  {
    // Two seeds on one line: the stronger traces it, the weaker is consumed.
    RidgeMaps m = mask_line(10, 40);
    // Set before the keys are made, because key_at reads the strength from the map.
    m.strength[10 * 64 + 30] = 0.9f;
    const std::vector<RidgeLine> lines = trace_ridge_lines(m, {key_at(m, 15, 10), key_at(m, 30, 10)});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].points.size(), 31u);
  }
}

TEST(SplineSeeds, PeakMaskThresholds) {
  Workers workers(1);
  RidgeMaps m = mask_line(10, 40);
  m.strength[10 * 64 + 12] = 0.008f;
  m.strength[10 * 64 + 14] = 0.02f;
  const std::vector<SeedKey> keys = ridge_peak_mask(m, workers.w);
  EXPECT_EQ(m.polarity[10 * 64 + 12], 0);  // too weak for the mask
  EXPECT_EQ(m.polarity[10 * 64 + 14], 1);  // in the mask ...
  // The low 32 bits of a key are its pixel index.
  for (SeedKey k : keys) EXPECT_NE(k & 0xFFFFFFFFu, 10u * 64 + 14);  // ... but no seed
  // The 31 pixels from 10 to 40, less the two weakened ones. The rest are equally strong, and
  // equal neighbours along the line do not stop each other from being seeds.
  EXPECT_EQ(keys.size(), 29u);
}

}  // namespace
}  // namespace trovex
