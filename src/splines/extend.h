// Prolonging traced lines beyond their ends: the stroke's cross-section
// profile in the Y plane is followed eight pixels at a time, bridging short
// faint gaps, and every successful prolongation is reported for the driver
// to accept or drop. Also the occupancy plane that tells which pixels lines
// already cover, and the acceptance of prolongations over free ground.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "splines/detect.h"

namespace trovex {

struct LineExtension {
  std::vector<std::array<float, 2>> points;  // the line's straight tail, then the new points
  float mean_scale = 0.0f;
  uint64_t new_start = 0;   // index of the first new point
  uint64_t free_count = 0;  // new points on pixels no line covers
  uint64_t order_key = 0;   // eight times the accepted steps
};

// Prolongs line `job / 2` at its last end (even jobs) or its first end (odd jobs).
std::optional<LineExtension> extend_line(const std::vector<RidgeLine>& lines, size_t job,
                                         std::span<const float> y_plane, uint64_t width, uint64_t height,
                                         std::span<const uint8_t> occupancy);

// Marks the pixels of a polyline and their four edge neighbours.
void mark_occupied(std::vector<uint8_t>& occupancy, uint64_t width, uint64_t height,
                   const std::vector<std::array<float, 2>>& points);

// The prolongations that cover mostly free ground, most free points first,
// at most 32; each accepted one is marked before the next is counted.
std::vector<RidgeLine> accept_extensions(std::vector<uint8_t>& occupancy, uint64_t width, uint64_t height,
                                         std::vector<LineExtension> results);

}  // namespace trovex
