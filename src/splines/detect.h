// Line evidence in the Y plane and the lines traced from it. For four scales
// the Hessian and gradient of the smoothed plane give, per pixel, the
// strongest scale-normalised line response with the line's normal, scale,
// polarity and sub-pixel offset; non-maximum suppression across the line
// thins the response to line centres and collects a seed key for every
// strong centre. Seeds are then traced strongest first along the mask into
// sub-pixel polylines.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kernels.h"
#include "splines/splines.h"

namespace trovex {

// Six planes of width x height samples.
struct RidgeMaps {
  uint64_t width = 0, height = 0;
  std::vector<float> strength;  // best response so far, 0 where none
  std::vector<float> normal_x;  // unit normal of the line
  std::vector<float> normal_y;
  std::vector<float> scale;     // sigma of the best scale
  std::vector<int8_t> polarity;  // +1 bright line, -1 dark line, 0 none; the ridge mask after the peak pass
  std::vector<float> offset;    // distance to the line centre along the normal, |offset| <= 0.75
};

// The scales of the line response.
inline constexpr std::array<float, 4> kRidgeScales = {0.7f, 1.0f, 1.5f, 2.2f};

// Zero-filled maps of the plane's size with every scale's response applied.
RidgeMaps ridge_response(const KernelTable& kernels, const SplineWorkers& workers, std::span<const float> y_plane,
                         uint64_t width, uint64_t height);

// High 32 bits: the complement of the strength's bits; low 32 bits: the
// pixel index. Ascending keys are descending strength, then raster order.
using SeedKey = uint64_t;

// Thins the ridge mask to line centres in place and returns the seed keys of
// the centres stronger than 0.02, in raster order.
std::vector<SeedKey> ridge_peak_mask(RidgeMaps& maps, const SplineWorkers& workers);

// A traced line: sub-pixel points along it and its strength-weighted scale.
struct RidgeLine {
  std::vector<std::array<float, 2>> points;
  float mean_scale = 0.0f;
};

// Traces every seed, strongest first, into lines of at least 20 points
// inside the 4-pixel margin; consumes the mask.
std::vector<RidgeLine> trace_ridge_lines(RidgeMaps& maps, std::vector<SeedKey> keys);

// From this many seed keys on, with two or more workers, the seeds are
// traced as pool jobs, each over a bin of whole connected mask components;
// a component whose flood fill passes kSeedComponentLimit pixels sends the
// whole frame back to the serial pass.
inline constexpr size_t kParallelSeedKeys = 500000;
inline constexpr size_t kSeedComponentLimit = 262144;

// The seed keys as bins of whole mask components for `workers` workers (each
// component's keys ascending, components dealt largest first), or nothing
// when a component passes kSeedComponentLimit pixels; the mask is left as it
// was.
std::optional<std::vector<std::vector<SeedKey>>> partition_seeds(RidgeMaps& maps, std::span<const SeedKey> keys,
                                                                 size_t workers);

// The lines of trace_ridge_lines, in its order, traced on the workers when
// there are enough seeds.
std::vector<RidgeLine> trace_seeds(RidgeMaps& maps, std::vector<SeedKey> keys, const SplineWorkers& workers);

}  // namespace trovex
