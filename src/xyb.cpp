/*
 * Converts image planes to XYB and back. Forward, three float planes are rewritten in place, band
 * by band on the thread pool, and can then be scaled to 32-bit integers as whole planes or 16 x 16
 * blocks. Backward, rows of XYB become linear RGB. The pixel loops come from the table that
 * kernels() returns; the functions here check sizes, skip empty input and split the work around
 * them.
 */
#include "xyb.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

#include "check.h"
#include "image.h"
#include "kernels.h"
#include "thread_pool.h"

namespace trovex {

// Both lists are row-major 3 x 3 matrices that undo each other, so a change to one needs the other
// recomputed. Each row sums to about 1, so a grey pixel gives three equal mixes.
const OpsinMatrices& default_opsin_matrices() {
  static const OpsinMatrices m{
      {0.3f, 0.622f, 0.078f, 0.23f, 0.692f, 0.078f, 0.24342267f, 0.20476748f, 0.55180985f},
      {11.031567f, -9.866944f, -0.16462299f, -3.2541473f, 4.4187703f, -0.16462299f, -3.6588514f, 2.712923f,
       1.9459282f}};
  return m;
}

XybOpsinKernel choose_xyb_kernel() { return kernels().xyb_opsin_rows; }

const XybIntKernels& chosen_xyb_int_kernels() { return kernels().xyb_int; }

XybToLinearKernel xyb_to_linear_kernel() { return kernels().xyb_to_linear; }

void xyb_opsin_rows(XybOpsinKernel kernel, const float* forward, std::span<const float> r,
                    std::span<const float> g, std::span<const float> b, std::span<float> x,
                    std::span<float> y, std::span<float> bo, uint64_t w) {
  TROVEX_CHECK(w != 0, "XYB row width must be non-zero");
  const size_t len = std::min({r.size(), g.size(), b.size(), x.size(), y.size(), bo.size()});
  // The shortest span sets the row count and a partial last row is left out: 10 samples at width 4
  // give 2 rows.
  const size_t rows = len / w;
  if (rows == 0) return;
  kernel(forward, r.data(), g.data(), b.data(), x.data(), y.data(), bo.data(), w, rows);
}

void xyb_convert_planes(Image3& planes, const float* forward, XybOpsinKernel kernel, ThreadPool& pool,
                        size_t threads, WorkerScratch& scratch) {
  const size_t w = planes.xsize(), h = planes.ysize();
  if (w == 0 || h == 0) return;
  TROVEX_CHECK(planes.plane(1).size() == w * h && planes.plane(2).size() == w * h,
               "XYB planes must share one size");
  // About 16K pixels per band, from the image size alone (as the linear
  // conversion before it).
  const size_t rows_per_band = std::max<size_t>(1, (size_t{1} << 14) / w);
  // Width 1000 gives 16 rows per band, so 100 rows make 7 bands, the last with 100 - 96 = 4 rows.
  // Above width 16384 each band is one row.
  const size_t bands = (h + rows_per_band - 1) / rows_per_band;
  auto task = [&](size_t i, WorkerScratch&) {
    const size_t y0 = i * rows_per_band;
    const size_t rows = std::min(rows_per_band, h - y0);
    // The results go to the row the samples came from, so each task first copies the three input
    // rows to a buffer of its own.
    std::vector<float> rowbuf(3 * w, 0.0f);
    for (size_t k = 0; k < rows; ++k) {
      float* p[3];
      for (int c = 0; c < 3; ++c) {
        p[c] = planes.plane(c).row_f32(y0 + k);
        std::memcpy(rowbuf.data() + c * w, p[c], w * sizeof(float));
      }
      xyb_opsin_rows(kernel, forward, {rowbuf.data(), w}, {rowbuf.data() + w, w}, {rowbuf.data() + 2 * w, w},
                     {p[0], w}, {p[1], w}, {p[2], w}, w);
    }
  };
  parallel_for(pool, threads, scratch, bands, threads, task);
}

// ---------------------------------------------------------------------------

int32_t round_to_i32_saturating(float v) {
  // NaN fails every comparison below and would reach the integer cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  float t = std::trunc(v);
  // Halves move away from zero: 2.5 truncates to 2 and becomes 3, -2.5 becomes -3. For an infinity
  // the difference is NaN, so t stays infinite and is clamped below.
  if (std::fabs(v - t) >= 0.5f) t += std::copysign(1.0f, v);
  // INT32_MAX has no exact float, so the upper test uses 2^31; -2^31 is exact and may be cast.
  if (t >= 2147483648.0f) return INT32_MAX;
  if (t < -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(t);
}

// Shifting an unsigned copy keeps overflow defined, with high bits dropped. A base of 1 gives
// 4096, 512 and 256; at 524288 the first product reaches the sign bit and that factor turns
// negative.
std::array<float, 3> xyb_int_factors(int32_t scale_base) {
  const uint32_t b = static_cast<uint32_t>(scale_base);
  return {static_cast<float>(static_cast<int32_t>(b << 12)), static_cast<float>(static_cast<int32_t>(b << 9)),
          static_cast<float>(static_cast<int32_t>(b << 8))};
}

void quantize_xyb_planes(std::span<const float> x, std::span<const float> y, std::span<const float> b,
                         std::span<int32_t> out0, std::span<int32_t> out1, std::span<int32_t> out2,
                         const std::array<float, 3>& factors) {
  const size_t n = x.size();
  TROVEX_CHECK(y.size() == n && b.size() == n && out0.size() == n && out1.size() == n && out2.size() == n,
               "XYB integer planes must share one length");
  if (n == 0) return;
  chosen_xyb_int_kernels().planes(x.data(), y.data(), b.data(), out0.data(), out1.data(), out2.data(), n,
                                  factors.data());
}

// Only the inputs can be checked: out is a bare pointer, and the caller must provide room for
// three integers per sample.
void quantize_planes_to_int(std::span<const float> x, std::span<const float> y, std::span<const float> b,
                            int32_t* out, size_t count, const std::array<float, 3>& factors) {
  TROVEX_CHECK(x.size() >= count && y.size() >= count && b.size() >= count,
               "XYB inputs must hold the converted samples");
  if (count == 0) return;
  chosen_xyb_int_kernels().interleaved(x.data(), y.data(), b.data(), out, count, factors.data());
}

std::variant<XybIntPlanes, EncodeError> xyb_planes_to_int(const Image3& planes, int32_t scale_base) {
  const size_t n = planes.plane(0).size();
  for (int c = 0; c < 3; ++c) {
    TROVEX_CHECK(planes.plane(c).size() >= n, "XYB planes must hold xsize x ysize samples");
  }
  XybIntPlanes out;
  try {
    for (auto& v : out) v.assign(n, 0);
  } catch (const std::bad_alloc&) {
    // Reports the bytes of one plane; a length the vector cannot represent at all is reported as
    // UINT64_MAX instead.
    return EncodeError(EncodeError::AllocationFailed{uint64_t{n} * 4, planes.xsize(), planes.ysize()});
  } catch (const std::length_error&) {
    return EncodeError(EncodeError::AllocationFailed{UINT64_MAX, planes.xsize(), planes.ysize()});
  }
  const auto f = xyb_int_factors(scale_base);
  quantize_xyb_planes({planes.plane(0).f32(), n}, {planes.plane(1).f32(), n}, {planes.plane(2).f32(), n},
                      out[0], out[1], out[2], f);
  return out;
}

void xyb_segment_to_int(const Image3& planes, size_t x0, size_t y0, int32_t scale_base,
                        std::array<int32_t, 768>& out) {
  for (int c = 0; c < 3; ++c) {
    const ImagePlane& p = planes.plane(c);
    // Testing x0 first keeps the unsigned subtraction from wrapping.
    TROVEX_CHECK(x0 <= p.xsize() && p.xsize() - x0 >= 16, "XYB block must lie inside the plane's width");
    TROVEX_CHECK((y0 + 16) <= p.size() / std::max<size_t>(p.xsize(), 1) && p.xsize() != 0,
                 "XYB block must lie inside the plane's rows");
  }
  const auto f = xyb_int_factors(scale_base);
  for (size_t k = 0; k < 16; ++k) {
    const float* px = planes.plane(0).row_f32(y0 + k) + x0;
    const float* py = planes.plane(1).row_f32(y0 + k) + x0;
    const float* pb = planes.plane(2).row_f32(y0 + k) + x0;
    // Each block row fills 16 x 3 = 48 integers, so row k starts at 48 * k and 16 rows fill all
    // 768.
    quantize_planes_to_int({px, 16}, {py, 16}, {pb, 16}, out.data() + 48 * k, 16, f);
  }
}

// ---------------------------------------------------------------------------

void xyb_to_linear_pixel(float x, float y, float b, float& r, float& g, float& bo) {
  const auto& m = default_opsin_matrices().inverse;
  const float tl = (x + y) + OPSIN_CBRT_BIAS;
  const float tm = (y - x) + OPSIN_CBRT_BIAS;
  const float ts = b + OPSIN_CBRT_BIAS;
  const float l = ((tl * tl) * tl) - OPSIN_BIAS;
  const float mm = ((tm * tm) * tm) - OPSIN_BIAS;
  const float s = ((ts * ts) * ts) - OPSIN_BIAS;
  // Float addition is not associative, so regrouping these sums can change the last bits of the
  // result.
  r = (m[1] * mm + m[2] * s) + m[0] * l;
  g = (m[4] * mm + m[5] * s) + m[3] * l;
  bo = (m[7] * mm + m[8] * s) + m[6] * l;
}

void xyb_to_linear_rows(std::span<const float> x, std::span<const float> y, std::span<const float> b,
                        std::span<float> r, std::span<float> g, std::span<float> bo) {
  const size_t n = x.size();
  TROVEX_CHECK(y.size() == n && b.size() == n, "inverse XYB inputs must share one length");
  TROVEX_CHECK(r.size() == n && g.size() == n && bo.size() == n, "inverse XYB outputs must match the inputs");
  size_t k = 0;
  if (n > 0) {
    k = xyb_to_linear_kernel()(default_opsin_matrices(), x.data(), y.data(), b.data(), r.data(), g.data(),
                               bo.data(), n);
  }
  // The kernel returns how many pixels it finished; the scalar form does the rest, such as pixels
  // 16 to 18 when it returns 16 of 19.
  for (size_t i = k; i < n; ++i) xyb_to_linear_pixel(x[i], y[i], b[i], r[i], g[i], bo[i]);
}

}  // namespace trovex
