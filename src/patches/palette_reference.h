// The palette reference frame of lossy tile patches: repeated 16 x 16 tiles
// whose colours fit one shared palette are packed into a reference image
// that is coded exactly, as a reference-only modular frame of integer XYB
// (saved in slot 2 before the colour transform), instead of through a lossy
// frame at a smaller distance.
#pragma once

#include <cstdint>

#include "bit_writer.h"
#include "encoder_options.h"
#include "image.h"

namespace trovex {

struct WorkerScratch;

// The reference image `reference` (X, Y, B floats, 1 to 256 pixels on each
// side: one group) as a complete reference-only frame in slot 2: its integer
// XYB samples at the fine scales (Y x 4096, X x 32768, B x 2048, the third
// channel holding B - Y), with a palette of their colours when there are at
// most 256 (alpha, when the main frame has it, all zero and part of the
// palette), else the three channels and the zero alpha coded plainly.
// Predictors are chosen by cost from tier Medium on, else weighted.
BitWriter encode_palette_reference_frame(const Image3& reference, bool has_alpha, SpeedTier tier,
                                         WorkerScratch& scratch);

}  // namespace trovex
