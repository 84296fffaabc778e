// Spline records the spline tests build by hand.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "splines/splines.h"

namespace test_tools {

// A curve through `points` with constant colour codes (x, y, b) and width
// code `sigma`.
inline trovex::QuantizedSpline spline_curve(std::vector<trovex::SplinePoint> points, int32_t x, int32_t y, int32_t b,
                                            int32_t sigma) {
  trovex::QuantizedSpline s;
  s.control_points = std::move(points);
  s.color_dct[0][0] = x;
  s.color_dct[1][0] = y;
  s.color_dct[2][0] = b;
  s.sigma_dct[0] = sigma;
  return s;
}

// A one-point record (a dot) at (x, y): width code `sigma`, Y code
// `exponent`, X and B codes.
inline trovex::QuantizedSpline spline_dot(int32_t x, int32_t y, int32_t sigma, int32_t exponent, int32_t x_code = 0,
                                          int32_t b_code = 0) {
  trovex::QuantizedSpline d;
  d.control_points = {{x, y}};
  d.sigma_dct[0] = sigma;
  d.color_dct[1][0] = exponent;
  d.color_dct[0][0] = x_code;
  d.color_dct[2][0] = b_code;
  return d;
}

}  // namespace test_tools
