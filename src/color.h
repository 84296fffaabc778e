// Colour codes, transfer curves and transfer tables of the lossy path, and
// the row converters that turn 8-bit and 16-bit RGB(A) samples into linear
// light in the sRGB primaries.
//
// A transfer table maps every sample value of one bit depth to its linear
// value, so linearisation costs one table load per sample. Tables are built
// once per process per (bit depth, transfer) and shared read-only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "color_encoding.h"

namespace trovex {

class ThreadPool;
struct WorkerScratch;
struct Image3;

// Transfer characteristics (H.273 numbering). Code 3 does not exist.
enum class TransferCharacteristics : uint32_t {
  Reserved = 0,
  Bt709 = 1,
  Unspecified = 2,
  Bt470M = 4,
  Bt470Bg = 5,
  Bt601 = 6,
  Smpte240 = 7,
  Linear = 8,
  Log100 = 9,
  Log100sqrt10 = 10,
  Iec61966 = 11,
  Bt1361 = 12,
  Srgb = 13,
  Bt202010bit = 14,
  Bt202012bit = 15,
  Smpte2084 = 16,
  Smpte428 = 17,
  Hlg = 18,
};

// Colour primaries (H.273 numbering); 11 with the D65 white point is P3.
enum class ColorPrimaries : uint32_t {
  Reserved = 0,
  Bt709 = 1,
  Unspecified = 2,
  Bt470M = 4,
  Bt470Bg = 5,
  Bt601 = 6,
  Smpte240 = 7,
  GenericFilm = 8,
  Bt2020 = 9,
  Xyz = 10,
  Smpte431 = 11,
  Smpte432 = 12,
  Ebu3213 = 22,
};

// True for the transfer codes that exist (0-18 without 3).
bool is_transfer_code(uint32_t code);

// Transfer curves: a coded signal to linear light. Each clamps its input to
// [0, 1] first (NaN gives 0).
using TransferCurve = float (*)(float);
float transfer_srgb(float x);
float transfer_bt709(float x);
float transfer_smpte240(float x);
float transfer_gamma22(float x);
float transfer_gamma28(float x);
float transfer_gamma26(float x);
float transfer_identity(float x);
// PQ, scaled so that linear 1.0 is 255 cd/m2 (PQ 1.0 gives 39.215687).
float transfer_pq(float x);
// Inverse of the HLG OETF: scene light in [0, 1].
float transfer_hlg(float x);

// The curve of each transfer code; slot 3 is null.
extern const std::array<TransferCurve, 19> TRANSFER_CURVES;

// A shared, immutable transfer table: 256 entries for depths up to 8, 65536
// above; entry i < 2^depth holds the linear value of sample i, the rest 0.
using TransferTable = std::shared_ptr<const std::vector<float>>;

// The table for (bit_depth 1..16, transfer code), built on first use and
// cached for the life of the process. Concurrent first users may both build;
// the first to insert wins and everyone receives that table.
TransferTable build_transfer_lut(uint32_t bit_depth, uint32_t transfer);

// The table and the optional primaries matrix handed to the row converters.
struct TransferLut {
  uint32_t has_matrix = 0;
  // Row-major: output channel c = m[3c] R + m[3c+1] G + m[3c+2] B.
  std::array<float, 9> matrix{};
  TransferTable table;
};

// The matrix from the image's primaries to the sRGB primaries, if any:
// BT.2020 (9) and P3 (11, 12) have one; every other code has none.
bool primaries_matrix(uint32_t primaries, std::array<float, 9>& matrix);

// The record for an image of this colour encoding and bit depth (8, or 10,
// 12, 16 for 16-bit input); `rgb` false (grey) leaves the matrix out. A gamma
// exponent gives a power-curve table (built each time, not cached); custom
// primaries or a custom white give the matrix to sRGB, the white adapted to
// D65.
TransferLut make_transfer_lut(const ColorEncoding& encoding, uint32_t bit_depth, bool rgb);

// Row converters. Each converts `count` pixels (the length of `r`; `g` and
// `b` must be as long) into three linear float slices; alpha, when present,
// is skipped. `samples` is the whole interleaved image (rgb8 takes the
// band's own samples) and `start` the band's first pixel.
void linear_rows_rgb8(const TransferLut& lut, std::span<const uint8_t> samples, uint64_t count,
                      std::span<float> r, std::span<float> g, std::span<float> b);
void linear_rows_rgba8(const TransferLut& lut, std::span<const uint8_t> samples, uint64_t start,
                       std::span<float> r, std::span<float> g, std::span<float> b);
void linear_rows_rgb(const TransferLut& lut, std::span<const uint16_t> samples, uint64_t start,
                     std::span<float> r, std::span<float> g, std::span<float> b);
void linear_rows_rgba(const TransferLut& lut, std::span<const uint16_t> samples, uint64_t start,
                      std::span<float> r, std::span<float> g, std::span<float> b);

// Matrix bodies: `table` the transfer table's entries, `m` the nine matrix
// floats, `samples` from the band's first pixel, `count` pixels.
using LinearMatrixKernel8 = void (*)(const float* table, const float* m, const uint8_t* samples,
                                     size_t count, float* r, float* g, float* b);
using LinearMatrixKernel16 = void (*)(const float* table, const float* m, const uint16_t* samples,
                                      size_t count, float* r, float* g, float* b);
struct LinearMatrixKernels {
  LinearMatrixKernel8 rgb8;
  LinearMatrixKernel8 rgba8;
  LinearMatrixKernel16 rgb16;
  LinearMatrixKernel16 rgba16;
};
// Baseline bodies: every product and sum rounded separately.
const LinearMatrixKernels& linear_matrix_kernels_baseline();
// AVX2+FMA bodies (two pixels per step, the G and B terms fused). Only for
// processors with AVX2 and FMA.
const LinearMatrixKernels& linear_matrix_kernels_avx2();

// Sample layout of the lossy input.
enum class LinearLayout : uint8_t { Rgb8 = 0, Rgba8 = 1, Rgb16 = 2, Rgba16 = 3 };

// Linearises a whole interleaved image into three float planes (sRGB
// primaries), in row bands on the pool. The bands are cut by the image's
// size, not by the thread count; every pixel is converted independently, so
// the planes never depend on the number of threads. `planes` must be
// width x height. Exactly one of `samples8` / `samples16` is used, by layout.
void linearize_rgb_image(const TransferLut& lut, LinearLayout layout, std::span<const uint8_t> samples8,
                         std::span<const uint16_t> samples16, Image3& planes, ThreadPool& pool,
                         size_t threads, WorkerScratch& scratch);

// Linearises a whole grey image into all three float planes, each sample
// becoming the transfer table's entry for it, in the same row bands on the
// pool. `planes` must be width x height and `samples` hold one sample per
// pixel.
void linearize_grey_image(const TransferLut& lut, std::span<const uint8_t> samples, Image3& planes,
                          ThreadPool& pool, size_t threads, WorkerScratch& scratch);
void linearize_grey_image(const TransferLut& lut, std::span<const uint16_t> samples, Image3& planes,
                          ThreadPool& pool, size_t threads, WorkerScratch& scratch);

}  // namespace trovex
