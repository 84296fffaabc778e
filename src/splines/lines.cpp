#include "splines/lines.h"

#include <algorithm>
#include <cmath>

#include "check.h"
#include "splines/extend.h"
#include "splines/filter.h"
#include "splines/fit.h"

namespace trovex {

std::vector<RidgeLine> split_at_corners(const std::vector<RidgeLine>& lines) {
  std::vector<RidgeLine> out;
  for (const RidgeLine& line : lines) {
    const std::vector<std::array<float, 2>>& p = line.points;
    const size_t n = p.size();
    if (n <= 12) {
      out.push_back(line);
      continue;
    }
    auto turn = [&](size_t i) {
      const float ax = p[i][0] - p[i - 6][0], ay = p[i][1] - p[i - 6][1];
      const float bx = p[i + 6][0] - p[i][0], by = p[i + 6][1] - p[i][1];
      return (ax * bx + ay * by) / std::max(std::sqrt(ax * ax + ay * ay) * std::sqrt(bx * bx + by * by), 1e-6f);
    };
    auto straight = [&](size_t from, size_t to) {  // points from .. to against their chord
      const float cx = p[to][0] - p[from][0], cy = p[to][1] - p[from][1];
      const float len = std::max(std::sqrt(cx * cx + cy * cy), 1e-6f);
      for (size_t t = from; t <= to; ++t) {
        const float ex = p[t][0] - p[from][0], ey = p[t][1] - p[from][1];
        if (std::fabs(ex * cy - ey * cx) / len > 0.75f) return false;
      }
      return true;
    };
    std::vector<size_t> splits;
    size_t i = 6;
    while (i + 6 < n) {
      if (turn(i) >= 0.70710677f) {
        ++i;
        continue;
      }
      size_t s = i, e = i;
      float smallest = turn(i);
      while (e + 6 < n && turn(e) < 0.70710677f) {
        if (turn(e) < smallest) {
          smallest = turn(e);
          s = e;
        }
        ++e;
      }
      const size_t lo = splits.empty() ? 22 : splits.back() + 25;
      const size_t m = std::min(s, n - s - 1), k = std::min<size_t>(m, 16);
      if (s >= lo && n >= s + 23 && m >= 6 && straight(s - k, s - 2) && straight(s + 2, s + k)) splits.push_back(s);
      i = e;
    }
    if (splits.empty()) {
      out.push_back(line);
      continue;
    }
    size_t begin = 0;
    for (size_t s : splits) {
      RidgeLine piece;
      piece.points.assign(p.begin() + static_cast<std::ptrdiff_t>(begin), p.begin() + static_cast<std::ptrdiff_t>(s - 2));
      piece.mean_scale = line.mean_scale;
      out.push_back(std::move(piece));
      begin = s + 3;
    }
    RidgeLine last;
    last.points.assign(p.begin() + static_cast<std::ptrdiff_t>(begin), p.end());
    last.mean_scale = line.mean_scale;
    out.push_back(std::move(last));
  }
  return out;
}

Image3 build_detail_planes(const std::vector<RidgeLine>& lines, const Image3& planes, const SplineWorkers& workers) {
  const uint64_t w = planes.xsize(), h = planes.ysize(), n = w * h;
  std::vector<float> mask(n, 1.0f);
  const int64_t diamond[13][2] = {{0, -2}, {-1, -1}, {0, -1}, {1, -1}, {-2, 0}, {-1, 0}, {0, 0},
                                  {1, 0},  {2, 0},   {-1, 1}, {0, 1},  {1, 1},  {0, 2}};
  for (const RidgeLine& line : lines) {
    for (const auto& pt : line.points) {
      const int64_t x = std::isnan(pt[0]) ? 0 : static_cast<int64_t>(std::clamp(pt[0], -9.0e18f, 9.0e18f));
      const int64_t y = std::isnan(pt[1]) ? 0 : static_cast<int64_t>(std::clamp(pt[1], -9.0e18f, 9.0e18f));
      for (const auto& d : diamond) {
        const int64_t px = x + d[0], py = y + d[1];
        if (px >= 0 && py >= 0 && px < static_cast<int64_t>(w) && py < static_cast<int64_t>(h)) mask[py * w + px] = 0.0f;
      }
    }
  }
  const GaussianKernels g = gaussian_weights(3.0f);
  const SeparableKernel rows = separable_kernel(w, g.value), cols = separable_kernel(h, g.value);
  std::vector<float> scratch;
  const std::vector<float> bm = blur_plane(w, h, rows, cols, workers, mask, scratch);
  Image3 detail = image3_new(w, h);
  std::vector<float> product(n);
  for (int c = 0; c < 3; ++c) {
    const float* p = planes.plane(c).f32();
    for (uint64_t i = 0; i < n; ++i) product[i] = p[i] * mask[i];
    const std::vector<float> bp = blur_plane(w, h, rows, cols, workers, product, scratch);
    float* d = detail.plane(c).f32();
    for (uint64_t i = 0; i < n; ++i) d[i] = p[i] - bp[i] / (bm[i] + 1e-6f);
  }
  return detail;
}

namespace {

// More than 32 distinct colours among every third pixel of every third row.
bool enough_colours(const Image3& planes) {
  const uint64_t w = std::min({planes.plane(0).xsize(), planes.plane(1).xsize(), planes.plane(2).xsize()});
  const uint64_t h = planes.ysize();
  std::vector<std::array<int32_t, 3>> seen;
  seen.reserve(33);
  for (uint64_t y = 0; y < h; y += 3) {
    for (uint64_t x = 0; x < w; x += 3) {
      const uint64_t i = y * planes.xsize() + x;
      const std::array<int32_t, 3> key = {round_to_i32(planes.plane(0).f32()[i] * 4096.0f),
                                          round_to_i32(planes.plane(1).f32()[i] * 256.0f),
                                          round_to_i32(planes.plane(2).f32()[i] * 256.0f)};
      if (std::find(seen.begin(), seen.end(), key) == seen.end()) {
        seen.push_back(key);
        if (seen.size() == 33) return true;
      }
    }
  }
  return false;
}

}  // namespace

std::optional<SplineDetection> detect_splines(const SplineDetectionInputs& in, const Image3& planes) {
  const uint64_t w = planes.xsize(), h = planes.ysize();
  if (w < 64 || h < 64 || !(in.distance <= 16.0f)) return std::nullopt;
  if (!enough_colours(planes)) return std::nullopt;
  TROVEX_CHECK(in.kernels != nullptr && in.pricing != nullptr, "detection has its kernels and its pricing");
  SplineDetection detection;
  if (in.lines) {
    RidgeMaps maps = ridge_response(*in.kernels, in.workers, planes.plane(1).f32_span(), w, h);
    std::vector<SeedKey> keys = ridge_peak_mask(maps, in.workers);
    const std::vector<RidgeLine> lines = split_at_corners(trace_ridge_lines(maps, std::move(keys)));
    if (!lines.empty()) {
      // Prolongations of both ends of every line over free ground.
      std::vector<uint8_t> occupancy(w * h, 0);
      for (const RidgeLine& l : lines) mark_occupied(occupancy, w, h, l.points);
      std::vector<std::optional<LineExtension>> grown(2 * lines.size());
      in.workers.run(grown.size(), [&](size_t j, WorkerScratch&) {
        grown[j] = extend_line(lines, j, planes.plane(1).f32_span(), w, h, occupancy);
      });
      std::vector<LineExtension> present;
      for (std::optional<LineExtension>& g : grown) {
        if (g.has_value()) present.push_back(std::move(*g));
      }
      const std::vector<RidgeLine> extensions = accept_extensions(occupancy, w, h, std::move(present));

      const Image3 detail = build_detail_planes(lines, planes, in.workers);
      FitEnvironment env;
      env.kernels = in.kernels;
      env.detail = &detail;
      env.image = &planes;
      env.width = w;
      env.height = h;
      env.pricing = in.pricing;
      env.block_field = in.block_field;
      // One task per traced line, then one per prolongation.
      std::vector<std::optional<SplineCandidate>> slots(lines.size() + extensions.size());
      in.workers.run(slots.size(), [&](size_t i, WorkerScratch& scratch) {
        FitScratch& fit = scratch.part<FitScratch>();
        slots[i] = i < lines.size() ? fit_traced_line(env, lines[i], fit)
                                    : fit_extension_line(env, extensions[i - lines.size()], fit);
        trim_fit_scratch(fit);
      });
      for (std::optional<SplineCandidate>& c : slots) {
        if (c.has_value()) detection.candidates.push_back(std::move(*c));
      }
    }
  }
  if (detection.candidates.empty()) return std::nullopt;
  return detection;
}

std::optional<SplineSet> detect_and_select_splines(const SplineDetectionInputs& in, Image3& image) {
  const std::optional<SplineDetection> detection = detect_splines(in, image);
  if (!detection.has_value()) return std::nullopt;
  SplineSelectionInputs s;
  s.pool = in.workers.pool;
  s.threads = in.workers.count();
  s.scratch = in.workers.scratch;
  s.kernels = in.kernels;
  s.pricing = *in.pricing;
  s.block_field = in.block_field;
  s.patch_mask = in.patch_mask;
  s.distance = in.distance;
  return select_splines_partitioned(s, &*detection, image);
}

}  // namespace trovex
