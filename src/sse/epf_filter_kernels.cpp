// Baseline forms of the restoration-filter row kernels.
#include "epf_filter/kernels.h"

namespace trovex {
namespace epf_baseline_forms {
#include "epf_filter/kernel_bodies.h"
}  // namespace epf_baseline_forms

EpfKernels epf_kernels_baseline() { return epf_baseline_forms::table(); }

}  // namespace trovex
