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
#include <utility>
#include <vector>

#include "bit_writer.h"
#include "dct.h"
#include "encoder_options.h"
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

// ---------------------------------------------------------------------------
// The noise parameters of a lossy frame

// What the frame signals: present when some value exceeds 0.001 in
// magnitude; the values are the noise strength at eight equally spaced
// intensities, lowest first.
struct NoiseParams {
  bool present = false;
  std::array<float, 8> values{};
};

// The sensor model of an ISO-like number for a frame of `pixels` pixels
// (nothing for iso <= 0); values clamped to [0, NOISE_TABLE_CAP].
std::array<float, 8> sensor_noise_values(float iso, uint64_t pixels);

// A texture score of an 8x8 block of values (row-major), on a 0-1 scale for
// the usual range of XYB intensities: the mean absolute difference of
// horizontally and vertically adjacent values.
float noise_block_score(const std::array<float, 64>& block);

// The (intensity, noise) pair of a block: its mean, and the spread of its
// interior values around the mean of their four neighbours, scaled to the
// standard deviation of white noise.
std::pair<float, float> noise_block_estimate(const std::array<float, 64>& block);

// The noise values measured on the XYB planes (all 0 under 8 x 8): blocks of
// flat histogram buckets give (intensity, noise) samples whose lower halves
// per intensity bucket are fitted by a smoothed non-negative piecewise-linear
// curve; values capped at NOISE_TABLE_CAP.
std::array<float, 8> estimate_noise_values(const Image3& xyb);

// The frame's noise parameters for the request (kind 0 none, 1 sensor model
// with params[0] the ISO, 2 estimate with params[0] the strength multiplier,
// 3 explicit values). The estimate also removes the measured noise from the
// planes (apply_noise_pass) below distance 3.
NoiseParams noise_params_for_frame(const NoiseRequest& request, Image3& xyb, float distance,
                                   const TransformKernelRefs& transforms, ThreadPool& pool, size_t threads,
                                   WorkerScratch& scratch);

// The eight values in 10 bits each: clamped to [0, NOISE_TABLE_CAP], times
// 1024, rounded half away from zero (NaN gives 0), capped at 1023.
void write_noise_params(const std::array<float, 8>& values, BitWriter& writer);

}  // namespace trovex
