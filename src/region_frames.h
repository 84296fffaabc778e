// Region frames of the lossless driver: the rectangles of busy areas on a
// flat background, their background colours, their trimming and ordering,
// the cut-out frames, and the summed-area tables of byte masks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "image.h"

namespace trovex {

// One pixel as a single value: four 16-bit fields, from the top, plane 0 +
// 1024, plane 1 + 1024, plane 2 + 1024 and the alpha sample (0 without
// alpha). Equal keys are equal colours.
inline uint64_t pixel_key(int32_t p0, int32_t p1, int32_t p2, uint32_t alpha) {
  return (uint64_t(uint16_t(p0 + 1024)) << 48) | (uint64_t(uint16_t(p1 + 1024)) << 32) |
         (uint64_t(uint16_t(p2 + 1024)) << 16) | uint64_t(uint16_t(alpha));
}

// The colour of a key: planes 0..2 (field − 1024) and the alpha field.
std::array<int32_t, 4> pixel_key_colour(uint64_t key);

// A rectangle in pixels, ends exclusive.
struct RegionRect {
  uint64_t x0 = 0;
  uint64_t y0 = 0;
  uint64_t x1 = 0;
  uint64_t y1 = 0;
  friend bool operator==(const RegionRect&, const RegionRect&) = default;
};

// One planned region: its background colour (planes 0..2, alpha) and its
// rectangle.
struct RegionPlan {
  std::array<int32_t, 4> background{};
  uint64_t x = 0;
  uint64_t y = 0;
  uint64_t width = 0;
  uint64_t height = 0;
};

// The answer of RegionRectFinder::next: a plan, or found == false when the
// rectangles are exhausted.
struct RegionCrop {
  bool found = false;
  RegionPlan plan;
};

// A region's pixels and its 8-bit alpha (none when the image has no alpha).
struct RegionFrame {
  Image3 pixels;
  std::optional<AlphaPlane> alpha;
};

// Merges every two rectangles whose gap is at most 5 pixels on both axes
// (overlaps included) into their bounding box, until no pair is close, then
// sorts the list by (x0, y0, x1, y1).
void merge_close_rects(std::vector<RegionRect>& rects);

// The most frequent key on the one-pixel ring around `rect` (clipped to the
// image; smaller key on equal counts), or the key at the rectangle's top-left
// pixel when the ring is empty. `keys` holds width x height keys.
uint64_t ring_background_value(std::span<const uint64_t> keys, const RegionRect& rect, uint64_t width,
                               uint64_t height);

// Walks a rectangle list in order: each call trims the next rectangles to the
// part that differs from their ring's background and returns the first whose
// trimmed area is at least 4096 pixels and below the image's.
class RegionRectFinder {
 public:
  RegionRectFinder(std::vector<RegionRect> rects, std::span<const uint64_t> keys, uint64_t width, uint64_t height);
  RegionCrop next();

 private:
  std::vector<RegionRect> rects_;
  size_t at_ = 0;
  std::span<const uint64_t> keys_;
  uint64_t width_;
  uint64_t height_;
};

// Stable sort by width x height, largest first.
void sort_region_plans_by_area(std::vector<RegionPlan>& plans);
// Stable sort by (y, x), smallest first.
void sort_region_plans_by_position(std::vector<RegionPlan>& plans);

// The rectangle's samples of the three planes and of the alpha, which must be
// 8-bit when present.
RegionFrame crop_region_frames(const Image3& image, const AlphaPlane* alpha, uint64_t x, uint64_t y, uint64_t width,
                               uint64_t height);

// Summed-area table of a byte mask: (width + 1) x (height + 1) sums, zero
// first row and column; entry (y, x) sums rows 0..y−1, columns 0..x−1.
struct SummedAreaTable {
  std::vector<int32_t> sums;
  uint64_t width = 0;  // of the mask; the row stride is width + 1

  int32_t at(uint64_t x, uint64_t y) const { return sums[y * (width + 1) + x]; }
  // The mask's sum over columns x0..x1−1 and rows y0..y1−1 (0 when empty).
  int64_t sum(uint64_t x0, uint64_t y0, uint64_t x1, uint64_t y1) const {
    if (x1 <= x0 || y1 <= y0) return 0;
    return int64_t(at(x1, y1)) - at(x0, y1) - at(x1, y0) + at(x0, y0);
  }
};
SummedAreaTable mask_summed_area_table(std::span<const uint8_t> mask, uint64_t width, uint64_t height);

}  // namespace trovex
