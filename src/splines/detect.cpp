#include "splines/detect.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "check.h"
#include "splines/filter.h"

namespace trovex {

RidgeMaps ridge_response(const KernelTable& kernels, const SplineWorkers& workers, std::span<const float> y_plane,
                         uint64_t width, uint64_t height) {
  TROVEX_CHECK(y_plane.size() == width * height && width > 0 && height > 0, "the Y plane has the frame's size");
  RidgeMaps m;
  m.width = width;
  m.height = height;
  const size_t n = width * height;
  m.strength.assign(n, 0.0f);
  m.normal_x.assign(n, 0.0f);
  m.normal_y.assign(n, 0.0f);
  m.scale.assign(n, 0.0f);
  m.polarity.assign(n, 0);
  m.offset.assign(n, 0.0f);
  const uint64_t bands = std::max<uint64_t>(1, std::min<uint64_t>(height, 4 * workers.count()));
  const uint64_t rows_per_band = (height + bands - 1) / bands;
  const uint64_t band_count = (height + rows_per_band - 1) / rows_per_band;
  for (float sigma : kRidgeScales) {
    const GaussianKernels g = gaussian_weights(sigma);
    std::vector<float> a(n), b(n), c(n);
    filter_planes(separable_kernel(width, g.value), workers, y_plane, a);
    filter_planes(separable_kernel(width, g.first_derivative), workers, y_plane, b);
    filter_planes(separable_kernel(width, g.second_derivative), workers, y_plane, c);
    const SeparableKernel col_g = separable_kernel(height, g.value);
    const SeparableKernel col_g1 = separable_kernel(height, g.first_derivative);
    const SeparableKernel col_g2 = separable_kernel(height, g.second_derivative);
    workers.run(band_count, [&](size_t band, WorkerScratch&) {
      std::vector<float> rows(5 * width, 0.0f);
      std::span<float> lxx(rows.data(), width), lyy(rows.data() + width, width), lxy(rows.data() + 2 * width, width),
          lx(rows.data() + 3 * width, width), ly(rows.data() + 4 * width, width);
      for (uint64_t y = band * rows_per_band; y < std::min(height, band * rows_per_band + rows_per_band); ++y) {
        filter_columns_row(col_g, c, width, y, lxx);
        filter_columns_row(col_g2, a, width, y, lyy);
        filter_columns_row(col_g1, b, width, y, lxy);
        filter_columns_row(col_g, b, width, y, lx);
        filter_columns_row(col_g1, a, width, y, ly);
        const size_t at = y * width;
        const RidgeRows r{lxx.data(), lyy.data(), lxy.data(), lx.data(), ly.data(), m.strength.data() + at,
                          m.normal_x.data() + at, m.normal_y.data() + at, m.scale.data() + at,
                          m.polarity.data() + at, m.offset.data() + at};
        kernels.ridge_response_update(r, width, sigma);
      }
    });
  }
  return m;
}

namespace {

float bilinear(const std::vector<float>& s, uint64_t w, uint64_t h, float u, float v) {
  u = std::clamp(u, 0.0f, static_cast<float>(w - 1));
  v = std::clamp(v, 0.0f, static_cast<float>(h - 1));
  const uint64_t x0 = static_cast<uint64_t>(std::floor(u)), y0 = static_cast<uint64_t>(std::floor(v));
  const uint64_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
  const float fx = u - static_cast<float>(x0), fy = v - static_cast<float>(y0);
  return fy * (fx * s[y1 * w + x1] + (1 - fx) * s[y1 * w + x0]) + (1 - fy) * (fx * s[y0 * w + x1] + (1 - fx) * s[y0 * w + x0]);
}

}  // namespace

std::vector<SeedKey> ridge_peak_mask(RidgeMaps& m, const SplineWorkers& workers) {
  const uint64_t w = m.width, h = m.height;
  const uint64_t rows_per_band = std::max<uint64_t>(1, (h + 4 * workers.count() - 1) / (4 * workers.count()));
  const uint64_t bands = (h + rows_per_band - 1) / rows_per_band;
  std::vector<std::vector<SeedKey>> keys(bands);
  // A band writes only its own rows of the mask and reads only `strength`
  // and the normals: bands are independent.
  workers.run(bands, [&](size_t band, WorkerScratch&) {
    std::vector<SeedKey>& out = keys[band];
    for (uint64_t y = band * rows_per_band; y < std::min(h, band * rows_per_band + rows_per_band); ++y) {
      for (uint64_t x = 0; x < w; ++x) {
        const uint64_t i = y * w + x;
        const float s = m.strength[i];
        if (!(s > 0.008f)) {
          m.polarity[i] = 0;
          continue;
        }
        const float nx = m.normal_x[i], ny = m.normal_y[i];
        const float fx = static_cast<float>(x), fy = static_cast<float>(y);
        const float plus = bilinear(m.strength, w, h, fx + nx, fy + ny);
        const float minus = bilinear(m.strength, w, h, fx - nx, fy - ny);
        if (s >= plus && s >= minus) {
          if (s > 0.02f) out.push_back((static_cast<uint64_t>(~std::bit_cast<uint32_t>(s)) << 32) | (i & 0xFFFFFFFFu));
        } else {
          m.polarity[i] = 0;
        }
      }
    }
  });
  std::vector<SeedKey> all;
  for (const std::vector<SeedKey>& k : keys) all.insert(all.end(), k.begin(), k.end());
  return all;
}

namespace {

struct NeighbourStep {
  int64_t dx, dy;
  float ux, uy, length;
};

constexpr float kDiag = 0.70710677f;
constexpr std::array<NeighbourStep, 8> kNeighbourSteps = {{{-1, -1, -kDiag, -kDiag, 1.4142135f},
                                                           {0, -1, 0, -1, 1},
                                                           {1, -1, kDiag, -kDiag, 1.4142135f},
                                                           {-1, 0, -1, 0, 1},
                                                           {1, 0, 1, 0, 1},
                                                           {-1, 1, -kDiag, kDiag, 1.4142135f},
                                                           {0, 1, 0, 1, 1},
                                                           {1, 1, kDiag, kDiag, 1.4142135f}}};

// Follows the mask from (x, y) in direction (dx, dy); the chain excludes the start.
void trace_ridge_chain(RidgeMaps& m, uint64_t x, uint64_t y, int8_t polarity,
                       std::vector<std::array<uint64_t, 2>>& chain, float dx, float dy) {
  chain.clear();
  const int64_t w = static_cast<int64_t>(m.width), h = static_cast<int64_t>(m.height);
  while (true) {
    int best = -1;
    float best_alignment = 0.0f;
    for (int k = 0; k < 8; ++k) {
      const NeighbourStep& s = kNeighbourSteps[k];
      const int64_t tx = static_cast<int64_t>(x) + s.dx, ty = static_cast<int64_t>(y) + s.dy;
      if (tx < 0 || ty < 0 || tx >= w || ty >= h || m.polarity[ty * w + tx] != polarity) continue;
      const float alignment = (dx * static_cast<float>(s.dx) + dy * static_cast<float>(s.dy)) / s.length;
      if (best < 0 || alignment > best_alignment) {
        best = k;
        best_alignment = alignment;
      }
    }
    if (best < 0 || !(best_alignment > 0.35f)) return;
    for (int k = 0; k < 8; ++k) {
      if (k == best) continue;
      const NeighbourStep& s = kNeighbourSteps[k];
      const int64_t tx = static_cast<int64_t>(x) + s.dx, ty = static_cast<int64_t>(y) + s.dy;
      if (tx < 0 || ty < 0 || tx >= w || ty >= h) continue;
      if (std::fabs(dx * static_cast<float>(s.dx) + dy * static_cast<float>(s.dy)) < 0.5f) m.polarity[ty * w + tx] = 0;
    }
    const NeighbourStep& s = kNeighbourSteps[best];
    x = static_cast<uint64_t>(static_cast<int64_t>(x) + s.dx);
    y = static_cast<uint64_t>(static_cast<int64_t>(y) + s.dy);
    m.polarity[y * m.width + x] = 0;
    chain.push_back({x, y});
    const float nx = 0.6f * dx + 0.4f * s.ux, ny = 0.6f * dy + 0.4f * s.uy;
    const float len = std::sqrt(nx * nx + ny * ny);
    dx = nx / len;
    dy = ny / len;
  }
}

}  // namespace

std::vector<RidgeLine> trace_ridge_lines(RidgeMaps& m, std::vector<SeedKey> keys) {
  std::stable_sort(keys.begin(), keys.end(), [](SeedKey a, SeedKey b) { return (a >> 32) < (b >> 32); });
  std::vector<RidgeLine> lines;
  std::vector<std::array<uint64_t, 2>> a, b, chain;
  const uint64_t w = m.width;
  const float x_max = static_cast<float>(m.width) - 5.0f, y_max = static_cast<float>(m.height) - 5.0f;
  for (SeedKey key : keys) {
    const uint64_t pos = key & 0xFFFFFFFFu;
    TROVEX_CHECK(pos < m.polarity.size(), "a seed lies inside the image");
    const int8_t p = m.polarity[pos];
    if (p == 0) continue;
    m.polarity[pos] = 0;
    const uint64_t x = pos % w, y = pos / w;
    const float nx = m.normal_x[pos], ny = m.normal_y[pos];
    trace_ridge_chain(m, x, y, p, a, -ny, nx);
    trace_ridge_chain(m, x, y, p, b, ny, -nx);
    if (a.size() + b.size() + 1 < 20) continue;
    chain.assign(b.rbegin(), b.rend());
    chain.push_back({x, y});
    chain.insert(chain.end(), a.begin(), a.end());
    std::vector<std::array<float, 2>> points;
    points.reserve(chain.size());
    float s1 = 0.0f, s0 = 0.0f;
    for (const auto& [px, py] : chain) {
      const uint64_t i = py * w + px;
      points.push_back({static_cast<float>(px) + m.normal_x[i] * m.offset[i],
                        static_cast<float>(py) + m.normal_y[i] * m.offset[i]});
      s1 += m.scale[i] * m.strength[i];
      s0 += m.strength[i];
    }
    size_t best_start = 0, best_len = 0, run_start = 0, run_len = 0;
    for (size_t i = 0; i < points.size(); ++i) {
      const bool inside = points[i][0] >= 4.0f && points[i][0] <= x_max && points[i][1] >= 4.0f && points[i][1] <= y_max;
      if (inside) {
        if (run_len == 0) run_start = i;
        ++run_len;
        if (run_len > best_len) {
          best_len = run_len;
          best_start = run_start;
        }
      } else {
        run_len = 0;
      }
    }
    if (best_len < 20) continue;
    RidgeLine line;
    line.points.assign(points.begin() + best_start, points.begin() + best_start + best_len);
    line.mean_scale = s1 / std::max(s0, 1e-12f);
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace trovex
