/*
 * Computes windowed statistics of float planes, and scores a candidate plane against a stored
 * reference. box_filter_planes runs first and keeps the reference with its means and variances;
 * box_filter_plane then reads that result for each candidate. Both go through one box procedure,
 * which hands finished rows in groups to a callback, so no full-size mean planes are needed for
 * the candidate. The caller's BoxScratch is overwritten by each call, so calls running at the same
 * time need separate ones.
 */
#include "epf_proxy/box_filter.h"

#include <algorithm>
#include <cmath>

#include "check.h"

namespace trovex {

namespace {

// Never shrinks, so after a larger plane the buffer keeps its size and old contents; users must go
// by w, not by size().
void grow(std::vector<float>& v, size_t n) {
  if (v.size() < n) v.resize(n, 0.0f);
}

// The 5x5 box procedure over a w x h plane x (and, with r, the products
// x r): running column sums slid down the rows, staged four rows at a time,
// then the horizontal 5-tap mean. `finished(y0, rows, means...)` receives
// each group of finished rows.
template <class Finished>
void box_procedure(const float* x, const float* r, size_t w, size_t h, const EpfProxyKernels& k, BoxScratch& s,
                   Finished&& finished) {
  const bool three = r != nullptr;
  const size_t count = three ? 3 : 2;
  for (size_t i = 0; i < count; ++i) {
    grow(s.buffers[i], w);
    grow(s.buffers[3 + i], 4 * w);
    grow(s.buffers[6 + i], 4 * w);
    // Sums left by an earlier call are cleared here. Negative zero is the exact identity of float
    // addition: -0 + x keeps even the sign of a zero x, where +0 would not.
    std::fill_n(s.buffers[i].begin(), w, -0.0f);
  }
  float* sx = s.buffers[0].data();
  float* sx2 = s.buffers[1].data();
  float* sxr = three ? s.buffers[2].data() : nullptr;
  auto row_x = [&](long long y) { return x + mirror_index(y, h) * w; };
  auto row_r = [&](long long y) { return r + mirror_index(y, h) * w; };
  // Primes the sums with the window of row 0. Rows -2 and -1 mirror to rows 1 and 0, so a tall
  // enough plane adds rows 1, 0, 0, 1, 2.
  for (long long y = -2; y <= 2; ++y) {
    if (three) {
      k.box_accumulate3(sx, sx2, sxr, row_x(y), row_r(y), w);
    } else {
      k.box_accumulate2(sx, sx2, row_x(y), w);
    }
  }
  for (size_t y0 = 0; y0 < h; y0 += 4) {
    const size_t rows = h - y0 < 4 ? h - y0 : 4;
    for (size_t j = 0; j < rows; ++j) {
      const long long y = static_cast<long long>(y0 + j);
      float* st_x = s.buffers[3].data() + j * w;
      float* st_x2 = s.buffers[4].data() + j * w;
      float* st_xr = three ? s.buffers[5].data() + j * w : nullptr;
      const bool last = y0 + j + 1 >= h;
      if (three) {
        if (last) {
          k.box_finish3(sx, sx2, sxr, st_x, st_x2, st_xr, w);
        } else {
          // The slide stages row y from the sums before moving them on to row y + 1: at y = 0 it
          // adds row 3 and drops row -2, leaving -1 to 3. The sums carry over, so rows must be
          // visited in order.
          k.box_slide3(sx, sx2, sxr, st_x, st_x2, st_xr, row_x(y + 3), row_r(y + 3), row_x(y - 2), row_r(y - 2), w);
        }
      } else if (last) {
        k.box_finish2(sx, sx2, st_x, st_x2, w);
      } else {
        k.box_slide2(sx, sx2, st_x, st_x2, row_x(y + 3), row_x(y - 2), w);
      }
    }
    for (size_t i = 0; i < count; ++i) {
      if (rows == 4) {
        // This kernel handles exactly four rows. With h = 10 the groups are 4, 4 and 2, and the
        // last takes the single-row path, as its other staging rows hold old data.
        k.box_horizontal_rows4(s.buffers[3 + i].data(), w, s.buffers[6 + i].data());
      } else {
        for (size_t j = 0; j < rows; ++j) box_horizontal_row(s.buffers[3 + i].data() + j * w, w, s.buffers[6 + i].data() + j * w);
      }
    }
    // The next group overwrites these blocks, so the callback must use them up before it returns.
    finished(y0, rows, s.buffers[6].data(), s.buffers[7].data(), three ? s.buffers[8].data() : nullptr);
  }
}

}  // namespace

void downsample2x_image(const float* source, size_t length, size_t w, size_t h, std::vector<float>& out,
                        Downsample2xRowsKernel rows) {
  TROVEX_CHECK(length >= w * h, "the plane holds w x h samples");
  const size_t hw = w / 2, hh = h / 2;
  out.resize(hw * hh);
  for (size_t y = 0; y < hh; ++y) rows(source + 2 * y * w, source + (2 * y + 1) * w, out.data() + y * hw, hw);
}

void downsample2x_in_place(float* plane, size_t length, size_t w, size_t h, const EpfProxyKernels& k) {
  TROVEX_CHECK(length >= w * h, "the plane holds w x h samples");
  const size_t hw = w / 2, hh = h / 2;
  // Ascending order keeps unread input intact. For y >= 1 the output ends at (y + 1) * hw, no
  // later than its source row's start at 2 * y * w; for y = 0, output j lands on sample j, which
  // the kernel has already read.
  for (size_t y = 0; y < hh; ++y) k.downsample2x_rows(plane + 2 * y * w, plane + (2 * y + 1) * w, plane + y * hw, hw);
}

BoxStats box_filter_planes(std::vector<float> plane, size_t w, size_t h, const EpfProxyKernels& k,
                           BoxScratch& scratch) {
  TROVEX_CHECK(plane.size() == w * h, "the plane holds w x h samples");
  BoxStats stats;
  stats.width = w;
  stats.height = h;
  stats.mean.assign(w * h, 0.0f);
  stats.variance.assign(w * h, 0.0f);
  stats.image = std::move(plane);
  if (w == 0 || h == 0) return stats;
  box_procedure(stats.image.data(), nullptr, w, h, k, scratch,
                [&](size_t y0, size_t rows, const float* mx, const float* mx2, const float*) {
                  for (size_t j = 0; j < rows; ++j) {
                    std::copy_n(mx + j * w, w, stats.mean.data() + (y0 + j) * w);
                    k.variance_row(mx + j * w, mx2 + j * w, stats.variance.data() + (y0 + j) * w, w);
                  }
                });
  return stats;
}

std::pair<float, float> box_filter_plane(const BoxStats& stats, const float* candidate, size_t length,
                                         BoxScratch& scratch, const EpfProxyKernels& k) {
  const size_t w = stats.width, h = stats.height;
  TROVEX_CHECK(w > 0 && h > 0, "assertion failed: w > 0 && h > 0");
  TROVEX_CHECK(length == w * h, "the candidate holds w x h samples");
  TROVEX_CHECK(stats.image.size() == length, "the candidate matches the statistics");
  float s1 = 0.0f, s4 = 0.0f;
  // The candidate is passed as x and the reference as r, so the third mean is that of their
  // products, from which the kernel forms the covariance. s1 and s4 run on through all rows.
  box_procedure(candidate, stats.image.data(), w, h, k, scratch,
                [&](size_t y0, size_t rows, const float* mx, const float* mx2, const float* mxr) {
                  for (size_t j = 0; j < rows; ++j) {
                    const size_t o = (y0 + j) * w;
                    k.ssim_error_row(mx + j * w, mx2 + j * w, mxr + j * w, stats.mean.data() + o,
                                     stats.variance.data() + o, w, s1, s4);
                  }
                });
  const float n = static_cast<float>(w * h);
  // Two square roots give the fourth root, which weighs concentrated errors more: differences 0.5,
  // 0, 0, 0 give a mean of 0.125 but a 4-norm of about 0.354.
  return {s1 / n, std::sqrt(std::sqrt(s4 / n))};
}

}  // namespace trovex
