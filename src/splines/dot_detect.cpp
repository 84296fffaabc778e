/*
 * Finds small bright and dark dots in the Y plane and describes each as a one-point spline with
 * one or more quantised variants. find_dot_candidates marks peaks that stand out from their
 * surroundings, fit_dots measures background, centre and width around each and fits templates of
 * neighbouring widths, and detect_dots runs the fits in chunks, sorts them strongest first,
 * filters weak ones and adds variants in shared colours. The sign of the strength, and later of
 * the first sigma coefficient, carries the polarity. Fits refer to candidates by index, so that
 * list must stay unchanged until they are sorted.
 */
#include "splines/dot_detect.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>

#include "check.h"
#include "splines/dot_template.h"

namespace trovex {

namespace {

// The 7x7 opening (minimum then maximum, windows clipped at the border) of M Y.
std::vector<float> opening(const std::vector<float>& v, uint64_t w, uint64_t h) {
  auto pass = [&](const std::vector<float>& in, bool is_max, bool along_x) {
    std::vector<float> out(in.size());
    for (uint64_t y = 0; y < h; ++y) {
      for (uint64_t x = 0; x < w; ++x) {
        float e = is_max ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
        for (int64_t d = -3; d <= 3; ++d) {
          const int64_t xx = static_cast<int64_t>(x) + (along_x ? d : 0), yy = static_cast<int64_t>(y) + (along_x ? 0 : d);
          if (xx < 0 || yy < 0 || xx >= static_cast<int64_t>(w) || yy >= static_cast<int64_t>(h)) continue;
          const float s = in[static_cast<uint64_t>(yy) * w + static_cast<uint64_t>(xx)];
          e = is_max ? std::max(e, s) : std::min(e, s);
        }
        out[y * w + x] = e;
      }
    }
    return out;
  };
  // Both minima must come before the maxima: this flattens peaks too small to hold a 7x7 square,
  // while the reverse order would fill dark spots instead.
  return pass(pass(pass(pass(v, false, true), false, false), true, true), true, false);
}

// The mixed comparisons pick one of two equal neighbours, the first in raster order. All 8
// neighbours are read without bounds checks, so (x, y) must not lie on the border.
bool local_max(const std::vector<float>& t, uint64_t w, uint64_t x, uint64_t y) {
  const float v = t[y * w + x];
  for (int64_t dx = -1; dx <= 1; ++dx) {
    if (!(v > t[(y - 1) * w + x + dx])) return false;   // the row above: strictly
    if (!(v >= t[(y + 1) * w + x + dx])) return false;  // the row below: at least
  }
  return v > t[y * w + x - 1] && v >= t[y * w + x + 1];
}

float median_of(std::array<float, 9> v) {
  std::sort(v.begin(), v.end());
  return v[4];
}

}  // namespace

std::vector<DotCandidate> find_dot_candidates(const Image3& planes, const SplineWorkers& workers) {
  (void)workers;  // one whole-plane pass gives what the row bands would
  const uint64_t w = planes.xsize(), h = planes.ysize();
  std::vector<DotCandidate> out;
  // A peak needs 5 pixels on each side; at a width of 11 only column 5 is left.
  if (w < 11 || h < 11) return out;
  const float* y = planes.plane(1).f32();
  std::vector<float> bright(y, y + w * h), dark(w * h);
  for (uint64_t i = 0; i < w * h; ++i) dark[i] = -y[i];
  const std::vector<float> ob = opening(bright, w, h), od = opening(dark, w, h);
  std::vector<float> tb(w * h), td(w * h);
  for (uint64_t i = 0; i < w * h; ++i) {
    tb[i] = std::max(bright[i] - ob[i], 0.0f);
    td[i] = std::max(dark[i] - od[i], 0.0f);
  }
  // The 5-pixel margin covers the offsets of up to 4 that fit_dots reads without bounds checks.
  for (uint64_t r = 5; r + 5 < h; ++r) {
    for (uint64_t x = 5; x + 5 < w; ++x) {
      if (tb[r * w + x] >= 0.025f && local_max(tb, w, x, r)) out.push_back({x, tb[r * w + x], r});
      if (td[r * w + x] >= 0.015f && local_max(td, w, x, r)) out.push_back({x, -td[r * w + x], r});
    }
  }
  return out;
}

std::vector<DotFit> fit_dots(const Image3& planes, const std::vector<DotCandidate>& candidates, uint64_t first,
                             uint64_t end) {
  const uint64_t w = planes.xsize();
  std::vector<DotFit> fits;
  for (uint64_t ci = first; ci < end; ++ci) {
    const DotCandidate& cand = candidates[ci];
    const int64_t x = static_cast<int64_t>(cand.x), y = static_cast<int64_t>(cand.y);
    const float s = cand.strength < 0 ? -1.0f : 1.0f, a = std::fabs(cand.strength);
    // Plane 1 goes first because its noise test can reject the candidate before the other planes
    // are measured.
    const int plane_order[3] = {1, 0, 2};
    std::array<float, 3> bg{}, gx{}, gy{};
    bool noisy = false;
    for (int p : plane_order) {
      const float* P = planes.plane(p).f32();
      auto at = [&](int64_t dx, int64_t dy) { return P[static_cast<uint64_t>(y + dy) * w + static_cast<uint64_t>(x + dx)]; };
      // Only dark dots get a sloped background; for bright ones gx and gy stay 0. A slope is the
      // difference across 8 pixels times 1/8, so 0.4 gives 0.05 per pixel, and the median of nine
      // resists a few disturbed rows.
      if (cand.strength < 0) {
        std::array<float, 9> sx, sy;
        for (int i = -4; i <= 4; ++i) {
          sx[i + 4] = (at(4, i) - at(-4, i)) * 0.125f;
          sy[i + 4] = (at(i, 4) - at(i, -4)) * 0.125f;
        }
        gx[p] = median_of(sx);
        gy[p] = median_of(sy);
      }
      std::vector<float> ring;
      for (int64_t dx = -4; dx <= 4; ++dx) {
        ring.push_back(at(dx, -4) - gx[p] * dx - gy[p] * -4);
        ring.push_back(at(dx, 4) - gx[p] * dx - gy[p] * 4);
      }
      for (int64_t dy = -3; dy <= 3; ++dy) {
        ring.push_back(at(-4, dy) - gx[p] * -4 - gy[p] * dy);
        ring.push_back(at(4, dy) - gx[p] * 4 - gy[p] * dy);
      }
      std::vector<float> sorted = ring;
      // The ring has 2 * 9 + 2 * 7 = 32 samples, so index 16 is the upper median. The total order
      // keeps the sort valid even with NaN samples.
      std::sort(sorted.begin(), sorted.end(), [](float l, float r) { return std::strong_order(l, r) < 0; });
      bg[p] = sorted[16];
      if (p == 1) {
        int quiet = 0;
        // At least 17 of the 32 samples must lie close to the background, the same as testing the
        // upper median of the deviations. For a = 0.05, close means within (0.01 - 0.0001) /
        // 1.4826, about 0.0067.
        for (float u : ring) quiet += (std::fabs(u - bg[p]) * 1.4826f + 0.0001f) * 5.0f <= a ? 1 : 0;
        if (quiet <= 16) {
          noisy = true;
          break;
        }
      }
    }
    if (noisy) continue;
    auto residual = [&](int p, int64_t dx, int64_t dy) {
      return planes.plane(p).f32()[static_cast<uint64_t>(y + dy) * w + static_cast<uint64_t>(x + dx)] - bg[p] -
             gx[p] * static_cast<float>(dx) - gy[p] * static_cast<float>(dy);
    };
    // Residuals of the wrong sign weigh nothing, so they cannot pull the centre or widen the dot.
    auto weight = [&](int64_t dx, int64_t dy) { return std::max(s * residual(1, dx, dy), 0.0f); };
    float m = 0, mx = 0, my = 0;
    for (int64_t dy = -1; dy <= 1; ++dy) {
      for (int64_t dx = -1; dx <= 1; ++dx) {
        const float wt = weight(dx, dy);
        m += wt;
        mx += static_cast<float>(dx) * wt;
        my += static_cast<float>(dy) * wt;
      }
    }
    if (!(m > 0)) continue;
    const float cx = static_cast<float>(x) + mx / m, cy = static_cast<float>(y) + my / m;
    float q = 0, sw = 0;
    for (int64_t dy = -2; dy <= 2; ++dy) {
      for (int64_t dx = -2; dx <= 2; ++dx) {
        const float wt = weight(dx, dy);
        const float ex = static_cast<float>(x + dx) - cx, ey = static_cast<float>(y + dy) - cy;
        q += wt * (ex * ex + ey * ey);
        sw += wt;
      }
    }
    q /= std::max(sw, 1e-9f);
    // Half of q is the variance along one axis, less 1/12 for the width of a pixel. For q = 1 this
    // is 0.4167, its root 0.645, and 0.645 / 0.2222 rounds to d = 3.
    const float variance = std::max(q * 0.5f - 0.083333336f, 0.04f);
    const int32_t d = std::clamp(round_to_i32(std::sqrt(variance) / 0.2222f), 1, 10);
    // k is 3 for d = 1 (2.83 rounded up) and 4 for larger d, where the cap keeps the patch inside
    // the margin of find_dot_candidates.
    const int64_t k = std::min<int64_t>(static_cast<int64_t>(std::ceil(static_cast<float>(d + 1) * 3.0f * 0.2222f + 1.5f)), 4);
    const int64_t side = 2 * k + 1;
    std::vector<float> rx(side * side), ry(side * side), rb(side * side);
    float energy = 0;
    for (int64_t i = -k; i <= k; ++i) {
      for (int64_t j = -k; j <= k; ++j) {
        const uint64_t e = static_cast<uint64_t>((i + k) * side + (j + k));
        rx[e] = residual(0, j, i);
        ry[e] = residual(1, j, i);
        rb[e] = residual(2, j, i);
        energy += ry[e] * ry[e];
      }
    }
    const int32_t cx0 = round_to_i32(cx), cy0 = round_to_i32(cy);
    const float level = (cand.strength < 0 ? 0.65f : 0.15f) * energy;
    DotFit fit;
    // Tries the estimated width and its two neighbours; at d = 1 width 0 is skipped.
    for (int32_t r = d - 1; r <= d + 1; ++r) {
      if (r <= 0) continue;
      const float sigma = static_cast<float>(r) * 0.2222f, inv = 1.0f / sigma;
      std::vector<float> t(side * side);
      float n = 0;
      for (int64_t i = -k; i <= k; ++i) {
        for (int64_t j = -k; j <= k; ++j) {
          const float ex = static_cast<float>(x + j) - static_cast<float>(cx0);
          const float ey = static_cast<float>(y + i) - static_cast<float>(cy0);
          const float hh = std::sqrt(ex * ex + ey * ey) * 0.5f;
          const float v = erf_approx((hh + 0.35355338f) * inv) - erf_approx((hh - 0.35355338f) * inv);
          const float tv = sigma * 0.25f * (v * v);
          t[static_cast<uint64_t>((i + k) * side + (j + k))] = tv;
          n += tv * tv;
        }
      }
      if (!(n > 0)) continue;
      float ty = 0, tx = 0, tb = 0;
      for (size_t e = 0; e < t.size(); ++e) {
        ty += t[e] * ry[e];
        tx += t[e] * rx[e];
        tb += t[e] * rb[e];
      }
      // Least-squares amplitude; ay * ay * n is the energy it explains. A fit with the wrong sign,
      // a tiny amplitude or too small a share (65% for dark, 15% for bright) is dropped, and zero
      // energy never reaches the division below.
      const float ay = ty / n;
      if (s * ay < 0.002f || ay * ay * n < level) continue;
      // Amplitudes are quantised in half octaves: 0.02 is 10 times 0.002, 2 * log2(10) = 6.64
      // rounds to 7, and amp becomes 0.0226. The colour codes are ratios to this rounded amp, not
      // to ay.
      const int32_t ex = round_to_i32(2.0f * fast_log2(std::fabs(ay) / 0.002f));
      const float amp = fast_exp2(static_cast<float>(ex) * 0.5f) * 0.002f * s;
      const int32_t code_x = std::clamp(round_to_i32((tx / n) / amp / 0.02f), -4, 4);
      const int32_t code_b = std::clamp(round_to_i32(((tb / n) / amp - 1.0f) * 4.0f), -4, 4);
      QuantizedSpline dot;
      dot.control_points = {{cx0, cy0}};
      dot.color_dct[0][0] = code_x;
      dot.color_dct[1][0] = ex;
      dot.color_dct[2][0] = code_b;
      dot.sigma_dct[0] = static_cast<int32_t>(s) * r;
      fit.candidate.variants.push_back(dot);
      fit.scores.push_back(ay * ay * n / energy);
    }
    if (fit.candidate.variants.empty()) continue;
    fit.candidate.kind = 1;
    fit.candidate.bit_factor = 1.0f;
    fit.candidate_index = ci;
    fits.push_back(std::move(fit));
  }
  return fits;
}

std::vector<SplineCandidate> detect_dots(const Image3& planes, const SplineWorkers& workers) {
  const uint64_t w = planes.xsize(), h = planes.ysize();
  const std::vector<DotCandidate> candidates = find_dot_candidates(planes, workers);
  const uint64_t n = candidates.size();
  // Chunks have a fixed size and are joined in order, so the result does not depend on the worker
  // count: 2500 candidates give 3 chunks, the last with 452.
  std::vector<std::vector<DotFit>> chunks((n + 1023) / 1024);
  workers.run(chunks.size(), [&](size_t a, WorkerScratch&) {
    chunks[a] = fit_dots(planes, candidates, 1024 * a, std::min<uint64_t>(n, 1024 * a + 1024));
  });
  std::vector<DotFit> fits;
  for (std::vector<DotFit>& c : chunks) {
    for (DotFit& f : c) fits.push_back(std::move(f));
  }
  // Without the sign bit, the bits order like the absolute value, so -0.04 and 0.04 tie and the
  // lower index goes first.
  auto magnitude = [&](const DotFit& f) {
    return std::bit_cast<uint32_t>(candidates[f.candidate_index].strength) & 0x7FFFFFFFu;
  };
  std::stable_sort(fits.begin(), fits.end(), [&](const DotFit& a, const DotFit& b) {
    return magnitude(a) != magnitude(b) ? magnitude(a) > magnitude(b) : a.candidate_index < b.candidate_index;
  });
  uint64_t good = 0;
  for (const DotFit& f : fits) {
    if (f.candidate.variants[0].sigma_dct[0] > 0 &&
        std::any_of(f.scores.begin(), f.scores.end(), [](float v) { return v >= 0.65f; })) {
      ++good;
    }
  }
  // 400 well-fitting bright dots per million pixels make the image dense: 2000 x 1000 pixels need
  // 800.
  const bool dense = static_cast<float>(good) * 1000000.0f >= static_cast<float>(w * h) * 400.0f;
  std::vector<SplineCandidate> kept;
  // In a sparse image bright dots keep only variants scoring at least 0.65; dark ones already met
  // that share in fit_dots.
  for (DotFit& f : fits) {
    if (dense || f.candidate.variants[0].sigma_dct[0] <= 0) {
      kept.push_back(std::move(f.candidate));
      continue;
    }
    SplineCandidate c = f.candidate;
    c.variants.clear();
    for (size_t v = 0; v < f.candidate.variants.size(); ++v) {
      if (f.scores[v] >= 0.65f) c.variants.push_back(f.candidate.variants[v]);
    }
    if (!c.variants.empty()) kept.push_back(std::move(c));
  }
  std::map<std::tuple<bool, int32_t, int32_t>, uint64_t> colours;
  for (const SplineCandidate& c : kept) {
    const QuantizedSpline& mid = c.variants[c.variants.size() / 2];
    ++colours[{mid.sigma_dct[0] < 0, mid.color_dct[0][0], mid.color_dct[2][0]}];
  }
  std::array<std::pair<int32_t, int32_t>, 2> mode{};
  std::array<uint64_t, 2> best{};
  for (const auto& [key, count] : colours) {  // ascending (x, b) within each polarity: ties keep the smaller
    const size_t dark = std::get<0>(key) ? 1 : 0;
    if (count > best[dark]) {
      best[dark] = count;
      mode[dark] = {std::get<1>(key), std::get<2>(key)};
    }
  }
  // render_dot takes the colour codes too, so each recoloured copy is tested anew. With g = 4 and
  // w = 100, x must lie in 4 to 95.
  auto fits_image = [&](const QuantizedSpline& v) {
    const int64_t g = render_dot({v.sigma_dct[0], v.color_dct[1][0], v.color_dct[0][0], v.color_dct[2][0]}).grid_radius;
    const int64_t x = v.control_points[0].x, y = v.control_points[0].y;
    return x - g >= 0 && y - g >= 0 && x + g + 1 <= static_cast<int64_t>(w) && y + g + 1 <= static_cast<int64_t>(h);
  };
  std::vector<SplineCandidate> out;
  for (SplineCandidate& c : kept) {
    const size_t dark = c.variants[0].sigma_dct[0] < 0 ? 1 : 0;
    // The shared colours are the polarity's most frequent pair and (0, 0), listed once if they are
    // equal.
    std::vector<std::pair<int32_t, int32_t>> refs;
    if (mode[dark] != std::pair<int32_t, int32_t>{0, 0}) refs.push_back(mode[dark]);
    refs.push_back({0, 0});
    std::vector<QuantizedSpline> variants;
    for (const QuantizedSpline& v : c.variants) {
      const std::pair<int32_t, int32_t> own = {v.color_dct[0][0], v.color_dct[2][0]};
      // The variant's own colour is added only if the shared ones lack it, so it does not appear
      // twice; one variant yields at most three.
      if (std::find(refs.begin(), refs.end(), own) == refs.end() && fits_image(v)) variants.push_back(v);
      for (const auto& [cx, cb] : refs) {
        QuantizedSpline copy = v;
        copy.color_dct[0][0] = cx;
        copy.color_dct[2][0] = cb;
        if (fits_image(copy)) variants.push_back(copy);
      }
    }
    if (variants.empty()) continue;
    c.variants = std::move(variants);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace trovex
