// Image statistics behind the filter search's cost: 2x downsampling of a
// float plane, 5x5 box means and variances of a reference plane, and the
// mean structural difference of a candidate plane against them. Planes are
// row-major with stride equal to their width; borders are mirrored with the
// edge sample repeated.
#pragma once

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "epf_proxy/row_kernels.h"

namespace trovex {

// Statistics of one reference plane: the plane, its 5x5 box mean and
// max(0, box mean of squares - mean^2).
struct BoxStats {
  std::vector<float> image, mean, variance;
  size_t width = 0, height = 0;
};

// Reusable buffers of the box procedure: three running column sums, three
// staging blocks and three output blocks (up to 4 rows each).
struct BoxScratch {
  std::array<std::vector<float>, 9> buffers;
};

// Halves a w x h plane into out ((w/2) x (h/2); odd last row and column
// dropped) with the given row kernel.
void downsample2x_image(const float* source, size_t length, size_t w, size_t h, std::vector<float>& out,
                        Downsample2xRowsKernel rows);

// Halves a w x h plane into its own first (w/2) x (h/2) samples with the
// plain 2x2 mean.
void downsample2x_in_place(float* plane, size_t length, size_t w, size_t h, const EpfProxyKernels& k);

// The statistics of a w x h plane (consumed).
BoxStats box_filter_planes(std::vector<float> plane, size_t w, size_t h, const EpfProxyKernels& k,
                           BoxScratch& scratch);

// The mean structural difference of a candidate plane against the
// statistics, and its 4-norm.
std::pair<float, float> box_filter_plane(const BoxStats& stats, const float* candidate, size_t length,
                                         BoxScratch& scratch, const EpfProxyKernels& k);

}  // namespace trovex
