// The quantiser: dead-zone thresholds, the block quantiser, the DC row
// quantisers and the DC row conversions. Every kernel form this processor
// can run is checked against the scalar rule, which also makes the forms
// agree with each other bit for bit.
#include "quant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "kernels.h"

namespace trovex {
namespace {

using test_support::failure_message;
using test_support::has_avx2;
using test_support::has_avx2_fma;

// ---------------------------------------------------------------------------
// The scalar rules

float round_half_away(float v) {
  // Halves go away from zero: -2.5 truncates to -2, the remainder is 0.5, so -1 is added and the
  // result is -3. Adding 0.5 before truncating would not do, because the float just below 0.5
  // would sum to 1.0. NaN and infinities fail the comparison and come back unchanged.
  float t = std::trunc(v);
  if (std::fabs(v - t) >= 0.5f) t += std::copysign(1.0f, v);
  return t;
}

// Saturating conversion. Casting NaN or an out-of-range float to an integer is undefined in C++,
// so those cases are settled before the cast.
int32_t to_i32(float r) {
  if (std::isnan(r)) return 0;
  // 2147483647 has no exact float, so the test is against 2^31 with >=. The lower bound -2^31 is
  // exact and a valid int32, hence the strict < on the next line.
  if (r >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (r < -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

// Goes through to_i32 so that huge values and NaN are already settled: 3e9 becomes 2147483647 and
// then 32767, and NaN becomes 0.
int16_t to_i16(float r) { return static_cast<int16_t>(std::clamp<int32_t>(to_i32(r), -32768, 32767)); }

struct BlockForm {
  const char* name;
  QuantizeBlockKernel kernel;
};
// The AVX2 form is listed only when the processor has it, since running it elsewhere would raise
// an illegal instruction. On such a machine the tests cover the baseline alone.
std::vector<BlockForm> block_forms() {
  std::vector<BlockForm> f = {{"baseline", &quantize_block_baseline}};
  if (has_avx2()) f.push_back({"avx2", &quantize_block_avx2});
  return f;
}

struct RowForms {
  const char* name;
  QuantRowKernels rows;
  DcOpsKernels dc;
};
// The row and DC kernels are gated on AVX2 and FMA together, a stricter condition than for the
// block kernels.
std::vector<RowForms> row_forms() {
  std::vector<RowForms> f = {{"baseline", quant_row_kernels_baseline(), dc_ops_kernels_baseline()}};
  if (has_avx2_fma()) f.push_back({"avx2", quant_row_kernels_avx2(), dc_ops_kernels_avx2()});
  return f;
}

// ---------------------------------------------------------------------------
// Thresholds

TEST(ChannelRoundingParams, WorkedValues) {
  struct Case {
    uint32_t channel, bx, by;
    float distance, factor;
    // One threshold per quadrant, in the order top-left, top-right, bottom-left, bottom-right.
    std::array<float, 4> expected;
  };
  // Transforms of several blocks get lower thresholds, by 0.003 per covered block: 2x2 blocks give
  // 0.012 and 4x4 give 0.048. At 8x8 the product would be 0.192, so the caps of 0.12 and 0.08 in
  // the last rows take over.
  const float l16 = 4 * 0.003f, l32 = 16 * 0.003f;
  // Neighbouring rows often differ in one input, which isolates its effect. Raising channel 0 from
  // distance 1 to 3 adds 0.08 to all four entries, and raising the factor from 1 to 1.25 on
  // channel 2 lowers the last three by 0.1 but leaves the first alone.
  const Case cases[] = {
      {1, 1, 1, 0.05f, 1.0f, {0.5f, 0.51f, 0.52f, 0.54f}},
      {1, 1, 1, 1.0f, 1.0f, {0.58f, 0.635f, 0.66f, 0.7f}},
      {0, 1, 1, 1.0f, 1.0f, {0.5f, 0.635f, 0.66f, 0.7f}},
      {0, 1, 1, 3.0f, 1.0f, {0.58f, 0.715f, 0.74f, 0.78f}},
      {2, 1, 1, 1.0f, 1.0f, {0.58f, 0.75f, 0.75f, 0.75f}},
      {2, 1, 1, 1.0f, 1.25f, {0.58f, 0.65f, 0.65f, 0.65f}},
      {2, 2, 2, 1.0f, 1.0f, {0.58f - l16, 0.75f - l16, 0.75f - l16, 0.75f - l16}},
      {0, 4, 4, 3.0f, 1.0f, {0.58f - l32, 0.715f - l32, 0.74f - l32, 0.78f - l32}},
      // 64 blocks: lowered by the channel's cap.
      {0, 8, 8, 3.0f, 1.0f, {0.58f - 0.12f, 0.715f - 0.12f, 0.74f - 0.12f, 0.78f - 0.12f}},
      {1, 8, 8, 1.0f, 1.0f, {0.58f - 0.08f, 0.635f - 0.08f, 0.66f - 0.08f, 0.7f - 0.08f}},
  };
  for (const Case& c : cases) {
    const auto t = channel_rounding_params(c.channel, c.bx, c.by, c.distance, c.factor);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_NEAR(t[i], c.expected[i], 1e-6f) << "channel " << c.channel << " blocks " << c.bx << "x" << c.by
                                              << " d " << c.distance << " entry " << i;
    }
  }
  // The tolerance above would accept a value one float step too high. Such a threshold would zero
  // a coefficient of exactly 0.5, which otherwise rounds to 1.
  EXPECT_EQ(channel_rounding_params(0, 1, 1, 1.0f, 1.0f)[0], 0.5f);  // exactly, in single precision
  EXPECT_EQ(failure_message([] { channel_rounding_params(3, 1, 1, 1.0f, 1.0f); }), "invalid channel 3");
}

// ---------------------------------------------------------------------------
// Block quantiser

TEST(QuantizeBlock, DeadZoneAtTheThreshold) {
  // One 8x8 block, weights 1 and multiplier 1: the level is the coefficient.
  const float t[4] = {0.58f, 0.45f, 0.58f, 0.58f};
  struct Case {
    size_t index;  // top-left quadrant unless the column is 4..7
    float value;
    int32_t level;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Columns 0 to 3 of the upper rows use 0.58, columns 4 to 7 use 0.45. A value equal to its
  // threshold is kept, so 0.58 gives 1. The threshold is applied to the magnitude and only then is
  // the value rounded; NaN ends as 0, and 3e9 saturates.
  const Case cases[] = {
      {0, 0.57f, 0},   {1, 0.58f, 1},   {2, -0.6f, -1}, {3, 1.5f, 2},   {8, -2.5f, -3},
      {9, nan, 0},     {10, 3e9f, 2147483647},          {11, -3e9f, -2147483647 - 1},
      {4, 0.47f, 0},   // below 0.5: passes the lowered threshold and still rounds to 0
      {5, 0.5f, 1},    {6, -0.46f, 0}, {7, 0.44f, 0},
  };
  std::vector<float> coeffs(64, 0.0f), weights(64, 1.0f);
  for (const Case& c : cases) coeffs[c.index] = c.value;
  for (const BlockForm& f : block_forms()) {
    // Prefilled with 99, which no case expects, so a place the kernel fails to write shows up.
    std::vector<int32_t> out(64, 99);
    f.kernel(coeffs.data(), weights.data(), 1.0f, t, 8, 8, out.data());
    for (const Case& c : cases) EXPECT_EQ(out[c.index], c.level) << f.name << " value " << c.value;
  }
}

TEST(QuantizeBlock, QuadrantsOfEveryShapeMatchTheScalarRule) {
  // Values just around the thresholds, so a wrong quadrant shows.
  const float t[4] = {0.55f, 0.62f, 0.69f, 0.76f};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> near(0.5f, 0.8f), wide(-40.0f, 40.0f);
  // Includes shapes with unequal sides in both orientations, so a kernel that swaps width and
  // height when it finds the halves picks the wrong threshold.
  const std::pair<uint32_t, uint32_t> shapes[] = {{1, 1}, {2, 1}, {1, 2}, {2, 2}, {4, 1}, {1, 4},
                                                   {4, 2}, {4, 4}, {8, 4}, {8, 8}, {16, 16}};
  for (auto [bx, by] : shapes) {
    const uint32_t w = 8 * bx, h = 8 * by;
    std::vector<float> coeffs(w * h), weights(w * h);
    for (size_t i = 0; i < coeffs.size(); ++i) {
      // Two values in three lie near the thresholds and the rest are large enough to give real
      // levels. Odd positions are negated, so both signs meet the dead zone.
      coeffs[i] = (i % 3 == 0 ? wide(rng) : near(rng)) * (i % 2 ? -1.0f : 1.0f);
      // Weights cycle through 0.5 to 1.5 with period 5, which does not divide a row width, so
      // successive rows start at different weights and a misaligned read changes the result.
      weights[i] = 0.5f + float(i % 5) * 0.25f;
    }
    const float m = 1.1f;
    std::vector<int32_t> expected(w * h);
    for (uint32_t r = 0; r < h; ++r) {
      for (uint32_t c = 0; c < w; ++c) {
        const size_t i = size_t(r) * w + c;
        // The multiplier meets the weight first, as the brackets show. Float products depend on
        // grouping, and another order could move a value across a threshold or a rounding half.
        const float v = (m * weights[i]) * coeffs[i];
        // The two comparisons form the quadrant number. In a 16x8 transform, row 5, column 3 is in
        // the lower left: 2 * 1 + 0 = 2, so the threshold is 0.69.
        const float th = t[2 * (r >= h / 2) + (c >= w / 2)];
        expected[i] = std::fabs(v) >= th ? to_i32(round_half_away(v)) : 0;
      }
    }
    for (const BlockForm& f : block_forms()) {
      std::vector<int32_t> out(w * h, 99);
      f.kernel(coeffs.data(), weights.data(), m, t, w, h, out.data());
      EXPECT_EQ(out, expected) << f.name << " " << w << "x" << h;
    }
  }
}

TEST(QuantizeBlock, EntryPointUsesTheChannelsThresholdsAndChecksSizes) {
  // Y at distance 1: thresholds 0.58 / 0.635 / 0.66 / 0.7; multiplier
  // (scale x quant) x factor = 0.5 x 2 x 1.
  std::vector<float> coeffs(64, 0.0f), weights(64, 1.0f);
  coeffs[0] = 0.59f;   // top-left: kept
  coeffs[4] = 0.63f;   // top-right: below 0.635
  // Sits exactly on its threshold, so the computed threshold must not come out even slightly above
  // 0.66f.
  coeffs[32] = 0.66f;  // bottom-left: kept
  coeffs[63] = 0.69f;  // bottom-right: below 0.7
  std::vector<int32_t> out(64, 5);
  quantize_block(coeffs, 1, weights, 2, 0.5f, 1.0f, 1.0f, 1, 1, out);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[4], 0);
  EXPECT_EQ(out[32], 1);
  EXPECT_EQ(out[63], 0);
  std::vector<int32_t> short_out(63);
  EXPECT_EQ(failure_message([&] { quantize_block(coeffs, 1, weights, 2, 0.5f, 1.0f, 1.0f, 1, 1, short_out); }),
            "the levels cover the transform");
  // Two blocks need 128 values, and here both the coefficients and the levels hold 64. The
  // expected message therefore also fixes that the coefficients are reported first.
  EXPECT_EQ(failure_message([&] { quantize_block(coeffs, 1, weights, 2, 0.5f, 1.0f, 1.0f, 2, 1, out); }),
            "the coefficients cover the transform");
}

// ---------------------------------------------------------------------------
// Row quantisers

// The frame's dequantisation on one 16x8 transform (rows of 16, a 2x1
// corner): each case puts one level at one place, with and without Y's
// share, and reads back the clamped level and its value.
TEST(DequantLevels, WorkedValues) {
  struct Case {
    // Index into rows of 16: 20 is row 1, column 4. Index 17 lies directly below the 2x1 corner
    // and must still be dequantised, which catches a corner taken one row too tall.
    size_t k;
    int32_t level;
    bool luma;
    int32_t want_level;
    float want;  // before the luma share
  };
  // The format's default bias of Y and numerator.
  const float step = 0.5f, scale = 2.0f, bias = 0.92994547f, numerator = 0.145f, factor = 0.25f, y = 3.0f;
  // Since step * scale is 1, the wanted value passes through unscaled. Level -5 becomes -5 + 0.029
  // = -4.971, and Y's share of 0.25 * 3 brings it to -4.221. Level 50 is first clamped to 40, and
  // the pull toward zero uses the clamped level: 40 - 0.003625.
  const Case cases[] = {
      {2, 1, false, 1, bias},                         // +1: the bias
      {3, -1, false, -1, -bias},                      // -1: its negation
      {4, 2, false, 2, 2.0f - numerator / 2.0f},      // beyond 1: pulled toward zero
      {20, -5, true, -5, -5.0f - numerator / -5.0f},  // second row, with Y's share
      {5, 0, true, 0, 0.0f},                          // zero carries only Y's share
      {0, 9, true, 0, 0.0f},                          // the corner: nothing at all
      {1, -9, false, 0, 0.0f},                        // its second column
      {17, 50, false, 40, 40.0f - numerator / 40.0f}, // clamped to the limit
      {18, -50, false, -40, -40.0f - numerator / -40.0f},
  };
  std::vector<DequantLevelsKernel> forms = {&dequant_levels_baseline};
  if (has_avx2()) forms.push_back(&dequant_levels_avx2);
  for (DequantLevelsKernel form : forms) {
    for (const Case& c : cases) {
      // Rebuilt for each case because the kernel writes the clamped levels back in place; reused
      // levels would carry over from one case to the next.
      std::vector<int32_t> levels(128, 0);
      levels[c.k] = c.level;
      std::vector<float> steps(128, step), luma(128, y), out(128, -1.0f);
      // A null luma pointer means that no share of Y is added. The 2 and 1 give the corner's width
      // and height, and 40 is the level limit.
      const DequantLevelsArgs a{levels.data(), out.data(), steps.data(), c.luma ? luma.data() : nullptr, 128, 16, 2,
                                1, 40, scale, factor, bias, numerator};
      form(a);
      const bool corner = c.k < 2;
      EXPECT_EQ(levels[c.k], c.want_level) << c.k;
      EXPECT_EQ(out[c.k], corner ? 0.0f : c.want * (step * scale) + (c.luma ? factor * y : 0.0f)) << c.k;
      // The untouched places: zero levels, Y's share alone, the corner 0.
      EXPECT_EQ(out[c.k == 6 ? 7 : 6], c.luma ? factor * y : 0.0f);
      EXPECT_EQ(out[0], 0.0f);
      EXPECT_EQ(out[1], 0.0f);
    }
  }
}

TEST(QuantizeRows, WorkedValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Nine values, so a kernel working on eight at a time must also handle one left over. The halves
  // 2.5, -2.5 and -0.5 tell rounding away from zero apart from rounding to even.
  const std::vector<float> src = {nan, 40000.4f, -2.5f, 2.5f, 0.4f, -0.5f, -40000.4f, 3e9f, 10.2f};
  const std::vector<int16_t> expected16 = {0, 32767, -3, 3, 0, -1, -32768, 32767, 10};
  const std::vector<int32_t> expected32 = {0, 40000, -3, 3, 0, -1, -40000, 2147483647, 10};
  for (const RowForms& f : row_forms()) {
    std::vector<int16_t> d16(src.size());
    std::vector<int32_t> d32(src.size());
    f.rows.row_i16(src, d16, 1.0f);
    f.rows.row_i32(src, d32, 1.0f);
    EXPECT_EQ(d16, expected16) << f.name;
    EXPECT_EQ(d32, expected32) << f.name;
    // scale 1, factor 2, src 10.2, prev 3: round(4.2) = 4.
    const std::vector<float> one = {10.2f};
    const std::vector<int16_t> p16 = {3};
    const std::vector<int32_t> p32 = {3};
    std::vector<int16_t> r16(1);
    std::vector<int32_t> r32(1);
    f.rows.residual_row_i16(one, p16, r16, 1.0f, 2.0f);
    f.rows.residual_row_i32(one, p32, r32, 1.0f, 2.0f);
    EXPECT_EQ(r16[0], 4) << f.name;
    EXPECT_EQ(r32[0], 4) << f.name;
    std::vector<int16_t> wrong(src.size() - 1);
    EXPECT_EQ(failure_message([&] { f.rows.row_i16(src, wrong, 1.0f); }), "quantised rows have equal lengths");
  }
}

TEST(QuantizeRows, EveryLengthMatchesTheScalarRule) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-500.0f, 500.0f);
  std::uniform_int_distribution<int> prev_value(-3000, 3000);
  // Lengths on both sides of 4, 8, 16 and 32 exercise full vectors as well as the remainders.
  // Length 0 must be accepted and write nothing.
  for (size_t n : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33}) {
    std::vector<float> src(n);
    std::vector<int16_t> p16(n);
    std::vector<int32_t> p32(n);
    for (size_t i = 0; i < n; ++i) {
      src[i] = value(rng);
      p16[i] = static_cast<int16_t>(prev_value(rng));
      // At most 3,000,000 in magnitude, which a float holds exactly, so converting the previous
      // value adds no rounding error of its own.
      p32[i] = p16[i] * 1000;
    }
    // Products reach 500 * 73.3 = 36650, past the int16 limit, so random rows can exercise the
    // 16-bit saturation too.
    const float scale = 73.3f, factor = 1.7f;
    std::vector<int16_t> e16(n), er16(n);
    std::vector<int32_t> e32(n), er32(n);
    for (size_t i = 0; i < n; ++i) {
      e16[i] = to_i16(round_half_away(src[i] * scale));
      e32[i] = to_i32(round_half_away(src[i] * scale));
      // Both products are rounded to float before the subtraction. A fused multiply-add skips one
      // of those roundings and could land on the other side of a half.
      er16[i] = to_i16(round_half_away(src[i] * scale - factor * static_cast<float>(p16[i])));
      er32[i] = to_i32(round_half_away(src[i] * scale - factor * static_cast<float>(p32[i])));
    }
    for (const RowForms& f : row_forms()) {
      std::vector<int16_t> d16(n), dr16(n);
      std::vector<int32_t> d32(n), dr32(n);
      f.rows.row_i16(src, d16, scale);
      f.rows.row_i32(src, d32, scale);
      f.rows.residual_row_i16(src, p16, dr16, scale, factor);
      f.rows.residual_row_i32(src, p32, dr32, scale, factor);
      EXPECT_EQ(d16, e16) << f.name << " n " << n;
      EXPECT_EQ(d32, e32) << f.name << " n " << n;
      EXPECT_EQ(dr16, er16) << f.name << " n " << n;
      EXPECT_EQ(dr32, er32) << f.name << " n " << n;
    }
  }
}

// ---------------------------------------------------------------------------
// DC row conversions

TEST(DcOps, WorkedValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const RowForms& f : row_forms()) {
    // a = 1, b = 0, c = 0: src 2.5 -> 3; luma 4 -> round(-3) = -3; 40000 -> 32767; NaN -> 0.
    const std::vector<float> src = {2.5f, 0.0f, 40000.0f, nan};
    const std::vector<float> luma = {0.0f, 4.0f, 0.0f, 0.0f};
    // The 7 must have no effect, because it is only ever multiplied by b and c, both 0 in the call
    // below.
    const std::vector<int16_t> luma_q = {7, 0, 0, 0};
    std::vector<int16_t> dst(4);
    f.dc.quantize_corrected_row(src, luma, luma_q, 1.0f, 0.0f, 0.0f, dst);
    EXPECT_EQ(dst, (std::vector<int16_t>{3, -3, 32767, 0})) << f.name;
    // b = 2, a = 1, luma_q = 3, luma = 2, acc = 1: 1 + 0.75 (6 - 2) = 4.
    std::vector<float> acc = {1.0f};
    f.dc.add_correction_row(acc, std::vector<float>{2.0f}, std::vector<int16_t>{3}, 1.0f, 2.0f);
    EXPECT_EQ(acc[0], 4.0f) << f.name;
    std::vector<int16_t> short_dst(3);
    EXPECT_EQ(failure_message([&] { f.dc.quantize_corrected_row(src, luma, luma_q, 1, 0, 0, short_dst); }),
              "DC rows have equal lengths");
  }
}

TEST(DcOps, EveryLengthMatchesTheScalarRule) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(-300.0f, 300.0f);
  std::uniform_int_distribution<int> level(-2000, 2000);
  const float a = 1.3f, b = 0.9f, c = 0.4f, kx = 0.25f, kb = -0.6f, mx = 0.01f, my = 0.02f, mb = 0.03f;
  for (size_t n : {0, 3, 4, 15, 16, 17, 31, 32, 33}) {
    std::vector<float> src(n), luma(n), acc(n);
    std::vector<int16_t> luma_q(n), xq(n), bq(n);
    for (size_t i = 0; i < n; ++i) {
      src[i] = value(rng);
      luma[i] = value(rng);
      acc[i] = value(rng);
      luma_q[i] = static_cast<int16_t>(level(rng));
      xq[i] = static_cast<int16_t>(level(rng));
      bq[i] = static_cast<int16_t>(level(rng));
    }
    std::vector<int16_t> e_dst(n);
    std::vector<float> e_acc = acc, ex(n), ey(n), eb(n);
    for (size_t i = 0; i < n; ++i) {
      const float q = luma_q[i];
      // Three quarters of the gap between the quantised luma scaled by b and the original scaled
      // by a. Both quantize_corrected_row and add_correction_row use this same term, so it is
      // computed once.
      const float corr = 0.75f * (b * q - a * luma[i]);
      // With these ranges the sum stays below about 2833 in magnitude, so nothing saturates here;
      // the 40000 in WorkedValues covers that.
      e_dst[i] = to_i16(round_half_away((a * src[i] - c * q) + corr));
      e_acc[i] = acc[i] + corr;
      // The luma level, weighted by kx, is added back before scaling by mx. The third row does the
      // same with kb and mb, while the luma row is only scaled.
      ex[i] = (float(xq[i]) + kx * q) * mx;
      ey[i] = q * my;
      eb[i] = (float(bq[i]) + kb * q) * mb;
    }
    for (const RowForms& f : row_forms()) {
      std::vector<int16_t> dst(n);
      // The correction is added in place, so each form starts from a fresh copy of acc; otherwise
      // the second form would add to the first one's result.
      std::vector<float> got_acc = acc, x(n), y(n), bo(n);
      f.dc.quantize_corrected_row(src, luma, luma_q, a, b, c, dst);
      f.dc.add_correction_row(got_acc, luma, luma_q, a, b);
      f.dc.dequantize_rows(xq, luma_q, bq, kx, kb, mx, my, mb, x, y, bo);
      EXPECT_EQ(dst, e_dst) << f.name << " n " << n;
      EXPECT_EQ(got_acc, e_acc) << f.name << " n " << n;
      EXPECT_EQ(x, ex) << f.name << " n " << n;
      EXPECT_EQ(y, ey) << f.name << " n " << n;
      EXPECT_EQ(bo, eb) << f.name << " n " << n;
    }
  }
}

}  // namespace
}  // namespace trovex
