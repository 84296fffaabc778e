// Baseline forms of the quantise-and-measure kernels.
#include "ac_strategy_body.h"

namespace trovex {

// The true instantiation of the shared kernel: it is handed the level buffer and its length, and a
// null scan table of length 0.
QuantizeMeasureResult quantize_save_levels_baseline(const QuantizeMeasureArgs& args, int32_t* levels,
                                                    size_t levels_len) {
  return ac_strategy_body::quantize_measure<true>(args, levels, levels_len, nullptr, 0);
}

// The false instantiation, with the optional arguments the other way round: scan positions are
// passed and the level buffer is null with length 0.
QuantizeMeasureResult quantize_compute_rate_baseline(const QuantizeMeasureArgs& args, const uint32_t* scan_pos,
                                                     size_t scan_len) {
  return ac_strategy_body::quantize_measure<false>(args, nullptr, 0, scan_pos, scan_len);
}

float rate_log2(float x) { return ac_strategy_body::log2_poly(x); }

TextureStats region_texture_stats_baseline(const TexturePlanes& planes, size_t x, size_t y, size_t w, size_t h,
                                           float eps) {
  return ac_strategy_body::texture_stats<false>(planes, x, y, w, h, eps);
}

// Runs the same template as the plain texture statistics with its flag set to true, so a change in
// the shared body reaches both.
TextureStats region_texture_chroma_stats_baseline(const TexturePlanes& planes, size_t x, size_t y, size_t w,
                                                  size_t h, float eps) {
  return ac_strategy_body::texture_stats<true>(planes, x, y, w, h, eps);
}

CflBlockFitSums cfl_block_fit_sums_baseline(const float* a, const float* b, const float* c, const float* p,
                                       const float* q) {
  return ac_strategy_body::cfl_fit_sums(a, b, c, p, q);
}

}  // namespace trovex
