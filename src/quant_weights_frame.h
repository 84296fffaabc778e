// The frame's own matrix set: every kind signalled, each channel taking the
// luma band curve of a preset set, scaled and tilted per channel (by how
// much of the image's contrast sits in strongly red or blue pixels when the
// planes are not XYB). Built once per distinct key and kept for the process.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "encoder_options.h"
#include "quant_weights.h"

namespace trovex {

struct Image3;
struct LossySettings;

// A band record from a luma curve of n bands: per channel the first band
// scaled by scale[c] (half_round64), the ratios moved so that the last band
// moves by tilt[c] relative to the first, spread evenly (half_round).
DctBandParams interpolate_dequant_weights(const std::array<float, 3>& tilt, const std::array<float, 3>& scale,
                                          std::span<const float> curve, uint32_t n);

// Row `row` of the planes as RGB triples (r, g, b per pixel): mode 1 reads
// Cb, Y (centred on zero), Cr planes; mode 2 takes the planes as they are.
void plane_colour_row(uint8_t colour_mode, const Image3& planes, size_t row, std::span<float> out);

// The frame's set for the settings' distance, colour mode and speed tier and
// the frame's coded planes.
const QuantMatrixSet* build_frame_quant_params(const LossySettings& settings, const Image3& planes);

// The frame's set through the settings' frame cell: built (or found) on the
// first call after apply_mode_tuning, then the same set.
const QuantMatrixSet* frame_quant_params(LossySettings& settings, const Image3& planes);

// The four switches of a frame's content analysis that pick its matrix set.
struct MatrixSetSwitches {
  bool colour = false;     // first preset switch: colourful content
  bool edges = false;      // second preset switch: steep colour edges
  bool alternate = false;  // the alternate set (strong X detail)
  bool custom = false;     // the custom tables, where the tier and distance have them
  bool cv_judge_primary = false;  // the encode's visible-difference judge leads: its distance bands
};

// The set an XYB frame quantises with and signals at distance d, among the
// sets of the tier and distance (quant_matrix_sets): the alternate set when
// that switch is set, else the custom tables when set and present, else the
// preset of the (colour, edges) pair (every switch clear: the plain encode's
// set).
const QuantMatrixSet& xyb_frame_matrix_set(SpeedTier tier, float d, const MatrixSetSwitches& switches);

}  // namespace trovex
