// Baseline forms of the coefficient polish kernels: four lanes at a time.
#include <emmintrin.h>

#include "check.h"
#include "coef_polish_kernels.h"

namespace trovex {

uint64_t count_nonzero_coeffs_baseline(std::span<const int32_t> values) {
  // Bit count of every 4-bit lane mask, one nibble per entry.
  constexpr uint64_t kNibbleCounts = 0x4332322132212110ull;
  const size_t n = values.size();
  uint64_t zeros = 0;
  size_t i = 0;
  const __m128i zero = _mm_setzero_si128();
  for (; i + 4 <= n; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values.data() + i));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, zero))));
    zeros += (kNibbleCounts >> (4 * mask)) & 0xF;
  }
  for (; i < n; ++i) zeros += values[i] == 0;
  return n - zeros;
}

void coef_polish_axpy_baseline(std::span<float> out, std::span<const float> in, float k) {
  TROVEX_CHECK(out.size() == in.size(), "polish rows of equal length");
  const size_t n = out.size();
  size_t i = 0;
  const __m128 kk = _mm_set1_ps(k);
  for (; i + 4 <= n; i += 4) {
    const __m128 product = _mm_mul_ps(_mm_loadu_ps(in.data() + i), kk);
    _mm_storeu_ps(out.data() + i, _mm_add_ps(product, _mm_loadu_ps(out.data() + i)));
  }
  for (; i < n; ++i) {
    const float product = in[i] * k;
    out[i] = product + out[i];
  }
}

}  // namespace trovex
