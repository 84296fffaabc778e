// Coefficient polish: both forms of its kernels, the dequantisation it
// estimates with, and whole polishes of blocks under the arbiter's judges:
// the caller's reconstruction and the arbiter follow the committed values,
// the committed change pays under the judges' rule, a trial that is not
// taken leaves everything bit for bit as it was, and blocks at or past the
// frame's edge are clipped or left alone.
#include "coef_polish.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "entropy/builder.h"
#include "entropy/estimate.h"
#include "kernel_test_support.h"
#include "kernels.h"
#include "worker_scratch.h"
#include "xyb.h"

namespace trovex {
namespace {

using test_support::failure_message;
using test_support::has_avx2;

TEST(CoefPolishKernels, BothFormsAgreeWithThePlainLoop) {
  std::mt19937 rng(5);
  for (size_t n = 0; n < 41; ++n) {
    std::vector<int32_t> values(n);
    for (auto& v : values) v = rng() % 3 == 0 ? static_cast<int32_t>(rng() % 7) - 3 : 0;
    uint64_t expected = 0;
    for (int32_t v : values) expected += v != 0;
    EXPECT_EQ(count_nonzero_coeffs_baseline(values), expected) << n;
    if (has_avx2()) {
      EXPECT_EQ(count_nonzero_coeffs_avx2(values), expected) << n;
    }

    std::vector<float> in(n), out(n);
    for (size_t i = 0; i < n; ++i) {
      in[i] = std::ldexp(static_cast<float>(rng() % 2001) - 1000.0f, -7);
      out[i] = std::ldexp(static_cast<float>(rng() % 2001) - 1000.0f, -9) + 1e-3f * static_cast<float>(i);
    }
    const float k = -1.37f;
    std::vector<float> plain = out, base = out, wide = out;
    for (size_t i = 0; i < n; ++i) {
      const volatile float product = in[i] * k;  // a separate multiply and add
      plain[i] = product + plain[i];
    }
    coef_polish_axpy_baseline(base, in, k);
    EXPECT_EQ(base, plain) << n;
    if (has_avx2()) {
      coef_polish_axpy_avx2(wide, in, k);
      EXPECT_EQ(wide, plain) << n;
    }
  }
  std::vector<float> a(4), b(5);
  EXPECT_EQ(failure_message([&] { coef_polish_axpy_baseline(a, b, 1.0f); }), "polish rows of equal length");
  EXPECT_EQ(kernels().count_nonzero_coeffs, has_avx2() ? &count_nonzero_coeffs_avx2 : &count_nonzero_coeffs_baseline);
}

TEST(CoefPolish, DequantisationOfQuantisedValues) {
  PolishChannel ch;
  ch.one_value = 0.93f;
  ch.bias_numerator = 0.145f;
  const struct {
    int32_t q;
    float expected;
  } cases[] = {{0, 0.0f}, {1, 0.93f}, {-1, -0.93f}, {2, 1.9275f}, {-3, -2.95166667f}, {10, 9.9855f}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(polish_dequant(ch, c.q), c.expected) << c.q;
}

// Wide and tall transforms alike store rows of 8 max(cx, cy) values with the
// lowest frequencies in the first min(cx, cy) rows; only values outside
// that corner move, wherever a row of 8 cx values would put it.
TEST(CoefPolish, LowestFrequenciesFollowTheStoredLayout) {
  const struct {
    uint64_t cx, cy;
    std::vector<uint32_t> offered, moved;
  } cases[] = {
      {1, 2, {1, 8, 9}, {8, 9}},
      {2, 1, {1, 16, 17}, {16, 17}},
      {2, 4, {1, 2, 3, 16, 17, 33, 35, 48, 49}, {16, 17, 48, 49}},
      {4, 2, {1, 2, 3, 16, 17, 33, 35, 48, 49}, {16, 17, 48, 49}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cx) + "x" + std::to_string(c.cy));
    const uint64_t n = 64 * c.cx * c.cy, row = 8 * std::max(c.cx, c.cy);
    // The scan order starts with the corner, as the frame's orders do.
    std::vector<uint32_t> order;
    for (uint64_t p = 0; p < n; ++p)
      if (p / row < std::min(c.cx, c.cy) && p % row < std::max(c.cx, c.cy)) order.push_back(static_cast<uint32_t>(p));
    for (uint64_t p = 0; p < n; ++p)
      if (std::find(order.begin(), order.end(), p) == order.end()) order.push_back(static_cast<uint32_t>(p));
    std::vector<float> u(n, 0.0f), ones(n, 1.0f);
    std::vector<int32_t> q(n, 0);
    for (uint32_t p : c.offered) {
      u[p] = 1.25f;
      q[p] = 1;
    }
    PolishBlock block;
    block.cx = c.cx;
    block.cy = c.cy;
    block.coefficient_count = n;
    PolishChannel& ch = block.channels[1];
    ch.unquantised = u;
    ch.multipliers = ones;
    ch.tokens = BlockTokenContext{order, 0, 0, static_cast<uint32_t>(c.cx * c.cy)};
    std::vector<PolishMove> moves;
    generate_polish_moves(block, ch, q, moves);
    std::vector<uint32_t> moved;
    for (const PolishMove& m : moves) moved.push_back(static_cast<uint32_t>(m.position));
    std::sort(moved.begin(), moved.end());
    moved.erase(std::unique(moved.begin(), moved.end()), moved.end());
    EXPECT_EQ(moved, c.moved);
  }
}

// Moves of one channel with unit steps (one value 1, no bias, multipliers
// and scale 1): estimates are (u - deq(new))^2 - (u - deq(old))^2.
TEST(CoefPolish, MovesFromTheDistortionEstimate) {
  std::vector<uint32_t> order(64);
  for (uint32_t i = 0; i < 64; ++i) order[i] = i;
  std::vector<float> u(64, 0.0f), ones(64, 1.0f);
  std::vector<int32_t> q(64, 0);
  u[0] = 5.0f;      // the lowest frequency: never moved
  u[1] = 0.25f;     // a zero at exactly 0.25: a move to 1, (0.25 - 1)^2 - 0.25^2 = 0.5
  u[2] = 0.2499f;   // just below: no move
  u[3] = -1.25f;    // -1: to 0 costs 1.5625 - 0.0625, to -2 costs 0.5625 - 0.0625
  q[3] = -1;
  u[4] = NAN;       // no move
  PolishBlock block;
  PolishChannel& ch = block.channels[1];
  ch.unquantised = u;
  ch.multipliers = ones;
  ch.tokens = BlockTokenContext{order, 0, 0, 1};
  std::vector<PolishMove> moves;
  generate_polish_moves(block, ch, q, moves);
  ASSERT_EQ(moves.size(), 3u);
  const struct {
    uint64_t position, key;
    int32_t from, to;
    float estimate;
  } expected[] = {{1, 2, 0, 1, 0.5f}, {3, 7, -1, -2, 0.5f}, {3, 6, -1, 0, 1.5f}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(moves[i].position, expected[i].position) << i;
    EXPECT_EQ(moves[i].order_key, expected[i].key) << i;
    EXPECT_EQ(moves[i].old_value, expected[i].from) << i;
    EXPECT_EQ(moves[i].new_value, expected[i].to) << i;
    EXPECT_EQ(moves[i].estimate, expected[i].estimate) << i;
  }

  // Thirty moves of equal estimate (fifteen values of 1 at u = 1): the 24
  // with the smallest order keys stay, in key order.
  std::fill(u.begin(), u.end(), 0.0f);
  std::fill(q.begin(), q.end(), 0);
  for (size_t p = 1; p <= 15; ++p) {
    u[p] = 1.0f;
    q[p] = 1;
  }
  generate_polish_moves(block, ch, q, moves);
  ASSERT_EQ(moves.size(), 24u);
  for (size_t i = 0; i < 24; ++i) EXPECT_EQ(moves[i].order_key, 2 + i);
}

// ---------------------------------------------------------------------------
// Whole polishes

constexpr size_t kW = 45, kH = 30;

Image3 xyb_picture(size_t w, size_t h, uint32_t seed) {
  std::vector<float> r(w * h), g(w * h), b(w * h);
  uint32_t state = seed;
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      state = state * 1664525u + 1013904223u;
      const float noise = static_cast<float>(state >> 8) / 16777216.0f;
      r[y * w + x] = 0.3f + 0.25f * std::sin(0.61f * x) * std::sin(0.43f * y) + 0.08f * noise;
      g[y * w + x] = 0.35f + 0.2f * std::cos(0.37f * (x + y)) + 0.06f * noise;
      b[y * w + x] = 0.15f + 0.08f * static_cast<float>((x / 3 + y / 2) % 3) + 0.02f * noise;
    }
  Image3 out = image3_new(w, h);
  xyb_opsin_rows(kernels().xyb_opsin_rows, default_opsin_matrices().forward.data(), r, g, b,
                 out.plane(0).f32_span(), out.plane(1).f32_span(), out.plane(2).f32_span(), w);
  return out;
}

Image3 block_means(const Image3& img) {
  const size_t w = img.xsize(), h = img.ysize();
  Image3 out = image3_new((w + 7) / 8, (h + 7) / 8);
  for (size_t c = 0; c < 3; ++c)
    for (size_t y = 0; y < h; ++y)
      for (size_t x = 0; x < w; ++x) {
        const size_t bw = std::min<size_t>(8, w - x / 8 * 8), bh = std::min<size_t>(8, h - y / 8 * 8);
        out.plane(c).row_f32(y / 8)[x / 8] += img.plane(c).row_f32(y)[x] / static_cast<float>(bw * bh);
      }
  return out;
}

constexpr uint32_t kCountContext = 458;

TokenCostTable cost_table(const std::vector<uint32_t>& order) {
  auto scratch = make_worker_scratch();
  std::mt19937 rng(11);
  std::vector<Token> tokens;
  for (int b = 0; b < 400; ++b) {
    std::vector<int32_t> levels(64, 0);
    const int nz = static_cast<int>(rng() % 20);
    for (int i = 0; i < nz; ++i) levels[1 + rng() % (4 + 3 * i)] = static_cast<int32_t>(rng() % 5) - 2;
    // Position 0 (the corner) stays 0: every nonzero level is counted.
    const auto nonzero =
        static_cast<uint32_t>(std::count_if(levels.begin(), levels.end(), [](int32_t v) { return v != 0; }));
    append_block_ac_tokens(levels, BlockTokenContext{order, 0, kCountContext, 1}, nonzero, tokens);
  }
  return build_token_cost_table(build_entropy_code(tokens.data(), tokens.size(), kCountContext + 1, *scratch));
}

// One 8x8 block of the source, quantised toward zero, with its
// reconstruction written into a target image at (ox, oy).
struct BlockFixture {
  std::vector<uint32_t> order;
  std::array<std::vector<float>, 3> unquantised, multipliers;
  std::array<std::vector<int32_t>, 3> quantised;
  PolishBlock block;
  TransformKernelRefs transforms = transform_kernel_refs();

  BlockFixture(const Image3& source, uint64_t x0, uint64_t y0) : order(64) {
    for (uint32_t i = 0; i < 64; ++i) order[i] = i;
    const std::array<float, 3> steps = {0.0015f, 0.006f, 0.012f};
    block.x0 = x0;
    block.y0 = y0;
    block.rate_weight = 0.03f;
    block.luma_factors = {0.25f, 1.0f, 0.5f};
    for (size_t c = 0; c < 3; ++c) {
      float pixels[64];
      for (size_t y = 0; y < 8; ++y)
        for (size_t x = 0; x < 8; ++x)
          pixels[8 * y + x] = source.plane(c).row_f32(std::min(y0 + y, source.ysize() - 1))[std::min(
              x0 + x, source.xsize() - 1)];
      unquantised[c].resize(64);
      forward_dct_for_strategy(0, pixels, 64, unquantised[c].data(), 64);
      multipliers[c].assign(64, 1.0f / steps[c]);
      multipliers[c][0] = 1e4f;  // an almost exact DC
      quantised[c].resize(64);
      PolishChannel& ch = block.channels[c];
      ch.unquantised = unquantised[c];
      ch.multipliers = multipliers[c];
      ch.tokens = BlockTokenContext{order, 0, kCountContext, 1};
      ch.one_value = 0.9f;
      ch.bias_numerator = 0.145f;
      ch.distortion_weight = c == 1 ? 1.0f : 0.3f;
      for (size_t p = 0; p < 64; ++p)
        quantised[c][p] = static_cast<int32_t>(std::trunc(unquantised[c][p] * multipliers[c][p]));
    }
  }

  std::array<std::span<int32_t>, 3> slices() { return {quantised[0], quantised[1], quantised[2]}; }

  // The block's pixels as the quantised values decode, Y spread by the luma
  // factors.
  std::array<std::array<float, 64>, 3> decode() const {
    std::array<std::array<float, 64>, 3> idct{};
    for (size_t c = 0; c < 3; ++c) {
      float coefficients[64];
      for (size_t p = 0; p < 64; ++p)
        coefficients[p] = polish_dequant(block.channels[c], quantised[c][p]) / multipliers[c][p];
      inverse_dct_for_strategy(&transforms.inverse, 0, coefficients, 64, idct[c].data(), 64);
    }
    std::array<std::array<float, 64>, 3> out = idct;
    for (size_t c : {0, 2})
      for (size_t i = 0; i < 64; ++i) out[c][i] = idct[c][i] + block.luma_factors[c] * idct[1][i];
    return out;
  }
};

// Writes the decoded block into `image` at (ox, oy), clipped to `limit`.
void put_block(Image3& image, const std::array<std::array<float, 64>, 3>& pixels, size_t ox, size_t oy, size_t cols,
               size_t rows) {
  for (size_t c = 0; c < 3; ++c)
    for (size_t y = 0; y < rows; ++y)
      for (size_t x = 0; x < cols; ++x) image.plane(c).row_f32(oy + y)[ox + x] = pixels[c][8 * y + x];
}

struct Case {
  const char* name;
  uint64_t x0, y0;
  bool with_cv;
  float lambda_s;
};

class PolishTest : public ::testing::TestWithParam<Case> {};

TEST_P(PolishTest, CommittedMovesPayAndEveryoneFollowsThem) {
  const Case& c = GetParam();
  const Image3 source = xyb_picture(kW, kH, 7);
  const auto reference = prepare_ssimulacra2_reference(source);
  const auto model = c.with_cv ? cv_reference_model(source) : nullptr;
  const Image3 dc = block_means(source);
  BlockFixture f(source, c.x0, c.y0);
  const TokenCostTable costs = cost_table(f.order);
  const std::array<std::vector<int32_t>, 3> before = f.quantised;

  const size_t cols = std::min<size_t>(8, kW - c.x0), rows = std::min<size_t>(8, kH - c.y0);
  // The frame's reconstruction: the source with the quantised block in it.
  Image3 frame = image3_clone(source);
  put_block(frame, f.decode(), c.x0, c.y0, cols, rows);
  // The caller's reconstruction is a group-sized image with the block at (3, 5).
  Image3 target = image3_new(20, 20);
  put_block(target, f.decode(), 3, 5, cols, rows);

  // The arbiter starts from the source, so it must first take the block from
  // the target and rescore.
  auto arbiter =
      build_perceptual_arbiter(reference, source, source, c.with_cv ? &dc : nullptr, model, 0.05f, c.lambda_s, 1);
  ASSERT_EQ(arbiter->has_cv(), c.with_cv);
  PolishScratch scratch;
  const auto bits_of = [&](const std::array<std::vector<int32_t>, 3>& q) {
    float total = 0.0f;
    for (size_t ch = 0; ch < 3; ++ch) {
      uint32_t nz = 0;
      for (size_t p = 1; p < 64; ++p) nz += q[ch][p] != 0;
      total += block_ac_token_cost(q[ch], f.block.channels[ch].tokens, nz, costs);
    }
    return total;
  };
  const float value_before = build_perceptual_arbiter(reference, frame, source, nullptr, nullptr, 0, 0, 1)
                                 ->ssimulacra2_value;

  polish_block_coefficients(*arbiter, scratch, &f.transforms.inverse, costs, f.block, f.slices(),
                            PolishTarget{&target, 3, 5});

  // At most two single steps, never in the lowest-frequency corner.
  int changed = 0;
  for (size_t ch = 0; ch < 3; ++ch)
    for (size_t p = 0; p < 64; ++p)
      if (f.quantised[ch][p] != before[ch][p]) {
        ++changed;
        EXPECT_NE(p, 0u);
        EXPECT_EQ(std::abs(f.quantised[ch][p] - before[ch][p]), 1);
      }
  EXPECT_LE(changed, 2);
  if (c.lambda_s > 0.0f) {
    EXPECT_GE(changed, 1) << "the fixture offers moves that pay";
  }

  // The target holds what the committed values decode to; the arbiter holds
  // the target's pixels and judges them as a fresh arbiter would.
  put_block(frame, f.decode(), c.x0, c.y0, cols, rows);
  for (size_t ch = 0; ch < 3; ++ch)
    for (size_t y = 0; y < rows; ++y)
      for (size_t x = 0; x < cols; ++x) {
        EXPECT_NEAR(target.plane(ch).row_f32(5 + y)[3 + x], frame.plane(ch).row_f32(c.y0 + y)[c.x0 + x], 2e-6f);
        EXPECT_EQ(arbiter->reconstruction.plane(ch).row_f32(c.y0 + y)[c.x0 + x],
                  target.plane(ch).row_f32(5 + y)[3 + x]);
      }
  const auto fresh = build_perceptual_arbiter(reference, arbiter->reconstruction, source, c.with_cv ? &dc : nullptr,
                                              model, 0.05f, c.lambda_s, 1);
  EXPECT_EQ(arbiter->ssimulacra2_value, fresh->ssimulacra2_value);
  if (c.with_cv) {
    EXPECT_EQ(arbiter->cv_score, fresh->cv_score);
  }

  // Under the judges' rule the polished block costs less than the block it
  // was handed.
  if (changed > 0) {
    EXPECT_LT(c.lambda_s * (bits_of(f.quantised) - bits_of(before)) + (fresh->ssimulacra2_value - value_before),
              0.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(Blocks, PolishTest,
                         ::testing::Values(Case{"inside", 16, 8, false, 0.02f}, Case{"inside_cv", 16, 8, true, 0.02f},
                                           Case{"past_the_edge", 40, 24, false, 0.02f},
                                           Case{"nothing_pays", 16, 8, true, 0.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

// A block whose quantised values decode exactly to its source, judged
// with no bit slope: every move only makes the picture worse, so every
// trial is taken back, and the arbiter's reconstruction, its judge and the
// caller's pixels come back bit for bit.
TEST(CoefPolish, RejectedTrialsLeaveEverythingExactlyAsItWas) {
  const Image3 picture = xyb_picture(kW, kH, 9);
  BlockFixture f(picture, 8, 8);
  for (size_t c = 0; c < 3; ++c)
    for (size_t p = 0; p < 64; ++p)
      f.unquantised[c][p] = polish_dequant(f.block.channels[c], f.quantised[c][p]) / f.multipliers[c][p];
  const TokenCostTable costs = cost_table(f.order);
  Image3 frame = image3_clone(picture);
  put_block(frame, f.decode(), 8, 8, 8, 8);
  const auto reference = prepare_ssimulacra2_reference(frame);
  auto arbiter = build_perceptual_arbiter(reference, frame, frame, nullptr, nullptr, 0, 0.0f, 1);
  const float value_before = arbiter->ssimulacra2_value;
  Image3 target = image3_clone(frame);
  const auto quantised_before = f.quantised;
  PolishScratch scratch;
  polish_block_coefficients(*arbiter, scratch, &f.transforms.inverse, costs, f.block, f.slices(),
                            PolishTarget{&target, 8, 8});
  EXPECT_EQ(f.quantised, quantised_before);
  EXPECT_EQ(arbiter->ssimulacra2_value, value_before);
  EXPECT_EQ(arbiter->ssimulacra2.value(), value_before);
  for (size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(0, std::memcmp(arbiter->reconstruction.plane(c).f32(), frame.plane(c).f32(), 4 * frame.plane(c).size()))
        << c;
    EXPECT_EQ(0, std::memcmp(target.plane(c).f32(), frame.plane(c).f32(), 4 * frame.plane(c).size())) << c;
  }
}

TEST(CoefPolish, BlockAtOrPastTheFrameEdgeChangesNothing) {
  const Image3 source = xyb_picture(kW, kH, 4);
  const auto reference = prepare_ssimulacra2_reference(source);
  BlockFixture f(source, 40, 24);
  f.block.x0 = 48;  // the block's top-left lies past the right edge
  const TokenCostTable costs = cost_table(f.order);
  auto arbiter = build_perceptual_arbiter(reference, source, source, nullptr, nullptr, 0, 1.0f, 1);
  Image3 target = image3_new(8, 8);
  const auto before = f.quantised;
  PolishScratch scratch;
  polish_block_coefficients(*arbiter, scratch, &f.transforms.inverse, costs, f.block, f.slices(),
                            PolishTarget{&target, 0, 0});
  EXPECT_EQ(f.quantised, before);
  for (size_t c = 0; c < 3; ++c)
    for (float v : target.plane(c).f32_span()) EXPECT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace trovex
