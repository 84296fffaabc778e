// Block transforms of the lossy path: the transform shapes (StrategyCode),
// the forward and inverse transforms with their run-time kernel choice, and
// the conversion of a transform's lowest frequencies to the DC values of its
// 8x8 blocks.
//
// Coefficient convention of the DCT shapes: a W x H block p(x, y) becomes
//   C(kx, ky) = 1/(W H) s(kx) s(ky) sum p(x, y) cos((2x+1) kx pi / 2W) cos((2y+1) ky pi / 2H)
// with s(0) = 1, s(k) = sqrt 2, so C(0, 0) is the block mean. Wider-than-tall
// blocks store H rows of W (C(kx, ky) at ky W + kx); square and tall blocks
// store W rows of H (C(kx, ky) at kx H + ky), so the 8x8 DCT is stored
// transposed. The inverse p = sum C s s cos cos is the decoder's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace trovex {

class ImagePlane;
struct KernelTable;

// The encoder's numbering of the transform shapes (not the codestream's).
enum class StrategyCode : uint8_t {
  Dct8x8 = 0,
  Dct8x16 = 1,
  Dct16x8 = 2,
  Dct16x16 = 3,
  Dct32x32 = 4,
  Dct4x4 = 5,
  Dct4x8 = 6,
  Dct8x4 = 7,
  Dct16x32 = 8,
  Dct32x16 = 9,
  Afv0 = 10,
  Afv1 = 11,
  Afv2 = 12,
  Afv3 = 13,
  Dct64x64 = 14,
  Dct32x64 = 15,
  Dct64x32 = 16,
  Identity = 17,
  Dct2x2 = 18,
  Dct128x128 = 19,
  Dct64x128 = 20,
  Dct128x64 = 21,
  Dct8x32 = 22,
  Dct32x8 = 23,
};

inline constexpr size_t STRATEGY_COUNT = 24;

// Per-code tables (index = code). W, H in pixels; blocks covered in x and y.
extern const std::array<uint64_t, STRATEGY_COUNT> STRATEGY_PIXEL_WIDTH;
extern const std::array<uint64_t, STRATEGY_COUNT> STRATEGY_PIXEL_HEIGHT;
extern const std::array<uint8_t, STRATEGY_COUNT> STRATEGY_COVERED_X;
extern const std::array<uint8_t, STRATEGY_COUNT> STRATEGY_COVERED_Y;
extern const std::array<uint64_t, STRATEGY_COUNT> STRATEGY_COEFFICIENT_COUNT;
// The transform type the codestream writes for each code.
extern const std::array<uint8_t, STRATEGY_COUNT> STRATEGY_CODESTREAM_VALUE;

// Table reads; a byte outside 0-23 is an internal error.
uint64_t strategy_pixel_width(uint8_t code);
uint64_t strategy_pixel_height(uint8_t code);
uint8_t strategy_covered_x(uint8_t code);
uint8_t strategy_covered_y(uint8_t code);
uint64_t strategy_coefficient_count(uint8_t code);
uint8_t strategy_codestream_value(uint8_t code);
bool strategy_is_8x8_class(uint8_t code);

// The input of every transform kernel: sample (x, y) at base + y stride + x;
// len values are readable from base.
struct BlockView {
  const float* base = nullptr;
  uint64_t len = 0;
  uint64_t stride = 0;
};

// Kernel call convention: (view, output of W x H floats), no result.
using DctKernel = void (*)(const BlockView*, float*);

// The 8x8 DCT, both bodies (the AVX2+FMA one only on processors with both);
// they give identical bits.
void forward_dct_8x8_baseline(const BlockView* view, float* out);
void forward_dct_8x8_avx2(const BlockView* view, float* out);
// The inverse 8x8 DCT; both bodies give identical bits.
void inverse_dct_8x8_baseline(const BlockView* view, float* out);
void inverse_dct_8x8_avx2(const BlockView* view, float* out);

// The other 8x8-class shapes (AFV excepted), both forms. The AVX2 forms are
// the same operations compiled for AVX2 and give identical bits.
void forward_dct4x4_baseline(const BlockView* view, float* out);
void forward_dct4x8_baseline(const BlockView* view, float* out);
void forward_dct8x4_baseline(const BlockView* view, float* out);
void forward_identity_baseline(const BlockView* view, float* out);
void forward_dct2x2_baseline(const BlockView* view, float* out);
void inverse_identity_baseline(const BlockView* view, float* out);
void inverse_dct2x2_baseline(const BlockView* view, float* out);
void forward_dct4x4_avx2(const BlockView* view, float* out);
void forward_dct4x8_avx2(const BlockView* view, float* out);
void forward_dct8x4_avx2(const BlockView* view, float* out);
void forward_identity_avx2(const BlockView* view, float* out);
void forward_dct2x2_avx2(const BlockView* view, float* out);
void inverse_identity_avx2(const BlockView* view, float* out);
void inverse_dct2x2_avx2(const BlockView* view, float* out);

// The 64 x 64 inverse of a matrix-inverted shape (codes 5, 6, 7 and the AFV
// codes 10-13), row i = output sample i, built once from the forward
// transform.
const std::array<float, 4096>& strategy_inverse_matrix(uint8_t code);

// The inverse kernels of the 17 shapes that have one, in the order
// IDENTITY, 2x2, 8x8, 16x8, 8x16, 16x16, 32x16, 16x32, 32x32, 64x64, 32x64,
// 64x32, 128x128, 64x128, 128x64, 8x32, 32x8, all of one form.
struct InverseDctKernels {
  std::array<DctKernel, 17> kernels{};
};

// The lowest-frequency-to-DC kernels (coefficients, out), slot order
// 8x32/32x8, 32x32, 16x32, 32x16, 64x64, 32x64, 64x32, 128x128, 64x128,
// 128x64.
using LlfToDcKernel = void (*)(const float*, float*);

// The kernels of the DCT shapes larger than 8x8 (forward and inverse, by
// code; empty for the 8x8-class codes), the four AFV forward transforms and
// the ten lowest-frequency-to-DC conversions, all of one form. Both forms
// give identical bits.
struct DctShapeKernels {
  std::array<DctKernel, STRATEGY_COUNT> forward{};
  std::array<DctKernel, STRATEGY_COUNT> inverse{};
  std::array<DctKernel, 4> afv{};
  std::array<LlfToDcKernel, 10> llf_to_dc{};
};
DctShapeKernels dct_shape_kernels_baseline();
DctShapeKernels dct_shape_kernels_avx2();

// The transform kernels an encode keeps, taken from a kernel table when its
// settings are built (so one encode never mixes forms).
struct TransformKernelRefs {
  InverseDctKernels inverse;
  // Forward kernels for the codes 17, 18, 0, 2, 1, 3, 5, 6, 7, 4, 14, 15, 16,
  // 19, 20, 21, 8, 9, 22, 23 in that order.
  std::array<DctKernel, 20> forward{};
  std::array<LlfToDcKernel, 10> llf_to_dc{};
  std::array<DctKernel, 4> afv{};
};
// The transform kernels of a kernel table.
TransformKernelRefs transform_kernel_refs(const KernelTable& table);
// The same for the kernel table every call goes through.
TransformKernelRefs transform_kernel_refs();
// The forward kernel of a code through the references.
DctKernel forward_kernel(const TransformKernelRefs& refs, uint8_t code);

// Copies a width x height block at (x, y) of the plane into destination
// (rows of `width`), repeating the last column and row where the block
// leaves the plane. A destination shorter than width x height is an internal
// error (nothing is copied).
void copy_block_padded(const ImagePlane& plane, size_t x, size_t y, size_t width, size_t height,
                       float* destination, size_t destination_len);

// The 8x8 view of the block at (x, y): in place, or a padded copy in scratch
// (64 floats) at the edge.
void block_view_8x8(BlockView& view_out, const ImagePlane& plane, size_t x, size_t y, float* scratch);

struct LowestFrequencyShape {
  uint64_t columns;  // max(bx, by)
  uint64_t rows;     // min(bx, by)
};

// The forward transform of the block of `code` at (x, y) into out (W x H
// coefficients); scratch holds W x H floats for edge blocks. Codes 19-21
// are refused.
LowestFrequencyShape forward_dct_block(const TransformKernelRefs& refs, float* scratch, uint8_t code,
                                       const ImagePlane& plane, size_t x, size_t y, float* out);

// The forward transform of a packed block (row length W).
void forward_dct_for_strategy(uint8_t code, const float* input, size_t input_len, float* out, size_t out_len);

// The inverse transform: out receives W x H samples row by row.
void inverse_dct_for_strategy(const InverseDctKernels* kernels, uint8_t code, const float* coefficients,
                              size_t coefficients_len, float* out, size_t out_len);

// The DC values of the blocks a transform covers, in raster order of the
// covered blocks (bx by values).
void lowest_frequencies_to_dc(const TransformKernelRefs& refs, uint8_t code, const float* coefficients,
                              size_t coefficients_len, float* out, size_t out_len);

}  // namespace trovex
