// The decoder's 3x3 smoothing of a whole image, plane by plane through the
// encoder's one-plane form: the model the loop-filter tests compare with.
#pragma once

#include "epf_filter.h"
#include "image.h"

namespace trovex {

inline Image3 gaborish_smooth_copy(const Image3& image, const EpfKernels& k = epf_kernels()) {
  return Image3(gaborish_smooth_plane_copy(image.plane(0), k), gaborish_smooth_plane_copy(image.plane(1), k),
                gaborish_smooth_plane_copy(image.plane(2), k));
}

}  // namespace trovex
