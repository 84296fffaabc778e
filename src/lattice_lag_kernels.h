// The lattice profile's lag-block sums, in a baseline form (src/sse/) and an
// AVX2 form (src/avx/); the kernel table picks one.
#pragma once

#include <cstddef>

namespace trovex {

// The number of lags one call sums side by side.
inline constexpr size_t kLatticeLagBlock = 8;

// For j in [0, 8) and i in [0, count), in the order of i:
//   x[j] = x[j] + a[i] * b[i + j]    (the product rounded, then added)
//   z[j] = z[j] + s[i + j]
// `b` and `s` hold count + 7 floats. Both forms give the same bits (separate
// multiplies and adds, no fused multiply-add).
using LatticeLagBlockKernel = void (*)(const float* a, const float* b, const float* s, size_t count, float* x,
                                       float* z);
void lattice_lag_block_baseline(const float* a, const float* b, const float* s, size_t count, float* x, float* z);
void lattice_lag_block_avx2(const float* a, const float* b, const float* s, size_t count, float* x, float* z);

}  // namespace trovex
