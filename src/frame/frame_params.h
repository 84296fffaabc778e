// The per-frame coding parameters of a lossy frame, all derived from one
// number, the target distance: the quantiser's global scale and LF quantiser,
// the relative LF dequantisation multipliers, the X quantisation-matrix scale
// of the frame header and the edge-preserving filter's settings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "encoder_options.h"

namespace trovex {

struct Image3;

struct FrameParams {
  std::optional<float> epf_pass0_sigma_scale;  // custom sigma of the first EPF pass
  std::optional<float> epf_quant_mul;          // custom EPF quantiser multiplier
  float distance = 0.0f;
  int32_t global_scale = 0;  // 1 .. 32768
  int32_t quant_lf = 0;      // 1 .. 65536
  float scale = 0.0f;        // global_scale / 65536
  float lf_scale = 0.0f;     // quant_lf x scale: the LF quantisation step
  uint32_t x_qm_scale = 0;
  uint32_t epf_iters = 0;  // 0 .. 3
  float lf_mult_x = 0.0f;  // relative to the default LF dequantisation (1.0)
  float lf_mult_y = 0.0f;
  float lf_mult_b = 0.0f;
  bool gaborish = false;
};

// The parameters of a frame at distance `d`, which must be positive and
// finite (an InternalError otherwise; the entry points refuse such values
// before any frame is built). Every step is in single precision.
FrameParams frame_params_from_distance(float d);

// The two quantisation-matrix scale levels a frame's colour detail sets
// (each 2 .. 7; a level l scales the channel's AC quantiser by 1.25^(l - 2)):
// the floor of the X level and the B level.
struct FrameQmLevels {
  uint32_t min_x_qm_scale = 2;
  uint32_t b_qm_scale = 2;
};


}  // namespace trovex
