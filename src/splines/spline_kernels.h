// The records the spline kernels work on and the kernels' two forms: the
// evaluation of the four cosine series of a spline at one position, one row
// of a Gaussian segment drawn into three planes, and the smallest squared
// distance from a point to a run of line segments.
//
// The ridge response of line detection shares the header.
//
// The baseline bodies live in src/sse/splines.cpp and the AVX2 bodies in
// src/avx/splines.cpp. Both compute the same formulas in the same order and
// without fused multiply-adds, so that the two forms agree to the bit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace trovex {

// The 32 cosine coefficients of a spline after dequantisation: entry i holds
// X, Y, B and sigma of coefficient i, so that one four-lane evaluation gives
// colour and width at a position at once.
struct DequantizedSpline {
  std::array<std::array<float, 4>, 32> c{};
};

// One Gaussian blob of a drawn curve, with its clipped pixel box.
struct SplineSegment {
  uint64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;  // x1 and y1 one past the end
  float center_x = 0.0f;
  float center_y = 0.0f;
  std::array<float, 3> color{};  // X, Y, B
  float inv_sigma = 0.0f;
  float sigma_over_4_times_intensity = 0.0f;
};

// Four line segments, one per lane: start (ax, ay), direction (dx, dy) and
// squared length. Lanes past the last segment of a polyline are zero.
struct SegmentQuad {
  std::array<float, 4> ax{}, ay{}, dx{}, dy{}, len_sq{};
};

// X, Y, B and sigma of the series at position t (0 .. 31).
using ContinuousIdct32Kernel = std::array<float, 4> (*)(const DequantizedSpline& coefficients, float t);
std::array<float, 4> continuous_idct32_baseline(const DequantizedSpline& coefficients, float t);
std::array<float, 4> continuous_idct32_avx2(const DequantizedSpline& coefficients, float t);

// Adds the segment's profile to n pixels of one row: the three row pointers
// start at column x_start, dy is the row's distance from the segment centre
// and scale multiplies the whole contribution.
using DrawSegmentRowKernel = void (*)(const SplineSegment& segment, uint64_t x_start, float* row_x, float* row_y,
                                      float* row_b, size_t n, float dy, float scale);
void draw_spline_segment_row_baseline(const SplineSegment& segment, uint64_t x_start, float* row_x, float* row_y,
                                      float* row_b, size_t n, float dy, float scale);
void draw_spline_segment_row_avx2(const SplineSegment& segment, uint64_t x_start, float* row_x, float* row_y,
                                  float* row_b, size_t n, float dy, float scale);

// The smallest squared distance from (px, py) to the segments of `count`
// records (+infinity for none); NaN distances never win.
using MinSegmentDistanceKernel = float (*)(const SegmentQuad* records, size_t count, float px, float py);
float min_segment_distance_sq_baseline(const SegmentQuad* records, size_t count, float px, float py);
float min_segment_distance_sq_avx2(const SegmentQuad* records, size_t count, float px, float py);

// The per-pixel update of the line response at one scale: from the five
// smoothed derivative rows (Lxx, Lyy, Lxy, Lx, Ly) it raises `strength` where
// the scale-normalised response beats it and the pixel is not an edge, and
// then rewrites the normal, scale, polarity (+1 bright, -1 dark) and the
// sub-pixel offset of the line centre.
struct RidgeRows {
  const float* lxx;
  const float* lyy;
  const float* lxy;
  const float* lx;
  const float* ly;
  float* strength;
  float* normal_x;
  float* normal_y;
  float* scale;
  int8_t* polarity;
  float* offset;
};
using RidgeResponseKernel = void (*)(const RidgeRows& rows, size_t n, float sigma);
void ridge_response_update_baseline(const RidgeRows& rows, size_t n, float sigma);
void ridge_response_update_avx2(const RidgeRows& rows, size_t n, float sigma);

// The trigonometric functions of detection (orientation of a point cloud,
// unit vector of an angle, the cosines of the colour fit), each in double
// precision rounded to float once: cos x, (sin x, cos x), atan2(y, x).
struct TrigKernels {
  float (*cos)(float x);
  std::array<float, 2> (*sincos)(float x);
  float (*atan2)(float y, float x);
};
TrigKernels trig_kernels_baseline();
TrigKernels trig_kernels_avx2();

// ---------------------------------------------------------------------------
// The scalar formulas the kernels are built from, shared with the code that
// needs one value at a time.

// The error function as 1 - 1/P(|z|)^4, negated for z <= 0, with the
// polynomial evaluated by Horner's rule. Computed as K = 1/P^2, 1 - K^2.
inline float spline_erf(float z) {
  const float u = z < 0.0f ? -z : z;
  const float p = (((0.07773944f * u + 0.00020526002f) * u + 0.23212022f) * u + 0.2778208f) * u + 1.0f;
  const float k = 1.0f / (p * p);
  const float v = 1.0f - k * k;
  return z <= 0.0f ? -v : v;
}

// The cosine approximation of the series for an angle a >= 0.
inline float spline_cos(float a) {
  a = a - static_cast<float>(static_cast<int64_t>(a * 0.15915494f)) * 6.2831855f;
  const float mirrored = 6.2831855f - a;
  a = a < mirrored ? a : mirrored;
  bool negate = false;
  if (a >= 1.5707964f) {
    a = 3.1415927f - a;
    negate = true;
  }
  const float quarter = a * 0.25f;
  const float y = quarter * quarter;
  const float q = 1.6817927f - 0.8408737f * y + 0.06960438f * (y * y);
  const float h = q * q - 1.4142135f;
  const float c = h * h - 1.0f;
  return negate ? -c : c;
}

}  // namespace trovex
