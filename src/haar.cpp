/*
 * Denoises a plane two rows at a time: the kernel picked at run time does the leading columns of
 * each row pair, and the shared scalar cell function finishes the remaining ones.
 */
#include "haar.h"

#include <algorithm>

#include "check.h"
#include "kernels.h"

namespace trovex {

void haar_quantize_rows(std::span<const float> input, uint64_t w, uint64_t h, std::span<float> output, float q) {
  TROVEX_CHECK(w > 0, "chunk size must be non-zero");
  TROVEX_CHECK(input.size() == w * h && output.size() == input.size(), "Haar planes hold w x h samples");
  const HaarRowsKernel kernel = kernels().haar_quantize_rows;
  for (uint64_t k = 0; k < h / 2; ++k) {
    const float* top = input.data() + 2 * k * w;
    const float* bottom = top + w;
    float* top_out = output.data() + 2 * k * w;
    float* bottom_out = top_out + w;
    size_t x = kernel(top, bottom, top_out, bottom_out, w, q);
    // Resumes at the column count the kernel returned: with w = 19 and 16 columns done, this
    // handles columns 16 and 17, and column 18 is copied below.
    for (; x + 1 < w; x += 2) {
      const HaarCell r = haar_quantize_cell({top[x], top[x + 1], bottom[x], bottom[x + 1]}, q);
      top_out[x] = r.a;
      top_out[x + 1] = r.b;
      bottom_out[x] = r.c;
      bottom_out[x + 1] = r.d;
    }
    if (w % 2 == 1) {
      top_out[w - 1] = top[w - 1];
      bottom_out[w - 1] = bottom[w - 1];
    }
  }
  if (h % 2 == 1) std::copy_n(input.data() + (h - 1) * w, w, output.data() + (h - 1) * w);
}

}  // namespace trovex
