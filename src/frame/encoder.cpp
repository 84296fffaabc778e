/*
 * Gives fully transparent pixels a colour taken from their neighbours, one plane at a time and in
 * raster order. The alpha mask is built once and shared by the three planes. Later samples read
 * earlier results, so the scan order affects the outcome.
 */
#include "frame/encoder.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace trovex {

namespace {

// Masked (zero) alpha samples, row-major with the image's width.
std::vector<uint8_t> alpha_mask(const AlphaPlane& alpha, bool& any) {
  const size_t n = alpha.size();
  std::vector<uint8_t> mask(n, 0);
  any = false;
  for (size_t i = 0; i < n; ++i) {
    bool masked;
    switch (alpha.kind) {
      case AlphaPlane::Kind::U8:
        masked = alpha.u8[i] == 0;
        break;
      case AlphaPlane::Kind::U16:
        masked = alpha.u16[i] == 0;
        break;
      default: {
        // 32-bit alpha holds float bits: +0 and -0 are transparent.
        uint32_t bits;
        std::memcpy(&bits, &alpha.i32[i], 4);
        masked = (bits & 0x7FFFFFFFu) == 0;
        break;
      }
    }
    mask[i] = masked ? 1 : 0;
    any = any || masked;
  }
  return mask;
}

}  // namespace

void fill_masked_pixels(Image3& image, const AlphaPlane& alpha) {
  const uint64_t w = image.xsize();
  if (w == 0) return;
  bool any = false;
  const std::vector<uint8_t> mask = alpha_mask(alpha, any);
  if (!any) return;
  const uint64_t mask_rows = mask.size() / w;
  for (size_t c = 0; c < 3; ++c) {
    float* p = image.plane(c).f32();
    const uint64_t rows = std::min<uint64_t>(image.plane(c).size() / w, mask_rows);
    auto masked = [&](uint64_t x, uint64_t y) { return mask[y * w + x] != 0; };
    for (uint64_t y = 0; y < rows; ++y) {
      for (uint64_t x = 0; x < w; ++x) {
        if (!masked(x, y)) continue;
        float sum = 0.0f, weight = 0.0f;
        auto add = [&](uint64_t nx, uint64_t ny, float opaque, float refilled) {
          const float k = masked(nx, ny) ? refilled : opaque;
          sum += k * p[ny * w + nx];
          weight += k;
        };
        if (x > 0) add(x - 1, y, 2.0f, 1.0f);
        if (x + 1 < w && y > 0) add(x + 1, y - 1, 3.0f, 1.0f);
        // A masked sample to the right or below still holds its unfilled value at this point of
        // the scan, hence the refilled weight of 0.
        if (x + 1 < w) add(x + 1, y, 2.0f, 0.0f);
        if (x + 1 < w && y + 1 < rows) add(x + 1, y + 1, 2.0f, 0.0f);
        if (y > 0) add(x, y - 1, 2.0f, 0.0f);
        if (y + 1 < rows) add(x, y + 1, 2.0f, 0.0f);
        // With no counted neighbour the sum is 0 and so is the sample; a weight of 1 needs no
        // division. Opaque left 10 and right 20 alone give (20 + 40) / 4 = 15.
        p[y * w + x] = weight > 1.0f ? sum / weight : sum;
      }
    }
  }
}

}  // namespace trovex
