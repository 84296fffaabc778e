// Row kernels of the visible-difference metric's masking blur, in a baseline
// form (SSE2, src/sse/) and an AVX2 form (src/avx/); the kernel table picks
// one. Both forms compute every output sample with the same operations in
// the same order (the first tap's product, then each later tap's product
// added in tap order; separate multiplies and adds, no fused multiply-add),
// whether the sample falls in a vector lane or in the scalar tail: the forms
// give the same bits, and a sample's value does not depend on where a row
// starts, so region updates reproduce a full evaluation exactly.
#pragma once

#include <cstddef>

namespace trovex::cv_metric_kernels {

// The masking blur's reach and taps.
inline constexpr int kMaskRadius = 6;
inline constexpr int kMaskTaps = 2 * kMaskRadius + 1;

// The offset of the metric's powers P(x, p) = (x + eps)^p - eps^p.
inline constexpr double kEpsilon = 1e-5;

struct Kernels {
  // out[i] = w[0] * rows[0][i] + w[1] * rows[1][i] + ... + w[12] * rows[12][i],
  // i in [0, n), the terms added left to right.
  void (*blur_columns)(const double* const* rows, const double* w, double* out, size_t n);
  // out[i] = w[0] * in[i] + w[1] * in[i + 1] + ... + w[12] * in[i + 12],
  // i in [0, n), the terms added left to right; `in` holds n + 12 samples.
  void (*blur_row)(const double* in, const double* w, double* out, size_t n);
  // The masked difference of one channel, i in [0, n):
  //   mx = w[0] * mask[0][i] + w[1] * mask[1][i] + w[2] * mask[2][i]
  //   du = power[i] / (1 + mx),  d = limit * du / (limit + du)
  //   out[i] = float((d + eps) * (d + eps) - eps * eps)
  // each line's operations in the order written.
  void (*masked_difference)(const double* const* mask, const double* w, const double* power, double limit,
                            float* out, size_t n);
};

const Kernels& baseline_kernels();
// Only to be used when the processor has AVX2.
const Kernels& avx2_kernels();

}  // namespace trovex::cv_metric_kernels
