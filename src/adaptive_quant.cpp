/*
 * Checks the geometry of an XYB image or region and passes the adaptive quantisation work to the
 * kernel table. The two field functions draw the same scratch part from the worker's scratch, so
 * their calls reuse one working area.
 */
#include "adaptive_quant.h"

#include "check.h"
#include "image.h"
#include "kernels.h"
#include "worker_scratch.h"

namespace trovex {

// The size comes from the image and planes 1 and 2 must match it, so one width and height serve
// all three planes; a subsampled plane stops here.
XybView xyb_view(const Image3& image) {
  XybView v;
  v.x = image.plane(0).f32();
  v.y = image.plane(1).f32();
  v.b = image.plane(2).f32();
  v.xsize = image.xsize();
  v.ysize = image.ysize();
  TROVEX_CHECK(image.plane(1).xsize() == v.xsize && image.plane(2).xsize() == v.xsize &&
                   image.plane(1).ysize() == v.ysize && image.plane(2).ysize() == v.ysize,
               "the three planes have one size");
  return v;
}

void compute_adaptive_quant_field(WorkerScratch& scratch, const XybView& xyb, QuantField& tile, uint64_t x0,
                                  uint64_t y0, float distance, float inv_quant_step) {
  kernels().compute_adaptive_quant_field(scratch.part<AdaptiveQuantScratch>(), xyb, tile, x0, y0, distance,
                                         inv_quant_step);
}

void compute_adaptive_quant_rows(WorkerScratch& scratch, const XybView& xyb, QuantField& tile, uint64_t x0,
                                 uint64_t y0, float distance, float inv_quant_step, uint64_t row0, uint64_t row1) {
  kernels().compute_adaptive_quant_rows(scratch.part<AdaptiveQuantScratch>(), xyb, tile, x0, y0, distance,
                                        inv_quant_step, row0, row1);
}

RegionStats region_statistics(const XybView& xyb, uint64_t x0, uint64_t y0, uint64_t width, uint64_t height) {
  // Callers crop at the border themselves: in an image 100 wide, a region starting at column 96
  // may be at most 4 wide.
  TROVEX_CHECK(width <= 8 && x0 + width <= xyb.xsize && y0 + height <= xyb.ysize,
               "the region lies inside the image and is at most 8 wide");
  return kernels().region_statistics(xyb, x0, y0, width, height);
}

}  // namespace trovex
