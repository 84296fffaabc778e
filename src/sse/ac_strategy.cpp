// Baseline forms of the quantise-and-measure kernels.
#include "ac_strategy_body.h"

namespace trovex {

QuantizeMeasureResult quantize_save_levels_baseline(const QuantizeMeasureArgs& args, int32_t* levels,
                                                    size_t levels_len) {
  return ac_strategy_body::quantize_measure<true>(args, levels, levels_len, nullptr, 0);
}

QuantizeMeasureResult quantize_compute_rate_baseline(const QuantizeMeasureArgs& args, const uint32_t* scan_pos,
                                                     size_t scan_len) {
  return ac_strategy_body::quantize_measure<false>(args, nullptr, 0, scan_pos, scan_len);
}

float rate_log2(float x) { return ac_strategy_body::log2_poly(x); }

}  // namespace trovex
