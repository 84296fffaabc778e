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

__attribute__((target("avx2,fma"))) TextureStats region_texture_stats_avx2(const TexturePlanes& planes, size_t x, size_t y, size_t w, size_t h,
                                           float eps) {
  return ac_strategy_body::texture_stats<false>(planes, x, y, w, h, eps);
}

__attribute__((target("avx2,fma"))) TextureStats region_texture_chroma_stats_avx2(const TexturePlanes& planes, size_t x, size_t y, size_t w,
                                                  size_t h, float eps) {
  return ac_strategy_body::texture_stats<true>(planes, x, y, w, h, eps);
}

__attribute__((target("avx2,fma"))) CflBlockFitSums cfl_block_fit_sums_avx2(const float* a, const float* b, const float* c, const float* p,
                                       const float* q) {
  return ac_strategy_body::cfl_fit_sums(a, b, c, p, q);
}

}  // namespace trovex
