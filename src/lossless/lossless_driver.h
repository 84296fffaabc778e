// The lossless codestream driver: integer planes in, a complete file out.
#pragma once

#include <cstdint>
#include <optional>

#include "codestream.h"
#include "encoder_options.h"
#include "image.h"

namespace trovex {

// Writes a complete lossless file: signature, SizeHeader, image metadata,
// one modular frame and, when the settings or the bit depth ask for one, the
// box container. Grey images come as plane 0 only (planes 1 and 2 empty) with
// the settings' grey flag set; colour images as three planes in YCoCg-R form
// (Y, Co, Cg), which the frame signals as its colour transform. `bit_depth`
// is that of the input samples (8, 10, 12 or 16). The alpha plane, when
// given, holds exactly one sample per pixel.
EncodeResult encode_lossless_codestream(Image3 planes, std::optional<AlphaPlane> alpha,
                                        uint32_t bit_depth, const CodestreamSettings& settings);

// Tests only: the same with every channel of the frame coded with one forced
// predictor (0 .. 13) through the flat frame.
EncodeResult encode_lossless_codestream_with_predictor(Image3 planes, std::optional<AlphaPlane> alpha,
                                                       uint32_t bit_depth, const CodestreamSettings& settings,
                                                       uint32_t forced_predictor);

// The bit depth of a frame: the larger of the colour depth and the alpha's
// (8 for 8-bit alpha, the stored depth of 16-bit alpha, 32 for 32-bit alpha).
uint32_t lossless_frame_bit_depth(uint32_t colour_bit_depth, const AlphaPlane* alpha);

}  // namespace trovex
