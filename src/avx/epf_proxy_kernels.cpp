// AVX2 forms of the filter search's statistics row kernels: the shared
// bodies compiled for AVX2 (no FMA; contraction is off project-wide), so
// they give the baseline's bits.
#include "epf_proxy/row_kernels.h"

// clang takes the target as a function attribute over the region.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#pragma GCC optimize("tree-vectorize")
#endif

namespace trovex {
namespace epf_proxy_avx2_forms {
#include "epf_proxy/row_kernel_bodies.h"
}  // namespace epf_proxy_avx2_forms

EpfProxyKernels epf_proxy_kernels_avx2() { return epf_proxy_avx2_forms::table(); }

}  // namespace trovex

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
