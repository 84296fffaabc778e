// Colour under fully transparent pixels: those samples are never seen, so the
// lossy frame replaces them with a weighted average of their neighbours
// instead of paying for edges between visible content and hidden values.
#pragma once

#include "image.h"

namespace trovex {

// Refills, plane by plane and in place, every sample whose alpha is 0 (8-bit
// and 16-bit samples) or +-0.0 (32-bit samples read as floats). The mask is
// read as rows as wide as plane 0; each plane is refilled over the rows it
// shares with the mask. Rows are scanned from the top and each row from the
// left; a masked sample takes (S / N) of the neighbours below, reading the
// left and upper neighbours as already refilled:
//   left 2 (opaque) or 1 (masked), above-right 3 or 1, and right, below-right,
//   above, below 2 when opaque (masked: not counted).
// A sample without counted neighbours becomes 0. An image whose alpha has no
// zero, or a plane of width 0, is left unchanged.
void fill_masked_pixels(Image3& image, const AlphaPlane& alpha);

}  // namespace trovex
