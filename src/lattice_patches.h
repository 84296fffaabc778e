// Lattices: frames made of one small pattern repeated on a fixed grid
// (halftone screens, woven textures, tiled backgrounds, pixel-art grids).
// The periods come from the autocorrelation of the Y plane along rows and
// columns; the pattern cell is taken to the integers a modular XYB frame
// holds, so that what is subtracted here is exactly what a decoder adds
// back; and per-cell values are spread over the pixels by linear taps
// between cell centres. The planes are X, Y, B floats.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "image.h"
#include "patches.h"
#include "thread_pool.h"

namespace trovex {

// The normalised autocorrelation of plane 1 at lags 0 .. L - 1,
// L = min(n / 2, 96) + 1, over every fourth line (rows with `along_rows`,
// lines of n = width samples; else columns, n = height). Each line's
// products are summed on their own, then added over the lines; lag k is
// X / sqrt(Y Z) of those totals, 0 when Y Z is not positive.
std::vector<float> lattice_autocorrelation_profile(const Image3& image, bool along_rows);
// The same profile with the lines' sums made on `pool` (at most `threads`
// participants); they are added in line order, so the profile is the one
// above bit for bit.
std::vector<float> lattice_autocorrelation_profile(const Image3& image, bool along_rows, ThreadPool& pool,
                                                   size_t threads, WorkerScratch& scratch);

// The first lag k from 4 to L - 2 where the profile reaches 0.5 and is not
// below either neighbour; none for a profile shorter than 6 or without one.
std::optional<uint64_t> lattice_period(const std::vector<float>& profile);

// One pattern cell per plane (X, Y, B), px * py samples each, row by row.
using LatticeCell = std::array<std::vector<float>, 3>;
// The same cell as the integers of a modular XYB frame: channel 0 = 512 Y,
// channel 1 = 4096 X, channel 2 = 256 B minus channel 0 (each rounded half
// away from zero, saturating, NaN to 0).
using QuantizedLatticeCell = std::array<std::vector<int32_t>, 3>;

QuantizedLatticeCell quantize_lattice_cells(const LatticeCell& cell);
// The floats a decoder rebuilds from those integers, back in X, Y, B order.
LatticeCell dequantize_lattice_cells(const QuantizedLatticeCell& quantized);

// One output position of a linear interpolation between cells: the weight
// `frac` goes to cell `hi`, the rest to cell `lo`.
struct ResampleTap {
  uint64_t lo = 0;
  uint64_t hi = 0;
  float frac = 0.0f;
  bool operator==(const ResampleTap&) const = default;
};

// Taps of positions start .. end - 1: e = (i - (period - 1) / 2) * scale,
// clamped to [0, count - 1]; lo = floor(e), hi = min(lo + 1, count - 1).
std::vector<ResampleTap> lattice_resample_taps(uint64_t period, float scale, uint64_t count, uint64_t start,
                                               uint64_t end);

// A lattice found in a frame and its two layer models. Model A: every cell is
// the zero-mean mean cell plus a residual (`image_a`). Model B: every cell is
// a smoothly varying amplitude times a basis cell plus a residual; `image_b`
// holds the amplitude of every grid pixel and `base_b` the residual (zero
// outside the grid). Pixels right of and below the grid keep their input
// values in both images.
struct LatticeLayers {
  std::vector<PatchPosition> positions;  // every cell's top-left, row by row
  QuantizedLatticeCell cell_a;
  Image3 image_a;
  QuantizedLatticeCell cell_b;
  Image3 image_b;
  Image3 base_b;
  uint64_t cell_width = 0;
  uint64_t cell_height = 0;
};

// The lattice of a frame of at least 8 x 8 pixels, or none when either
// period is missing.
std::optional<LatticeLayers> detect_lattice_layers(const Image3& planes);
// The same, its profiles made on `pool` (at most `threads` participants).
std::optional<LatticeLayers> detect_lattice_layers(const Image3& planes, ThreadPool& pool, size_t threads,
                                                   WorkerScratch& scratch);

}  // namespace trovex
