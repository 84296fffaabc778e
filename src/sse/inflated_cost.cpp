// Baseline forms of the block cost kernels, and the scalar kernels of
// blocks at the image edge (one body).
#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include <emmintrin.h>

#include "inflated_cost_bodies.h"

namespace trovex {

namespace {

// Computes block costs by instantiating the templates of cost_bodies on eight floats held in two
// SSE vectors. cost_kernels_baseline hands these instantiations out as a table of function
// pointers, while the clipped functions first check that their planes are large enough and then
// call the bodies directly. SseLanes8 supplies the arithmetic, the comparison masks and a fixed
// order of summation; the empty Baseline tag is passed where a body is not given a lane type.
struct Baseline {};

// Eight floats as two SSE vectors (plain x86-64).
struct SseLanes8 {
  struct V {
    __m128 lo, hi;
  };
  // Applies f to the low and the high halves separately, so lanes never mix. One-operand functions
  // pass their argument twice and ignore the second.
  template <class F>
  static V each(V a, V b, F f) {
    return {f(a.lo, b.lo), f(a.hi, b.hi)};
  }
  static V load(const float* p) { return {_mm_loadu_ps(p), _mm_loadu_ps(p + 4)}; }
  static void store(float* p, V v) {
    _mm_storeu_ps(p, v.lo);
    _mm_storeu_ps(p + 4, v.hi);
  }
  // Whether any lane of a comparison's mask is set.
  static bool any(V mask) { return (_mm_movemask_ps(mask.lo) | _mm_movemask_ps(mask.hi)) != 0; }
  // The lanes of a comparison's mask, lane k as bit k.
  static uint32_t mask_bits(V mask) {
    // The high half's four bits move up by 4: with lanes 1 and 6 set, 2 | (4 << 4) gives 66.
    return static_cast<uint32_t>(_mm_movemask_ps(mask.lo) | (_mm_movemask_ps(mask.hi) << 4));
  }
  // ((v0 + v1) + (v2 + v3)) + ((v4 + v5) + (v6 + v7)): neighbours, pairs,
  // then the two halves (each sum's operands in either order give the same
  // bits).
  static float total(V v) {
    const auto quad = [](__m128 x) {
      // 0xB1 swaps the neighbours in each pair and 0x4E below swaps the two pairs. {1, 2, 3, 4}
      // becomes {3, 3, 7, 7} and then 10 in each lane.
      const __m128 pairs = _mm_add_ps(x, _mm_shuffle_ps(x, x, 0xB1));
      return _mm_add_ps(pairs, _mm_shuffle_ps(pairs, pairs, 0x4E));
    };
    return _mm_cvtss_f32(_mm_add_ps(quad(v.lo), quad(v.hi)));
  }
  static V splat(float f) { return {_mm_set1_ps(f), _mm_set1_ps(f)}; }
  static V add(V a, V b) { return each(a, b, [](__m128 x, __m128 y) { return _mm_add_ps(x, y); }); }
  static V sub(V a, V b) { return each(a, b, [](__m128 x, __m128 y) { return _mm_sub_ps(x, y); }); }
  static V mul(V a, V b) { return each(a, b, [](__m128 x, __m128 y) { return _mm_mul_ps(x, y); }); }
  static V div(V a, V b) { return each(a, b, [](__m128 x, __m128 y) { return _mm_div_ps(x, y); }); }
  static V ge(V a, V b) { return each(a, b, [](__m128 x, __m128 y) { return _mm_cmpge_ps(x, y); }); }
  // A NaN operand makes this mask true, whereas ge, gt and lt give false for it.
  static V ne(V a, V b) { return each(a, b, [](__m128 x, __m128 y) { return _mm_cmpneq_ps(x, y); }); }
  static V gt(V a, V b) { return each(a, b, [](__m128 x, __m128 y) { return _mm_cmpgt_ps(x, y); }); }
  static V lt(V a, V b) { return each(a, b, [](__m128 x, __m128 y) { return _mm_cmplt_ps(x, y); }); }
  static V sqrt(V a) {
    return each(a, a, [](__m128 x, __m128) { return _mm_sqrt_ps(x); });
  }
  // The bits of x divided by 3 (exactly, through a 64-bit product) plus
  // 709958130: the first estimate of the cube root.
  static V cube_root_estimate(V a) {
    return each(a, a, [](__m128 x, __m128) {
      // The multiplier is (2^33 + 1) / 3, so the product shifted right by 33 is the exact quotient
      // for any unsigned 32-bit value. For 1.0f the bits 1065353216 give 355117738, and adding
      // 709958130 yields about 0.983. The input should not be negative, as its sign bit would be
      // divided too.
      const __m128i bits = _mm_castps_si128(x), magic = _mm_set1_epi32(static_cast<int>(0xAAAAAAABu));
      const __m128i even = _mm_srli_epi64(_mm_mul_epu32(bits, magic), 33);
      // _mm_mul_epu32 multiplies only lanes 0 and 2, so lanes 1 and 3 are shifted down for a
      // second product. Each quotient fits in 32 bits, so the halves can be joined with a plain
      // or.
      const __m128i odd = _mm_srli_epi64(_mm_mul_epu32(_mm_srli_epi64(bits, 32), magic), 33);
      const __m128i third = _mm_or_si128(even, _mm_slli_epi64(odd, 32));
      return _mm_castsi128_ps(_mm_add_epi32(third, _mm_set1_epi32(709958130)));
    });
  }
  // _mm_max_ps returns its second operand when either one is NaN, so swapping a and b can change
  // the result.
  static V max(V a, V b) { return each(a, b, [](__m128 x, __m128 y) { return _mm_max_ps(x, y); }); }
  static V abs(V a) {
    return each(a, a, [](__m128 x, __m128) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), x); });
  }
  static V copysign(V magnitude, V sign) {
    return each(magnitude, sign, [](__m128 m, __m128 s) {
      const __m128 bit = _mm_set1_ps(-0.0f);
      return _mm_or_ps(_mm_andnot_ps(bit, m), _mm_and_ps(bit, s));
    });
  }
  static V trunc(V a) {
    return each(a, a, [](__m128 x, __m128) {
      const __m128 whole = _mm_cvtepi32_ps(_mm_cvttps_epi32(x));
      // From 2^23 = 8388608 on, a float has no fraction and may not fit the integer conversion, so
      // such lanes keep x. NaN fails the comparison and passes through as well. -2.7 becomes -2,
      // while -0.5 becomes +0, losing its sign.
      const __m128 small = _mm_cmplt_ps(_mm_andnot_ps(_mm_set1_ps(-0.0f), x), _mm_set1_ps(8388608.0f));
      return _mm_or_ps(_mm_and_ps(small, whole), _mm_andnot_ps(small, x));
    });
  }
  static V select(V mask, V a, V b) {
    // The blend is bitwise, so each mask lane must be all ones or all zeros, as the comparisons
    // above produce.
    return {_mm_or_ps(_mm_and_ps(mask.lo, a.lo), _mm_andnot_ps(mask.lo, b.lo)),
            _mm_or_ps(_mm_and_ps(mask.hi, a.hi), _mm_andnot_ps(mask.hi, b.hi))};
  }
};

}  // namespace

float block_ssim_error_clipped(std::span<const float> orig, std::span<const float> recon, size_t stride, size_t width,
                               size_t height) {
  TROVEX_CHECK(width <= stride, "assertion failed: width <= stride");
  // The last row counts with its width only: stride 16, width 10 and height 3 need 42 samples.
  // Height 0 is split off because height - 1 would wrap.
  const size_t n = height == 0 ? 0 : stride * (height - 1) + width;
  TROVEX_CHECK(orig.size() >= n && recon.size() >= n, "assertion failed: orig.len() >= n && recon.len() >= n");
  float sum = 0.0f;
  for (size_t y = 0; y < height; y += 8) {
    for (size_t x = 0; x < width; x += 8) {
      // Windows at the right and bottom edges shrink to what is left: a width of 10 gives windows
      // 8 and 2 wide.
      sum += cost_bodies::window_dissimilarity<Baseline>(orig.data() + y * stride + x, recon.data() + y * stride + x,
                                                         stride, std::min<size_t>(8, width - x),
                                                         std::min<size_t>(8, height - y));
    }
  }
  return sum;
}

float error_gradient_energy_clipped(std::span<const float> error, size_t stride, size_t width, size_t height) {
  TROVEX_CHECK(width <= stride, "assertion failed: width <= stride");
  const size_t n = height == 0 ? 0 : stride * (height - 1) + width;
  TROVEX_CHECK(error.size() >= n, "assertion failed: error.len() >= n");
  return cost_bodies::gradient_energy<SseLanes8>(error.data(), stride, width, height);
}

float masked_gradient_error_clipped(std::span<const float> error, std::span<const float> original, size_t stride,
                                    size_t width, size_t height, float floor) {
  TROVEX_CHECK(width <= stride, "assertion failed: width <= stride");
  cost_bodies::check_floor(floor);
  size_t n = 0;
  if (height != 0) {
    // A wrapped n could be small enough to pass the size check below, so overflow in either step
    // ends in fatal.
    if (__builtin_mul_overflow(stride, height - 1, &n) || __builtin_add_overflow(n, width, &n)) {
      fatal("gradient plane size overflow");
    }
  }
  TROVEX_CHECK(error.size() >= n && original.size() >= n,
               "assertion failed: error.len() >= n && original.len() >= n");
  return cost_bodies::masked_cells<SseLanes8>(error.data(), original.data(), stride, stride, width, height, floor);
}

float inflated_region_error(const Image3& opsin, size_t x0, size_t y0, size_t stride, size_t width, size_t height,
                            const std::array<std::span<const float>, 3>& errors, const float* matrices) {
  return cost_bodies::region_error<Baseline>(opsin, x0, y0, stride, width, height, errors, matrices);
}

CostKernels cost_kernels_baseline() {
  using namespace cost_bodies;
  CostKernels k;
  // The second template argument alone tells this entry from the next one, so both share one body.
  k.quantization_error = &quantization_error<SseLanes8, false>;
  k.quantization_error_rate = &quantization_error<SseLanes8, true>;
  k.extract_block_pair = &extract_block_pair<SseLanes8>;
  k.block_ssim_error = &block_ssim_error<SseLanes8>;
  k.pixel.error_gradient_energy = &error_gradient_energy<SseLanes8>;
  k.pixel.masked_gradient_error = &masked_gradient_error<SseLanes8>;
  k.pixel.scaled_add = &scaled_add<Baseline>;
  k.pixel.inflated_region_error_rows = &region_error_rows<SseLanes8>;
  k.source.window_stats = &source_window_stats<SseLanes8>;
  k.source.ssim_error = &source_ssim_error<SseLanes8>;
  k.source.masked_gradient_error = &source_masked_gradient_error<SseLanes8>;
  return k;
}

}  // namespace trovex
