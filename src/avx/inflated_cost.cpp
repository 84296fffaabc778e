// AVX2 forms of the block cost kernels: the shared bodies compiled for AVX2
// and FMA (no contraction, so the bits equal the baseline's).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include <immintrin.h>

#include "check.h"
#include "image.h"
#include "inflated_cost.h"

// clang takes the target as a function attribute over the region.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif
#include "inflated_cost_bodies.h"

namespace trovex {
namespace {

struct Avx2 {};

// Eight floats in one AVX2 vector; the same operations as the baseline's
// two SSE vectors.
struct Avx2Lanes8 {
  using V = __m256;
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V splat(float f) { return _mm256_set1_ps(f); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V div(V a, V b) { return _mm256_div_ps(a, b); }
  static V ge(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_GE_OS); }
  static V ne(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_NEQ_UQ); }
  static V gt(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_GT_OS); }
  static V lt(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_LT_OS); }
  static V sqrt(V a) { return _mm256_sqrt_ps(a); }
  static V cube_root_estimate(V a) {
    const __m256i bits = _mm256_castps_si256(a), magic = _mm256_set1_epi32(static_cast<int>(0xAAAAAAABu));
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(bits, magic), 33);
    const __m256i odd = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(bits, 32), magic), 33);
    const __m256i third = _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));
    return _mm256_castsi256_ps(_mm256_add_epi32(third, _mm256_set1_epi32(709958130)));
  }
  static V max(V a, V b) { return _mm256_max_ps(a, b); }
  static V abs(V a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
  static V copysign(V magnitude, V sign) {
    const V bit = _mm256_set1_ps(-0.0f);
    return _mm256_or_ps(_mm256_andnot_ps(bit, magnitude), _mm256_and_ps(bit, sign));
  }
  // Rounding toward zero in one instruction: the baseline's value, except
  // that a zero keeps the sign of its argument (a zero level is never used).
  static V trunc(V a) { return _mm256_round_ps(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
  static V select(V mask, V a, V b) { return _mm256_or_ps(_mm256_and_ps(mask, a), _mm256_andnot_ps(mask, b)); }
  // Whether any lane of a comparison's mask is set.
  static bool any(V mask) { return _mm256_movemask_ps(mask) != 0; }
  // The lanes of a comparison's mask, lane k as bit k.
  static uint32_t mask_bits(V mask) { return static_cast<uint32_t>(_mm256_movemask_ps(mask)); }
  // ((v0 + v1) + (v2 + v3)) + ((v4 + v5) + (v6 + v7)): neighbours, pairs,
  // then halves added across the vector (each sum's operands in either
  // order give the same bits).
  static float total(V v) {
    const V pairs = _mm256_add_ps(v, _mm256_permute_ps(v, 0xB1));
    const V quads = _mm256_add_ps(pairs, _mm256_permute_ps(pairs, 0x4E));
    return _mm_cvtss_f32(_mm_add_ps(_mm256_castps256_ps128(quads), _mm256_extractf128_ps(quads, 1)));
  }
};

}  // namespace
}  // namespace trovex
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace trovex {

// Built with plain instructions: the group is made on every processor.
CostKernels cost_kernels_avx2() {
  using namespace cost_bodies;
  CostKernels k;
  k.quantization_error = &quantization_error<Avx2Lanes8, false>;
  k.quantization_error_rate = &quantization_error<Avx2Lanes8, true>;
  k.extract_block_pair = &extract_block_pair<Avx2Lanes8>;
  k.block_ssim_error = &block_ssim_error<Avx2Lanes8>;
  k.pixel.error_gradient_energy = &error_gradient_energy<Avx2Lanes8>;
  k.pixel.masked_gradient_error = &masked_gradient_error<Avx2Lanes8>;
  k.pixel.scaled_add = &scaled_add<Avx2>;
  k.pixel.inflated_region_error_rows = &region_error_rows<Avx2Lanes8>;
  k.source.window_stats = &source_window_stats<Avx2Lanes8>;
  k.source.ssim_error = &source_ssim_error<Avx2Lanes8>;
  k.source.masked_gradient_error = &source_masked_gradient_error<Avx2Lanes8>;
  return k;
}

}  // namespace trovex
