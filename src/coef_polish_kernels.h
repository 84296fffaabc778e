// The two SIMD kernels of the coefficient polish: counting the nonzero
// quantised values of a slice, and adding k times a delta row to a
// reconstruction row. Both forms perform the same operations in the same
// order (a separate multiply and add, never a fused one), so their results
// agree to the bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace trovex {

// The number of nonzero values of a slice.
using CountNonzeroKernel = uint64_t (*)(std::span<const int32_t> values);
uint64_t count_nonzero_coeffs_baseline(std::span<const int32_t> values);
uint64_t count_nonzero_coeffs_avx2(std::span<const int32_t> values);

// out[i] = in[i] x k + out[i]; slices of different lengths are an internal
// error.
using PolishAxpyKernel = void (*)(std::span<float> out, std::span<const float> in, float k);
void coef_polish_axpy_baseline(std::span<float> out, std::span<const float> in, float k);
void coef_polish_axpy_avx2(std::span<float> out, std::span<const float> in, float k);

}  // namespace trovex
