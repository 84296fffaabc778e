// The adaptive quantiser field: one quantiser byte per 8x8 block, from a
// model of local visual masking on the XYB planes.
//
// Every 4x4-pixel cell gets an activity from a brightness-weighted Laplacian
// of Y; a soft erosion keeps the quiet end of each cell's 3x3 neighbourhood;
// the eroded activity of a block's four cells gives a masking exponent, which
// three offsets adjust for the block's brightness, its own fine detail and an
// excess of blue. The exponential of the result, scaled by constants of the
// distance, is the byte. A larger byte quantises finer: flat blocks get
// larger bytes than textured ones, dark blocks smaller ones than mid-tones.
//
// Also here: region_statistics, sums over a small rectangle (one block) of
// how far the chroma lies from neutral and how much chroma and luma change
// between neighbouring pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace trovex {

struct Image3;
struct WorkerScratch;

// One quantiser byte per 8x8 block, row-major with stride xsize (blocks).
// Bytes are 1..255; a larger byte quantises finer.
struct QuantField {
  std::vector<uint8_t> data;
  uint64_t xsize = 0;
  uint64_t ysize = 0;

  QuantField() = default;
  QuantField(uint64_t xs, uint64_t ys, uint8_t fill = 1) : data(xs * ys, fill), xsize(xs), ysize(ys) {}
  uint8_t& at(uint64_t x, uint64_t y) { return data[y * xsize + x]; }
  uint8_t at(uint64_t x, uint64_t y) const { return data[y * xsize + x]; }
};

// Three read-only float planes X, Y, B of one size, row stride xsize.
struct XybView {
  const float* x = nullptr;
  const float* y = nullptr;
  const float* b = nullptr;
  size_t xsize = 0;
  size_t ysize = 0;
};

// The kernel's reusable buffers: the cell activities (2 xb x 2 yb) and the
// eroded block sums (xb x yb) of a tile. They only grow.
struct AdaptiveQuantScratch {
  std::vector<float> cell_values;
  std::vector<float> block_values;
};

// Fills `tile` (already sized xb x yb blocks) with the field of the blocks
// whose pixel origins are (x0 + 8i, y0 + 8j). Blocks whose origin lies
// outside the image get 1. `inv_quant_step` is 1 / (global scale / 65536).
using AdaptiveQuantKernel = void (*)(AdaptiveQuantScratch& scratch, const XybView& xyb, QuantField& tile,
                                     uint64_t x0, uint64_t y0, float distance, float inv_quant_step);
void compute_adaptive_quant_field_baseline(AdaptiveQuantScratch& scratch, const XybView& xyb, QuantField& tile,
                                           uint64_t x0, uint64_t y0, float distance, float inv_quant_step);
void compute_adaptive_quant_field_avx2(AdaptiveQuantScratch& scratch, const XybView& xyb, QuantField& tile,
                                       uint64_t x0, uint64_t y0, float distance, float inv_quant_step);

// The block rows row0 .. row1 - 1 of the tile (already sized xb x yb
// blocks) as the whole tile's field has them: bands of rows of one tile can
// be filled apart (each with its own scratch), side by side.
using AdaptiveQuantRowsKernel = void (*)(AdaptiveQuantScratch& scratch, const XybView& xyb, QuantField& tile,
                                         uint64_t x0, uint64_t y0, float distance, float inv_quant_step,
                                         uint64_t row0, uint64_t row1);
void compute_adaptive_quant_rows_baseline(AdaptiveQuantScratch& scratch, const XybView& xyb, QuantField& tile,
                                          uint64_t x0, uint64_t y0, float distance, float inv_quant_step,
                                          uint64_t row0, uint64_t row1);
void compute_adaptive_quant_rows_avx2(AdaptiveQuantScratch& scratch, const XybView& xyb, QuantField& tile,
                                      uint64_t x0, uint64_t y0, float distance, float inv_quant_step, uint64_t row0,
                                      uint64_t row1);

// The field of one tile through the kernel table, with the worker's own
// scratch buffers; and the same for a band of its block rows.
void compute_adaptive_quant_field(WorkerScratch& scratch, const XybView& xyb, QuantField& tile, uint64_t x0,
                                  uint64_t y0, float distance, float inv_quant_step);
void compute_adaptive_quant_rows(WorkerScratch& scratch, const XybView& xyb, QuantField& tile, uint64_t x0,
                                 uint64_t y0, float distance, float inv_quant_step, uint64_t row0, uint64_t row1);
XybView xyb_view(const Image3& image);

// Distance-derived constants of the field (aq_body::params in the kernels'
// shared body gives them).
struct AdaptiveQuantParams {
  float mul = 0.0f;            // multiplier of e^F
  float add = 0.0f;            // constant added after it
  float detail_slope = 0.0f;   // slope of the detail offset per unit of summed steps
  float erosion_weights[4] = {0.0f, 0.0f, 0.0f, 0.0f};
};

// Sums over the rectangle [x0, x0 + width) x [y0, y0 + height), which lies
// inside the image, width at most 8. Chroma is the pair (X, B - Y).
struct RegionStats {
  uint64_t pair_count = 0;       // horizontal plus vertical neighbour pairs
  float chroma_level = 0.0f;     // sum of |X| + |B - Y|
  float chroma_gradient = 0.0f;  // sum over pairs of |dX| + |d(B - Y)|
  float luma_gradient = 0.0f;    // sum over pairs of |dY|
};
using RegionStatsKernel = RegionStats (*)(const XybView& xyb, uint64_t x0, uint64_t y0, uint64_t width,
                                          uint64_t height);
RegionStats region_statistics_baseline(const XybView& xyb, uint64_t x0, uint64_t y0, uint64_t width,
                                       uint64_t height);
RegionStats region_statistics_avx2(const XybView& xyb, uint64_t x0, uint64_t y0, uint64_t width, uint64_t height);

// Through the kernel table.
RegionStats region_statistics(const XybView& xyb, uint64_t x0, uint64_t y0, uint64_t width, uint64_t height);

}  // namespace trovex
