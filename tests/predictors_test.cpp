/*
 * Checks the library's modular predictors, zigzag residuals and gradient row kernels against a
 * plain reference that works in 64-bit integers. Seeded images go two ways: the reference reads
 * them by coordinates, while the library sees them as rows of 8-, 16- or 32-bit samples.
 * Neighbourhoods are compared first, then predictions, then tokens, so the first failure points at
 * the stage that went wrong. Small hand-worked tables pin down rounding, ties, clamping and 32-bit
 * wrapping, and further tests expect InternalError for bad identifiers and unequal row lengths.
 */
#include "lossless/predictor/predictors.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "kernels.h"

namespace trovex {
namespace {

// ---------------------------------------------------------------------------
// Reference: the predictors written out plainly from the codestream's
// definitions, on a whole image with (x, y) addressing.

struct Image {
  size_t w = 0, h = 0;
  // Samples are kept in 64 bits so that sums of 32-bit extremes in the reference cannot overflow.
  std::vector<int64_t> px;  // row-major
  int64_t at(size_t x, size_t y) const { return px[y * w + x]; }
};

struct RefNeighbours {
  int64_t W, N, NW, NE, WW, NN, NEE;
};

// Missing neighbours fall back in a chain, so the order of the assignments matters: NW uses W, NE
// uses N, and NEE uses NE. At x = 0 below the first row, W and NW both become the pixel above. In
// an image one pixel wide, NE and NEE both end up as N.
RefNeighbours ref_neighbours(const Image& img, size_t x, size_t y) {
  RefNeighbours r{};
  // The first row has nothing above it, so every northern neighbour takes the value of W, which is
  // itself 0 at x = 0.
  if (y == 0) {
    r.W = x > 0 ? img.at(x - 1, 0) : 0;
    r.N = r.NW = r.NE = r.NN = r.NEE = r.W;
    r.WW = x > 1 ? img.at(x - 2, 0) : r.W;
    return r;
  }
  r.W = x > 0 ? img.at(x - 1, y) : img.at(0, y - 1);
  r.N = img.at(x, y - 1);
  r.NW = x > 0 ? img.at(x - 1, y - 1) : r.W;
  r.NE = x + 1 < img.w ? img.at(x + 1, y - 1) : r.N;
  r.WW = x > 1 ? img.at(x - 2, y) : r.W;
  r.NN = y >= 2 ? img.at(x, y - 2) : r.N;
  r.NEE = x + 2 < img.w ? img.at(x + 2, y - 1) : r.NE;
  return r;
}

// Integer division rounding toward zero, spelled out.
int64_t idiv(int64_t a, int64_t b) {
  const bool negative = (a < 0) != (b < 0);
  const int64_t q = (a < 0 ? -a : a) / (b < 0 ? -b : b);
  return negative ? -q : q;
}

// There is no case 6. The caller skips the weighted predictor, whose value is supplied from
// outside rather than computed from these neighbours, and an identifier without a case fails the
// test.
int64_t ref_predict(uint32_t id, const RefNeighbours& n) {
  switch (id) {
    case 0: return 0;
    case 1: return n.W;
    case 2: return n.N;
    case 3: return idiv(n.W + n.N, 2);
    case 4: {
      // p - W equals N - NW, and p - N equals W - NW. For W = 10, N = 3, NW = 2, p is 11, the
      // distances are 1 and 8, and W is chosen. Equal distances choose N.
      const int64_t p = n.W + n.N - n.NW;
      const int64_t pa = p > n.W ? p - n.W : n.W - p;
      const int64_t pb = p > n.N ? p - n.N : n.N - p;
      return pa < pb ? n.W : n.N;
    }
    case 5: {
      const int64_t lo = n.W < n.N ? n.W : n.N;
      const int64_t hi = n.W < n.N ? n.N : n.W;
      // The gradient is clamped to the range spanned by W and N. W = 10, N = 20, NW = 0 gives 30,
      // which is cut to 20.
      const int64_t g = n.W + n.N - n.NW;
      if (g < lo) return lo;
      if (g > hi) return hi;
      return g;
    }
    case 7: return n.NE;
    case 8: return n.NW;
    case 9: return n.WW;
    case 10: return idiv(n.W + n.NW, 2);
    case 11: return idiv(n.N + n.NW, 2);
    case 12: return idiv(n.N + n.NE, 2);
    // The weights add up to 16, so a flat area of 5 gives (80 + 8) / 16 = 5. The division
    // truncates toward zero, so a flat area of -1 gives -8 / 16 = 0.
    case 13: return idiv(6 * n.N - 2 * n.NN + 7 * n.W + n.WW + n.NEE + 3 * n.NE + 8, 16);
  }
  ADD_FAILURE() << "no reference for predictor " << id;
  return 0;
}

// Token value: the residual taken modulo 2^32 as a signed number, then 2r for
// r >= 0 and -2r - 1 for r < 0.
uint32_t ref_token(int64_t value, int64_t prediction) {
  // The remainder keeps the sign of the difference, so it is first moved into 0 to 2^32 - 1 and
  // then into the signed range. Value INT32_MAX with prediction -1 gives 2^31, which becomes -2^31
  // and then token 2^32 - 1.
  int64_t r = (value - prediction) % (int64_t{1} << 32);
  if (r < 0) r += int64_t{1} << 32;
  if (r >= (int64_t{1} << 31)) r -= int64_t{1} << 32;
  return static_cast<uint32_t>(r >= 0 ? 2 * r : -2 * r - 1);
}

// ---------------------------------------------------------------------------
// Test images

enum class Content { Unsigned, Signed32, Extreme32 };

struct ImageCase {
  size_t w, h;
  Content content;
  int bits;  // for Unsigned
};

// The seed alone determines the pixels, so a failing image can be produced again.
Image make_image(const ImageCase& c, uint32_t seed) {
  std::mt19937_64 rng(seed);
  Image img{c.w, c.h, std::vector<int64_t>(c.w * c.h)};
  const int64_t extremes[] = {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX};
  for (auto& v : img.px) {
    switch (c.content) {
      case Content::Unsigned:
        // Mix noise with runs of the extremes of the depth.
        switch (rng() % 4) {
          // Zero and the highest value each take about a quarter of the pixels and noise takes the
          // rest. With 12 bits the highest value is 4095.
          case 0: v = 0; break;
          case 1: v = (int64_t{1} << c.bits) - 1; break;
          default: v = static_cast<int64_t>(rng() & ((uint64_t{1} << c.bits) - 1));
        }
        break;
      case Content::Signed32:
        v = static_cast<int32_t>(static_cast<uint32_t>(rng()));
        break;
      case Content::Extreme32:
        v = extremes[rng() % 7];
        break;
    }
  }
  return img;
}

// The narrow shapes reach the edge fallbacks: 1x9 never has a pixel to its left or right, 9x1 has
// only a first row, and 2x3 never has a column two to the right.
const ImageCase kCases[] = {
    {1, 1, Content::Unsigned, 8},    {1, 9, Content::Unsigned, 8},   {9, 1, Content::Unsigned, 16},
    {7, 5, Content::Unsigned, 1},    {7, 5, Content::Unsigned, 12},  {33, 17, Content::Unsigned, 16},
    {33, 17, Content::Unsigned, 8},  {1, 9, Content::Signed32, 0},   {9, 1, Content::Extreme32, 0},
    {7, 5, Content::Signed32, 0},    {33, 17, Content::Extreme32, 0}, {2, 3, Content::Extreme32, 0},
};

// The cast must not lose bits, so callers pick a Sample wide enough for every pixel of the image.
template <typename Sample>
std::vector<std::vector<Sample>> rows_as(const Image& img) {
  std::vector<std::vector<Sample>> rows(img.h);
  for (size_t y = 0; y < img.h; ++y) {
    for (size_t x = 0; x < img.w; ++x) rows[y].push_back(static_cast<Sample>(img.at(x, y)));
  }
  return rows;
}

// The library's neighbourhood of (x, y), from rows of the given sample type.
template <typename Sample>
PredictorNeighbours neighbours_from_rows(const std::vector<std::vector<Sample>>& rows, size_t x, size_t y) {
  if (y == 0) return predictor_neighbours_first_row<Sample>(rows[0], x);
  // In the second row, the row above also stands in for the missing one two above, which makes NN
  // equal N as in the reference.
  PredictorRows<Sample> r{rows[y], rows[y - 1], y >= 2 ? rows[y - 2] : rows[y - 1]};
  return predictor_neighbours_at(r, x);
}

// A failed ASSERT returns from this function only; the calling test goes on with its next check.
template <typename Sample>
void check_all_predictors(const Image& img, const std::string& label) {
  const auto rows = rows_as<Sample>(img);
  for (size_t y = 0; y < img.h; ++y) {
    for (size_t x = 0; x < img.w; ++x) {
      const RefNeighbours rn = ref_neighbours(img, x, y);
      const PredictorNeighbours nb = neighbours_from_rows(rows, x, y);
      ASSERT_EQ(nb, (PredictorNeighbours{rn.W, rn.N, rn.NW, rn.NE, rn.WW, rn.NN, rn.NEE}))
          << label << " at " << x << "," << y;
      for (uint32_t id = 0; id < NUM_MA_PREDS; ++id) {
        if (id == ModularPredictor::Weighted) continue;
        // The last argument is the weighted prediction. A conspicuous 12345 would show up in the
        // result if another predictor used it.
        const int64_t p = predict_value(id, nb, 12345);
        ASSERT_EQ(p, ref_predict(id, rn)) << label << " predictor " << id << " at " << x << "," << y;
        ASSERT_EQ(zigzag_residual(img.at(x, y), p), ref_token(img.at(x, y), p));
      }
    }
  }
}

TEST(ModularPredictors, MatchReferenceOnRandomImages) {
  uint32_t seed = 1;
  for (const ImageCase& c : kCases) {
    for (int rep = 0; rep < 3; ++rep) {
      // Every repetition takes a new seed, so the 12 cases give 36 separately seeded images.
      const Image img = make_image(c, seed++);
      const std::string label = std::to_string(c.w) + "x" + std::to_string(c.h) + " bits " + std::to_string(c.bits);
      check_all_predictors<int32_t>(img, label + " i32");
      // Narrow sample types run only where every value fits: images of up to 8 bits go through all
      // three types, those of 12 and 16 bits through two.
      if (c.content == Content::Unsigned && c.bits <= 16) check_all_predictors<uint16_t>(img, label + " u16");
      if (c.content == Content::Unsigned && c.bits <= 8) check_all_predictors<uint8_t>(img, label + " u8");
    }
  }
}

TEST(ModularPredictors, WeightedValueIsPassedThrough) {
  const PredictorNeighbours nb{1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(predict_value(ModularPredictor::Weighted, nb, -77), -77);
}

TEST(ModularPredictors, RoundingAndTieRules) {
  struct Case {
    uint32_t id;
    PredictorNeighbours nb;
    int64_t expected;
  };
  // AverageWestNorth gives -3 / 2 = -1, not -2. In the last row W + N - NW is far beyond 32 bits,
  // so the sum must be formed in a wider type before it is clamped to INT32_MAX.
  const Case cases[] = {
      // W, N, NW, NE, WW, NN, NEE
      {ModularPredictor::AverageAll, {-1, -1, -1, -1, -1, -1, -1}, 0},  // -8 / 16 truncates to 0
      {ModularPredictor::AverageWestNorth, {-1, -2, 0, 0, 0, 0, 0}, -1},
      {ModularPredictor::Select, {5, 1, 3, 0, 0, 0, 0}, 1},  // |N-NW| = |W-NW|: N
      {ModularPredictor::Select, {10, 3, 2, 0, 0, 0, 0}, 10},  // abs(N - NW) < abs(W - NW): W
      {ModularPredictor::Gradient, {10, 20, 0, 0, 0, 0, 0}, 20},   // NW below both
      {ModularPredictor::Gradient, {10, 20, 30, 0, 0, 0, 0}, 10},  // NW above both
      {ModularPredictor::Gradient, {10, 20, 15, 0, 0, 0, 0}, 15},  // between
      {ModularPredictor::Gradient, {INT32_MAX, INT32_MAX, INT32_MIN, 0, 0, 0, 0}, INT32_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(predict_value(c.id, c.nb, 0), c.expected) << "predictor " << c.id;
}

TEST(ModularPredictors, ZigzagMapping) {
  EXPECT_EQ(zigzag_encode(0), 0u);
  EXPECT_EQ(zigzag_encode(-1), 1u);
  EXPECT_EQ(zigzag_encode(1), 2u);
  EXPECT_EQ(zigzag_encode(-2), 3u);
  EXPECT_EQ(zigzag_encode(2), 4u);
  EXPECT_EQ(zigzag_encode(INT32_MIN), UINT32_MAX);
  EXPECT_EQ(zigzag_encode(INT32_MAX), UINT32_MAX - 1);
  // The difference wraps on 32 bits before the mapping.
  EXPECT_EQ(zigzag_residual(INT32_MAX, -1), zigzag_encode(INT32_MIN));
  // INT32_MIN - 1 is -2^31 - 1, which wraps to INT32_MAX.
  EXPECT_EQ(zigzag_residual(INT32_MIN, 1), zigzag_encode(INT32_MAX));
}

TEST(ModularPredictors, InvalidIdentifierIsAnInvariantFailure) {
  try {
    // 14 is one past the highest identifier the reference covers.
    predict_value(14, PredictorNeighbours{}, 0);
    FAIL() << "predictor 14 accepted";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "internal error: entered unreachable code: unsupported modular predictor 14");
  }
}

TEST(ModularPredictors, FixedPredictionRefusesTheWeightedPredictor) {
  // This entry point takes no weighted prediction, so it has no value to pass through for that
  // identifier.
  EXPECT_THROW(predict_fixed_value(ModularPredictor::Weighted, PredictorNeighbours{}), InternalError);
  EXPECT_EQ(predict_fixed_value(ModularPredictor::North, PredictorNeighbours{1, 2, 3, 4, 5, 6, 7}), 2);
}

// ---------------------------------------------------------------------------
// Gradient residual rows

// Both forms of the gradient row kernel; the AVX2 form only where it runs.
std::vector<GradientRowKernel> row_kernels() {
  std::vector<GradientRowKernel> k{&gradient_residual_row_baseline};
  if (cpu_features().avx2) k.push_back(&gradient_residual_row_avx2);
  return k;
}

TEST(GradientResidualRow, MatchesReferenceForEveryWidthAndKernel) {
  std::mt19937_64 rng(99);
  // An AVX2 register holds eight 32-bit samples. Widths 1 to 41 cover rows shorter than one
  // register and every remainder from 0 to 7 several times over.
  for (size_t w = 1; w <= 41; ++w) {
    for (Content content : {Content::Unsigned, Content::Signed32, Content::Extreme32}) {
      // Three rows cover the case without a previous row as well as rows that have one.
      const Image img = make_image({w, 3, content, 16}, static_cast<uint32_t>(rng()));
      const auto rows = rows_as<int32_t>(img);
      for (GradientRowKernel kernel : row_kernels()) {
        for (size_t y = 0; y < img.h; ++y) {
          // The fill value makes an element that the kernel leaves unwritten show up as a
          // mismatch.
          std::vector<uint32_t> out(w, 0xDEADBEEF);
          std::optional<std::span<const int32_t>> prev;
          if (y > 0) prev = std::span<const int32_t>(rows[y - 1]);
          gradient_residual_row_zigzag(rows[y], prev, out, kernel);
          for (size_t x = 0; x < w; ++x) {
            const int64_t p = ref_predict(ModularPredictor::Gradient, ref_neighbours(img, x, y));
            ASSERT_EQ(out[x], ref_token(img.at(x, y), p)) << "width " << w << " row " << y << " x " << x;
          }
        }
      }
    }
  }
}

TEST(GradientResidualRow, FirstRowAndSingleSample) {
  const std::vector<int32_t> row{5, 3, 3};
  std::vector<uint32_t> out(3);
  gradient_residual_row_zigzag(row, std::nullopt, out, gradient_row_kernel());
  // The first sample is predicted as 0, so 5 becomes 10. Then 3 - 5 = -2 becomes 3, and 3 - 3 = 0
  // stays 0.
  EXPECT_EQ(out, (std::vector<uint32_t>{10, 3, 0}));

  const std::vector<int32_t> cur{7}, prev{9};
  std::vector<uint32_t> one(1);
  // At x = 0 both W and NW fall back to the pixel above, so the prediction is 9 and the residual
  // is 7 - 9 = -2.
  gradient_residual_row_zigzag(cur, std::span<const int32_t>(prev), one, gradient_row_kernel());
  EXPECT_EQ(one[0], zigzag_encode(-2));
}

TEST(GradientResidualRow, KernelIsTheTablesSlot) {
  EXPECT_EQ(gradient_row_kernel(), kernels().gradient_residual_row);
  EXPECT_EQ(baseline_kernel_table().gradient_residual_row, &gradient_residual_row_baseline);
  // A processor with AVX2 can still be running on the baseline table, so the AVX2 kernel is
  // expected only when another table is active.
  if (cpu_features().avx2 && &kernels() != &baseline_kernel_table()) {
    EXPECT_EQ(gradient_row_kernel(), &gradient_residual_row_avx2);
  }
}

TEST(GradientResidualRow, UnequalLengthsAreInvariantFailures) {
  const std::vector<int32_t> cur(4), prev(3);
  std::vector<uint32_t> out(4), short_out(3);
  EXPECT_THROW(gradient_residual_row_zigzag(cur, std::nullopt, short_out, gradient_row_kernel()), InternalError);
  EXPECT_THROW(gradient_residual_row_zigzag(cur, std::span<const int32_t>(prev), out, gradient_row_kernel()),
               InternalError);
  // Calling the kernel directly shows that it checks the lengths itself and does not depend on the
  // wrapper for that.
  EXPECT_THROW(gradient_residual_row_baseline(cur, prev, out, 4), InternalError);
}

}  // namespace
}  // namespace trovex
