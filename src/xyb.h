// The XYB colour space of the lossy path: linear RGB to XYB (in place, per
// frame), XYB float planes to the integers of modular coding, and XYB back
// to linear RGB for the perceptual judges.
//
// Per pixel, with m the forward opsin matrix, bias b and c = cbrt(b):
//   L = max(m0 R + m1 G + m2 B + b, 0), likewise M and S;
//   L' = cbrt(L) - c, M' = cbrt(M) - c, S' = cbrt(S) - c;
//   X = (L' - M') / 2, Y = (L' + M') / 2, B = S'.
// The cube root is a bit-pattern estimate followed by two Halley steps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "encoder_options.h"
#include "image_header.h"

namespace trovex {

class ThreadPool;
struct WorkerScratch;
struct Image3;

inline constexpr float OPSIN_BIAS = 0.0037930734f;
inline constexpr float OPSIN_CBRT_BIAS = 0.1559542f;

// OpsinMatrices (image_header.h): the forward 3x3 opsin matrix (rows L, M,
// S; columns R, G, B) followed by its inverse, both row-major.
inline bool operator==(const OpsinMatrices& a, const OpsinMatrices& b) {
  return a.forward == b.forward && a.inverse == b.inverse;
}

// The format's default matrices as the XYB conversion uses them.
const OpsinMatrices& default_opsin_matrices();

// The row kernel: converts `rows` rows of w pixels from (r, g, b) to
// (x, y, bo); inputs and outputs must not overlap.
using XybOpsinKernel = void (*)(const float* m, const float* r, const float* g, const float* b, float* x,
                                float* y, float* bo, size_t w, size_t rows);
void xyb_opsin_rows_baseline(const float* m, const float* r, const float* g, const float* b, float* x,
                             float* y, float* bo, size_t w, size_t rows);
// Only for processors with AVX2 and FMA.
void xyb_opsin_rows_avx2(const float* m, const float* r, const float* g, const float* b, float* x,
                         float* y, float* bo, size_t w, size_t rows);

// The kernel table's row kernel: the AVX2+FMA form when the processor has
// both, else the baseline.
XybOpsinKernel choose_xyb_kernel();

// Converts min(slice lengths) / w rows of w pixels with `kernel`. A zero
// width is an internal error.
void xyb_opsin_rows(XybOpsinKernel kernel, const float* forward, std::span<const float> r,
                    std::span<const float> g, std::span<const float> b, std::span<float> x,
                    std::span<float> y, std::span<float> bo, uint64_t w);

// Converts the three linear planes of `planes` to X, Y, B in place, in row
// bands on the pool. The bands are cut by the image size, and every pixel
// is converted on its own, so the planes never depend on the thread count.
void xyb_convert_planes(Image3& planes, const float* forward, XybOpsinKernel kernel, ThreadPool& pool,
                        size_t threads, WorkerScratch& scratch);

// ---------------------------------------------------------------------------
// XYB planes to integers. q(v) rounds halves away from zero and saturates to
// the signed 32-bit range, NaN giving 0.

// Planar kernel: out0 = q(Y sY), out1 = q(X sX), out2 = q(B sB) - out0
// (wrapping), for n samples. factors = (sX, sY, sB).
using QuantizeXybPlanesKernel = void (*)(const float* x, const float* y, const float* b, int32_t* out0,
                                         int32_t* out1, int32_t* out2, size_t n, const float* factors);
// Interleaved kernel: out[3i..3i+2] = q(Y sY), q(X sX), q(B sB).
using QuantizePlanesToIntKernel = void (*)(const float* x, const float* y, const float* b, int32_t* out,
                                           size_t n, const float* factors);

struct XybIntKernels {
  QuantizeXybPlanesKernel planes;
  QuantizePlanesToIntKernel interleaved;
};
const XybIntKernels& xyb_int_kernels_baseline();
// Only for processors with AVX2.
const XybIntKernels& xyb_int_kernels_avx2();
// The kernel table's pair (AVX2 alone).
const XybIntKernels& chosen_xyb_int_kernels();

// The rounding rule on one value.
int32_t round_to_i32_saturating(float v);

void quantize_xyb_planes(std::span<const float> x, std::span<const float> y, std::span<const float> b,
                         std::span<int32_t> out0, std::span<int32_t> out1, std::span<int32_t> out2,
                         const std::array<float, 3>& factors);
void quantize_planes_to_int(std::span<const float> x, std::span<const float> y, std::span<const float> b,
                            int32_t* out, size_t count, const std::array<float, 3>& factors);

// Factors from the scale base: (4096 b, 512 b, 256 b).
std::array<float, 3> xyb_int_factors(int32_t scale_base);

// Whole planes (X, Y, B) to the three integer planes Y', X', B' - Y'. The
// planes are image-sized: a failed allocation is an AllocationFailed error.
using XybIntPlanes = std::array<std::vector<int32_t>, 3>;
std::variant<XybIntPlanes, EncodeError> xyb_planes_to_int(const Image3& planes, int32_t scale_base);

// The 16 x 16 block at (x0, y0) to 768 integers: 16 rows of 16 pixel
// triples (q(Y sY), q(X sX), q(B sB)); B is not reduced by Y here.
void xyb_segment_to_int(const Image3& planes, size_t x0, size_t y0, int32_t scale_base,
                        std::array<int32_t, 768>& out);

// ---------------------------------------------------------------------------
// Inverse XYB with the default matrices:
//   L = (X + Y + c)^3 - b, M = (Y - X + c)^3 - b, S = (B + c)^3 - b,
//   (R, G, B) = inverse x (L, M, S), every operation rounded on its own.

// The vector body: converts samples 0 .. k-1 and returns k (n rounded down
// to a multiple of its width).
using XybToLinearKernel = size_t (*)(const OpsinMatrices& m, const float* x, const float* y, const float* b,
                                     float* r, float* g, float* bo, size_t n);
size_t xyb_to_linear_kernel_baseline(const OpsinMatrices& m, const float* x, const float* y, const float* b,
                                     float* r, float* g, float* bo, size_t n);
// Only for processors with AVX2.
size_t xyb_to_linear_kernel_avx2(const OpsinMatrices& m, const float* x, const float* y, const float* b,
                                 float* r, float* g, float* bo, size_t n);
XybToLinearKernel xyb_to_linear_kernel();

// One sample (the tail path), with the default inverse matrix.
void xyb_to_linear_pixel(float x, float y, float b, float& r, float& g, float& bo);

// Converts every sample; all six sequences must have one length. The
// outputs may be the inputs themselves (each sample is read before it is
// written).
void xyb_to_linear_rows(std::span<const float> x, std::span<const float> y, std::span<const float> b,
                        std::span<float> r, std::span<float> g, std::span<float> bo);

}  // namespace trovex
