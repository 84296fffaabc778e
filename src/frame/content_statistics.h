// How much sharp colour detail a lossy frame holds, condensed into two
// levels that tune the lossy settings.
#pragma once

#include <cstdint>
#include <utility>

#include "image.h"

namespace trovex {

// (X-edge level, blue-edge level), each 0..3, of the XYB image (planes X, Y,
// B): counts of pixels whose X gradient reaches 0.015, 0.022, 0.026, whose
// B - Y gradient exceeds 0.28, 0.33, 0.38, and whose blue-edge measure
// (B - 1.2 Y)(|B - B_up| + |B - B_left|) reaches 0.13; a level counts the
// thresholds met by at least 4 pixels (the blue level one less without any
// blue edge). Pixels of the first row and column are not centres.
std::pair<uint32_t, uint32_t> content_statistics(const Image3& image);

}  // namespace trovex
