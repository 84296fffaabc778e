// Baseline bodies of the spline kernels: plain scalar code in the order the
// AVX2 bodies use, so that both forms give the same bits.
#include <cmath>
#include <limits>

#include "splines/spline_kernels.h"

namespace trovex {

namespace {

// Angle step of coefficient i: i x pi / 32, rounded to float once.
struct CosineSteps {
  std::array<float, 32> step{};
  CosineSteps() {
    for (int i = 0; i < 32; ++i) step[i] = static_cast<float>(i) * 0.09817477f;
  }
};

const CosineSteps& cosine_steps() {
  // Built on the first call and only read afterwards; the language makes this initialisation
  // thread-safe.
  static const CosineSteps steps;
  return steps;
}

}  // namespace

// Evaluates the 32-term cosine series at a real position t for four channels at once. Each cosine
// is computed once and shared by the channels; terms are added from i = 0 upwards, and another
// order could change the last bits.
std::array<float, 4> continuous_idct32_baseline(const DequantizedSpline& coefficients, float t) {
  const std::array<float, 32>& step = cosine_steps().step;
  const float tt = t + 0.5f;
  std::array<float, 4> out{};
  for (int i = 0; i < 32; ++i) {
    const float c = spline_cos(step[i] * tt);
    for (int k = 0; k < 4; ++k) out[k] += coefficients.c[i][k] * c;
  }
  return out;
}

// Adds to the three rows and does not overwrite them, so overlapping segments accumulate.
void draw_spline_segment_row_baseline(const SplineSegment& segment, uint64_t x_start, float* row_x, float* row_y,
                                      float* row_b, size_t n, float dy, float scale) {
  const float dy2 = dy * dy;
  for (size_t k = 0; k < n; ++k) {
    // The column is formed in 64-bit integers and converted once, so no error builds up along the
    // row.
    const float dx = static_cast<float>(x_start + k) - segment.center_x;
    const float d = 0.5f * std::sqrt(dx * dx + dy2);
    const float v = spline_erf((d + 0.35355338f) * segment.inv_sigma) - spline_erf((d - 0.35355338f) * segment.inv_sigma);
    const float p = scale * (v * v);
    row_x[k] += segment.color[0] * p;
    row_y[k] += segment.color[1] * p;
    row_b[k] += segment.color[2] * p;
  }
}

float min_segment_distance_sq_baseline(const SegmentQuad* records, size_t count, float px, float py) {
  // This is also the result when count is 0.
  float best = std::numeric_limits<float>::infinity();
  for (size_t r = 0; r < count; ++r) {
    const SegmentQuad& q = records[r];
    // All four entries of a record are read, so unused ones must hold values that cannot win the
    // minimum.
    for (int l = 0; l < 4; ++l) {
      float t = 0.0f;
      // A segment of almost no length is treated as its start point, which avoids dividing by
      // about zero.
      if (q.len_sq[l] > 1e-12f) {
        t = ((px - q.ax[l]) * q.dx[l] + (py - q.ay[l]) * q.dy[l]) / q.len_sq[l];
        // Clamping keeps the nearest point on the segment. From (0,0) with direction (10,0), the
        // point (12,3) gives t = 1.2, clamped to 1, and a squared distance of 4 + 9 = 13.
        t = t > 0.0f ? t : 0.0f;
        t = t < 1.0f ? t : 1.0f;
      }
      const float ex = px - (q.ax[l] + q.dx[l] * t);
      const float ey = py - (q.ay[l] + q.dy[l] * t);
      const float d = ex * ex + ey * ey;
      if (d < best) best = d;
    }
  }
  return best;
}

void ridge_response_update_baseline(const RidgeRows& r, size_t n, float sigma) {
  const float s2 = sigma * sigma;
  for (size_t i = 0; i < n; ++i) {
    const float lxx = r.lxx[i], lyy = r.lyy[i], lxy = r.lxy[i];
    // m + t and m - t are the eigenvalues of the symmetric matrix (lxx, lxy; lxy, lyy); a is the
    // one of larger magnitude. For lxx = -4 and the others 0, they are 0 and -4, so a = -4 and b =
    // 0.
    const float m = (lxx + lyy) * 0.5f;
    const float d = (lxx - lyy) * 0.5f;
    const float t = std::sqrt(d * d + lxy * lxy);
    const float plus = m + t, minus = m - t;
    const bool plus_dominant = std::fabs(plus) > std::fabs(minus);
    const float a = plus_dominant ? plus : minus;
    const float b = plus_dominant ? minus : plus;
    const float excess = std::fabs(a) - 1.5f * std::fabs(b);
    const float response = s2 * (excess > 0.0f ? excess : 0.0f);
    // Calls with different sigma keep the strongest response per sample; a tie keeps the earlier
    // one.
    if (r.strength[i] >= response) continue;
    const float lx = r.lx[i], ly = r.ly[i];
    if (std::sqrt(lx * lx + ly * ly) * sigma > s2 * std::fabs(a)) continue;
    // (lxy, a - lxx) is an eigenvector for a. When it vanishes, the x axis already is one.
    const float ey = a - lxx;
    const float c = std::sqrt(lxy * lxy + ey * ey);
    float nx = 1.0f, ny = 0.0f;
    if (!(c < 1e-12f)) {
      nx = lxy / c;
      ny = ey / c;
    }
    float off = 0.0f;
    if (!(std::fabs(a) < 1e-12f)) {
      // A Newton step along the normal to where the first derivative is zero, limited to 0.75
      // either way.
      off = -(lx * nx + ly * ny) / a;
      off = off > -0.75f ? off : -0.75f;
      off = off < 0.75f ? off : 0.75f;
    }
    r.strength[i] = response;
    r.normal_x[i] = nx;
    r.normal_y[i] = ny;
    r.scale[i] = sigma;
    r.polarity[i] = a > 0.0f ? -1 : 1;
    r.offset[i] = off;
  }
}

}  // namespace trovex
