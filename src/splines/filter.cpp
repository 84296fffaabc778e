/*
 * Builds sampled Gaussian kernels and applies them as correlations, so the taps are not flipped. A
 * SeparableKernel stores how its taps clamp at the ends of one particular line length, which is
 * why a blur takes one kernel for the width and another for the height. Both passes split the rows
 * into chunks for the workers, and each chunk writes only its own output rows, so they need no
 * locking.
 */
#include "splines/filter.h"

#include <algorithm>
#include <cmath>

#include "check.h"

namespace trovex {

GaussianKernels gaussian_weights(float sigma) {
  GaussianKernels k;
  const float rf = 4.0f * sigma + 0.5f;
  int64_t r = 0;
  // sigma 1.5 gives 4 * 1.5 + 0.5 = 6.5, cut to radius 6 and 13 taps. The range tests come before
  // the cast because converting a NaN or out-of-range float to an integer is undefined. A negative
  // radius returns empty kernels.
  if (!std::isnan(rf)) r = rf >= 9.2e18f ? INT64_MAX / 4 : (rf <= -9.2e18f ? INT64_MIN / 4 : static_cast<int64_t>(rf));
  if (r < 0) return k;
  const size_t n = static_cast<size_t>(2 * r + 1);
  k.value.resize(n);
  k.first_derivative.resize(n);
  k.second_derivative.resize(n);
  float s = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float x = static_cast<float>(static_cast<int64_t>(i) - r);
    const float q = x / sigma;
    k.value[i] = std::exp(q * q * -0.5f);
    s += k.value[i];
  }
  const float s2 = sigma * sigma;
  for (size_t i = 0; i < n; ++i) {
    k.value[i] /= s;
    const int64_t xi = static_cast<int64_t>(i) - r;
    const float x = static_cast<float>(xi);
    // The taps carry the sign of x because the filters correlate: a line that rises with the index
    // then gives a positive result.
    k.first_derivative[i] = (x / s2) * k.value[i];
    k.second_derivative[i] = (static_cast<float>(xi * xi) / (s2 * s2) - 1.0f / s2) * k.value[i];
  }
  return k;
}

SeparableKernel separable_kernel(uint64_t size, std::span<const float> taps) {
  TROVEX_CHECK(size > 0 && !taps.empty() && taps.size() % 2 == 1, "a separable kernel has an odd number of taps");
  SeparableKernel k;
  k.taps.assign(taps.begin(), taps.end());
  const uint64_t h = taps.size() / 2;
  k.spans.resize(size);
  for (uint64_t i = 0; i < size; ++i) {
    // With size 10 and 5 taps, position 0 gets {0, 3, 2}: taps 0 to 2 read sample 0, taps 3 and 4
    // read samples 1 and 2. Position 9 gets {7, 3, 0}, and its last two taps repeat sample 9.
    const uint64_t first = i - std::min(i, h);
    k.spans[i] = {first, std::min(size, i + h + 1) - first, h - std::min(i, h)};
  }
  return k;
}

namespace {

// One output position through its span: the clamped correlation.
float span_sum(const SeparableKernel& k, const KernelSpan& s, const float* in, uint64_t stride) {
  float sum = -0.0f;
  for (uint64_t l = 0; l < k.taps.size(); ++l) {
    // Testing l against skip first keeps the unsigned difference from wrapping.
    const uint64_t at = s.first + std::min(s.count - 1, l > s.skip ? l - s.skip : 0);
    sum += k.taps[l] * in[at * stride];
  }
  return sum;
}

void filter_row(const SeparableKernel& k, const float* in, float* out, uint64_t width) {
  const uint64_t taps = k.taps.size(), h = taps / 2;
  // Away from the ends nothing clamps, so taps are added one at a time over the whole interior.
  // The output is zeroed first and must not overlap the input. The h positions at each end go
  // through their spans, as does a whole line too short to have an interior.
  if (2 * h < width) {
    const uint64_t interior = width - 2 * h;
    std::fill(out + h, out + h + interior, 0.0f);
    for (uint64_t l = 0; l < taps; ++l) {
      const float t = k.taps[l];
      for (uint64_t i = 0; i < interior; ++i) out[h + i] += t * in[i + l];
    }
    for (uint64_t i = 0; i < h; ++i) {
      out[i] = span_sum(k, k.spans[i], in, 1);
      out[width - 1 - i] = span_sum(k, k.spans[width - 1 - i], in, 1);
    }
  } else {
    for (uint64_t i = 0; i < width; ++i) out[i] = span_sum(k, k.spans[i], in, 1);
  }
}

}  // namespace

void filter_planes(const SeparableKernel& kernel, const SplineWorkers& workers, std::span<const float> src,
                   std::span<float> dst) {
  const uint64_t width = kernel.spans.size();
  TROVEX_CHECK(src.size() == dst.size() && width > 0 && src.size() % width == 0,
               "a row pass runs over whole rows of equal planes");
  const uint64_t rows = src.size() / width;
  if (rows == 0) return;
  const uint64_t jobs = std::min<uint64_t>(rows, 4 * workers.count());
  // Rounding up can leave fewer chunks than jobs: 9 rows in 8 jobs give 2 rows per chunk and 5
  // chunks, the last with one row.
  const uint64_t per = (rows + jobs - 1) / jobs;
  const uint64_t chunks = (rows + per - 1) / per;
  workers.run(chunks, [&](size_t c, WorkerScratch&) {
    for (uint64_t y = c * per; y < std::min(rows, c * per + per); ++y) {
      filter_row(kernel, src.data() + y * width, dst.data() + y * width, width);
    }
  });
}

void filter_columns_row(const SeparableKernel& kernel, std::span<const float> src, uint64_t width, uint64_t y,
                        std::span<float> out) {
  TROVEX_CHECK(y < kernel.spans.size() && out.size() >= width, "a column-pass row lies inside the plane");
  const KernelSpan& s = kernel.spans[y];
  // Adds whole source rows scaled by one tap each, so memory is read along rows although the
  // filter runs down columns.
  std::fill(out.begin(), out.begin() + width, 0.0f);
  for (uint64_t l = 0; l < kernel.taps.size(); ++l) {
    const uint64_t row = s.first + std::min(s.count - 1, l > s.skip ? l - s.skip : 0);
    const float t = kernel.taps[l];
    const float* in = src.data() + row * width;
    for (uint64_t x = 0; x < width; ++x) out[x] += t * in[x];
  }
}

std::vector<float> blur_plane(uint64_t width, uint64_t height, const SeparableKernel& row_kernel,
                              const SeparableKernel& column_kernel, const SplineWorkers& workers,
                              std::span<const float> src, std::vector<float>& scratch) {
  scratch.resize(src.size());
  // Column sums read rows that other chunks produced, so the row pass has to fill scratch
  // completely first.
  filter_planes(row_kernel, workers, src, scratch);
  TROVEX_CHECK(scratch.size() == width * height && column_kernel.spans.size() == height,
               "the column pass covers the plane");
  std::vector<float> out(width * height, 0.0f);
  // Without rows, jobs would be zero and the division below undefined.
  if (height == 0) return out;
  const uint64_t jobs = std::min<uint64_t>(height, 4 * workers.count());
  const uint64_t per = (height + jobs - 1) / jobs;
  workers.run((height + per - 1) / per, [&](size_t c, WorkerScratch&) {
    for (uint64_t y = c * per; y < std::min(height, c * per + per); ++y) {
      filter_columns_row(column_kernel, scratch, width, y, std::span<float>(out).subspan(y * width, width));
    }
  });
  return out;
}

}  // namespace trovex
