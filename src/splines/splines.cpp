/*
 * Turns coded spline records into segments that can be drawn, and estimates how many pixels they
 * touch. A record goes two ways that meet again: dequantize_spline makes float series from its
 * coefficients, while sample_spline_points turns its control points into samples one unit of arc
 * length apart. render_spline and spline_covered_area then evaluate the series at each sample's
 * position along the curve. Both repeat the same parameter, skip and radius arithmetic, so a
 * change to one has to be made in the other, or the estimate stops matching what is drawn.
 */
#include "splines/splines.h"

#include <algorithm>
#include <cmath>

#include "check.h"
#include "splines/render.h"

namespace trovex {

namespace {

constexpr std::array<float, 4> kChannelWeights = {0.0042f, 0.075f, 0.07f, 0.3333f};  // X, Y, B, sigma
// The inverse quantisation scale of adjustment 4: 1 / (1 + 4 / 8).
constexpr float kInverseQuantScale = 0.6666667f;

using Point = std::array<float, 2>;

float distance(const Point& a, const Point& b) {
  const float dx = a[0] - b[0], dy = a[1] - b[1];
  return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

// A Y value of 10 at i = 0 becomes 10 * 0.70710677 * 0.075 * 0.6666667 * 1.4142135, about 0.5; at
// i = 1 it becomes about 0.707.
DequantizedSpline dequantize_spline(const QuantizedSpline& spline) {
  DequantizedSpline d;
  for (int i = 0; i < 32; ++i) {
    // Term 0 is scaled by 1/sqrt(2), which the sqrt(2) at the end of the loop cancels; the other
    // 31 terms keep that factor.
    const float f0 = i == 0 ? 0.70710677f : 1.0f;
    std::array<float, 4> v;
    for (int c = 0; c < 3; ++c) {
      v[c] = static_cast<float>(spline.color_dct[c][i]) * f0 * kChannelWeights[c] * kInverseQuantScale;
    }
    v[3] = static_cast<float>(spline.sigma_dct[i]) * f0 * kChannelWeights[3] * kInverseQuantScale;
    // Fixed colour correlation: X takes 0 x Y, B takes 1 x Y.
    v[0] += 0.0f * v[1];
    v[2] += 1.0f * v[1];
    for (float& x : v) x *= 1.4142135f;
    d.c[i] = v;
  }
  return d;
}

// Both first and end are point indices, end included, so the result holds 16 * (end - first) + 1
// points. Neighbouring points must differ: equal ones give a knot distance of 0, which is a
// divisor below.
std::vector<Point> catmull_rom_upsample(const std::vector<Point>& points, size_t first, size_t end) {
  TROVEX_CHECK(!points.empty() && first <= end && end < points.size(), "a curve needs control points in range");
  const size_t n = points.size();
  if (n == 1) return {points[0]};
  // The list extended by one mirrored point at each end.
  std::vector<Point> ext(n + 2);
  for (size_t i = 0; i < n; ++i) ext[i + 1] = points[i];
  for (int k = 0; k < 2; ++k) {
    // With first points at x = 10 and 14 the mirrored one lies at 6. Its distance to the first
    // point equals the first span's, so it is not 0 when that span has length.
    ext[0][k] = (points[0][k] - points[1][k]) + points[0][k];
    ext[n + 1][k] = (points[n - 1][k] - points[n - 2][k]) + points[n - 1][k];
  }
  std::vector<Point> out;
  out.reserve(16 * (end - first) + 1);
  for (size_t s = first; s < end; ++s) {
    const Point* p = &ext[s];  // P0 .. P3 around the span from points[s] to points[s + 1]
    out.push_back(p[1]);
    float d[3];
    // The square root of the distance is the centripetal knot step: points 16 apart are 4 apart in
    // t.
    for (int k = 0; k < 3; ++k) d[k] = std::sqrt(distance(p[k + 1], p[k]));
    const float t[4] = {0.0f, d[0], d[0] + d[1], d[0] + d[1] + d[2]};
    for (int j = 1; j < 16; ++j) {
      // tt stays inside the middle knot interval, from t[1] to t[2]. j = 0 is P1, already pushed,
      // and j = 16 would be the next span's start.
      const float tt = static_cast<float>(j) * 0.0625f * d[1] + d[0];
      Point a[3], b[2], r;
      for (int k = 0; k < 3; ++k) {
        // Three rounds of linear interpolation narrow four points to three, two and one. Here f
        // exceeds 1 for k = 0 and is negative for k = 2, so the outer lines are extrapolated into
        // the middle span.
        const float f = (tt - t[k]) / d[k];
        for (int c = 0; c < 2; ++c) a[k][c] = p[k][c] + f * (p[k + 1][c] - p[k][c]);
      }
      const float f0 = tt / (d[0] + d[1]), f1 = (tt - d[0]) / (d[1] + d[2]), f2 = (tt - d[0]) / d[1];
      for (int c = 0; c < 2; ++c) {
        b[0][c] = a[0][c] + f0 * (a[1][c] - a[0][c]);
        b[1][c] = a[1][c] + f1 * (a[2][c] - a[1][c]);
      }
      for (int c = 0; c < 2; ++c) r[c] = b[0][c] + f2 * (b[1][c] - b[0][c]);
      out.push_back(r);
    }
  }
  // Spans push only their own start, so the last point is added here; when first equals end it is
  // the whole result.
  out.push_back(points[end]);
  return out;
}

// For (0,0) to (2.5,0) the samples lie at x = 0, 1, 2 and 2.5, and the last has weight 0.5.
std::vector<SplineSample> equally_spaced_points(const std::vector<Point>& points) {
  TROVEX_CHECK(!points.empty(), "a curve needs at least one point");
  std::vector<SplineSample> out;
  out.push_back({points[0][0], points[0][1], 1.0f});
  Point current = points[0];
  float accumulated = 0.0f;
  size_t next = 0;
  while (true) {
    const Point& target = points[next];
    const float e = distance(target, current);
    // accumulated stays below 1, so reaching 1 here means e is above 0 and the division is sound.
    // next does not advance, so one long step can give several samples.
    if (accumulated + e >= 1.0f) {
      const float f = (1.0f - accumulated) / e;
      current = {current[0] + f * (target[0] - current[0]), current[1] + f * (target[1] - current[1])};
      out.push_back({current[0], current[1], 1.0f});
      accumulated = 0.0f;
    } else {
      accumulated += e;
      current = target;
      if (++next == points.size()) {
        // When the length is a whole number, this sample repeats the previous position with weight
        // 0. The arc length formula in sample_spline_points counts on it being there.
        out.push_back({current[0], current[1], accumulated});
        break;
      }
    }
  }
  return out;
}

SampledSpline sample_spline_points(const std::vector<SplinePoint>& control_points) {
  TROVEX_CHECK(!control_points.empty(), "a spline has at least one control point");
  std::vector<Point> points;
  points.reserve(control_points.size());
  for (const SplinePoint& p : control_points) {
    const Point q = {static_cast<float>(p.x), static_cast<float>(p.y)};
    // Comparison happens after conversion to float, so integers that round to the same float also
    // count as equal. Only neighbours are compared; a curve may return to an earlier point.
    if (points.empty() || points.back() != q) points.push_back(q);
  }
  SampledSpline s;
  s.samples = equally_spaced_points(catmull_rom_upsample(points, 0, points.size() - 1));
  // The first sample has no length before it and the last counts by its weight: four samples
  // ending in 0.5 give 4 - 2 + 0.5 = 2.5. A single point gives two samples and length 0.
  s.arc_length = static_cast<float>(s.samples.size()) - 2.0f + s.samples.back().weight;
  return s;
}

namespace {

// Where a Gaussian of width sigma and peak m falls to 1e-5.
float segment_radius(float sigma, float m) {
  // Solves m * exp(-r * r / (2 * sigma * sigma)) = 1e-5 for r; sigma = 1 and m = 1 give about 4.8.
  // Callers hold m at 0.01 or more, which keeps the root's argument positive.
  return std::sqrt(sigma * -2.0f * sigma * (fast_log2(m) * -0.6931472f - 11.512926f));
}

}  // namespace

double spline_covered_area(const KernelTable& kernels, const QuantizedSpline& spline) {
  TROVEX_CHECK(spline.control_points.size() > 1, "a curve has two or more control points");
  const DequantizedSpline coefficients = dequantize_spline(spline);
  const SampledSpline sampled = sample_spline_points(spline.control_points);
  // Written as a negated comparison so that a NaN length also ends here.
  if (!(sampled.arc_length > 0.0f)) return 0.0;
  double area = 0.0;
  for (size_t i = 0; i < sampled.samples.size(); ++i) {
    // Maps the sample index to 0 .. 31 along the series. At length 2.5 index 1 gives 12.4, while
    // index 3 would give 37.2 and is held at 31.
    const float t = std::min(static_cast<float>(i) / sampled.arc_length, 1.0f) * 31.0f;
    const std::array<float, 4> v = kernels.continuous_idct32(coefficients, t);
    const float sigma = v[3];
    if (!std::isfinite(sigma) || sigma == 0.0f || !std::isfinite(1.0f / sigma)) continue;
    const float w = sampled.samples[i].weight;
    const float m = std::max({0.01f, std::fabs(v[0] * w), std::fabs(v[1] * w), std::fabs(v[2] * w)});
    const double side = 2.0 * static_cast<double>(segment_radius(sigma, m)) + 1.0;
    area += side * side;
  }
  return area;
}

RenderedSpline render_spline(const KernelTable& kernels, const QuantizedSpline& spline, uint64_t width,
                             uint64_t height) {
  TROVEX_CHECK(!spline.control_points.empty(), "a spline has at least one control point");
  if (spline.control_points.size() == 1) {
    // The key takes sigma, Y, X, B, whereas color_dct is stored X, Y, B, hence the indices 1, 0,
    // 2.
    const DotKey key{spline.sigma_dct[0], spline.color_dct[1][0], spline.color_dct[0][0], spline.color_dct[2][0]};
    return render_dot_segments(kernels, spline.control_points, std::make_shared<const DotTemplate>(render_dot(key)),
                               width, height, kDotSamples);
  }
  RenderedSpline r;
  r.row_kernel = kernels.draw_spline_segment_row;
  r.width = width;
  const DequantizedSpline coefficients = dequantize_spline(spline);
  const SampledSpline sampled = sample_spline_points(spline.control_points);
  if (!(sampled.arc_length > 0.0f) || sampled.samples.empty()) return r;
  r.segments.reserve(sampled.samples.size());
  for (size_t i = 0; i < sampled.samples.size(); ++i) {
    const SplineSample& sample = sampled.samples[i];
    const float t = std::min(static_cast<float>(i) / sampled.arc_length, 1.0f) * 31.0f;
    const std::array<float, 4> v = kernels.continuous_idct32(coefficients, t);
    const float sigma = v[3];
    const float inv_sigma = 1.0f / sigma;
    if (!std::isfinite(sigma) || sigma == 0.0f || !std::isfinite(inv_sigma)) continue;
    const float w = sample.weight;
    const float m = std::max({0.01f, std::fabs(v[0] * w), std::fabs(v[1] * w), std::fabs(v[2] * w)});
    const float radius = segment_radius(sigma, m);
    auto bound = [](int64_t v, uint64_t hi) {
      return static_cast<uint64_t>(std::clamp<int64_t>(v, 0, static_cast<int64_t>(hi)));
    };
    SplineSegment s;
    s.x0 = bound(round_to_i32(sample.x - radius), width);
    // x1 and y1 are exclusive, and the 1 is added in 64 bits so that a rounded INT32_MAX cannot
    // overflow. With x = 2, radius 4.8 and width 100 the range is 0 to 8.
    s.x1 = bound(static_cast<int64_t>(round_to_i32(sample.x + radius)) + 1, width);
    s.y0 = bound(round_to_i32(sample.y - radius), height);
    s.y1 = bound(static_cast<int64_t>(round_to_i32(sample.y + radius)) + 1, height);
    // A segment wholly outside the image is dropped before it can widen the bounding box.
    if (s.x0 >= s.x1 || s.y0 >= s.y1) continue;
    s.center_x = sample.x;
    s.center_y = sample.y;
    s.color = {v[0], v[1], v[2]};
    s.inv_sigma = inv_sigma;
    // The sample's weight enters the intensity only here; color stays unweighted.
    s.sigma_over_4_times_intensity = sigma * 0.25f * w;
    if (!r.bounding_box.has_value()) {
      // The box is inclusive, hence the - 1; x0 < x1 and y0 < y1 keep it from wrapping below 0.
      r.bounding_box = PixelBox{s.x0, s.y0, s.x1 - 1, s.y1 - 1};
    } else {
      PixelBox& b = *r.bounding_box;
      b.x_min = std::min(b.x_min, s.x0);
      b.y_min = std::min(b.y_min, s.y0);
      b.x_max = std::max(b.x_max, s.x1 - 1);
      b.y_max = std::max(b.y_max, s.y1 - 1);
    }
    r.segments.push_back(s);
  }
  return r;
}

}  // namespace trovex
