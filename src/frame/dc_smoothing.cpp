/*
 * Revises the quantised X and B block DC of a lossy frame and decides whether smoothing the
 * dequantised DC brings luma closer to the source. Levels live in groups of up to 256 x 256
 * blocks, while several passes gather them into frame-wide planes to see across group borders.
 * refine_frame_dc runs the passes in a fixed order; some of them change a multiplier in
 * FrameParams together with the levels, so steps and luma ratios must be derived again from the
 * params after each pass. Luma levels are read as the predictor of X and B and are left as they
 * are. The smoothing decision then works on the final levels, dequantised with those same params.
 */
#include "frame/dc_smoothing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "check.h"
#include "color_correlation.h"
#include "entropy/estimate.h"
#include "frame/dc_rdo.h"
#include "frame/dc_tokens.h"
#include "haar.h"
#include "kernels.h"
#include "lossless/squeeze/quantize.h"
#include "quant.h"
#include "thread_pool.h"

namespace trovex {

namespace {

// Steps per unit for X, Y and B at multiplier 1 and lf_scale 1, so a larger weight means a finer
// step: X has 1/4096, Y 1/512 and B 1/256.
constexpr std::array<float, 3> INV_LF_WEIGHT = {4096.0f, 512.0f, 256.0f};
constexpr uint64_t DC_GROUP_BLOCKS = 256;
// The centre, four edges and four corners add up to 1 (0.0523 + 4 x 0.2035 + 4 x 0.0335), so a
// flat area passes through the filter unchanged apart from rounding.
constexpr float SMOOTH_CENTRE = 0.052262723f;
constexpr float SMOOTH_EDGE = 0.2034514f;
constexpr float SMOOTH_CORNER = 0.03348292f;

struct GroupOrigin {
  uint64_t x0, y0;
};
// Groups are numbered row by row. With 3 groups per row, group 4 starts at block (256, 256). The
// lower bound of 1 keeps an empty grid from dividing by zero.
GroupOrigin origin_of(const DcGrid& grid, size_t i) {
  const uint64_t n = std::max<uint64_t>(grid.groups_per_row, 1);
  return {DC_GROUP_BLOCKS * (i % n), DC_GROUP_BLOCKS * (i / n)};
}

// The group holding block (bx, by) and the block's place in it.
struct BlockRef {
  size_t group;
  uint64_t index;
};
// The index uses the group's own width, because groups at the right edge can be narrower than 256.
// Block (300, 10) with two groups per row is in group 1 at 10 * w + 44.
BlockRef block_ref(const DcGrid& grid, std::span<const DcGroupAnalysis> groups, uint64_t bx, uint64_t by) {
  const uint64_t n = std::max<uint64_t>(grid.groups_per_row, 1);
  const size_t g = static_cast<size_t>((by / DC_GROUP_BLOCKS) * n + bx / DC_GROUP_BLOCKS);
  TROVEX_CHECK(g < groups.size(), "a block inside a DC group");
  const uint64_t w = groups[g].quantized[DC_X].width;
  return {g, (by % DC_GROUP_BLOCKS) * w + bx % DC_GROUP_BLOCKS};
}

// Levels of channel c predicted by one luma level: the correlation times the luma step over the
// step of c. lf_scale divides both steps and cancels, so it is not needed here. With equal
// multipliers and correlation 1, B gets 512ths over 256ths, or 0.5 B levels per luma level.
float cfl_ratio(int c, float mult_c, float mult_y, float correlation) {
  return correlation * (mult_y / 512.0f) * (INV_LF_WEIGHT[static_cast<size_t>(c)] / mult_c);
}

// Rounds to nearest with halves away from zero, so 2.5 gives 3 and -2.5 gives -3. The addend is
// the float just below 0.5; with 0.5 itself, an input of 0.49999997 would sum to 1 and round up.
// NaN gives 0, and values out of range saturate, since casting them would be undefined.
int32_t round_to_i32(float v) {
  if (std::isnan(v)) return 0;
  const float r = std::trunc(v + std::copysign(0.49999997f, v));
  if (r >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
  if (r <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

// Reads all eight neighbours, so (x, y) must lie at least one sample inside the plane on every
// side.
float smoothed(const ImagePlane& p, uint64_t x, uint64_t y) {
  const float* up = p.row_f32(y - 1);
  const float* row = p.row_f32(y);
  const float* down = p.row_f32(y + 1);
  return SMOOTH_CENTRE * row[x] + SMOOTH_EDGE * (up[x] + down[x] + row[x - 1] + row[x + 1]) +
         SMOOTH_CORNER * (up[x - 1] + up[x + 1] + down[x - 1] + down[x + 1]);
}

}  // namespace

// Derives the steps from the multipliers as they stand now, so a result taken before a pass
// changes params is stale afterwards. ytob_lf counts in units of 1 / colour_factor: at a factor of
// 84, a value of 21 adds 0.25 to the base B correlation.
DcSteps dc_steps(const FrameParams& params, int32_t ytob_lf, const DcCflParams& cfl) {
  DcSteps s;
  const std::array<float, 3> mult = {params.lf_mult_x, params.lf_mult_y, params.lf_mult_b};
  for (size_t c = 0; c < 3; ++c) {
    s.step[c] = mult[c] / (INV_LF_WEIGHT[c] * params.lf_scale);
    s.inv_step[c] = INV_LF_WEIGHT[c] * params.lf_scale / mult[c];
  }
  const float b_lf = cfl.base_b + static_cast<float>(ytob_lf) / cfl.colour_factor;
  s.cfl_x = cfl_ratio(DC_X, mult[0], mult[1], cfl.x_lf);
  s.cfl_b = cfl_ratio(DC_B, mult[2], mult[1], b_lf);
  return s;
}

// Rounds as round_to_i32 does, but saturates to 16 bits: 40000 becomes 32767.
int16_t dc_round_to_i16(float v) {
  if (std::isnan(v)) return 0;
  const float r = std::trunc(v + std::copysign(0.49999997f, v));
  return static_cast<int16_t>(std::clamp(r, -32768.0f, 32767.0f));
}

bool requantize_b_dc(std::span<DcGroupAnalysis> groups, const FrameParams& params, int32_t ytob_lf,
                     float base_b, float colour_factor) {
  // The sources of every group are checked before the first row is written, so a false return
  // leaves all levels untouched rather than a mix of old and new ones.
  for (const DcGroupAnalysis& g : groups) {
    if (!g.source[DC_B] || !g.source[DC_Y]) return false;
  }
  // The X correlation is passed as 0 because only the B ratio and the Y and B steps are used
  // below.
  const DcSteps s = dc_steps(params, ytob_lf, DcCflParams{0.0f, base_b, colour_factor});
  const float a = s.inv_step[DC_B];
  const float b = s.step[DC_Y] / s.step[DC_B];
  const float c = s.cfl_b;
  for (DcGroupAnalysis& g : groups) {
    const DcPlane<float>& bsrc = *g.source[DC_B];
    const DcPlane<float>& ysrc = *g.source[DC_Y];
    const DcPlane<int16_t>& yq = g.quantized[DC_Y];
    DcPlane<int16_t>& bq = g.quantized[DC_B];
    for (uint64_t y = 0; y < g.quantized[DC_X].height; ++y) {
      TROVEX_CHECK(bsrc.width == ysrc.width && ysrc.width == yq.width && yq.width == bq.width,
                   "rows of equal length");
      const size_t w = static_cast<size_t>(bq.width);
      kernels().dc_ops.quantize_corrected_row(std::span<const float>(bsrc.row(y), w),
                                              std::span<const float>(ysrc.row(y), w),
                                              std::span<const int16_t>(yq.row(y), w), a, b, c,
                                              std::span<int16_t>(bq.row(y), w));
    }
  }
  // True tells the caller that B now carries a correction for luma's quantisation error; later
  // passes must build the same correction into their B targets.
  return true;
}

// Replaces the X or B level of a block by that of its 3 x 3 neighbourhood mean where the
// neighbourhood is nearly flat. Flatness and mean come from the source pixels, not from levels, so
// blocks already rewritten do not influence later ones. Blocks on the frame border keep their
// levels.
void smooth_flat_dc(const DcGrid& grid, const Image3& xyb, std::span<DcGroupAnalysis> groups,
                    const FrameParams& params, int32_t ytob_lf, const DcCflParams& cfl, bool b_compensated) {
  const uint64_t W = grid.width, H = grid.height;
  if (W < 3 || H < 3) return;
  const DcSteps s = dc_steps(params, ytob_lf, cfl);
  std::vector<float> means(W * H), sums(W), squares(W);
  const uint64_t xs = xyb.xsize(), ys = xyb.ysize();
  for (int c : {DC_X, DC_B}) {
    const ImagePlane& src = xyb.plane(static_cast<size_t>(c));
    // Full 8-pixel columns of blocks are summed directly; a partial last one is padded by
    // repeating the last pixel. At 20 pixels wide, two blocks are whole and the third takes pixels
    // 16 to 19 plus four copies of pixel 19.
    const uint64_t whole = std::min<uint64_t>(xs / 8, W);
    const uint64_t rest = xs % 8;
    for (uint64_t by = 0; by < H; ++by) {
      float* m = means.data() + by * W;
      std::fill(m, m + W, 0.0f);
      for (uint64_t l = 0; l < 8; ++l) {
        // Rows below the image repeat its last row, so the sum has 64 terms and the factor 1/64
        // still gives a mean.
        const float* row = src.row_f32(std::min(8 * by + l, ys - 1));
        for (uint64_t bx = 0; bx < whole; ++bx) {
          float sum = 0.0f;
          for (uint64_t k = 0; k < 8; ++k) sum += row[8 * bx + k];
          m[bx] += sum;
        }
        if (rest != 0 && whole < W) {
          float sum = 0.0f;
          for (uint64_t k = 0; k < rest; ++k) sum += row[8 * whole + k];
          sum += static_cast<float>(8 - rest) * row[xs - 1];
          m[whole] += sum;
        }
      }
      for (uint64_t bx = 0; bx < W; ++bx) m[bx] *= 0.015625f;
    }
    const float step = s.step[static_cast<size_t>(c)];
    // Variance is compared with a squared deviation: a neighbourhood counts as flat when its
    // standard deviation is below 0.35 steps of this channel.
    const float limit = (0.35f * step) * (0.35f * step);
    const float cfl_c = c == DC_X ? s.cfl_x : s.cfl_b;
    for (uint64_t by = 1; by + 1 < H; ++by) {
      for (uint64_t bx = 0; bx < W; ++bx) {
        const float a = means[(by - 1) * W + bx], b = means[by * W + bx], d = means[(by + 1) * W + bx];
        // Sums over three rows are kept per column, so the nine-block mean and variance at bx need
        // just three additions each.
        sums[bx] = a + b + d;
        squares[bx] = a * a + b * b + d * d;
      }
      for (uint64_t bx = 1; bx + 1 < W; ++bx) {
        const float mean = (sums[bx - 1] + sums[bx] + sums[bx + 1]) * 0.11111111f;
        const float var = (squares[bx - 1] + squares[bx] + squares[bx + 1]) * 0.11111111f - mean * mean;
        // Written as a negated comparison so that a NaN variance also leaves the level alone.
        if (!(var < limit)) continue;
        const BlockRef ref = block_ref(grid, groups, bx, by);
        DcGroupAnalysis& g = groups[ref.group];
        const float yq = static_cast<float>(g.quantized[DC_Y].samples[ref.index]);
        float t = mean / step - cfl_c * yq;
        if (c == DC_B && b_compensated && g.source[DC_Y]) {
          // Adds three quarters of luma's quantisation error, measured in B steps. With luma level
          // 3, a source at 2.6 luma steps and a step ratio of 0.5, the shift is 0.75 x 0.4 x 0.5 =
          // 0.15 B levels.
          t += 0.75f * (yq * s.step[DC_Y] / s.step[DC_B] - g.source[DC_Y]->samples[ref.index] / s.step[DC_B]);
        }
        g.quantized[static_cast<size_t>(c)].samples[ref.index] = dc_round_to_i16(t);
      }
    }
  }
}

// Prices a frame-wide plane group by group, through a view whose stride is the frame width. Parts
// of a group beyond the frame are clipped, and groups wholly outside it add no bits.
double dc_plane_cost(std::span<const int32_t> plane, const DcGrid& grid, std::span<const DcGroupAnalysis> groups) {
  double bits = 0.0;
  for (size_t i = 0; i < groups.size(); ++i) {
    const GroupOrigin o = origin_of(grid, i);
    if (o.x0 >= grid.width || o.y0 >= grid.height) continue;
    const uint64_t w = std::min(grid.width - o.x0, groups[i].quantized[DC_X].width);
    const uint64_t h = std::min(grid.height - o.y0, groups[i].quantized[DC_X].height);
    if (w == 0 || h == 0) continue;
    const size_t start = static_cast<size_t>(o.y0 * grid.width + o.x0);
    bits += wp_dc_cost_pass(DcPlaneView<int32_t>{plane.data() + start, plane.size() - start, w, h, grid.width});
  }
  return bits;
}

// Tries to halve the X and B steps without spending more bits: the targets are shrunk at four
// thresholds, requantised at the finer step and compared with the present levels. Multiplier and
// levels change together, or both stay.
void search_dc_requantization(const DcGrid& grid, std::span<DcGroupAnalysis> groups, FrameParams& params,
                              int32_t ytob_lf, const DcCflParams& cfl, bool b_compensated, const EntropyPool* pool,
                              WorkerScratch* scratch) {
  const uint64_t W = grid.width, H = grid.height;
  if (W < 2 || H < 2) return;
  for (const DcGroupAnalysis& g : groups) {
    if (!g.source[DC_X] || !g.source[DC_B]) return;
  }
  const size_t n = static_cast<size_t>(W * H);
  const float b_lf = cfl.base_b + static_cast<float>(ytob_lf) / cfl.colour_factor;
  constexpr size_t NUM_THRESHOLDS = 4;
  constexpr float THRESHOLDS[NUM_THRESHOLDS] = {0.5f, 0.75f, 1.0f, 1.5f};
  constexpr int CHANNELS[2] = {DC_X, DC_B};

  // Every group's rows inside the frame, in group order: f(group, row y of
  // the group, the frame index of the row's first sample, the row's width
  // inside the frame, the group's width).
  const auto for_each_group_row = [&](auto&& f) {
    for (size_t i = 0; i < groups.size(); ++i) {
      const DcGroupAnalysis& g = groups[i];
      const GroupOrigin o = origin_of(grid, i);
      const uint64_t gw = g.quantized[DC_X].width, gh = g.quantized[DC_X].height;
      const uint64_t ww = o.x0 < W ? std::min(gw, W - o.x0) : 0;
      for (uint64_t y = 0; y < gh && o.y0 + y < H && ww > 0; ++y) {
        f(g, y, static_cast<size_t>((o.y0 + y) * W + o.x0), ww, gw);
      }
    }
  };
  // The luma levels, then per channel its targets and levels as they are.
  std::vector<int16_t> luma(n, 0);
  for_each_group_row([&](const DcGroupAnalysis& g, uint64_t y, size_t row, uint64_t ww, uint64_t gw) {
    for (uint64_t x = 0; x < ww; ++x) luma[row + x] = g.quantized[DC_Y].samples[y * gw + x];
  });
  // Errors and targets are kept in units of the channel's current step, also for candidates at the
  // finer step, so that err0, limit and the candidate errors can be compared directly.
  struct ChannelSearch {
    std::vector<float> target;
    std::vector<int32_t> current;
    float ratio = 1.0f, cfl_old = 0.0f, cfl_new = 0.0f;
    double err0 = 0.0, limit = 0.0, cost0 = 0.0;
  };
  std::array<ChannelSearch, 2> channels;
  for (size_t k = 0; k < 2; ++k) {
    const int c = CHANNELS[k];
    const size_t ci = static_cast<size_t>(c);
    ChannelSearch& ch = channels[k];
    ch.target.assign(n, 0.0f);
    ch.current.assign(n, 0);
    const float mult_y = params.lf_mult_y, mult_b = params.lf_mult_b;
    const float mult_c = c == DC_X ? params.lf_mult_x : mult_b;
    const float correlation = c == DC_X ? cfl.x_lf : b_lf;
    ch.cfl_old = cfl_ratio(c, mult_c, mult_y, correlation);
    const float inv_c = INV_LF_WEIGHT[ci] * params.lf_scale / mult_c;
    const float inv_b = INV_LF_WEIGHT[DC_B] * params.lf_scale / mult_b;
    const float step_y = mult_y / (INV_LF_WEIGHT[DC_Y] * params.lf_scale);
    const float step_b = mult_b / (INV_LF_WEIGHT[DC_B] * params.lf_scale);
    const float k_yb = step_y / step_b;
    for_each_group_row([&](const DcGroupAnalysis& g, uint64_t y, size_t row, uint64_t ww, uint64_t gw) {
      for (uint64_t x = 0; x < ww; ++x) {
        const uint64_t k = y * gw + x;
        // The unrounded level: the source in current steps less what luma already predicts.
        ch.target[row + x] = g.source[ci]->samples[k] * inv_c - ch.cfl_old * static_cast<float>(luma[row + x]);
        ch.current[row + x] = g.quantized[ci].samples[k];
      }
      if (c == DC_B && b_compensated && g.source[DC_Y]) {
        kernels().dc_ops.add_correction_row(std::span<float>(&ch.target[row], ww),
                                            std::span<const float>(g.source[DC_Y]->row(y), ww),
                                            std::span<const int16_t>(&luma[row], ww), inv_b, k_yb);
      }
    });
    for (size_t i = 0; i < n; ++i) {
      const float d = ch.target[i] - static_cast<float>(ch.current[i]);
      ch.err0 += static_cast<double>(d) * static_cast<double>(d);
    }
    // From distance 3 on, a candidate may have up to 15% more squared error than the present
    // levels, for example 230 against 200; below that it may have no more.
    ch.limit = params.distance >= 3.0f ? 1.15 * ch.err0 : ch.err0;
    const float mult_new = f16_round_channel_scaled(static_cast<uint32_t>(c), 0.5f * mult_c);
    ch.ratio = mult_new / mult_c;
    // The ratio goes with 1 / multiplier, so it doubles when the step is halved and luma's share
    // stays the same in absolute terms.
    ch.cfl_new = cfl_ratio(c, mult_new, mult_y, correlation);
  }
  // Each channel's cost as it is and each candidate (channel, threshold) is
  // a task of its own; a candidate over its channel's error limit is not
  // priced. The choice below goes through them in order.
  struct Candidate {
    std::vector<int32_t> levels;
    double err = 0.0;
    std::optional<double> cost;
  };
  std::array<Candidate, 2 * NUM_THRESHOLDS> candidates;
  // Tasks 0 and 1 price the present levels of X and B; tasks 2 to 9 are the candidates, four per
  // channel. Task 7 gives channel 1 (B) and threshold index 1 (0.75). A task writes just its own
  // cost0 or its own candidate, and candidates do not read cost0, so the tasks can run in any
  // order.
  const auto run = [&](size_t task) {
    if (task < 2) {
      ChannelSearch& ch = channels[task];
      if (ch.err0 > 0.0) ch.cost0 = dc_plane_cost(ch.current, grid, groups);
      return;
    }
    const size_t k = (task - 2) / NUM_THRESHOLDS;
    const ChannelSearch& ch = channels[k];
    if (!(ch.err0 > 0.0)) return;
    Candidate& cand = candidates[task - 2];
    std::vector<float> shrunk(n, 0.0f);
    haar_quantize_rows(ch.target, W, H, shrunk, THRESHOLDS[(task - 2) % NUM_THRESHOLDS]);
    cand.levels.assign(n, 0);
    double err = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const float yq = static_cast<float>(luma[i]);
      // Puts luma's share back, converts to the finer step and takes off the share at that step.
      // With ratio 0.5, ratios 0.2 and 0.4, luma 5 and a shrunk value of 1.3: (1.3 + 1) / 0.5 - 2
      // = 2.6, so level 3.
      const float v = (shrunk[i] + ch.cfl_old * yq) / ch.ratio - ch.cfl_new * yq;
      cand.levels[i] = round_to_i32(v);
      // The way back to current steps: level 3 from the numbers above gives (3 + 2) x 0.5 - 1 =
      // 1.5, which is measured against the unshrunk target.
      const float r = (static_cast<float>(cand.levels[i]) + ch.cfl_new * yq) * ch.ratio - ch.cfl_old * yq;
      const float d = ch.target[i] - r;
      err += static_cast<double>(d) * static_cast<double>(d);
    }
    cand.err = err;
    if (err <= ch.limit) cand.cost = dc_plane_cost(cand.levels, grid, groups);
  };
  constexpr size_t NUM_TASKS = 2 + 2 * NUM_THRESHOLDS;
  if (pool != nullptr && scratch != nullptr) {
    run_pool_tasks(pool, *scratch, NUM_TASKS, pool->threads, run);
  } else {
    for (size_t t = 0; t < NUM_TASKS; ++t) run(t);
  }

  for (size_t k = 0; k < 2; ++k) {
    const int c = CHANNELS[k];
    const size_t ci = static_cast<size_t>(c);
    const ChannelSearch& ch = channels[k];
    // A channel with no error has nothing to gain, and its err0 would be a zero divisor in the
    // next line.
    if (!(ch.err0 > 0.0)) continue;
    // This weight makes the present error count exactly as much as the present bits, so j0 is
    // twice cost0. With 1000 bits and error 200 the weight is 5; a candidate with error 150 and
    // 990 bits costs 1740 against 2000.
    const double lambda = ch.cost0 / ch.err0;
    const double j0 = ch.err0 * lambda + ch.cost0;
    std::optional<double> best_j;
    const std::vector<int32_t>* best = nullptr;
    for (size_t q = 0; q < NUM_THRESHOLDS; ++q) {
      const Candidate& cand = candidates[k * NUM_THRESHOLDS + q];
      if (!cand.cost.has_value()) continue;
      if (*cand.cost > ch.cost0) continue;
      const double j = cand.err * lambda + *cand.cost;
      // The strict comparison leaves a tie with the smaller threshold, whatever order the tasks
      // finished in.
      if (!best_j || j < *best_j) {
        best_j = j;
        best = &cand.levels;
      }
    }
    // A gain of more than 2% is required before the step changes.
    if (!best_j || !(*best_j < 0.98 * j0)) continue;
    (c == DC_X ? params.lf_mult_x : params.lf_mult_b) *= 0.5f;
    for (size_t i = 0; i < groups.size(); ++i) {
      DcGroupAnalysis& g = groups[i];
      const GroupOrigin o = origin_of(grid, i);
      const uint64_t gw = g.quantized[DC_X].width, gh = g.quantized[DC_X].height;
      for (uint64_t y = 0; y < gh && o.y0 + y < H; ++y) {
        for (uint64_t x = 0; x < gw && o.x0 + x < W; ++x) {
          const int32_t v = (*best)[static_cast<size_t>((o.y0 + y) * W + o.x0 + x)];
          // Candidate levels are 32-bit and a finer step makes them larger, so they are clamped to
          // the 16 bits the groups store.
          g.quantized[ci].samples[y * gw + x] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
        }
      }
    }
  }
}

Image3 dequantize_dc_groups(const DcGrid& grid, std::span<const DcGroupAnalysis> groups, const FrameParams& params,
                            int32_t ytob_lf, const DcCflParams& cfl) {
  Image3 d(ImagePlane(grid.width, grid.height), ImagePlane(grid.width, grid.height),
           ImagePlane(grid.width, grid.height));
  // Samples that no group covers stay at zero.
  for (auto& p : d.planes) std::fill(p.f32(), p.f32() + p.size(), 0.0f);
  const DcSteps s = dc_steps(params, ytob_lf, cfl);
  for (size_t i = 0; i < groups.size(); ++i) {
    const DcGroupAnalysis& g = groups[i];
    const GroupOrigin o = origin_of(grid, i);
    const uint64_t gw = g.quantized[DC_X].width, gh = g.quantized[DC_X].height;
    // Rows are written at full group width here, without the clipping used in the search, so a
    // group reaching past the grid has to stop the run.
    TROVEX_CHECK(o.x0 + gw <= grid.width && o.y0 + gh <= grid.height, "a DC group inside the DC grid");
    for (uint64_t y = 0; y < gh; ++y) {
      float* xr = d.plane(0).row_f32(o.y0 + y) + o.x0;
      float* yr = d.plane(1).row_f32(o.y0 + y) + o.x0;
      float* br = d.plane(2).row_f32(o.y0 + y) + o.x0;
      const size_t n = static_cast<size_t>(gw);
      kernels().dc_ops.dequantize_rows(
          std::span<const int16_t>(g.quantized[DC_X].row(y), n), std::span<const int16_t>(g.quantized[DC_Y].row(y), n),
          std::span<const int16_t>(g.quantized[DC_B].row(y), n), s.cfl_x, s.cfl_b, s.step[DC_X], s.step[DC_Y],
          s.step[DC_B], std::span<float>(xr, n), std::span<float>(yr, n), std::span<float>(br, n));
    }
  }
  return d;
}

namespace {

// Gap of the adaptive smoothing at (x, y) and the smoothed values.
struct SmoothSample {
  std::array<float, 3> sm;
  float factor;
};
// One factor serves all three channels and follows the largest deviation from the smoothed value,
// in steps. Up to half a step the factor is 1, from 0.75 steps it is 0, and in between it falls
// linearly: a gap of 0.6 gives 0.6.
SmoothSample smooth_sample(const Image3& d, const std::array<float, 3>& steps, uint64_t x, uint64_t y) {
  SmoothSample r;
  float gap = 0.5f;
  for (size_t c : {size_t{0}, size_t{2}, size_t{1}}) {
    r.sm[c] = smoothed(d.plane(c), x, y);
    const float g = std::fabs(d.plane(c).row_f32(y)[x] - r.sm[c]) / steps[c];
    if (g > gap) gap = g;
  }
  r.factor = std::max(0.0f, 3.0f - 4.0f * gap);
  return r;
}

}  // namespace

// Sums the change in squared luma error that smoothing causes; negative means smoothing helps.
// Rows y0 to y1 - 1 must be interior ones, since the filter reads the rows above and below.
float dc_smoothing_gain_rows(const Image3& xyb, const Image3& dc, const std::array<float, 3>& steps, uint64_t y0,
                             uint64_t y1) {
  const uint64_t W = dc.xsize();
  float gain = 0.0f;
  for (uint64_t y = y0; y < y1; ++y) {
    for (uint64_t x = 1; x + 1 < W; ++x) {
      const SmoothSample s = smooth_sample(dc, steps, x, y);
      const float d_y = dc.plane(1).row_f32(y)[x];
      const float y2 = d_y + s.factor * (s.sm[1] - d_y);
      if (y2 == d_y) continue;
      float sum = 0.0f;
      for (uint64_t l = 0; l < 8; ++l) {
        const float* row = xyb.plane(1).row_f32(8 * y + l) + 8 * x;
        for (uint64_t k = 0; k < 8; ++k) sum += row[k];
      }
      const float m = sum * 0.015625f;
      // The difference of squares (y2 - m)^2 - (d_y - m)^2 in factored form. For d_y 0.50, y2 0.54
      // and mean 0.56 it is 0.04 x (-0.06 - 0.02) = -0.0032.
      gain += (y2 - d_y) * ((d_y - m) + (y2 - m));
    }
  }
  return gain;
}

bool decide_skip_dc_smoothing(ThreadPool* pool, size_t threads, WorkerScratch& scratch, const Image3& xyb,
                              const DcGrid& grid, std::span<const DcGroupAnalysis> groups,
                              const FrameParams& params, int32_t ytob_lf, const DcCflParams& cfl) {
  const uint64_t W = grid.width, H = grid.height;
  // Without interior samples smoothing would change nothing, so it is skipped.
  if (W < 3 || H < 3) return true;
  const Image3 d = dequantize_dc_groups(grid, groups, params, ytob_lf, cfl);
  const DcSteps s = dc_steps(params, ytob_lf, cfl);
  // Chunks have at least 16 rows and about 1024 samples or more: 32 interior columns give 32 rows,
  // 98 give 16. The split depends on the width alone and not on the thread count, so the float
  // sums, and with them the decision, stay the same for any number of threads.
  const uint64_t rows = std::max<uint64_t>(16, (1024 + (W - 2) - 1) / (W - 2));
  const uint64_t chunks = (H - 2 + rows - 1) / rows;
  std::vector<float> slots(chunks, 0.0f);
  auto job = [&](size_t i, WorkerScratch&) {
    const uint64_t y0 = 1 + i * rows, y1 = std::min(H - 1, 1 + (i + 1) * rows);
    slots[i] = dc_smoothing_gain_rows(xyb, d, s.step, y0, y1);
  };
  if (pool != nullptr && threads >= 2 && (W - 2) * (H - 2) >= 8192) {
    parallel_for(*pool, threads, scratch, chunks, threads, job);
  } else {
    for (size_t i = 0; i < chunks; ++i) job(i, scratch);
  }
  float sum = -0.0f;
  for (float g : slots) sum += g;
  // A tie counts as skip: smoothing stays on only when it lowers the luma error.
  return sum >= 0.0f;
}

// Reads from dc and writes to a copy, so a sample is filtered from unsmoothed neighbours. The
// outermost rows and columns keep their values.
Image3 smooth_dc_image(const Image3& dc, const std::array<float, 3>& steps) {
  Image3 out(dc.plane(0).clone(), dc.plane(1).clone(), dc.plane(2).clone());
  const uint64_t W = dc.xsize(), H = dc.ysize();
  if (W < 3 || H < 3) return out;
  for (uint64_t y = 1; y + 1 < H; ++y) {
    for (uint64_t x = 1; x + 1 < W; ++x) {
      const SmoothSample s = smooth_sample(dc, steps, x, y);
      for (size_t c = 0; c < 3; ++c) {
        const float v = dc.plane(c).row_f32(y)[x];
        out.plane(c).row_f32(y)[x] = v + s.factor * (s.sm[c] - v);
      }
    }
  }
  return out;
}

Image3 reconstruct_decoded_dc(const DcGrid& grid, std::span<const DcGroupAnalysis> groups,
                              const FrameParams& params, int32_t ytob_lf, const DcCflParams& cfl, bool skip) {
  Image3 d = dequantize_dc_groups(grid, groups, params, ytob_lf, cfl);
  if (skip || grid.width < 3 || grid.height < 3) return d;
  return smooth_dc_image(d, dc_steps(params, ytob_lf, cfl).step);
}

// The order matters. The X multiplier comes first because later passes derive their steps from
// params; B is requantised next, and its result tells the passes after it which B target to use.
// The halved-step search starts from the smoothed levels, and the trellis works last on whatever
// levels and multipliers are then in force.
void refine_frame_dc(SpeedTier tier, const DcGrid& grid, const Image3& xyb, std::span<DcGroupAnalysis> groups,
                     FrameParams& params, int32_t ytob_lf, const DcCflParams& cfl, const EntropyPool* pool,
                     WorkerScratch* scratch, const DcRefinementSwitches& on) {
  const bool requantize = speed_profile_flag(tier, SpeedFlag::DcRequantization);
  if (requantize && on.x_multiplier) {
    const std::array<float, 3> mult = tune_dc_x_multiplier(groups, params, cfl.x_lf, pool, scratch);
    params.lf_mult_x = mult[0];
    params.lf_mult_y = mult[1];
    params.lf_mult_b = mult[2];
  }
  const bool b_compensated =
      requantize && on.b_requantize && requantize_b_dc(groups, params, ytob_lf, cfl.base_b, cfl.colour_factor);
  if (on.flat_smoothing) smooth_flat_dc(grid, xyb, groups, params, ytob_lf, cfl, b_compensated);
  if (requantize && on.halved_steps) {
    search_dc_requantization(grid, groups, params, ytob_lf, cfl, b_compensated, pool, scratch);
  }
  if (speed_profile_flag(tier, SpeedFlag::DcRateDistortion) && on.trellis) {
    optimize_dc_rdo(groups, params, DcRdoCfl{cfl.x_lf, cfl.base_b, cfl.colour_factor, ytob_lf}, b_compensated,
                    pool, scratch);
  }
}

namespace {

// The DC groups of frame-wide level planes (X, Y, B, row stride xblocks),
// with the blocks' source values when `source` is given.
std::vector<DcGroupAnalysis> groups_of_levels(std::span<const std::vector<int32_t>, 3> levels,
                                              std::span<const std::vector<float>, 3>* source, const DcGrid& grid) {
  const uint64_t xblocks = grid.width, yblocks = grid.height;
  const uint64_t n = xblocks * yblocks;
  for (size_t c = 0; c < 3; ++c) {
    // The copies below index by block without further bounds checks, so the plane sizes must match
    // the grid exactly.
    TROVEX_CHECK(levels[c].size() == n && (source == nullptr || (*source)[c].size() == n),
                 "a level and a source value for every block");
  }
  const uint64_t groups_y = (yblocks + DC_GROUP_BLOCKS - 1) / DC_GROUP_BLOCKS;
  std::vector<DcGroupAnalysis> groups(grid.groups_per_row * groups_y);
  for (size_t i = 0; i < groups.size(); ++i) {
    const GroupOrigin o = origin_of(grid, i);
    // The last group of a row or column takes the remainder: 300 blocks make groups of 256 and 44.
    const uint64_t bw = std::min(DC_GROUP_BLOCKS, xblocks - o.x0), bh = std::min(DC_GROUP_BLOCKS, yblocks - o.y0);
    for (size_t c = 0; c < 3; ++c) {
      DcPlane<int16_t>& q = groups[i].quantized[c];
      q = DcPlane<int16_t>(bw, bh);
      // Without source values the optional planes stay empty, which is enough for dequantising but
      // makes the passes that need a source leave early.
      DcPlane<float>* src = source != nullptr ? &groups[i].source[c].emplace(bw, bh) : nullptr;
      for (uint64_t y = 0; y < bh; ++y) {
        const uint64_t at = (o.y0 + y) * xblocks + o.x0;
        for (uint64_t x = 0; x < bw; ++x) {
          TROVEX_CHECK(levels[c][at + x] >= -32768 && levels[c][at + x] <= 32767, "DC levels fit 16 bits");
          q.row(y)[x] = static_cast<int16_t>(levels[c][at + x]);
        }
        if (src != nullptr) std::copy_n((*source)[c].data() + at, bw, src->row(y));
      }
    }
  }
  return groups;
}

// Rounds up, so 300 blocks across need two groups per row.
DcGrid grid_of(uint64_t xblocks, uint64_t yblocks) {
  return DcGrid{xblocks, yblocks, (xblocks + DC_GROUP_BLOCKS - 1) / DC_GROUP_BLOCKS};
}

}  // namespace

// Runs the refinement on frame-wide planes by cutting them into groups and pasting the result
// back. params is updated in place and belongs to the returned levels.
void refine_frame_dc_levels(SpeedTier tier, std::span<const std::vector<float>, 3> source, const Image3& xyb,
                            uint64_t xblocks, uint64_t yblocks, FrameParams& params, int32_t ytob_lf,
                            const DcCflParams& cfl, std::span<std::vector<int32_t>, 3> levels,
                            const EntropyPool* pool, WorkerScratch* scratch, const DcRefinementSwitches& on) {
  const DcGrid grid = grid_of(xblocks, yblocks);
  std::vector<DcGroupAnalysis> groups = groups_of_levels(levels, &source, grid);
  refine_frame_dc(tier, grid, xyb, groups, params, ytob_lf, cfl, pool, scratch, on);
  for (size_t i = 0; i < groups.size(); ++i) {
    const GroupOrigin o = origin_of(grid, i);
    // Luma is not copied back because no pass changes it.
    for (int c : {DC_X, DC_B}) {
      const DcPlane<int16_t>& q = groups[i].quantized[static_cast<size_t>(c)];
      for (uint64_t y = 0; y < q.height; ++y) {
        std::copy_n(q.row(y), q.width, levels[static_cast<size_t>(c)].data() + (o.y0 + y) * xblocks + o.x0);
      }
    }
  }
}

// The levels must be the final ones with matching params, as the decision measures the DC those
// two reproduce. The two images are filled only on request and when smoothing stays on: gathered
// is the DC before smoothing, decoded the DC after it.
FrameDcSmoothing decide_frame_dc_smoothing(ThreadPool* pool, size_t threads, WorkerScratch& scratch,
                                           const Image3& xyb, uint64_t xblocks, uint64_t yblocks,
                                           const FrameParams& params, int32_t ytob_lf, const DcCflParams& cfl,
                                           std::span<const std::vector<int32_t>, 3> levels, bool images) {
  const DcGrid grid = grid_of(xblocks, yblocks);
  const std::vector<DcGroupAnalysis> groups = groups_of_levels(levels, nullptr, grid);
  FrameDcSmoothing out;
  out.skip = decide_skip_dc_smoothing(pool, threads, scratch, xyb, grid, groups, params, ytob_lf, cfl);
  if (images && !out.skip) {
    out.gathered = dequantize_dc_groups(grid, groups, params, ytob_lf, cfl);
    out.decoded = reconstruct_decoded_dc(grid, groups, params, ytob_lf, cfl, out.skip);
  }
  return out;
}

// Returns the planes as they will be decoded, or an empty image when squeezing or encoding fails.
Image3 encode_lf_frame(const Image3& lf_planes, const std::array<float, 3>& dc_steps, SpeedTier tier,
                       WorkerScratch& scratch, BitWriter& out) {
  std::optional<SqueezedFrameParams> squeezed = squeeze_lf_planes(lf_planes, dc_steps, false, 0);
  if (!squeezed.has_value()) return Image3();
  // Has to be taken before the encoder call, which moves the squeezed parameters away.
  Image3 decoded = decoded_lf_planes(*squeezed);
  // One thread: the frame's bytes never depend on the thread count.
  ThreadPool pool = thread_pool_new(1);
  // The frame is built in a writer of its own and appended at the end, so a failed encode adds no
  // bits to out.
  BitWriter bits;
  if (!encode_squeezed_frame(std::move(*squeezed), tier, pool, scratch, bits)) return Image3();
  bit_writer_append(out, bits);
  return decoded;
}

}  // namespace trovex
