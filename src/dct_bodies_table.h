// The kernel group of one form, built from the shared bodies of
// dct_bodies.h. Kept apart from them so that the AVX2 unit builds its group
// with plain instructions: the group is made on every processor, its kernels
// run only on those that have AVX2 and FMA.
#pragma once

#include "dct_bodies.h"

namespace trovex::dct_bodies {

// The kernel groups of one form.
template <class L>
DctShapeKernels shape_kernels() {
  DctShapeKernels k{};
  k.forward[1] = &forward_dct<L, 8, 16>;
  k.forward[2] = &forward_dct<L, 16, 8>;
  k.forward[3] = &forward_dct<L, 16, 16>;
  k.forward[4] = &forward_dct<L, 32, 32>;
  k.forward[8] = &forward_dct<L, 16, 32>;
  k.forward[9] = &forward_dct<L, 32, 16>;
  k.forward[14] = &forward_dct<L, 64, 64>;
  k.forward[15] = &forward_dct<L, 32, 64>;
  k.forward[16] = &forward_dct<L, 64, 32>;
  k.forward[19] = &forward_dct<L, 128, 128>;
  k.forward[20] = &forward_dct<L, 64, 128>;
  k.forward[21] = &forward_dct<L, 128, 64>;
  k.forward[22] = &forward_dct<L, 8, 32>;
  k.forward[23] = &forward_dct<L, 32, 8>;
  k.inverse[1] = &inverse_dct<L, 8, 16>;
  k.inverse[2] = &inverse_dct<L, 16, 8>;
  k.inverse[3] = &inverse_dct<L, 16, 16>;
  k.inverse[4] = &inverse_dct<L, 32, 32>;
  k.inverse[8] = &inverse_dct<L, 16, 32>;
  k.inverse[9] = &inverse_dct<L, 32, 16>;
  k.inverse[14] = &inverse_dct<L, 64, 64>;
  k.inverse[15] = &inverse_dct<L, 32, 64>;
  k.inverse[16] = &inverse_dct<L, 64, 32>;
  k.inverse[19] = &inverse_dct<L, 128, 128>;
  k.inverse[20] = &inverse_dct<L, 64, 128>;
  k.inverse[21] = &inverse_dct<L, 128, 64>;
  k.inverse[22] = &inverse_dct<L, 8, 32>;
  k.inverse[23] = &inverse_dct<L, 32, 8>;
  k.afv = {&forward_afv<L, 0>, &forward_afv<L, 1>, &forward_afv<L, 2>, &forward_afv<L, 3>};
  k.llf_to_dc = {&llf_to_dc<L, 8, 32>,  &llf_to_dc<L, 32, 32>,  &llf_to_dc<L, 16, 32>, &llf_to_dc<L, 32, 16>,
                 &llf_to_dc<L, 64, 64>, &llf_to_dc<L, 32, 64>,  &llf_to_dc<L, 64, 32>, &llf_to_dc<L, 128, 128>,
                 &llf_to_dc<L, 64, 128>, &llf_to_dc<L, 128, 64>};
  return k;
}

}  // namespace trovex::dct_bodies
