// AVX2 body of the Haar row-pair kernel: the cell arithmetic compiled for
// AVX2 over sixteen columns per step, giving the baseline's bits.
#include "haar.h"

namespace trovex {

__attribute__((target("avx2"))) size_t haar_quantize_rows_avx2(const float* top, const float* bottom,
                                                               float* top_out, float* bottom_out, size_t w,
                                                               float q) {
  const size_t done = w / 16 * 16;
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
