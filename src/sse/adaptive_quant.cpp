// Baseline forms of the adaptive quantiser field and the region sums: the
// shared body compiled for plain x86-64.
#include "adaptive_quant_body.h"

namespace trovex {

// Computes the whole tile by passing rows 0 to tile.ysize to the shared body. The tile's storage
// is grown when it is too small and never shrunk here, so a reused tile may hold more elements
// than xsize * ysize.
void compute_adaptive_quant_field_baseline(AdaptiveQuantScratch& scratch, const XybView& xyb, QuantField& tile,
                                           uint64_t x0, uint64_t y0, float distance, float inv_quant_step) {
  if (tile.data.size() < tile.xsize * tile.ysize) tile.data.resize(tile.xsize * tile.ysize);
  aq_body::compute(scratch, xyb, tile, x0, y0, distance, inv_quant_step, 0, tile.ysize);
}

// Unlike the whole-field form, this one does not size tile.data before it calls the body.
void compute_adaptive_quant_rows_baseline(AdaptiveQuantScratch& scratch, const XybView& xyb, QuantField& tile,
                                          uint64_t x0, uint64_t y0, float distance, float inv_quant_step,
                                          uint64_t row0, uint64_t row1) {
  aq_body::compute(scratch, xyb, tile, x0, y0, distance, inv_quant_step, row0, row1);
}

RegionStats region_statistics_baseline(const XybView& xyb, uint64_t x0, uint64_t y0, uint64_t width,
                                       uint64_t height) {
  return aq_body::region_stats(xyb, x0, y0, width, height);
}

}  // namespace trovex
