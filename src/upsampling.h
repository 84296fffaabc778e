// Custom upsampling weights for images stored at 1/k of their size.
#pragma once

#include <cstdint>
#include <vector>

namespace trovex {

// The custom weights that make the decoder's upsampling repeat each stored
// sample over its k x k block: the upper triangle, row by row, of the
// symmetric (5k/2)-square weight matrix with 1 at the centre tap of every
// pair of output phases and 0 elsewhere. k = 2 gives 15 values, 4 gives 55,
// and any other factor the 210 values of 8.
std::vector<float> nearest_upsampling_weights(uint32_t factor);

}  // namespace trovex
