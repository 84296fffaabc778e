// Transfer curves and tables against their closed forms, and the row
// converters of the lossy input (both matrix bodies).
#include "color.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>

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

// The curves written out in double precision from their published forms.
double reference_curve(int code, double x) {
  // Inputs outside 0..1 are clamped, the rule the tested curves follow too.
  x = std::min(std::max(x, 0.0), 1.0);
  switch (code) {
    case 13:
      return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    case 1:
      return x < 0.081242858 ? x / 4.5 : std::pow((x + 0.099296826) / 1.099296826, 1 / 0.45);
    case 7:
      return x < 0.0912 ? x / 4 : std::pow((x + 0.1115) / 1.1115, 1 / 0.45);
    case 4:
      return std::pow(x, 2.2);
    case 5:
      return std::pow(x, 2.8);
    case 17:
      return std::pow(x, 2.6);
    case 8:
      return x;
    // The result is scaled by 10000 / 255, so full signal gives about 39.2157 instead of 1: at x =
    // 1, p is 1 and the fraction is 0.1640625 / 0.1640625. The max keeps the base of the outer
    // power from going negative near black, where pow would return NaN.
    case 16: {
      const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128;
      const double c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
      const double p = std::pow(x, 1 / m2);
      return std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1) * 10000.0 / 255.0;
    }
    // The two branches meet at x = 0.5: the square gives 0.25 / 3 = 1/12, and the exponential
    // gives (4a + b) / 12, which is 1/12 as well because b = 1 - 4a.
    case 18: {
      const double a = 0.17883277, b = 1 - 4 * a, c = 0.5 - a * std::log(4 * a);
      return x <= 0.5 ? x * x / 3 : (std::exp((x - c) / a) + b) / 12;
    }
  }
  // A code without a reference yields NaN, which fails any EXPECT_NEAR, so adding a code to the
  // test without its formula cannot pass unnoticed.
  return NAN;
}

TEST(TransferCurves, MatchClosedFormsAtTablePoints) {
  for (int code : {13, 1, 7, 4, 5, 17, 8, 16, 18}) {
    const TransferCurve curve = TRANSFER_CURVES[code];
    ASSERT_NE(curve, nullptr) << code;
    for (int i = 0; i <= 64; ++i) {
      // Multiples of 1/64 are exact in single precision, so the cast to float below adds no error
      // of its own.
      const double x = i / 64.0;
      const double want = reference_curve(code, x);
      // PQ's steep power amplifies single-precision rounding of its inner
      // power; the other curves hold to a few units in the last place.
      const double rel = code == 16 ? 1e-4 : 1e-6;
      // An absolute part, which covers values near zero, plus a relative one. For PQ at x = 1 they
      // come to about 0.00008 + 0.0039.
      EXPECT_NEAR(curve(static_cast<float>(x)), want, 2e-6 * std::max(1.0, want) + rel * want)
          << "code " << code << " x " << x;
    }
  }
}

TEST(TransferCurves, ClampTheirInput) {
  for (int code = 0; code <= 18; ++code) {
    // Code 3 is the one entry without a function; calling through the table without a null check
    // would crash on it.
    if (code == 3) {
      EXPECT_EQ(TRANSFER_CURVES[3], nullptr);
      continue;
    }
    const TransferCurve curve = TRANSFER_CURVES[code];
    // NaN must come out as 0, so it cannot spread through later arithmetic. Values above 1
    // saturate to the curve's value at 1, which for PQ is far above 1.
    EXPECT_EQ(curve(std::numeric_limits<float>::quiet_NaN()), 0.0f) << code;
    EXPECT_EQ(curve(-0.5f), 0.0f) << code;
    EXPECT_EQ(curve(7.0f), curve(1.0f)) << code;
  }
  EXPECT_FLOAT_EQ(transfer_pq(1.0f), 39.215687f);
}

TEST(TransferTables, WorkedValues) {
  const auto srgb = build_transfer_lut(8, 13);
  ASSERT_EQ(srgb->size(), 256u);
  EXPECT_EQ((*srgb)[0], 0.0f);
  EXPECT_NEAR((*srgb)[1], 0.00030352699f, 1e-10);
  // 11 is the first 8-bit sample on the power branch: 11 / 255 = 0.0431 is past 0.04045, while 10
  // / 255 = 0.0392 is not.
  EXPECT_NEAR((*srgb)[11], 0.0033465358f, 1e-9);
  EXPECT_NEAR((*srgb)[128], 0.2158605f, 1e-7);
  EXPECT_EQ((*srgb)[255], 1.0f);

  // Above 8 bits the table has an entry for every uint16_t value, so a sample beyond the declared
  // depth still indexes inside it and reads 0. The loop samples that tail in steps of 997 and
  // misses the last entry, hence the separate check.
  const auto ten = build_transfer_lut(10, 13);
  ASSERT_EQ(ten->size(), 65536u);
  EXPECT_EQ((*ten)[1023], transfer_srgb(1.0f));
  for (size_t i = 1024; i < 65536; i += 997) EXPECT_EQ((*ten)[i], 0.0f) << i;
  EXPECT_EQ((*ten)[65535], 0.0f);

  const auto pq = build_transfer_lut(16, 16);
  EXPECT_FLOAT_EQ(pq->back(), 39.215687f);
  EXPECT_LT((*pq)[32768], 1.0f);

  const auto hlg = build_transfer_lut(8, 18);
  // 127 / 255 = 0.498 is still on the square branch and 128 / 255 = 0.502 is just past it, where
  // the curve rises faster than the square.
  EXPECT_FLOAT_EQ((*hlg)[127], (127.0f / 255.0f) * (127.0f / 255.0f) / 3.0f);
  EXPECT_GT((*hlg)[128], (128.0f / 255.0f) * (128.0f / 255.0f) / 3.0f);  // exponential branch
  EXPECT_NEAR((*hlg)[255], 1.0f, 1e-6);

  const auto lin = build_transfer_lut(8, 8);
  for (int i = 0; i < 256; ++i) EXPECT_EQ((*lin)[i], static_cast<float>(i) / 255.0f) << i;

  // These codes share a curve in pairs. The tables are compared by content, not by address.
  EXPECT_EQ(*build_transfer_lut(8, 1), *build_transfer_lut(8, 6));
  EXPECT_EQ(*build_transfer_lut(12, 2), *build_transfer_lut(12, 13));
  EXPECT_EQ(*build_transfer_lut(12, 9), *build_transfer_lut(12, 12));
}

TEST(TransferTables, CachedAndSharedAcrossThreads) {
  // Equal addresses show that one table is shared; an equal copy would not pass.
  EXPECT_EQ(build_transfer_lut(8, 13).get(), build_transfer_lut(8, 13).get());
  TransferTable a, b;
  // No other test here asks for this depth and code, so both threads can meet on the first build.
  // They must still end up with one table.
  std::thread ta([&] { a = build_transfer_lut(12, 17); });
  std::thread tb([&] { b = build_transfer_lut(12, 17); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a.get(), build_transfer_lut(12, 17).get());
}

TEST(LinearRows, AlphaIsSkippedAndDepthsOutsideTheirRangeGiveZero) {
  const TransferLut lut = make_transfer_lut(ColorEncoding{}, 8, true);
  const std::vector<uint8_t> rgb = {0, 128, 255, 10, 20, 30, 255, 0, 7};
  const std::vector<uint8_t> rgba = {0, 128, 255, 1, 10, 20, 30, 200, 255, 0, 7, 99};
  std::vector<float> r1(3), g1(3), b1(3), r2(3), g2(3), b2(3);
  // The third argument differs between the row converters: linear_rows_rgb8 is given the number of
  // pixels, 3 here, while linear_rows_rgba8 and the 16-bit ones are given the index of the first
  // pixel.
  linear_rows_rgb8(lut, rgb, 3, r1, g1, b1);
  linear_rows_rgba8(lut, rgba, 0, r2, g2, b2);
  EXPECT_EQ(r1, r2);
  EXPECT_EQ(g1, g2);
  EXPECT_EQ(b1, b2);
  EXPECT_EQ(g1[0], (*lut.table)[128]);

  const TransferLut ten = make_transfer_lut(ColorEncoding{}, 10, true);
  // One pixel with the top 10-bit code, the first code above it and the largest value the type
  // holds.
  const std::vector<uint16_t> s16 = {1023, 1024, 65535};
  std::vector<float> r(1), g(1), b(1);
  linear_rows_rgb(ten, s16, 0, r, g, b);
  EXPECT_EQ(r[0], transfer_srgb(1.0f));
  EXPECT_EQ(g[0], 0.0f);
  EXPECT_EQ(b[0], 0.0f);
}

TEST(LinearRows, Bt2020GreenGivesTheMatrixColumn) {
  ColorEncoding enc;
  enc.primaries = 9;
  const TransferLut lut = make_transfer_lut(enc, 8, true);
  ASSERT_EQ(lut.has_matrix, 1u);
  // Full green linearises to (0, 1, 0), so the product is the matrix's middle column. Its negative
  // entries must survive.
  const std::vector<uint8_t> s = {0, 255, 0};
  for (const LinearMatrixKernels* k : {&linear_matrix_kernels_baseline(), &linear_matrix_kernels_avx2()}) {
    // The bodies are called directly here, so the test itself must check the processor; running
    // the AVX2 body without support would stop the program.
    if (k == &linear_matrix_kernels_avx2() && !has_avx2_fma()) continue;
    float r, g, b;
    k->rgb8(lut.table->data(), lut.matrix.data(), s.data(), 1, &r, &g, &b);
    EXPECT_NEAR(r, -0.5876411f, 1e-7);
    EXPECT_NEAR(g, 1.1328999f, 1e-7);
    EXPECT_NEAR(b, -0.1005789f, 1e-7);
  }
  // The same pixel through the public converter, which picks a body by itself.
  std::vector<float> r(1), g(1), b(1);
  linear_rows_rgb8(lut, s, 1, r, g, b);
  EXPECT_LT(r[0], 0.0f);  // not clamped
}

TEST(LinearRows, MatrixBodiesAgreeAtEveryCount) {
  if (!has_avx2_fma()) GTEST_SKIP() << "no AVX2+FMA";
  std::mt19937 rng(5);
  std::array<float, 9> m;
  ASSERT_TRUE(primaries_matrix(11, m));
  const auto t8 = build_transfer_lut(8, 13);
  const auto t16 = build_transfer_lut(16, 1);
  // Counts from none, through ones too short for a vector, to longer ones that leave a remainder.
  for (size_t n : {0, 1, 2, 3, 7, 64, 101}) {
    // Sized for four samples per pixel; the three-sample bodies read just the first 3 * n.
    std::vector<uint8_t> s8(4 * n);
    std::vector<uint16_t> s16(4 * n);
    for (auto& v : s8) v = rng() & 255;
    for (auto& v : s16) v = rng() & 65535;
    const auto& base = linear_matrix_kernels_baseline();
    const auto& avx = linear_matrix_kernels_avx2();
    // Six runs of n floats: red, green and blue of the first body, then those of the second. With
    // n = 7 the first body's green starts at 7 and is compared with the second's at 28. The spare
    // six keep the buffer non-empty at n = 0.
    std::vector<float> o(6 * n + 6);
    auto compare = [&](auto body_a, auto body_b, const float* table, const auto* samples) {
      body_a(table, m.data(), samples, n, o.data(), o.data() + n, o.data() + 2 * n);
      body_b(table, m.data(), samples, n, o.data() + 3 * n, o.data() + 4 * n, o.data() + 5 * n);
      // To the bit: a last-bit difference in the linear picture can move a
      // later decision of the encoder and so its bytes.
      for (size_t i = 0; i < 3 * n; ++i) EXPECT_EQ(o[i], o[3 * n + i]) << i;
    };
    compare(base.rgb8, avx.rgb8, t8->data(), s8.data());
    compare(base.rgba8, avx.rgba8, t8->data(), s8.data());
    compare(base.rgb16, avx.rgb16, t16->data(), s16.data());
    compare(base.rgba16, avx.rgba16, t16->data(), s16.data());
  }
}

TEST(LinearRows, MatrixPathRefusesAPartialTable) {
  TransferLut lut = make_transfer_lut(ColorEncoding{}, 8, true);
  // The default encoding needs no matrix, so one is forced in to send the call down the matrix
  // path, where the table's size is checked.
  lut.has_matrix = 1;
  lut.matrix = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // 255 entries, one short of the 256 values a uint8_t can take: sample 255 would read past the
  // end.
  lut.table = std::make_shared<const std::vector<float>>(255, 0.5f);
  const std::vector<uint8_t> s = {1, 2, 3};
  std::vector<float> r(1), g(1), b(1);
  EXPECT_EQ(failure_message([&] { linear_rows_rgb8(lut, s, 1, r, g, b); }),
            "transfer LUT has the sample type's complete domain");
}

TEST(LinearRows, WholeImageDoesNotDependOnTheThreadCount) {
  const size_t w = 300, h = 470;  // more than one band
  std::mt19937 rng(9);
  std::vector<uint16_t> s(w * h * 4);
  // Kept to 12 bits to match the table; larger values would all read as 0.
  for (auto& v : s) v = rng() & 4095;
  ColorEncoding enc;
  enc.primaries = 9;
  const TransferLut lut = make_transfer_lut(enc, 12, true);
  Image3 one = image3_new(w, h), many = image3_new(w, h);
  ThreadPool p1 = thread_pool_new(1), p8 = thread_pool_new(8);
  auto s1 = make_worker_scratch(), s8 = make_worker_scratch();
  // The layout decides which of the two sample spans is read, so the 8-bit one is left empty.
  linearize_rgb_image(lut, LinearLayout::Rgba16, {}, s, one, p1, 1, *s1);
  linearize_rgb_image(lut, LinearLayout::Rgba16, {}, s, many, p8, 8, *s8);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(0, std::memcmp(one.plane(c).f32(), many.plane(c).f32(), w * h * 4)) << c;
  }
  // Spot check against the row converter.
  std::vector<float> r(1), g(1), b(1);
  // Row 123, column 77: pixel 36977, well inside the image, so an error in a band's starting
  // offset would show.
  const size_t i = 123 * w + 77;
  linear_rows_rgba(lut, s, i, r, g, b);
  EXPECT_EQ(one.plane(0).f32()[i], r[0]);
  EXPECT_EQ(one.plane(2).f32()[i], b[0]);
}

}  // namespace
}  // namespace trovex

namespace trovex {
namespace {

TEST(TransferLut, GammaAndCustomChromaticities) {
  ColorEncoding gamma;
  // This is the encoding exponent, so the table decodes with its inverse, about 2.2.
  gamma.gamma = 0.45455;
  const TransferLut g8 = make_transfer_lut(gamma, 8, true);
  ASSERT_EQ(g8.table->size(), 256u);
  EXPECT_FLOAT_EQ((*g8.table)[128], static_cast<float>(std::pow(128.0 / 255.0, 1.0 / 0.45455)));
  EXPECT_EQ((*g8.table)[255], 1.0f);
  EXPECT_EQ(g8.has_matrix, 0u);
  const TransferLut g10 = make_transfer_lut(gamma, 10, false);
  ASSERT_EQ(g10.table->size(), 65536u);
  EXPECT_EQ((*g10.table)[1023], 1.0f);
  EXPECT_EQ((*g10.table)[1024], 0.0f);

  // sRGB's own chromaticities as custom values: the identity.
  ColorEncoding srgb_custom;
  // Only the code is set: the default red, green, blue and white are sRGB's own values.
  srgb_custom.primaries = CUSTOM_COLOR_CODE;
  const TransferLut identity = make_transfer_lut(srgb_custom, 8, true);
  // Custom values go through the matrix even when it comes out as the identity. Indices 0, 4 and 8
  // are the diagonal, hence i % 4.
  ASSERT_EQ(identity.has_matrix, 1u);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(identity.matrix[i], i % 4 == 0 ? 1.0f : 0.0f, 1e-5f) << i;

  // P3's chromaticities as custom values: P3's own matrix (whose table was
  // derived with rounded constants).
  ColorEncoding p3_custom = srgb_custom;
  p3_custom.red = {0.680, 0.320};
  p3_custom.green = {0.265, 0.690};
  p3_custom.blue = {0.150, 0.060};
  std::array<float, 9> p3{};
  ASSERT_TRUE(primaries_matrix(11, p3));
  const TransferLut custom = make_transfer_lut(p3_custom, 8, true);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(custom.matrix[i], p3[i], 5e-4f) << i;

  // A D50 white with sRGB primaries: white stays white after adaptation.
  ColorEncoding d50;
  // Only the white is custom; the primaries keep their default code, and that alone must be enough
  // to bring in a matrix.
  d50.white_point = CUSTOM_COLOR_CODE;
  d50.white = {0.3457, 0.3585};
  const TransferLut adapted = make_transfer_lut(d50, 8, true);
  ASSERT_EQ(adapted.has_matrix, 1u);
  // A row's sum is what the matrix makes of (1, 1, 1) in that channel, so sums of 1 mean white
  // maps to white.
  for (int row = 0; row < 3; ++row) {
    EXPECT_NEAR(adapted.matrix[3 * row] + adapted.matrix[3 * row + 1] + adapted.matrix[3 * row + 2], 1.0f, 1e-4f);
  }
  // The identity has row sums of 1 too; a nonzero entry off the diagonal shows that an adaptation
  // took place.
  EXPECT_GT(std::fabs(adapted.matrix[1]), 1e-3f);  // not the identity
}

// Planes of the unfilled allocation the encoder converts into, every sample
// set to NaN: a sample a conversion leaves unwritten shows.
Image3 planes_of_nan(size_t w, size_t h) {
  Fallible<Image3> made = image3_try_new_unfilled(w, h);
  TROVEX_CHECK(made.ok(), "test planes must be allocated");
  Image3 planes = made.take();
  for (ImagePlane& p : planes.planes) std::fill_n(p.f32(), p.size(), std::numeric_limits<float>::quiet_NaN());
  return planes;
}

// The bands of the whole-image conversion leave every pixel as one call of
// the row converter over the whole image does, on any thread count: odd
// band lengths (a pair kernel's last single pixel) and rows wider than a
// band included.
TEST(LinearRows, BandsGiveTheWholeImageConversion) {
  struct Case {
    LinearLayout layout;
    size_t w, h;
  };
  // 129 x 301 has an odd width and an odd pixel count, 20000 x 3 has very long rows, and 1 x 1 is
  // the smallest image.
  const Case cases[] = {{LinearLayout::Rgb8, 300, 470},  {LinearLayout::Rgb8, 129, 301},
                        {LinearLayout::Rgba8, 20000, 3}, {LinearLayout::Rgb16, 1, 1},
                        {LinearLayout::Rgba16, 257, 131}};
  ColorEncoding enc;
  enc.primaries = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " layout " + std::to_string(int(c.layout)));
    const bool wide = c.layout == LinearLayout::Rgb16 || c.layout == LinearLayout::Rgba16;
    const size_t step = c.layout == LinearLayout::Rgba8 || c.layout == LinearLayout::Rgba16 ? 4 : 3;
    const size_t n = c.w * c.h;
    std::mt19937 rng(static_cast<uint32_t>(n));
    // Only the vector the layout reads is filled; the other stays empty but is still passed along.
    std::vector<uint8_t> s8(wide ? 0 : n * step);
    std::vector<uint16_t> s16(wide ? n * step : 0);
    for (auto& v : s8) v = static_cast<uint8_t>(rng());
    for (auto& v : s16) v = static_cast<uint16_t>(rng());
    // The depth follows the sample type, so the random samples cover the table's whole domain and
    // none falls in a zero tail.
    const TransferLut lut = make_transfer_lut(enc, wide ? 16 : 8, true);
    ASSERT_TRUE(lut.has_matrix);
    std::vector<float> r(n), g(n), b(n);
    // The reference is one call over all n pixels, as if the image were a single row. The 8-bit
    // RGB call takes n as its count; the others start at pixel 0.
    switch (c.layout) {
      case LinearLayout::Rgb8: linear_rows_rgb8(lut, s8, n, r, g, b); break;
      case LinearLayout::Rgba8: linear_rows_rgba8(lut, s8, 0, r, g, b); break;
      case LinearLayout::Rgb16: linear_rows_rgb(lut, s16, 0, r, g, b); break;
      case LinearLayout::Rgba16: linear_rows_rgba(lut, s16, 0, r, g, b); break;
    }
    for (const size_t threads : {1, 2, 4}) {
      Image3 planes = planes_of_nan(c.w, c.h);
      ThreadPool pool = thread_pool_new(threads);
      auto scratch = make_worker_scratch();
      linearize_rgb_image(lut, c.layout, s8, s16, planes, pool, threads, *scratch);
      // A byte comparison catches both a NaN left over from an unwritten sample and a difference
      // in the last bit.
      EXPECT_EQ(0, std::memcmp(planes.plane(0).f32(), r.data(), n * 4)) << threads;
      EXPECT_EQ(0, std::memcmp(planes.plane(1).f32(), g.data(), n * 4)) << threads;
      EXPECT_EQ(0, std::memcmp(planes.plane(2).f32(), b.data(), n * 4)) << threads;
    }
  }
}

// The grey conversion's bands write each sample's table entry into all three
// planes, every sample of them, on any thread count: 8 and 16-bit samples,
// one column, odd sizes and rows wider than a band.
TEST(LinearRows, GreyBandsGiveEverySampleItsTableEntry) {
  struct Case {
    uint32_t bits;
    size_t w, h;
  };
  // A width of 1 with 70000 rows is the opposite extreme of 20000 x 3: many rows, each holding a
  // single sample.
  const Case cases[] = {{8, 1, 1}, {8, 1, 37}, {8, 129, 301}, {8, 20000, 3}, {16, 257, 131}, {12, 1, 70000}};
  ColorEncoding enc;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " bits " + std::to_string(c.bits));
    const size_t n = c.w * c.h;
    std::mt19937 rng(static_cast<uint32_t>(n));
    std::vector<uint8_t> s8(c.bits == 8 ? n : 0);
    std::vector<uint16_t> s16(c.bits == 8 ? 0 : n);
    for (auto& v : s8) v = static_cast<uint8_t>(rng());
    // Masks to the declared depth: 12 bits give 0x0FFF, so samples stay at or below 4095, and 16
    // bits leave the value whole.
    for (auto& v : s16) v = static_cast<uint16_t>(rng() & ((1u << c.bits) - 1));
    const TransferLut lut = make_transfer_lut(enc, c.bits, false);
    for (const size_t threads : {1, 2, 4}) {
      Image3 planes = planes_of_nan(c.w, c.h);
      ThreadPool pool = thread_pool_new(threads);
      auto scratch = make_worker_scratch();
      if (c.bits == 8) {
        // The span's element type selects the 8-bit or the 16-bit conversion, so it is spelled out
        // in both calls.
        linearize_grey_image(lut, std::span<const uint8_t>(s8), planes, pool, threads, *scratch);
      } else {
        linearize_grey_image(lut, std::span<const uint16_t>(s16), planes, pool, threads, *scratch);
      }
      for (size_t i = 0; i < n; ++i) {
        const float want = (*lut.table)[c.bits == 8 ? s8[i] : s16[i]];
        for (size_t p = 0; p < 3; ++p) {
          // Compared as bytes against the table's own float, since grey is a plain lookup with no
          // arithmetic that could round.
          ASSERT_EQ(0, std::memcmp(planes.plane(p).f32() + i, &want, 4)) << threads << " threads, plane " << p
                                                                          << ", sample " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace trovex
