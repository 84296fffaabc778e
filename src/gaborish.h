// The encoder's side of the decoder's 3x3 smoothing restoration filter.
//
// Before the forward transforms the frame's planes are sharpened with a 5x5
// kernel that approximately undoes the decoder's smoothing, so the smoothed
// decoded frame comes back close to the source. The decoder-exact smoothing
// itself (for judging a reconstruction as the decoder shows it) lives with
// the edge-preserving filter's model (epf_filter.h).
#pragma once

#include <cstdint>

#include "image.h"

namespace trovex {

// The 5x5 sharpening weights by tap offset: centre, axial at distance 1,
// diagonal, axial at distance 2, knight (1, 2), corner (2, 2). The 25 taps
// sum to 1 within f32 rounding.
struct GaborishSharpenWeights {
  float centre, axial1, diagonal, axial2, knight, corner;
};
inline constexpr GaborishSharpenWeights GABORISH_SHARPEN_WEIGHTS{1.7822163f,   -0.16768765f, -0.07245838f,
                                                                 0.024210649f, 0.011496444f, -0.002611617f};

// Sharpens planes 0, 1 and 2 in place when bit 0 of `flags` is set (borders
// mirrored); leaves the image untouched otherwise. All planes must have
// plane 0's size.
void apply_gaborish(Image3& image, uint8_t flags);

}  // namespace trovex
