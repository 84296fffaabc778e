// Baseline body of the Haar row-pair kernel: four cells per step.
#include "haar.h"

namespace trovex {

size_t haar_quantize_rows_baseline(const float* top, const float* bottom, float* top_out, float* bottom_out,
                                   size_t w, float q) {
  const size_t done = w / 8 * 8;
  for (size_t x = 0; x < done; x += 2) {
    const HaarCell r = haar_quantize_cell({top[x], top[x + 1], bottom[x], bottom[x + 1]}, q);
    top_out[x] = r.a;
    top_out[x + 1] = r.b;
    bottom_out[x] = r.c;
    bottom_out[x + 1] = r.d;
  }
  return done;
}

}  // namespace trovex
