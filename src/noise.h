// The noise pass: before a lossy frame that signals noise is coded, the
// noise that the decoder will synthesise is removed from its source. An
// overlapped 8x8 block DCT filter shrinks every coefficient except the six
// lowest frequencies in proportion to the local noise variance (read from
// the frame's noise table at the block's intensity), and the overlapping
// blocks are averaged.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "dct.h"
#include "image.h"

namespace trovex {

class ThreadPool;
struct WorkerScratch;

// Largest table value the pass uses.
inline constexpr float NOISE_TABLE_CAP = 0.9995116f;

// Block starts along an axis of size s >= 8: every multiple of 4 below
// s - 8, then s - 8 (8: 0; 9: 0, 1; 16: 0, 4, 8; 17: 0, 4, 8, 9).
std::vector<uint64_t> noise_block_starts(uint64_t size);

// How many 8-long blocks cover each of the s positions. A start with
// p + 8 > s is an internal error.
std::vector<float> mark_block_columns(uint64_t size, std::span<const uint64_t> starts);

// The 8x8 block at (x, y) of (Y + X) x 0.5, row-major (the block must lie
// inside the image).
std::array<float, 64> noise_block_mean_xy(const Image3& image, uint64_t x, uint64_t y);

// The shared inputs of the band tasks.
struct NoisePassInput {
  uint64_t width = 0;
  std::vector<uint64_t> y_starts, x_starts;
  const TransformKernelRefs* transforms = nullptr;
  const Image3* source = nullptr;
  std::array<float, 8> table{};
  float strength = 0.0f;
  std::vector<float> row_counts, column_counts;
};

// Adds the filtered blocks to one band of the output (its first sample
// `first_sample` in plane 0) and normalises the band by the coverage counts.
// The result does not depend on how the output is banded.
void noise_block_pass(const NoisePassInput& input, uint64_t first_sample, RowBand& band);

// The strength factor of a distance: clamp((3 - d) / 1.5, 0, 1).
float noise_strength_for_distance(float distance);

// Removes the noise the table describes from the XYB planes in place. Does
// nothing when the frame is under 8 x 8, the strength is 0 or no table value
// exceeds 0.001 in magnitude; table values are capped at NOISE_TABLE_CAP.
// Splits the work into row bands on the pool (at most `threads` taking part).
void apply_noise_pass(Image3& xyb, const std::array<float, 8>& table, float strength,
                      const TransformKernelRefs& transforms, ThreadPool& pool, size_t threads, WorkerScratch& scratch);

}  // namespace trovex
