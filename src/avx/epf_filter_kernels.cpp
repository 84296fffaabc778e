// AVX2 forms of the restoration-filter row kernels: the shared bodies
// compiled for AVX2 (no FMA, and contraction is off project-wide), so they
// give the baseline's bits on eight lanes.
#include "epf_filter/kernels.h"

#pragma GCC push_options
#pragma GCC target("avx2")
#pragma GCC optimize("tree-vectorize")

namespace trovex {
namespace epf_avx2_forms {
#include "epf_filter/kernel_bodies.h"
}  // namespace epf_avx2_forms

EpfKernels epf_kernels_avx2() { return epf_avx2_forms::table(); }

}  // namespace trovex

#pragma GCC pop_options
