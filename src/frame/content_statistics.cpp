/*
 * Measures edges, colour, bright points and flat blocks in the XYB planes and turns them into
 * matrix switches and scale levels. analyse_frame_content runs the steps in order: a sparse survey
 * is reduced to yes/no tests, edge pixels are counted into two levels, and content_tuning combines
 * both with the distance. Edge counting can run serially or in bands on a pool, and both ways give
 * the same levels. The flat-block test is independent of the rest and runs for grey input too.
 */
#include "frame/content_statistics.h"

#include <algorithm>
#include <array>
#include <memory>
#include <tuple>
#include <vector>

#include "check.h"
#include "thread_pool.h"
#include "worker_scratch.h"
#include <cmath>
#include <limits>

namespace trovex {

namespace {

// max of two differences, a NaN one giving the other.
float max_difference(float a, float b) {
  // std::max alone would give a result that depends on which argument is NaN. When both are NaN
  // the result is NaN, which passes no threshold.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

// The pixel counts of the edge levels over a band of rows.
struct EdgeCounts {
  // The nx and nc counts are nested, since a step of 0.026 also passes 0.015 and 0.022. Testing
  // the highest level of each family is therefore enough to know the lower ones are reached.
  uint32_t nx15 = 0, nx22 = 0, nx26 = 0, nc28 = 0, nc33 = 0, nc38 = 0, ne = 0;

  void add(const EdgeCounts& o) {
    nx15 += o.nx15;
    nx22 += o.nx22;
    nx26 += o.nx26;
    nc28 += o.nc28;
    nc33 += o.nc33;
    nc38 += o.nc38;
    ne += o.ne;
  }
  // Every level at its top: no further row changes the outcome.
  bool saturated() const { return nx26 >= 4 && nc38 >= 4 && ne >= 1; }
};

// The rows every plane has (none when fewer than 2 or the image is under
// 2 wide).
uint64_t edge_rows(const ContentPlanes& image) {
  // The width test also keeps the divisions below from dividing by zero. The row count follows the
  // shortest plane, so no plane is read past its end.
  const uint64_t w = image.xsize;
  if (w < 2) return 0;
  uint64_t rows = image.sizes[0] / w;
  for (size_t c = 1; c < 3; ++c) rows = std::min<uint64_t>(rows, image.sizes[c] / w);
  if (rows < 2 || image.ysize < 2) return 0;
  return rows;
}

// Adds the centres of row y (1 or more) to `n`.
void count_edge_row(const ContentPlanes& image, uint64_t y, EdgeCounts& n) {
  const uint64_t w = image.xsize;
  const float* px = image.samples[0];
  const float* py = image.samples[1];
  const float* pb = image.samples[2];
  // Starts at column 1, and y must be at least 1, because each pixel is compared with its left and
  // upper neighbours.
  for (uint64_t x = 1; x < w; ++x) {
    const uint64_t i = y * w + x, l = i - 1, u = i - w;
    const float gx = max_difference(std::fabs(px[i] - px[l]), std::fabs(px[i] - px[u]));
    const float c = pb[i] - py[i], cl = pb[l] - py[l], cu = pb[u] - py[u];
    const float gc = max_difference(std::fabs(c - cl), std::fabs(c - cu));
    // Blue excess over luma, weighted by the B steps. With B = 0.8, Y = 0.5 and steps of 0.4 and
    // 0.3 this is 0.2 x 0.7 = 0.14, which counts; with Y = 0.6 it is 0.08 x 0.7 = 0.056, which
    // does not.
    const float e = (pb[i] - 1.2f * py[i]) * (std::fabs(pb[i] - pb[u]) + std::fabs(pb[i] - pb[l]));
    n.nx15 += gx >= 0.015f;
    n.nx22 += gx >= 0.022f;
    n.nx26 += gx >= 0.026f;
    n.nc28 += gc > 0.28f;
    n.nc33 += gc > 0.33f;
    n.nc38 += gc > 0.38f;
    n.ne += e >= 0.13f;
  }
}

// A level counts once 4 pixels reach it. For example nx15 = 10, nx22 = 5, nx26 = 1 gives an X
// level of 2. The blue level drops by one when no pixel passed the blue-excess test, so nc counts
// of 9, 4, 0 give 2 with such a pixel and 1 without.
std::pair<uint32_t, uint32_t> edge_levels(const EdgeCounts& n) {
  if (n.saturated()) return {3, 3};
  const uint32_t x_level = (n.nx15 >= 4) + (n.nx22 >= 4) + (n.nx26 >= 4);
  const uint32_t s = (n.nc28 >= 4) + (n.nc33 >= 4) + (n.nc38 >= 4);
  const uint32_t blue_level = s == 0 ? 0 : (n.ne == 0 ? s - 1 : s);
  return {x_level, blue_level};
}

// The counts only grow: the rows stop once every level is at its top.
std::pair<uint32_t, uint32_t> content_statistics_of(const ContentPlanes& image) {
  const uint64_t rows = edge_rows(image);
  if (rows == 0) return {0, 0};
  EdgeCounts n;
  for (uint64_t y = 1; y < rows && !n.saturated(); ++y) count_edge_row(image, y, n);
  return edge_levels(n);
}

// The same from bands of rows counted side by side (the counts are sums, so
// the bands' order does not matter).
std::pair<uint32_t, uint32_t> content_statistics_of(const ContentPlanes& image, ThreadPool& pool, size_t threads,
                                                    WorkerScratch& scratch) {
  const uint64_t rows = edge_rows(image);
  if (rows == 0) return {0, 0};
  const uint64_t bands = std::min<uint64_t>(rows - 1, 4 * std::max<size_t>(threads, 1));
  // Rounded up so the bands cover rows 1 to rows - 1. With 101 rows and 4 threads there are 16
  // bands of 7 rows; band 14 starts at row 99 and is cut to 2 rows, and band 15 would start at
  // 106, so its loop does not run.
  const uint64_t band_rows = (rows - 1 + bands - 1) / bands;
  std::vector<EdgeCounts> counts(bands);
  // Each band adds only to its own entry of `counts`, so nothing is shared until the sums are
  // joined afterwards.
  parallel_for(pool, threads, scratch, bands, threads, [&](size_t b, WorkerScratch&) {
    const uint64_t y0 = 1 + b * band_rows, y1 = std::min(rows, y0 + band_rows);
    for (uint64_t y = y0; y < y1; ++y) count_edge_row(image, y, counts[b]);
  });
  EdgeCounts n;
  for (const EdgeCounts& c : counts) n.add(c);
  return edge_levels(n);
}

// Samples every fourth row and column for the point measures, but takes each horizontal neighbour
// pair of a sampled row. A zero width returns all-zero sums, which content_tests accepts.
ContentSurvey survey_content_of(const ContentPlanes& xyb) {
  ContentSurvey s;
  const uint64_t w = xyb.xsize;
  if (w == 0) return s;
  uint64_t h = xyb.sizes[0] / w;
  for (size_t c = 1; c < 3; ++c) h = std::min<uint64_t>(h, xyb.sizes[c] / w);
  const float* px = xyb.samples[0];
  const float* py = xyb.samples[1];
  const float* pb = xyb.samples[2];
  for (uint64_t y = 0; y < h; y += 4) {
    const float* xr = px + y * w;
    const float* yr = py + y * w;
    const float* br = pb + y * w;
    for (uint64_t x = 0; x < w; x += 4) {
      s.chroma_sum += std::fabs(br[x] - yr[x]) + std::fabs(xr[x]);
      s.dark += yr[x] < 0.3f;
      ++s.samples;
      // The measures below read neighbours up to 4 pixels away, so samples too near a border count
      // only for chroma and darkness. At width 10 the sampled columns are 0, 4 and 8, and only 4
      // qualifies.
      if (x < 4 || x + 4 >= w || y < 4 || y + 4 >= h) continue;
      const float c = yr[x];
      const float n1[4] = {yr[x - 1], yr[x + 1], py[(y - 1) * w + x], py[(y + 1) * w + x]};
      const float n4[4] = {yr[x - 4], yr[x + 4], py[(y - 4) * w + x], py[(y + 4) * w + x]};
      const float max1 = std::max(std::max(n1[0], n1[1]), std::max(n1[2], n1[3]));
      const float max4 = std::max(std::max(n4[0], n4[1]), std::max(n4[2], n4[3]));
      const float mean1 = (n1[0] + n1[1] + n1[2] + n1[3]) * 0.25f;
      const float mean4 = (n4[0] + n4[1] + n4[2] + n4[3]) * 0.25f;
      const double d1 = c - mean1, d4 = c - mean4;
      const double p1 = std::max(0.0f, c - max1), p4 = std::max(0.0f, c - max4);
      // d is the squared distance from the neighbours' mean, p the squared rise above their
      // maximum. A pixel that is not a strict peak adds nothing to p, so p / d tells how much of
      // the detail is isolated bright peaks.
      s.d1 += d1 * d1;
      s.d4 += d4 * d4;
      s.p1 += p1 * p1;
      s.p4 += p4 * p4;
      // A bright point on dark ground: luma 0.5 with its four distant neighbours at 0.2 counts,
      // since 0.3 > 0.1 and 0.2 < 0.35.
      s.points += (c - max4 > 0.1f) && (mean4 < 0.35f);
      ++s.interior;
    }
    // Horizontal pairs of the row.
    for (uint64_t x = 0; x + 1 < w; ++x) {
      s.k0 += std::fabs(xr[x + 1] - xr[x]);
      s.k1 += std::fabs(yr[x + 1] - yr[x]);
      s.k2 += std::fabs((br[x + 1] - yr[x + 1]) - (br[x] - yr[x]));
    }
  }
  // The number of pairs visited above: at width 100 and height 10, rows 0, 4 and 8 are sampled,
  // giving 99 x 3 = 297.
  s.pairs = (w - 1) * ((h + 3) / 4);
  return s;
}

// Partial blocks at the right and bottom are left out, and a picture without one whole block is
// not flat. The plane sizes are not consulted, so each plane must hold xsize x ysize samples.
bool mostly_flat_blocks_of(const ContentPlanes& xyb) {
  const uint64_t w = xyb.xsize, h = xyb.ysize;
  const uint64_t bw = w / 8, bh = h / 8;
  if (bw == 0 || bh == 0) return false;
  uint64_t flat = 0;
  for (uint64_t by = 0; by < bh; ++by) {
    for (uint64_t bx = 0; bx < bw; ++bx) {
      bool same = true;
      for (size_t c = 0; c < 3 && same; ++c) {
        const float* p = xyb.samples[c];
        const float corner = p[by * 8 * w + bx * 8];
        for (uint64_t y = 0; y < 8 && same; ++y) {
          const float* row = p + (by * 8 + y) * w + bx * 8;
          // Equality is exact, so any rounding difference or a NaN makes the block not flat.
          for (uint64_t x = 0; x < 8; ++x) same = same && row[x] == corner;
        }
      }
      flat += same;
    }
  }
  // Of 25 blocks, 4 flat ones (0.16) are enough and 3 (0.12) are not.
  return static_cast<double>(flat) / static_cast<double>(bw * bh) >= 0.15;
}

}  // namespace

std::pair<uint32_t, uint32_t> content_statistics(const ContentPlanes& planes, ThreadPool* pool, size_t threads) {
  // A single thread takes the serial form, which can stop early once the levels are at their top.
  if (pool != nullptr && threads > 1) {
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    return content_statistics_of(planes, *pool, threads, *scratch);
  }
  return content_statistics_of(planes);
}

ContentSurvey survey_content(const ContentPlanes& xyb) { return survey_content_of(xyb); }

// Each ratio is guarded, so an empty or featureless survey leaves its test false or its value 0
// instead of dividing by zero.
ContentTests content_tests(const ContentSurvey& s) {
  constexpr float EPS = std::numeric_limits<float>::epsilon();
  ContentTests t;
  t.chroma = s.samples != 0 ? s.chroma_sum / static_cast<float>(s.samples) : 0.0f;
  t.point_share = s.interior != 0 ? static_cast<float>(s.points) / static_cast<float>(s.interior) : 0.0f;
  if (t.chroma > 1e-9f && s.pairs != 0) {
    // The mean colour step per pair, judged against the mean chroma: a step of 0.03 at chroma 0.2
    // is 0.15 and counts as steep, while the same step at chroma 0.3 is 0.1 and does not.
    const float g = (s.k0 + s.k2) / static_cast<float>(s.pairs);
    t.steep_colour = g / t.chroma >= 0.12f;
  }
  t.dark = s.samples != 0 && static_cast<float>(s.dark) / static_cast<float>(s.samples) >= 0.5f;
  t.fine_peaks = s.d1 > 1e-15 && s.p1 / s.d1 >= double{0.12f};
  t.wide_peaks = s.d4 > 1e-15 && s.p4 / s.d4 >= double{0.35f};
  t.x_detail = s.k1 > EPS && s.k0 / s.k1 >= 0.04f;
  t.blue_detail = s.k1 > EPS && s.k2 / s.k1 >= 0.45f;
  return t;
}

bool mostly_flat_blocks(const ContentPlanes& xyb) { return mostly_flat_blocks_of(xyb); }

// The scale levels are only ever raised from `start`, while the five switches are overwritten. The
// alternate switch must be decided before the custom one, which it excludes.
ContentTuning content_tuning(const ContentTests& tests, bool surveyed, uint32_t a, uint32_t b, float d,
                             uint32_t frame_x_qm_scale, const ContentTuning& start) {
  ContentTuning t = start;
  if (d >= 1.25f) {
    // An edge level a of 3 gives an X floor of 5, and a blue level b of 3 gives a B scale of 5.
    t.min_x_qm_scale = std::max(t.min_x_qm_scale, std::min<uint32_t>(a, 5) + 2);
    t.b_qm_scale = std::max(t.b_qm_scale, std::min<uint32_t>(b + 2, 7));
  }
  t.matrix_switch_colour = surveyed && tests.chroma >= 0.055f;
  t.matrix_switch_edges = surveyed && tests.steep_colour && d >= 1.25f && d < 2.25f;
  t.alternate_matrix_switch = surveyed && tests.x_detail;
  t.b_edge_switch = surveyed && tests.blue_detail;
  if (b != 0 && t.alternate_matrix_switch) t.b_qm_scale = std::max<uint32_t>(t.b_qm_scale, 7);
  t.custom_matrix_switch = surveyed && tests.chroma >= 0.005f && tests.dark && tests.point_share >= 0.003f &&
                           tests.point_share < 0.05f && tests.wide_peaks && tests.fine_peaks &&
                           !t.alternate_matrix_switch;
  // The custom tables come with finer X and B matrix levels below 2.25.
  if (t.custom_matrix_switch && d < 2.25f) {
    // With the larger X level at 3 and d = 1.0, m is 4; below 0.299 it stays 3. The sum is formed
    // in 64 bits so that a large level cannot wrap before the clamp to 2..7.
    const uint64_t m = uint64_t{std::max(t.min_x_qm_scale, frame_x_qm_scale)} + (d >= 0.299f ? 1 : 0);
    t.min_x_qm_scale = std::max<uint32_t>(t.min_x_qm_scale, static_cast<uint32_t>(std::clamp<uint64_t>(m, 2, 7)));
    t.b_qm_scale =
        std::max<uint32_t>(t.b_qm_scale, static_cast<uint32_t>(std::clamp<uint64_t>(uint64_t{t.b_qm_scale} + 1, 2, 7)));
  }
  return t;
}

ContentTuning analyse_frame_content(const ContentPlanes& xyb, float d, uint32_t frame_x_qm_scale, SpeedTier tier,
                                    bool grey, ThreadPool* pool) {
  const bool surveyed = !grey && speed_profile_flag(tier, SpeedFlag::CustomQuantMatrices);
  ContentTests tests;
  if (surveyed) tests = content_tests(survey_content(xyb));
  uint32_t a = 0, b = 0;
  // A surveyed frame needs the edge levels at any distance, because b also matters when the
  // alternate set is chosen. Otherwise they are used only from 1.25 on, so below that the count is
  // skipped and both stay 0.
  if (surveyed || (!grey && d >= 1.25f && speed_profile_flag(tier, SpeedFlag::ContentStatistics))) {
    std::tie(a, b) = content_statistics(xyb, pool, pool != nullptr ? pool->thread_count() : 1);
  }
  ContentTuning t = content_tuning(tests, surveyed, a, b, d, frame_x_qm_scale);
  t.flat_content = mostly_flat_blocks(xyb);
  return t;
}

ContentTuning analyse_frame_content(const std::array<std::vector<float>, 3>& planes, uint64_t width, uint64_t height,
                                    float d, uint32_t frame_x_qm_scale, SpeedTier tier, bool grey, ThreadPool* pool) {
  // The rows are read where they are.
  ContentPlanes set;
  for (size_t c = 0; c < 3; ++c) {
    // The full size guarantees that the row and block loops stay inside each plane. The set only
    // borrows the vectors' samples for the length of the call.
    TROVEX_CHECK(planes[c].size() == width * height, "a plane holds width x height samples");
    set.samples[c] = planes[c].data();
    set.sizes[c] = planes[c].size();
  }
  set.xsize = width;
  set.ysize = height;
  return analyse_frame_content(set, d, frame_x_qm_scale, tier, grey, pool);
}

}  // namespace trovex
