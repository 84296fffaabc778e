#include "color_correlation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "check.h"
#include "dct.h"
#include "f16.h"
#include "image.h"
#include "kernels.h"
#include "lossless/predictor/predictors.h"
#include "worker_scratch.h"

namespace trovex {

namespace {

uint64_t div_ceil(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// log2 by the odd series of the kernels (exponent plus the series of the
// mantissa scaled into [sqrt 1/2, sqrt 2)).
float series_log2(float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  const uint32_t k = u + 0x4AFB0Du;
  const int32_t e = static_cast<int32_t>(k >> 23) - 127;
  const uint32_t mbits = (k & 0x7FFFFFu) + 0x3F3504F3u;
  float m;
  std::memcpy(&m, &mbits, 4);
  const float s = (m - 1.0f) / (m + 1.0f);
  const float s2 = s * s;
  return static_cast<float>(e) + 2.88539f * s + s2 * s * (0.9617967f + s2 * (0.57707804f + s2 * 0.41219857f));
}

// Bits of signalling a factor |c - predicted| = d away from its prediction.
float signalling_cost(int32_t d) {
  if (d == 0) return 0.8f;
  if (d == 1) return 2.0f;
  return 2.5f + series_log2(static_cast<float>(d));
}

// The tile search's per-worker buffers: the luma and chroma products of X
// and B of the current tile, and one block's coefficients per channel.
struct CflTileWork {
  std::vector<float> yx, x, yb, b;
  size_t filled = 0;
  std::array<std::vector<float>, 3> coefficients{std::vector<float>(16384), std::vector<float>(16384),
                                                 std::vector<float>(16384)};
  std::vector<float> edge = std::vector<float>(16384);

  void reserve(size_t n) {
    if (yx.size() < n) {
      for (auto* v : {&yx, &x, &yb, &b}) v->resize(n, 0.0f);
    }
  }
};

constexpr float LF_DEFAULT_MULTIPLIERS[3] = {1.0f / 4096.0f, 1.0f / 512.0f, 1.0f / 256.0f};
constexpr float LF_SCALE_MULTIPLIERS[9] = {1.0f, 0.99f, 0.98f, 0.97f, 0.96f, 0.95f, 0.94f, 0.93f, 0.92f};

float half(float v) { return f16_to_f32(f32_to_f16(v)); }

}  // namespace

CflMaps new_cfl_maps(uint64_t bw, uint64_t bh) {
  CflMaps m;
  for (CflMap* map : {&m.ytox, &m.ytob}) {
    map->xsize = div_ceil(bw, 8);
    map->ysize = div_ceil(bh, 8);
    map->data.assign(map->xsize * map->ysize, 0);
  }
  return m;
}

CflFactors cfl_factors_at_block(const CflParams& params, const CflMaps& maps, uint64_t bx, uint64_t by) {
  const CflMap& mx = maps.ytox;
  TROVEX_CHECK(mx.xsize > 0 && mx.ysize > 0 && maps.ytob.xsize == mx.xsize && maps.ytob.ysize == mx.ysize,
               "chroma-from-luma maps of one non-empty size");
  const uint64_t tx = std::min(bx >> 3, mx.xsize - 1), ty = std::min(by >> 3, mx.ysize - 1);
  const float inv = 1.0f / params.color_factor;
  CflFactors f;
  f.fx = static_cast<float>(mx.at(tx, ty)) * inv + params.base_correlation_x;
  f.fy = 0.0f;
  f.fb = static_cast<float>(maps.ytob.at(tx, ty)) * inv + params.base_correlation_b;
  return f;
}

int32_t predict_cfl_tile_factor(const CflMap& map, uint64_t tx, uint64_t ty) {
  if (tx > 0 && ty > 0) {
    const int32_t t = map.at(tx, ty - 1), l = map.at(tx - 1, ty), tl = map.at(tx - 1, ty - 1);
    return std::clamp(t + l - tl, std::min(t, l), std::max(t, l));
  }
  if (tx > 0) return map.at(tx - 1, ty);
  if (ty > 0) return map.at(tx, ty - 1);
  return 0;
}

void add_cfl_candidate(CflCandidateSet& set, int32_t value) {
  const int32_t v = std::clamp(value, -128, 127);
  for (uint32_t i = 0; i < set.count; ++i) {
    if (set.values[i] == v) return;
  }
  TROVEX_CHECK(set.count < set.values.size(), "room for every candidate factor");
  set.values[set.count++] = v;
}

int32_t search_cfl_tile_factor(CflFitSumsKernel fit, CflCandidateCostKernel cost, std::span<const float> p,
                               std::span<const float> q, float bias_one, float bias_num, float distortion_weight,
                               float lambda, float base, float colour_factor, int32_t predicted, bool use_previous,
                               int32_t previous) {
  if (p.empty()) return std::abs(predicted) < 5 ? predicted : 0;
  const CflFitSums sums = fit(p, q);
  const float slope = sums.sum_pp > 0.000001f ? sums.sum_pq / sums.sum_pp : base;
  const float x = (slope - base) * colour_factor;
  int32_t estimate = 0;
  if (x == x) {
    const float r = std::trunc(x + std::copysign(0.49999997f, x));
    estimate = static_cast<int32_t>(std::clamp(r, -128.0f, 127.0f));
  }
  CflCandidateSet set;
  add_cfl_candidate(set, 0);
  add_cfl_candidate(set, predicted);
  add_cfl_candidate(set, estimate);
  for (int32_t d = 1; d <= 4; ++d) {
    add_cfl_candidate(set, estimate - d);
    add_cfl_candidate(set, estimate + d);
    add_cfl_candidate(set, predicted - d);
    add_cfl_candidate(set, predicted + d);
  }
  if (use_previous) {
    add_cfl_candidate(set, previous);
    for (int32_t d = 1; d <= 4; ++d) {
      add_cfl_candidate(set, previous - d);
      add_cfl_candidate(set, previous + d);
    }
  }
  float best = std::numeric_limits<float>::max();
  int32_t result = 0;
  const float inv = 1.0f / colour_factor;
  for (uint32_t i = 0; i < set.count; ++i) {
    const int32_t c = set.values[i];
    const float factor = static_cast<float>(c) * inv + base;
    const float total = cost(p, q, factor, distortion_weight, lambda, bias_one, bias_num) +
                        lambda * signalling_cost(std::abs(c - predicted));
    if (total < best) {
      best = total;
      result = c;
    }
  }
  return result;
}

CflMaps compute_cfl_tile_job(const CflTileJob& job, WorkerScratch& scratch, const KernelTable& table) {
  TROVEX_CHECK(job.image != nullptr && job.quant_field != nullptr && job.previous != nullptr,
               "the tile search has its inputs");
  TROVEX_CHECK(job.strategy.size() >= job.bw * job.bh && job.quant_field->xsize == job.bw &&
                   job.quant_field->ysize == job.bh,
               "strategy map and quantiser field cover the group");
  CflMaps out = *job.previous;
  if (out.ytox.xsize == 0 || out.ytox.ysize == 0) return out;
  CflTileWork& buf = scratch.part<CflTileWork>();
  const TransformKernelRefs refs = transform_kernel_refs(table);

  const float x_channel_factor = std::pow(1.25f, static_cast<float>(job.x_qm_scale) - 2.0f);
  const uint32_t t = std::clamp<uint32_t>(job.b_qm_scale, 2, 7);
  const float b_channel_factor = std::pow(1.25f, static_cast<float>(t) - 2.0f);
  const float lambda = job.perceptual ? 0.025270991f : 0.030325189f;
  const float ramp = 2.0f - std::clamp((job.distance - 2.25f) / 1.75f, 0.0f, 1.0f);
  const float weight_x = ramp * (job.colour_mode == 1 ? 0.125f : 0.3f);
  const float weight_b = ramp * (job.colour_mode == 1 ? 0.255f : 0.28f);
  CflProductParams pp;
  pp.x_channel_factor = x_channel_factor;
  pp.b_channel_factor = b_channel_factor;
  pp.x_offset = -job.cfl.base_correlation_x;
  pp.b_offset = 1.0f - job.cfl.base_correlation_b;

  for (uint64_t ty = 0; ty < out.ytox.ysize; ++ty) {
    for (uint64_t tx = 0; tx < out.ytox.xsize; ++tx) {
      buf.filled = 0;
      for (uint64_t by = 8 * ty; by < std::min(8 * ty + 8, job.bh); ++by) {
        for (uint64_t bx = 8 * tx; bx < std::min(8 * tx + 8, job.bw); ++bx) {
          const uint8_t raw = job.strategy[by * job.bw + bx];
          if ((raw & 1) == 0) continue;
          const uint8_t code = raw >> 1;
          LowestFrequencyShape shape{};
          for (uint32_t c = 0; c < 3; ++c) {
            shape = forward_dct_block(refs, buf.edge.data(), code, job.image->plane(c), job.x0 + 8 * bx,
                                      job.y0 + 8 * by, buf.coefficients[c].data());
          }
          const uint64_t L = shape.columns, S = shape.rows;
          const uint64_t row_len = 8 * L, rows = 8 * S;
          const std::span<const float> wx = job.weights(code, 0);
          const std::span<const float> wb = job.weights(code, 2);
          TROVEX_CHECK(wx.size() >= row_len * rows && wb.size() >= row_len * rows,
                       "weights cover the transform's coefficients");
          buf.reserve(buf.filled + 63 * L * S);
          pp.quant_multiplier = static_cast<float>(job.quant_field->at(bx, by)) * job.quant_step;
          for (uint64_t r = 0; r < rows; ++r) {
            const uint64_t skip = r < S ? L : 0;
            const uint64_t n = row_len - skip, o = r * row_len + skip, f = buf.filled;
            table.cfl_weighted_products(std::span(buf.yx).subspan(f, n), std::span(buf.x).subspan(f, n),
                                        std::span(buf.yb).subspan(f, n), std::span(buf.b).subspan(f, n),
                                        std::span<const float>(buf.coefficients[1]).subspan(o, n),
                                        std::span<const float>(buf.coefficients[0]).subspan(o, n),
                                        std::span<const float>(buf.coefficients[2]).subspan(o, n),
                                        wx.subspan(o, n), wb.subspan(o, n), pp);
            buf.filled += n;
          }
        }
      }
      const size_t n = buf.filled;
      const auto [x_one, x_num] = job.quant_biases[0];
      const auto [b_one, b_num] = job.quant_biases[2];
      out.ytox.at(tx, ty) = static_cast<int8_t>(search_cfl_tile_factor(
          table.cfl_fit_sums, table.cfl_candidate_cost, std::span<const float>(buf.yx).first(n),
          std::span<const float>(buf.x).first(n), x_one, x_num, weight_x, lambda, 0.0f, job.cfl.color_factor,
          predict_cfl_tile_factor(out.ytox, tx, ty), true, job.previous->ytox.at(tx, ty)));
      out.ytob.at(tx, ty) = static_cast<int8_t>(search_cfl_tile_factor(
          table.cfl_fit_sums, table.cfl_candidate_cost, std::span<const float>(buf.yb).first(n),
          std::span<const float>(buf.b).first(n), b_one, b_num, weight_b, lambda, 1.0f, job.cfl.color_factor,
          predict_cfl_tile_factor(out.ytob, tx, ty), true, job.previous->ytob.at(tx, ty)));
    }
  }
  return out;
}

// ---- LF

void ResidualHistogram::clear() {
  counts.fill(0);
  extra_bits = 0;
  samples = 0;
}

namespace {
void add_current_row(ResidualHistogram& h, bool first) {
  const size_t n = h.current.size();
  h.residuals.resize(n);
  if (!first) TROVEX_CHECK(h.previous.size() == n, "LF rows of one plane have one length");
  gradient_residual_row_zigzag(h.current, first ? std::nullopt : std::optional<std::span<const int32_t>>(h.previous),
                               h.residuals, kernels().gradient_residual_row);
  for (uint32_t u : h.residuals) {
    uint32_t token = u;
    if (u >= 16) {
      const uint32_t t = 31 - static_cast<uint32_t>(__builtin_clz(u));
      token = 4 * t + ((u - (1u << t)) >> (t - 2));
      h.extra_bits += t - 2;
    }
    ++h.counts[std::min<uint32_t>(token, 63)];
  }
  h.samples += n;
  std::swap(h.current, h.previous);
}
}  // namespace

void add_row_to_residual_histogram(ResidualHistogram& h, std::span<const int32_t> row, bool first) {
  h.current.assign(row.begin(), row.end());
  add_current_row(h, first);
}

void add_row_to_residual_histogram(ResidualHistogram& h, std::span<const int16_t> row, bool first) {
  h.current.assign(row.begin(), row.end());
  add_current_row(h, first);
}

double cfl_histogram_cost_bits(const ResidualHistogram& h) {
  const double n = static_cast<double>(std::max<uint64_t>(h.samples, 1));
  double bits = static_cast<double>(h.extra_bits);
  for (uint64_t c : h.counts) {
    if (c > 0) bits += static_cast<double>(c) * std::log2(n / static_cast<double>(c));
  }
  return bits;
}

int32_t estimate_lf_factor_median(std::span<const LfPlanes> groups, float scale, const KernelTable& table) {
  std::array<uint64_t, 255> histogram{};
  std::vector<int32_t> db, dy;
  for (const LfPlanes& g : groups) {
    if (g.w == 0 || g.h == 0) continue;
    const uint64_t rows = std::min(g.y.size(), g.b.size()) / g.w;
    TROVEX_CHECK(rows >= 1, "an LF plane has a row");
    db.resize(g.w);
    dy.resize(g.w);
    for (uint64_t r = 0; r < rows; ++r) {
      const std::span<const int16_t> yr = g.y.subspan(r * g.w, g.w), br = g.b.subspan(r * g.w, g.w);
      if (r == 0) {
        db[0] = br[0];
        dy[0] = yr[0];
        for (uint64_t i = 1; i < g.w; ++i) {
          db[i] = int32_t{br[i]} - br[i - 1];
          dy[i] = int32_t{yr[i]} - yr[i - 1];
        }
      } else {
        table.lf_gradient_residual_rows(db, dy, br, yr, g.b.subspan((r - 1) * g.w, g.w),
                                        g.y.subspan((r - 1) * g.w, g.w));
      }
      table.cfl_factor_histogram(db, dy, histogram, scale);
    }
  }
  uint64_t total = 0;
  for (uint64_t c : histogram) total += c;
  if (total == 0) return 0;
  const uint64_t half_total = total >> 1;
  uint64_t running = 0;
  for (int32_t k = 0; k < 255; ++k) {
    running += histogram[k];
    if (running > half_total) return k - 127;
  }
  return 0;
}

double lf_b_residual_cost_int(std::span<const LfPlanes> groups, int32_t c, float k_b_over_colour_factor,
                              const KernelTable& table) {
  ResidualHistogram h;
  std::vector<int32_t> levels;
  const float s = static_cast<float>(c) * k_b_over_colour_factor;
  for (const LfPlanes& g : groups) {
    if (g.w == 0 || g.h == 0) continue;
    const uint64_t rows = std::min(g.y.size(), g.b.size()) / g.w;
    levels.resize(g.w);
    for (uint64_t r = 0; r < rows; ++r) {
      table.lf_factor_residual_row(levels, g.b.subspan(r * g.w, g.w), g.y.subspan(r * g.w, g.w), s);
      add_row_to_residual_histogram(h, std::span<const int32_t>(levels), r == 0);
    }
  }
  return cfl_histogram_cost_bits(h);
}

float f16_round_channel_scaled(uint32_t c, float x) {
  TROVEX_CHECK(c < 3, "an LF channel index");
  const float d = LF_DEFAULT_MULTIPLIERS[c] * 128.0f;
  return half(x * d) / d;
}

std::array<float, 9> lf_multiplier_candidates(uint32_t c, float s) {
  TROVEX_CHECK(c < 3, "an LF channel index");
  const float d = LF_DEFAULT_MULTIPLIERS[c] * 128.0f;
  std::array<float, 9> eff{};
  for (int k = 0; k < 9; ++k) eff[k] = half(LF_SCALE_MULTIPLIERS[k] * s * d) / d / s;
  return eff;
}

}  // namespace trovex
