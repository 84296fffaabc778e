// AVX2 forms of the LZ77 match-length kernels.
#include <immintrin.h>

#include <algorithm>

#include "kernel_forms.h"
#include "lossless/token_buffer.h"

namespace trovex {

// Both kernels count how many leading tokens of two arrays have equal values, up to the shorter
// length. A vector loop stops at the first group holding a difference, and a scalar loop settles
// what is left below one vector. The wide form loads tokens as raw 32-bit lanes, so it depends on
// the layout asserted here.
static_assert(sizeof(Token) == 8 && offsetof(Token, value) == 4, "a wide token is (context, value), 32 bits each");

// Four wide tokens per step; only the value lanes (odd 32-bit lanes) count.
__attribute__((target("avx2"))) size_t match_length_avx2(const Token* a, size_t na, const Token* b, size_t nb) {
  const size_t n = std::min(na, nb);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    // Bits 1, 3, 5 and 7 are the value lanes; a differing context must not end the match.
    const uint32_t eq = uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(va, vb)))) & 0xAAu;
    // If token 2 is the first to differ, bit 5 is the lowest one set, and 5 / 2 gives 2.
    if (eq != 0xAAu) return i + size_t(__builtin_ctz(~eq & 0xAAu)) / 2;
  }
  for (; i < n; ++i) {
    if (a[i].value != b[i].value) return i;
  }
  return i;
}

__attribute__((target("avx2"))) size_t match_length_packed_avx2(const PackedModularToken* a, size_t na,
                                                                const PackedModularToken* b, size_t nb) {
  const size_t n = std::min(na, nb);
  const __m256i mask = _mm256_set1_epi32(int32_t(PACKED_VALUE_MAX));
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    // Masking after the XOR drops differences outside the value bits.
    const __m256i diff = _mm256_and_si256(_mm256_xor_si256(va, vb), mask);
    const uint32_t eq =
        uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(diff, _mm256_setzero_si256()))));
    if (eq != 0xFFu) return i + size_t(__builtin_ctz(~eq & 0xFFu));
  }
  for (; i < n; ++i) {
    if (((a[i] ^ b[i]) & PACKED_VALUE_MAX) != 0) return i;
  }
  return i;
}

}  // namespace trovex
