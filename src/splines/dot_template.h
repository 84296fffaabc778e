// Dots: one-point splines whose four coefficient-0 values are their
// quantised appearance. A dot is drawn once, centred, into a template that
// every placement of the same dot shares. This module also holds the fast
// logarithm, exponential and error function that the spline code shares.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace trovex {

// The appearance of a dot: sigma code, Y exponent, X code, B code (the
// coefficient-0 values of sigma, Y, X and B of its one-point record).
struct DotKey {
  int32_t sigma = 0;
  int32_t y_exponent = 0;
  int32_t x_code = 0;
  int32_t b_code = 0;
  auto operator<=>(const DotKey&) const = default;
};

// One dot drawn once, centred. Sample (i, j) of a plane of side 2q + 1 lies
// at (j - q, i - q) from the dot's centre.
struct DotTemplate {
  std::vector<int32_t> quantized;  // Yq, Xq, Bq - Yq planes of crop_side^2 samples
  std::vector<float> dequantized;  // X, Y, B planes of crop_side^2 samples
  std::vector<float> samples;      // X, Y, B planes of side^2 samples
  DotKey key;
  uint64_t crop_side = 1;
  uint64_t side = 1;
  int32_t crop_radius = 0;
  int32_t grid_radius = 0;
  int32_t radius = 0;
  bool all_zero = true;
};

DotTemplate render_dot(const DotKey& key);

// log2 of a positive float by a short odd series around 1.
float fast_log2(float v);
// 2^z for z in [-126, 127] from a 64-entry table (the platform's exp2 outside).
float fast_exp2(float z);
// The error function approximation of the spline profile.
float erf_approx(float z);

// Round half away from zero, saturating to the int32 range; NaN gives 0.
int32_t round_to_i32(float v);

}  // namespace trovex
