/*
 * Fills a packed upper triangle with zeros, then sets 1 where row and column are both centre taps
 * (5p + 2 and 5q + 2).
 */
#include "upsampling.h"

#include <cstddef>

namespace trovex {

std::vector<float> nearest_upsampling_weights(uint32_t factor) {
  const uint32_t k = (factor == 2 || factor == 4) ? factor : 8;
  const uint32_t n = 5 * k / 2;
  std::vector<float> w(std::size_t(n) * (n + 1) / 2, 0.0f);
  for (uint32_t p = 0; p < k / 2; ++p) {
    for (uint32_t q = p; q < k / 2; ++q) {
      const uint32_t i = 5 * p + 2, j = 5 * q + 2;
      w[i * n - i * (i - 1) / 2 + (j - i)] = 1.0f;
    }
  }
  return w;
}

}  // namespace trovex
