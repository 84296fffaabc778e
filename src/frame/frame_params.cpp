/*
 * Derives a lossy frame's quantiser, LF multipliers and filter settings from its target distance,
 * in single precision. The order matters: the global scale is rounded to an integer first, and the
 * LF quantiser is then computed against that rounded scale, so it absorbs part of the rounding.
 */
#include "frame/frame_params.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "check.h"
#include "image.h"

namespace trovex {

namespace {

// A float to i32, saturating at the type's ends; NaN gives 0.
int32_t saturate_i32(float v) {
  // Tested first because NaN fails both comparisons below and would reach an undefined cast.
  if (std::isnan(v)) return 0;
  if (v <= static_cast<float>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (v >= static_cast<float>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

}  // namespace

FrameParams frame_params_from_distance(float d) {
  TROVEX_CHECK(std::isfinite(d) && d > 0.0f, "a frame's distance is positive and finite");
  FrameParams p;
  p.distance = d;

  float a;  // LF strength: full up to distance 3, falling linearly to 1 at 5
  if (d <= 3.0f) {
    a = 1.35f;
  } else if (d >= 5.0f) {
    a = 1.0f;
  } else {
    // Meets both neighbours without a jump; distance 4 gives 1.175.
    a = (d - 3.0f) * -0.5f * 0.35000002f + 1.35f;
  }
  const float c = std::clamp((d - 8.0f) / 7.0f, 0.0f, 1.0f);  // high-distance ramp

  if (d >= 2.5f && c < 0.5f) {
    p.epf_pass0_sigma_scale = (c + c) * -2.7f + 3.6f;
    p.epf_iters = 3;
  } else if (c >= 0.5f) {
    p.epf_iters = 3;
  } else {
    p.epf_iters = (d >= 0.7f ? 1u : 0u) + (d >= 1.5f ? 1u : 0u);
  }

  int32_t gs = saturate_i32(std::round(52428.8f / (10.0f * d)));
  // Distance 1 gives 52428.8 / 10, rounded to 5243, hence a scale of about 0.08.
  p.global_scale = gs < 2 ? 1 : std::min(gs, 32768);
  p.scale = static_cast<float>(p.global_scale) * (1.0f / 65536.0f);

  const float e = 2.9f * std::pow(d / 2.9f, 0.57f);
  const float k = std::min(d, std::max(d / 2.0f, e));
  const float g = std::min(1.12f / k, 50.0f) * a * (1.0f - 0.3f * c);

  // At distance 1, g is 1.12 x 1.35 = 1.512; divided by 0.08 and rounded, that gives 19.
  const int32_t qlf = saturate_i32(std::trunc(g / p.scale + 0.5f));
  p.quant_lf = qlf < 2 ? 1 : std::min(qlf, 65536);
  p.lf_scale = static_cast<float>(p.quant_lf) * p.scale;

  const float b = std::max(0.4380256f / g, 1.0f);
  p.lf_mult_x = 2.0f * std::pow(b, -0.25f);
  p.lf_mult_y = 1.0f;
  p.lf_mult_b = std::pow(b, -0.5f);

  p.x_qm_scale = 2u + (d >= 1.25f ? 1u : 0u) + (d < 0.299f ? 1u : 0u) + (d > 9.0f ? 1u : 0u);
  p.gaborish = false;
  return p;
}

}  // namespace trovex
