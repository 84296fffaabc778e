// Lattices: the autocorrelation profile and its period rule, the cell
// quantisation a decoder inverts, the interpolation taps, and the two layer
// models of a frame made of one repeated cell; the lag-block kernel's forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "image.h"
#include "kernels.h"
#include "lattice_patches.h"
#include "patch_test_support.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

// A w x h frame whose planes are f(c, x, y).
Image3 frame_of(size_t w, size_t h, const std::function<float(size_t, size_t, size_t)>& f) {
  Image3 im = image3_new(w, h);
  for (size_t c = 0; c < 3; ++c) {
    for (size_t y = 0; y < h; ++y) {
      for (size_t x = 0; x < w; ++x) im.plane(c).row_f32(y)[x] = f(c, x, y);
    }
  }
  return im;
}

// A fixed pseudo-random value in [-0.5, 0.5) per (a, b).
float cell_value(size_t a, size_t b) {
  std::mt19937 rng(uint32_t(a * 131 + b * 7 + 1));
  return std::uniform_real_distribution<float>(-0.5f, 0.5f)(rng);
}

TEST(LatticeProfile, PeriodsAndLengths) {
  struct Case {
    std::string tag;
    size_t w, h;
    std::function<float(size_t, size_t, size_t)> f;
    size_t length;
    std::optional<uint64_t> period;
  };
  const std::vector<Case> cases = {
      {"stripes of period 6", 60, 20, [](size_t, size_t x, size_t) { return cell_value(x % 6, 0); }, 31, 6},
      // The first peak from lag 4 on: period 3 shows at 6, period 2 at 4.
      {"period 3", 60, 20, [](size_t, size_t x, size_t) { return cell_value(x % 3, 1); }, 31, 6},
      // Sampled rows shifted by 0, 4 and 2 samples: each row's own products
      // show period 6 (an average of the rows would show only period 2).
      {"diagonal stripes", 60, 24, [](size_t, size_t x, size_t y) { return cell_value((x + y) % 6, 5); }, 31, 6},
      {"period 2", 60, 20, [](size_t, size_t x, size_t) { return x % 2 ? 0.8f : 0.1f; }, 31, 4},
      // Every row constant: ones at every lag, the rule's first lag.
      {"horizontal stripes", 40, 20, [](size_t, size_t, size_t y) { return y % 8 < 4 ? 0.7f : 0.2f; }, 21, 4},
      {"lines of 9", 9, 20, [](size_t, size_t x, size_t) { return cell_value(x % 4, 2); }, 5, std::nullopt},
      {"lines of 100", 100, 8, [](size_t, size_t x, size_t) { return cell_value(x % 7, 3); }, 51, 7},
      {"lines of 192", 192, 8, [](size_t, size_t x, size_t) { return cell_value(x % 5, 4); }, 97, 5},
      {"lines of 400", 400, 8, [](size_t, size_t x, size_t) { return cell_value(x % 5, 4); }, 97, 5},
  };
  for (const Case& c : cases) {
    const std::vector<float> p = lattice_autocorrelation_profile(frame_of(c.w, c.h, c.f), true);
    ASSERT_EQ(p.size(), c.length) << c.tag;
    EXPECT_NEAR(p[0], 1.0f, 1e-6) << c.tag;
    EXPECT_EQ(lattice_period(p), c.period) << c.tag;
    if (c.period) {
      EXPECT_NEAR(p[*c.period], 1.0f, 0.2) << c.tag;
    }
  }
  // A flat frame: every lag 0, lag 0 included; no period.
  const std::vector<float> flat = lattice_autocorrelation_profile(frame_of(40, 40, [](size_t, size_t, size_t) {
                                                                     return 0.3f;
                                                                   }),
                                                                   false);
  EXPECT_EQ(flat, std::vector<float>(21, 0.0f));
  EXPECT_EQ(lattice_period(flat), std::nullopt);
}

// The lines' sums made on a pool and added in line order: the profile of
// every thread count is the serial one to the bit, along rows and columns
// (lines of odd length, a line count that is no multiple of the step).
TEST(LatticeProfile, ThePoolGivesTheSerialProfile) {
  const Image3 frame = patch_test::noise_image(150, 101, 7);
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  for (const size_t threads : {2u, 4u}) {
    ThreadPool pool = thread_pool_new(threads);
    for (const bool along_rows : {true, false}) {
      const std::vector<float> serial = lattice_autocorrelation_profile(frame, along_rows);
      const std::vector<float> pooled = lattice_autocorrelation_profile(frame, along_rows, pool, threads, *scratch);
      ASSERT_EQ(serial.size(), pooled.size());
      EXPECT_EQ(std::memcmp(serial.data(), pooled.data(), serial.size() * sizeof(float)), 0)
          << threads << " threads, rows " << along_rows;
    }
  }
}

// The profile as the rule states it: each sampled line's products summed
// one sample after another in single precision, lag by lag, the lines'
// sums added in double in line order.
std::vector<float> plain_profile(const Image3& image, bool along_rows) {
  const ImagePlane& y = image.plane(1);
  const size_t n = along_rows ? y.xsize() : y.ysize();
  const size_t lines = along_rows ? y.ysize() : y.xsize();
  auto at = [&](size_t line, size_t i) { return along_rows ? y.row_f32(line)[i] : y.row_f32(i)[line]; };
  double sum = 0.0;
  size_t count = 0;
  for (size_t l = 0; l < lines; l += 4) {
    for (size_t i = 0; i < n; ++i) sum += at(l, i);
    count += n;
  }
  const float mean = static_cast<float>(sum / static_cast<double>(count));
  const size_t len = std::min<size_t>(n / 2, 96) + 1;
  std::vector<double> xs(len, 0.0), ys(len, 0.0), zs(len, 0.0);
  for (size_t l = 0; l < lines; l += 4) {
    for (size_t k = 0; k < len; ++k) {
      float x = 0.0f, yy = 0.0f, z = 0.0f;
      for (size_t i = 0; i + k < n; ++i) {
        const float a = at(l, i) - mean, b = at(l, i + k) - mean;
        x += a * b;
        yy += a * a;
        z += b * b;
      }
      xs[k] += x;
      ys[k] += yy;
      zs[k] += z;
    }
  }
  std::vector<float> p(len, 0.0f);
  for (size_t k = 0; k < len; ++k) {
    if (ys[k] * zs[k] > 0.0) p[k] = static_cast<float>(xs[k] / std::sqrt(ys[k] * zs[k]));
  }
  return p;
}

// Lines short enough that no lag block is whole, lines whose last block has
// one lag, and the longest profile (97 lags): the profile is the plain one
// to the bit, along rows and columns.
TEST(LatticeProfile, IsThePlainSumOfEachLinesProducts) {
  struct Case {
    size_t w, h;
  };
  const std::vector<Case> cases = {{8, 9}, {13, 11}, {16, 17}, {31, 12}, {34, 40}, {201, 30}};
  for (const Case& c : cases) {
    const Image3 frame = patch_test::noise_image(c.w, c.h, uint32_t(c.w * 7 + c.h), -0.3f, 0.6f);
    for (const bool along_rows : {true, false}) {
      const std::vector<float> want = plain_profile(frame, along_rows);
      const std::vector<float> got = lattice_autocorrelation_profile(frame, along_rows);
      ASSERT_EQ(got.size(), want.size()) << c.w << "x" << c.h << " rows " << along_rows;
      EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
          << c.w << "x" << c.h << " rows " << along_rows;
    }
  }
}

// Both forms of the lag-block kernel against each lag's plain sum, bit for
// bit: lengths around the AVX2 form's one-vector step, starts off any
// alignment, and sums that start from values already there.
TEST(LatticeProfile, LagBlockFormsAreThePlainSumOfEachLag) {
  struct Case {
    size_t count, offset;
  };
  const Case cases[] = {{0, 0}, {1, 3}, {7, 1}, {8, 0}, {9, 5}, {31, 2}, {100, 7}};
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-1.5f, 1.5f);
  for (const Case& c : cases) {
    std::vector<float> a(c.count + c.offset), b(c.count + kLatticeLagBlock + c.offset);
    std::vector<float> s(b.size());
    for (float& v : a) v = value(rng);
    for (float& v : b) v = value(rng);
    for (float& v : s) v = value(rng) * value(rng);
    float x0[kLatticeLagBlock], z0[kLatticeLagBlock];
    for (size_t j = 0; j < kLatticeLagBlock; ++j) x0[j] = value(rng), z0[j] = value(rng);
    const float* ap = a.data() + c.offset;
    const float* bp = b.data() + c.offset;
    const float* sp = s.data() + c.offset;
    float want_x[kLatticeLagBlock], want_z[kLatticeLagBlock];
    for (size_t j = 0; j < kLatticeLagBlock; ++j) {
      float xj = x0[j], zj = z0[j];
      for (size_t i = 0; i < c.count; ++i) {
        const float product = ap[i] * bp[i + j];
        xj = xj + product;
        zj = zj + sp[i + j];
      }
      want_x[j] = xj;
      want_z[j] = zj;
    }
    for (const LatticeLagBlockKernel form : {&lattice_lag_block_baseline, &lattice_lag_block_avx2}) {
      if (form == &lattice_lag_block_avx2 && !cpu_features().avx2) continue;
      const char* name = form == &lattice_lag_block_avx2 ? "AVX2" : "baseline";
      float x[kLatticeLagBlock], z[kLatticeLagBlock];
      std::memcpy(x, x0, sizeof(x));
      std::memcpy(z, z0, sizeof(z));
      form(ap, bp, sp, c.count, x, z);
      EXPECT_EQ(std::memcmp(x, want_x, sizeof(x)), 0) << c.count << " samples at +" << c.offset << ", " << name;
      EXPECT_EQ(std::memcmp(z, want_z, sizeof(z)), 0) << c.count << " samples at +" << c.offset << ", " << name;
    }
  }
}

TEST(LatticeProfile, PeriodRule) {
  struct Case {
    std::vector<float> p;
    std::optional<uint64_t> period;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {{1, 0.9f, 0.9f, 0.9f, 0.9f}, std::nullopt},                          // shorter than 6
      {{1, 0.9f, 0.9f, 0.9f, 0.4f, 0.3f, 0.2f}, std::nullopt},              // lags 1-3 are never periods
      {{1, 0, 0, 0, 0.5f, 0.4f, 0}, 4},                                      // exactly 0.5
      {{1, 0, 0, 0, 0.2f, 0.6f, 0.6f, 0.1f}, 5},                             // a plateau's first lag
      {{1, 0, 0, 0, 0.2f, 0.3f, 0.4f, 0.9f}, std::nullopt},                 // the last lag has no right side
      {{1, 0, 0, 0, nan, 0.3f, 0.7f, 0.1f}, 6},                              // NaN never qualifies
  };
  for (const Case& c : cases) EXPECT_EQ(lattice_period(c.p), c.period) << c.p.size();
}

TEST(LatticeCells, QuantizeAsADecoderDequantizes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const LatticeCell cell = {std::vector<float>{0.001f, 0.0f, nan, 1e9f},
                            std::vector<float>{0.5f, 1.0f / 1024, -1.0f / 1024, 0.0f},
                            std::vector<float>{0.25f, 0.0f, 0.0f}};
  const QuantizedLatticeCell q = quantize_lattice_cells(cell);
  EXPECT_EQ(q[0], (std::vector<int32_t>{256, 1, -1, 0}));
  EXPECT_EQ(q[1], (std::vector<int32_t>{4, 0, 0, std::numeric_limits<int32_t>::max()}));
  EXPECT_EQ(q[2], (std::vector<int32_t>{-192, -1, 1}));  // only as many as the shorter of Y and B
  const LatticeCell back = dequantize_lattice_cells(q);
  EXPECT_EQ(back[0][0], 0.0009765625f);
  EXPECT_EQ(back[1][0], 0.5f);
  EXPECT_EQ(back[2][0], 0.25f);
  EXPECT_EQ(back[2][1], 0.0f);
  EXPECT_EQ(back[2].size(), 3u);
  // Quantising what a decoder sees gives the same integers.
  const QuantizedLatticeCell again = quantize_lattice_cells(back);
  EXPECT_EQ(again[0], q[0]);
  EXPECT_EQ(again[2], q[2]);
}

TEST(LatticeCells, ResampleTaps) {
  const std::vector<ResampleTap> taps = lattice_resample_taps(4, 0.25f, 3, 0, 12);
  ASSERT_EQ(taps.size(), 12u);
  const std::vector<std::pair<size_t, ResampleTap>> want = {
      {0, {0, 1, 0.0f}},  {1, {0, 1, 0.0f}},     {2, {0, 1, 0.125f}}, {6, {1, 2, 0.125f}},
      {9, {1, 2, 0.875f}}, {10, {2, 2, 0.0f}}, {11, {2, 2, 0.0f}},
  };
  for (const auto& [i, t] : want) EXPECT_EQ(taps[i], t) << i;
  // Odd periods put the centre of cell c on pixel c * period + (period - 1) / 2.
  const std::vector<ResampleTap> odd = lattice_resample_taps(5, 0.2f, 4, 5, 10);
  EXPECT_EQ(odd[2], (ResampleTap{1, 2, 0.0f}));
  EXPECT_TRUE(lattice_resample_taps(4, 0.25f, 3, 5, 5).empty());
}

TEST(LatticeLayers, TooSmallOrAperiodicFramesHaveNone) {
  EXPECT_FALSE(detect_lattice_layers(frame_of(9, 40, [](size_t, size_t x, size_t y) {
                 return cell_value(x % 4, y % 4);
               })).has_value());
  EXPECT_FALSE(detect_lattice_layers(frame_of(40, 8, [](size_t, size_t x, size_t y) {
                 return cell_value(x % 4, y % 4);
               })).has_value());
  EXPECT_FALSE(detect_lattice_layers(patch_test::noise_image(64, 64, 3)).has_value());
}

// A 5 x 7 cell of Y over `offset` (and a weaker X), scaled per cell column
// by `gain`, on 53 x 45 pixels: 10 x 6 cells and a 3-column and 3-row rim
// outside them.
Image3 gained_lattice(float offset, const std::function<float(size_t)>& gain) {
  return frame_of(53, 45, [&](size_t c, size_t x, size_t y) {
    const float p = cell_value(x % 5, y % 7);
    const float g = gain(x / 5);
    if (c == 1) return offset + g * p;
    if (c == 0) return 0.02f * g * p;
    return 0.3f;
  });
}

TEST(LatticeLayers, MeanCellModelLeavesAFlatResidual) {
  const Image3 in = gained_lattice(0.4f, [](size_t) { return 0.3f; });
  const std::optional<LatticeLayers> l = detect_lattice_layers(in);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->cell_width, 5u);
  EXPECT_EQ(l->cell_height, 7u);
  ASSERT_EQ(l->positions.size(), 60u);
  EXPECT_EQ(l->positions[11], (PatchPosition{5, 7}));
  for (size_t c = 0; c < 3; ++c) ASSERT_EQ(l->cell_a[c].size(), 35u);
  // Inside the grid the residual is the cell's mean up to the integer steps
  // (1/512 of Y, 1/4096 of X); the rim keeps the input.
  for (size_t y = 0; y < 45; ++y) {
    for (size_t x = 0; x < 53; ++x) {
      const bool grid = x < 50 && y < 42;
      for (size_t c = 0; c < 3; ++c) {
        const float a = l->image_a.plane(c).row_f32(y)[x], v = in.plane(c).row_f32(y)[x];
        if (!grid) {
          ASSERT_EQ(a, v);
          ASSERT_EQ(l->image_b.plane(c).row_f32(y)[x], v);
          ASSERT_EQ(l->base_b.plane(c).row_f32(y)[x], 0.0f);
        }
      }
      if (grid) {
        EXPECT_NEAR(l->image_a.plane(1).row_f32(y)[x], l->image_a.plane(1).row_f32(0)[0], 1.0 / 512) << x << "," << y;
        EXPECT_NEAR(l->image_a.plane(0).row_f32(y)[x], l->image_a.plane(0).row_f32(0)[0], 1.0 / 4096);
      }
    }
  }
  // The cell's patch entry (every cell, drawn from one reference cell) codes.
  PatchEntry e;
  e.positions = l->positions;
  e.width = l->cell_width;
  e.height = l->cell_height;
  e.slot = 2;
  e.blend = 1;
  patch_test::expect_codable({e}, 53, 45, 5, 7);
}

// The models made a plane per task on a pool are the one-thread models bit
// for bit: cells, residuals, amplitudes and rest, with a gain that varies so
// that every plane's basis and amplitudes differ.
TEST(LatticeLayers, ThePoolGivesTheSerialLayers) {
  const Image3 in = frame_of(53, 45, [](size_t c, size_t x, size_t y) {
    const float g = 0.1f + 0.03f * float(x / 5) + 0.02f * float(y / 7);
    return (c == 1 ? 0.4f : 0.1f * float(c)) + (c == 1 ? 1.0f : 0.05f * float(c + 1)) * g * cell_value(x % 5, y % 7);
  });
  const std::optional<LatticeLayers> serial = detect_lattice_layers(in);
  ASSERT_TRUE(serial.has_value());
  const auto same = [](const Image3& a, const Image3& b) {
    for (size_t c = 0; c < 3; ++c) {
      const auto x = a.plane(c).f32_span(), y = b.plane(c).f32_span();
      if (x.size() != y.size() || std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) != 0) return false;
    }
    return true;
  };
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  for (const size_t threads : {2u, 3u}) {
    ThreadPool pool = thread_pool_new(threads);
    const std::optional<LatticeLayers> pooled = detect_lattice_layers(in, pool, threads, *scratch);
    thread_pool_drop(pool);
    ASSERT_TRUE(pooled.has_value()) << threads;
    EXPECT_EQ(pooled->cell_width, serial->cell_width);
    EXPECT_EQ(pooled->cell_height, serial->cell_height);
    EXPECT_TRUE(pooled->positions == serial->positions);
    EXPECT_TRUE(pooled->cell_a == serial->cell_a) << threads;
    EXPECT_TRUE(pooled->cell_b == serial->cell_b) << threads;
    EXPECT_TRUE(same(pooled->image_a, serial->image_a)) << threads;
    EXPECT_TRUE(same(pooled->image_b, serial->image_b)) << threads;
    EXPECT_TRUE(same(pooled->base_b, serial->base_b)) << threads;
  }
}

TEST(LatticeLayers, AmplitudeModelFollowsTheGain) {
  // The gain grows linearly across cell columns.
  const Image3 in = gained_lattice(0.0f, [](size_t cx) { return 0.1f + 0.03f * float(cx); });
  const std::optional<LatticeLayers> l = detect_lattice_layers(in);
  ASSERT_TRUE(l.has_value());
  ASSERT_EQ(l->cell_width, 5u);
  // At cell centres (x = 5 cx + 2, y = 7 cy + 3) the amplitude image holds the
  // cell's own amplitude, proportional to the gain; between centres of a
  // linear gain the interpolation is exact, so amplitude x basis gives the
  // cell back up to the basis' integer step and the rest lands in base_b.
  const float a0 = l->image_b.plane(1).row_f32(3)[2];
  ASSERT_NE(a0, 0.0f);
  for (size_t cx = 1; cx < 10; ++cx) {
    EXPECT_NEAR(l->image_b.plane(1).row_f32(10)[5 * cx + 2] / a0, (0.1f + 0.03f * float(cx)) / 0.1f, 1e-3) << cx;
  }
  for (size_t y = 3; y < 39; ++y) {
    for (size_t x = 2; x < 48; ++x) {
      EXPECT_NEAR(l->base_b.plane(1).row_f32(y)[x], 0.0f, 0.01f) << x << "," << y;
    }
  }
  // B is flat: its basis has no energy, and the floors keep everything finite.
  for (float v : l->image_b.plane(2).f32_span()) ASSERT_TRUE(std::isfinite(v));
  for (float v : l->base_b.plane(2).f32_span()) ASSERT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace trovex
