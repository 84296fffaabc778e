// Baseline bodies of the linearisation with a primaries matrix: every
// product and sum rounded on its own, in the order
// out_c = (m[3c] r + m[3c+1] g) + m[3c+2] b.
#include "color.h"

namespace trovex {

namespace {

template <class T, size_t kStep>
void matrix_rows(const float* table, const float* m, const T* samples, size_t count, float* r, float* g,
                 float* b) {
  for (size_t i = 0; i < count; ++i) {
    const T* p = samples + i * kStep;
    const float lr = table[p[0]], lg = table[p[1]], lb = table[p[2]];
    r[i] = (m[0] * lr + m[1] * lg) + m[2] * lb;
    g[i] = (m[3] * lr + m[4] * lg) + m[5] * lb;
    b[i] = (m[6] * lr + m[7] * lg) + m[8] * lb;
  }
}

}  // namespace

const LinearMatrixKernels& linear_matrix_kernels_baseline() {
  static const LinearMatrixKernels k{&matrix_rows<uint8_t, 3>, &matrix_rows<uint8_t, 4>, &matrix_rows<uint16_t, 3>,
                                     &matrix_rows<uint16_t, 4>};
  return k;
}

}  // namespace trovex
