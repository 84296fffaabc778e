// Two looks at a transform's source pixels before it is quantised: whether
// they hold few colours (flat graphics, text), and the luma of pure white
// and pure black against which its saturated pixels are told.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace trovex {

struct XybPlanes;

// A pixel's colour for the count: each channel to 1/1024 in 21 bits (the
// integer part of value x 1024 + 0.5; not-a-number gives 0, values from
// 9.2233715e18 on all ones), X in the top bits, then Y, then B.
uint64_t colour_key(float x, float y, float b);

// True when the pixels of the width x height rectangle at (x0, y0) that lie
// inside the picture hold at most 24 colours per 8x8 block the rectangle
// covers. `keys` is the caller's buffer.
bool transform_has_few_colours(const XybPlanes& xyb, uint64_t x0, uint64_t y0, uint64_t width, uint64_t height,
                               std::vector<uint64_t>& keys);

// The luma (Y) of linear white (1, 1, 1) and of black under the forward
// opsin matrix `forward` (rows L, M, S) and the opsin bias, with the
// exact-division cube root.
struct SaturatedLuma {
  float white = 0.0f, black = 0.0f;
};
SaturatedLuma saturated_luma(const std::array<float, 9>& forward);

}  // namespace trovex
