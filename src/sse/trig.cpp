// The baseline form of the trigonometric kernels: multiply-adds as a
// multiply and an add.
#include "splines/spline_kernels.h"
#include "splines/trig_formulas.h"

namespace trovex {

namespace {

struct PlainOps {
  static constexpr bool fused = false;
  [[gnu::always_inline]] static inline double mad(double a, double b, double c) { return a * b + c; }
};

float cos_baseline(float x) { return trig_formulas::cos<PlainOps>(x); }
std::array<float, 2> sincos_baseline(float x) { return trig_formulas::sincos_f<PlainOps>(x); }
float atan2_baseline(float y, float x) { return trig_formulas::atan2<PlainOps>(y, x); }

}  // namespace

TrigKernels trig_kernels_baseline() { return {&cos_baseline, &sincos_baseline, &atan2_baseline}; }

}  // namespace trovex
