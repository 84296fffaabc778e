/*
 * Blends colours for fully transparent pixels from their neighbours, one plane after another and
 * in place, using a mask that is built once from the alpha and never updated, so a refilled sample
 * still counts as masked for the samples after it.
 */
#include "frame/masked_refill.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace trovex {

namespace {

// One byte per mask sample: 1 where the alpha is zero.
std::vector<uint8_t> transparent_mask(const AlphaPlane& alpha) {
  std::vector<uint8_t> mask(alpha.size());
  switch (alpha.kind) {
    case AlphaPlane::Kind::U8:
      for (size_t i = 0; i < mask.size(); ++i) mask[i] = alpha.u8[i] == 0;
      break;
    case AlphaPlane::Kind::U16:
      for (size_t i = 0; i < mask.size(); ++i) mask[i] = alpha.u16[i] == 0;
      break;
    // The shift drops the sign bit, so the bits 0x80000000 of -0.0 also give 0.
    case AlphaPlane::Kind::I32:
      // 32-bit samples are float bits: +0.0 and -0.0 are transparent.
      for (size_t i = 0; i < mask.size(); ++i) mask[i] = (static_cast<uint32_t>(alpha.i32[i]) << 1) == 0;
      break;
  }
  return mask;
}

}  // namespace

void fill_masked_pixels(Image3& image, const AlphaPlane& alpha) {
  const size_t w = image.plane(0).xsize();
  if (w == 0) return;
  const std::vector<uint8_t> mask = transparent_mask(alpha);
  if (std::find(mask.begin(), mask.end(), uint8_t{1}) == mask.end()) return;
  const size_t mask_rows = mask.size() / w;
  for (size_t c = 0; c < 3; ++c) {
    ImagePlane& plane = image.plane(c);
    const size_t rows = std::min(plane.size() / w, mask_rows);
    float* p = plane.f32();
    for (size_t y = 0; y < rows; ++y) {
      for (size_t x = 0; x < w; ++x) {
        const size_t i = y * w + x;
        if (!mask[i]) continue;
        float s = 0.0f, n = 0.0f;
        const auto add = [&](size_t j, float opaque_weight, float masked_weight) {
          const float weight = mask[j] ? masked_weight : opaque_weight;
          if (weight == 0.0f) return;
          s += weight * p[j];
          n += weight;
        };
        if (x > 0) add(i - 1, 2.0f, 1.0f);
        if (x + 1 < w && y > 0) add(i - w + 1, 3.0f, 1.0f);
        if (x + 1 < w) add(i + 1, 2.0f, 0.0f);
        if (x + 1 < w && y + 1 < rows) add(i + w + 1, 2.0f, 0.0f);
        if (y > 0) add(i - w, 2.0f, 0.0f);
        if (y + 1 < rows) add(i + w, 2.0f, 0.0f);
        // An opaque left neighbour of 4.0 and a masked above-right one of 1.0 give s = 2 * 4 + 1 =
        // 9 and n = 3, so 3.0. Weights are whole numbers, so n is otherwise 0 or 1, and s already
        // is the result.
        p[i] = n > 1.0f ? s / n : s;
      }
    }
  }
}

}  // namespace trovex
