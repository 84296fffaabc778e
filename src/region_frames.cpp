/*
 * Trims candidate rectangles to the part that differs from their surroundings and cuts regions out
 * of an image as separate frames. Pixels are compared as packed 64-bit keys, and the background of
 * a rectangle is the commonest key in the one-pixel ring around it. The finder walks its
 * rectangles once, yielding a crop plan per call until none is left. Rectangles are half-open
 * throughout, so x1 and y1 lie just outside. Further helpers merge nearby rectangles, order the
 * plans and build a summed-area table of a mask.
 */
#include "region_frames.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "check.h"

namespace trovex {

// The upper three 16-bit fields are stored with 1024 added, which leaves room for negative
// samples: a field of 1279 reads as 255, and 1000 as -24. The lowest field has no offset.
std::array<int32_t, 4> pixel_key_colour(uint64_t key) {
  return {int32_t((key >> 48) & 0xFFFF) - 1024, int32_t((key >> 32) & 0xFFFF) - 1024,
          int32_t((key >> 16) & 0xFFFF) - 1024, int32_t(key & 0xFFFF)};
}

void merge_close_rects(std::vector<RegionRect>& rects) {
  const auto close = [](const RegionRect& a, const RegionRect& b) {
    // Rectangles are close when the gap is under 6 pixels on both axes. With x1 = 10, a neighbour
    // starting at 15 is close and one starting at 16 is not.
    return a.x0 < b.x1 + 6 && b.x0 < a.x1 + 6 && a.y0 < b.y1 + 6 && b.y0 < a.y1 + 6;
  };
  bool merged = true;
  while (merged) {
    merged = false;
    for (size_t i = 0; i < rects.size() && !merged; ++i) {
      for (size_t j = i + 1; j < rects.size(); ++j) {
        if (!close(rects[i], rects[j])) continue;
        RegionRect& a = rects[i];
        const RegionRect& b = rects[j];
        a = {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
        rects[j] = rects.back();
        rects.pop_back();
        // A grown rectangle may now be close to one already passed over, so the scan starts again
        // from the first. Each merge removes one rectangle, so the loop ends.
        merged = true;
        break;
      }
    }
  }
  // Removal by swapping with the last element disturbs the order; sorting makes it depend on the
  // coordinates alone.
  std::sort(rects.begin(), rects.end(), [](const RegionRect& a, const RegionRect& b) {
    return std::tie(a.x0, a.y0, a.x1, a.y1) < std::tie(b.x0, b.y0, b.x1, b.y1);
  });
}

uint64_t ring_background_value(std::span<const uint64_t> keys, const RegionRect& r, uint64_t width,
                               uint64_t height) {
  TROVEX_CHECK(r.x0 < r.x1 && r.y0 < r.y1 && r.x1 <= width && r.y1 <= height && keys.size() == width * height,
               "a ring surrounds a non-empty rectangle inside the image");
  std::unordered_map<uint64_t, uint64_t> counts;
  // The rows above and below include the corners, clipped to the image. The side columns run from
  // y0 to y1 only, so no corner is counted twice.
  const uint64_t cx0 = r.x0 > 0 ? r.x0 - 1 : 0;
  const uint64_t cx1 = std::min(r.x1 + 1, width);
  if (r.y0 > 0) {
    for (uint64_t x = cx0; x < cx1; ++x) ++counts[keys[(r.y0 - 1) * width + x]];
  }
  if (r.y1 < height) {
    for (uint64_t x = cx0; x < cx1; ++x) ++counts[keys[r.y1 * width + x]];
  }
  for (uint64_t y = r.y0; y < r.y1; ++y) {
    if (r.x0 > 0) ++counts[keys[y * width + r.x0 - 1]];
    if (r.x1 < width) ++counts[keys[y * width + r.x1]];
  }
  // A rectangle that covers the whole image has no ring; its own top-left pixel stands in.
  if (counts.empty()) return keys[r.y0 * width + r.x0];
  uint64_t best = 0, best_count = 0;
  for (const auto& [key, count] : counts) {
    // Ties go to the smaller key, since the map's iteration order is unspecified and must not
    // affect the result.
    if (count > best_count || (count == best_count && key < best)) {
      best = key;
      best_count = count;
    }
  }
  return best;
}

RegionRectFinder::RegionRectFinder(std::vector<RegionRect> rects, std::span<const uint64_t> keys, uint64_t width,
                                   uint64_t height)
    : rects_(std::move(rects)), keys_(keys), width_(width), height_(height) {}

// Each rectangle is consumed whether or not it yields a crop, and a result with found unset marks
// the end. The keys are held as a span, so the caller must keep them alive between calls.
RegionCrop RegionRectFinder::next() {
  while (at_ < rects_.size()) {
    const RegionRect r = rects_[at_++];
    const uint64_t bg = ring_background_value(keys_, r, width_, height_);
    const auto row_plain = [&](uint64_t y, uint64_t x0, uint64_t x1) {
      for (uint64_t x = x0; x < x1; ++x) {
        if (keys_[y * width_ + x] != bg) return false;
      }
      return true;
    };
    const auto column_plain = [&](uint64_t x, uint64_t y0, uint64_t y1) {
      for (uint64_t y = y0; y < y1; ++y) {
        if (keys_[y * width_ + x] != bg) return false;
      }
      return true;
    };

    uint64_t top = r.y0, bottom = r.y1;
    if (r.y1 - r.y0 > 1) {
      bool found_top = false;
      // The last row is not tested: if all rows before it are plain, it is kept alone. For rows 10
      // to 20 that gives top 19 and bottom 20, so the height never reaches zero.
      for (uint64_t y = r.y0; y + 1 < r.y1; ++y) {
        if (!row_plain(y, r.x0, r.x1)) {
          top = y;
          found_top = true;
          break;
        }
      }
      if (!found_top) {
        top = r.y1 - 1;
        bottom = r.y1;
      } else {
        // Stays in force when every row below top is plain.
        bottom = top + 1;
        for (uint64_t y = r.y1 - 1; y > top; --y) {
          if (!row_plain(y, r.x0, r.x1)) {
            bottom = y + 1;
            break;
          }
        }
      }
    }
    uint64_t left = r.x0, right = r.x1;
    if (r.x1 - r.x0 > 1) {
      bool found_left = false;
      for (uint64_t x = r.x0; x + 1 < r.x1; ++x) {
        // Columns are checked over the trimmed rows only, so the rows already cut off play no
        // part.
        if (!column_plain(x, top, bottom)) {
          left = x;
          found_left = true;
          break;
        }
      }
      if (!found_left) {
        left = r.x1 - 1;
        right = r.x1;
      } else {
        right = left + 1;
        for (uint64_t x = r.x1 - 1; x > left; --x) {
          if (!column_plain(x, top, bottom)) {
            right = x + 1;
            break;
          }
        }
      }
    }
    const uint64_t area = (right - left) * (bottom - top);
    // Small crops and a crop of the whole image are passed over. 64 by 64 is just large enough,
    // while 63 by 65 is 4095 and is not.
    if (area >= 4096 && area < width_ * height_) {
      RegionCrop crop;
      crop.found = true;
      crop.plan = {pixel_key_colour(bg), left, top, right - left, bottom - top};
      return crop;
    }
  }
  return RegionCrop{};
}

void sort_region_plans_by_area(std::vector<RegionPlan>& plans) {
  // Largest first; the stable sort keeps plans of equal area in their earlier order.
  std::stable_sort(plans.begin(), plans.end(), [](const RegionPlan& a, const RegionPlan& b) {
    return a.width * a.height > b.width * b.height;
  });
}

void sort_region_plans_by_position(std::vector<RegionPlan>& plans) {
  std::stable_sort(plans.begin(), plans.end(),
                   [](const RegionPlan& a, const RegionPlan& b) { return std::tie(a.y, a.x) < std::tie(b.y, b.x); });
}

RegionFrame crop_region_frames(const Image3& image, const AlphaPlane* alpha, uint64_t x, uint64_t y, uint64_t width,
                               uint64_t height) {
  TROVEX_CHECK(x + width <= image.xsize() && y + height <= image.ysize(), "a region frame lies inside the image");
  RegionFrame frame;
  frame.pixels = image3_new(width, height);
  for (size_t c = 0; c < 3; ++c) {
    const ImagePlane& src = image.plane(c);
    TROVEX_CHECK(src.xsize() == image.xsize() && src.ysize() == image.ysize(),
                 "region frames cut colour images of three equal planes");
    for (uint64_t row = 0; row < height; ++row) {
      std::copy_n(src.row_i32(y + row) + x, width, frame.pixels.plane(c).row_i32(row));
    }
  }
  if (alpha != nullptr) {
    TROVEX_CHECK(alpha->kind == AlphaPlane::Kind::U8, "region frames plan 8-bit alpha only");
    std::vector<uint8_t> samples(width * height);
    for (uint64_t row = 0; row < height; ++row) {
      // Alpha rows are packed at the image width without padding, hence the offset computed from
      // xsize.
      std::copy_n(alpha->u8.begin() + (y + row) * image.xsize() + x, width, samples.begin() + row * width);
    }
    frame.alpha = AlphaPlane::from_u8(std::move(samples));
  }
  return frame;
}

SummedAreaTable mask_summed_area_table(std::span<const uint8_t> mask, uint64_t width, uint64_t height) {
  TROVEX_CHECK(mask.size() == width * height, "a mask holds one byte per pixel");
  SummedAreaTable t;
  t.width = width;
  // The extra zero row and column let a rectangle sum be read as four corners with no special case
  // at the image's edge.
  t.sums.assign((width + 1) * (height + 1), 0);
  for (uint64_t y = 0; y < height; ++y) {
    int32_t run = 0;
    for (uint64_t x = 0; x < width; ++x) {
      run += mask[y * width + x];
      // The sum of this row so far plus the entry above. In a mask of ones three pixels wide, the
      // end of the second row gets 3 + 3 = 6. Mask bytes are added by value, so the sums count
      // pixels only for a mask of 0 and 1.
      t.sums[(y + 1) * (width + 1) + x + 1] = run + t.sums[y * (width + 1) + x + 1];
    }
  }
  return t;
}

}  // namespace trovex
