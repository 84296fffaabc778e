// The mosaic seam cost of a small region of reconstructed 8x8 blocks: along
// every edge shared by two blocks, the part of the coding error's jump across
// the edge that exceeds half the source image's own jump plus a
// distance-dependent masking floor, squared and weighted per channel. An
// independent block-by-block reconstruction that steps at the block edges
// where the source does not is what it catches.
#pragma once

#include <array>
#include <cstddef>

namespace trovex {

struct Image3;

struct MosaicSeamCost {
  float total = 0.0f;  // sum over the channels of weight x (sum of squared excesses)
  float max = 0.0f;    // largest single weighted squared excess
};

// The masking floor at distance d: 0.0015 d up to d = 1.9, rising linearly to
// 0.0045 d at d = 2.0 and beyond.
float seam_masking_floor(float d);

// blocks: `count` pointers to block error records (X, Y, B arrays of 64
// floats, row-major, source minus reconstruction), block (i, j) of the
// blocks_x x blocks_y region at entry j blocks_x + i; the region's top-left
// sample is (x0, y0) of the source image, read with its last column and row
// repeated beyond its edges. weights: the X, Y, B channel weights.
MosaicSeamCost mosaic_seam_cost(const std::array<float, 3>& weights, const Image3& image, size_t x0, size_t y0,
                                size_t blocks_x, size_t blocks_y, float d, const float* const* blocks, size_t count);

}  // namespace trovex
