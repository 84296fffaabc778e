// Baseline forms of the block cost kernels, and the scalar kernels of
// blocks at the image edge (one body).
#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "inflated_cost_bodies.h"

namespace trovex {

namespace {
struct Baseline {};
}  // namespace

float block_ssim_error_clipped(std::span<const float> orig, std::span<const float> recon, size_t stride, size_t width,
                               size_t height) {
  TROVEX_CHECK(width <= stride, "assertion failed: width <= stride");
  const size_t n = height == 0 ? 0 : stride * (height - 1) + width;
  TROVEX_CHECK(orig.size() >= n && recon.size() >= n, "assertion failed: orig.len() >= n && recon.len() >= n");
  float sum = 0.0f;
  for (size_t y = 0; y < height; y += 8) {
    for (size_t x = 0; x < width; x += 8) {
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
  return cost_bodies::gradient_energy<Baseline>(error.data(), stride, width, height);
}

float masked_gradient_error_clipped(std::span<const float> error, std::span<const float> original, size_t stride,
                                    size_t width, size_t height, float floor) {
  TROVEX_CHECK(width <= stride, "assertion failed: width <= stride");
  cost_bodies::check_floor(floor);
  size_t n = 0;
  if (height != 0) {
    if (__builtin_mul_overflow(stride, height - 1, &n) || __builtin_add_overflow(n, width, &n)) {
      fatal("gradient plane size overflow");
    }
  }
  TROVEX_CHECK(error.size() >= n && original.size() >= n,
               "assertion failed: error.len() >= n && original.len() >= n");
  return cost_bodies::masked_cells<Baseline>(error.data(), original.data(), stride, width, height, floor);
}

float inflated_region_error(const Image3& opsin, size_t x0, size_t y0, size_t stride, size_t width, size_t height,
                            const std::array<std::span<const float>, 3>& errors, const float* matrices) {
  return cost_bodies::region_error<Baseline>(opsin, x0, y0, stride, width, height, errors, matrices);
}

CostKernels cost_kernels_baseline() {
  using namespace cost_bodies;
  CostKernels k;
  k.quantization_error = &quantization_error<Baseline, false>;
  k.quantization_error_rate = &quantization_error<Baseline, true>;
  k.extract_block_pair = &extract_block_pair<Baseline>;
  k.block_ssim_error = &block_ssim_error<Baseline>;
  k.pixel.error_gradient_energy = &error_gradient_energy<Baseline>;
  k.pixel.masked_gradient_error = &masked_gradient_error<Baseline>;
  k.pixel.scaled_add = &scaled_add<Baseline>;
  k.pixel.inflated_region_error_rows = &region_error_rows<Baseline, 4>;
  return k;
}

}  // namespace trovex
