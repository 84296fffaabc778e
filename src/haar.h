// One level of a 2x2 Haar transform as a denoiser of DC planes: the cell
// mean rounded to half units, the three detail bands shrunk by a dead-zone
// quantiser, then the inverse transform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace trovex {

// The shrunk form of `input` (w x h samples, row stride w) into `output`
// (same size) with detail step q > 0. Cells (a b / c d) become
//   LL = round((a + b + c + d) / 2) / 2 (ties away from zero),
//   V, H, D = shrink of (a + b - c - d) / 4, (a - b + c - d) / 4, (a - b - c + d) / 4,
//   shrink(x) = sign(x) floor(|x| / q + 0.3) q,
// then a' = LL + V + H + D, b' = LL + V - H - D, c' = LL - V + H - D,
// d' = LL - V - H + D. An odd last column or row is copied unchanged.
void haar_quantize_rows(std::span<const float> input, uint64_t w, uint64_t h, std::span<float> output, float q);

// Kernel slot: the cells of the leading whole groups of columns (8 in the
// baseline form, 16 in the AVX2 form) of one row pair; returns the number
// of columns done. Both forms give identical bits.
using HaarRowsKernel = size_t (*)(const float* top, const float* bottom, float* top_out, float* bottom_out,
                                  size_t w, float q);
size_t haar_quantize_rows_baseline(const float* top, const float* bottom, float* top_out, float* bottom_out,
                                   size_t w, float q);
size_t haar_quantize_rows_avx2(const float* top, const float* bottom, float* top_out, float* bottom_out, size_t w,
                               float q);

// The arithmetic of one cell, shared by both kernel forms and the tail.
struct HaarCell {
  float a, b, c, d;
};
inline float haar_round_half_away(float v) {
  const float r = v + (v < 0.0f ? -0.49999997f : 0.49999997f);
  return static_cast<float>(static_cast<int64_t>(r));
}
inline float haar_shrink(float x, float q) {
  const float m = static_cast<float>(static_cast<int64_t>(__builtin_fabsf(x) / q + 0.3f)) * q;
  return __builtin_copysignf(m, x);
}
inline HaarCell haar_quantize_cell(HaarCell in, float q) {
  const float ll = haar_round_half_away((in.a + in.b + in.c + in.d) * 0.5f) * 0.5f;
  const float v = haar_shrink((in.a + in.b - in.c - in.d) * 0.25f, q);
  const float hh = haar_shrink((in.a - in.b + in.c - in.d) * 0.25f, q);
  const float dd = haar_shrink((in.a - in.b - in.c + in.d) * 0.25f, q);
  return {ll + v + hh + dd, ll + v - hh - dd, ll - v + hh - dd, ll - v - hh + dd};
}

}  // namespace trovex
