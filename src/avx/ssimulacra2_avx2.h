// Row kernels of the SSIMULACRA2 metric, in a baseline form (SSE2, src/sse/)
// and an AVX2 form (src/avx/); the kernel table picks one. Every output
// sample is computed by the same sequence of operations (separate multiplies
// and adds, no fused multiply-add) whichever form runs and whether it falls
// in a vector lane or in the scalar tail: the two forms give the same bits,
// and a sample's value does not depend on where a row starts, so region
// updates reproduce a full evaluation exactly.
#pragma once

#include <cstddef>

namespace trovex::ssimulacra2_kernels {

inline constexpr int kRadius = 6;
inline constexpr int kTaps = 2 * kRadius + 1;
inline constexpr float kC1 = 0.0001f;
inline constexpr float kC2 = 0.0003f;

struct Kernels {
  // out[i] = sum over k of w[k] * in[i + k], i in [0, n); `in` holds n + 12
  // samples. Taps are added in order k = 0 ... 12.
  void (*blur_row)(const float* in, const float* w, float* out, size_t n);
  // Vertical blur of the five quantities (img1, img2, img1^2, img2^2,
  // img1*img2), rows[q * 13 + k] being row k of quantity q, followed by the
  // three maps of each sample: SSIM error, artifact and detail lost. Both
  // images are given less `offset` (img1 and img2 here too), which keeps
  // variances precise in float; the offset is added back for the mean term.
  void (*blur_columns_and_maps)(const float* const* rows, const float* w, const float* img1, const float* img2,
                                float offset, size_t n, float* ssim, float* artifact, float* detail_lost);
};

const Kernels& baseline_kernels();
// Only to be used when the processor has AVX2.
const Kernels& avx2_kernels();

}  // namespace trovex::ssimulacra2_kernels
