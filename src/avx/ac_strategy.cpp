// AVX2+FMA forms of the quantise-and-measure kernels: the shared body
// compiled for AVX2 and FMA (eight-lane sums, FMA contraction allowed).
#include "ac_strategy_body.h"

namespace trovex {

__attribute__((target("avx2,fma"))) QuantizeMeasureResult quantize_save_levels_avx2(const QuantizeMeasureArgs& args,
                                                                                    int32_t* levels,
                                                                                    size_t levels_len) {
  return ac_strategy_body::quantize_measure<true>(args, levels, levels_len, nullptr, 0);
}

__attribute__((target("avx2,fma"))) QuantizeMeasureResult quantize_compute_rate_avx2(
    const QuantizeMeasureArgs& args, const uint32_t* scan_pos, size_t scan_len) {
  return ac_strategy_body::quantize_measure<false>(args, nullptr, 0, scan_pos, scan_len);
}

}  // namespace trovex
