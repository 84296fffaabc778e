// The lossy frame driver's own steps on the planes it is handed.
#pragma once

#include "image.h"

namespace trovex {

// Refills, plane by plane and in place, the samples whose alpha is zero (for
// float alpha +0 or -0) with a weighted mean of their neighbours: opaque
// neighbours left, right, above, below and below-right weigh 2, above-right
// 3; the already refilled left and above-right neighbours weigh 1. Rows past
// the shorter of the plane and the alpha plane (both width W) are left alone.
// Nothing changes when no alpha sample is zero.
void fill_masked_pixels(Image3& image, const AlphaPlane& alpha);

}  // namespace trovex
