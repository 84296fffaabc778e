// The one body of the alpha rows' gradient tokens, compiled once per kernel
// form (src/sse/ and src/avx/): both forms run the same branch-free loop and
// differ only in how wide the compiler makes its steps.
//
// Sample x of a row (x >= 1) has the token (context, PackSigned(v - p)):
//   first row:  p = W, context 1 when W <= 0;
//   later rows: p = clamp(W + N - NW, min(W, N), max(W, N)),
//               context 1 when W + N - NW <= 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "token.h"

namespace trovex::extra_rows_body {

inline __attribute__((always_inline)) uint32_t pack_signed32(int32_t d) {
  return (static_cast<uint32_t>(d) << 1) ^ static_cast<uint32_t>(d >> 31);
}

template <class Sample>
inline __attribute__((always_inline)) void first_row(const Sample* row, Token* out, size_t width) {
  for (size_t x = 1; x < width; ++x) {
    const int32_t w = row[x - 1];
    out[x].context = w <= 0 ? 1u : 0u;
    out[x].value = pack_signed32(static_cast<int32_t>(row[x]) - w);
  }
}

template <class Sample>
inline __attribute__((always_inline)) void next_row(const Sample* row, const Sample* prev, Token* out,
                                                    size_t width) {
  for (size_t x = 1; x < width; ++x) {
    const int32_t w = row[x - 1], n = prev[x], nw = prev[x - 1];
    const int32_t g = w + n - nw;
    const int32_t lo = w < n ? w : n, hi = w < n ? n : w;
    const int32_t p = g < lo ? lo : (g > hi ? hi : g);
    out[x].context = g <= 0 ? 1u : 0u;
    out[x].value = pack_signed32(static_cast<int32_t>(row[x]) - p);
  }
}

}  // namespace trovex::extra_rows_body
