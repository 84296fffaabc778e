// AVX2 form of the gradient residual row (eight samples per step).
#include <immintrin.h>

#include "check.h"
#include "kernel_forms.h"
#include "lossless/predictor/predictors.h"

namespace trovex {

// Predicts samples from their left, upper and upper-left neighbours and writes the residuals as
// unsigned tokens, finishing the row with the scalar form. The loops start at column 1 because
// they read column x - 1, so out[0] is left for the caller.
__attribute__((target("avx2"))) void gradient_residual_row_avx2(std::span<const int32_t> cur,
                                                                std::span<const int32_t> prev,
                                                                std::span<uint32_t> out, size_t gw) {
  TROVEX_CHECK(cur.size() >= gw && prev.size() >= gw && out.size() >= gw,
               "gradient row slices must hold gw samples");
  size_t x = 1;
  for (; x + 8 <= gw; x += 8) {
    const __m256i value = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cur.data() + x));
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cur.data() + x - 1));
    const __m256i n = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prev.data() + x));
    const __m256i nw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prev.data() + x - 1));
    const __m256i lo = _mm256_min_epi32(w, n);
    const __m256i hi = _mm256_max_epi32(w, n);
    // The gradient is clamped to the range of w and n: w = 10, n = 20, nw = 5 gives 25, and the
    // blend takes hi, 20. A sum that wraps is replaced or wraps back.
    __m256i pred = _mm256_sub_epi32(_mm256_add_epi32(w, n), nw);
    pred = _mm256_blendv_epi8(pred, hi, _mm256_cmpgt_epi32(lo, nw));
    pred = _mm256_blendv_epi8(pred, lo, _mm256_cmpgt_epi32(nw, hi));
    const __m256i r = _mm256_sub_epi32(value, pred);
    // Zigzag folding keeps small residuals small: 3 becomes 6 and -3 becomes 5.
    const __m256i token = _mm256_xor_si256(_mm256_slli_epi32(r, 1), _mm256_srai_epi32(r, 31));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.data() + x), token);
  }
  for (; x < gw; ++x) out[x] = gradient_residual_token(cur[x], cur[x - 1], prev[x], prev[x - 1]);
}

}  // namespace trovex
