/*
 * Turns polylines and splines into arc-length samples with unit tangents and tells how far one
 * curve runs along another. Samples of a reference curve are hashed into a cell grid, and each
 * sample of a query curve then looks for a partner in the cells around its own, so a query need
 * not walk the whole reference. Grid building and lookup must share the same cell function, and
 * the sample and tangent lists are parallel arrays joined by index. The functions keep no state
 * between calls.
 */
#include "splines/geometry.h"

#include <algorithm>
#include <cmath>

#include "check.h"

namespace trovex {

std::vector<Vec2> polyline_unit_tangents(const std::vector<Vec2>& points) {
  const size_t n = points.size();
  std::vector<Vec2> out(n);
  for (size_t i = 0; i < n; ++i) {
    // Near the ends the window shrinks instead of wrapping: with five points, point 0 uses points
    // 0 and 2, and point 4 uses points 2 and 4.
    const Vec2& back = points[i >= 2 ? i - 2 : 0];
    const Vec2& ahead = points[std::min(i + 2, n - 1)];
    const float dx = ahead[0] - back[0], dy = ahead[1] - back[1];
    float length = std::sqrt(dx * dx + dy * dy);
    if (!(length >= 1e-6f)) length = 1e-6f;  // also NaN
    out[i] = {dx / length, dy / length};
  }
  return out;
}

SampledPolyline sampled_polyline_with_tangents(const std::vector<SplinePoint>& control_points) {
  const SampledSpline s = sample_spline_points(control_points);
  SampledPolyline p;
  p.samples.reserve(s.samples.size());
  for (const SplineSample& q : s.samples) p.samples.push_back({q.x, q.y});
  p.tangents = polyline_unit_tangents(p.samples);
  return p;
}

std::optional<SplineOutline> spline_outline(const QuantizedSpline& spline) {
  if (spline.control_points.size() == 1) return std::nullopt;
  SampledPolyline p = sampled_polyline_with_tangents(spline.control_points);
  if (p.samples.size() < 2) return std::nullopt;
  SplineOutline o;
  o.samples = std::move(p.samples);
  o.tangents = std::move(p.tangents);
  // The box covers the control points, not the samples, so it is seeded from the first control
  // point and widened by the rest.
  o.x_min = o.x_max = spline.control_points[0].x;
  o.y_min = o.y_max = spline.control_points[0].y;
  for (const SplinePoint& q : spline.control_points) {
    o.x_min = std::min(o.x_min, q.x);
    o.x_max = std::max(o.x_max, q.x);
    o.y_min = std::min(o.y_min, q.y);
    o.y_max = std::max(o.y_max, q.y);
  }
  return o;
}

namespace {

// Converting a float outside the int32 range is undefined in C++, so such values are clamped
// first. The upper bound is written as 2^31 because INT32_MAX itself has no exact float.
int32_t truncate_saturating(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

std::pair<int32_t, int32_t> sample_cell(const Vec2& p) {
  return {truncate_saturating(p[0] * 0.25f), truncate_saturating(p[1] * 0.25f)};
}

SampleCellGrid build_sample_cell_grid(const std::vector<Vec2>& samples, const std::vector<Vec2>& tangents) {
  SampleCellGrid g;
  g.samples = samples;
  g.tangents = tangents;
  for (uint64_t i = 0; i < samples.size(); ++i) g.cells[sample_cell(samples[i])].push_back(i);
  return g;
}

uint64_t count_nearby_samples(const SampleCellGrid& grid, const std::vector<Vec2>& query_samples,
                              const std::vector<Vec2>& query_tangents) {
  const size_t m = std::min(query_samples.size(), query_tangents.size());
  if (m == 0 || grid.cells.empty()) return 0;
  uint64_t found = 0;
  for (size_t q = 0; q < m; ++q) {
    const Vec2& p = query_samples[q];
    const Vec2& t = query_tangents[q];
    const auto [cx, cy] = sample_cell(p);
    bool partner = false;
    // Cells are 4 pixels wide and the reach is 2.5, so the 3 x 3 block around the query's cell
    // holds any possible partner. The search ends at the first one, which makes a query sample
    // count at most once.
    for (int32_t ey = -1; ey <= 1 && !partner; ++ey) {
      for (int32_t ex = -1; ex <= 1 && !partner; ++ex) {
        // Cell arithmetic wraps like the 32-bit integers it is made of.
        const int32_t nx = static_cast<int32_t>(static_cast<uint32_t>(cx) + static_cast<uint32_t>(ex));
        const int32_t ny = static_cast<int32_t>(static_cast<uint32_t>(cy) + static_cast<uint32_t>(ey));
        const auto it = grid.cells.find({nx, ny});
        if (it == grid.cells.end()) continue;
        for (uint64_t g : it->second) {
          const Vec2& s = grid.samples.at(g);
          const Vec2& tg = grid.tangents.at(g);
          const float dx = s[0] - p[0], dy = s[1] - p[1];
          if (dx * dx + dy * dy <= 6.25f && std::fabs(tg[0] * t[0] + tg[1] * t[1]) >= 0.9f) {
            partner = true;
            break;
          }
        }
      }
    }
    if (partner) ++found;
  }
  return found;
}

// Planes 0 and 2 are X and B; plane 1 is luminance and is left out on purpose of the test.
bool spline_has_chroma(const QuantizedSpline& spline) {
  for (int i = 0; i < 32; ++i) {
    if (spline.color_dct[0][i] != 0 || spline.color_dct[2][i] != 0) return true;
  }
  return false;
}

}  // namespace trovex
