/*
 * Runs the forward and inverse transforms of one block, with the block's shape picked by a
 * strategy code from 0 to 23 that indexes parallel tables of size and coefficient layout. On the
 * forward side a block is viewed in place in its plane, or copied into scratch with repeated edges
 * when it sticks out, and then passed to the kernel of its code. The inverse runs a kernel too,
 * except for seven 8x8 shapes, which use a matrix derived from their own forward transform and
 * cached on first use. A last step turns a block's lowest coefficients into one DC value per
 * covered 8x8 cell.
 */
#include "dct.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

#include "check.h"
#include "image.h"
#include "kernels.h"

namespace trovex {

// These tables share one index, the strategy code, and have to agree: the covered counts are the
// pixel sizes divided by 8, and the coefficient count is width times height. Code 9, for instance,
// is 32 wide and 16 high, covers 4 by 2 cells and has 512 coefficients.
const std::array<uint64_t, STRATEGY_COUNT> STRATEGY_PIXEL_WIDTH = {
    8, 8, 16, 16, 32, 8, 8, 8, 16, 32, 8, 8, 8, 8, 64, 32, 64, 8, 8, 128, 64, 128, 8, 32};
const std::array<uint64_t, STRATEGY_COUNT> STRATEGY_PIXEL_HEIGHT = {
    8, 16, 8, 16, 32, 8, 8, 8, 32, 16, 8, 8, 8, 8, 64, 64, 32, 8, 8, 128, 128, 64, 32, 8};
const std::array<uint8_t, STRATEGY_COUNT> STRATEGY_COVERED_X = {1, 1, 2, 2, 4, 1, 1, 1, 2, 4, 1, 1,
                                                                1, 1, 8, 4, 8, 1, 1, 16, 8, 16, 1, 4};
const std::array<uint8_t, STRATEGY_COUNT> STRATEGY_COVERED_Y = {1, 2, 1, 2, 4, 1, 1, 1, 4, 2, 1, 1,
                                                                1, 1, 8, 8, 4, 1, 1, 16, 16, 8, 4, 1};
const std::array<uint64_t, STRATEGY_COUNT> STRATEGY_COEFFICIENT_COUNT = {
    64, 128, 128, 256, 1024, 64, 64, 64, 512, 512, 64, 64, 64, 64, 4096, 2048, 2048, 64, 64, 16384, 8192, 8192, 256, 256};
// A permutation of 0..23, so no two codes share a codestream value; code 1 is written as 6 and
// code 17 as 1.
const std::array<uint8_t, STRATEGY_COUNT> STRATEGY_CODESTREAM_VALUE = {
    0, 6, 7, 4, 5, 3, 12, 13, 10, 11, 14, 15, 16, 17, 18, 19, 20, 1, 2, 21, 22, 23, 8, 9};

namespace {

[[noreturn]] void invalid_strategy(uint8_t code) {
  fatal("internal error: entered unreachable code: invalid strategy " + std::to_string(code));
}

// Hands the code back so that the bounds check can sit inside an array index; a code of 24 or more
// ends in fatal instead of reading past a table.
uint8_t checked(uint8_t code) {
  if (code >= STRATEGY_COUNT) invalid_strategy(code);
  return code;
}

}  // namespace

uint64_t strategy_pixel_width(uint8_t code) { return STRATEGY_PIXEL_WIDTH[checked(code)]; }
uint64_t strategy_pixel_height(uint8_t code) { return STRATEGY_PIXEL_HEIGHT[checked(code)]; }
uint8_t strategy_covered_x(uint8_t code) { return STRATEGY_COVERED_X[checked(code)]; }
uint8_t strategy_covered_y(uint8_t code) { return STRATEGY_COVERED_Y[checked(code)]; }
uint64_t strategy_coefficient_count(uint8_t code) { return STRATEGY_COEFFICIENT_COUNT[checked(code)]; }
uint8_t strategy_codestream_value(uint8_t code) { return STRATEGY_CODESTREAM_VALUE[checked(code)]; }
// True for codes 0, 5, 6, 7, 10 to 13, 17 and 18. The inverse matrix and the single-value DC path
// both depend on this test.
bool strategy_is_8x8_class(uint8_t code) {
  checked(code);
  return STRATEGY_PIXEL_WIDTH[code] == 8 && STRATEGY_PIXEL_HEIGHT[code] == 8;
}

// ---------------------------------------------------------------------------
// Kernel choice

namespace {

// The forward kernel of a code in a kernel table.
DctKernel table_forward_kernel(const KernelTable& t, uint8_t code) {
  // The 8x8 shapes have fields of their own in the table, with codes 10 to 13 at afv[0..3]; the
  // larger shapes are found in the forward array under their own code.
  switch (code) {
    case 0:
      return t.forward_dct_8x8;
    case 5:
      return t.forward_dct4x4;
    case 6:
      return t.forward_dct4x8;
    case 7:
      return t.forward_dct8x4;
    case 17:
      return t.forward_identity;
    case 18:
      return t.forward_dct2x2;
    case 10:
    case 11:
    case 12:
    case 13:
      return t.dct_shapes.afv[code - 10];
    default:
      return t.dct_shapes.forward[code];
  }
}

}  // namespace

TransformKernelRefs transform_kernel_refs(const KernelTable& table) {
  TransformKernelRefs r;
  const DctShapeKernels& shapes = table.dct_shapes;
  static constexpr uint8_t INVERSE_ORDER[17] = {17, 18, 0, 2, 1, 3, 9, 8, 4, 14, 15, 16, 19, 20, 21, 22, 23};
  // This loop fills all 17 places from the shape array, then the three lines after it replace
  // places 0, 1 and 2 (codes 17, 18 and 0) with the table's dedicated kernels. The replacement has
  // to come after the loop, which would otherwise overwrite it.
  for (size_t i = 0; i < 17; ++i) r.inverse.kernels[i] = shapes.inverse[INVERSE_ORDER[i]];
  r.inverse.kernels[0] = table.inverse_identity;
  r.inverse.kernels[1] = table.inverse_dct2x2;
  r.inverse.kernels[2] = table.inverse_dct_8x8;
  // This order and the INDEX table in forward_kernel are inverses of each other and must change
  // together: code 4 stands at place 9 here, and INDEX[4] is 9. INVERSE_ORDER is tied in the same
  // way to the INDEX table in inverse_dct_for_strategy.
  static constexpr uint8_t ORDER[20] = {17, 18, 0, 2, 1, 3, 5, 6, 7, 4, 14, 15, 16, 19, 20, 21, 8, 9, 22, 23};
  for (size_t i = 0; i < 20; ++i) r.forward[i] = table_forward_kernel(table, ORDER[i]);
  r.llf_to_dc = shapes.llf_to_dc;
  r.afv = shapes.afv;
  return r;
}

TransformKernelRefs transform_kernel_refs() { return transform_kernel_refs(kernels()); }

DctKernel forward_kernel(const TransformKernelRefs& refs, uint8_t code) {
  checked(code);
  // Codes 10 to 13 have no place in refs.forward, so they must leave here, before their -1 entries
  // in INDEX could be used as a subscript.
  if (code >= 10 && code <= 13) return refs.afv[code - 10];
  static constexpr int8_t INDEX[STRATEGY_COUNT] = {2,  4,  3,  5,  9,  6,  7,  8,  16, 17, -1, -1,
                                                   -1, -1, 10, 11, 12, 0,  1,  13, 14, 15, 18, 19};
  return refs.forward[INDEX[code]];
}

// ---------------------------------------------------------------------------
// Entry points

void copy_block_padded(const ImagePlane& plane, size_t x, size_t y, size_t width, size_t height,
                       float* destination, size_t destination_len) {
  // Rows in the plane are xs samples apart, while the destination is packed at width samples per
  // row. The subtractions are guarded because the sizes are unsigned: a start past the edge gives
  // 0 available samples, not a huge number.
  const size_t xs = plane.xsize(), ys = plane.ysize();
  const size_t avail_x = xs > x ? xs - x : 0;
  const size_t avail_y = ys > y ? ys - y : 0;
  const float* data = plane.f32();
  // A destination too short for the whole block is a caller's fault: never
  // hand back a block with rows missing.
  TROVEX_CHECK(height == 0 || destination_len / height >= width, "padded block copy needs room for the block");
  if (width <= avail_x && height <= avail_y) {
    for (size_t i = 0; i < height; ++i) std::copy_n(data + (y + i) * xs + x, width, destination + i * width);
    return;
  }
  // Padding reads sample xs - 1 of a row and, below the plane, row ys - 1, so neither size may be
  // 0. A start at x == xs is accepted and gives rows made wholly of the last sample.
  TROVEX_CHECK(xs != 0 && ys != 0, "padded block copy needs a non-empty plane");
  TROVEX_CHECK(x <= xs, "padded block copy must start inside the plane");
  const size_t w = std::min(avail_x, width);
  for (size_t i = 0; i < height; ++i) {
    // Rows past the bottom repeat the last row, and each row is then extended with its own last
    // sample. With xs = 10, x = 8 and width = 8, samples 8 and 9 are copied and sample 9 is
    // repeated 6 more times.
    const size_t r = i < avail_y ? y + i : ys - 1;
    const float* src = data + r * xs;
    float* dst = destination + i * width;
    std::copy_n(src + x, w, dst);
    std::fill(dst + w, dst + width, src[xs - 1]);
  }
}

namespace {

// The view of a W x H block at (x, y): in place, or a padded copy.
BlockView block_view(const ImagePlane& plane, size_t x, size_t y, size_t W, size_t H, float* scratch) {
  const size_t xs = plane.xsize(), ys = plane.ysize();
  const size_t left_x = xs > x ? xs - x : 0, left_y = ys > y ? ys - y : 0;
  // Scratch is written only when the block sticks out on the right or at the bottom, and must then
  // hold W * H floats. The view returned points into it, so it lives only until scratch is reused.
  if (left_x < W || left_y < H) {
    copy_block_padded(plane, x, y, W, H, scratch, W * H);
    return {scratch, W * H, W};
  }
  const size_t len = plane.size();
  const size_t offset = y * xs + x;
  TROVEX_CHECK(offset <= len, "range start index out of range for slice");
  uint64_t need;
  // The last row counts only up to its W-th sample, not a full stride; otherwise a block at the
  // bottom right would be refused. In a 16 x 8 plane, the 8x8 block at x = 8 needs 16 * 7 + 8 =
  // 120 samples, exactly what is left after offset 8.
  if (__builtin_mul_overflow(uint64_t{xs}, uint64_t{H - 1}, &need) || __builtin_add_overflow(need, W, &need)) {
    fatal("DCT input dimensions overflow");
  }
  if (len - offset < need) {
    fatal("DctInput " + std::to_string(W) + "x" + std::to_string(H) + " stride=" + std::to_string(xs) +
          " len=" + std::to_string(len - offset) + " need=" + std::to_string(need));
  }
  return {plane.f32() + offset, need, xs};
}

}  // namespace

void block_view_8x8(BlockView& view_out, const ImagePlane& plane, size_t x, size_t y, float* scratch) {
  view_out = block_view(plane, x, y, 8, 8, scratch);
}

LowestFrequencyShape forward_dct_block(const TransformKernelRefs& refs, float* scratch, uint8_t code,
                                       const ImagePlane& plane, size_t x, size_t y, float* out) {
  // Codes 19 to 21, the shapes with a 128-sample side, are refused here although their tables are
  // filled; forward_dct_for_strategy takes them. The largest block left is 64x64, so 4096 floats
  // of scratch cover every accepted code.
  if (code >= STRATEGY_COUNT || code == 19 || code == 20 || code == 21) invalid_strategy(code);
  const size_t W = STRATEGY_PIXEL_WIDTH[code], H = STRATEGY_PIXEL_HEIGHT[code];
  BlockView view;
  if (W == 8 && H == 8) {
    block_view_8x8(view, plane, x, y, scratch);
  } else {
    view = block_view(plane, x, y, W, H, scratch);
  }
  // A padded copy has no neighbouring samples to fetch, and the bound on x keeps the fetched
  // positions inside each row of the plane.
  if (view.base != scratch && x + W + 16 < plane.xsize()) {
    // The block searches walk left to right, each block in all three planes
    // and by many shapes, and the rows of a plane are too far apart for the
    // hardware to follow them all: each row is asked for now 16 samples (a
    // cache line) past the block's right edge, so that the blocks that
    // follow find their lines loaded.
    const float* next = view.base + W + 16;
    for (size_t i = 0; i < H; ++i) __builtin_prefetch(next + i * view.stride);
  }
  forward_kernel(refs, code)(&view, out);
  const uint64_t bx = STRATEGY_COVERED_X[code], by = STRATEGY_COVERED_Y[code];
  // The longer side comes first whatever the orientation: codes 8 (2 by 4 cells) and 9 (4 by 2)
  // both return 4 and 2.
  return {std::max(bx, by), std::min(bx, by)};
}

void forward_dct_for_strategy(uint8_t code, const float* input, size_t input_len, float* out, size_t out_len) {
  checked(code);
  const size_t W = STRATEGY_PIXEL_WIDTH[code], H = STRATEGY_PIXEL_HEIGHT[code], n = W * H;
  // These three codes report a short input with its sizes; their output length is checked further
  // down, before the kernel runs.
  if (code >= 19 && code <= 21) {
    if (input_len < n) {
      fatal("DctInput " + std::to_string(W) + "x" + std::to_string(H) + " stride=" + std::to_string(W) +
            " len=" + std::to_string(input_len) + " need=" + std::to_string(n));
    }
  } else {
    TROVEX_CHECK(input_len >= n && out_len >= n, "called `Option::unwrap()` on a `None` value");
  }
  const DctKernel kernel = table_forward_kernel(kernels(), code);
  TROVEX_CHECK(out_len >= n, "called `Option::unwrap()` on a `None` value");
  // The input is a packed block, so the stride is the block's own width, unlike the in-place views
  // whose stride is the plane's width.
  const BlockView view{input, n, W};
  kernel(&view, out);
}

namespace {
const std::array<float, 4096>& transposed_inverse_matrix(uint8_t code);
}  // namespace

void inverse_dct_for_strategy(const InverseDctKernels* kernels, uint8_t code, const float* coefficients,
                              size_t coefficients_len, float* out, size_t out_len) {
  // Gives the place in the inverse kernel list, or -1 for codes 5, 6, 7 and 10 to 13, which take
  // the matrix path and never touch the kernels argument.
  static constexpr int8_t INDEX[STRATEGY_COUNT] = {2,  4,  3,  5, 8,  -1, -1, -1, 7,  6,  -1, -1,
                                                   -1, -1, 9, 10, 11, 0,  1,  12, 13, 14, 15, 16};
  if (code >= STRATEGY_COUNT) {
    fatal("index out of bounds: the len is 24 but the index is " + std::to_string(code));
  }
  const int index = INDEX[code];
  if (index < 0) {
    // The other 8x8-class shapes: a product with the inverse matrix.
    const std::array<float, 4096>& mt = transposed_inverse_matrix(code);
    TROVEX_CHECK(out_len >= 64, "range end index out of range for slice");
    if (coefficients_len < 64) {
      fatal("index out of bounds: the len is " + std::to_string(coefficients_len) + " but the index is " +
            std::to_string(coefficients_len));
    }
    // Sample i accumulates its 64 terms in increasing j; the 64 samples run
    // side by side over the transposed matrix.
    float sum[64] = {};
    for (size_t j = 0; j < 64; ++j) {
      const float c = coefficients[j];
      for (size_t i = 0; i < 64; ++i) sum[i] += mt[64 * j + i] * c;
    }
    // The output is written only after all 64 coefficients have been read, so on this path out may
    // be the same buffer as coefficients.
    std::copy_n(sum, 64, out);
    return;
  }
  const size_t n = STRATEGY_COEFFICIENT_COUNT[code];
  // Coefficients are laid out with the longer side as the row length, whichever way the block
  // stands. Codes 1 (8 x 16) and 2 (16 x 8) are both read as 8 rows of 16.
  const size_t L = std::max(STRATEGY_PIXEL_WIDTH[code], STRATEGY_PIXEL_HEIGHT[code]);
  if (coefficients_len < n) {
    fatal("DctInput " + std::to_string(L) + "x" + std::to_string(n / L) + " stride=" + std::to_string(L) +
          " len=" + std::to_string(coefficients_len) + " need=" + std::to_string(n));
  }
  TROVEX_CHECK(out_len >= n, "called `Option::unwrap()` on a `None` value");
  const BlockView view{coefficients, n, L};
  kernels->kernels[index](&view, out);
}

namespace {

// The inverse matrix of a code transposed (row j = the samples' weights of
// coefficient j), built once.
const std::array<float, 4096>& transposed_inverse_matrix(uint8_t code) {
  struct Cell {
    std::once_flag once;
    std::array<float, 4096> m{};
  };
  static std::array<Cell, STRATEGY_COUNT> cells;
  // Indexes without a check of its own, so the caller must have ruled out codes of 24 or more. The
  // flag here is separate from the one in strategy_inverse_matrix, so calling that function inside
  // call_once does not wait on itself.
  Cell& cell = cells[code];
  std::call_once(cell.once, [&] {
    const std::array<float, 4096>& m = strategy_inverse_matrix(code);
    for (size_t i = 0; i < 64; ++i) {
      for (size_t j = 0; j < 64; ++j) cell.m[64 * j + i] = m[64 * i + j];
    }
  });
  return cell.m;
}

}  // namespace

// Row i of the result holds the weights of the 64 coefficients for sample i. Each code has its own
// once flag, so threads asking for the same code wait for one build, and the returned reference
// stays valid because the cells are static.
const std::array<float, 4096>& strategy_inverse_matrix(uint8_t code) {
  struct Cell {
    std::once_flag once;
    std::array<float, 4096> m{};
  };
  static std::array<Cell, STRATEGY_COUNT> cells;
  checked(code);
  Cell& cell = cells[code];
  std::call_once(cell.once, [&] {
    TROVEX_CHECK(strategy_is_8x8_class(code), "inverse matrix needs an 8x8-class shape");
    // F: row k = coefficient k as a function of the 64 samples.
    std::array<float, 4096> f{};
    for (size_t s = 0; s < 64; ++s) {
      std::array<float, 64> impulse{}, column{};
      impulse[s] = 1.0f;
      // Transforming a block that is 1 at sample s and 0 elsewhere gives column s of F, since the
      // transform is linear.
      forward_dct_for_strategy(code, impulse.data(), 64, column.data(), 64);
      for (size_t k = 0; k < 64; ++k) f[64 * k + s] = column[k];
    }
    // The rows of F are orthogonal: F^-1[i][k] = F[k][i] / |row k|^2.
    for (size_t k = 0; k < 64; ++k) {
      // The sum is kept in double and rounded to float only at the final division. A row of 64
      // entries of 1/64 has a squared length of 1/64, so its column in the inverse is all ones.
      double norm = 0.0;
      for (size_t s = 0; s < 64; ++s) norm += double{f[64 * k + s]} * f[64 * k + s];
      for (size_t i = 0; i < 64; ++i) cell.m[64 * i + k] = static_cast<float>(f[64 * k + i] / norm);
    }
  });
  return cell.m;
}

void lowest_frequencies_to_dc(const TransformKernelRefs& refs, uint8_t code, const float* c, size_t c_len,
                              float* out, size_t out_len) {
  if (code >= STRATEGY_COUNT) {
    fatal("internal error: entered unreachable code: invalid raw strategy " + std::to_string(code));
  }
  if (strategy_is_8x8_class(code)) {
    if (c_len == 0) fatal("index out of bounds: the len is 0 but the index is 0");
    // The one DC value needs room too: nothing is written past out_len.
    TROVEX_CHECK(out_len >= 1, "called `Option::unwrap()` on a `None` value");
    // An 8x8 block covers a single cell, and its first coefficient is already the DC value, so no
    // scaling is applied.
    out[0] = c[0];
    return;
  }
  const size_t n = STRATEGY_COEFFICIENT_COUNT[code];
  const size_t blocks = size_t{STRATEGY_COVERED_X[code]} * STRATEGY_COVERED_Y[code];
  TROVEX_CHECK(c_len >= n && out_len >= blocks, "called `Option::unwrap()` on a `None` value");
  constexpr float S = 0.9017642f;
  switch (code) {
    // Both orientations keep their two lowest coefficients at c[0] and c[1], so one formula serves
    // them. The two results average to c[0].
    case 1:
    case 2:
      out[0] = c[0] + S * c[1];
      out[1] = c[0] - S * c[1];
      return;
    case 3: {
      // S2 is S squared, the weight of the coefficient that varies in both directions. Rows are 16
      // long, so c[16] and c[17] start the second row. c[1] separates the first two outputs from
      // the last two, and c[16] the two within each pair: c[0] = 10 and c[1] = 1 with the rest 0
      // give about 10.9, 10.9, 9.1, 9.1.
      constexpr float S2 = 0.8131787f;
      const float p = c[0] + S * c[1], m = c[0] - S * c[1];
      const float e = S * c[16] + S2 * c[17], f = S * c[16] - S2 * c[17];
      out[0] = p + e;
      out[1] = p - e;
      out[2] = m + f;
      out[3] = m - f;
      return;
    }
    default:
      break;
  }
  // The -1 entries belong to codes that have already returned above. Codes 22 and 23 share slot 0:
  // both have 256 coefficients and yield 4 values.
  static constexpr int8_t SLOT[STRATEGY_COUNT] = {-1, -1, -1, -1, 1, -1, -1, -1, 2, 3, -1, -1,
                                                  -1, -1, 4,  5,  6, -1, -1, 7,  8, 9, 0,  0};
  refs.llf_to_dc[SLOT[code]](c, out);
}

}  // namespace trovex
