// Every transform shape beyond the 8x8 DCT: the DCT shapes from 8x16 to
// 128x128 against the coefficient convention computed in double precision,
// the AFV shapes, inverse(forward(x)) for every code, both kernel forms, and
// the lowest-frequency-to-DC relation on smooth blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "check.h"
#include "dct.h"
#include "dct_bodies.h"
#include "image.h"
#include "kernel_test_support.h"
#include "kernels.h"

namespace trovex {
namespace {

using test_support::failure_message;
using test_support::has_avx2_fma;

// Every loop that indexes the forward or inverse kernel tables by code draws on these codes. AFV
// has its own codes, 10 to 13, and its own table, so it is tested apart.
constexpr uint8_t DCT_CODES[] = {1, 2, 3, 4, 8, 9, 14, 15, 16, 19, 20, 21, 22, 23};

// Scale of frequency k. Together with the division by the side length it makes C(0, 0) the block
// mean and gives every other scaled cosine a mean square of 1, since cos squared averages one half
// over a block.
double s(size_t k) { return k == 0 ? 1.0 : std::sqrt(2.0); }

// Sizes are in samples as the block lies in the image, not as its coefficients are stored; tall
// shapes store them transposed.
size_t width(uint8_t code) { return STRATEGY_PIXEL_WIDTH[code]; }
size_t height(uint8_t code) { return STRATEGY_PIXEL_HEIGHT[code]; }

// Index of C(kx, ky) in the stored layout.
size_t coefficient_index(uint8_t code, size_t kx, size_t ky) {
  // The longer side is always the row length of the stored layout. Wide shapes are stored by ky,
  // square and tall ones by kx. For 8 wide and 32 tall, C(0, 1) lands at 1 and C(1, 0) at 32; for
  // 64x64, C(1, 0) lands at 64.
  const size_t W = width(code), H = height(code);
  return W > H ? ky * W + kx : kx * H + ky;
}

// cos((2n+1) k pi / 2N) as an N x N table, t[k * N + n].
std::vector<double> cosines(size_t n) {
  // Row k holds one frequency over all sample positions, so the sums in reference_forward run
  // along consecutive entries.
  std::vector<double> t(n * n);
  for (size_t k = 0; k < n; ++k) {
    for (size_t i = 0; i < n; ++i) t[k * n + i] = std::cos((2.0 * i + 1) * k * M_PI / (2.0 * n));
  }
  return t;
}

// The convention written out, separably, in double precision.
std::vector<double> reference_forward(uint8_t code, const std::vector<float>& p) {
  // Rows first, then columns: for 128x128 that is 16384 * 256 products, about 4 million, where the
  // direct double sum would need 16384 * 16384.
  const size_t W = width(code), H = height(code);
  const auto cw = cosines(W), ch = cosines(H);
  std::vector<double> rows(W * H, 0.0);  // rows[y * W + kx]
  for (size_t y = 0; y < H; ++y) {
    for (size_t kx = 0; kx < W; ++kx) {
      double sum = 0;
      for (size_t x = 0; x < W; ++x) sum += p[y * W + x] * cw[kx * W + x];
      // Dividing by W here and by H in the second pass, not by their square roots, is what keeps
      // C(0, 0) equal to the mean whatever the shape.
      rows[y * W + kx] = sum * s(kx) / W;
    }
  }
  std::vector<double> c(W * H);
  for (size_t kx = 0; kx < W; ++kx) {
    for (size_t ky = 0; ky < H; ++ky) {
      double sum = 0;
      for (size_t y = 0; y < H; ++y) sum += rows[y * W + kx] * ch[ky * H + y];
      // Writing through coefficient_index puts the reference in the kernels' own order, so the
      // test can compare the two arrays entry by entry.
      c[coefficient_index(code, kx, ky)] = sum * s(ky) / H;
    }
  }
  return c;
}

// The generator is taken by reference, so successive calls continue one sequence. With the fixed
// seeds, adding or reordering a call changes the data of every later block in that test.
std::vector<float> random_samples(std::mt19937& rng, size_t n, float lo = -1, float hi = 1) {
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// The kernel gets no output length, so out_len must cover all the coefficients it writes. The view
// only borrows the input, which has to outlive the call.
std::vector<float> run(DctKernel k, const std::vector<float>& in, size_t stride, size_t out_len) {
  const BlockView view{in.data(), in.size(), stride};
  std::vector<float> out(out_len);
  k(&view, out.data());
  return out;
}

// The baseline form comes first and is always present, so results[0] in the tests is the baseline.
// The tables are static because callers keep pointers to them after the return.
std::vector<const DctShapeKernels*> forms() {
  static const DctShapeKernels baseline = dct_shape_kernels_baseline();
  // The AVX2 table is requested only where the processor has both AVX2 and FMA; elsewhere an empty
  // table stands here and is never added to the list.
  static const DctShapeKernels avx2 = has_avx2_fma() ? dct_shape_kernels_avx2() : DctShapeKernels{};
  std::vector<const DctShapeKernels*> f = {&baseline};
  if (has_avx2_fma()) f.push_back(&avx2);
  return f;
}

TEST(DctShapes, ForwardMatchesTheConventionInBothFormsWithIdenticalBits) {
  std::mt19937 rng(41);
  for (uint8_t code : DCT_CODES) {
    const size_t W = width(code), H = height(code), n = W * H;
    const auto p = random_samples(rng, n);
    const auto want = reference_forward(code, p);
    std::vector<std::vector<float>> results;
    for (const DctShapeKernels* f : forms()) {
      results.push_back(run(f->forward[code], p, W, n));
      double worst = 0;
      for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(results.back()[i] - want[i]));
      EXPECT_LT(worst, 2e-6) << "code " << int(code);
    }
    // Without AVX2 and FMA there is only one result and nothing to compare. memcmp is stricter
    // than float equality: it also tells -0 from +0.
    if (results.size() == 2) {
      EXPECT_EQ(0, std::memcmp(results[0].data(), results[1].data(), n * sizeof(float))) << "code " << int(code);
    }
  }
}

TEST(DctShapes, WorkedCoefficients) {
  // 64x64: a single 1 at (0, 0).
  std::vector<float> impulse(4096, 0.0f);
  // With a lone 1 at the origin each sum has one term, so C(kx, ky) is s(kx) s(ky) cos(kx pi /
  // 128) cos(ky pi / 128) / 4096. Entries 1 and 64 are C(0, 1) and C(1, 0), equal by symmetry, and
  // 65 is C(1, 1).
  impulse[0] = 1;
  std::vector<float> c(4096);
  forward_dct_for_strategy(14, impulse.data(), impulse.size(), c.data(), c.size());
  const double c1 = std::cos(M_PI / 128);
  EXPECT_NEAR(c[0], 1.0 / 4096, 1e-10);
  EXPECT_NEAR(c[1], std::sqrt(2.0) * c1 / 4096, 1e-9);
  EXPECT_NEAR(c[64], std::sqrt(2.0) * c1 / 4096, 1e-9);
  EXPECT_NEAR(c[65], 2 * c1 * c1 / 4096, 1e-9);
  // Samples that vary only horizontally fill only ky = 0: the first row of
  // wide shapes, the multiples of H in square and tall ones.
  for (uint8_t code : DCT_CODES) {
    const size_t W = width(code), H = height(code);
    std::vector<float> p(W * H), out(W * H);
    // The value is (x / W) squared in every row, so it rises along x and is constant down the
    // block. For W = 8 it runs from 0 to 49/64.
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<float>((i % W) * (i % W)) / (W * W);
    forward_dct_for_strategy(code, p.data(), p.size(), out.data(), out.size());
    for (size_t i = 0; i < out.size(); ++i) {
      const bool ky0 = W > H ? i < W : i % H == 0;
      if (!ky0) {
        EXPECT_NEAR(out[i], 0.0f, 1e-6) << int(code) << " " << i;
      }
    }
    // This keeps an all-zero output from passing the loop above. The coefficient is negative,
    // because the samples rise while the cosine falls, and tends to about -0.29 as W grows, hence
    // the absolute value and the modest bound.
    EXPECT_GT(std::fabs(out[coefficient_index(code, 1, 0)]), 0.1f) << int(code);
  }
}

TEST(DctShapes, StridedViewsAndShortViews) {
  std::mt19937 rng(42);
  for (const DctShapeKernels* f : forms()) {
    for (uint8_t code : {2, 8, 21}) {
      // Five unrelated random samples lie between the rows, so a kernel that ignored the stride
      // would read them and differ from the packed copy.
      const size_t W = width(code), H = height(code), stride = W + 5;
      const auto wide = random_samples(rng, stride * H);
      std::vector<float> packed(W * H);
      for (size_t y = 0; y < H; ++y) std::copy_n(wide.data() + y * stride, W, packed.data() + y * W);
      std::vector<float> a(W * H), b(W * H);
      // The last row needs only W samples, not a full stride, so this is the shortest length a
      // strided view may have.
      const BlockView strided{wide.data(), stride * (H - 1) + W, stride}, dense{packed.data(), W * H, W};
      f->forward[code](&strided, a.data());
      f->forward[code](&dense, b.data());
      EXPECT_EQ(a, b) << int(code);
      // One sample less than that minimum, so only the end of the last row is out of range.
      const BlockView short_view{wide.data(), stride * (H - 1) + W - 1, stride};
      EXPECT_EQ(failure_message([&] { f->forward[code](&short_view, a.data()); }),
                "range end index out of range for slice");
    }
  }
}

// ---------------------------------------------------------------------------
// Inverse

TEST(DctShapes, InverseOfForwardReturnsTheBlockForEveryCode) {
  std::mt19937 rng(43);
  const TransformKernelRefs refs = transform_kernel_refs();
  for (uint8_t code = 0; code < STRATEGY_COUNT; ++code) {
    const size_t n = STRATEGY_COEFFICIENT_COUNT[code];
    const auto p = random_samples(rng, n, -100, 100);
    // Three marker values follow the block, and the inverse is told the output has n + 3 entries.
    // They must survive: the transform writes n samples even when given more room.
    std::vector<float> c(n), back(n + 3, 12345.0f);
    forward_dct_for_strategy(code, p.data(), n, c.data(), n);
    inverse_dct_for_strategy(&refs.inverse, code, c.data(), n, back.data(), n + 3);
    double worst = 0;
    for (size_t i = 0; i < n; ++i) worst = std::max(worst, double{std::fabs(back[i] - p[i])});
    EXPECT_LT(worst, 100 * 2e-5) << "code " << int(code);  // about 1e-5 of the magnitude
    for (size_t i = n; i < n + 3; ++i) EXPECT_EQ(back[i], 12345.0f) << "code " << int(code);
  }
}

TEST(DctShapes, InverseFormsGiveIdenticalBitsWhateverTheOutputHeld) {
  std::mt19937 rng(44);
  for (uint8_t code : DCT_CODES) {
    const size_t n = STRATEGY_COEFFICIENT_COUNT[code];
    const size_t L = std::max(width(code), height(code));
    const auto c = random_samples(rng, n);
    std::vector<std::vector<float>> results;
    for (const DctShapeKernels* f : forms()) {
      // Coefficients lie in rows of the longer side, so the stride is L and not the pixel width:
      // an 8x32 block is read as 8 rows of 32.
      const BlockView view{c.data(), n, L};
      std::vector<float> out(n, std::nanf(""));
      f->inverse[code](&view, out.data());
      results.push_back(out);
    }
    if (results.size() == 2) {
      EXPECT_EQ(0, std::memcmp(results[0].data(), results[1].data(), n * sizeof(float))) << "code " << int(code);
    }
  }
}

TEST(DctShapes, InverseWorkedSamplesAndLengthChecks) {
  const TransformKernelRefs refs = transform_kernel_refs();
  // 8x32 (8 wide, 32 tall, stored as 8 rows of 32): index 1 is C(0, 1),
  // constant along each row, sqrt 2 cos32(y, 1) down the block.
  std::vector<float> c(256, 0.0f), out(256);
  c[1] = 1;
  inverse_dct_for_strategy(&refs.inverse, 22, c.data(), c.size(), out.data(), out.size());
  for (size_t y = 0; y < 32; ++y) {
    for (size_t x = 0; x < 8; ++x) {
      EXPECT_NEAR(out[y * 8 + x], std::sqrt(2.0) * std::cos((2.0 * y + 1) * M_PI / 64), 1e-6) << x << " " << y;
    }
  }
  // A lone C(0, 0) is a flat block, for every DCT shape.
  for (uint8_t code : DCT_CODES) {
    const size_t n = STRATEGY_COEFFICIENT_COUNT[code];
    std::vector<float> dc(n, 0.0f), flat(n);
    // C(0, 0) is the mean, so the inverse must give back 0.75 at every sample, with no further
    // scale for the shape.
    dc[0] = 0.75f;
    inverse_dct_for_strategy(&refs.inverse, code, dc.data(), n, flat.data(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_NEAR(flat[i], 0.75f, 1e-6) << int(code) << " " << i;
  }
  // The vectors are long enough; it is the length passed in that is checked. The message gives the
  // longer side first, so the block 8 wide and 32 tall reads as 32x8.
  std::vector<float> big(1024), o(1024);
  EXPECT_EQ(failure_message([&] { inverse_dct_for_strategy(&refs.inverse, 4, big.data(), 1023, o.data(), 1024); }),
            "DctInput 32x32 stride=32 len=1023 need=1024");
  EXPECT_EQ(failure_message([&] { inverse_dct_for_strategy(&refs.inverse, 22, big.data(), 255, o.data(), 256); }),
            "DctInput 32x8 stride=32 len=255 need=256");
}

// ---------------------------------------------------------------------------
// Entry points for the larger shapes

TEST(DctShapes, InverseMatricesOnlyFor8x8ClassShapes) {
  // A 128x128 shape would need a 16384^2 matrix: refused before anything is
  // built; the shapes that need one get 64 x 64.
  EXPECT_EQ(failure_message([] { strategy_inverse_matrix(19); }), "inverse matrix needs an 8x8-class shape");
  // Code 12 is an AFV shape of 8x8 samples: 64 coefficients by 64 samples make 4096 entries.
  EXPECT_EQ(strategy_inverse_matrix(12).size(), 4096u);
}

TEST(DctShapes, BlocksAtThePlaneEdgeArePaddedCopies) {
  // At x = 24 a 16-wide block ends exactly on the right edge, at column 39. At x = 32 it runs 8
  // columns past it, and the 32-row and 64-row shapes run past the bottom.
  ImagePlane plane(40, 24);
  std::mt19937 rng(45);
  std::uniform_real_distribution<float> u(-1, 1);
  for (size_t i = 0; i < plane.size(); ++i) plane.f32()[i] = u(rng);
  const TransformKernelRefs refs = transform_kernel_refs();
  std::vector<float> scratch(4096), out(4096), block(4096), want(4096);
  struct Case {
    uint8_t code;
    size_t x, y;
    // The expected size is that of the stored layout in units of 8, longer side first: code 22 is
    // 8 wide and 32 tall, yet gives 4 columns and 1 row.
    uint64_t columns, rows;
  };
  for (const Case& t : {Case{3, 24, 0, 2, 2}, Case{3, 32, 0, 2, 2}, Case{4, 8, 0, 4, 4}, Case{9, 16, 16, 4, 2},
                        Case{22, 32, 0, 4, 1}, Case{14, 0, 0, 8, 8}}) {
    const size_t W = width(t.code), H = height(t.code);
    const auto shape = forward_dct_block(refs, scratch.data(), t.code, plane, t.x, t.y, out.data());
    EXPECT_EQ(shape.columns, t.columns);
    EXPECT_EQ(shape.rows, t.rows);
    copy_block_padded(plane, t.x, t.y, W, H, block.data(), W * H);
    forward_dct_for_strategy(t.code, block.data(), W * H, want.data(), W * H);
    // Padding must be the only thing the block entry point adds: its coefficients equal, bit for
    // bit, those of the padded copy transformed directly.
    EXPECT_EQ(0, std::memcmp(out.data(), want.data(), W * H * sizeof(float))) << int(t.code) << " at " << t.x;
  }
  // The refusal belongs to this entry point alone; forward_dct_for_strategy does take code 19. The
  // buffers here hold 4096 values, too few for the 16384 of a 128x128 block.
  for (uint8_t code : {19, 20, 21}) {
    EXPECT_EQ(failure_message([&] { forward_dct_block(refs, scratch.data(), code, plane, 0, 0, out.data()); }),
              "internal error: entered unreachable code: invalid strategy " + std::to_string(code));
  }
}

TEST(DctShapes, ConcurrentFirstUsesAgree) {
  std::vector<float> p(16384);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<float>(std::sin(0.01 * i));
  std::vector<float> a(16384), b(16384);
  // The threads share only the input, which neither writes, and each has its own output. Both must
  // be joined before the comparison reads the results.
  std::thread t1([&] { forward_dct_for_strategy(19, p.data(), p.size(), a.data(), a.size()); });
  std::thread t2([&] { forward_dct_for_strategy(19, p.data(), p.size(), b.data(), b.size()); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
}

// ---------------------------------------------------------------------------
// AFV

TEST(Afv, WorkedOutputsOfTheFourVariants) {
  for (const DctShapeKernels* f : forms()) {
    for (int k = 0; k < 4; ++k) {
      std::vector<float> flat(64, 0.4f);
      const auto c = run(f->afv[k], flat, 8, 64);
      for (int i = 0; i < 64; ++i) EXPECT_NEAR(c[i], i == 0 ? 0.4f : 0.0f, 1e-6) << k << " " << i;
      // An impulse at the outer corner.
      std::vector<float> corner(64, 0.0f);
      // Bit 1 of k selects the bottom half and bit 0 the right half, so the corner sample is at 0,
      // 7, 56 or 63 for k = 0 to 3.
      corner[(k / 2 ? 7 : 0) * 8 + (k % 2 ? 7 : 0)] = 1;
      const auto d = run(f->afv[k], corner, 8, 64);
      // The impulse's share of the mean is 1/64. Entry 2 is the first basis product, whose only
      // nonzero term is AFV_BASIS[1], and the variants agree because each mirrors its corner to
      // the same place.
      EXPECT_NEAR(d[0], 0.015625f, 1e-7) << k;
      EXPECT_NEAR(d[1], 0.03125f, 1e-7) << k;
      EXPECT_NEAR(d[2], 0.8769029f, 1e-6) << k;
      EXPECT_NEAR(d[8], 0.015625f, 1e-7) << k;
    }
    // Rows 0-3 at 1: the mean and the top-minus-bottom term only; its sign
    // follows which half holds the basis corner.
    std::vector<float> top(64, 0.0f);
    std::fill(top.begin(), top.begin() + 32, 1.0f);
    for (int k : {0, 3}) {
      const auto c = run(f->afv[k], top, 8, 64);
      for (int i = 0; i < 64; ++i) {
        // Half the samples are 1, so the mean is 0.5. Entry 8 is half the difference between the
        // two halves, the corner's half counted positive: k = 0 has its corner on top, k = 3 at
        // the bottom.
        const float want = i == 0 ? 0.5f : i == 8 ? (k == 0 ? 0.5f : -0.5f) : 0.0f;
        EXPECT_NEAR(c[i], want, 1e-6) << k << " " << i;
      }
    }
    std::vector<float> v(64);
    const BlockView short_view{v.data(), 63, 8}, exact{v.data(), 64, 8};
    EXPECT_EQ(failure_message([&] { f->afv[0](&short_view, v.data()); }), "range end index out of range for slice");
    std::vector<float> o(64);
    // The exact length of 64 must be accepted, which pins the limit from the other side.
    f->afv[0](&exact, o.data());
  }
}

TEST(Afv, BothFormsGiveIdenticalBitsAndTheInverseUndoesThem) {
  std::mt19937 rng(46);
  const TransformKernelRefs refs = transform_kernel_refs();
  for (int k = 0; k < 4; ++k) {
    const auto p = random_samples(rng, 64, -10, 10);
    std::vector<std::vector<float>> results;
    for (const DctShapeKernels* f : forms()) results.push_back(run(f->afv[k], p, 8, 64));
    if (results.size() == 2) {
      EXPECT_EQ(results[0], results[1]) << k;
    }
    // The 64 outputs are orthogonal functionals of the samples, so the
    // matrix inverse returns the block.
    std::vector<float> back(64);
    // The strategy code of AFV variant k is 10 + k, while the kernel table is indexed by k alone.
    inverse_dct_for_strategy(&refs.inverse, static_cast<uint8_t>(10 + k), results[0].data(), 64, back.data(), 64);
    for (int i = 0; i < 64; ++i) EXPECT_NEAR(back[i], p[i], 1e-4) << k << " " << i;
  }
}

// The corner's basis products (the even rows and columns of the output but
// the mean) must be each product summed one corner sample after the other,
// from the first: the quantised levels depend on their last bit. Samples of
// mixed signs and far apart in size, where another order of the sum, a
// fused step or a lost negative zero shows, and a corner of zeros.
TEST(Afv, CornerProductsAreTheSumsInSampleOrder) {
  std::mt19937 rng(48);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<std::vector<float>> blocks;
  std::vector<float> mixed(64);
  // Neighbouring samples differ by factors of about a million, so rounding makes the float sum
  // depend on the order of its terms.
  for (size_t i = 0; i < 64; ++i) mixed[i] = u(rng) * (i % 3 == 0 ? 1e6f : i % 3 == 1 ? 1.0f : 1e-6f);
  blocks.push_back(mixed);
  std::vector<float> signed_zeros(64, -0.0f);
  for (size_t i = 0; i < 64; i += 5) signed_zeros[i] = u(rng);
  blocks.push_back(signed_zeros);
  blocks.push_back(random_samples(rng, 64, -300, 300));
  for (const DctShapeKernels* f : forms()) {
    for (int k = 0; k < 4; ++k) {
      const int fx = k % 2, fy = k / 2;
      for (size_t b = 0; b < blocks.size(); ++b) {
        const std::vector<float>& p = blocks[b];
        float a[16];
        for (int v = 0; v < 4; ++v) {
          // Gathers the 4x4 corner, mirrored so that the outermost sample is always a[0]. For k =
          // 3, p[63] goes to a[0] and p[36], the innermost sample, to a[15].
          for (int x = 0; x < 4; ++x) a[4 * (fy ? 3 - v : v) + (fx ? 3 - x : x)] = p[(4 * fy + v) * 8 + 4 * fx + x];
        }
        const auto out = run(f->afv[k], p, 8, 64);
        // Product 0 is left out because entry 0 of the output holds the block mean instead.
        for (int j = 1; j < 16; ++j) {
          float want = 0.0f;
          // The reference must stay a plain float sum from +0 in this order; widening it to double
          // or regrouping it would change the last bits compared below.
          for (int i = 0; i < 16; ++i) want = want + dct_bodies::AFV_BASIS[16 * i + j] * a[i];
          // Product j sits at row 2 * (j / 4), column 2 * (j % 4) of the 8x8 output: j = 6 is
          // entry 20. Comparing bit patterns also catches a zero of the wrong sign.
          EXPECT_EQ(std::bit_cast<uint32_t>(out[16 * (j / 4) + 2 * (j % 4)]), std::bit_cast<uint32_t>(want))
              << "variant " << k << " block " << b << " product " << j;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Lowest frequencies to DC

// A block made only of the frequencies kx < bx, ky < by: each 8x8 block's DC
// value is then exactly the block's own mean.
TEST(LowestFrequencies, DcOfASmoothBlockIsTheMeanOfEach8x8Block) {
  std::mt19937 rng(47);
  std::uniform_real_distribution<double> u(-1, 1);
  for (const DctShapeKernels* f : forms()) {
    TransformKernelRefs refs = transform_kernel_refs();
    // Only this kernel is swapped in the local copy of the references, so each form is tested
    // through the same entry point.
    refs.llf_to_dc = f->llf_to_dc;
    for (uint8_t code : DCT_CODES) {
      const size_t W = width(code), H = height(code), bx = W / 8, by = H / 8;
      std::vector<double> amp(bx * by);
      for (auto& a : amp) a = u(rng);
      std::vector<float> p(W * H);
      for (size_t y = 0; y < H; ++y) {
        for (size_t x = 0; x < W; ++x) {
          double v = 0.5;
          for (size_t ky = 0; ky < by; ++ky) {
            for (size_t kx = 0; kx < bx; ++kx) {
              // The amplitudes are arbitrary, so the scale s(k) is not needed here. The term kx =
              // ky = 0 is constant and simply adds to the 0.5.
              v += amp[ky * bx + kx] * std::cos((2.0 * x + 1) * kx * M_PI / (2.0 * W)) *
                   std::cos((2.0 * y + 1) * ky * M_PI / (2.0 * H));
            }
          }
          p[y * W + x] = static_cast<float>(v);
        }
      }
      std::vector<float> c(W * H), dc(bx * by);
      forward_dct_for_strategy(code, p.data(), p.size(), c.data(), c.size());
      // The input is the full coefficient block in its stored layout, transposed for tall shapes.
      lowest_frequencies_to_dc(refs, code, c.data(), c.size(), dc.data(), dc.size());
      for (size_t j = 0; j < by; ++j) {
        for (size_t i = 0; i < bx; ++i) {
          double mean = 0;
          for (size_t y = 0; y < 8; ++y) {
            for (size_t x = 0; x < 8; ++x) mean += p[(8 * j + y) * W + 8 * i + x];
          }
          // The DC values are in image order, bx per row, even where the coefficients are
          // transposed. The 8x32 shape has bx = 1 and by = 4, so dc[j] is the mean of the j-th
          // block from the top.
          EXPECT_NEAR(dc[j * bx + i], mean / 64, 2e-5) << int(code) << " block " << i << "," << j;
        }
      }
    }
  }
}

}  // namespace
}  // namespace trovex
