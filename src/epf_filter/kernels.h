// Row kernels of the restoration-filter models: the edge-preserving filter's
// distance, patch and weighted-mean rows, the 3x3 smoothing row, the
// per-block inverse sigma, and the row additions and coefficient scatter of
// the DC smoothing correction.
//
// Every kernel has a baseline form (src/sse/) and an AVX2 form (src/avx/).
// Both perform the same single-precision operations in the same order, with
// no fused multiply-add, so they give identical bits; the table holds the
// AVX2 forms when the processor (and its operating system) runs AVX2.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trovex {

// out[i] = ((0 + |a0 - b0| s0) + |a1 - b1| s1) + |a2 - b2| s2.
using EpfDifferenceRowKernel = void (*)(const float* const a[3], const float* const b[3], const float scales[3],
                                        float* out, size_t n);

// out[i] = ((r1 + r2) + r0) + (r3 + r4): centre r0, left r1, right r2, up r3,
// down r4 of a distance row.
using EpfPatchRowKernel = void (*)(const float* r0, const float* r1, const float* r2, const float* r3,
                                   const float* r4, float* out, size_t n);

// One neighbour of the weighted mean: its three sample rows and its distance
// row, all aligned with the centre.
struct EpfNeighbour {
  const float* samples[3];
  const float* distance;
};

// Samples below this inverse sigma leave their block unfiltered.
inline constexpr float EPF_MIN_INVERSE_SIGMA = -3.905243f;

// The inputs of one weighted row. Column x of the row is image column x, so
// inverse_sigma[x / 8] is the value of its block; columns 0 and 7 of every
// block (and every column when all_border is set) use border_factor.
struct EpfWeightedRow {
  const float* centre[3];
  const EpfNeighbour* neighbours;
  size_t neighbour_count;
  const float* inverse_sigma;  // ceil(n / 8) values
  float inner_factor;
  float border_factor;
  bool all_border;
};

// o_p[x] = (c_p + sum u_p w) / (1 + sum w), w = max(d k + 1, 0) (0 for NaN)
// with k = sigma x factor, or every w = 0 when sigma < EPF_MIN_INVERSE_SIGMA.
// With o0 and o2 null only the second plane is computed (the same values);
// the first and third planes' rows are then not read.
using EpfWeightedRowKernel = void (*)(const EpfWeightedRow& row, float* o0, float* o1, float* o2, size_t n);

// One output row of the 3x3 smoothing with edge columns repeated:
// out = corners w2 + (mid w0 + edges w1).
using SmoothRowKernel = void (*)(const float* top, const float* mid, const float* bottom, float w0, float w1,
                                 float w2, float* out, size_t n);

// out[i] = 1 / min((b / m[i]) a, -0.0001); a NaN product gives -10000.
using EpfInverseSigmaKernel = void (*)(const float* m, float* out, size_t n, float a, float b);

// dst[i] += src[i].
using AddRowKernel = void (*)(float* dst, size_t n, const float* src);
// dst[i] += c.
using AddScalarKernel = void (*)(float* dst, size_t n, float c);
// out[(i / m) 8m + i % m] = sum_j M[i n + j] v[j], j ascending, for i < n.
using ScatterLlfKernel = void (*)(const float* matrix, const float* v, size_t n, size_t m, float* out);

// The eight kernels, in their slot order.
struct EpfKernels {
  EpfDifferenceRowKernel difference_row;
  EpfPatchRowKernel patch_row;
  EpfWeightedRowKernel weighted_row;
  SmoothRowKernel smooth_row;
  EpfInverseSigmaKernel inverse_sigma;
  AddRowKernel add_row;
  AddScalarKernel add_scalar;
  ScatterLlfKernel scatter_llf_from_dc;
};

EpfKernels epf_kernels_baseline();
EpfKernels epf_kernels_avx2();

}  // namespace trovex
