// Sampled Gaussian kernels with their first and second derivatives, and
// separable filters over planes whose lines repeat their end samples: a
// parallel row pass, one output row of the column pass, and a two-pass blur.
// Planes are row-major f32 arrays with a stride equal to the width.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "splines/splines.h"

namespace trovex {

// Element i of each kernel stands for the offset i - r (n = 2r + 1 taps).
struct GaussianKernels {
  std::vector<float> value;
  std::vector<float> first_derivative;
  std::vector<float> second_derivative;
};

// The three kernels of one scale: radius 4 sigma + 0.5, taps of `value`
// summing to one, derivatives of the smoothed line along increasing index.
GaussianKernels gaussian_weights(float sigma);

// Which input samples output position i of a line reads: the first `skip`
// taps read in[first], the next ones in[first] .. in[first + count - 1], the
// remaining ones that last sample again.
struct KernelSpan {
  uint64_t first = 0;
  uint64_t count = 0;
  uint64_t skip = 0;
  bool operator==(const KernelSpan&) const = default;
};

// A kernel for lines of length `size` with one span per output position.
struct SeparableKernel {
  std::vector<float> taps;  // odd length
  std::vector<KernelSpan> spans;
};

SeparableKernel separable_kernel(uint64_t size, std::span<const float> taps);

// The row pass: dst receives the rows of src correlated with the kernel
// (whose span count is the width).
void filter_planes(const SeparableKernel& kernel, const SplineWorkers& workers, std::span<const float> src,
                   std::span<float> dst);

// Output row y of the column pass of src (the kernel's span count is the height).
void filter_columns_row(const SeparableKernel& kernel, std::span<const float> src, uint64_t width, uint64_t y,
                        std::span<float> out);

// Rows of src into scratch, then columns of scratch into the returned plane.
std::vector<float> blur_plane(uint64_t width, uint64_t height, const SeparableKernel& row_kernel,
                              const SeparableKernel& column_kernel, const SplineWorkers& workers,
                              std::span<const float> src, std::vector<float>& scratch);

}  // namespace trovex
