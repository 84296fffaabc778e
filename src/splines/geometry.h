// Whether one curve runs along another: sample positions with unit tangents
// for polylines and splines, a spatial hash of samples in 4-pixel cells, and
// the count of query samples that have a close, parallel partner in such a
// grid. Also the sampled outline of a kept spline and a colour predicate.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "splines/splines.h"

namespace trovex {

using Vec2 = std::array<float, 2>;

// One unit tangent per point, from the points two places behind and ahead
// (clamped to the ends); a single point gets (0, 0).
std::vector<Vec2> polyline_unit_tangents(const std::vector<Vec2>& points);

struct SampledPolyline {
  std::vector<Vec2> samples;
  std::vector<Vec2> tangents;
};

// The unit arc-length samples of the curve through the control points, with
// their tangents.
SampledPolyline sampled_polyline_with_tangents(const std::vector<SplinePoint>& control_points);

// The sampled shape of a kept curve and the box of its control points.
struct SplineOutline {
  std::vector<Vec2> samples;
  std::vector<Vec2> tangents;
  int32_t x_min = 0, y_min = 0, x_max = 0, y_max = 0;
};

// Absent for a dot and for a curve with fewer than two samples.
std::optional<SplineOutline> spline_outline(const QuantizedSpline& spline);

// Samples hashed by their 4 x 4 pixel cell.
struct SampleCellGrid {
  std::vector<Vec2> samples;
  std::vector<Vec2> tangents;
  std::map<std::pair<int32_t, int32_t>, std::vector<uint64_t>> cells;  // ascending sample indices
};

// The cell of a point: coordinates x 0.25, truncated toward zero, saturated.
std::pair<int32_t, int32_t> sample_cell(const Vec2& p);

SampleCellGrid build_sample_cell_grid(const std::vector<Vec2>& samples, const std::vector<Vec2>& tangents);

// The number of query samples with a grid sample within 2.5 pixels whose
// tangent is parallel or anti-parallel (|cos| >= 0.9).
uint64_t count_nearby_samples(const SampleCellGrid& grid, const std::vector<Vec2>& query_samples,
                              const std::vector<Vec2>& query_tangents);

// Whether any X or B coefficient of the spline is non-zero.
bool spline_has_chroma(const QuantizedSpline& spline);

}  // namespace trovex
