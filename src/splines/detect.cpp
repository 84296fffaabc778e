/*
 * Turns the Y plane into polylines along its bright and dark lines. ridge_response filters the
 * plane once per scale into RidgeMaps, ridge_peak_mask thins the polarity plane to a mask of line
 * centres and returns seed keys, and trace_seeds walks that mask from the seeds. They must run in
 * this order on the same maps. Tracing erases the mask as it goes, so seed order decides which
 * line gets a pixel. Many seeds are split over connected mask parts, and the lines are sorted back
 * into serial order.
 */
#include "splines/detect.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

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
  // Rounding the band height up may need fewer bands than asked for: with 10 rows and 2 workers, 8
  // are asked for, each gets 17 / 8 = 2 rows, and 5 cover the plane.
  const uint64_t bands = std::max<uint64_t>(1, std::min<uint64_t>(height, 4 * workers.count()));
  const uint64_t rows_per_band = (height + bands - 1) / bands;
  const uint64_t band_count = (height + rows_per_band - 1) / rows_per_band;
  for (float sigma : kRidgeScales) {
    const GaussianKernels g = gaussian_weights(sigma);
    std::vector<float> a(n), b(n), c(n);
    // The row pass gives a smoothed plane and the first and second derivative along x; the column
    // pass builds all five derivatives from these three.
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
  // Positions outside the plane read its border. At u = w - 1 both columns coincide and fx is 0;
  // at u = 2.25 column 3 weighs 0.25 and column 2 weighs 0.75.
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
        // A pixel above 0.008 may stay in the mask and extend a line, but only one above 0.02 may
        // start it. The negated test also drops NaN.
        if (!(s > 0.008f)) {
          m.polarity[i] = 0;
          continue;
        }
        const float nx = m.normal_x[i], ny = m.normal_y[i];
        const float fx = static_cast<float>(x), fy = static_cast<float>(y);
        const float plus = bilinear(m.strength, w, h, fx + nx, fy + ny);
        const float minus = bilinear(m.strength, w, h, fx - nx, fy - ny);
        // Ties pass, so two equal pixels across a line can both stay; tracing clears pixels beside
        // its path.
        if (s >= plus && s >= minus) {
          // For positive floats a larger value has larger bits, so the complement sorts it first:
          // 1.0 (0x3F800000) gives 0xC07FFFFF, 0.5 (0x3F000000) gives 0xC0FFFFFF. The index must
          // fit in the low 32 bits.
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
      // With (dx, dy) of unit length this is the cosine between heading and step; on a tie the
      // earlier table entry wins.
      const float alignment = (dx * static_cast<float>(s.dx) + dy * static_cast<float>(s.dy)) / s.length;
      if (best < 0 || alignment > best_alignment) {
        best = k;
        best_alignment = alignment;
      }
    }
    // 0.35 is the cosine of about 70 degrees: the line ends rather than turn more sharply than
    // that in one step.
    if (best < 0 || !(best_alignment > 0.35f)) return;
    // Clears the pixels beside the heading so that no second line starts from them. Heading (1, 0)
    // gives 0 for the pixels above and below, which are cleared, and 1 for the forward diagonals,
    // which stay. Polarity is not checked, so marks of the opposite sign go too.
    for (int k = 0; k < 8; ++k) {
      if (k == best) continue;
      const NeighbourStep& s = kNeighbourSteps[k];
      const int64_t tx = static_cast<int64_t>(x) + s.dx, ty = static_cast<int64_t>(y) + s.dy;
      if (tx < 0 || ty < 0 || tx >= w || ty >= h) continue;
      // (Only set bytes are written: a pixel beside a component that is not
      // in it is 0 already, and another job's tracing may read it.)
      if (std::fabs(dx * static_cast<float>(s.dx) + dy * static_cast<float>(s.dy)) < 0.5f && m.polarity[ty * w + tx] != 0) {
        m.polarity[ty * w + tx] = 0;
      }
    }
    const NeighbourStep& s = kNeighbourSteps[best];
    x = static_cast<uint64_t>(static_cast<int64_t>(x) + s.dx);
    y = static_cast<uint64_t>(static_cast<int64_t>(y) + s.dy);
    // Each round clears one set pixel, so the walk must end and no pixel enters two chains.
    m.polarity[y * m.width + x] = 0;
    chain.push_back({x, y});
    // The heading turns gradually: from (1, 0) a step to (1, 1) gives (0.883, 0.283), normalised
    // (0.952, 0.305), a turn of about 18 degrees. The 0.35 limit keeps the sum well away from zero
    // length.
    const float nx = 0.6f * dx + 0.4f * s.ux, ny = 0.6f * dy + 0.4f * s.uy;
    const float len = std::sqrt(nx * nx + ny * ny);
    dx = nx / len;
    dy = ny / len;
  }
}

}  // namespace

namespace {

// The line of one seed (nothing when the seed is consumed or its line too
// short); the chains are the caller's reusable buffers.
struct SeedTracer {
  RidgeMaps& m;
  std::vector<std::array<uint64_t, 2>> a, b, chain;

  bool trace(SeedKey key, RidgeLine& line) {
    const uint64_t w = m.width;
    const float x_max = static_cast<float>(m.width) - 5.0f, y_max = static_cast<float>(m.height) - 5.0f;
    const uint64_t pos = key & 0xFFFFFFFFu;
    TROVEX_CHECK(pos < m.polarity.size(), "a seed lies inside the image");
    const int8_t p = m.polarity[pos];
    if (p == 0) return false;
    m.polarity[pos] = 0;
    const uint64_t x = pos % w, y = pos / w;
    const float nx = m.normal_x[pos], ny = m.normal_y[pos];
    // The two tangents are the normal turned a quarter either way. The second walk sees the mask
    // as the first left it.
    trace_ridge_chain(m, x, y, p, a, -ny, nx);
    trace_ridge_chain(m, x, y, p, b, ny, -nx);
    // The seed counts as a point: 12 + 7 + 1 = 20 is just enough. A rejected chain stays erased,
    // so later seeds cannot use its pixels.
    if (a.size() + b.size() + 1 < 20) return false;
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
    // Finds the longest unbroken run inside the margin, the first one on equal lengths; dropping
    // outside points singly would join pieces that do not touch. In a width of 100, x must lie in
    // 4 to 95.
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
    if (best_len < 20) return false;
    line.points.assign(points.begin() + static_cast<std::ptrdiff_t>(best_start),
                       points.begin() + static_cast<std::ptrdiff_t>(best_start + best_len));
    line.mean_scale = s1 / std::max(s0, 1e-12f);
    return true;
  }
};

// A traced line with the key of the seed that started it.
struct SeedLine {
  SeedKey key = 0;
  RidgeLine line;
};

// The traced lines of one bin of mask components: its keys in order.
std::vector<SeedLine> collect_ridge_seeds(RidgeMaps& m, std::span<const SeedKey> keys) {
  SeedTracer tracer{m, {}, {}, {}};
  std::vector<SeedLine> out;
  for (SeedKey key : keys) {
    SeedLine s{key, {}};
    if (tracer.trace(key, s.line)) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// Flood-fills each seed's component over the 8 neighbours, doubling mask values to 2 or -2 as
// visited marks; halving them at the end restores the mask.
std::optional<std::vector<std::vector<SeedKey>>> partition_seeds(RidgeMaps& m, std::span<const SeedKey> keys,
                                                                 size_t workers) {
  const uint64_t w = m.width, h = m.height;
  std::vector<int8_t>& mask = m.polarity;
  struct Component {
    uint64_t pixels = 0;
    std::vector<SeedKey> keys;
  };
  std::vector<Component> components;
  std::vector<uint32_t> stack;
  std::vector<uint32_t> marked;  // every pixel doubled, to halve them back
  bool abandoned = false;
  for (SeedKey key : keys) {
    const uint32_t p = static_cast<uint32_t>(key & 0xFFFFFFFFu);
    TROVEX_CHECK(p < mask.size(), "a seed lies inside the image");
    if (mask[p] != 1 && mask[p] != -1) continue;
    stack.assign(1, p);
    mask[p] = static_cast<int8_t>(mask[p] * 2);
    size_t i = 0;
    // The stack serves as a queue: i is the next pixel to expand, and the list ends up holding the
    // whole component. One of exactly kSeedComponentLimit pixels still passes, as the loop ends
    // before i is tested.
    for (; i < stack.size(); ++i) {
      if (i == kSeedComponentLimit) {
        abandoned = true;
        break;
      }
      const uint64_t x = stack[i] % w, y = stack[i] / w;
      for (uint64_t ny = y > 0 ? y - 1 : 0; ny <= std::min(y + 1, h - 1); ++ny) {
        for (uint64_t nx = x > 0 ? x - 1 : 0; nx <= std::min(x + 1, w - 1); ++nx) {
          const uint64_t q = ny * w + nx;
          // Both polarities join one component, because tracing a bright line also clears dark
          // pixels beside it. Splitting them would let two jobs touch the same bytes.
          if (mask[q] == 1 || mask[q] == -1) {
            mask[q] = static_cast<int8_t>(mask[q] * 2);
            stack.push_back(static_cast<uint32_t>(q));
          }
        }
      }
    }
    // Recorded before the abandon test, so that an unfinished component is restored as well.
    marked.insert(marked.end(), stack.begin(), stack.end());
    if (abandoned) break;
    // A line needs 20 connected pixels, so a smaller component cannot yield one and its seeds can
    // be dropped.
    if (stack.size() < 20) continue;
    Component c;
    c.pixels = stack.size();
    for (uint32_t q : stack) {
      // The threshold and key layout must match ridge_peak_mask, or the parallel lines would
      // differ from the serial ones.
      const float s = m.strength[q];
      if (s > 0.02f) c.keys.push_back((static_cast<uint64_t>(~std::bit_cast<uint32_t>(s)) << 32) | q);
    }
    std::sort(c.keys.begin(), c.keys.end());
    components.push_back(std::move(c));
  }
  for (uint32_t q : marked) mask[q] = static_cast<int8_t>(mask[q] / 2);
  if (abandoned) return std::nullopt;
  std::stable_sort(components.begin(), components.end(),
                   [](const Component& a, const Component& b) { return a.pixels > b.pixels; });
  const size_t bins = std::min(4 * workers, components.size());
  std::vector<std::vector<SeedKey>> out(bins);
  for (size_t j = 0; j < components.size(); ++j) {
    // Dealing in turn spreads the big components: sizes 90, 70, 50, 40 over 3 bins put 90 and 40
    // in bin 0. Keys ascend only within a component, which is enough because components do not
    // affect each other.
    std::vector<SeedKey>& bin = out[j % bins];
    bin.insert(bin.end(), components[j].keys.begin(), components[j].keys.end());
  }
  return out;
}

std::vector<RidgeLine> trace_ridge_lines(RidgeMaps& m, std::vector<SeedKey> keys) {
  // Only the strength half is compared; equal strengths keep their incoming order, which is raster
  // order for keys from ridge_peak_mask.
  std::stable_sort(keys.begin(), keys.end(), [](SeedKey a, SeedKey b) { return (a >> 32) < (b >> 32); });
  SeedTracer tracer{m, {}, {}, {}};
  std::vector<RidgeLine> lines;
  for (SeedKey key : keys) {
    RidgeLine line;
    if (tracer.trace(key, line)) lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<RidgeLine> trace_seeds(RidgeMaps& m, std::vector<SeedKey> keys, const SplineWorkers& workers) {
  if (workers.count() < 2 || keys.size() < kParallelSeedKeys) return trace_ridge_lines(m, std::move(keys));
  std::optional<std::vector<std::vector<SeedKey>>> bins = partition_seeds(m, keys, workers.count());
  if (!bins.has_value()) return trace_ridge_lines(m, std::move(keys));
  // Each bin owns whole components: the jobs clear disjoint parts of the mask.
  std::vector<std::vector<SeedLine>> traced(bins->size());
  workers.run(bins->size(), [&](size_t b, WorkerScratch&) { traced[b] = collect_ridge_seeds(m, (*bins)[b]); });
  std::vector<SeedLine> all;
  for (std::vector<SeedLine>& t : traced) {
    for (SeedLine& s : t) all.push_back(std::move(s));
  }
  // Each pixel lies in one component and gives one key, so keys are distinct and this sort yields
  // the order of the serial pass.
  std::sort(all.begin(), all.end(), [](const SeedLine& a, const SeedLine& b) { return a.key < b.key; });
  std::vector<RidgeLine> lines;
  lines.reserve(all.size());
  for (SeedLine& s : all) lines.push_back(std::move(s.line));
  return lines;
}

}  // namespace trovex
