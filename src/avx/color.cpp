// AVX2 bodies of the linearisation with a primaries matrix: two pixels per
// step, every product and sum rounded on its own in the baseline's order,
// out_c = (m[3c] r + m[3c+1] g) + m[3c+2] b, so both forms give the same bits
// (a fused multiply-add here once made the slow tier's bytes on a wide-gamut
// picture follow the processor).
#include <immintrin.h>

#include "color.h"

namespace trovex {

namespace {

// Turns interleaved 8-bit or 16-bit pixels into three planar float rows: a pixel's first three
// samples index the table, and the values found go through the row-major 3x3 matrix m. The
// template holds all the arithmetic; T sets the sample width and kStep the samples per pixel, so a
// fourth sample is stepped over unread. Four wrappers fix these two parameters, and
// linear_matrix_kernels_avx2 hands out their addresses. The lookup has no bounds check, so the
// table needs an entry for every sample value that occurs.
template <class T, size_t kStep>
__attribute__((target("avx2,fma"))) void matrix_rows_avx2(const float* table, const float* m, const T* s,
                                                           size_t count, float* r, float* g, float* b) {
  // Columns of the matrix, lanes 0..2 = output channels, for two pixels.
  const __m256 c0 = _mm256_setr_ps(m[0], m[3], m[6], 0.0f, m[0], m[3], m[6], 0.0f);
  const __m256 c1 = _mm256_setr_ps(m[1], m[4], m[7], 0.0f, m[1], m[4], m[7], 0.0f);
  const __m256 c2 = _mm256_setr_ps(m[2], m[5], m[8], 0.0f, m[2], m[5], m[8], 0.0f);
  // The aligned store in the loop faults on an address that is not a multiple of 32. Lanes 3 and 7
  // come from the zero entries of the columns and are not copied out.
  alignas(32) float out[8];
  const size_t pairs = count / 2;
  for (size_t k = 0; k < pairs; ++k) {
    // With kStep = 4 and k = 1, p starts at sample 8 (pixel 2) and q at sample 12 (pixel 3); their
    // results go to indices 2 and 3.
    const T* p = s + 2 * k * kStep;
    const T* q = p + kStep;
    // _mm256_set_m128 takes the high half first, so q fills lanes 4..7 and p lanes 0..3.
    const __m256 lr = _mm256_set_m128(_mm_set1_ps(table[q[0]]), _mm_set1_ps(table[p[0]]));
    const __m256 lg = _mm256_set_m128(_mm_set1_ps(table[q[1]]), _mm_set1_ps(table[p[1]]));
    const __m256 lb = _mm256_set_m128(_mm_set1_ps(table[q[2]]), _mm_set1_ps(table[p[2]]));
    // The target permits fused instructions, so the equal bits also rest on contraction staying
    // off in the build.
    const __m256 v = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(c0, lr), _mm256_mul_ps(c1, lg)), _mm256_mul_ps(c2, lb));
    _mm256_store_ps(out, v);
    r[2 * k] = out[0];
    g[2 * k] = out[1];
    b[2 * k] = out[2];
    r[2 * k + 1] = out[4];
    g[2 * k + 1] = out[5];
    b[2 * k + 1] = out[6];
  }
  // For count = 5 the loop writes indices 0 to 3 and this block index 4, with the low halves of
  // the same columns.
  if (count & 1) {
    const size_t i = count - 1;
    const T* p = s + i * kStep;
    const __m128 lr = _mm_set1_ps(table[p[0]]);
    const __m128 lg = _mm_set1_ps(table[p[1]]);
    const __m128 lb = _mm_set1_ps(table[p[2]]);
    const __m128 v = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm256_castps256_ps128(c0), lr),
                                           _mm_mul_ps(_mm256_castps256_ps128(c1), lg)),
                                _mm_mul_ps(_mm256_castps256_ps128(c2), lb));
    _mm_store_ps(out, v);
    r[i] = out[0];
    g[i] = out[1];
    b[i] = out[2];
  }
}

}  // namespace

__attribute__((target("avx2,fma"))) void linear_pixels_rgb8_matrix(const float* t, const float* m,
                                                                    const uint8_t* s, size_t n, float* r,
                                                                    float* g, float* b) {
  matrix_rows_avx2<uint8_t, 3>(t, m, s, n, r, g, b);
}
__attribute__((target("avx2,fma"))) void linear_pixels_rgba8_matrix(const float* t, const float* m,
                                                                     const uint8_t* s, size_t n, float* r,
                                                                     float* g, float* b) {
  matrix_rows_avx2<uint8_t, 4>(t, m, s, n, r, g, b);
}
__attribute__((target("avx2,fma"))) void linear_pixels_rgb16_matrix(const float* t, const float* m,
                                                                     const uint16_t* s, size_t n, float* r,
                                                                     float* g, float* b) {
  matrix_rows_avx2<uint16_t, 3>(t, m, s, n, r, g, b);
}
__attribute__((target("avx2,fma"))) void linear_pixels_rgba16_matrix(const float* t, const float* m,
                                                                      const uint16_t* s, size_t n, float* r,
                                                                      float* g, float* b) {
  matrix_rows_avx2<uint16_t, 4>(t, m, s, n, r, g, b);
}

const LinearMatrixKernels& linear_matrix_kernels_avx2() {
  // The initialisers are positional and must follow the member order; the two 8-bit forms share a
  // signature, as do the two 16-bit ones, so a swap would still compile.
  static const LinearMatrixKernels k{&linear_pixels_rgb8_matrix, &linear_pixels_rgba8_matrix,
                                     &linear_pixels_rgb16_matrix, &linear_pixels_rgba16_matrix};
  return k;
}

}  // namespace trovex
