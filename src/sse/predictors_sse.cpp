// Baseline form of the gradient residual row (plain x86-64: SSE2, four samples
// per step).
#include <emmintrin.h>

#include "check.h"
#include "kernel_forms.h"
#include "lossless/predictor/predictors.h"

namespace trovex {

namespace {

// mask ? a : b, lane by lane (mask lanes all ones or all zeros).
inline __m128i select(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

}  // namespace

void gradient_residual_row_baseline(std::span<const int32_t> cur, std::span<const int32_t> prev,
                                    std::span<uint32_t> out, size_t gw) {
  TROVEX_CHECK(cur.size() >= gw && prev.size() >= gw && out.size() >= gw,
               "gradient row slices must hold gw samples");
  size_t x = 1;
  for (; x + 4 <= gw; x += 4) {
    const __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur.data() + x));
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur.data() + x - 1));
    const __m128i n = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev.data() + x));
    const __m128i nw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev.data() + x - 1));
    const __m128i w_above = _mm_cmpgt_epi32(w, n);
    const __m128i lo = select(w_above, n, w);
    const __m128i hi = select(w_above, w, n);
    // W + N - NW wraps only when NW lies outside [lo, hi], where it is replaced.
    __m128i pred = _mm_sub_epi32(_mm_add_epi32(w, n), nw);
    pred = select(_mm_cmpgt_epi32(lo, nw), hi, pred);
    pred = select(_mm_cmpgt_epi32(nw, hi), lo, pred);
    const __m128i r = _mm_sub_epi32(value, pred);
    const __m128i token = _mm_xor_si128(_mm_slli_epi32(r, 1), _mm_srai_epi32(r, 31));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + x), token);
  }
  for (; x < gw; ++x) out[x] = gradient_residual_token(cur[x], cur[x - 1], prev[x], prev[x - 1]);
}

}  // namespace trovex
