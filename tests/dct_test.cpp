// Transform shapes, the 8x8 DCT against the coefficient convention written
// out in double precision, its inverse as a decoder applies it, and the
// lowest-frequency-to-DC conversion.
#include "dct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "check.h"
#include "image.h"
#include "kernels.h"
#include "kernel_test_support.h"

namespace trovex {
namespace {

using test_support::failure_message;
using test_support::has_avx2;
using test_support::has_avx2_fma;

// The factor that gives each basis function a mean square of 1. Over eight samples cos² averages 1
// for k = 0 and 1/2 for k > 0, so the other frequencies are scaled by sqrt 2. Both 8x8 references
// and reference_dc use it, which keeps them on one convention.
double s(int k) { return k == 0 ? 1.0 : std::sqrt(2.0); }

// C(kx, ky) = 1/64 s s sum p cos cos, at kx * 8 + ky.
std::array<double, 64> reference_forward(const std::array<float, 64>& p) {
  // The sum is written straight from the definition, 64 products per coefficient in double, so it
  // shares no factorisation with the kernels and its rounding stays far below the tolerances used.
  std::array<double, 64> c{};
  for (int kx = 0; kx < 8; ++kx) {
    for (int ky = 0; ky < 8; ++ky) {
      double sum = 0;
      for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
          // Samples are row-major (8 * y + x) but coefficients are stored by kx first, so the
          // result is transposed: horizontal frequency 1 lands at index 8 and vertical frequency 1
          // at index 1.
          sum += p[8 * y + x] * std::cos((2 * x + 1) * kx * M_PI / 16) * std::cos((2 * y + 1) * ky * M_PI / 16);
        }
      }
      // The whole 1/64 sits on the forward side, which makes C(0, 0) the block's mean: a flat
      // block of 0.37 sums to 23.68, and 23.68 / 64 = 0.37.
      c[8 * kx + ky] = sum * s(kx) * s(ky) / 64;
    }
  }
  return c;
}

// The decoder's inverse: p(x, y) = sum C s s cos cos, C(kx, ky) at kx * 8 + ky.
std::array<double, 64> reference_inverse(const std::array<float, 64>& c) {
  std::array<double, 64> p{};
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      double sum = 0;
      for (int kx = 0; kx < 8; ++kx) {
        for (int ky = 0; ky < 8; ++ky) {
          // There is no division here because the forward transform already carries it. Dividing
          // again would break the round trip.
          sum += c[8 * kx + ky] * s(kx) * s(ky) * std::cos((2 * x + 1) * kx * M_PI / 16) *
                 std::cos((2 * y + 1) * ky * M_PI / 16);
        }
      }
      p[8 * y + x] = sum;
    }
  }
  return p;
}

// The AVX2 body is listed only when the processor has both AVX2 and FMA, since running it
// elsewhere would fault. Callers therefore get one or two entries, baseline first, and compare
// bodies only when there are two.
std::vector<DctKernel> forward_bodies() {
  std::vector<DctKernel> k = {&forward_dct_8x8_baseline};
  if (has_avx2_fma()) k.push_back(&forward_dct_8x8_avx2);
  return k;
}
std::vector<DctKernel> inverse_bodies() {
  std::vector<DctKernel> k = {&inverse_dct_8x8_baseline};
  if (has_avx2_fma()) k.push_back(&inverse_dct_8x8_avx2);
  return k;
}

// The generator is taken by reference, so successive calls continue one sequence and give
// different blocks, while the fixed seeds in the tests keep runs repeatable.
std::array<float, 64> random_block(std::mt19937& rng, float lo = -1, float hi = 1) {
  std::uniform_real_distribution<float> u(lo, hi);
  std::array<float, 64> b;
  for (auto& v : b) v = u(rng);
  return b;
}

TEST(StrategyShapes, TablesAreConsistent) {
  // The set drops duplicates. A size of 24 with a largest value of 23 means that non-negative
  // values must be exactly 0 to 23, each used once.
  std::set<int> values;
  for (uint8_t c = 0; c < STRATEGY_COUNT; ++c) {
    values.insert(strategy_codestream_value(c));
    // Each covered 8x8 block contributes 64 coefficients, so a shape of 2 by 2 blocks has 4 * 64 =
    // 256.
    EXPECT_EQ(uint64_t{strategy_covered_x(c)} * strategy_covered_y(c) * 64, strategy_coefficient_count(c));
    EXPECT_EQ(strategy_pixel_width(c), 8u * strategy_covered_x(c));
    EXPECT_EQ(strategy_pixel_height(c), 8u * strategy_covered_y(c));
    // The strategy map stores 2s+1 and 2s; both give the code's value.
    EXPECT_EQ(STRATEGY_CODESTREAM_VALUE[(2 * c) >> 1], STRATEGY_CODESTREAM_VALUE[(2 * c + 1) >> 1]);
  }
  EXPECT_EQ(values.size(), 24u);
  EXPECT_EQ(*values.rbegin(), 23);
  int eight = 0;
  for (uint8_t c = 0; c < STRATEGY_COUNT; ++c) eight += strategy_is_8x8_class(c);
  EXPECT_EQ(eight, 10);
  // 24 is the first code past the valid range, so it checks the boundary itself.
  EXPECT_EQ(failure_message([] { strategy_pixel_width(24); }),
            "internal error: entered unreachable code: invalid strategy 24");
}

TEST(Dct8x8, ForwardMatchesTheConvention) {
  std::mt19937 rng(7);
  for (DctKernel k : forward_bodies()) {
    for (int t = 0; t < 20; ++t) {
      const auto p = random_block(rng);
      // The view holds a pointer, a length in floats and the distance between rows. It points into
      // p, so p must stay alive while the kernel runs.
      const BlockView view{p.data(), 64, 8};
      float out[64];
      k(&view, out);
      const auto want = reference_forward(p);
      // The tolerance is absolute and suits samples of magnitude up to 1. The checks further down
      // on samples as large as 49 allow 1e-5.
      for (int i = 0; i < 64; ++i) EXPECT_NEAR(out[i], want[i], 2e-6) << i;
    }
    // Constant block: only the mean.
    std::array<float, 64> flat;
    flat.fill(0.37f);
    const BlockView fv{flat.data(), 64, 8};
    float out[64];
    k(&fv, out);
    EXPECT_NEAR(out[0], 0.37f, 1e-7);
    for (int i = 1; i < 64; ++i) EXPECT_NEAR(out[i], 0.0f, 1e-7) << i;
    // Horizontal variation only: non-zero only at multiples of 8 (row = kx).
    std::array<float, 64> hor;
    // All rows are equal, so everything with ky > 0 cancels. With x² as the samples, C(1, 0) comes
    // to about -15.9, which is why the check on out[8] takes the absolute value.
    for (int i = 0; i < 64; ++i) hor[i] = static_cast<float>((i % 8) * (i % 8));
    const BlockView hv{hor.data(), 64, 8};
    k(&hv, out);
    for (int i = 0; i < 64; ++i) {
      if (i % 8 != 0) {
        EXPECT_NEAR(out[i], 0.0f, 1e-5) << i;
      }
    }
    EXPECT_GT(std::fabs(out[8]), 1.0f);
    // Vertical variation only: non-zero only at 0..7.
    std::array<float, 64> ver;
    // A vertical ramp from 0 to 7 gives C(0, 1) of about -2.28 at index 1, while everything with
    // kx > 0 cancels because each row is constant.
    for (int i = 0; i < 64; ++i) ver[i] = static_cast<float>(i / 8);
    const BlockView vv{ver.data(), 64, 8};
    k(&vv, out);
    for (int i = 8; i < 64; ++i) EXPECT_NEAR(out[i], 0.0f, 1e-5) << i;
    EXPECT_GT(std::fabs(out[1]), 1.0f);
  }
}

TEST(Dct8x8, ForwardBodiesGiveIdenticalBits) {
  // Quantised levels follow the coefficients' last bits: an encode must not
  // depend on which body the processor runs.
  std::mt19937 rng(9);
  for (int t = 0; t < 200; ++t) {
    const auto p = random_block(rng, -300, 300);
    std::vector<std::array<float, 64>> results;
    for (DctKernel k : forward_bodies()) {
      const BlockView view{p.data(), 64, 8};
      // The kernel writes straight into the new element. Its pointer is used only during this
      // call, so a later reallocation of the vector does no harm.
      results.emplace_back();
      k(&view, results.back().data());
    }
    // Without AVX2 and FMA there is only the baseline result and nothing to compare it with.
    if (results.size() == 2) {
      // Comparing the 256 bytes (64 floats of 4) is stricter than comparing floats, because it
      // also tells -0 from +0. ASSERT stops at the first differing block.
      ASSERT_EQ(0, std::memcmp(results[0].data(), results[1].data(), 256)) << t;
    }
  }
}

TEST(Dct8x8, WorkedCoefficients) {
  // A single horizontal cosine of frequency 1 with amplitude sqrt 2 is the
  // basis function of C(1, 0) = 1 (index 8).
  std::array<float, 64> p;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) p[8 * y + x] = static_cast<float>(std::sqrt(2.0) * std::cos((2 * x + 1) * M_PI / 16));
  }
  for (DctKernel k : forward_bodies()) {
    const BlockView view{p.data(), 64, 8};
    float out[64];
    k(&view, out);
    // The eight cos² values add up to 4. Over eight rows, and with sqrt 2 from both the input and
    // s(1), the sum is 4 * 8 * 2 = 64, and 64 / 64 = 1.
    for (int i = 0; i < 64; ++i) EXPECT_NEAR(out[i], i == 8 ? 1.0f : 0.0f, 1e-6) << i;
  }
  // A single 1 at (0, 0): every coefficient is s(kx) s(ky) cos cos / 64.
  std::array<float, 64> impulse{};
  impulse[0] = 1;
  for (DctKernel k : forward_bodies()) {
    const BlockView view{impulse.data(), 64, 8};
    float out[64];
    k(&view, out);
    EXPECT_NEAR(out[0], 1.0f / 64, 1e-8);
    // Index 9 is kx = 1, ky = 1, so s(kx) s(ky) = 2 and the value is 2 * 0.96194 / 64, about
    // 0.03006.
    EXPECT_NEAR(out[9], 2 * std::cos(M_PI / 16) * std::cos(M_PI / 16) / 64, 1e-8);
  }
}

TEST(Dct8x8, InverseIsTheDecodersTransform) {
  std::mt19937 rng(8);
  for (int t = 0; t < 20; ++t) {
    // The coefficients are drawn directly rather than taken from a forward transform, so an error
    // in a forward body can't hide one in the inverse.
    const auto c = random_block(rng);
    const auto want = reference_inverse(c);
    std::vector<std::array<float, 64>> results;
    for (DctKernel k : inverse_bodies()) {
      const BlockView view{c.data(), 64, 8};
      std::array<float, 64> out;
      out.fill(1e30f);  // the previous content does not matter
      k(&view, out.data());
      // The bound is wider than for the forward transform: 64 terms with factors up to 2 are added
      // with no division by 64 to shrink the rounding error.
      for (int i = 0; i < 64; ++i) EXPECT_NEAR(out[i], want[i], 1e-5) << i;
      results.push_back(out);
    }
    // Both bodies give identical bits.
    if (results.size() == 2) {
      EXPECT_EQ(0, std::memcmp(results[0].data(), results[1].data(), 256));
    }
  }
  // A lone C(0, 0) = v is a flat block of v.
  std::array<float, 64> dc{};
  dc[0] = 0.625f;
  for (DctKernel k : inverse_bodies()) {
    const BlockView view{dc.data(), 64, 8};
    float out[64];
    k(&view, out);
    for (float v : out) EXPECT_FLOAT_EQ(v, 0.625f);
  }
}

TEST(Dct8x8, ForwardThenInverseReturnsTheBlock) {
  std::mt19937 rng(10);
  for (DctKernel f : forward_bodies()) {
    // Each forward body is paired with each inverse body, so a block transformed by one
    // instruction set must also come back through the other.
    for (DctKernel i : inverse_bodies()) {
      for (int t = 0; t < 10; ++t) {
        const auto p = random_block(rng, 0, 255);
        const BlockView fv{p.data(), 64, 8};
        std::array<float, 64> c, back;
        f(&fv, c.data());
        const BlockView iv{c.data(), 64, 8};
        i(&iv, back.data());
        // The tolerance follows the sample range: 255 * 1e-5 is 0.00255.
        for (int k = 0; k < 64; ++k) EXPECT_NEAR(back[k], p[k], 255 * 1e-5) << k;
      }
    }
  }
}

TEST(Dct8x8, ViewsWithALargerStride) {
  std::mt19937 rng(12);
  std::vector<float> wide(8 * 21);
  std::uniform_real_distribution<float> u(-1, 1);
  for (auto& v : wide) v = u(rng);
  std::array<float, 64> packed;
  // The same 64 samples without the gaps, so that any difference between the two results can come
  // only from how the stride is handled.
  for (int y = 0; y < 8; ++y) std::copy_n(wide.data() + 21 * y, 8, packed.data() + 8 * y);
  for (DctKernel k : forward_bodies()) {
    // The last row needs just its eight samples, not a full stride, so the smallest valid length
    // is 7 * 21 + 8 = 155 rather than 168.
    const BlockView strided{wide.data(), 7 * 21 + 8, 21}, dense{packed.data(), 64, 8};
    float a[64], b[64];
    k(&strided, a);
    k(&dense, b);
    EXPECT_EQ(0, std::memcmp(a, b, sizeof(a)));
    // One float less, 154, leaves the last row a sample short, and the kernel has to refuse the
    // view.
    const BlockView short_view{wide.data(), 7 * 21 + 7, 21};
    EXPECT_EQ(failure_message([&] { k(&short_view, a); }), "range end index out of range for slice");
  }
}

TEST(DctEntryPoints, BlocksInPlaceAndPaddedAtTheEdge) {
  ImagePlane plane(13, 11);
  // Each sample encodes its own position as column + 100 * row, so (12, 10) holds 1012 and a wrong
  // row or column shows up in the value.
  for (size_t i = 0; i < plane.size(); ++i) plane.f32()[i] = static_cast<float>(i % 13) + 100.0f * (i / 13);
  // The padded copy repeats the last column and the last row.
  float pad[64];
  // Only columns 8 to 12 and rows 8 to 10 exist here. Output columns 5 to 7 must repeat column 12,
  // and output rows 3 to 7 must repeat row 10.
  copy_block_padded(plane, 8, 8, 8, 8, pad, 64);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const size_t sx = std::min<size_t>(8 + x, 12), sy = std::min<size_t>(8 + y, 10);
      EXPECT_EQ(pad[8 * y + x], plane.f32()[sy * 13 + sx]) << x << " " << y;
    }
  }
  copy_block_padded(plane, 13, 0, 8, 8, pad, 64);  // x = xsize: the row's last sample
  for (int y = 0; y < 8; ++y) EXPECT_EQ(pad[8 * y + 5], plane.f32()[y * 13 + 12]);
  // A destination one row short is refused, inside the plane as at its edge,
  // before anything is written.
  for (size_t x : {0, 8}) {
    // No plane sample is negative, so -1 still being in pad[0] shows that the refusal came before
    // the first write.
    std::fill(pad, pad + 64, -1.0f);
    EXPECT_EQ(failure_message([&] { copy_block_padded(plane, x, 0, 8, 8, pad, 56); }),
              "padded block copy needs room for the block");
    EXPECT_EQ(pad[0], -1.0f);
  }

  const TransformKernelRefs refs = transform_kernel_refs();
  float scratch[64], out[64], want[64];
  // In place.
  const auto shape = forward_dct_block(refs, scratch, 0, plane, 5, 3, out);
  EXPECT_EQ(shape.columns, 1u);
  EXPECT_EQ(shape.rows, 1u);
  std::array<float, 64> copy;
  copy_block_padded(plane, 5, 3, 8, 8, copy.data(), 64);
  forward_dct_for_strategy(0, copy.data(), 64, want, 64);
  EXPECT_EQ(0, std::memcmp(out, want, sizeof(out)));
  // At the edge: the padded copy.
  forward_dct_block(refs, scratch, 0, plane, 8, 8, out);
  copy_block_padded(plane, 8, 8, 8, 8, pad, 64);
  forward_dct_for_strategy(0, pad, 64, want, 64);
  EXPECT_EQ(0, std::memcmp(out, want, sizeof(out)));

  // Code 19 is a 128x128 shape that forward_dct_for_strategy does recognise, as its length check
  // in KernelsComeFromTheKernelTable shows. This entry point rejects it.
  EXPECT_EQ(failure_message([&] { forward_dct_block(refs, scratch, 19, plane, 0, 0, out); }),
            "internal error: entered unreachable code: invalid strategy 19");
  EXPECT_EQ(failure_message([&] { forward_dct_for_strategy(0, copy.data(), 63, out, 64); }),
            "called `Option::unwrap()` on a `None` value");
}

TEST(DctEntryPoints, InverseDispatch) {
  const TransformKernelRefs refs = transform_kernel_refs();
  const InverseDctKernels* kernels = &refs.inverse;
  std::array<float, 70> c{};
  c[0] = 2.0f;
  c[64] = 99.0f;  // beyond the shape: never read
  std::array<float, 70> out;
  // The marker differs from the expected 2.0, so a write past the 64 outputs would be visible.
  out.fill(-5.0f);
  inverse_dct_for_strategy(kernels, 0, c.data(), c.size(), out.data(), out.size());
  for (int i = 0; i < 64; ++i) EXPECT_FLOAT_EQ(out[i], 2.0f);
  for (int i = 64; i < 70; ++i) EXPECT_EQ(out[i], -5.0f);  // extra room untouched
  // The next three calls each break one argument: input length, output length, then code. The
  // exact messages pin which check stops each call.
  EXPECT_EQ(failure_message([&] { inverse_dct_for_strategy(kernels, 0, c.data(), 63, out.data(), 64); }),
            "DctInput 8x8 stride=8 len=63 need=64");
  EXPECT_EQ(failure_message([&] { inverse_dct_for_strategy(kernels, 0, c.data(), 64, out.data(), 63); }),
            "called `Option::unwrap()` on a `None` value");
  EXPECT_EQ(failure_message([&] { inverse_dct_for_strategy(kernels, 30, c.data(), 64, out.data(), 64); }),
            "index out of bounds: the len is 24 but the index is 30");
}

TEST(DctEntryPoints, KernelsComeFromTheKernelTable) {
  std::array<float, 64> p;
  p.fill(1.0f);
  float a[64], b[64];
  // The threads share the input, which they only read, and write separate outputs. The results may
  // be compared only after both joins.
  std::thread t1([&] { forward_dct_for_strategy(0, p.data(), 64, a, 64); });
  std::thread t2([&] { forward_dct_for_strategy(0, p.data(), 64, b, 64); });
  t1.join();
  t2.join();
  EXPECT_EQ(0, std::memcmp(a, b, sizeof(a)));
  // The processor's table (what kernels() is unless TROVEX_KERNELS=baseline).
  const KernelTable probed(cpu_features());
  const TransformKernelRefs processor = transform_kernel_refs(probed);
  EXPECT_EQ(forward_kernel(processor, 0), has_avx2_fma() ? &forward_dct_8x8_avx2 : &forward_dct_8x8_baseline);
  // Slot 2 of the inverse table is the one that holds the 8x8 body.
  EXPECT_EQ(processor.inverse.kernels[2], has_avx2_fma() ? &inverse_dct_8x8_avx2 : &inverse_dct_8x8_baseline);
  const TransformKernelRefs baseline = transform_kernel_refs(baseline_kernel_table());
  for (uint8_t code : {0, 5, 6, 7, 17, 18}) {
    const DctKernel k = forward_kernel(baseline, code);
    // This asks only that each code maps to one of the baseline bodies, not to which one. Code 0
    // is pinned exactly after the loop.
    EXPECT_TRUE(k == &forward_dct_8x8_baseline || k == &forward_dct4x4_baseline || k == &forward_dct4x8_baseline ||
                k == &forward_dct8x4_baseline || k == &forward_identity_baseline || k == &forward_dct2x2_baseline)
        << int(code);
  }
  EXPECT_EQ(forward_kernel(baseline, 0), &forward_dct_8x8_baseline);
  // The packed-block entry point runs the slot of the process's table.
  float c[64];
  std::array<float, 64> q;
  std::mt19937 rng(30);
  q = random_block(rng);
  forward_dct_for_strategy(0, q.data(), 64, c, 64);
  float d[64];
  const BlockView v{q.data(), 64, 8};
  // Using kernels() here keeps the comparison valid whichever table the process has selected.
  forward_kernel(transform_kernel_refs(kernels()), 0)(&v, d);
  EXPECT_EQ(0, std::memcmp(c, d, sizeof(c)));
  // A packed input shorter than the shape stops before the kernel runs.
  EXPECT_EQ(failure_message([&] { forward_dct_for_strategy(3, q.data(), 64, c, 64); }),
            "called `Option::unwrap()` on a `None` value");
  // 128 * 128 = 16384, so the input is one float short while the output has full room.
  std::vector<float> big(16383), out(16384);
  EXPECT_EQ(failure_message([&] { forward_dct_for_strategy(19, big.data(), big.size(), out.data(), out.size()); }),
            "DctInput 128x128 stride=128 len=16383 need=16384");
}

// ---------------------------------------------------------------------------
// The other 8x8-class shapes.

struct SmallShape {
  uint8_t code;
  // The table holds both addresses on any processor, so callers must check has_avx2_fma() before
  // calling avx2.
  DctKernel baseline, avx2;
};
const SmallShape SMALL_SHAPES[] = {{5, &forward_dct4x4_baseline, &forward_dct4x4_avx2},
                                   {6, &forward_dct4x8_baseline, &forward_dct4x8_avx2},
                                   {7, &forward_dct8x4_baseline, &forward_dct8x4_avx2},
                                   {17, &forward_identity_baseline, &forward_identity_avx2},
                                   {18, &forward_dct2x2_baseline, &forward_dct2x2_avx2}};

// Inverse kernels have the same signature, and ForwardThenInverseAndIdenticalBodies passes them
// here too. The output starts uninitialised, so the kernel must write all 64 values.
std::array<float, 64> forward_of(DctKernel k, const std::array<float, 64>& p) {
  const BlockView v{p.data(), 64, 8};
  std::array<float, 64> out;
  k(&v, out.data());
  return out;
}

// Expects exactly the listed non-zero outputs.
void expect_only(const std::array<float, 64>& out, const std::vector<std::pair<int, float>>& nonzero,
                 const char* what) {
  // Positions that aren't listed are expected to be zero, so a stray coefficient fails as surely
  // as a wrong one.
  std::array<float, 64> want{};
  for (auto [i, v] : nonzero) want[i] = v;
  for (int i = 0; i < 64; ++i) EXPECT_NEAR(out[i], want[i], 1e-6) << what << " position " << i;
}

TEST(SmallShapes, WorkedOutputs) {
  const bool avx = has_avx2_fma();
  for (const SmallShape& shape : SMALL_SHAPES) {
    for (DctKernel k : {shape.baseline, shape.avx2}) {
      if (k == shape.avx2 && !avx) continue;
      std::array<float, 64> flat;
      flat.fill(0.3f);
      // Whatever the shape, a constant block must leave just its mean at index 0.
      expect_only(forward_of(k, flat), {{0, 0.3f}}, "constant");
    }
  }
  const float a = 0.9f, b = 0.2f, c = -0.4f, d = 0.5f;
  std::array<float, 64> lr, tb, quad;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      lr[8 * y + x] = x < 4 ? a : b;
      tb[8 * y + x] = y < 4 ? a : b;
      quad[8 * y + x] = y < 4 ? (x < 4 ? a : b) : (x < 4 ? c : d);
    }
  }
  // The two halves average to (0.9 + 0.2) / 2 = 0.55 at index 0, and half their difference, 0.35,
  // goes to index 8. The 4x8 shape uses the same two places although its halves lie one above the
  // other.
  expect_only(forward_of(&forward_dct8x4_baseline, lr), {{0, (a + b) / 2}, {8, (a - b) / 2}}, "8x4 halves");
  expect_only(forward_of(&forward_dct4x8_baseline, tb), {{0, (a + b) / 2}, {8, (a - b) / 2}}, "4x8 halves");
  // With these values the mean is 0.3, top against bottom gives 0.25 at index 1, left against
  // right gives -0.05 at index 8, and the diagonal term at index 9 is 0.4.
  const std::vector<std::pair<int, float>> mix = {
      {0, (a + b + c + d) / 4}, {1, (a + b - c - d) / 4}, {8, (a - b + c - d) / 4}, {9, (a - b - c + d) / 4}};
  expect_only(forward_of(&forward_dct4x4_baseline, quad), mix, "4x4 quadrants");
  expect_only(forward_of(&forward_identity_baseline, quad), mix, "identity quadrants");

  std::array<float, 64> one11{}, one00{};
  one11[8 * 1 + 1] = 1;
  one00[0] = 1;
  std::vector<std::pair<int, float>> want = {{0, 1.0f / 64}, {1, 1.0f / 64}, {8, 1.0f / 64}, {9, 1.0f / 64}};
  // Sample (1, 1) is the one its 4x4 quadrant is measured against. Raising it to 1 makes the other
  // 15 differences 0 - 1 = -1, and they sit at even rows and columns because the four quadrants
  // are interleaved.
  for (int i : {2, 4, 6, 16, 18, 20, 22, 32, 34, 36, 38, 48, 50, 52, 54}) want.push_back({i, -1.0f});
  expect_only(forward_of(&forward_identity_baseline, one11), want, "identity at (1, 1)");
  // Sample (0, 0) is an ordinary difference, stored at index 18, the place that (1, 1) would
  // otherwise take.
  expect_only(forward_of(&forward_identity_baseline, one00),
              {{0, 1.0f / 64}, {1, 1.0f / 64}, {8, 1.0f / 64}, {9, 1.0f / 64}, {18, 1.0f}}, "identity at (0, 0)");
  // Each of the three levels turns 2x2 groups into a mean and three differences, dividing by 4.
  // The impulse gives 1/4 at 4, 32 and 36, then 1/16 at 2, 16 and 18, then 1/64 at 0, 1, 8 and 9.
  expect_only(forward_of(&forward_dct2x2_baseline, one00),
              {{0, 1.0f / 64}, {1, 1.0f / 64}, {8, 1.0f / 64}, {9, 1.0f / 64}, {2, 1.0f / 16}, {16, 1.0f / 16},
               {18, 1.0f / 16}, {4, 0.25f}, {32, 0.25f}, {36, 0.25f}},
              "2x2 at (0, 0)");
}

TEST(SmallShapes, InverseWorkedSamples) {
  const TransformKernelRefs refs = transform_kernel_refs();
  const InverseDctKernels* kernels = &refs.inverse;
  // Decodes a single unit coefficient, so the returned block is that coefficient's basis function.
  auto inverse_of = [&](uint8_t code, int index) {
    std::array<float, 64> c{}, out;
    c[index] = 1;
    inverse_dct_for_strategy(kernels, code, c.data(), 64, out.data(), 64);
    return out;
  };
  const auto id0 = inverse_of(17, 0), id1 = inverse_of(17, 1), id8 = inverse_of(17, 8), id2 = inverse_of(17, 2);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      EXPECT_FLOAT_EQ(id0[8 * y + x], 1.0f);
      EXPECT_FLOAT_EQ(id1[8 * y + x], y < 4 ? 1.0f : -1.0f);
      EXPECT_FLOAT_EQ(id8[8 * y + x], x < 4 ? 1.0f : -1.0f);
      // Index 2 is the difference for sample (1, 0) of the top left quadrant. The quadrant's mean
      // must stay 0, so 1/16 is taken from all 16 samples: 1 - 0.0625 = 0.9375 there and -0.0625
      // elsewhere.
      const float want2 = (x < 4 && y < 4) ? (x == 1 && y == 0 ? 0.9375f : -0.0625f) : 0.0f;
      EXPECT_FLOAT_EQ(id2[8 * y + x], want2) << x << " " << y;
    }
  }
  const auto dd1 = inverse_of(18, 1), dd63 = inverse_of(18, 63);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      EXPECT_FLOAT_EQ(dd1[8 * y + x], y < 4 ? 1.0f : -1.0f);
      float w = 0;
      // Index 63 is the finest diagonal difference of the last 2x2 group, so it touches only the
      // four samples at x and y of 6 and 7.
      if ((x == 6 && y == 6) || (x == 7 && y == 7)) w = 1;
      if ((x == 7 && y == 6) || (x == 6 && y == 7)) w = -1;
      EXPECT_FLOAT_EQ(dd63[8 * y + x], w) << x << " " << y;
    }
  }
  // Matrix codes check their lengths before writing.
  std::array<float, 64> c{}, out;
  out.fill(7.0f);
  EXPECT_EQ(failure_message([&] { inverse_dct_for_strategy(kernels, 6, c.data(), 64, out.data(), 63); }),
            "range end index out of range for slice");
  EXPECT_EQ(failure_message([&] { inverse_dct_for_strategy(kernels, 6, c.data(), 63, out.data(), 64); }),
            "index out of bounds: the len is 63 but the index is 63");
  // The marker must survive both refused calls.
  EXPECT_EQ(out[0], 7.0f);
}

TEST(SmallShapes, ForwardThenInverseAndIdenticalBodies) {
  std::mt19937 rng(21);
  const TransformKernelRefs refs = transform_kernel_refs();
  const InverseDctKernels* kernels = &refs.inverse;
  const bool avx = has_avx2_fma();
  for (uint8_t code : {0, 5, 6, 7, 17, 18}) {
    for (int t = 0; t < 10; ++t) {
      const auto p = random_block(rng, -2, 2);
      std::array<float, 64> coef, back;
      forward_dct_for_strategy(code, p.data(), 64, coef.data(), 64);
      inverse_dct_for_strategy(kernels, code, coef.data(), 64, back.data(), 64);
      for (int i = 0; i < 64; ++i) EXPECT_NEAR(back[i], p[i], 2e-5) << int(code) << " " << i;
    }
  }
  // The remaining checks run AVX2 bodies, so they are skipped where the processor can't execute
  // them.
  if (!avx) return;
  for (const SmallShape& shape : SMALL_SHAPES) {
    const auto p = random_block(rng);
    const auto x = forward_of(shape.baseline, p), y = forward_of(shape.avx2, p);
    EXPECT_EQ(0, std::memcmp(x.data(), y.data(), 256)) << int(shape.code);
  }
  for (auto [base, vec] : {std::pair{&inverse_identity_baseline, &inverse_identity_avx2},
                           std::pair{&inverse_dct2x2_baseline, &inverse_dct2x2_avx2}}) {
    const auto c = random_block(rng);
    const auto x = forward_of(base, c), y = forward_of(vec, c);
    EXPECT_EQ(0, std::memcmp(x.data(), y.data(), 256));
  }
}

// ---------------------------------------------------------------------------

// The mean over block (i, j) of the image that the lowest frequencies alone
// rebuild, with the inverse DCT of the shape in double precision.
std::vector<double> reference_dc(uint8_t code, const std::vector<float>& c) {
  const size_t W = STRATEGY_PIXEL_WIDTH[code], H = STRATEGY_PIXEL_HEIGHT[code];
  // One coefficient per covered block takes part: the bx lowest horizontal by the by lowest
  // vertical frequencies.
  const size_t bx = W / 8, by = H / 8;
  std::vector<double> out(bx * by, 0.0);
  for (size_t y = 0; y < H; ++y) {
    for (size_t x = 0; x < W; ++x) {
      double v = 0;
      for (size_t ky = 0; ky < by; ++ky) {
        for (size_t kx = 0; kx < bx; ++kx) {
          // Coefficient rows run along the longer side. A wide shape is indexed by ky first, while
          // tall and square ones are indexed by kx first, so c[1] is horizontal frequency 1 in a
          // wide shape and vertical frequency 1 in the others.
          const float coef = W > H ? c[ky * W + kx] : c[kx * H + ky];
          v += coef * s(int(kx)) * s(int(ky)) * std::cos((2 * x + 1) * kx * M_PI / (2 * W)) *
               std::cos((2 * y + 1) * ky * M_PI / (2 * H));
        }
      }
      // Each pixel adds 1/64 of its value to its own block, which leaves the block means in
      // row-major order.
      out[(y / 8) * bx + x / 8] += v / 64;
    }
  }
  return out;
}

TEST(LowestFrequencies, DcIsTheMeanOfTheLowFrequencyImage) {
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> u(-1, 1);
  const TransformKernelRefs refs = transform_kernel_refs();
  for (uint8_t code = 0; code < STRATEGY_COUNT; ++code) {
    const size_t n = STRATEGY_COEFFICIENT_COUNT[code];
    std::vector<float> c(n);
    for (auto& v : c) v = u(rng);
    const size_t blocks = size_t{STRATEGY_COVERED_X[code]} * STRATEGY_COVERED_Y[code];
    std::vector<float> out(blocks);
    lowest_frequencies_to_dc(refs, code, c.data(), n, out.data(), blocks);
    if (strategy_is_8x8_class(code)) {
      // For the one-block shapes the DC is c[0] itself, so the match must be exact.
      EXPECT_EQ(out[0], c[0]) << int(code);
      continue;
    }
    const auto want = reference_dc(code, c);
    for (size_t b = 0; b < blocks; ++b) EXPECT_NEAR(out[b], want[b], 2e-5) << int(code) << " block " << b;
    // Coefficients outside the grid do not matter.
    std::vector<float> c2 = c;
    const size_t bx = STRATEGY_COVERED_X[code], by = STRATEGY_COVERED_Y[code];
    // The longer side in pixels is the row length of the coefficient layout, whichever way the
    // shape lies.
    const size_t L = std::max(STRATEGY_PIXEL_WIDTH[code], STRATEGY_PIXEL_HEIGHT[code]);
    for (size_t i = 0; i < n; ++i) {
      // The low-frequency grid has min(bx, by) rows of max(bx, by) entries. For a two-block shape
      // L is 16, so only indices 0 and 1 keep their values.
      if (i / L >= std::min(bx, by) || i % L >= std::max(bx, by)) c2[i] = 1000.0f;
    }
    std::vector<float> out2(blocks);
    lowest_frequencies_to_dc(refs, code, c2.data(), n, out2.data(), blocks);
    // Exact equality is right here: the overwritten coefficients must not enter the arithmetic at
    // all.
    EXPECT_EQ(out, out2) << int(code);
  }
}

TEST(LowestFrequencies, WorkedValues) {
  const TransformKernelRefs refs = transform_kernel_refs();
  std::vector<float> c(1024, 0.0f), out(16);
  c[0] = 1;
  c[1] = 1;
  // In this 16x16 shape c[1] is vertical frequency 1, and sqrt 2 cos averages 0.9017642 over the
  // upper eight rows. The upper blocks get 1 + 0.9017642 and the lower ones 1 - 0.9017642.
  lowest_frequencies_to_dc(refs, 3, c.data(), 256, out.data(), 4);
  EXPECT_FLOAT_EQ(out[0], 1.9017642f);
  EXPECT_FLOAT_EQ(out[1], 1.9017642f);
  EXPECT_NEAR(out[2], 0.0982358f, 1e-7);
  EXPECT_NEAR(out[3], 0.0982358f, 1e-7);
  // From here c[1] = 1 stands alone, so the results are that basis function's block means, without
  // an offset.
  c[0] = 0;
  // c[1] varies along the longer side in either orientation, so the tall and the wide shape give
  // the same pair.
  for (uint8_t code : {1, 2}) {
    lowest_frequencies_to_dc(refs, code, c.data(), 128, out.data(), 2);
    EXPECT_FLOAT_EQ(out[0], 0.9017642f);
    EXPECT_FLOAT_EQ(out[1], -0.9017642f);
  }
  for (uint8_t code : {22, 23}) {
    lowest_frequencies_to_dc(refs, code, c.data(), 256, out.data(), 4);
    EXPECT_NEAR(out[0], 1.2737509f, 1e-6);
    EXPECT_NEAR(out[1], 0.5276049f, 1e-6);
    EXPECT_NEAR(out[2], -0.5276049f, 1e-6);
    EXPECT_NEAR(out[3], -1.2737509f, 1e-6);
  }
  // 32x32: c[1] (vertical frequency 1) separates block rows, c[32] columns.
  lowest_frequencies_to_dc(refs, 4, c.data(), 1024, out.data(), 16);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], 1.2737509f, 1e-6);
  for (int i = 12; i < 16; ++i) EXPECT_NEAR(out[i], -1.2737509f, 1e-6);
  c[1] = 0;
  c[32] = 1;
  lowest_frequencies_to_dc(refs, 4, c.data(), 1024, out.data(), 16);
  // With c[32] alone the value depends on the block column, so the first entry of each row of four
  // is checked.
  for (int j = 0; j < 4; ++j) EXPECT_NEAR(out[4 * j], 1.2737509f, 1e-6);
  // Eight blocks need 8 * 64 = 512 coefficients, and 511 is one short.
  EXPECT_EQ(failure_message([&] { lowest_frequencies_to_dc(refs, 9, c.data(), 511, out.data(), 8); }),
            "called `Option::unwrap()` on a `None` value");
  EXPECT_EQ(failure_message([&] { lowest_frequencies_to_dc(refs, 24, c.data(), 64, out.data(), 1); }),
            "internal error: entered unreachable code: invalid raw strategy 24");
  // No room for the one DC value of an 8x8-class block: refused, not written.
  EXPECT_EQ(failure_message([&] { lowest_frequencies_to_dc(refs, 0, c.data(), 64, out.data(), 0); }),
            "called `Option::unwrap()` on a `None` value");
}

}  // namespace
}  // namespace trovex
