// AVX2 forms of the adaptive quantiser field and the region sums: the shared
// body compiled for AVX2 and FMA. The body performs the same operations in
// the same order as the baseline (no fused multiply-adds are formed), so the
// field's bytes never depend on the processor.
#include "adaptive_quant_body.h"

namespace trovex {

__attribute__((target("avx2,fma"))) void compute_adaptive_quant_field_avx2(
    AdaptiveQuantScratch& scratch, const XybView& xyb, QuantField& tile, uint64_t x0, uint64_t y0, float distance,
    float inv_quant_step) {
  aq_body::compute(scratch, xyb, tile, x0, y0, distance, inv_quant_step);
}

__attribute__((target("avx2,fma"))) RegionStats region_statistics_avx2(const XybView& xyb, uint64_t x0,
                                                                        uint64_t y0, uint64_t width,
                                                                        uint64_t height) {
  return aq_body::region_stats(xyb, x0, y0, width, height);
}

}  // namespace trovex
