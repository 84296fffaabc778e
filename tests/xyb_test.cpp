// XYB conversion: known colours, round trips through the decoder's inverse,
// the integer planes of modular coding, and the agreement of the baseline and
// AVX2 kernels.
#include "xyb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <span>

#include "check.h"
#include "image.h"
#include "thread_pool.h"
#include "worker_scratch.h"
#include "kernel_test_support.h"

namespace trovex {
namespace {

using test_support::failure_message;
using test_support::has_avx2;
using test_support::has_avx2_fma;

// Checks the forward XYB transform, its integer scaling and its inverse by running each kernel
// body the processor supports on the same kind of input. The kernel lists put the baseline body
// first and add the AVX2 body only after a processor check, so a test can loop over them without
// hitting an illegal instruction. Single colours pass through a one-pixel wrapper and are held
// against a double-precision definition or taken back to linear light. Forward bodies may differ
// by a small tolerance, while integer and inverse bodies must agree exactly. Random inputs come
// from fixed seeds, so a failure repeats.
std::vector<XybOpsinKernel> opsin_kernels() {
  std::vector<XybOpsinKernel> k = {&xyb_opsin_rows_baseline};
  if (has_avx2_fma()) k.push_back(&xyb_opsin_rows_avx2);
  return k;
}

// Treats the three floats as planes of width 1 with one row, so the addresses of plain locals
// serve as plane pointers.
std::array<float, 3> to_xyb(XybOpsinKernel k, float r, float g, float b) {
  float x, y, bo;
  k(default_opsin_matrices().forward.data(), &r, &g, &b, &x, &y, &bo, 1, 1);
  return {x, y, bo};
}

// The XYB definition in double precision with a library cube root.
std::array<double, 3> reference_xyb(double r, double g, double b) {
  const auto& m = default_opsin_matrices().forward;
  double lms[3];
  for (int i = 0; i < 3; ++i) {
    // The bias goes in before the clamp and its cube root comes off after, so black gives
    // cbrt(bias) - cbrt(bias) = 0, and a mix below -bias stops at -cbrt(bias) instead of following
    // the negative cube root.
    lms[i] = std::cbrt(std::max(m[3 * i] * r + m[3 * i + 1] * g + m[3 * i + 2] * b + OPSIN_BIAS, 0.0)) -
             std::cbrt(double{OPSIN_BIAS});
  }
  // X is half the difference of the first two responses and Y half their sum, while B is the third
  // response unchanged. Equal first and second responses therefore give X = 0.
  return {(lms[0] - lms[1]) / 2, (lms[0] + lms[1]) / 2, lms[2]};
}

TEST(Xyb, KnownColours) {
  for (XybOpsinKernel k : opsin_kernels()) {
    const auto black = to_xyb(k, 0, 0, 0);
    // X is a difference of two equal values and must be exactly zero; Y and B depend on the bias's
    // cube root cancelling in float, so they get a tolerance.
    EXPECT_EQ(black[0], 0.0f);
    EXPECT_NEAR(black[1], 0.0f, 1e-7);
    EXPECT_NEAR(black[2], 0.0f, 1e-7);
    const auto white = to_xyb(k, 1, 1, 1);
    EXPECT_EQ(white[0], 0.0f);
    // Each matrix row sums to 1, so white mixes to 1 + bias in all three rows: cbrt(1.003793) -
    // cbrt(0.003793) is about 1.001263 - 0.155954 = 0.845309.
    EXPECT_NEAR(white[1], 0.8453086f, 1e-6);
    EXPECT_NEAR(white[2], 0.8453086f, 1e-6);
    for (float v : {0.01f, 0.18f, 0.5f, 0.9f}) {
      const auto grey = to_xyb(k, v, v, v);
      EXPECT_NEAR(grey[0], 0.0f, 1e-7) << v;
      EXPECT_NEAR(grey[2], grey[1], 1e-6) << v;
    }
    // A negative mix clamps before the cube root: S' is exactly -c.
    const auto neg = to_xyb(k, 0.0f, 0.0f, -1.0f);
    EXPECT_EQ(neg[2], -OPSIN_CBRT_BIAS);
  }
}

TEST(Xyb, MatchesTheDefinitionOnRandomColours) {
  // The generator lives outside the kernel loop, so the second kernel gets the next 500 colours
  // and not a repeat of the first ones.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (XybOpsinKernel k : opsin_kernels()) {
    for (int i = 0; i < 500; ++i) {
      const float r = u(rng), g = u(rng), b = u(rng);
      const auto got = to_xyb(k, r, g, b);
      const auto want = reference_xyb(r, g, b);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 1e-6) << r << " " << g << " " << b;
    }
  }
}

TEST(Xyb, InverseReturnsTheLinearColour) {
  // Linear colours, HDR values above 1 included.
  const float table[][3] = {{0, 0, 0},       {1, 1, 1},        {0.5f, 0.5f, 0.5f}, {1, 0, 0},
                            {0, 1, 0},       {0, 0, 1},        {1, 1, 0},          {0, 1, 1},
                            {1, 0, 1},       {0.2f, 0.7f, 0.1f}, {0.9f, 0.3f, 0.6f}, {0.001f, 0.002f, 0.0005f},
                            {4.0f, 2.0f, 3.0f}, {39.2f, 39.2f, 39.2f}};
  for (XybOpsinKernel k : opsin_kernels()) {
    for (const auto& c : table) {
      const auto xyb = to_xyb(k, c[0], c[1], c[2]);
      float r, g, b;
      xyb_to_linear_pixel(xyb[0], xyb[1], xyb[2], r, g, b);
      // The inverse cubes its input, which magnifies float error with brightness, so the tolerance
      // grows with the component sum: 2e-5 up to a sum of 1, and about 2.35e-3 for the 39.2 grey,
      // whose sum is 117.6.
      const float tol = 2e-5f * std::max(1.0f, c[0] + c[1] + c[2]);
      EXPECT_NEAR(r, c[0], tol) << c[0] << " " << c[1] << " " << c[2];
      EXPECT_NEAR(g, c[1], tol) << c[0] << " " << c[1] << " " << c[2];
      EXPECT_NEAR(b, c[2], tol) << c[0] << " " << c[1] << " " << c[2];
    }
  }
}

TEST(Xyb, BaselineAndAvx2AgreeAtEveryWidth) {
  if (!has_avx2_fma()) GTEST_SKIP() << "no AVX2+FMA";
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  // An AVX2 register holds 8 floats: 1 to 7 are tails only, 8 and 16 have no tail, and 9 and 33
  // leave one sample over. Three rows show that the tail is handled at each row end.
  for (size_t w : {1, 3, 4, 7, 8, 9, 16, 33}) {
    const size_t rows = 3, n = w * rows;
    // Each buffer holds three planes of n samples end to end, hence the offsets n and 2 * n below.
    std::vector<float> in(3 * n), a(3 * n), b(3 * n);
    for (auto& v : in) v = u(rng);
    const float* m = default_opsin_matrices().forward.data();
    xyb_opsin_rows_baseline(m, in.data(), in.data() + n, in.data() + 2 * n, a.data(), a.data() + n,
                            a.data() + 2 * n, w, rows);
    xyb_opsin_rows_avx2(m, in.data(), in.data() + n, in.data() + 2 * n, b.data(), b.data() + n, b.data() + 2 * n,
                        w, rows);
    // Fused multiply-add rounds once where separate operations round twice, so the two bodies are
    // held to 3e-7 and not to equal bits.
    for (size_t i = 0; i < 3 * n; ++i) EXPECT_NEAR(a[i], b[i], 3e-7) << w << " " << i;
    // Tails convert as full groups do: the same pixel alone gives the same bits.
    for (size_t i = 0; i < n; ++i) {
      const auto one = to_xyb(&xyb_opsin_rows_baseline, in[i], in[n + i], in[2 * n + i]);
      EXPECT_EQ(one[1], a[n + i]) << w << " " << i;
    }
  }
}

TEST(Xyb, PlanesConvertInPlaceIndependentlyOfThreads) {
  // 203 is 25 groups of 8 plus 3, so rows end in a tail.
  const size_t w = 203, h = 700;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  Image3 a = image3_new(w, h);
  for (int c = 0; c < 3; ++c) {
    for (size_t i = 0; i < w * h; ++i) a.plane(c).f32()[i] = u(rng);
  }
  // The clone and the reference must both be made before the first in-place conversion, which
  // overwrites the linear samples in a.
  Image3 b = image3_clone(a);
  std::vector<float> ref(3 * w * h);
  xyb_opsin_rows(choose_xyb_kernel(), default_opsin_matrices().forward.data(), a.plane(0).f32_span(),
                 a.plane(1).f32_span(), a.plane(2).f32_span(), {ref.data(), w * h}, {ref.data() + w * h, w * h},
                 {ref.data() + 2 * w * h, w * h}, w);
  ThreadPool p1 = thread_pool_new(1), p8 = thread_pool_new(8);
  auto s1 = make_worker_scratch(), s8 = make_worker_scratch();
  xyb_convert_planes(a, default_opsin_matrices().forward.data(), choose_xyb_kernel(), p1, 1, *s1);
  xyb_convert_planes(b, default_opsin_matrices().forward.data(), choose_xyb_kernel(), p8, 8, *s8);
  for (int c = 0; c < 3; ++c) {
    // Comparing bytes demands equal bits, so even 0.0 against -0.0 would fail; a difference
    // between thread counts cannot hide in a tolerance.
    EXPECT_EQ(0, std::memcmp(a.plane(c).f32(), b.plane(c).f32(), w * h * 4));
    EXPECT_EQ(0, std::memcmp(a.plane(c).f32(), ref.data() + c * w * h, w * h * 4));
  }
  EXPECT_EQ(failure_message([&] {
              // One real sample keeps the spans non-empty, so the zero width is what trips the
              // check.
              float v = 0;
              xyb_opsin_rows(choose_xyb_kernel(), default_opsin_matrices().forward.data(), {&v, 1}, {&v, 1},
                             {&v, 1}, {&v, 1}, {&v, 1}, {&v, 1}, 0);
            }),
            "XYB row width must be non-zero");
}

// ---------------------------------------------------------------------------

std::vector<const XybIntKernels*> int_kernels() {
  // The integer bodies are gated on AVX2 alone, without the FMA condition of the opsin list.
  std::vector<const XybIntKernels*> k = {&xyb_int_kernels_baseline()};
  if (has_avx2()) k.push_back(&xyb_int_kernels_avx2());
  return k;
}

TEST(XybIntegers, RoundingAndSaturationInEveryLane) {
  const float inf = std::numeric_limits<float>::infinity();
  // Halves round away from zero. 0.49999997 and 8388609 catch the shortcut of adding 0.5 and
  // truncating: in float the first sum rounds to 1.0 and the second to 8388610. NaN becomes 0, and
  // values beyond the int32 range stop at its ends.
  const std::vector<std::pair<float, int32_t>> cases = {
      {2.5f, 3},  {-2.5f, -3}, {0.5f, 1},       {0.49999997f, 0}, {-0.49999997f, 0}, {1.4999999f, 1},
      {NAN, 0},   {inf, INT32_MAX}, {-inf, INT32_MIN}, {3e9f, INT32_MAX}, {-3e9f, INT32_MIN}, {-7.5f, -8},
      {8388609.0f, 8388609}, {-0.0f, 0}};
  // Each case at every position of a 19-sample run, so it meets vector
  // steps and tails alike.
  const std::array<float, 3> ones = {1, 1, 1};
  for (const XybIntKernels* k : int_kernels()) {
    for (const auto& [v, want] : cases) {
      EXPECT_EQ(round_to_i32_saturating(v), want) << v;
      for (size_t pos = 0; pos < 19; ++pos) {
        std::vector<float> x(19, 0.0f), y(19, 0.0f), b(19, 0.0f);
        // The value enters through X but is read from the second output, because the integer order
        // is Y, X, then B. Unit factors leave it unscaled.
        x[pos] = v;
        std::vector<int32_t> o0(19), o1(19), o2(19), inter(57);
        k->planes(x.data(), y.data(), b.data(), o0.data(), o1.data(), o2.data(), 19, ones.data());
        k->interleaved(x.data(), y.data(), b.data(), inter.data(), 19, ones.data());
        EXPECT_EQ(o1[pos], want) << v << " at " << pos;
        EXPECT_EQ(inter[3 * pos + 1], want) << v << " at " << pos;
      }
    }
  }
}

TEST(XybIntegers, PlanesAndBlocks) {
  // The factors are in X, Y, B order and grow in proportion to the argument: 4096 * 8 = 32768.
  EXPECT_EQ(xyb_int_factors(1), (std::array<float, 3>{4096, 512, 256}));
  EXPECT_EQ(xyb_int_factors(8), (std::array<float, 3>{32768, 4096, 2048}));

  Image3 img = image3_new(20, 18);
  // Chosen so that the order of rounding shows: Y is 0.00098 * 512 = 0.50176, giving 1, and B is
  // 0.0019 * 256 = 0.4864, giving 0, so B - Y is -1. Subtracting before rounding would give -0.015
  // and hence 0.
  img.plane(1).f32()[0] = 0.00098f;  // Y
  img.plane(2).f32()[0] = 0.0019f;   // B
  img.plane(0).f32()[0] = 0.001f;    // X
  const auto result = xyb_planes_to_int(img, 1);
  ASSERT_TRUE(std::holds_alternative<XybIntPlanes>(result));
  const XybIntPlanes& planes = std::get<XybIntPlanes>(result);
  ASSERT_EQ(planes[0].size(), 360u);
  EXPECT_EQ(planes[0][0], 1);   // 0.50176 rounds up
  EXPECT_EQ(planes[1][0], 4);   // 4.096
  EXPECT_EQ(planes[2][0], -1);  // 0 - 1: the difference of rounded values
  // 16 * 16 pixels times three interleaved values make 768.
  std::array<int32_t, 768> block{};
  xyb_segment_to_int(img, 0, 0, 1, block);
  EXPECT_EQ(block[0], 1);
  EXPECT_EQ(block[1], 4);
  EXPECT_EQ(block[2], 0);  // B unreduced
  // The last position that fits, since 4 + 16 = 20 and 2 + 16 = 18; one step further on either
  // axis must fail below.
  xyb_segment_to_int(img, 4, 2, 1, block);  // x0 = xsize - 16, y0 = ysize - 16
  EXPECT_EQ(failure_message([&] { xyb_segment_to_int(img, 5, 0, 1, block); }),
            "XYB block must lie inside the plane's width");
  EXPECT_EQ(failure_message([&] { xyb_segment_to_int(img, 0, 3, 1, block); }),
            "XYB block must lie inside the plane's rows");

  Image3 empty;
  const XybIntPlanes none = std::get<XybIntPlanes>(xyb_planes_to_int(empty, 1));
  EXPECT_TRUE(none[0].empty() && none[1].empty() && none[2].empty());
}

TEST(XybIntegers, KernelsGiveIdenticalResults) {
  if (!has_avx2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const std::array<float, 3> f = xyb_int_factors(8);
  for (size_t n : {1, 5, 8, 13, 100}) {
    std::vector<float> x(n), y(n), b(n);
    for (size_t i = 0; i < n; ++i) x[i] = u(rng), y[i] = u(rng), b[i] = u(rng);
    std::vector<int32_t> a(3 * n), c(3 * n), ai(3 * n), ci(3 * n);
    // Inputs within 1 in size scale to at most 32768, far from saturation, so this compares
    // ordinary rounding in groups and tails.
    xyb_int_kernels_baseline().planes(x.data(), y.data(), b.data(), a.data(), a.data() + n, a.data() + 2 * n, n,
                                      f.data());
    xyb_int_kernels_avx2().planes(x.data(), y.data(), b.data(), c.data(), c.data() + n, c.data() + 2 * n, n,
                                  f.data());
    xyb_int_kernels_baseline().interleaved(x.data(), y.data(), b.data(), ai.data(), n, f.data());
    xyb_int_kernels_avx2().interleaved(x.data(), y.data(), b.data(), ci.data(), n, f.data());
    EXPECT_EQ(a, c) << n;
    EXPECT_EQ(ai, ci) << n;
  }
}

// ---------------------------------------------------------------------------

TEST(InverseXyb, KnownValuesAndIdenticalBodies) {
  float r, g, b;
  xyb_to_linear_pixel(0, 0, 0, r, g, b);
  // Black comes back as a tiny negative number because the float constants do not cancel exactly;
  // the sign check below pins that the inverse does not clamp at zero.
  EXPECT_NEAR(r, -4.66e-10f, 2e-11);
  EXPECT_LT(r, 0.0f);
  xyb_to_linear_pixel(0, 0.84530856f, 0.84530856f, r, g, b);
  EXPECT_NEAR(r, 1.0f, 1e-6);
  EXPECT_NEAR(g, 1.0f, 1e-6);
  EXPECT_NEAR(b, 1.0f, 1e-6);

  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(-0.05f, 0.9f);
  for (size_t n : {0, 1, 3, 4, 7, 8, 17, 45}) {
    std::vector<float> x(n), y(n), bb(n);
    // X is scaled down to between -0.0025 and 0.045, small beside Y.
    for (size_t i = 0; i < n; ++i) x[i] = u(rng) * 0.05f, y[i] = u(rng), bb[i] = u(rng);
    std::vector<float> want(3 * n);
    for (size_t i = 0; i < n; ++i) xyb_to_linear_pixel(x[i], y[i], bb[i], want[i], want[n + i], want[2 * n + i]);
    std::vector<float> got(3 * n);
    xyb_to_linear_rows(x, y, bb, {got.data(), n}, {got.data() + n, n}, {got.data() + 2 * n, n});
    // An empty vector may have a null data pointer, which memcmp must not be given, so n = 0 is
    // skipped. 12 bytes are three floats per pixel.
    EXPECT_TRUE(n == 0 || std::memcmp(got.data(), want.data(), 12 * n) == 0) << n;
    std::vector<float> in_place(3 * n);
    std::copy(x.begin(), x.end(), in_place.begin());
    std::copy(y.begin(), y.end(), in_place.begin() + ptrdiff_t(n));
    std::copy(bb.begin(), bb.end(), in_place.begin() + ptrdiff_t(2 * n));
    const std::span<float> ix{in_place.data(), n}, iy{in_place.data() + n, n}, ib{in_place.data() + 2 * n, n};
    // With outputs on top of inputs, all three samples of a group must be loaded before one is
    // stored.
    xyb_to_linear_rows(ix, iy, ib, ix, iy, ib);
    EXPECT_TRUE(n == 0 || std::memcmp(in_place.data(), want.data(), 12 * n) == 0) << n << " in place";
    for (XybToLinearKernel k : {&xyb_to_linear_kernel_baseline, &xyb_to_linear_kernel_avx2}) {
      if (k == &xyb_to_linear_kernel_avx2 && !has_avx2()) continue;
      std::vector<float> body(3 * n, -1.0f);
      // A kernel body converts whole groups only and returns how many samples it did, leaving the
      // rest to its caller.
      const size_t done = k(default_opsin_matrices(), x.data(), y.data(), bb.data(), body.data(), body.data() + n,
                            body.data() + 2 * n, n);
      // The mask rounds n down to a multiple of 8 or 4: for n = 45 the AVX2 body does 40 and the
      // baseline 44; for n = 7 they do 0 and 4.
      EXPECT_EQ(done, n & ~size_t{k == &xyb_to_linear_kernel_avx2 ? 7u : 3u});
      for (size_t c = 0; c < 3; ++c) {
        EXPECT_TRUE(done == 0 || std::memcmp(body.data() + c * n, want.data() + c * n, 4 * done) == 0) << n;
      }
    }
  }
  std::vector<float> three(3), two(2);
  // The short span is an input here and an output in the next check, so each message is reached
  // separately.
  EXPECT_EQ(failure_message([&] { xyb_to_linear_rows(three, three, two, three, three, three); }),
            "inverse XYB inputs must share one length");
  EXPECT_EQ(failure_message([&] { xyb_to_linear_rows(three, three, three, three, two, three); }),
            "inverse XYB outputs must match the inputs");
}

}  // namespace
}  // namespace trovex
