// AVX2 forms of the filter search's statistics row kernels: the shared
// bodies compiled for AVX2 (no FMA; contraction is off project-wide), so
// they give the baseline's bits.
#include "epf_proxy/row_kernels.h"

#pragma GCC push_options
#pragma GCC target("avx2")
#pragma GCC optimize("tree-vectorize")

namespace trovex {
namespace epf_proxy_avx2_forms {
#include "epf_proxy/row_kernel_bodies.h"
}  // namespace epf_proxy_avx2_forms

EpfProxyKernels epf_proxy_kernels_avx2() { return epf_proxy_avx2_forms::table(); }

}  // namespace trovex

#pragma GCC pop_options
