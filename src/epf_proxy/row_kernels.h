// Row kernels of the filter search's image statistics: 2x downsampling,
// running 5x5 box sums, variance, the per-pixel structural difference and
// the gradient differences.
//
// Baseline form in src/sse/, AVX2 form in src/avx/; both run the same
// single-precision operations in the same order (no fused multiply-add), so
// they give identical bits. Sums are formed in pixel order.
#pragma once

#include <cstddef>

namespace trovex {

// out[j] = (((a[2j] + b[2j]) + a[2j+1]) + b[2j+1]) x 0.25, j < n.
using Downsample2xRowsKernel = void (*)(const float* a, const float* b, float* out, size_t n);

// out[i] = max(0, msq[i] - mean[i] mean[i]).
using VarianceRowKernel = void (*)(const float* mean, const float* msq, float* out, size_t n);

// Running structural-difference sums over one row of 5x5 box means: S1 += d,
// S4 += d^4 with d = max(0, 1 - s) of the candidate's mean mx, mean of
// squares mx2, mean of products mxr against the reference's mean mr and
// variance vr.
using SsimErrorRowKernel = void (*)(const float* mx, const float* mx2, const float* mxr, const float* mr,
                                    const float* vr, size_t n, float& s1, float& s4);

// Running gradient-difference sums of reference steps r1 - r0 and candidate
// steps c1 - c0: A += |dc - dr|, B += max(0, |dc| - |dr|),
// C += max(0, |dr| - |dc|)^4.
using GradientErrorRowKernel = void (*)(const float* r0, const float* r1, const float* c0, const float* c1, size_t n,
                                        float& a, float& b, float& c);

// Running column sums of the 5x5 box: accumulate adds a row, slide writes
// the sums / 5 to the staging rows and then adds (new - old), finish writes
// the staging rows only. "2" keeps sums of x and x^2, "3" also of x r.
using BoxAccumulate2Kernel = void (*)(float* sx, float* sx2, const float* x, size_t n);
using BoxSlide2Kernel = void (*)(float* sx, float* sx2, float* stage_x, float* stage_x2, const float* x_new,
                                 const float* x_old, size_t n);
using BoxFinish2Kernel = void (*)(const float* sx, const float* sx2, float* stage_x, float* stage_x2, size_t n);
using BoxAccumulate3Kernel = void (*)(float* sx, float* sx2, float* sxr, const float* x, const float* r, size_t n);
using BoxSlide3Kernel = void (*)(float* sx, float* sx2, float* sxr, float* stage_x, float* stage_x2, float* stage_xr,
                                 const float* x_new, const float* r_new, const float* x_old, const float* r_old,
                                 size_t n);
using BoxFinish3Kernel = void (*)(const float* sx, const float* sx2, const float* sxr, float* stage_x,
                                  float* stage_x2, float* stage_xr, size_t n);
// The 5-tap horizontal mean (mirrored borders) of four rows of width w.
using BoxHorizontalRows4Kernel = void (*)(const float* src, size_t w, float* dst);

struct EpfProxyKernels {
  Downsample2xRowsKernel downsample2x_rows;
  Downsample2xRowsKernel downsample2x_offset_rows;  // 0.01 added to each sample first
  VarianceRowKernel variance_row;
  SsimErrorRowKernel ssim_error_row;
  GradientErrorRowKernel gradient_error_row;
  BoxAccumulate2Kernel box_accumulate2;
  BoxSlide2Kernel box_slide2;
  BoxFinish2Kernel box_finish2;
  BoxAccumulate3Kernel box_accumulate3;
  BoxSlide3Kernel box_slide3;
  BoxFinish3Kernel box_finish3;
  BoxHorizontalRows4Kernel box_horizontal_rows4;
};

EpfProxyKernels epf_proxy_kernels_baseline();
EpfProxyKernels epf_proxy_kernels_avx2();

// Mirrors i into [0, n) with the edge sample repeated: -1 -> 0, -2 -> 1,
// n -> n - 1 (n = 1 maps everything to 0).
inline size_t mirror_index(long long i, size_t n) {
  const long long period = 2 * static_cast<long long>(n);
  long long r = i % period;
  if (r < 0) r += period;
  return static_cast<size_t>(r < static_cast<long long>(n) ? r : period - 1 - r);
}

// The 5-tap horizontal mean of one row (the same arithmetic as
// box_horizontal_rows4, for the rows of a short group).
void box_horizontal_row(const float* src, size_t w, float* dst);

}  // namespace trovex
