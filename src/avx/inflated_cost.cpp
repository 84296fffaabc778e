// AVX2 forms of the block cost kernels: the shared bodies compiled for AVX2
// and FMA (no contraction, so the bits equal the baseline's).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "check.h"
#include "image.h"
#include "inflated_cost.h"

#pragma GCC push_options
#pragma GCC target("avx2,fma")
#include "inflated_cost_bodies.h"

namespace trovex {
namespace {
struct Avx2 {};
}  // namespace
}  // namespace trovex
#pragma GCC pop_options

namespace trovex {

// Built with plain instructions: the group is made on every processor.
CostKernels cost_kernels_avx2() {
  using namespace cost_bodies;
  CostKernels k;
  k.quantization_error = &quantization_error<Avx2, false>;
  k.quantization_error_rate = &quantization_error<Avx2, true>;
  k.extract_block_pair = &extract_block_pair<Avx2>;
  k.block_ssim_error = &block_ssim_error<Avx2>;
  k.pixel.error_gradient_energy = &error_gradient_energy<Avx2>;
  k.pixel.masked_gradient_error = &masked_gradient_error<Avx2>;
  k.pixel.scaled_add = &scaled_add<Avx2>;
  k.pixel.inflated_region_error_rows = &region_error_rows<Avx2, 8>;
  return k;
}

}  // namespace trovex
