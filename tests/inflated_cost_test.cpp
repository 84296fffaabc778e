// The block cost kernels on small hand-worked fixtures: the quantisation
// error kernel and its bit estimate, the pixel error terms, the colour-edge
// error, the two inflated-cost steps, and the two kernel forms against each
// other.
#include "inflated_cost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "coeff_order.h"
#include "dct.h"
#include "frame/vardct.h"
#include "image.h"
#include "image_header.h"
#include "kernel_test_support.h"
#include "kernels.h"
#include "xyb.h"

namespace trovex {
namespace {

using test_support::failure_message;
using test_support::has_avx2_fma;

std::vector<const CostKernels*> forms() {
  static const CostKernels baseline = cost_kernels_baseline(), avx2 = cost_kernels_avx2();
  std::vector<const CostKernels*> f = {&baseline};
  if (has_avx2_fma()) f.push_back(&avx2);
  return f;
}

TEST(Log2Table, ExactPowersOfTwo) {
  const auto& t = log2p1_table();
  EXPECT_EQ(t[0], 0.0f);
  EXPECT_EQ(t[1], 1.0f);
  EXPECT_EQ(t[3], 2.0f);
  EXPECT_EQ(t[7], 3.0f);
  EXPECT_EQ(t[1023], 10.0f);
}

// ---------------------------------------------------------------------------
// Quantisation error

struct QuantCase {
  size_t index;
  float coefficient;
  float error;  // coefficient minus its dequantised value
};

TEST(QuantizationError, LevelsReconstructionAndBits) {
  // 8x8, corner 1x1, unit weights and scale, bias 0.9, numerator 0.145.
  const QuantCase cases[] = {
      {0, 7.0f, 0.0f},                      // the corner is left out
      {1, 0.3f, 0.3f},                      // below the threshold: level 0
      {2, 1.0f, 1.0f - 0.9f},               // level 1 reconstructs to the bias
      {8, 2.0f, 2.0f - (2.0f - 0.0725f)},   // level 2: 2 - 0.145 / 2
      {9, 0.5f, 0.5f - 0.9f},               // |u| equal to the threshold quantises
      {10, 2.5f, 2.5f - (3.0f - 0.145f / 3)},  // halves round away from zero
      {16, -1.4f, -1.4f + 0.9f},
  };
  std::vector<float> coeff(64, 0.0f), inv(64, 1.0f), err(64);
  for (const QuantCase& c : cases) coeff[c.index] = c.coefficient;
  const float th[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  const auto scan = natural_scan_positions(8, 8);
  std::vector<std::vector<float>> errors;
  for (const CostKernels* k : forms()) {
    for (bool rate : {false, true}) {
      const QuantErrorKernel q = rate ? k->quantization_error_rate : k->quantization_error;
      const float bits = q(coeff, inv, th, 8, 1.0f, -0.9f, 0.145f, 8, 4, 1, 1, err, log2p1_table().data(), scan);
      for (const QuantCase& c : cases) EXPECT_NEAR(err[c.index], c.error, 1e-6) << c.index;
      // Levels 1, 2, 1, 3, -1 at natural positions 5, 2, 4, 7, 3: the last
      // nonzero level at 7 passes 8 - (5 + 1) = 2 zeros.
      const float want = rate ? (1 + 1 + 1.5849625f + 2 + 1 + 1.6f * 5) + 0.4f * 2.5849625f + 0.5f * 2 : 0.0f;
      EXPECT_NEAR(bits, want, 1e-5) << rate;
      errors.push_back(err);
    }
  }
  for (const auto& e : errors) EXPECT_EQ(e, errors[0]);
}

TEST(QuantizationError, QuadrantsScaleAndCorner) {
  // 16 columns x 8 rows, split at 8, corner 2x1; the bottom-right quadrant
  // alone has a low threshold. Weight 2 x scale 0.5 is a unit step.
  std::vector<float> coeff(128, 0.0f), inv(128, 2.0f), err(128);
  coeff[5 * 16 + 12] = 0.6f;  // quadrant 3
  coeff[5 * 16 + 2] = 0.6f;   // quadrant 2
  coeff[1] = 50.0f;           // inside the corner
  const float th[4] = {10, 10, 10, 0.1f};
  for (const CostKernels* k : forms()) {
    k->quantization_error(coeff, inv, th, 16, 0.5f, 1.0f, 0.0f, 8, 8, 2, 1, err, nullptr, {});
    EXPECT_NEAR(err[5 * 16 + 12], 0.6f - 1.0f, 1e-6);
    EXPECT_NEAR(err[5 * 16 + 2], 0.6f, 1e-6);
    EXPECT_EQ(err[1], 0.0f);
  }
  EXPECT_EQ(failure_message([&] {
              forms()[0]->quantization_error(coeff, inv, th, 16, 1, 1, 0, 9, 8, 2, 1, err, nullptr, {});
            }),
            "assertion failed: coeff.len() >= n && inv.len() >= n && coeff_error.len() >= n");
  EXPECT_EQ(failure_message([&] {
              forms()[0]->quantization_error_rate(coeff, inv, th, 16, 1, 1, 0, 8, 8, 2, 1, err,
                                                  log2p1_table().data(), natural_scan_positions(8, 8));
            }),
            "assertion failed: !COMPUTE_RATE || scan_pos.len() >= n");
}

// Rows of an 8-wide transform straddle the split (and the corner): each of
// their lanes must still see its own side's threshold and the corner stay
// clear, with the errors the one-column layout (one coefficient at a time)
// gives for the same numbers.
TEST(QuantizationError, EightWideRowsMatchTheOneColumnLayout) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-4, 4);
  std::vector<float> coeff(64), inv(64), wide(64), column(64);
  for (size_t i = 0; i < 64; ++i) {
    coeff[i] = i % 5 == 0 ? std::round(u(rng)) + 0.5f : u(rng);
    inv[i] = 0.5f + std::fabs(u(rng)) / 4;
  }
  const float same[4] = {0.6f, 0.6f, 0.6f, 0.6f};
  const auto scan = natural_scan_positions(8, 8);
  for (const CostKernels* k : forms()) {
    k->quantization_error(coeff, inv, same, 8, 1.1f, 0.9f, 0.145f, 8, 4, 0, 0, wide, nullptr, {});
    k->quantization_error(coeff, inv, same, 1, 1.1f, 0.9f, 0.145f, 64, 1, 0, 0, column, nullptr, {});
    EXPECT_EQ(wide, column);
  }
  // Split at 4: the left threshold keeps 0.6 at level 0, the right one
  // quantises it; the 2x1 corner is cleared whatever it holds.
  std::vector<float> c(64, 0.0f), unit(64, 1.0f), err(64);
  c[2 * 8 + 2] = 0.6f;
  c[2 * 8 + 6] = 0.6f;
  c[0] = c[1] = 30.0f;
  const float split[4] = {1.0f, 0.5f, 1.0f, 0.5f};
  for (const CostKernels* k : forms()) {
    const float bits = k->quantization_error_rate(c, unit, split, 8, 1.0f, 0.9f, 0.145f, 8, 4, 2, 1, err,
                                                  log2p1_table().data(), scan);
    EXPECT_NEAR(err[2 * 8 + 2], 0.6f, 1e-6);
    EXPECT_NEAR(err[2 * 8 + 6], 0.6f - 0.9f, 1e-6);
    EXPECT_EQ(err[0], 0.0f);
    EXPECT_EQ(err[1], 0.0f);
    // One level 1: log2(2) + 1.6 + 0.4 log2(2), and the zeros before it.
    EXPECT_NEAR(bits, 1.0f + 1.6f + 0.4f + 0.5f * static_cast<float>(scan[2 * 8 + 6] + 1 - 1 - 2), 1e-5);
  }
}

// The bits count the nonzero levels of whole groups of eight from the
// comparison they were quantised with: on random blocks of every width,
// with one threshold and no corner, they must equal the bits of the same
// numbers taken one coefficient at a time (the one-column layout adds the
// same terms in the same order).
TEST(QuantizationError, BitsOfWholeGroupsMatchTheOneColumnLayout) {
  struct Shape {
    size_t columns, rows;
  };
  const Shape shapes[] = {{8, 8}, {16, 8}, {16, 16}, {32, 8}, {32, 32}, {64, 32}, {64, 64}};
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-3, 3);
  const float same[4] = {0.55f, 0.55f, 0.55f, 0.55f};
  for (const Shape& s : shapes) {
    const size_t n = s.columns * s.rows;
    std::vector<float> coeff(n), inv(n), wide(n), column(n);
    for (size_t i = 0; i < n; ++i) {
      // Mostly zero levels, some large ones (in every other run of 64), so
      // groups hold none, a few or all.
      coeff[i] = i % 3 == 0 && i % 128 < 64 ? u(rng) * 40.0f : u(rng) * 0.2f;
      inv[i] = 0.5f + std::fabs(u(rng)) / 6;
    }
    const auto scan = natural_scan_positions(s.columns, s.rows);
    for (const CostKernels* k : forms()) {
      const float a = k->quantization_error_rate(coeff, inv, same, s.columns, 1.2f, 0.9f, 0.145f, s.rows,
                                                 s.columns / 2, 0, 0, wide, log2p1_table().data(), scan);
      const float b = k->quantization_error_rate(coeff, inv, same, 1, 1.2f, 0.9f, 0.145f, n, 1, 0, 0, column,
                                                 log2p1_table().data(), scan);
      EXPECT_EQ(a, b) << s.columns << "x" << s.rows;
      EXPECT_GT(a, 0.0f);
      EXPECT_EQ(wide, column) << s.columns << "x" << s.rows;
    }
  }
}

TEST(QuantizationError, FormsAgreeBitForBitOnRandomBlocks) {
  if (!has_avx2_fma()) GTEST_SKIP() << "one form on this processor";
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-6, 6);
  std::vector<float> coeff(1024), inv(1024), a(1024), b(1024);
  for (size_t i = 0; i < coeff.size(); ++i) {
    // Some exact halves among them, and a few levels past 2^23.
    coeff[i] = i % 7 == 0 ? std::round(u(rng)) + 0.5f : u(rng);
    if (i % 101 == 0) coeff[i] = 1e7f * u(rng);
    inv[i] = 0.5f + std::fabs(u(rng)) / 6;
  }
  const float th[4] = {0.5f, 0.6f, 0.7f, 0.8f};
  const auto scan = natural_scan_positions(32, 32);
  const auto& base = *forms()[0];
  const auto& fast = *forms()[1];
  const float x = base.quantization_error_rate(coeff, inv, th, 32, 1.3f, 0.93f, 0.145f, 32, 16, 4, 4, a,
                                               log2p1_table().data(), scan);
  const float y = fast.quantization_error_rate(coeff, inv, th, 32, 1.3f, 0.93f, 0.145f, 32, 16, 4, 4, b,
                                               log2p1_table().data(), scan);
  EXPECT_EQ(x, y);
  EXPECT_EQ(a, b);
}

TEST(NaturalScan, OrdersOfTheFormat) {
  // Position of each coefficient: 8x8 is the zig-zag, 16x8 and 32x8 start as
  // the format's orders do.
  auto order_of = [](size_t columns, size_t rows, size_t count) {
    const auto pos = natural_scan_positions(columns, rows);
    std::vector<uint32_t> order(count);
    for (size_t i = 0; i < pos.size(); ++i) {
      if (pos[i] < count) order[pos[i]] = static_cast<uint32_t>(i);
    }
    return order;
  };
  const std::span<const uint32_t> zigzag = natural_order_for_strategy(static_cast<uint8_t>(StrategyCode::Dct8x8));
  EXPECT_EQ(order_of(8, 8, 64), std::vector<uint32_t>(zigzag.begin(), zigzag.end()));
  EXPECT_EQ(order_of(8, 8, 10), (std::vector<uint32_t>{0, 1, 8, 16, 9, 2, 3, 10, 17, 24}));
  EXPECT_EQ(order_of(16, 8, 8), (std::vector<uint32_t>{0, 1, 16, 2, 3, 17, 32, 18}));
  EXPECT_EQ(order_of(32, 8, 10), (std::vector<uint32_t>{0, 1, 2, 3, 32, 4, 5, 33, 34, 6}));
  // Every table is a permutation.
  for (auto [c, r] : {std::pair{8, 8}, std::pair{16, 8}, std::pair{16, 16}, std::pair{32, 8}, std::pair{32, 16},
                      std::pair{32, 32}, std::pair{64, 32}, std::pair{64, 64}}) {
    auto pos = natural_scan_positions(c, r);
    ASSERT_EQ(pos.size(), static_cast<size_t>(c * r)) << c << "x" << r;
    std::vector<uint32_t> sorted(pos.begin(), pos.end());
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i) << c << "x" << r;
  }
  // Taller than wide, sides that are no power of two blocks, a long side
  // eight times the short one, empty or too large.
  for (auto [c, r] : {std::pair{8, 16}, std::pair{24, 8}, std::pair{12, 8}, std::pair{64, 8}, std::pair{0, 8},
                      std::pair{128, 128}}) {
    EXPECT_EQ(failure_message([c = c, r = r] { natural_scan_positions(c, r); }), "scan lut shape") << c << "x" << r;
  }
}

// ---------------------------------------------------------------------------
// Pixel error kernels

TEST(PixelError, ExtractRepeatsTheLastColumnAndRow) {
  ImagePlane plane(13, 11);
  for (size_t i = 0; i < plane.size(); ++i) plane.f32()[i] = static_cast<float>(i);
  std::vector<float> error(64, 0.25f), orig(64), recon(64);
  for (const CostKernels* k : forms()) {
    k->extract_block_pair(plane, 8, 8, 8, 8, error, orig, recon);
    for (size_t y = 0; y < 8; ++y) {
      for (size_t x = 0; x < 8; ++x) {
        const float want = plane.f32()[std::min<size_t>(8 + y, 10) * 13 + std::min<size_t>(8 + x, 12)];
        EXPECT_EQ(orig[8 * y + x], want) << x << " " << y;
        EXPECT_EQ(recon[8 * y + x], want - 0.25f);
      }
    }
  }
}

// Blocks inside the plane, across its right or bottom edge, or both: the
// original repeats the last column and row, the reconstruction is the
// original less the error, in every form.
TEST(PixelError, ExtractInsideAndAcrossTheEdges) {
  ImagePlane plane(37, 29);
  for (size_t i = 0; i < plane.size(); ++i) plane.f32()[i] = 0.01f * static_cast<float>((i * 37) % 101) - 0.3f;
  struct Case {
    const char* name;
    size_t x0, y0, w, h;
  };
  const Case cases[] = {
      {"inside 8x8", 8, 8, 8, 8},     {"inside 16x32", 16, 0, 16, 32}, {"right edge", 24, 8, 16, 8},
      {"bottom edge", 0, 24, 32, 8},  {"corner", 32, 24, 8, 8},       {"wide inside", 0, 0, 32, 16},
      {"twelve wide", 4, 4, 12, 8},   {"past the right edge", 40, 8, 8, 8},
  };
  for (const Case& c : cases) {
    std::vector<float> error(c.w * c.h), orig(c.w * c.h), recon(c.w * c.h);
    for (size_t i = 0; i < error.size(); ++i) error[i] = 0.001f * static_cast<float>(i % 17) - 0.007f;
    for (const CostKernels* k : forms()) {
      k->extract_block_pair(plane, c.x0, c.y0, c.w, c.h, error, orig, recon);
      for (size_t y = 0; y < c.h; ++y) {
        for (size_t x = 0; x < c.w; ++x) {
          const float want = plane.f32()[std::min<size_t>(c.y0 + y, 28) * 37 + std::min<size_t>(c.x0 + x, 36)];
          ASSERT_EQ(orig[c.w * y + x], want) << c.name << " " << x << " " << y;
          ASSERT_EQ(recon[c.w * y + x], want - error[c.w * y + x]) << c.name << " " << x << " " << y;
        }
      }
    }
  }
}

TEST(PixelError, SsimOfFlatWindows) {
  // Windows of constant a against constant b: SSIM = (2ab + C1) / (a^2 + b^2 + C1).
  const double a = 1.0, b = 0.5;
  const double dissimilar = 1.0 - (2 * a * b + 0.0001) / (a * a + b * b + 0.0001);
  std::vector<float> orig(16 * 16, 1.0f), recon(16 * 16, 0.5f);
  for (const CostKernels* k : forms()) {
    EXPECT_EQ(k->block_ssim_error(orig, orig, 16, 16), 0.0f);
    EXPECT_NEAR(k->block_ssim_error(orig, recon, 16, 16), 4 * 64 * dissimilar, 1e-4);
  }
  // A 13 x 11 visible part of a 16-stride block: windows of 64, 40, 24 and
  // 15 samples.
  EXPECT_NEAR(block_ssim_error_clipped(orig, recon, 16, 13, 11), (64 + 40 + 24 + 15) * dissimilar, 1e-4);
  EXPECT_EQ(block_ssim_error_clipped(orig, recon, 16, 0, 11), 0.0f);
  EXPECT_EQ(failure_message([&] { forms()[0]->block_ssim_error(orig, recon, 12, 16); }),
            "assertion failed: width.is_multiple_of(8) && height.is_multiple_of(8)");
  EXPECT_EQ(failure_message([&] { block_ssim_error_clipped(orig, recon, 8, 13, 11); }),
            "assertion failed: width <= stride");
}

TEST(PixelError, GradientEnergyAndMaskedCells) {
  std::vector<float> ramp(64), flat(64, 0.7f), src(64, 0.0f), step(64), stairs(64), masked_src(64);
  for (size_t i = 0; i < 64; ++i) {
    const size_t x = i % 8;
    ramp[i] = static_cast<float>(x);
    step[i] = x >= 4 ? 1.0f : 0.0f;
    stairs[i] = x >= 4 ? 1.0f : x >= 2 ? 0.25f : 0.0f;
    masked_src[i] = x >= 4 ? 0.5f : 0.0f;
  }
  const float f = 0.01f;
  for (const CostKernels* k : forms()) {
    EXPECT_EQ(k->pixel.error_gradient_energy(ramp, 8, 8), 56.0f);  // 7 unit steps on 8 rows
    EXPECT_EQ(k->pixel.error_gradient_energy(flat, 8, 8), 0.0f);
    EXPECT_EQ(k->pixel.masked_gradient_error(flat, src, 8, 8, f), 0.0f);
    // One step between columns 3 and 4: one term per cell row of the left cells.
    EXPECT_NEAR(k->pixel.masked_gradient_error(step, src, 8, 8, f), 2 * (1 - f) * (1 - f), 1e-6);
    // A smaller step in the same cells does not add: only each cell's largest counts.
    EXPECT_NEAR(k->pixel.masked_gradient_error(stairs, src, 8, 8, f), 2 * (0.75f - f) * (0.75f - f), 1e-6);
    // An error step of exactly half the source's step plus the floor is masked.
    std::vector<float> half(64);
    for (size_t i = 0; i < 64; ++i) half[i] = i % 8 >= 4 ? 0.25f + f : 0.0f;
    EXPECT_NEAR(k->pixel.masked_gradient_error(half, masked_src, 8, 8, f), 0.0f, 1e-7);
    std::vector<float> out(3);
    k->pixel.scaled_add(std::vector<float>{1, 2, 3}, std::vector<float>{4, 5, 6}, out, 0.5f);
    EXPECT_EQ(out, (std::vector<float>{3, 4.5f, 6}));
  }
  // The clipped forms measure the visible part only.
  EXPECT_EQ(error_gradient_energy_clipped(ramp, 8, 5, 8), 32.0f);
  EXPECT_NEAR(masked_gradient_error_clipped(step, src, 8, 4, 8, f), 0.0f, 1e-7);
  EXPECT_EQ(failure_message([&] { forms()[0]->pixel.masked_gradient_error(step, src, 8, 8, -1.0f); }),
            "assertion failed: floor.is_finite() && floor >= 0.0");
}

// The gradient energy is the sum of the squared differences between
// horizontal and vertical neighbours: on random errors of the block widths,
// in rows of their own width and inside wider rows, whatever the kernel
// reads past a row's last sample must not count.
TEST(PixelError, GradientEnergyIsTheSumOfNeighbourDifferences) {
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> u(-1, 1);
  for (const auto& [w, h, stride] : {std::tuple<size_t, size_t, size_t>{8, 8, 8}, {16, 8, 16}, {8, 32, 8},
                                     {64, 16, 64}, {8, 8, 24}, {16, 5, 19}, {13, 7, 16}}) {
    std::vector<float> e(stride * h);
    for (float& v : e) v = u(rng);
    double want = 0.0;
    for (size_t y = 0; y < h; ++y) {
      for (size_t x = 0; x < w; ++x) {
        const double here = e[y * stride + x];
        if (x + 1 < w) want += (e[y * stride + x + 1] - here) * (e[y * stride + x + 1] - here);
        if (y + 1 < h) want += (e[(y + 1) * stride + x] - here) * (e[(y + 1) * stride + x] - here);
      }
    }
    EXPECT_NEAR(error_gradient_energy_clipped(e, stride, w, h), want, 1e-4 * want) << w << "x" << h << " " << stride;
    if (stride == w && w % 8 == 0) {
      for (const CostKernels* k : forms()) {
        EXPECT_NEAR(k->pixel.error_gradient_energy(e, w, h), want, 1e-4 * want) << w << "x" << h;
      }
    }
  }
}

TEST(PixelError, FormsAgreeBitForBitOnRandomBlocks) {
  if (!has_avx2_fma()) GTEST_SKIP() << "one form on this processor";
  std::mt19937 rng(6);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> a(64 * 32), b(64 * 32);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = u(rng);
    b[i] = a[i] + 0.1f * u(rng);
  }
  const CostKernels& base = *forms()[0];
  const CostKernels& fast = *forms()[1];
  for (auto [w, h] : {std::pair{8, 8}, std::pair{16, 32}, std::pair{64, 32}}) {
    EXPECT_EQ(base.block_ssim_error(a, b, w, h), fast.block_ssim_error(a, b, w, h)) << w << "x" << h;
    EXPECT_EQ(base.pixel.error_gradient_energy(a, w, h), fast.pixel.error_gradient_energy(a, w, h));
    EXPECT_EQ(base.pixel.masked_gradient_error(a, b, w, h, 0.003f),
              fast.pixel.masked_gradient_error(a, b, w, h, 0.003f));
  }
  // Widths that are no multiple of 8 or 4 take the tails.
  EXPECT_EQ(base.pixel.error_gradient_energy(a, 13, 7), fast.pixel.error_gradient_energy(a, 13, 7));
  EXPECT_EQ(base.pixel.masked_gradient_error(a, b, 13, 7, 0.0f), fast.pixel.masked_gradient_error(a, b, 13, 7, 0.0f));
}

// A block inside the image has its source read in place, not extracted: the
// dissimilarity (with window statistics measured apart, as a block priced at
// several quantiser values reuses them) and the masked gradient term give
// the bits of the extracted pair, in every form; a block reaching past the
// plane is refused. The plane is wider than the blocks, so a row stride
// taken from the block instead of the plane shows.
TEST(PixelError, SourceInPlaceGivesTheExtractedPairsBits) {
  ImagePlane plane(88, 72);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-0.2f, 0.6f);
  for (size_t i = 0; i < plane.size(); ++i) plane.f32()[i] = u(rng);
  struct Case {
    size_t x0, y0, w, h;
  };
  const Case cases[] = {{0, 0, 8, 8},   {8, 16, 16, 8},  {40, 8, 8, 32}, {24, 8, 64, 64},
                        {56, 40, 32, 32}, {80, 64, 8, 8}, {3, 5, 32, 16}};
  // Small errors; none (the reconstruction is the source) in the corner
  // block, and one as large as the source in the last row's.
  std::vector<std::vector<float>> errors;
  for (const Case& c : cases) {
    errors.emplace_back(c.w * c.h);
    for (float& e : errors.back()) e = c.x0 == 0 ? 0.0f : c.x0 == 80 ? 0.5f : 0.05f * u(rng);
  }
  std::vector<float> first_form;
  for (const CostKernels* k : forms()) {
    std::vector<float> results;
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      const std::vector<float>& error = errors[i];
      const size_t n = c.w * c.h;
      std::vector<float> orig(n), recon(n), stats(n / 32, -1.0f);
      k->extract_block_pair(plane, c.x0, c.y0, c.w, c.h, error, orig, recon);
      k->source.window_stats(plane, c.x0, c.y0, c.w, c.h, stats);
      const float ssim = k->source.ssim_error(plane, c.x0, c.y0, error, c.w, c.h, stats);
      EXPECT_EQ(ssim, k->block_ssim_error(orig, recon, c.w, c.h)) << c.x0 << " " << c.y0;
      // Whole windows give the bits of the one-by-one sums of the clipped
      // kernel too.
      EXPECT_EQ(ssim, block_ssim_error_clipped(orig, recon, c.w, c.w, c.h)) << c.x0 << " " << c.y0;
      for (const float floor : {0.0f, 0.003f}) {
        const float masked = k->source.masked_gradient_error(plane, c.x0, c.y0, error, c.w, c.h, floor);
        EXPECT_EQ(masked, k->pixel.masked_gradient_error(error, orig, c.w, c.h, floor)) << c.x0 << " " << c.y0;
        results.push_back(masked);
      }
      results.push_back(ssim);
    }
    if (first_form.empty()) {
      first_form = results;
    } else {
      EXPECT_EQ(results, first_form);
    }
  }
  std::vector<float> error(64 * 64), stats(128);
  const CostKernels& k = *forms()[0];
  EXPECT_EQ(failure_message([&] { k.source.window_stats(plane, 81, 0, 8, 8, stats); }),
            "source block: inside the plane");
  EXPECT_EQ(failure_message([&] { k.source.ssim_error(plane, 0, 65, error, 8, 8, stats); }),
            "source block: inside the plane");
  EXPECT_EQ(failure_message([&] { k.source.masked_gradient_error(plane, 0, 0, error, 12, 8, 0.0f); }),
            "source block: width and height nonzero multiples of 8");
}

// ---------------------------------------------------------------------------
// Colour-edge error

// XYB of a linear RGB colour through the default opsin matrices.
std::array<float, 3> xyb_of(float r, float g, float b) {
  const auto& m = default_opsin_matrices().forward;
  const double rgb[3] = {r, g, b};
  double v[3];
  for (int i = 0; i < 3; ++i) {
    const double p = m[3 * i] * rgb[0] + m[3 * i + 1] * rgb[1] + m[3 * i + 2] * rgb[2];
    v[i] = std::cbrt(p + 0.0037930734) - 0.1559542;
  }
  return {static_cast<float>((v[0] - v[1]) / 2), static_cast<float>((v[0] + v[1]) / 2), static_cast<float>(v[2])};
}

struct ColourFixture {
  Image3 opsin = image3_new(16, 8);
  std::array<float, 18> matrices{};
  std::array<std::vector<float>, 3> washed, none;

  // Left half red, right half green; `washed` turns every pixel grey of its
  // own green level.
  ColourFixture() {
    const auto& om = default_opsin_matrices();
    std::copy(om.forward.begin(), om.forward.end(), matrices.begin());
    std::copy(om.inverse.begin(), om.inverse.end(), matrices.begin() + 9);
    for (auto& e : washed) e.assign(16 * 8, 0.0f);
    for (auto& e : none) e.assign(16 * 8, 0.0f);
    for (size_t y = 0; y < 8; ++y) {
      for (size_t x = 0; x < 16; ++x) {
        const bool red = x < 8;
        const auto src = red ? xyb_of(0.8f, 0.1f, 0.1f) : xyb_of(0.1f, 0.6f, 0.1f);
        const auto grey = red ? xyb_of(0.3f, 0.3f, 0.3f) : xyb_of(0.5f, 0.5f, 0.5f);
        for (size_t c = 0; c < 3; ++c) {
          opsin.plane(c).f32()[y * 16 + x] = src[c];
          washed[c][y * 16 + x] = src[c] - grey[c];
        }
      }
    }
  }
  std::array<std::span<const float>, 3> spans(const std::array<std::vector<float>, 3>& e) const {
    return {e[0], e[1], e[2]};
  }
};

TEST(RegionError, ChromaLostAtAColourEdge) {
  ColourFixture f;
  // Washed-out colour along the edge costs; an exact reconstruction does not.
  const float lost = inflated_region_error(f.opsin, 0, 0, 16, 16, 8, f.spans(f.washed), f.matrices.data());
  EXPECT_GT(lost, 0.1f);
  EXPECT_LT(lost, 100.0f);
  EXPECT_EQ(inflated_region_error(f.opsin, 0, 0, 16, 16, 8, f.spans(f.none), f.matrices.data()), 0.0f);
  // Without the edge (the left half alone) nothing counts, whatever the error.
  EXPECT_EQ(inflated_region_error(f.opsin, 0, 0, 16, 8, 8, f.spans(f.washed), f.matrices.data()), 0.0f);
  // The row forms give the scalar kernel's bits on a block inside the image.
  for (const CostKernels* k : forms()) {
    EXPECT_EQ(k->pixel.inflated_region_error_rows(f.opsin, 0, 0, 16, 8, f.spans(f.washed), f.matrices.data()), lost);
  }
  EXPECT_EQ(failure_message([&] {
              inflated_region_error(f.opsin, 0, 0, 8, 16, 8, f.spans(f.washed), f.matrices.data());
            }),
            "assertion failed: width <= stride");
}

TEST(RegionError, RowFormsEqualTheScalarKernelOnRandomColours) {
  ColourFixture f;
  Image3 opsin = image3_new(40, 24);
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> r(0.0f, 1.0f), e(-0.02f, 0.02f);
  for (size_t i = 0; i < opsin.plane(0).size(); ++i) {
    // Random linear colours, a few of them repeated so that some pixels have no edge.
    const size_t source = i % 5 == 0 && i > 0 ? i - 1 : i;
    std::mt19937 pick(static_cast<uint32_t>(source));
    const auto xyb = xyb_of(r(pick), r(pick), r(pick));
    for (size_t c = 0; c < 3; ++c) opsin.plane(c).f32()[i] = xyb[c];
  }
  std::array<std::vector<float>, 3> errors;
  for (auto& v : errors) {
    v.resize(32 * 16);
    for (auto& x : v) x = e(rng);
  }
  const std::array<std::span<const float>, 3> spans = {errors[0], errors[1], errors[2]};
  const float scalar = inflated_region_error(opsin, 8, 8, 32, 32, 16, spans, f.matrices.data());
  EXPECT_GT(scalar, 0.0f);
  for (const CostKernels* k : forms()) {
    EXPECT_EQ(k->pixel.inflated_region_error_rows(opsin, 8, 8, 32, 16, spans, f.matrices.data()), scalar);
    // Past the image's right edge the row forms hand over to the scalar kernel.
    EXPECT_EQ(k->pixel.inflated_region_error_rows(opsin, 16, 8, 32, 16, spans, f.matrices.data()),
              inflated_region_error(opsin, 16, 8, 32, 32, 16, spans, f.matrices.data()));
  }
}

// ---------------------------------------------------------------------------
// The two steps

TEST(InflatedCost, Thresholds) {
  auto near4 = [](std::array<float, 4> a, std::array<float, 4> b) {
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(a[i], b[i], 1e-6) << i;
  };
  near4(inflated_cost_thresholds(1, 1, 1, 0.1f, 1), {0.5f, 0.51f, 0.52f, 0.54f});
  near4(inflated_cost_thresholds(1, 1, 1, 1.0f, 1), {0.58f, 0.635f, 0.66f, 0.7f});
  near4(inflated_cost_thresholds(0, 1, 1, 1.0f, 1), {0.5f, 0.635f, 0.66f, 0.7f});
  near4(inflated_cost_thresholds(0, 1, 1, 0.3f, 1), {0.58f, 0.715f, 0.74f, 0.78f});
  near4(inflated_cost_thresholds(2, 1, 1, 1.0f, 1.0f), {0.58f, 0.75f, 0.75f, 0.75f});
  near4(inflated_cost_thresholds(2, 1, 1, 1.0f, 1.25f), {0.58f, 0.65f, 0.65f, 0.65f});
  // 32x32 (4 x 4 blocks): c08 = min(0.08, 0.048), c12 = 0.048.
  near4(inflated_cost_thresholds(2, 4, 4, 1.0f, 1.0f), {0.532f, 0.702f, 0.702f, 0.702f});
  near4(inflated_cost_thresholds(1, 4, 4, 1.0f, 1.0f), {0.532f, 0.587f, 0.612f, 0.652f});
}

// A flat grey 16x16 image; one 8x8 block whose Y coefficient C(0, 1) = 1
// quantises to level 1 and is rebuilt as the bias 0.9, leaving the error 0.1
// times the vertical cosine of frequency 1.
struct StepFixture {
  Image3 opsin = image3_new(16, 16);
  TransformKernelRefs refs = transform_kernel_refs();
  std::vector<float> x = std::vector<float>(64, 0.0f), y = std::vector<float>(64, 0.0f),
                     b = std::vector<float>(64, 0.0f), inv = std::vector<float>(64, 1.0f);
  std::vector<float> scratch = std::vector<float>(INFLATED_COST_SCRATCH);
  InflatedCostParams p;

  StepFixture() {
    for (auto& plane : opsin.planes) std::fill(plane.f32(), plane.f32() + plane.size(), 0.5f);
    y[1] = 1.0f;
    p.opsin = &opsin;
    p.inverse_kernels = &refs.inverse;
    p.log2_table = log2p1_table().data();
    p.coeff = {x, y, b};
    p.inverse_matrices = {inv, inv, inv};
    p.dequant = {{{0.9f, 0.145f}, {0.9f, 0.145f}, {0.9f, 0.145f}}};
    p.compute_rate = 1;
    p.channel_weight = {0.3f, 1.0f, 0.28f};
    p.gradient_weight = 2.0f;
    p.cfl_x = 1.0f;
  }

  // The pixel error's gradient energy and its windowed dissimilarity against
  // the flat source, in double precision.
  static double energy() {
    double sum = 0;
    for (int r = 0; r + 1 < 8; ++r) {
      const double d = 0.1 * std::sqrt(2.0) * (std::cos((2 * r + 3) * M_PI / 16) - std::cos((2 * r + 1) * M_PI / 16));
      sum += 8 * d * d;
    }
    return sum;
  }
  static double dissimilarity() {
    // mu equal, sigma_x = sigma_xy = 0, sigma_y^2 = mean(e^2) = 0.01.
    return (1.0 - 0.0009 / (0.01 + 0.0009)) * 64;
  }
};

TEST(InflatedCost, LumaStepPricesTheYError) {
  StepFixture f;
  for (const CostKernels* k : forms()) {
    LumaCostTerms luma;
    inflated_cost_luma(luma, f.scratch, f.p, *k);
    EXPECT_NEAR(luma.rate, 1 + 1.6f + 0.4f, 1e-6);  // one level of 1 at natural position 1
    EXPECT_NEAR(luma.ssim_term, StepFixture::dissimilarity(), 1e-3);
    EXPECT_NEAR(luma.gradient_term, 2 * StepFixture::energy(), 1e-5);
    EXPECT_EQ(luma.masked_term, 0.0f);
    EXPECT_NEAR(f.scratch[4096 + 1], 0.1f, 1e-6);  // the Y coefficient error in area 1
  }
}

TEST(InflatedCost, FullStepCarriesTheLumaErrorIntoXThroughCfl) {
  StepFixture f;
  f.p.keep_errors = 1;
  const double s = StepFixture::dissimilarity(), e = StepFixture::energy();
  std::vector<InflatedCost> results;
  for (const CostKernels* k : forms()) {
    InflatedCost cost;
    inflated_cost_full(cost, f.scratch, f.p, *k);
    // X gets the same pixel error (below its thresholds, not quantised); B none.
    EXPECT_NEAR(cost.distortion, 0.3 * s + 0.3 * 2 * e + s + 2 * e, 2e-3);
    EXPECT_NEAR(cost.bits, 3.0f, 1e-6);
    EXPECT_EQ(cost.region_term, 0.0f);
    // Kept pixel errors: X and Y alike, B zero.
    for (int i = 0; i < 64; ++i) {
      EXPECT_NEAR(f.scratch[i], f.scratch[4096 + i], 1e-7) << i;
      EXPECT_EQ(f.scratch[8192 + i], 0.0f) << i;
    }
    results.push_back(cost);
  }
  for (const InflatedCost& c : results) {
    EXPECT_EQ(c.distortion, results[0].distortion);
    EXPECT_EQ(c.bits, results[0].bits);
  }
  // Without rate the bits are 0; without keep, area 0 holds the X coefficient error.
  f.p.compute_rate = 0;
  f.p.keep_errors = 0;
  InflatedCost cost;
  inflated_cost_full(cost, f.scratch, f.p, *forms()[0]);
  EXPECT_EQ(cost.bits, 0.0f);
  EXPECT_NEAR(f.scratch[1], 0.1f, 1e-6);
  EXPECT_EQ(f.scratch[8], 0.0f);
}

TEST(InflatedCost, BlocksOutsideTheImageAndRefusedShapes) {
  StepFixture f;
  f.p.x0 = 16;  // wholly right of the image: nothing visible, the rate still counts
  InflatedCost cost;
  inflated_cost_full(cost, f.scratch, f.p, *forms()[0]);
  EXPECT_EQ(cost.distortion, 0.0f);
  EXPECT_NEAR(cost.bits, 3.0f, 1e-6);
  f.p.x0 = 12;  // half visible: the clipped terms
  inflated_cost_full(cost, f.scratch, f.p, *forms()[0]);
  EXPECT_GT(cost.distortion, 0.0f);

  f.p.code = 3;
  EXPECT_EQ(failure_message([&] { inflated_cost_full(cost, f.scratch, f.p, *forms()[0]); }),
            "strategy and coefficient dimensions disagree (64 != 256)");
  f.p.code = 19;
  f.p.coeff_width = 16;
  f.p.coeff_height = 16;
  std::vector<float> big(16384, 1.0f);
  f.p.inverse_matrices = {big, big, big};
  EXPECT_EQ(failure_message([&] { inflated_cost_full(cost, f.scratch, f.p, *forms()[0]); }),
            "range end index out of range for slice");
  f.p.code = 0;
  f.p.coeff_width = 1;
  f.p.coeff_height = 1;
  f.p.qac = 0.0f;
  EXPECT_EQ(failure_message([&] { inflated_cost_full(cost, f.scratch, f.p, *forms()[0]); }),
            "assertion failed: qac.is_finite() && qac > 0.0");
}

}  // namespace
}  // namespace trovex
