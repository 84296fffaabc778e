// Baseline form of the bounds of a 32-bit property column (plain x86-64):
// one pass that the compiler vectorises. The AVX2 form is in
// src/avx/column_bounds.cpp.
#include <cstddef>
#include <cstdint>

#include "kernel_forms.h"

namespace trovex {

void column_bounds_baseline(const int32_t* values, size_t count, int32_t* least, int32_t* most) {
  int32_t l = values[0];
  int32_t h = values[0];
  for (size_t i = 1; i < count; ++i) {
    l = values[i] < l ? values[i] : l;
    h = values[i] > h ? values[i] : h;
  }
  *least = l;
  *most = h;
}

}  // namespace trovex
