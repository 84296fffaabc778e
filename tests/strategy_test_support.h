// Pictures the block-shape search tests share.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>

#include "image.h"

namespace trovex::test_pictures {

// Smooth shading with busy patches (a diagonal lattice of 24 x 40 pixel
// cells, every third one noisy): the search has both large and small shapes
// to choose between. Luma carries most of the signal.
inline Image3 textured_image(uint64_t w, uint64_t h, uint32_t seed) {
  Image3 img = image3_new(w, h);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (size_t c = 0; c < 3; ++c) {
    const float scale = c == 1 ? 0.5f : 0.05f;
    for (uint64_t y = 0; y < h; ++y) {
      for (uint64_t x = 0; x < w; ++x) {
        const float busy = ((x / 24 + y / 40) % 3 == 0) ? 1.0f : 0.02f;
        img.plane(c).row_f32(y)[x] = scale * (0.5f + 0.3f * std::sin(0.05f * x + 0.03f * y) + 0.2f * busy * u(rng));
      }
    }
  }
  return img;
}

}  // namespace trovex::test_pictures
