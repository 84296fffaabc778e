/*
 * Draws a dot from its four-number key. dot_shape derives amplitudes, a width and a cut-off
 * distance, dot_profile gives the falloff, and render_dot samples it twice: as floats, and as
 * rounded integers cropped to their non-zero square. The integers are then scaled back to floats,
 * so the template also holds what survives rounding.
 */
#include "splines/dot_template.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

#include "splines/spline_kernels.h"

namespace trovex {

int32_t round_to_i32(float v) {
  if (std::isnan(v)) return 0;
  // The offset is the largest float below 0.5. Adding 0.5 itself to 0.49999997 would round up to
  // 1.0 and give 1 instead of 0, while 0.5 still reaches 1 with this offset.
  const float r = std::trunc(v + std::copysign(0.49999997f, v));
  if (r >= 2147483648.0f) return INT32_MAX;
  if (r <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(r);
}

float fast_log2(float v) {
  // The added constant is the bit distance from 0.70710677 to 1.0, which puts m between about
  // 0.707 and 1.414, where the series is accurate. For v = 8, k is 3, m is 1 and u is 0, so the
  // result is exactly 3.
  const uint32_t bits = std::bit_cast<uint32_t>(v) + 0x4AFB0Du;
  const int32_t k = static_cast<int32_t>(bits >> 23) - 127;
  const float m = std::bit_cast<float>((bits & 0x7FFFFFu) + std::bit_cast<uint32_t>(0.70710677f));
  const float u = (m - 1.0f) / (m + 1.0f);
  const float u2 = u * u;
  return static_cast<float>(k) + 2.88539004f * u + u2 * u * (0.961796701f + u2 * (0.577078044f + u2 * 0.412198573f));
}

namespace {

struct Exp2Table {
  std::array<float, 64> t{};
  Exp2Table() {
    for (int j = 0; j < 64; ++j) t[j] = static_cast<float>(std::exp2(j / 64.0 - 0.5));
  }
};

}  // namespace

float fast_exp2(float z) {
  if (!(z >= -126.0f && z <= 127.0f)) return std::exp2(z);
  static const Exp2Table table;
  // In z + 3 x 2^16 the last unit is 1/64: the sum holds 64 z rounded to
  // the nearest integer (ties to even), divided by 64.
  const float sum = z + 196608.0f;
  const int32_t n = static_cast<int32_t>((sum - 196608.0f) * 64.0f);
  const float f = z - static_cast<float>(n) / 64.0f;
  // Splits n / 64 into q + j / 64 - 0.5, with j from 0 to 63 matching the table's exponents. For z
  // = 1.25, n is 80, q is 1 and j is 48: 2^0.25 times 2. The floor keeps j in range for negative
  // n.
  const int32_t q = static_cast<int32_t>(std::floor((n + 32) / 64.0));
  const int32_t j = n + 32 - 64 * q;
  const float tj = table.t[j];
  const float r = tj + tj * f * (0.693147182f + 0.240226507f * f);
  return std::ldexp(r, q);
}

float erf_approx(float z) { return spline_erf(z); }

namespace {

// The derived values of a key.
struct DotShape {
  float a = 0, ax = 0, ab = 0, sigma = 0, reach = 0;
};

DotShape dot_shape(const DotKey& key) {
  DotShape s;
  const float sign = key.sigma > 0 ? 1.0f : (key.sigma < 0 ? -1.0f : 0.0f);
  // The sign of the sigma code becomes the sign of the amplitude, and a zero code gives an empty
  // dot. Two steps of the exponent double it: code 10 gives 32 * 0.002 = 0.064.
  s.a = sign * fast_exp2(static_cast<float>(key.y_exponent) * 0.5f) * 0.002f;
  s.ax = (static_cast<float>(key.x_code) * s.a) * 0.02f;
  s.ab = (static_cast<float>(key.b_code) * 0.25f + 1.0f) * s.a;
  s.sigma = static_cast<float>(std::abs(static_cast<int64_t>(key.sigma))) * 0.2222f;
  float m = std::fabs(s.ab);
  m = std::max(m, std::fabs(s.a));
  m = std::max(m, std::fabs(s.ax));
  m = std::max(m, 0.01f);
  // Solves m * exp(-r^2 / (2 sigma^2)) = 0.00001 for r, since -11.5129261 is ln(0.00001). The
  // floor of 0.01 on m keeps the root real; with m = 0.01 the reach is about 3.72 sigma.
  s.reach = std::sqrt((fast_log2(m) * -0.693147182f - 11.5129261f) * (-2.0f * s.sigma * s.sigma));
  return s;
}

// The profile of a unit dot at distance (dx, dy).
float dot_profile(float sigma, float inv_sigma, float dx, float dy) {
  if (sigma == 0.0f) return 0.0f;
  const float r = std::sqrt(dx * dx + dy * dy);
  const float v = erf_approx((r * 0.5f + 0.35355338f) * inv_sigma) - erf_approx((r * 0.5f - 0.35355338f) * inv_sigma);
  return sigma * 0.25f * (v * v);
}

}  // namespace

DotTemplate render_dot(const DotKey& key) {
  const DotShape s = dot_shape(key);
  const float inv_sigma = s.sigma != 0.0f ? 1.0f / s.sigma : 0.0f;
  DotTemplate t;
  t.key = key;

  // Float image.
  t.radius = std::max(round_to_i32(s.reach), 0);
  const int64_t n = 2 * static_cast<int64_t>(t.radius) + 1;
  t.side = static_cast<uint64_t>(n);
  t.samples.assign(3 * n * n, 0.0f);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < n; ++j) {
      const float w = dot_profile(s.sigma, inv_sigma, static_cast<float>(j - t.radius), static_cast<float>(i - t.radius));
      t.samples[i * n + j] = s.ax * w;
      t.samples[n * n + i * n + j] = s.a * w;
      t.samples[2 * n * n + i * n + j] = s.ab * w;
    }
  }

  // Integer grid.
  const float reach_ceil = std::ceil(s.reach);
  // The float image rounds the reach to nearest but the grid rounds it up, so a reach of 3.4 gives
  // radius 3 and grid_radius 4.
  t.grid_radius = std::isnan(reach_ceil) ? 0 : static_cast<int32_t>(std::max(reach_ceil, 0.0f));
  const int64_t g = t.grid_radius, gs = 2 * g + 1;
  std::vector<int32_t> grid(3 * gs * gs, 0);  // Yq, Xq, Bq - Yq
  int32_t crop = 0;
  bool all_zero = true;
  for (int64_t i = 0; i < gs; ++i) {
    for (int64_t j = 0; j < gs; ++j) {
      const float w = dot_profile(s.sigma, inv_sigma, static_cast<float>(j - g), static_cast<float>(i - g));
      const int32_t yq = round_to_i32(512.0f * s.a * w);
      const int32_t xq = round_to_i32(4096.0f * s.ax * w);
      // Subtracting the already rounded yq lets the decoding loop below recover the rounded B
      // exactly by adding it back.
      const int32_t bq = round_to_i32(256.0f * s.ab * w) - yq;
      grid[i * gs + j] = yq;
      grid[gs * gs + i * gs + j] = xq;
      grid[2 * gs * gs + i * gs + j] = bq;
      if (yq != 0 || xq != 0 || bq != 0) {
        all_zero = false;
        // Uses the larger of the two axis distances, so the crop stays square and centred: a
        // sample at offset (2, -3) needs radius 3. An all-zero dot keeps a 1 by 1 crop.
        crop = std::max<int32_t>(crop, static_cast<int32_t>(std::max(std::llabs(i - g), std::llabs(j - g))));
      }
    }
  }
  t.all_zero = all_zero;
  t.crop_radius = crop;
  const int64_t cs = 2 * static_cast<int64_t>(crop) + 1;
  t.crop_side = static_cast<uint64_t>(cs);
  t.quantized.assign(3 * cs * cs, 0);
  t.dequantized.assign(3 * cs * cs, 0.0f);
  for (int p = 0; p < 3; ++p) {
    for (int64_t i = 0; i < cs; ++i) {
      for (int64_t j = 0; j < cs; ++j) {
        t.quantized[p * cs * cs + i * cs + j] = grid[p * gs * gs + (i + g - crop) * gs + (j + g - crop)];
      }
    }
  }
  for (int64_t k = 0; k < cs * cs; ++k) {
    const int32_t yq = t.quantized[k], xq = t.quantized[cs * cs + k], bq = t.quantized[2 * cs * cs + k];
    t.dequantized[k] = static_cast<float>(xq) / 4096.0f;
    t.dequantized[cs * cs + k] = static_cast<float>(yq) / 512.0f;
    t.dequantized[2 * cs * cs + k] = static_cast<float>(bq + yq) / 256.0f;
  }
  return t;
}

}  // namespace trovex
