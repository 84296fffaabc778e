// The AVX2 + FMA form of the trigonometric kernels: every multiply-add
// fused.
#include <cmath>

#include "splines/spline_kernels.h"
#include "splines/trig_formulas.h"

#define TROVEX_FMA __attribute__((target("avx2,fma")))

namespace trovex {

namespace {

struct FusedOps {
  static constexpr bool fused = true;
  // (Inlined into the fused bodies below, where the builtin becomes one instruction.)
  [[gnu::always_inline]] static inline double mad(double a, double b, double c) {
    return __builtin_fma(a, b, c);
  }
};

TROVEX_FMA float cos_fma(float x) { return trig_formulas::cos<FusedOps>(x); }
TROVEX_FMA std::array<float, 2> sincos_fma(float x) { return trig_formulas::sincos_f<FusedOps>(x); }
TROVEX_FMA float atan2_fma(float y, float x) { return trig_formulas::atan2<FusedOps>(y, x); }

}  // namespace

TrigKernels trig_kernels_avx2() { return {&cos_fma, &sincos_fma, &atan2_fma}; }

}  // namespace trovex
