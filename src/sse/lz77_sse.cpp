// Baseline forms of the LZ77 match-length kernels.
#include <algorithm>

#include "kernel_forms.h"
#include "lossless/token_buffer.h"

namespace trovex {

// Counts the leading tokens that two sequences share by value, up to the first mismatch or the
// shorter length.
size_t match_length_baseline(const Token* a, size_t na, const Token* b, size_t nb) {
  const size_t n = std::min(na, nb);
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    if (a[i].value != b[i].value) return i;
    if (a[i + 1].value != b[i + 1].value) return i + 1;
  }
  if (i < n && a[i].value == b[i].value) ++i;
  return i;
}

size_t match_length_packed_baseline(const PackedModularToken* a, size_t na, const PackedModularToken* b, size_t nb) {
  const size_t n = std::min(na, nb);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (size_t j = 0; j < 4; ++j) {
      // The xor marks differing bits and the mask keeps those of the value, so tokens that differ
      // only outside it still match.
      if (((a[i + j] ^ b[i + j]) & PACKED_VALUE_MAX) != 0) return i + j;
    }
  }
  for (; i < n; ++i) {
    if (((a[i] ^ b[i]) & PACKED_VALUE_MAX) != 0) return i;
  }
  return i;
}

}  // namespace trovex
