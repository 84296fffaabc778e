#include "frame/vardct.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "ac_context.h"
#include "ac_strategy/matrix_overhead.h"
#include "ac_strategy/selection.h"
#include "adaptive_quant.h"
#include "coeff_order.h"
#include "coeff_order_select.h"
#include "coef_polish.h"
#include "color_correlation.h"
#include "dct.h"
#include "entropy/builder.h"
#include "entropy/write.h"
#include "epf_filter.h"
#include "epf_filter/stream.h"
#include "epf_proxy.h"
#include "f16.h"
#include "frame/ac_entropy.h"
#include "frame/dc_entropy.h"
#include "frame/dc_groups.h"
#include "frame/dc_smoothing.h"
#include "frame/extra_channels.h"
#include "frame/content_colours.h"
#include "frame/dc_tokens.h"
#include "frame/modular.h"
#include "frame/quant_field_loop_driver.h"
#include "frame/toc.h"
#include "gaborish.h"
#include "group.h"
#include "image.h"
#include "image_header.h"
#include "kernels.h"
#include "lossless/header.h"
#include "lossless/ma_learning.h"
#include "lossy_settings.h"
#include "ma_tree_sample_rows.h"
#include "noise.h"
#include "patches/lossy_frame.h"
#include "quant.h"
#include "quant_weights.h"
#include "splines/render.h"
#include "splines/writer.h"
#include "thread_pool.h"
#include "token.h"
#include "unset_allocator.h"
#include "worker_scratch.h"

namespace trovex {

namespace {

constexpr uint64_t GROUP_DIM = 256;     // pixels per pass-group side
constexpr uint64_t GROUP_BLOCKS = GROUP_DIM / 8;
constexpr uint64_t LF_GROUP_DIM = 2048;  // pixels per LF-group side
constexpr uint64_t LF_GROUP_BLOCKS = LF_GROUP_DIM / 8;
constexpr uint64_t SKIP_DC_SMOOTHING = 128;  // frame flag
constexpr uint64_t USE_LF_FRAME = 32;        // frame flag
constexpr int32_t LEVEL_LIMIT = 1 << 30;     // AC levels saturate here
constexpr uint64_t MAX_COEFFICIENTS = 128 * 128;

// Gives the memory pages that lie wholly inside the `count` levels at `data`
// back to the system (where it can): levels that are read no more, whose
// pages come back as zeros should they be written again.
void release_level_pages(int32_t* data, uint64_t count) {
#if defined(__linux__)
  static_assert(sizeof(uintptr_t) == sizeof(int32_t*));
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data), end = begin + count * sizeof(int32_t);
  const uintptr_t first = (begin + page - 1) / page * page, last = end / page * page;
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
#else
  static_cast<void>(data);
  static_cast<void>(count);
#endif
}

// The format's default dequantisation biases, which the frame header keeps.
constexpr std::array<float, 3> QUANT_BIAS = {DEFAULT_QUANT_BIASES[0][0], DEFAULT_QUANT_BIASES[1][0],
                                             DEFAULT_QUANT_BIASES[2][0]};
constexpr float QUANT_BIAS_NUMERATOR = DEFAULT_QUANT_BIASES[0][1];

// The format's LF dequantisation of X, Y, B (before its further 1/128),
// which the frame's LF multipliers scale.
constexpr std::array<float, 3> LF_DEQUANT_DEFAULT = {1.0f / 32.0f, 1.0f / 4.0f, 1.0f / 2.0f};

// The AC quantiser value (global scale x quantiser byte / 65536) at
// distance 1; it falls as 1 / distance.
constexpr float AC_QUANT_AT_DISTANCE_ONE = 0.84f;

// Chroma from luma: the base correlations of X and B with Y (the frame
// signals no factor maps and no LF factors yet).
constexpr std::array<float, 3> CFL_BASE = {0.0f, 0.0f, 1.0f};

uint64_t div_ceil(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

uint32_t ceil_log2(uint64_t v) {
  uint32_t n = 0;
  while ((uint64_t{1} << n) < v) ++n;
  return n;
}

// The decoder's map from the DC values of a transform's covered blocks to its
// lowest-frequency coefficients: the inverse of lowest_frequencies_to_dc,
// found once per shape by sending unit coefficients through it.
struct DcToLlf {
  uint64_t blocks = 0;       // covered blocks (DC values)
  uint64_t llf_rows = 0;     // lowest-frequency corner of the wide layout
  uint64_t llf_columns = 0;
  uint64_t row_length = 0;   // coefficients per row of the wide layout
  std::vector<float> matrix;  // blocks x blocks: corner entry r * columns + c from DC j
};

const DcToLlf& dc_to_llf(const TransformKernelRefs& refs, uint8_t code) {
  struct Cell {
    std::once_flag once;
    DcToLlf map;
  };
  static std::array<Cell, STRATEGY_COUNT> cells;
  Cell& cell = cells[code];
  std::call_once(cell.once, [&] {
    DcToLlf& m = cell.map;
    const uint64_t bx = strategy_covered_x(code), by = strategy_covered_y(code);
    const uint64_t n = strategy_coefficient_count(code);
    m.blocks = bx * by;
    m.llf_rows = std::min(bx, by);
    m.llf_columns = std::max(bx, by);
    m.row_length = 8 * m.llf_columns;
    const uint64_t k = m.blocks;
    // Forward: a[j][i] = DC of block j from corner entry i.
    std::vector<double> a(k * k), inv(k * k, 0.0);
    std::vector<float> coeff(n, 0.0f), dc(k);
    for (uint64_t i = 0; i < k; ++i) {
      const uint64_t pos = (i / m.llf_columns) * m.row_length + i % m.llf_columns;
      coeff[pos] = 1.0f;
      lowest_frequencies_to_dc(refs, code, coeff.data(), n, dc.data(), k);
      coeff[pos] = 0.0f;
      for (uint64_t j = 0; j < k; ++j) a[j * k + i] = dc[j];
    }
    for (uint64_t i = 0; i < k; ++i) inv[i * k + i] = 1.0;
    // Gauss-Jordan with partial pivoting.
    for (uint64_t col = 0; col < k; ++col) {
      uint64_t pivot = col;
      for (uint64_t r = col + 1; r < k; ++r) {
        if (std::fabs(a[r * k + col]) > std::fabs(a[pivot * k + col])) pivot = r;
      }
      TROVEX_CHECK(std::fabs(a[pivot * k + col]) > 1e-12, "the lowest-frequency conversion is invertible");
      if (pivot != col) {
        for (uint64_t c = 0; c < k; ++c) {
          std::swap(a[pivot * k + c], a[col * k + c]);
          std::swap(inv[pivot * k + c], inv[col * k + c]);
        }
      }
      const double p = a[col * k + col];
      for (uint64_t c = 0; c < k; ++c) {
        a[col * k + c] /= p;
        inv[col * k + c] /= p;
      }
      for (uint64_t r = 0; r < k; ++r) {
        if (r == col || a[r * k + col] == 0.0) continue;
        const double f = a[r * k + col];
        for (uint64_t c = 0; c < k; ++c) {
          a[r * k + c] -= f * a[col * k + c];
          inv[r * k + c] -= f * inv[col * k + c];
        }
      }
    }
    m.matrix.resize(k * k);
    for (uint64_t i = 0; i < k * k; ++i) m.matrix[i] = static_cast<float>(inv[i]);
  });
  return cell.map;
}

// U32 field with four (offset, bits) choices; the first that holds `value`.
void write_u32(uint32_t value, const std::array<std::pair<uint32_t, uint32_t>, 4>& dist, BitWriter& w) {
  for (uint32_t s = 0; s < 4; ++s) {
    const auto [offset, bits] = dist[s];
    if (value < offset) continue;
    const uint64_t rest = value - offset;
    if ((bits == 0 && rest == 0) || (bits > 0 && rest < (uint64_t{1} << bits))) {
      w.write_bits(2, s);
      if (bits > 0) w.write_bits(bits, rest);
      return;
    }
  }
  throw InternalError("value does not fit its field");
}

// The first chroma-from-luma factors of an LF group's 64x64 tiles, by least
// squares over the 8x8 DCTs of the blocks wholly inside the frame (DC left
// out): the factor that best explains X, and B less Y, from Y under the 8x8
// weights of the channel; small factors are dropped at low distances.
constexpr uint64_t CFL_TILE_BLOCKS = 8;  // blocks per side of a chroma-from-luma tile

// Each tile stands alone: the rows of tiles ty0 .. ty1 - 1 are filled.
void least_squares_cfl(const XybPlanes& xyb, uint64_t bx0, uint64_t by0, float distance, DctKernel dct8,
                       std::span<const float> wx, std::span<const float> wb, float colour_factor, CflMaps& maps,
                       uint64_t ty0, uint64_t ty1) {
  const CflBlockFitSumsKernel fit = kernels().cfl_block_fit_sums;
  TROVEX_CHECK(wx.size() >= 64 && wb.size() >= 64, "8x8 weights of X and B");
  const float threshold = distance <= 1.0f ? 1.5f : (distance < 2.0f ? 1.5f * (2.0f - distance) : 0.0f);
  std::array<std::array<float, 64>, 3> c;
  for (uint64_t ty = ty0; ty < ty1; ++ty) {
    for (uint64_t tx = 0; tx < maps.ytox.xsize; ++tx) {
      float dx = 0.0f, nx = 0.0f, db = 0.0f, nb = 0.0f;
      uint64_t n = 0;
      for (uint64_t y = 0; y < CFL_TILE_BLOCKS; ++y) {
        for (uint64_t x = 0; x < CFL_TILE_BLOCKS; ++x) {
          const uint64_t px = (bx0 + tx * CFL_TILE_BLOCKS + x) * 8, py = (by0 + ty * CFL_TILE_BLOCKS + y) * 8;
          if (px + 8 > xyb.width || py + 8 > xyb.height) continue;
          for (int ch = 0; ch < 3; ++ch) {
            const float* at = &xyb.planes[ch][py * xyb.width + px];
            const BlockView view{at, 7 * xyb.width + 8, xyb.width};
            dct8(&view, c[ch].data());
            c[ch][0] = 0.0f;
          }
          // The block's least-squares sums in units of 1/84 (the kernel
          // table's form).
          const CflBlockFitSums sums = fit(c[1].data(), c[0].data(), c[2].data(), wx.data(), wb.data());
          dx += sums.sxx;
          nx += sums.sxy;
          db += sums.sbb;
          nb += sums.sby;
          n += 64;
        }
      }
      const auto factor = [&](float num, float den) -> int8_t {
        if (n == 0) return 0;
        float v = -num / (den + static_cast<float>(n) * 0.001f * 0.5f);
        if (std::fabs(v) < threshold) v = 0.0f;
        v = v * colour_factor / 84.0f;
        // A non-finite picture (refused later with an error) gives no factor.
        if (!std::isfinite(v)) return 0;
        const float r = std::clamp(std::round(v), -128.0f, 127.0f);  // halves away from zero
        return static_cast<int8_t>(r);
      };
      maps.ytox.at(tx, ty) = factor(nx, dx);
      maps.ytob.at(tx, ty) = factor(nb, db);
    }
  }
}

// The first chroma-from-luma factors from Medium on: the tile search run on
// the 8x8 DCTs of the blocks wholly inside the frame, before any transform
// is chosen, each block's products scaled by its quantiser step; the maps
// start from zero and every tile is predicted from the ones before it.
void dct8_cfl_search(const XybPlanes& xyb, uint64_t bx0, uint64_t by0, float distance, DctKernel dct8,
                     std::span<const float> wx, std::span<const float> wb, const std::vector<uint8_t>& quant_field,
                     uint64_t xblocks, float quant_step, float x_factor, float b_factor, float colour_factor,
                     CflMaps& maps, ThreadPool& pool, size_t threads, WorkerScratch& scratch, bool perceptual) {
  const KernelTable& table = kernels();
  // The rate weighs less where the visible-difference judge leads.
  const float LAMBDA = perceptual ? 0.025270991f : 0.030325189f;
  const float ramp = 2.0f - std::clamp((distance - 2.25f) / 1.75f, 0.0f, 1.0f);
  struct TileProducts {
    std::array<std::array<float, 64>, 3> c;
    std::vector<float> yx, x, yb, b;
  };
  // A tile is predicted from the tiles above and to the left of it only, so
  // the tiles of one anti-diagonal are searched side by side.
  for_each_tile_after_neighbours(pool, threads, scratch, maps.ytox.xsize, maps.ytox.ysize,
                                 [&](uint64_t tx, uint64_t ty, WorkerScratch& tile_scratch) {
      TileProducts& products = tile_scratch.part<TileProducts>();
      auto& [c, yx, x, yb, b] = products;
      const int32_t pred_x = predict_cfl_tile_factor(maps.ytox, tx, ty);
      const int32_t pred_b = predict_cfl_tile_factor(maps.ytob, tx, ty);
      yx.clear();
      x.clear();
      yb.clear();
      b.clear();
      for (uint64_t y = 0; y < CFL_TILE_BLOCKS; ++y) {
        for (uint64_t xx = 0; xx < CFL_TILE_BLOCKS; ++xx) {
          const uint64_t bx = bx0 + tx * CFL_TILE_BLOCKS + xx, by = by0 + ty * CFL_TILE_BLOCKS + y;
          const uint64_t px = bx * 8, py = by * 8;
          if (px + 8 > xyb.width || py + 8 > xyb.height) continue;
          for (int ch = 0; ch < 3; ++ch) {
            const BlockView view{&xyb.planes[ch][py * xyb.width + px], 7 * xyb.width + 8, xyb.width};
            dct8(&view, c[ch].data());
          }
          const size_t at = yx.size();
          for (std::vector<float>* v : {&yx, &x, &yb, &b}) v->resize(at + 63);
          const float m = static_cast<float>(quant_field[by * xblocks + bx]) * quant_step;
          table.cfl_dct8_products(&yx[at], &x[at], &yb[at], &b[at], c[1].data(), c[0].data(), c[2].data(), wx.data(),
                                  wb.data(), m);
          if (x_factor != 1.0f) {
            for (size_t i = at; i < at + 63; ++i) {
              yx[i] *= x_factor;
              x[i] *= x_factor;
            }
          }
          if (b_factor != 1.0f) {
            for (size_t i = at; i < at + 63; ++i) {
              yb[i] *= b_factor;
              b[i] *= b_factor;
            }
          }
        }
      }
      maps.ytox.at(tx, ty) = static_cast<int8_t>(search_cfl_tile_factor(
          table.cfl_fit_sums, table.cfl_candidate_costs, yx, x, QUANT_BIAS[0], QUANT_BIAS_NUMERATOR, ramp * 0.3f, LAMBDA,
          0.0f, colour_factor, pred_x, false, 0));
      maps.ytob.at(tx, ty) = static_cast<int8_t>(search_cfl_tile_factor(
          table.cfl_fit_sums, table.cfl_candidate_costs, yb, b, QUANT_BIAS[2], QUANT_BIAS_NUMERATOR, ramp * 0.28f,
          LAMBDA, 1.0f, colour_factor, pred_b, false, 0));
  });
}

EpfConfig epf_config_of(const VardctLoopFilters& f) {
  EpfConfig c;
  c.iterations = f.iterations;
  c.sharpness = f.sharpness;
  c.custom_quant_mul = f.sigma_custom ? 1 : 0;
  c.quant_mul = f.quant_mul;
  c.custom_pass0 = f.sigma_custom ? 1 : 0;
  c.pass0_sigma_scale = f.pass0_sigma_scale;
  return c;
}

// The plan's splines when it carries any; a decoder refuses more control
// points, or splines that reckon to cover more pixels, than the frame's
// budgets.
const SplineSet* frame_splines_of(const VardctFramePlan* plan, uint64_t width, uint64_t height) {
  if (plan == nullptr || plan->splines == nullptr || plan->splines->splines.empty()) return nullptr;
  uint64_t points = 0;
  double area = 0.0;
  for (const QuantizedSpline& s : plan->splines->splines) {
    points += s.control_points.size();
    if (s.control_points.size() > 1) area += spline_covered_area(kernels(), s);
  }
  TROVEX_CHECK(points <= spline_control_point_budget(width, height), "a frame's splines fit its control-point budget");
  TROVEX_CHECK(area <= spline_area_budget(width, height), "a frame's splines fit its covered-area budget");
  return plan->splines;
}

// The planes with scale x every spline drawn into them.
XybPlanes draw_splines_into(const XybPlanes& planes, const SplineSet& set, float scale) {
  Image3 image = image_of(planes);
  draw_splines(kernels(), set.splines, image, scale);
  return planes_of(image);
}

// The per-LF-group strategy and quantiser bytes the filter models read.
struct FilterGroupMaps {
  std::vector<std::vector<uint8_t>> strategy, quant_field;
  std::vector<EpfGroupMaps> groups;
};

FilterGroupMaps filter_group_maps(const AcStrategyMap& strategy, const std::vector<uint8_t>& quant_field) {
  FilterGroupMaps m;
  const uint64_t step = LF_GROUP_BLOCKS;
  for (uint64_t gy = 0; gy * step < strategy.ysize; ++gy) {
    for (uint64_t gx = 0; gx * step < strategy.xsize; ++gx) {
      const uint64_t gw = std::min(step, strategy.xsize - gx * step), gh = std::min(step, strategy.ysize - gy * step);
      m.strategy.emplace_back(gw * gh);
      m.quant_field.emplace_back(gw * gh);
      for (uint64_t y = 0; y < gh; ++y) {
        for (uint64_t x = 0; x < gw; ++x) {
          const uint64_t at = (gy * step + y) * strategy.xsize + gx * step + x;
          m.strategy.back()[y * gw + x] = strategy.data[at];
          m.quant_field.back()[y * gw + x] = quant_field[at];
        }
      }
      m.groups.push_back(EpfGroupMaps{gw, gh, gx, gy, {}, {}});
    }
  }
  for (size_t i = 0; i < m.groups.size(); ++i) {
    m.groups[i].strategy = m.strategy[i];
    m.groups[i].quant_field = m.quant_field[i];
  }
  return m;
}

// The decoder's edge-preserving filter on the reconstruction, every block's
// sigma from its quantiser step and the frame's sharpness.
void apply_epf(const VardctLoopFilters& f, const EpfBlockMap& map, Image3& image, ThreadPool& pool, size_t threads,
               WorkerScratch& scratch) {
  if (f.iterations == 0) return;
  const EpfConfig config = epf_config_of(f);
  const EpfFilterParams params = resolve_epf_params(config, std::nullopt);
  std::vector<float> inverse_sigma(map.values.size());
  epf_kernels().inverse_sigma(map.values.data(), inverse_sigma.data(), map.values.size(),
                              static_cast<float>(f.sharpness) / 7.0f, params.quant_mul);
  // The filter's result does not depend on how its rows are banded; it
  // works in the image's own planes.
  std::vector<EpfBandScratch> bands(std::max<size_t>(1, std::min<size_t>(threads, image.ysize())));
  filter_epf_bands(image, image, inverse_sigma, map.blocks_x, params, epf_pass_list(params), epf_kernels(), bands,
                   pool, threads, scratch);
}

// The filter setting searched on the reconstruction before the filter, with
// the frame's coded planes (smoothed when gaborish is on, which undoes their
// sharpening) as the reference; the winner replaces the filter fields.
void search_filter_setting(VardctLoopFilters& f, const Image3& coded, const Image3& image, const EpfBlockMap& map,
                           float distance, ThreadPool& pool, size_t threads, WorkerScratch& scratch) {
  // Without the smoothing the coded planes serve as they are. The search's
  // cost reads the reference's second plane alone.
  const std::optional<ImagePlane> smoothed =
      f.gaborish ? std::optional<ImagePlane>(gaborish_smooth_plane_copy(coded.plane(1))) : std::nullopt;
  const EpfConfig best = search_epf_settings(pool, threads, scratch, std::nullopt, smoothed ? *smoothed : coded.plane(1),
                                             image, map, distance, epf_config_of(f));
  f.iterations = best.iterations;
  f.sharpness = best.sharpness;
  f.sigma_custom = best.custom_quant_mul != 0 || best.custom_pass0 != 0;
  f.quant_mul = best.custom_quant_mul != 0 ? best.quant_mul : 0.46f;
  f.pass0_sigma_scale = best.custom_pass0 != 0 ? best.pass0_sigma_scale : 0.9f;
}

void write_frame_header(bool has_alpha, uint32_t x_qm_scale, uint32_t b_qm_scale, std::span<const uint32_t> pass_shifts,
                        const VardctLoopFilters& filters, bool is_last, bool use_lf_frame, bool splines,
                        bool has_patches, std::optional<uint32_t> reference_slot, uint64_t width, uint64_t height,
                        uint8_t colour_mode, BitWriter& w) {
  w.write_bits(1, 0);  // all_default
  w.write_bits(2, reference_slot.has_value() ? 2 : 0);  // reference-only or regular frame
  w.write_bits(1, 0);  // VarDCT
  // Flags: noise (1), patches (2), splines (16), the DC taken from the
  // preceding LF frame (32), and the decoder's DC smoothing skipped (128;
  // a frame whose DC comes from an LF frame is never smoothed).
  const uint64_t flags = (filters.dc_smoothing || use_lf_frame ? 0 : SKIP_DC_SMOOTHING) |
                         (use_lf_frame ? USE_LF_FRAME : 0) |
                         (splines ? 16 : 0) | (has_patches ? 2 : 0) | (filters.noise ? 1 : 0);
  if (flags == 0) {
    w.write_bits(2, 0);
  } else if (flags <= 16) {
    w.write_bits(2, 1);
    w.write_bits(4, flags - 1);
  } else {
    w.write_bits(2, 2);
    w.write_bits(8, flags - 17);
  }
  // Without XYB the header says whether the planes are YCbCr (never
  // subsampled here), and it has no matrix scale levels.
  const bool xyb = colour_mode == 0;
  if (!xyb) {
    w.write_bits(1, colour_mode == 1 ? 1 : 0);  // do_YCbCr
    if (colour_mode == 1 && !use_lf_frame) {
      for (int c = 0; c < 3; ++c) w.write_bits(2, 0);  // no chroma subsampling
    }
  }
  // A frame that takes its DC from an LF frame has no upsampling fields.
  if (!use_lf_frame) {
    w.write_bits(2, 0);                 // upsampling 1
    if (has_alpha) w.write_bits(2, 0);  // the extra channel's upsampling 1
  }
  if (xyb) {
    w.write_bits(3, x_qm_scale);
    w.write_bits(3, b_qm_scale);
  } else {
    TROVEX_CHECK(x_qm_scale == 2 && b_qm_scale == 2, "planes without XYB keep the neutral matrix scale levels");
  }
  if (reference_slot.has_value()) {
    // A reference-only frame: one pass, its own size, saved before the
    // colour transform; nothing about blending or being last.
    TROVEX_CHECK(*reference_slot <= 3 && pass_shifts.size() == 1, "a reference frame has one pass and a slot 0..3");
    w.write_bits(1, 1);  // have_crop: the size only
    write_crop_u32(static_cast<uint32_t>(width), w);
    write_crop_u32(static_cast<uint32_t>(height), w);
    w.write_bits(2, *reference_slot);
    w.write_bits(1, 1);  // saved before the colour transform
    w.write_bits(2, 0);  // no name
    write_restoration_filter(restoration_fields_for(epf_config_of(filters), filters.gaborish, std::nullopt), false, w);
    w.write_bits(2, 0);  // frame header extensions
    return;
  }
  const uint32_t passes = static_cast<uint32_t>(pass_shifts.size());
  if (passes <= 3) {
    w.write_bits(2, passes - 1);
  } else {
    w.write_bits(2, 3);
    w.write_bits(3, passes - 4);
  }
  if (passes > 1) {
    w.write_bits(2, 0);  // no downsampled passes
    for (uint32_t i = 0; i + 1 < passes; ++i) w.write_bits(2, pass_shifts[i]);
  }
  w.write_bits(1, 0);  // no custom size or origin
  w.write_bits(2, 0);  // blending: replace
  if (has_alpha) w.write_bits(2, 0);  // the extra channel's blending: replace
  w.write_bits(1, is_last ? 1 : 0);
  if (!is_last) {
    w.write_bits(2, 0);  // saved as reference 0
    w.write_bits(1, 0);  // after the colour transform
  }
  w.write_bits(2, 0);  // no name
  write_restoration_filter(restoration_fields_for(epf_config_of(filters), filters.gaborish, std::nullopt), false, w);
  w.write_bits(2, 0);  // frame header extensions
}

// The LF multipliers as the frame writes them (relative multiplier x the
// default step, through half precision), or the defaults when all three
// multipliers are 1.
struct LfDequant {
  bool all_default = true;
  std::array<float, 3> value = LF_DEQUANT_DEFAULT;
  std::array<uint16_t, 3> f16{};
};

LfDequant lf_dequant_of(const FrameParams& p) {
  LfDequant d;
  const std::array<float, 3> mult = {p.lf_mult_x, p.lf_mult_y, p.lf_mult_b};
  d.all_default = mult[0] == 1.0f && mult[1] == 1.0f && mult[2] == 1.0f;
  if (!d.all_default) {
    for (int c = 0; c < 3; ++c) {
      d.f16[c] = f32_to_f16(mult[c] * LF_DEQUANT_DEFAULT[c]);
      d.value[c] = f16_to_f32(d.f16[c]);
    }
  }
  return d;
}

// The dequantised DC of every block from the frame's levels, in the
// quantiser's arithmetic: X and B with their share of the dequantised Y.
Image3 frame_dc_image(const std::array<std::vector<int32_t>, 3>& levels, const std::array<float, 3>& step,
                      const std::array<float, 3>& cfl, uint64_t xblocks, uint64_t yblocks) {
  Image3 dc = image3_new(xblocks, yblocks);
  for (uint64_t i = 0; i < xblocks * yblocks; ++i) {
    const float y = static_cast<float>(levels[1][i]) * step[1];
    dc.plane(1).f32()[i] = y;
    for (size_t c : {size_t{0}, size_t{2}}) dc.plane(c).f32()[i] = static_cast<float>(levels[c][i]) * step[c] + cfl[c] * y;
  }
  return dc;
}

// Adds to the reconstruction what a change of the dequantised DC changes in
// it: per transform and channel, the lowest-frequency corner the decoder
// derives from the DC differences (one per block, row stride xblocks; an
// empty channel is unchanged), transformed back. The chroma from luma of the AC does not read
// the DC, so the channels change independently.
void add_dc_changes(const TransformKernelRefs& refs, const AcStrategyMap& strategy,
                    const std::array<std::vector<float>, 3>& delta, uint64_t pw,
                    std::array<std::vector<float>, 3>& recon) {
  const uint64_t xblocks = strategy.xsize, yblocks = strategy.ysize;
  std::vector<float> coeff(MAX_COEFFICIENTS, 0.0f), pixels(MAX_COEFFICIENTS);
  for (uint64_t by = 0; by < yblocks; ++by) {
    for (uint64_t bx = 0; bx < xblocks; ++bx) {
      if (!strategy.is_first(bx, by)) continue;
      const uint8_t code = strategy.code_at(bx, by);
      const DcToLlf& llf = dc_to_llf(refs, code);
      const uint64_t cx = strategy_covered_x(code), n = strategy_coefficient_count(code);
      const uint64_t W = strategy_pixel_width(code), H = strategy_pixel_height(code);
      for (size_t c = 0; c < 3; ++c) {
        if (delta[c].empty()) continue;
        bool changed = false;
        for (uint64_t j = 0; j < llf.blocks; ++j) {
          const float d = delta[c][(by + j / cx) * xblocks + bx + j % cx];
          changed = changed || d != 0.0f;
        }
        if (!changed) continue;
        for (uint64_t i = 0; i < llf.blocks; ++i) {
          float sum = 0.0f;
          for (uint64_t j = 0; j < llf.blocks; ++j) {
            sum += llf.matrix[i * llf.blocks + j] * delta[c][(by + j / cx) * xblocks + bx + j % cx];
          }
          coeff[(i / llf.llf_columns) * llf.row_length + i % llf.llf_columns] = sum;
        }
        inverse_dct_for_strategy(&refs.inverse, code, coeff.data(), n, pixels.data(), n);
        std::fill(coeff.begin(), coeff.begin() + static_cast<int64_t>(n), 0.0f);
        for (uint64_t y = 0; y < H; ++y) {
          float* row = &recon[c][(by * 8 + y) * pw + bx * 8];
          for (uint64_t x = 0; x < W; ++x) row[x] += pixels[y * W + x];
        }
      }
    }
  }
}

// One transform's worth of samples, sized for the largest transform and
// left unfilled: each is written before it is read, up to the transform's
// size, so a worker's first transforms fault in only the pages they use.
template <class T>
using TransformBuffer = std::vector<T, UnsetAllocator<T>>;

// The trellis's working set as the cost memo starts it: its back-pointer
// array (one byte per unordered pair of byte values, all unknown) taken
// over; the trellis keeps its path costs in two rows of its own.
RdoqScratch trellis_scratch() {
  CostMemo memo;
  new_cost_memo(memo);
  RdoqScratch scratch;
  scratch.choices = std::move(memo.pair_bytes);
  return scratch;
}

// The quant-field loop's pricing of a group's tokens: one reused stream.
struct LoopPriceTokens {
  AcGroupStreams streams;
};

// A pricing of a group's tokens through its block memo's record: the bits
// so far, under the frame's cost table.
struct MemoPrice {
  GroupState* memo = nullptr;
  const TokenCostTable* costs = nullptr;
  float bits = 0.0f;
};

// A worker's buffers for the groups it quantises and tokenises: one
// transform's pixels, coefficients and dequantised values (the largest
// transform's size), its blocks' DC, the trellis's working set and one
// channel's values of a pass. The trellis's working set is made when the
// worker first runs the trellis, and the saturated-pixel pass's buffers are
// left unfilled (the pass writes each value before it reads it): a speed
// without them neither fills nor faults in their pages.
struct GroupQuantBuffers {
  TransformBuffer<float> block = TransformBuffer<float>(MAX_COEFFICIENTS);
  TransformBuffer<float> pixels = TransformBuffer<float>(MAX_COEFFICIENTS);
  TransformBuffer<float> target = TransformBuffer<float>(MAX_COEFFICIENTS);
  std::array<TransformBuffer<float>, 3> coeff{TransformBuffer<float>(MAX_COEFFICIENTS),
                                              TransformBuffer<float>(MAX_COEFFICIENTS),
                                              TransformBuffer<float>(MAX_COEFFICIENTS)};
  std::array<TransformBuffer<float>, 3> deq{TransformBuffer<float>(MAX_COEFFICIENTS),
                                            TransformBuffer<float>(MAX_COEFFICIENTS),
                                            TransformBuffer<float>(MAX_COEFFICIENTS)};
  std::array<std::array<float, 256>, 3> dc_values{};
  std::array<std::array<float, 256>, 3> dc_dequant{};
  std::optional<RdoqScratch> rdoq;  // see trellis()
  std::vector<uint64_t> colour_keys;  // the colour count's keys of one transform
  // The saturated-pixel pass of one transform of up to 16 blocks.
  TransformBuffer<float> saturated_input = TransformBuffer<float>(1024),
                         saturated_work = TransformBuffer<float>(1024),
                         saturated_coeff = TransformBuffer<float>(1024),
                         saturated_recon = TransformBuffer<float>(1024),
                         saturation_correction = TransformBuffer<float>(1024);
  TransformBuffer<int32_t> saturated_levels = TransformBuffer<int32_t>(1024);
  TransformBuffer<uint8_t> saturated_class = TransformBuffer<uint8_t>(1024);
  TransformBuffer<int32_t> values = TransformBuffer<int32_t>(MAX_COEFFICIENTS);
  LentPolish* polish = nullptr;  // set while the loop's final pass encodes a group

  // The trellis's working set, made as the cost memo starts it on first use
  // and kept from then on (the trellis leaves it fit for its next block).
  RdoqScratch& trellis() {
    if (!rdoq) rdoq = trellis_scratch();
    return *rdoq;
  }
};

// One transform's levels: its encoder code, its quantiser byte and the
// levels of its coefficients per channel (wide layout, the lowest-frequency
// corner 0).
struct TransformLevels {
  uint8_t code = 0;
  uint8_t quant = 1;
  uint64_t offset = 0;  // into the per-channel level arrays
};

// Padded copy of the W x H block at pixel (x0, y0) of a plane: edge samples
// repeat past the image.
void copy_block(const std::vector<float>& plane, uint64_t w, uint64_t h, uint64_t x0, uint64_t y0, uint64_t bw,
                uint64_t bh, float* out) {
  for (uint64_t y = 0; y < bh; ++y) {
    const float* row = &plane[std::min(y0 + y, h - 1) * w];
    if (x0 + bw <= w) {
      std::copy_n(row + x0, bw, out + y * bw);
      continue;
    }
    for (uint64_t x = 0; x < bw; ++x) out[y * bw + x] = row[std::min(x0 + x, w - 1)];
  }
}

// The saturated-pixel pass of one transform (W x H pixels at (x0, y0), its
// Y quantised with byte `quant`): the luma of its pure white and pure black
// pixels is pushed until, after quantisation, they overshoot past white and
// black instead of ringing back into range. The levels are dequantised with
// Y's biases and `deq_scale` (the step of a unit weight). Writes the
// correction of the transform's luma into `buffers.saturation_correction`
// (row-major W x H) and returns whether it changes anything.
template <class Buffers, class Weights>
bool saturated_pixel_correction(const XybPlanes& xyb, uint64_t x0, uint64_t y0, uint8_t code, uint64_t W, uint64_t H,
                                const DcToLlf& llf, DctKernel forward, const TransformKernelRefs& transforms,
                                const Weights& weights, std::span<const float> steps, uint32_t quant, float quant_step,
                                float deq_scale, std::array<float, 2> y_bias, float distance, SaturatedLuma luma,
                                Buffers& buffers) {
  constexpr uint8_t WHITE = 1, BLACK = 2, OTHER = 0;
  const uint64_t n = W * H;
  float* input = buffers.saturated_input.data();
  float* work = buffers.saturated_work.data();
  uint8_t* cls = buffers.saturated_class.data();
  copy_block(xyb.planes[1], xyb.width, xyb.height, x0, y0, W, H, input);
  // The pixels are counted first (a loop without stores, which most
  // transforms leave here) and classed only for the pass itself.
  const float white_from = luma.white - 0.002f, black_to = luma.black + 0.002f;
  uint32_t whites = 0, blacks = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const bool white = input[i] >= white_from;
    whites += white ? 1u : 0u;
    blacks += !white && input[i] <= black_to ? 1u : 0u;
  }
  const uint64_t others = n - whites - blacks;
  if (others == 0 && (whites == 0 || blacks == 0)) return false;
  if (0.02f * static_cast<float>(n) > static_cast<float>(whites + blacks)) return false;
  for (uint64_t i = 0; i < n; ++i) cls[i] = input[i] >= white_from ? WHITE : input[i] <= black_to ? BLACK : OTHER;
  std::copy_n(input, n, work);
  float* coeff = buffers.saturated_coeff.data();
  float* recon = buffers.saturated_recon.data();
  int32_t* levels = buffers.saturated_levels.data();
  for (int round = 0; round < 3; ++round) {
    const BlockView view{work, n, W};
    forward(&view, coeff);
    quantize_block(std::span<const float>(coeff, n), 1, weights(code, 1), static_cast<int32_t>(quant), quant_step,
                   1.0f, distance, static_cast<uint32_t>(llf.llf_columns), static_cast<uint32_t>(llf.llf_rows),
                   std::span<int32_t>(levels, n));
    for (uint64_t k = 0; k < n; ++k) {
      const uint64_t row = k / llf.row_length, column = k % llf.row_length;
      if (row < llf.llf_rows && column < llf.llf_columns) continue;  // the corner keeps its values
      const int32_t v = levels[k];
      const float dq = v == 0 ? 0.0f
                       : v == 1 ? y_bias[0]
                       : v == -1 ? -y_bias[0]
                                 : static_cast<float>(v) - y_bias[1] / static_cast<float>(v);
      coeff[k] = dq * (steps[k] * deq_scale);
    }
    inverse_dct_for_strategy(&transforms.inverse, code, coeff, n, recon, n);
    for (uint64_t i = 0; i < n; ++i) {
      if (cls[i] == WHITE) work[i] = std::max(recon[i], luma.white);
      if (cls[i] == BLACK) work[i] = std::min(recon[i], luma.black);
    }
  }
  bool changed = false;
  float* correction = buffers.saturation_correction.data();
  for (uint64_t i = 0; i < n; ++i) {
    correction[i] = work[i] - input[i];
    changed = changed || correction[i] != 0.0f;
  }
  return changed;
}

}  // namespace

Image3 image_of(const XybPlanes& planes) {
  Image3 image = image3_new(planes.width, planes.height);
  for (size_t c = 0; c < 3; ++c) std::copy(planes.planes[c].begin(), planes.planes[c].end(), image.plane(c).f32());
  return image;
}

Image3 borrowed_image_of(const XybPlanes& planes) {
  const auto plane = [&](size_t c) {
    return ImagePlane::borrowed(const_cast<float*>(planes.planes[c].data()), planes.width, planes.height);
  };
  return Image3(plane(0), plane(1), plane(2));
}

XybPlanes planes_of(const Image3& image) {
  XybPlanes p;
  p.width = image.xsize();
  p.height = image.ysize();
  for (size_t c = 0; c < 3; ++c) p.planes[c].assign(image.plane(c).f32(), image.plane(c).f32() + p.width * p.height);
  return p;
}

uint32_t epf_sharpness_for_distance(bool flat, float distance) {
  const float c = std::clamp((distance - 8.0f) / 7.0f, 0.0f, 1.0f);
  if (c >= 0.75f) return 1;
  if (c >= 0.5f) return 2;
  if (c >= 0.25f) return 3;
  if (flat) return 7;
  if (distance < 1.4f) return 7;
  if (distance < 1.75f) return 6;
  if (distance < 3.5f) return 5;
  return 4;
}

uint8_t uniform_quant_byte(const FrameParams& params) {
  const float ac_quant = AC_QUANT_AT_DISTANCE_ONE / params.distance;
  const float byte = std::trunc(ac_quant / params.scale + 0.5f);
  return static_cast<uint8_t>(std::clamp(byte, 1.0f, 255.0f));
}


std::optional<std::string> encode_vardct_frame(const XybPlanes& picture, const std::vector<int32_t>* alpha,
                                               float distance, WorkerScratch& scratch, BitWriter& out,
                                               XybPlanes* reconstruction, const VardctFramePlan* plan,
                                               std::span<const uint32_t> pass_shifts, SpeedTier tier,
                                               const NoiseRequest* noise, bool is_last, bool lf_frame,
                                               const VardctAlphaOptions* alpha_options, ThreadPool* pool,
                                               const Image3* picture_image, const VardctFrameControls* controls,
                                               VardctFrameReport* report) {
  const VardctFrameControls own_choices;
  const VardctFrameControls& fixed = controls != nullptr ? *controls : own_choices;
  QuantFieldLoopReport loop_report;
  AcStrategyMap chosen_layout;  // for the report
  // A decoder draws the patches over the frame and the splines over that:
  // the frame codes its planes minus the splines, and with patches what is
  // left once the patches are taken out of those.
  const SplineSet* splines = frame_splines_of(plan, picture.width, picture.height);
  std::optional<XybPlanes> spline_residual;
  if (splines != nullptr) spline_residual = draw_splines_into(picture, *splines, -1.0f);
  const XybPlanes& frame_input = spline_residual.has_value() ? *spline_residual : picture;
  const FramePatches* patches =
      plan != nullptr && plan->patches != nullptr && !plan->patches->entries.empty() ? plan->patches : nullptr;
  TROVEX_CHECK(patches == nullptr || splines == nullptr || !patches->coded.has_value(),
               "a frame with precomputed patch residuals draws no splines");
  XybPlanes patch_left =
      patches != nullptr && !patches->coded.has_value() ? patch_residual(frame_input, *patches) : XybPlanes{};
  const XybPlanes& input = patches == nullptr ? frame_input : patches->coded.has_value() ? *patches->coded : patch_left;
  const uint64_t w = input.width, h = input.height;
  // The frame's workers: the caller's pool, or the calling thread alone.
  ThreadPool own_pool;
  ThreadPool& workers = pool != nullptr ? *pool : own_pool;
  const size_t threads = workers.thread_count();
  // The progressive passes: their shifts never increase and end at 0.
  static constexpr uint32_t ONE_PASS[1] = {0};
  const std::span<const uint32_t> shifts = pass_shifts.empty() ? std::span<const uint32_t>(ONE_PASS) : pass_shifts;
  TROVEX_CHECK(shifts.size() <= 11 && shifts.back() == 0 &&
                   std::is_sorted(shifts.begin(), shifts.end(), std::greater<uint32_t>()) && shifts.front() < 4,
               "pass shifts are 1 to 11 values below 4 that never increase and end at 0");
  TROVEX_CHECK(w > 0 && h > 0, "a frame has pixels");
  TROVEX_CHECK(alpha == nullptr || alpha->size() == w * h, "the alpha holds one sample per pixel");
  const uint64_t xblocks = div_ceil(w, 8), yblocks = div_ceil(h, 8);
  const uint64_t pw = xblocks * 8, ph = yblocks * 8;
  const uint64_t nblocks = xblocks * yblocks;
  // Planes other than XYB keep the neutral matrix scale levels, which is
  // what a decoder takes for them.
  const uint8_t colour_mode = plan != nullptr ? plan->colour_mode : 0;
  TROVEX_CHECK(colour_mode <= 2, "a frame's planes are XYB, YCbCr or RGB");
  const FrameQmLevels qm_levels = plan != nullptr && colour_mode == 0 ? plan->qm_levels : FrameQmLevels{};
  // The biases a decoder dequantises the levels with (the image metadata's).
  const std::array<std::array<float, 2>, 3> quant_biases =
      plan != nullptr && plan->lossy != nullptr ? plan->lossy->quant_biases : DEFAULT_QUANT_BIASES;
  FrameParams params = frame_params_from_distance(distance);
  params.x_qm_scale = colour_mode == 0 ? std::max(params.x_qm_scale, qm_levels.min_x_qm_scale) : 2;
  uint32_t b_qm_scale = std::clamp<uint32_t>(qm_levels.b_qm_scale, 2, 7);  // the loop may move it
  LfDequant lf = lf_dequant_of(params);  // refined with the DC below
  const uint64_t lgx = div_ceil(w, LF_GROUP_DIM), lgy = div_ceil(h, LF_GROUP_DIM);
  const uint64_t num_lf_groups = lgx * lgy;

  // The noise the frame signals, first: an estimate of it also takes it out
  // of the planes the frame codes.
  XybPlanes denoised;
  std::optional<std::array<float, 8>> noise_values;
  if (noise != nullptr && noise->kind != 0) {
    Image3 image = image_of(input);
    const NoiseParams np =
        noise_params_for_frame(*noise, image, distance, transform_kernel_refs(), workers, threads, scratch);
    if (np.present) {
      noise_values = np.values;
      denoised = planes_of(image);
    }
  }
  const XybPlanes& source = noise_values.has_value() ? denoised : input;

  // Loop filters: the frame parameters' smoothing flag and filter passes,
  // every block at the distance's sharpness (or the test hook's setting).
  VardctLoopFilters filters;
  filters.noise = noise_values;
  filters.gaborish = params.gaborish;
  filters.iterations = params.epf_iters;
  filters.sharpness = epf_sharpness_for_distance(plan != nullptr && plan->flat_content, distance);
  filters.sigma_custom = params.epf_quant_mul.has_value() || params.epf_pass0_sigma_scale.has_value();
  filters.quant_mul = params.epf_quant_mul.value_or(0.46f);
  filters.pass0_sigma_scale = params.epf_pass0_sigma_scale.value_or(0.9f);
  if (fixed.loop_filters.has_value()) {
    TROVEX_CHECK(fixed.loop_filters->iterations <= 3 && fixed.loop_filters->sharpness <= 7,
                 "loop filter settings in range");
    filters = *fixed.loop_filters;
  }

  // With the decoder's smoothing on, the frame codes its sharpened planes;
  // the sharpened image is kept as the coded planes' image.
  // The planes are sharpened where they lie: a copy of the source only when
  // it is the caller's, else the frame's own planes of it, which nothing
  // reads once sharpened. The image borrows the sharpened planes.
  XybPlanes sharpened;
  std::optional<Image3> xyb_image;  // the coded planes as an image, for the searches
  if (filters.gaborish) {
    XybPlanes* own = &source == &denoised          ? &denoised
                     : &source == &patch_left      ? &patch_left
                     : spline_residual.has_value() && &source == &*spline_residual ? &*spline_residual
                                                                                   : nullptr;
    sharpened = own != nullptr ? std::move(*own) : source;
    xyb_image = borrowed_image_of(sharpened);
    apply_gaborish(*xyb_image, 1);
  }
  const XybPlanes& xyb = filters.gaborish ? sharpened : source;

  // The layout: the plan's, or every block an 8x8 DCT.
  AcStrategyMap strategy(xblocks, yblocks);
  if (plan != nullptr && !plan->strategy.data.empty()) {
    TROVEX_CHECK(plan->strategy.xsize == xblocks && plan->strategy.ysize == yblocks,
                 "a frame plan's strategy map covers the frame's blocks");
    const std::string problem = strategy_map_problem(plan->strategy);
    TROVEX_CHECK(problem.empty(), "a frame plan's strategy map is codable: " + problem);
    strategy = plan->strategy;
  }
  // The quantiser bytes: the plan's, or the adaptive field of every LF group.
  std::vector<uint8_t> quant_field(nblocks, 1);
  // The caller's image of the picture serves when the frame codes the
  // picture as it is (no splines, patches, noise or sharpening).
  if (picture_image != nullptr) {
    TROVEX_CHECK(picture_image->xsize() == picture.width && picture_image->ysize() == picture.height,
                 "the picture's image is of the picture's size");
  }
  const Image3* caller_image = picture_image != nullptr && &xyb == &picture ? picture_image : nullptr;
  const auto coded_image = [&]() -> const Image3& {
    if (caller_image != nullptr) return *caller_image;
    if (!xyb_image.has_value()) xyb_image = borrowed_image_of(xyb);
    return *xyb_image;
  };
  if (plan != nullptr && !plan->quant_field.empty()) {
    TROVEX_CHECK(plan->quant_field.size() == nblocks, "a frame plan's quantiser field covers the frame's blocks");
    TROVEX_CHECK(std::find(plan->quant_field.begin(), plan->quant_field.end(), 0) == plan->quant_field.end(),
                 "quantiser bytes are 1 to 255");
    quant_field = plan->quant_field;
  } else if (!fixed.quantisation.adaptive_field) {
    std::fill(quant_field.begin(), quant_field.end(), uniform_quant_byte(params));
  } else {
    const XybPlanes& measured = plan != nullptr && plan->field_planes != nullptr ? *plan->field_planes : xyb;
    TROVEX_CHECK(measured.width == w && measured.height == h, "the field's planes are the frame's size");
    const XybView view{measured.planes[0].data(), measured.planes[1].data(), measured.planes[2].data(), w, h};
    // Each LF group's field is filled in bands of block rows, each band its
    // own task writing its own rows (the bytes of a whole group's field);
    // then each group is finished and copied as its own task.
    constexpr uint64_t FIELD_BAND_ROWS = 8;
    std::vector<QuantField> fields(num_lf_groups);
    std::vector<std::pair<size_t, uint64_t>> field_bands;  // (group, first row)
    for (size_t li = 0; li < num_lf_groups; ++li) {
      const uint64_t bx0 = (li % lgx) * LF_GROUP_BLOCKS, by0 = (li / lgx) * LF_GROUP_BLOCKS;
      fields[li] = QuantField(std::min(LF_GROUP_BLOCKS, xblocks - bx0), std::min(LF_GROUP_BLOCKS, yblocks - by0), 1);
      for (uint64_t r = 0; r < fields[li].ysize; r += FIELD_BAND_ROWS) field_bands.emplace_back(li, r);
    }
    parallel_for(workers, threads, scratch, field_bands.size(), threads, [&](size_t t, WorkerScratch& scratch) {
      const auto [li, r] = field_bands[t];
      QuantField& field = fields[li];
      const uint64_t bx0 = (li % lgx) * LF_GROUP_BLOCKS, by0 = (li / lgx) * LF_GROUP_BLOCKS;
      compute_adaptive_quant_rows(scratch, view, field, bx0 * 8, by0 * 8, distance, 1.0f / params.scale, r,
                                  std::min(r + FIELD_BAND_ROWS, field.ysize));
    });
    const auto field_of_group = [&](size_t li, WorkerScratch&) {
      const uint64_t bx0 = (li % lgx) * LF_GROUP_BLOCKS, by0 = (li / lgx) * LF_GROUP_BLOCKS;
      const uint64_t bw = std::min(LF_GROUP_BLOCKS, xblocks - bx0), bh = std::min(LF_GROUP_BLOCKS, yblocks - by0);
      QuantField& field = fields[li];
      if (plan != nullptr && plan->chroma_texture_boost && speed_profile_flag(tier, SpeedFlag::CustomQuantMatrices)) {
        boost_chroma_texture_blocks(field.data, bw, bh, view, bx0 * 8, by0 * 8, distance);
      }
      for (uint64_t y = 0; y < bh; ++y) {
        for (uint64_t x = 0; x < bw; ++x) {
          const uint8_t q = field.at(x, y);
          TROVEX_CHECK(q >= 1, "quantiser bytes are 1 to 255");
          quant_field[(by0 + y) * xblocks + bx0 + x] = q;
        }
      }
    };
    parallel_for(workers, threads, scratch, num_lf_groups, threads, field_of_group);
  }
  // The dequantisation steps of a transform code and channel: the plan's
  // matrix set's, or the format's defaults; the quantisation weights are
  // their reciprocals.
  const QuantMatrixSet* matrices = plan != nullptr ? plan->matrices : nullptr;
  const auto dequant_steps = [matrices](uint8_t code, uint32_t c) {
    return matrices != nullptr ? matrix_dequant_row_for_strategy(*matrices, code, c) : default_dequant_steps(code, c);
  };
  // Each row is filled once, by whichever worker asks first, and never
  // changes after.
  std::array<std::array<std::vector<float>, 3>, STRATEGY_COUNT> weights_of;
  std::array<std::array<std::once_flag, 3>, STRATEGY_COUNT> weights_filled;
  const auto weights = [&](uint8_t code, uint32_t c) -> std::span<const float> {
    std::vector<float>& v = weights_of[code][c];
    std::call_once(weights_filled[code][c], [&] {
      const std::span<const float> steps = dequant_steps(code, c);
      v.resize(steps.size());
      for (size_t i = 0; i < steps.size(); ++i) v[i] = 1.0f / steps[i];
    });
    return v;
  };

  // Chroma from luma: one pair of factors per 64x64 tile. Below Medium the
  // least-squares estimate over 8x8 DCTs; from Medium on a search over 8x8
  // DCTs, refined by the search on the final transforms and quantiser bytes.
  const float channel_factor_x = std::pow(1.25f, static_cast<float>(params.x_qm_scale) - 2.0f);
  const CflParams cfl_params = plan != nullptr ? plan->cfl : CflParams{};
  // The first fits predict X from nothing and B from Y itself; with other
  // base correlations they are given X - base_x Y and B + (1 - base_b) Y,
  // which leaves them the same residuals.
  std::optional<XybPlanes> cfl_input;
  if (cfl_params.base_correlation_x != 0.0f || cfl_params.base_correlation_b != 1.0f) {
    cfl_input = xyb;
    const float kx = cfl_params.base_correlation_x, kb = 1.0f - cfl_params.base_correlation_b;
    for (size_t i = 0; i < cfl_input->planes[1].size(); ++i) {
      const float y = cfl_input->planes[1][i];
      cfl_input->planes[0][i] -= kx * y;
      cfl_input->planes[2][i] += kb * y;
    }
  }
  const XybPlanes& cfl_fit_planes = cfl_input.has_value() ? *cfl_input : xyb;
  std::vector<CflMaps> cfl_maps(num_lf_groups);
  // The coded image is made before the groups share it.
  if (speed_profile_flag(tier, SpeedFlag::CflFullSearch)) coded_image();
  // The first factors come from 8x8 DCTs before any transform is chosen (the
  // layout search prices its candidates' chroma with them); from Medium on
  // they are refined on the final transforms once the layout is fixed.
  const auto first_cfl_of_group = [&](size_t li, WorkerScratch& scratch) {
    const uint64_t bx0 = (li % lgx) * LF_GROUP_BLOCKS, by0 = (li / lgx) * LF_GROUP_BLOCKS;
    const uint64_t bw = std::min(LF_GROUP_BLOCKS, xblocks - bx0), bh = std::min(LF_GROUP_BLOCKS, yblocks - by0);
    cfl_maps[li] = new_cfl_maps(bw, bh);
    dct8_cfl_search(cfl_fit_planes, bx0, by0, distance, forward_kernel(transform_kernel_refs(), 0), weights(0, 0),
                    weights(0, 2), quant_field, xblocks, params.scale, channel_factor_x,
                    std::pow(1.25f, static_cast<float>(b_qm_scale) - 2.0f), cfl_params.color_factor, cfl_maps[li],
                    workers, threads, scratch, plan != nullptr && plan->cv_judge_primary);
  };
  if (speed_profile_flag(tier, SpeedFlag::CflFullSearch)) {
    parallel_for(workers, threads, scratch, num_lf_groups, threads, first_cfl_of_group);
  } else {
    // The least-squares factors of every tile on their own: one task per
    // row of tiles of each LF group.
    std::vector<std::pair<size_t, uint64_t>> tile_rows;  // (group, row)
    for (size_t li = 0; li < num_lf_groups; ++li) {
      const uint64_t bx0 = (li % lgx) * LF_GROUP_BLOCKS, by0 = (li / lgx) * LF_GROUP_BLOCKS;
      cfl_maps[li] =
          new_cfl_maps(std::min(LF_GROUP_BLOCKS, xblocks - bx0), std::min(LF_GROUP_BLOCKS, yblocks - by0));
      for (uint64_t ty = 0; ty < cfl_maps[li].ytox.ysize; ++ty) tile_rows.emplace_back(li, ty);
    }
    parallel_for(workers, threads, scratch, tile_rows.size(), threads, [&](size_t t, WorkerScratch&) {
      const auto [li, ty] = tile_rows[t];
      const uint64_t bx0 = (li % lgx) * LF_GROUP_BLOCKS, by0 = (li / lgx) * LF_GROUP_BLOCKS;
      least_squares_cfl(cfl_fit_planes, bx0, by0, distance, forward_kernel(transform_kernel_refs(), 0), weights(0, 0),
                        weights(0, 2), cfl_params.color_factor, cfl_maps[li], ty, ty + 1);
    });
  }
  // The layout the tier's search chooses when a plan fixes neither it nor
  // the quantiser bytes; it rewrites the bytes of the blocks it merges.
  // At the slowest tier the bounded layout search's changes are left to the
  // quant-field loop, which tries them under its judges.
  std::vector<LayoutAlternative> layout_alternatives;
  if (plan == nullptr || (plan->strategy.data.empty() && plan->quant_field.empty())) {
    TROVEX_CHECK(plan != nullptr && plan->lossy != nullptr,
                 "a frame that chooses its own layout has the encode's lossy settings in its plan");
    choose_frame_layout(*plan->lossy, coded_image(), tier, distance, params.x_qm_scale, params.scale, scratch,
                        strategy, quant_field, plan->matrices, &workers, b_qm_scale, plan->alternate_matrices,
                        speed_profile_flag(tier, SpeedFlag::PairBlockPass) ? &layout_alternatives : nullptr,
                        &cfl_maps, report != nullptr || fixed.report != nullptr ? &chosen_layout : nullptr,
                        plan->rate_price_trial);
  }
  // The median quantiser byte: the block contexts split the transforms at it.
  uint32_t qf_median = 1;
  {
    std::array<uint64_t, 256> counts{};
    for (uint8_t q : quant_field) ++counts[q];
    uint64_t below = 0;
    for (uint32_t q = 0; q < 256; ++q) {
      below += counts[q];
      if (2 * below >= nblocks) {
        qf_median = q;
        break;
      }
    }
  }

  // Each LF group's maps are its own task: the refinement on the final layout.
  const auto cfl_of_group = [&](size_t li, WorkerScratch& scratch) {
    const uint64_t bx0 = (li % lgx) * LF_GROUP_BLOCKS, by0 = (li / lgx) * LF_GROUP_BLOCKS;
    const uint64_t bw = std::min(LF_GROUP_BLOCKS, xblocks - bx0), bh = std::min(LF_GROUP_BLOCKS, yblocks - by0);
    if (!speed_profile_flag(tier, SpeedFlag::CflFullSearch)) return;
    std::vector<uint8_t> group_strategy(bw * bh);
    QuantField group_qf(bw, bh, 1);
    for (uint64_t y = 0; y < bh; ++y) {
      for (uint64_t x = 0; x < bw; ++x) {
        group_strategy[y * bw + x] = strategy.data[(by0 + y) * xblocks + bx0 + x];
        group_qf.at(x, y) = quant_field[(by0 + y) * xblocks + bx0 + x];
      }
    }
    const CflMaps previous = cfl_maps[li];
    CflTileJob job;
    job.image = &coded_image();
    job.x0 = bx0 * 8;
    job.y0 = by0 * 8;
    job.bw = bw;
    job.bh = bh;
    job.strategy = group_strategy;
    job.quant_field = &group_qf;
    job.previous = &previous;
    job.weights = weights;
    job.distance = distance;
    job.quant_step = params.scale;
    job.x_qm_scale = params.x_qm_scale;
    job.b_qm_scale = b_qm_scale;
    job.cfl = cfl_params;
    job.perceptual = plan != nullptr && plan->cv_judge_primary;
    cfl_maps[li] = compute_cfl_tile_job(job, scratch, kernels(), &workers, threads);
  };
  parallel_for(workers, threads, scratch, num_lf_groups, threads, cfl_of_group);

  // The transform kernels are taken once, so one frame never mixes forms.
  const TransformKernelRefs transforms = transform_kernel_refs();

  // The decoder's steps, in its own float arithmetic. AC: matrix step x
  // 65536 / (global scale x quantiser byte), X further scaled by the header's
  // x_qm_scale. DC: LF step / 128 x 65536 / (global scale x quant_lf).
  const float inv_global_scale = 65536.0f / static_cast<float>(params.global_scale);
  const float inv_qdc = inv_global_scale / static_cast<float>(params.quant_lf);
  std::array<float, 3> channel_factor = {std::pow(1.25f, static_cast<float>(params.x_qm_scale) - 2.0f), 1.0f,
                                               std::pow(1.25f, static_cast<float>(b_qm_scale) - 2.0f)};
  std::array<float, 3> channel_ac_mult = {std::pow(1.0f / 1.25f, static_cast<float>(params.x_qm_scale) - 2.0f),
                                                1.0f, std::pow(1.0f / 1.25f, static_cast<float>(b_qm_scale) - 2.0f)};
  std::array<float, 3> dc_step;
  for (int c = 0; c < 3; ++c) dc_step[c] = lf.value[c] * (1.0f / 128.0f) * inv_qdc;

  // Levels: DC per block and channel; AC per transform, channel and
  // coefficient, transforms in the raster order of their first blocks.
  std::array<std::vector<int32_t>, 3> dc_levels;
  for (auto& v : dc_levels) v.resize(nblocks);
  // The unquantised DC of every block, which the DC refinements read.
  std::array<std::vector<float>, 3> dc_source;
  for (auto& v : dc_source) v.resize(nblocks);
  std::array<std::vector<int32_t, UnsetAllocator<int32_t>>, 3> ac_levels;
  for (auto& v : ac_levels) v.reserve(nblocks * 64);
  std::vector<TransformLevels> transforms_at(nblocks);  // valid on first blocks
  // The filter search needs the reconstruction even when the caller does
  // not: from MediumSlow on, one pass, no noise, 16 x 16 pixels or more,
  // distance 0.5 to 24, and no splines (a frame with splines keeps the
  // filters its distance gives), except at the slowest tier: there the
  // search follows the quantiser loop, on the planes the frame codes (with
  // splines, what is left once they are taken out, which is what decoders
  // filter before they draw the splines).
  const bool reconstructed = (filters.search || (!fixed.loop_filters.has_value() &&
                                                 speed_profile_flag(tier, SpeedFlag::ReconstructionImage))) &&
                             shifts.size() == 1 && !filters.noise && w >= 16 && h >= 16 && distance >= 0.5f &&
                             distance <= 24.0f;
  const bool quant_field_loop =
      speed_profile_flag(tier, SpeedFlag::QuantFieldLoop) && shifts.size() == 1 && colour_mode == 0;
  const bool search = reconstructed && (splines == nullptr || quant_field_loop);
  // The slowest tier's quantiser loop has a gate of its own (one pass): it
  // judges the planes this frame codes (with splines, what is left once
  // they are taken out) by their groups' reconstruction, which it builds
  // whether or not the frame keeps one, so its bytes never depend on the
  // caller asking for the reconstruction.
  // The caller asks for the DC as an LF frame of its own, or the encode
  // does (its squeeze switch) for its XYB frames other than reference
  // frames: written when the LF image squeezes; else, and with extra
  // channels, the frame codes its DC itself.
  const bool encode_squeezes_dc = plan != nullptr && plan->lossy != nullptr && plan->lossy->squeeze_switch &&
                                  colour_mode == 0 && !plan->reference_slot.has_value();
  const bool lf_image_frame = (lf_frame || encode_squeezes_dc) && alpha == nullptr && is_last;
  XybPlanes own_reconstruction;
  if ((search || quant_field_loop) && reconstruction == nullptr) reconstruction = &own_reconstruction;
  // A caller's reconstruction is written anew at the end: whatever it holds
  // is released first, unless it is one of the frame's inputs.
  if (reconstruction != nullptr && reconstruction != &picture &&
      (patches == nullptr || !patches->coded.has_value() || reconstruction != &*patches->coded)) {
    for (auto& p : reconstruction->planes) std::vector<float>().swap(p);
  }
  // The padded reconstruction, made when a quantisation first fills it.
  std::array<std::vector<float>, 3> recon;
  // LF chroma from luma: the frame's LF factors (searched from Medium on)
  // move the DC predictions of X and B off the base correlations; the
  // searches read the unquantised DC of every block.
  LfFactors lf_factors;
  // Until the LF factors are chosen the DC of X and B follows Y by the base
  // correlations alone.
  std::array<float, 3> cfl_dc_factors = {cfl_params.base_correlation_x, CFL_BASE[1], cfl_params.base_correlation_b};

  const uint64_t gx = div_ceil(w, GROUP_DIM), gy = div_ceil(h, GROUP_DIM);
  const uint64_t num_groups = gx * gy;
  // Where each group's levels start: its transforms' levels follow those of
  // the groups before it, in the raster order of their first blocks, so a
  // group can fill its share while others fill theirs.
  std::vector<uint64_t> group_level_start(num_groups + 1, 0);
  for (uint64_t gi = 0; gi < num_groups; ++gi) {
    const uint64_t gbx0 = (gi % gx) * GROUP_BLOCKS, gby0 = (gi / gx) * GROUP_BLOCKS;
    uint64_t count = 0;
    for (uint64_t by = gby0; by < std::min(gby0 + GROUP_BLOCKS, yblocks); ++by) {
      for (uint64_t bx = gbx0; bx < std::min(gbx0 + GROUP_BLOCKS, xblocks); ++bx) {
        if (!strategy.is_first(bx, by)) continue;
        const uint8_t code = strategy.code_at(bx, by);
        count += strategy_pixel_width(code) * strategy_pixel_height(code);
      }
    }
    group_level_start[gi + 1] = group_level_start[gi] + count;
  }
  const bool trellis = fixed.quantisation.trellis;
  // From Medium on the luma of pure white and black pixels is reshaped
  // before the transforms that hold them are quantised.
  const bool saturation_pass = speed_profile_flag(tier, SpeedFlag::SaturatedPixelPrepass);
  const SaturatedLuma luma = saturated_luma(plan != nullptr && plan->lossy != nullptr
                                                ? plan->lossy->opsin_matrices.forward
                                                : default_opsin_matrices().forward);
  // Block rows per quantisation task of a frame quantised without the
  // trellis.
  constexpr uint64_t QUANT_BAND_ROWS = 8;
  // The rate constant of the trellis (and of the coefficient polish): lower
  // where the visible-difference judge leads.
  const float RDOQ_RATE = plan != nullptr && plan->cv_judge_primary ? 0.025270991f : 0.030325189f;
  constexpr std::array<float, 3> RDOQ_CHANNEL_WEIGHT = {0.3f, 1.0f, 0.28f};
  std::optional<std::string> failure;
  // One quantisation of every transform, group by group; with a cost table
  // the trellis revises each channel's levels, scanned in `orders`. With
  // `rebuild` the reconstruction is filled.
  // One group's quantisation, with its worker's buffers; false when the
  // group's DC cannot be coded. It writes only the group's own levels, DC
  // and pixels, so groups may run at once.
  // `row0` and `row1` bound the block rows of the group whose transforms
  // (by their first blocks) are quantised, the first of them at `offset`.
  // With `memo` (the quant-field loop's cache of the group, a whole-group
  // encode with the trellis and the reconstruction, no polish) a channel
  // whose key holds is taken from the cache instead of coded again, and
  // what is coded goes into it. A key holds the transform's code, its
  // quantiser byte, the predicted counts it is coded with (its neighbours'
  // nonzeros reach a block only through them) and for X and B the matrix
  // scale and Y's prediction (X and B are coded against Y's result). The
  // rest of what a block's coding reads stays fixed while the loop holds
  // its memo: the source, the chroma-from-luma maps and DC factors, the
  // orders, the cost table, the DC steps and the median byte; the
  // saturated-pixel pass reads only the code, the byte and the source.
  // The cache keeps no tokens (nor their costs): the group's tokens are made
  // from its levels afterwards, as after any encode.
  // Per group, how many times its levels, DC and pixels were written (the
  // block memo's record of what the frame's arrays hold holds only while no
  // other write came between).
  std::vector<uint64_t> group_writes(num_groups, 0);
  // Per block, at transforms' first blocks: whether the source under the
  // transform last quantised there with the trellis has few colours, as
  // 2 x (its code + 1) + 1 when it has and 2 x (its code + 1) when not (0:
  // not known). The source is the frame's own throughout, so an entry
  // holds while the code at its block is the one it names; each is written
  // only by the encode of its own group.
  std::vector<uint8_t> colour_counts(xblocks * yblocks, 0);
  const bool keep_colour_counts = fixed.quantisation.colour_counts;
  // A group's trellis quantisation row by row, its rows taken up by
  // whichever worker is free: the group's per-block shares of the nonzero
  // counts, which its rows read and write, and per block row how far its
  // quantisation has come (every transform whose first block lies left of
  // that column is done). A row quantises a transform only once the row
  // above has passed the transform's column, and tells how far it has come
  // only as far as the row above has, so the rows above stay ahead of it all
  // along: every share a count prediction reads (those of the blocks above
  // and to the left) is written by then, exactly as in one pass over the
  // group. A row that would have to wait stops instead, to be taken up again
  // where it stopped.
  struct GroupRows {
    struct Row {
      std::atomic<uint32_t> reached{0};  // ROW_DONE once the row is done
      std::atomic<bool> taken{false};    // a worker is at the row
      // The column the row goes on from and its levels' offset there (the
      // taker's).
      uint64_t column = 0, offset = 0;
      // The nearest row above holding a transform's first block (UINT64_MAX:
      // none); rows without one have nothing to do.
      uint64_t above = UINT64_MAX;
    };
    std::array<std::vector<uint32_t>, 3> shares;
    std::unique_ptr<Row[]> rows;
    bool rates_nonnegative = false;
  };
  constexpr uint32_t ROW_DONE = UINT32_MAX;
  const auto quantise_group = [&](const TokenCostTable* costs, const CoeffOrderSet& order_set, bool rebuild,
                                  size_t gi, WorkerScratch& scratch, uint64_t row0, uint64_t row1,
                                  uint64_t offset, GroupState* memo = nullptr, GroupRows* rows = nullptr) -> bool {
    GroupQuantBuffers& buffers = scratch.part<GroupQuantBuffers>();
    TransformBuffer<float>& block = buffers.block;
    TransformBuffer<float>& pixels = buffers.pixels;
    TransformBuffer<float>& target = buffers.target;
    std::array<TransformBuffer<float>, 3>& coeff = buffers.coeff;
    std::array<TransformBuffer<float>, 3>& deq = buffers.deq;
    std::array<std::array<float, 256>, 3>& dc_values = buffers.dc_values;
    std::array<std::array<float, 256>, 3>& dc_dequant = buffers.dc_dequant;
    uint64_t next_offset = offset;
    const uint64_t gbx0 = (gi % gx) * GROUP_BLOCKS, gby0 = (gi / gx) * GROUP_BLOCKS;
    const uint64_t gbw = std::min(GROUP_BLOCKS, xblocks - gbx0), gbh = std::min(GROUP_BLOCKS, yblocks - gby0);
    TROVEX_CHECK(costs == nullptr || rows != nullptr || (row0 == 0 && row1 >= gbh),
                 "the trellis quantises whole groups or rows in step");
    TROVEX_CHECK(memo == nullptr || (costs != nullptr && rebuild && buffers.polish == nullptr && rows == nullptr),
                 "the block memo caches the loop's trial encodes");
    // The trellis settles blocks without a nonzero level early under a table
    // that prices no token below 0 bits.
    // Through the memo, asked once of the table.
    const auto table_nonnegative = [&] {
      if (memo == nullptr) return token_costs_nonnegative(*costs);
      if (memo->rates_table != costs) {
        memo->rates_nonnegative = token_costs_nonnegative(*costs);
        memo->rates_table = costs;
      }
      return memo->rates_nonnegative;
    };
    const bool rates_nonnegative =
        rows != nullptr ? rows->rates_nonnegative : costs != nullptr && trellis && table_nonnegative();
    // With `rows`, one block row from where it stopped.
    GroupRows::Row* const row = rows != nullptr ? &rows->rows[row0] : nullptr;
    TROVEX_CHECK(row == nullptr || row1 == row0 + 1, "a group's rows go one at a time");
    const uint64_t first_column = row != nullptr ? row->column : 0;
    if (row != nullptr) next_offset = row->offset;
    // One write of the group's arrays per encode (the band of its first
    // rows counts for a banded one; the first row never stops). An encode
    // through the memo keeps the memo's record of the frame's copy only when
    // the memo's own last encode was the group's last write.
    const uint64_t writes = row0 == 0 && first_column == 0 ? ++group_writes[gi] : 0;
    if (memo != nullptr && memo->frame_mark + 1 != writes) {
      memo->frame_copy.assign(memo->block_count(), FRAME_COPY_NONE);
    }
    // Per-block share of its transform's nonzero count, per channel: the
    // trellis's prediction of the count (kept only for the trellis).
    std::array<std::vector<uint32_t>, 3> own_shares;
    std::array<std::vector<uint32_t>, 3>& shares = rows != nullptr ? rows->shares : own_shares;
    if (costs != nullptr && rows == nullptr) {
      for (auto& v : own_shares) v.assign(gbw * gbh, 0);
    }
    // Through the memo, the block rows above the first one whose strategy or
    // quantiser bytes, keys or record of the frame's copy are not as the
    // memo's last encode left them hold transforms that this encode keeps as
    // the frame holds them, each with the same prediction: the walk starts
    // at the nearest row at or above that which none of them crosses, their
    // shares as the memo holds them and their levels counted as before.
    // Likewise the rows from `tail_row` on are as the last encode left them:
    // the walk ends at a row boundary among them which no transform crosses
    // (now and then) once the row above it has the shares of the last encode
    // and the levels before it are as many; every transform below is kept.
    uint64_t start_row = row0;
    uint64_t walk_transforms = 0, walk_bottom = 0;
    uint64_t tail_row = UINT64_MAX, walk_end = gbh;
    std::array<uint32_t, GROUP_BLOCKS + 1> old_levels{}, old_transforms{};
    std::array<uint8_t, GROUP_BLOCKS + 1> old_clean{};
    if (memo != nullptr) {
      GroupState& m = *memo;
      const size_t blocks = gbw * gbh;
      TROVEX_CHECK(gbh <= GROUP_BLOCKS, "a group's block rows");
      if (m.frame_mark + 1 == writes && m.walked_x_qm == params.x_qm_scale && m.walked_b_qm == b_qm_scale &&
          m.row_clean.size() == gbh + 1 && m.walked_strategy.size() == blocks && m.width_blocks == gbw) {
        const auto as_walked = [&](uint64_t r) {
          const size_t k = r * gbw;
          const uint64_t at = (gby0 + r) * xblocks + gbx0;
          return std::equal(&strategy.data[at], &strategy.data[at] + gbw, &m.walked_strategy[k]) &&
                 std::equal(&quant_field[at], &quant_field[at] + gbw, &m.walked_quant[k]) &&
                 std::equal(&m.frame_copy[k], &m.frame_copy[k] + gbw, &m.walked_copy[k]) &&
                 std::equal(&m.keys[0][k], &m.keys[0][k] + gbw, &m.walked_keys[0][k]) &&
                 std::equal(&m.keys[1][k], &m.keys[1][k] + gbw, &m.walked_keys[1][k]) &&
                 std::equal(&m.keys[2][k], &m.keys[2][k] + gbw, &m.walked_keys[2][k]);
        };
        uint64_t same = 0;
        while (same < gbh && as_walked(same)) ++same;
        if (same < gbh) {
          tail_row = gbh;
          while (tail_row > same + 1 && as_walked(tail_row - 1)) --tail_row;
          std::copy_n(m.row_levels.begin(), gbh + 1, old_levels.begin());
          std::copy_n(m.row_transforms.begin(), gbh + 1, old_transforms.begin());
          std::copy_n(m.row_clean.begin(), gbh + 1, old_clean.begin());
        }
        while (same > 0 && m.row_clean[same] == 0) --same;
        start_row = same;
      }
      // Until this encode ends, the record names no walk (a failed encode
      // leaves none).
      m.walked_x_qm = UINT32_MAX;
      if (m.row_clean.size() != gbh + 1) {
        m.row_levels.assign(gbh + 1, 0);
        m.row_transforms.assign(gbh + 1, 0);
        m.row_clean.assign(gbh + 1, 0);
        start_row = 0;
      }
      walk_transforms = m.row_transforms[start_row];
      walk_bottom = start_row;
      next_offset = offset + m.row_levels[start_row];
      m.kept_transforms += walk_transforms;
      m.reused_transforms += walk_transforms;
      for (size_t c = 0; c < 3; ++c) {
        for (size_t k = 0; k < start_row * gbw; ++k) own_shares[c][k] = m.nonzero[3 * k + c];
      }
    }
    for (uint64_t gyy = start_row; gyy < std::min(row1, gbh); ++gyy) {
     if (memo != nullptr && gyy >= tail_row && walk_bottom <= gyy && old_clean[gyy] != 0 &&
         next_offset - offset == old_levels[gyy]) {
       GroupState& m = *memo;
       bool shares_as_walked = true;
       for (uint64_t x = 0; x < gbw && shares_as_walked; ++x) {
         const size_t k = (gyy - 1) * gbw + x;
         for (size_t c = 0; c < 3; ++c) shares_as_walked = shares_as_walked && shares[c][k] == m.walked_nonzero[3 * k + c];
       }
       if (shares_as_walked) {
         for (uint64_t r = gyy; r <= gbh; ++r) {
           m.row_levels[r] = old_levels[r];
           m.row_transforms[r] = static_cast<uint32_t>(old_transforms[r] - old_transforms[gyy] + walk_transforms);
           m.row_clean[r] = old_clean[r];
         }
         const uint64_t rest = old_transforms[gbh] - old_transforms[gyy];
         m.kept_transforms += rest;
         m.reused_transforms += rest;
         next_offset = offset + old_levels[gbh];
         walk_end = gyy;
         break;
       }
     }
     if (memo != nullptr) {
       memo->row_levels[gyy] = static_cast<uint32_t>(next_offset - offset);
       memo->row_transforms[gyy] = static_cast<uint32_t>(walk_transforms);
       memo->row_clean[gyy] = walk_bottom <= gyy ? 1 : 0;
     }
     for (uint64_t gxx = first_column; gxx <= gbw; ++gxx) {
      const uint64_t bx = gbx0 + gxx, by = gby0 + gyy;
      const bool row_end = gxx == gbw;
      if (!row_end && !strategy.is_first(bx, by)) continue;
      if (row != nullptr) {
        // The row above first passes this column (else the row stops here);
        // then this row has come as far as the row above has.
        if (row->above != UINT64_MAX &&
            rows->rows[row->above].reached.load(std::memory_order_acquire) < std::min(gxx + 1, gbw)) {
          row->column = gxx;
          row->offset = next_offset;
          break;
        }
        row->reached.store(row_end ? ROW_DONE : static_cast<uint32_t>(gxx), std::memory_order_release);
      }
      if (row_end) break;
      const uint8_t code = strategy.code_at(bx, by);
      TROVEX_CHECK(code < STRATEGY_COUNT, "invalid raw strategy");
      const uint64_t W = STRATEGY_PIXEL_WIDTH[code], H = STRATEGY_PIXEL_HEIGHT[code];
      const uint64_t cx = STRATEGY_COVERED_X[code];
      const uint64_t n = W * H;
      TransformLevels& t = transforms_at[by * xblocks + bx];
      t.code = code;
      t.offset = next_offset;
      next_offset += n;
      // The transform's quantiser byte: the field's value at its first block.
      t.quant = quant_field[by * xblocks + bx];
      // The count the token coder predicts for each channel from the blocks
      // above and to the left (only the trellis and the block memo read it).
      std::array<uint32_t, 3> predictions{};
      for (size_t c = 0; c < 3 && costs != nullptr; ++c) {
        const std::vector<uint32_t>& nz = shares[c];
        if (gxx == 0) {
          predictions[c] = gyy == 0 ? 32 : nz[(gyy - 1) * gbw + gxx];
        } else if (gyy == 0) {
          predictions[c] = nz[gyy * gbw + gxx - 1];
        } else {
          predictions[c] = (nz[(gyy - 1) * gbw + gxx] + nz[gyy * gbw + gxx - 1] + 1) / 2;
        }
      }
      const MemoTransform memo_at{gxx, gyy, cx, STRATEGY_COVERED_Y[code]};
      ++walk_transforms;
      walk_bottom = std::max<uint64_t>(walk_bottom, gyy + STRATEGY_COVERED_Y[code]);
      const auto memo_view = [&](size_t c) {
        return MemoChannelView{&ac_levels[c][t.offset], &dc_levels[c][by * xblocks + bx], &dc_source[c][by * xblocks + bx],
                               xblocks, &shares[c][gyy * gbw + gxx], gbw};
      };
      std::array<uint32_t, 3> memo_keys{};
      std::array<bool, 3> reused{};
      // Where the transform's levels lie in the group's share (a memo's
      // encode is one of the whole group).
      const uint32_t memo_level_at = memo != nullptr ? static_cast<uint32_t>(t.offset - offset) : 0;
      if (memo != nullptr) {
        memo_keys = group_block_keys(code, t.quant, predictions, params.x_qm_scale, b_qm_scale);
        for (size_t c = 0; c < 3; ++c) reused[c] = memo->keys[c][gyy * gbw + gxx] == memo_keys[c];
        if (reused[0] && reused[1] && reused[2]) {
          // Nothing of the transform changed: its levels, DC, shares and
          // pixels come back as the cache holds them, unless the frame's
          // arrays still hold them there (the shares are the encode's own).
          if (load_held_memo_shares(*memo, memo_at, memo_level_at,
                                    {&shares[0][gyy * gbw + gxx], &shares[1][gyy * gbw + gxx], &shares[2][gyy * gbw + gxx]},
                                    gbw)) {
            ++memo->kept_transforms;
          } else {
            for (size_t c = 0; c < 3; ++c) load_memo_channel(*memo, memo_at, c, memo_view(c));
            load_memo_pixels(*memo, memo_at,
                             {&recon[0][by * 8 * pw + bx * 8], &recon[1][by * 8 * pw + bx * 8], &recon[2][by * 8 * pw + bx * 8]},
                             pw);
            mark_frame_holds_memo(*memo, memo_at, memo_level_at);
          }
          ++memo->reused_transforms;
          continue;
        }
        ++memo->encoded_transforms;
      }
      const DcToLlf& llf = dc_to_llf(transforms, code);
      const DctKernel forward = forward_kernel(transforms, code);
      const float inv_qac = inv_global_scale / static_cast<float>(t.quant);
      // Chroma from luma: how much of the dequantised Y each channel carries,
      // in the DC (the base correlations) and in the AC (its tile's factors).
      const uint64_t li = (by / LF_GROUP_BLOCKS) * lgx + bx / LF_GROUP_BLOCKS;
      const CflFactors cf = cfl_factors_at_block(cfl_params, cfl_maps[li], bx % LF_GROUP_BLOCKS, by % LF_GROUP_BLOCKS);
      const std::array<float, 3> cfl_dc = cfl_dc_factors;
      const std::array<float, 3> cfl_ac = {cf.fx, 0.0f, cf.fb};
      // A transform of few colours (flat graphics, text) pays the trellis
      // double for a nonzero the plain quantiser zeroed (the count's answer
      // kept for the code at the transform's first block).
      bool few_colours = false;
      if (costs != nullptr) {
        uint8_t& known = colour_counts[by * xblocks + bx];
        const uint8_t tag = static_cast<uint8_t>(2 * (code + 1));
        if (keep_colour_counts && (known & 0xFEu) == tag) {
          few_colours = (known & 1u) != 0;
        } else {
          few_colours = transform_has_few_colours(xyb, bx * 8, by * 8, W, H, buffers.colour_keys);
          if (keep_colour_counts) known = static_cast<uint8_t>(tag | (few_colours ? 1u : 0u));
        }
      }
      const float new_nonzero_factor = few_colours ? 2.0f : 1.0f;

      const bool saturation_corrected =
          saturation_pass && llf.blocks <= 16 &&
          saturated_pixel_correction(xyb, bx * 8, by * 8, code, W, H, llf, forward, transforms, weights,
                                     dequant_steps(code, 1), t.quant, params.scale, inv_qac * channel_ac_mult[1],
                                     quant_biases[1], distance, luma, buffers);

      // Forward transform of each channel, and the DC of every covered block.
      for (int c = 0; c < 3; ++c) {
        if (reused[c]) continue;
        // A transform wholly inside the picture is read where it lies.
        BlockView view{block.data(), n, W};
        if (saturation_corrected && c != 0) {
          // Y and B with the pass's correction of the luma.
          copy_block(xyb.planes[c], w, h, bx * 8, by * 8, W, H, block.data());
          for (uint64_t i = 0; i < n; ++i) block[i] += buffers.saturation_correction[i];
        } else if (bx * 8 + W <= w && by * 8 + H <= h && (code < 19 || code > 21)) {
          view = BlockView{&xyb.planes[c][by * 8 * w + bx * 8], (H - 1) * w + W, w};
        } else {
          copy_block(xyb.planes[c], w, h, bx * 8, by * 8, W, H, block.data());
        }
        forward(&view, coeff[c].data());
        lowest_frequencies_to_dc(transforms, code, coeff[c].data(), n, dc_values[c].data(), llf.blocks);
      }

      // Quantisation, Y first: X and B are coded as their difference from the
      // dequantised Y times their correlation, in DC and AC alike; the DC of
      // X and B comes from their coefficients before any AC subtraction.
      const std::span<const float> y_deq(deq[1].data(), n);
      for (int c : {1, 0, 2}) {
        const std::span<const float> steps = dequant_steps(code, static_cast<uint32_t>(c));
        const float scale = inv_qac * channel_ac_mult[c];
        int32_t* lv = &ac_levels[c][t.offset];
        float* dq = deq[c].data();
        if (reused[c]) {
          // The cached channel: its levels, DC and shares as coded before;
          // its dequantised DC (and for Y its values) are made again below
          // for the channels coded against them.
          load_memo_channel(*memo, memo_at, static_cast<size_t>(c), memo_view(static_cast<size_t>(c)));
          for (uint64_t j = 0; j < llf.blocks; ++j) {
            const float y_dc = c == 1 ? 0.0f : dc_dequant[1][j];
            const int32_t dcl = dc_levels[c][(by + j / cx) * xblocks + bx + j % cx];
            dc_dequant[c][j] = static_cast<float>(dcl) * dc_step[c] + cfl_dc[c] * y_dc;
          }
        }
        // DC of each covered block, then the lowest frequencies the decoder
        // derives from the dequantised DC.
        for (uint64_t j = 0; j < (reused[c] ? 0 : llf.blocks); ++j) {
          const float y_dc = c == 1 ? 0.0f : dc_dequant[1][j];
          const float dc_target = dc_values[c][j] - cfl_dc[c] * y_dc;
          // Halves round away from zero.
          const double level = std::round(static_cast<double>(dc_target) / dc_step[c]);
          if (!std::isfinite(level)) return false;
          // Quantised DC is coded in 16 bits.
          const int32_t dcl = static_cast<int32_t>(std::clamp(level, -32768.0, 32767.0));
          dc_levels[c][(by + j / cx) * xblocks + bx + j % cx] = dcl;
          dc_source[c][(by + j / cx) * xblocks + bx + j % cx] = dc_values[c][j];
          dc_dequant[c][j] = static_cast<float>(dcl) * dc_step[c] + cfl_dc[c] * y_dc;
        }
        // AC: the dead-zone quantiser of the kernel table, with the kind's
        // default weights, the transform's quantiser byte and the channel's
        // factor; the lowest-frequency corner carries no AC level.
        if (!reused[c]) {
        for (uint64_t k = 0; k < n; ++k) target[k] = coeff[c][k] - (c == 1 ? 0.0f : cfl_ac[c] * y_deq[k]);
        if (buffers.polish != nullptr) {
          // The polish moves levels by their step: each value in steps.
          buffers.polish->unquantised[c].assign(target.begin(), target.begin() + static_cast<ptrdiff_t>(n));
          buffers.polish->multipliers[c].resize(n);
          for (uint64_t k = 0; k < n; ++k) buffers.polish->multipliers[c][k] = 1.0f / (steps[k] * scale);
        }
        quantize_block(std::span<const float>(target.data(), n), static_cast<uint32_t>(c),
                       weights(code, static_cast<uint32_t>(c)), static_cast<int32_t>(t.quant), params.scale,
                       channel_factor[c], distance, static_cast<uint32_t>(llf.llf_columns),
                       static_cast<uint32_t>(llf.llf_rows), std::span<int32_t>(lv, n));
        for (uint64_t r = 0; r < llf.llf_rows; ++r) {
          for (uint64_t k = r * llf.row_length; k < std::min(n, r * llf.row_length + llf.llf_columns); ++k) lv[k] = 0;
        }
        const uint32_t covered = static_cast<uint32_t>(llf.blocks);
        const uint64_t cy = strategy_covered_y(code);
        if (costs != nullptr) {
          // The predicted count, the block's contexts, and the rate weight of
          // its quantiser byte and visible share.
          const uint32_t pred = predictions[c];
          const uint8_t value = strategy_codestream_value(code);
          const uint32_t kind = strategy_order_group(value);
          const uint32_t b = raw_block_context(static_cast<uint32_t>(c), value, t.quant > qf_median);
          const float visible = static_cast<float>(std::min(H, h - by * 8) * std::min(W, w - bx * 8)) /
                                static_cast<float>(n);
          const float qf_ratio = static_cast<float>(t.quant) / static_cast<float>(std::max<uint32_t>(qf_median, 1));
          RdoqBlock rb;
          rb.order = kind < ORDER_KIND_COUNT ? std::span<const uint32_t>(order_set.order(kind, static_cast<size_t>(c)))
                                             : natural_order_for_strategy(code);
          rb.coefficients = std::span<const float>(target.data(), n);
          rb.weights = weights(code, static_cast<uint32_t>(c));
          rb.covered = covered;
          rb.channel = static_cast<uint32_t>(c);
          rb.channel_weight = RDOQ_CHANNEL_WEIGHT[c];
          rb.multiplier = static_cast<float>(t.quant) * params.scale * channel_factor[c];
          rb.bias_one = quant_biases[c][0];
          rb.bias_num = quant_biases[c][1];
          rb.distance = distance;
          rb.lambda = std::min(2.0f, std::max(0.5f, qf_ratio)) * RDOQ_RATE / visible;
          rb.new_nonzero_factor = new_nonzero_factor;
          rb.coeff_context_base = raw_coeff_context_base(b);
          rb.count_context = raw_count_context(b, nonzero_count_bucket(pred));
          rb.rates_nonnegative = rates_nonnegative;
          if (trellis) rdoq_block(*costs, rb, std::span<int32_t>(lv, n), buffers.trellis());
          if (buffers.polish != nullptr) {
            buffers.polish->tokens[c] = BlockTokenContext{rb.order, rb.coeff_context_base, rb.count_context, covered};
          }
        }
        if (costs != nullptr) {
          uint32_t count = 0;
          for (uint64_t k = 0; k < n; ++k) count += lv[k] != 0;
          const uint32_t share = (count + covered - 1) >> __builtin_ctz(covered);
          for (uint64_t yy = gyy; yy < gyy + cy; ++yy) {
            for (uint64_t xx = gxx; xx < gxx + cx; ++xx) shares[c][yy * gbw + xx] = share;
          }
        }
        }
        TROVEX_CHECK(llf.row_length > 0 && steps.size() >= n, "a transform's coefficient rows are not empty");
        if (c == 1 || rebuild) {
          // Clamped levels and their values (the corner's zero), plus Y's share.
          DequantLevelsArgs dequant{lv, dq, steps.data(), c == 1 ? nullptr : y_deq.data(), n, llf.row_length,
                                    llf.llf_columns, llf.llf_rows, LEVEL_LIMIT, scale, cfl_ac[c], quant_biases[c][0],
                                    quant_biases[c][1]};
          kernels().dequant_levels(dequant);
        } else {
          // X and B are dequantised only for the reconstruction (Y's values
          // serve the chroma from luma of the others): here only clamped,
          // the corner's levels 0.
          for (uint64_t k = 0; k < n; ++k) lv[k] = std::clamp(lv[k], -LEVEL_LIMIT, LEVEL_LIMIT);
          for (uint64_t r = 0; r < llf.llf_rows; ++r) {
            for (uint64_t k = r * llf.row_length; k < std::min(n, r * llf.row_length + llf.llf_columns); ++k) lv[k] = 0;
          }
        }
        if (rebuild) {
          // The corner from the DC, as the decoder fills it.
          for (uint64_t i = 0; i < llf.blocks; ++i) {
            float sum = 0.0f;
            for (uint64_t j = 0; j < llf.blocks; ++j) sum += llf.matrix[i * llf.blocks + j] * dc_dequant[c][j];
            dq[(i / llf.llf_columns) * llf.row_length + i % llf.llf_columns] = sum;
          }
        }
      }
      if (rebuild) {
        for (int c = 0; c < 3; ++c) {
          inverse_dct_for_strategy(&transforms.inverse, code, deq[c].data(), n, pixels.data(), n);
          for (uint64_t y = 0; y < H; ++y) {
            std::copy_n(&pixels[y * W], W, &recon[c][(by * 8 + y) * pw + bx * 8]);
          }
        }
      }
      if (memo != nullptr) {
        // The coded channels go into the cache (a cached channel's pixels
        // came out as they were).
        for (size_t c = 0; c < 3; ++c) {
          if (!reused[c]) store_memo_channel(*memo, memo_at, c, memo_keys[c], memo_view(c));
        }
        store_memo_pixels(*memo, memo_at,
                          {&recon[0][by * 8 * pw + bx * 8], &recon[1][by * 8 * pw + bx * 8], &recon[2][by * 8 * pw + bx * 8]},
                          pw);
        mark_frame_holds_memo(*memo, memo_at, memo_level_at);
      }
      if (buffers.polish != nullptr && rebuild && costs != nullptr) {
        // The loop's final pass: single levels of the transform move by one
        // step where its judges say the bits pay.
        LentPolish& lent = *buffers.polish;
        PolishBlock pb;
        for (size_t c = 0; c < 3; ++c) {
          pb.channels[c] = PolishChannel{lent.unquantised[c], lent.multipliers[c], lent.tokens[c], quant_biases[c][0],
                                         quant_biases[c][1], 1.0f, RDOQ_CHANNEL_WEIGHT[c]};
        }
        pb.cx = cx;
        pb.cy = strategy_covered_y(code);
        pb.coefficient_count = n;
        pb.x0 = bx * 8;
        pb.y0 = by * 8;
        pb.bw = W;
        pb.bh = H;
        const float qf_ratio = static_cast<float>(t.quant) / static_cast<float>(std::max<uint32_t>(qf_median, 1));
        pb.rate_weight = std::min(2.0f, std::max(0.5f, qf_ratio)) * RDOQ_RATE;
        pb.luma_factors = {cf.fx, 1.0f, cf.fb};
        pb.strategy = code;
        polish_transform(lent, &transforms.inverse, *costs, pb,
                         {std::span<int32_t>(&ac_levels[0][t.offset], n), std::span<int32_t>(&ac_levels[1][t.offset], n),
                          std::span<int32_t>(&ac_levels[2][t.offset], n)},
                         {&recon[0][by * 8 * pw + bx * 8], &recon[1][by * 8 * pw + bx * 8], &recon[2][by * 8 * pw + bx * 8]},
                         pw);
      }
     }
    }
    if (memo != nullptr) {
      // The walk as this encode made it; the rows above its first one were
      // already so.
      GroupState& m = *memo;
      const size_t blocks = gbw * gbh;
      if (walk_end == gbh) {
        m.row_levels[gbh] = static_cast<uint32_t>(next_offset - offset);
        m.row_transforms[gbh] = static_cast<uint32_t>(walk_transforms);
        m.row_clean[gbh] = 1;
      }
      m.walked_strategy.resize(blocks);
      m.walked_quant.resize(blocks);
      m.walked_nonzero.resize(3 * blocks);
      m.walked_copy.resize(blocks);
      for (auto& v : m.walked_keys) v.resize(blocks);
      for (uint64_t gyy = start_row; gyy < walk_end; ++gyy) {
        const size_t k = gyy * gbw;
        const uint64_t at = (gby0 + gyy) * xblocks + gbx0;
        std::copy_n(&strategy.data[at], gbw, &m.walked_strategy[k]);
        std::copy_n(&quant_field[at], gbw, &m.walked_quant[k]);
        std::copy_n(&m.nonzero[3 * k], 3 * gbw, &m.walked_nonzero[3 * k]);
        std::copy_n(&m.frame_copy[k], gbw, &m.walked_copy[k]);
        for (size_t c = 0; c < 3; ++c) std::copy_n(&m.keys[c][k], gbw, &m.walked_keys[c][k]);
      }
      m.walked_x_qm = params.x_qm_scale;
      m.walked_b_qm = b_qm_scale;
      m.frame_mark = writes;
    }
    return true;
  };
  // With `group_done`, the task that quantises the last band of a group
  // then calls it for that group, whose levels are all written.
  const auto quantise_frame = [&](const TokenCostTable* costs, const CoeffOrderSet& order_set, bool rebuild,
                                  const std::function<void(size_t, WorkerScratch&)>* group_done) {
   // Sized here and left as they are: every level is written by the
   // quantiser of its transform, in the task of its band, so the first
   // touch of a large frame's levels is spread over the workers too.
   for (auto& v : ac_levels) v.resize(group_level_start[num_groups]);
   if (rebuild && recon[0].empty()) {
     for (auto& p : recon) p.assign(pw * ph, 0.0f);
   }
   // One task per group, or without the trellis (whose count predictions
   // run through the whole group) per band of a group's block rows, so that
   // a frame of few or uneven groups still spreads over the workers; the
   // trellis goes row by row where whole groups would not spread (see
   // GroupRows). Each band's levels start where those of the group's
   // transforms before it (in the raster order of their first blocks) end.
   // A task whose DC cannot be coded marks itself.
   struct Band {
     size_t group;
     uint64_t row0, row1, offset, end;
   };
   std::vector<Band> bands;
   // The trellis goes row by row where whole groups would leave workers
   // without work: a frame of fewer groups than threads. (With more, the
   // rows of a loaded machine's workers hold each other up more than they
   // share the work out.)
   const bool by_rows = costs != nullptr && threads >= 2 && num_groups < threads;
   const uint64_t band_rows = costs == nullptr ? QUANT_BAND_ROWS : by_rows ? 1 : GROUP_BLOCKS;
   std::vector<GroupRows> group_rows(by_rows ? num_groups : 0);
   const bool rates_nonnegative = costs != nullptr && trellis && token_costs_nonnegative(*costs);
   for (size_t gi = 0; gi < group_rows.size(); ++gi) {
     const uint64_t gbw = std::min(GROUP_BLOCKS, xblocks - (gi % gx) * GROUP_BLOCKS);
     const uint64_t gbh = std::min(GROUP_BLOCKS, yblocks - (gi / gx) * GROUP_BLOCKS);
     for (auto& v : group_rows[gi].shares) v.assign(gbw * gbh, 0);
     group_rows[gi].rows = std::make_unique<GroupRows::Row[]>(gbh);
     group_rows[gi].rates_nonnegative = rates_nonnegative;
   }
   for (size_t gi = 0; gi < num_groups; ++gi) {
     const uint64_t gbx0 = (gi % gx) * GROUP_BLOCKS, gby0 = (gi / gx) * GROUP_BLOCKS;
     const uint64_t gbw = std::min(GROUP_BLOCKS, xblocks - gbx0), gbh = std::min(GROUP_BLOCKS, yblocks - gby0);
     uint64_t offset = group_level_start[gi];
     uint64_t last_row = UINT64_MAX;
     for (uint64_t row0 = 0; row0 < gbh; row0 += band_rows) {
       const uint64_t row1 = std::min(row0 + band_rows, gbh);
       Band band{gi, row0, row1, offset, offset};
       for (uint64_t by = gby0 + row0; by < gby0 + row1; ++by) {
         for (uint64_t bx = gbx0; bx < gbx0 + gbw; ++bx) {
           if (!strategy.is_first(bx, by)) continue;
           const uint8_t code = strategy.code_at(bx, by);
           offset += strategy_pixel_width(code) * strategy_pixel_height(code);
         }
       }
       band.end = offset;
       if (!group_rows.empty()) {
         // A row without a first block has nothing to do: the row below
         // follows the one above it.
         GroupRows::Row& row = group_rows[gi].rows[row0];
         row.above = last_row;
         row.offset = band.offset;
         if (band.end == band.offset) continue;
         last_row = row0;
       }
       bands.push_back(band);
     }
   }
   if (by_rows) {
     // The rows of all groups in turn, row by row: a row then mostly finds
     // the row above it done, and a frame of several groups keeps its
     // workers on different groups.
     std::stable_sort(bands.begin(), bands.end(), [](const Band& a, const Band& b) { return a.row0 < b.row0; });
   }
   std::vector<uint8_t> band_failed(bands.size(), 0);
   std::vector<std::atomic<uint32_t>> bands_left(num_groups);
   for (const Band& band : bands) bands_left[band.group].fetch_add(1, std::memory_order_relaxed);
   // A failed band leaves its group's levels unfinished: no group is handed
   // on once one has failed (the frame is not written).
   std::atomic<bool> any_failed{false};
   const auto band_done = [&](const Band& band, WorkerScratch& scratch) {
     if (group_done != nullptr && bands_left[band.group].fetch_sub(1, std::memory_order_acq_rel) == 1 &&
         !any_failed.load(std::memory_order_relaxed)) {
       (*group_done)(band.group, scratch);
     }
   };
   if (!by_rows) {
     parallel_for(workers, threads, scratch, bands.size(), threads, [&](size_t b, WorkerScratch& scratch) {
       const Band& band = bands[b];
       if (!quantise_group(costs, order_set, rebuild, band.group, scratch, band.row0, band.row1, band.offset)) {
         band_failed[b] = 1;
         any_failed.store(true, std::memory_order_relaxed);
       }
       band_done(band, scratch);
     });
   } else {
     // Each worker takes the first row (in the order above) that is neither
     // done nor taken and may go on, quantises it as far as it may go, and
     // looks again. The first row not done may always go on (the rows above
     // it are done), so a worker that finds nothing to take leaves the rest
     // to the one at that row, after a short while of looking again: no
     // worker ever waits on another.
     constexpr uint32_t IDLE_LOOKS = 1024;
     parallel_for(workers, threads, scratch, threads, threads, [&](size_t, WorkerScratch& scratch) {
       size_t first_open = 0;
       uint32_t idle = 0;
       while (!any_failed.load(std::memory_order_relaxed)) {
         while (first_open < bands.size() &&
                group_rows[bands[first_open].group].rows[bands[first_open].row0].reached.load(
                    std::memory_order_acquire) == ROW_DONE) {
           ++first_open;
         }
         if (first_open == bands.size()) return;
         bool moved = false;
         for (size_t b = first_open; b < bands.size(); ++b) {
           const Band& band = bands[b];
           GroupRows& rows = group_rows[band.group];
           GroupRows::Row& row = rows.rows[band.row0];
           const uint32_t reached = row.reached.load(std::memory_order_acquire);
           if (reached == ROW_DONE || row.taken.load(std::memory_order_relaxed)) continue;
           if (row.above != UINT64_MAX && rows.rows[row.above].reached.load(std::memory_order_acquire) <= reached) {
             continue;
           }
           if (row.taken.exchange(true, std::memory_order_acquire)) continue;
           if (row.reached.load(std::memory_order_acquire) == ROW_DONE) {
             row.taken.store(false, std::memory_order_release);
             continue;
           }
           const uint64_t from = row.column;
           const bool ok =
               quantise_group(costs, order_set, rebuild, band.group, scratch, band.row0, band.row1, band.offset,
                              nullptr, &rows);
           const bool done = row.reached.load(std::memory_order_relaxed) == ROW_DONE;
           moved = done || row.column != from;
           row.taken.store(false, std::memory_order_release);
           if (!ok) {
             band_failed[b] = 1;
             any_failed.store(true, std::memory_order_relaxed);
             return;
           }
           if (done) band_done(band, scratch);
           break;
         }
         if (moved) {
           idle = 0;
         } else {
           if (++idle > IDLE_LOOKS) return;
#if defined(__x86_64__) || defined(__i386__)
           __builtin_ia32_pause();
#endif
         }
       }
     });
   }
   if (std::find(band_failed.begin(), band_failed.end(), 1) != band_failed.end()) {
     failure = "a DC value of the image is outside the range the frame can code";
     return false;
   }
   return true;
  };
  // The frame quantised again after a change of the X DC correlation alone,
  // from the levels of the quantisation before it (which the frame still
  // holds): nothing but the X DC reads that correlation, so every AC level,
  // the Y and B DC, the tokens and the Y and B pixels come out as they were.
  // Per transform the X DC is quantised again and, with `rebuild`, the X
  // pixels made again from the levels, in the same steps as quantise_group.
  const auto requantise_x_dc = [&](bool rebuild, WorkerScratch& caller) {
   std::vector<uint8_t> group_failed(num_groups, 0);
   parallel_for(workers, threads, caller, num_groups, threads, [&](size_t gi, WorkerScratch& scratch) {
    GroupQuantBuffers& buffers = scratch.part<GroupQuantBuffers>();
    TransformBuffer<float>& pixels = buffers.pixels;
    std::array<TransformBuffer<float>, 3>& deq = buffers.deq;
    std::array<std::array<float, 256>, 3>& dc_dequant = buffers.dc_dequant;
    const uint64_t gbx0 = (gi % gx) * GROUP_BLOCKS, gby0 = (gi / gx) * GROUP_BLOCKS;
    const uint64_t gbw = std::min(GROUP_BLOCKS, xblocks - gbx0), gbh = std::min(GROUP_BLOCKS, yblocks - gby0);
    ++group_writes[gi];
    const std::array<float, 3> cfl_dc = cfl_dc_factors;
    for (uint64_t gyy = 0; gyy < gbh; ++gyy) {
     for (uint64_t gxx = 0; gxx < gbw; ++gxx) {
      const uint64_t bx = gbx0 + gxx, by = gby0 + gyy;
      if (!strategy.is_first(bx, by)) continue;
      const TransformLevels& t = transforms_at[by * xblocks + bx];
      const uint8_t code = t.code;
      TROVEX_CHECK(code == strategy.code_at(bx, by), "the levels are those of the frame's transforms");
      const uint64_t W = STRATEGY_PIXEL_WIDTH[code], H = STRATEGY_PIXEL_HEIGHT[code];
      const uint64_t cx = STRATEGY_COVERED_X[code];
      const uint64_t n = W * H;
      const DcToLlf& llf = dc_to_llf(transforms, code);
      for (uint64_t j = 0; j < llf.blocks; ++j) {
        const int32_t dcl = dc_levels[1][(by + j / cx) * xblocks + bx + j % cx];
        dc_dequant[1][j] = static_cast<float>(dcl) * dc_step[1] + cfl_dc[1] * 0.0f;
      }
      for (uint64_t j = 0; j < llf.blocks; ++j) {
        const uint64_t at = (by + j / cx) * xblocks + bx + j % cx;
        const float y_dc = dc_dequant[1][j];
        const float dc_target = dc_source[0][at] - cfl_dc[0] * y_dc;
        const double level = std::round(static_cast<double>(dc_target) / dc_step[0]);
        if (!std::isfinite(level)) {
          group_failed[gi] = 1;
          return;
        }
        const int32_t dcl = static_cast<int32_t>(std::clamp(level, -32768.0, 32767.0));
        dc_levels[0][at] = dcl;
        dc_dequant[0][j] = static_cast<float>(dcl) * dc_step[0] + cfl_dc[0] * y_dc;
      }
      if (!rebuild) continue;
      const float inv_qac = inv_global_scale / static_cast<float>(t.quant);
      const uint64_t li = (by / LF_GROUP_BLOCKS) * lgx + bx / LF_GROUP_BLOCKS;
      const CflFactors cf = cfl_factors_at_block(cfl_params, cfl_maps[li], bx % LF_GROUP_BLOCKS, by % LF_GROUP_BLOCKS);
      const std::array<float, 3> cfl_ac = {cf.fx, 0.0f, cf.fb};
      TROVEX_CHECK(llf.row_length > 0, "a transform's coefficient rows are not empty");
      for (int c : {1, 0}) {
        const std::span<const float> steps = dequant_steps(code, static_cast<uint32_t>(c));
        TROVEX_CHECK(steps.size() >= n, "a transform's coefficient rows are not empty");
        float* dq = deq[c].data();
        DequantLevelsArgs dequant{&ac_levels[c][t.offset], dq, steps.data(), c == 1 ? nullptr : deq[1].data(), n,
                                  llf.row_length, llf.llf_columns, llf.llf_rows, LEVEL_LIMIT,
                                  inv_qac * channel_ac_mult[c], cfl_ac[c], quant_biases[c][0], quant_biases[c][1]};
        kernels().dequant_levels(dequant);
        for (uint64_t i = 0; i < llf.blocks; ++i) {
          float sum = 0.0f;
          for (uint64_t j = 0; j < llf.blocks; ++j) sum += llf.matrix[i * llf.blocks + j] * dc_dequant[c][j];
          dq[(i / llf.llf_columns) * llf.row_length + i % llf.llf_columns] = sum;
        }
      }
      inverse_dct_for_strategy(&transforms.inverse, code, deq[0].data(), n, pixels.data(), n);
      for (uint64_t y = 0; y < H; ++y) std::copy_n(&pixels[y * W], W, &recon[0][(by * 8 + y) * pw + bx * 8]);
     }
    }
   });
   if (std::find(group_failed.begin(), group_failed.end(), 1) != group_failed.end()) {
     failure = "a DC value of the image is outside the range the frame can code";
     return false;
   }
   return true;
  };

  // The raw block context of every channel, per codestream value and
  // quantiser bit, as the token coder reads it for each transform.
  std::array<std::array<std::array<uint32_t, 3>, 2>, STRATEGY_ORDER_GROUP.size()> block_contexts{};
  for (size_t v = 0; v < block_contexts.size(); ++v) {
    for (size_t bit = 0; bit < 2; ++bit) {
      for (size_t c = 0; c < 3; ++c) {
        block_contexts[v][bit][c] = raw_block_context(static_cast<uint32_t>(c), static_cast<uint32_t>(v), bit != 0);
      }
    }
  }

  // AC tokens per pass and pass group, with raw contexts. A progressive
  // frame sends each level in pieces: pass p carries what is left of the
  // level after the earlier passes, shifted down by the pass's shift, and
  // the decoder adds the pieces back shifted up. Per transform and channel
  // (Y, X, B) the count of nonzero values, predicted from the neighbours'
  // shares, then the values in the frame's order up to the last nonzero one.
  // One group's streams (one per pass), with its worker's buffers.
  // With `block_starts`, each transform's frame block and its first token in
  // the first pass's stream.
  // With `first_block` (the group's blocks in raster order), the transforms
  // whose first block comes before it make no tokens; the counts of those
  // next to the ones that do still predict theirs as they would.
  // With `price` (one pass of whole levels, right after an encode of the
  // group through the block memo), the tokens are not kept but priced: their
  // costs are added one by one in token order to price->bits, a channel
  // whose memo key and count context are those of the memo's pricing
  // record taking its costs from the record, any other making its tokens
  // and going into the record.
  const auto tokenise_group = [&](const CoeffOrderSet& order_set, std::span<const uint32_t> pass_list, size_t gi,
                                  WorkerScratch& scratch, AcGroupStreams& streams,
                                  std::vector<std::pair<uint64_t, size_t>>* block_starts, uint64_t first_block = 0,
                                  MemoPrice* price = nullptr) {
    TransformBuffer<int32_t>& values = scratch.part<GroupQuantBuffers>().values;
    const uint64_t bx0 = (gi % gx) * GROUP_BLOCKS, by0 = (gi / gx) * GROUP_BLOCKS;
    const uint64_t bw = std::min(GROUP_BLOCKS, xblocks - bx0), bh = std::min(GROUP_BLOCKS, yblocks - by0);
    const bool whole_levels = pass_list.size() == 1 && pass_list[0] == 0;
    if (price != nullptr) {
      GroupState& m = *price->memo;
      TROVEX_CHECK(whole_levels && block_starts == nullptr && m.width_blocks == bw && m.block_count() == bw * bh,
                   "a priced group is one of whole levels through its memo");
      if (m.price_keys.size() != 3 * m.block_count()) {
        m.price_keys.assign(3 * m.block_count(), EMPTY_BLOCK_KEY);
        m.price_contexts.assign(3 * m.block_count(), 0);
        m.price_counts.assign(3 * m.block_count(), 0);
        m.price_spans.assign(3 * m.block_count(), BlockTokenSpan{});
        m.price_costs.clear();
        m.price_live = 0;
      }
    }
    for (uint64_t pass = 0; pass < pass_list.size(); ++pass) {
      // Per-block share of its transform's nonzero count, per channel.
      std::array<std::vector<uint32_t>, 3> nz;
      for (auto& v : nz) v.assign(bw * bh, 0);
      AcTokenStream& stream = streams[pass];
      stream.packed = false;
      std::vector<Token>& tokens = stream.wide_tokens;
      // Room for the most a group can make (per transform and channel its
      // count and at most one token per level) taken at once: the stream
      // never grows by copies, and only the pages it fills are touched.
      tokens.reserve(tokens.size() + 3 * (group_level_start[gi + 1] - group_level_start[gi] + bw * bh));
      for (uint64_t y = 0; y < bh; ++y) {
        for (uint64_t x = 0; x < bw; ++x) {
          if (!strategy.is_first(bx0 + x, by0 + y)) continue;
          const bool emit = y * bw + x >= first_block;
          if (block_starts != nullptr && pass == 0 && emit)
            block_starts->emplace_back((by0 + y) * xblocks + bx0 + x, tokens.size());
          const TransformLevels& t = transforms_at[(by0 + y) * xblocks + bx0 + x];
          TROVEX_CHECK(t.code < STRATEGY_COUNT, "invalid raw strategy");
          const uint64_t cx = STRATEGY_COVERED_X[t.code], cy = STRATEGY_COVERED_Y[t.code];
          // A transform that makes no tokens and ends above the row over
          // the first one that does predicts none of them.
          if (!emit && y + cy < first_block / bw) continue;
          const uint32_t covered = static_cast<uint32_t>(cx * cy);
          const uint32_t shift = static_cast<uint32_t>(__builtin_ctz(covered));
          const uint64_t n = STRATEGY_COEFFICIENT_COUNT[t.code];
          const uint8_t value = STRATEGY_CODESTREAM_VALUE[t.code];
          const uint32_t kind = strategy_order_group(value);
          const std::array<uint32_t, 3>& block_context = block_contexts[value][t.quant > qf_median];
          for (int c : {1, 0, 2}) {
            const std::span<const uint32_t> order =
                kind < ORDER_KIND_COUNT ? std::span<const uint32_t>(order_set.order(kind, static_cast<size_t>(c)))
                                        : natural_order_for_strategy(t.code);
            const int32_t* levels = &ac_levels[c][t.offset];
            uint32_t count = 0;
            const int32_t* pass_values = values.data();
            // A priced channel whose levels the pricing's record names
            // (by their key) has the record's count.
            const size_t record = 3 * (y * bw + x) + static_cast<size_t>(c);
            const uint32_t memo_key =
                price != nullptr ? price->memo->keys[static_cast<size_t>(c)][y * bw + x] : EMPTY_BLOCK_KEY;
            const bool recorded = memo_key != EMPTY_BLOCK_KEY && price->memo->price_keys[record] == memo_key;
            if (recorded) {
              count = price->memo->price_counts[record];
              pass_values = levels;
            } else if (whole_levels) {
              // One pass without a shift sends the levels as they are.
              for (uint64_t k = 0; k < n; ++k) count += levels[k] != 0;
              pass_values = levels;
            } else {
              for (uint64_t k = 0; k < n; ++k) {
                int32_t rest = levels[k], v = 0;
                for (uint64_t q = 0; q <= pass; ++q) {
                  v = rest >= 0 ? (rest >> pass_list[q]) : -((-rest) >> pass_list[q]);
                  rest -= v * (1 << pass_list[q]);
                }
                values[k] = v;
                count += v != 0;
              }
            }
            uint32_t pred;
            if (x == 0) {
              pred = y == 0 ? 32 : nz[c][(y - 1) * bw + x];
            } else if (y == 0) {
              pred = nz[c][y * bw + x - 1];
            } else {
              pred = (nz[c][(y - 1) * bw + x] + nz[c][y * bw + x - 1] + 1) / 2;
            }
            const uint32_t share = (count + covered - 1) >> shift;
            for (uint64_t yy = y; yy < y + cy; ++yy) {
              for (uint64_t xx = x; xx < x + cx; ++xx) nz[c][yy * bw + xx] = share;
            }
            if (!emit) continue;
            const uint32_t b = block_context[static_cast<size_t>(c)];
            const BlockTokenContext ctx{order, raw_coeff_context_base(b), raw_count_context(b, nonzero_count_bucket(pred)),
                                        covered};
            if (price != nullptr) {
              GroupState& m = *price->memo;
              const size_t k = record;
              const uint32_t key = memo_key;
              BlockTokenSpan& span = m.price_spans[k];
              if (recorded && m.price_contexts[k] == ctx.count_context) {
                // Summed in a local in the same order: the sum never waits
                // on a store to the pricing.
                TROVEX_CHECK(uint64_t{span.start} + span.count <= m.price_costs.size(), "a priced span lies inside the costs");
                float bits = price->bits;
                const float* recorded_costs = m.price_costs.data() + span.start;
                for (uint32_t i = 0; i < span.count; ++i) bits += recorded_costs[i];
                price->bits = bits;
                ++m.priced_kept;
                continue;
              }
              const size_t from = tokens.size();
              append_block_ac_tokens(std::span<const int32_t>(pass_values, n), ctx, count, tokens);
              if (m.price_keys[k] != EMPTY_BLOCK_KEY) m.price_live -= span.count;
              m.price_keys[k] = key;
              m.price_contexts[k] = ctx.count_context;
              m.price_counts[k] = count;
              span = BlockTokenSpan{static_cast<uint32_t>(m.price_costs.size()), static_cast<uint32_t>(tokens.size() - from)};
              float bits = price->bits;
              for (size_t i = from; i < tokens.size(); ++i) {
                const float cost = token_cost_lookup(*price->costs, tokens[i].context, tokens[i].value);
                bits += cost;
                m.price_costs.push_back(cost);
              }
              price->bits = bits;
              if (key != EMPTY_BLOCK_KEY) m.price_live += span.count;
              tokens.resize(from);
              continue;
            }
            // The corner's levels are 0: the count of every level is the
            // count of those the tokens carry.
            append_block_ac_tokens(std::span<const int32_t>(pass_values, n), ctx, count, tokens);
          }
        }
      }
    }
  };
  const auto tokenise = [&](const CoeffOrderSet& order_set, std::span<const uint32_t> pass_list,
                            WorkerScratch& caller) {
  std::vector<AcGroupStreams> ac_groups(num_groups, AcGroupStreams(pass_list.size()));
  // One task per group, each filling its own streams.
  parallel_for(workers, threads, caller, num_groups, threads, [&](size_t gi, WorkerScratch& scratch) {
    tokenise_group(order_set, pass_list, gi, scratch, ac_groups[gi], nullptr);
  });
  return ac_groups;
  };

  // Coefficient orders and the trellis from Medium on: a first quantisation
  // gives the nonzero statistics the orders are sorted by (where that pays;
  // the seven small order kinds, the larger transforms keep their natural
  // orders) and the tokens of a trial code whose costs the trellis prices
  // in the final quantisation. Below Medium the first quantisation is the
  // final one, with natural orders.
  loop_report = QuantFieldLoopReport{};
  const uint64_t num_passes = shifts.size();
  // The AC tokens of every group when the final quantisation made them.
  std::vector<AcGroupStreams> early_tokens;
  CoeffOrderSet orders = natural_coeff_order_set();
  std::vector<CoeffOrderSet> order_candidates;
  // Levels read no more go back to the system only on a large frame: a small
  // one's pages would be faulted in again by its next quantisation, or by
  // the next frame's.
  const bool give_back_levels = w * h >= RETURN_MEMORY_PIXELS;
  const auto release_frame_levels = [give_back_levels](int32_t* data, uint64_t count) {
    if (give_back_levels) release_level_pages(data, count);
  };
  // Makes a group's final tokens as soon as it is quantised (anew should it
  // be quantised again); its levels are read no more, and their pages go back
  // to the system.
  const std::function<void(size_t, WorkerScratch&)> tokenise_early = [&](size_t gi, WorkerScratch& s) {
    early_tokens[gi] = AcGroupStreams(num_passes);
    tokenise_group(orders, shifts, gi, s, early_tokens[gi], nullptr);
    for (auto& v : ac_levels) {
      release_frame_levels(v.data() + group_level_start[gi], group_level_start[gi + 1] - group_level_start[gi]);
    }
  };
  // The frame's LF X factor chosen on the final levels (the scales it is
  // priced with given); true when it is nonzero, which leaves the X DC to be
  // quantised again.
  const auto choose_x_dc_factor = [&](const LfFrameScales& scales, WorkerScratch& caller) {
    std::vector<LfGroup> groups = lf_groups_of_frame(dc_levels, dc_source, xblocks, yblocks);
    const LfPlaneCost wp_cost = [](std::span<const int32_t> plane, uint64_t pw_, uint64_t ph_) {
      return wp_dc_cost_pass(DcPlaneView<int32_t>{plane.data(), plane.size(), pw_, ph_, pw_});
    };
    const EntropyPool pool_of_frame{&workers, threads};
    lf_factors.ytox = choose_frame_lf_ytox(groups, cfl_params, lf_factors.ytob, scales, kernels(), wp_cost,
                                           &pool_of_frame, &caller);
    if (lf_factors.ytox == 0) return false;
    cfl_dc_factors[0] = lf_factor_correlation(cfl_params, 0, lf_factors.ytox);
    return true;
  };
  // Set when the X factor is left to the DC task: the scales it is priced with.
  std::optional<LfFrameScales> x_dc_factor_scales;
  if (speed_profile_flag(tier, SpeedFlag::ComputedCoeffOrders)) {
    // The nonzero counts of each group, taken by the task that quantised the
    // group's last band, then summed: every transform lies in one group, and
    // whole-number sums come out the same in any order.
    std::vector<CoeffOrderStats> group_stats(num_groups);
    const std::function<void(size_t, WorkerScratch&)> count_group = [&](size_t gi, WorkerScratch&) {
      CoeffOrderStats& counted = group_stats[gi];
      const uint64_t gbx0 = (gi % gx) * GROUP_BLOCKS, gby0 = (gi / gx) * GROUP_BLOCKS;
      const uint64_t gbw = std::min(GROUP_BLOCKS, xblocks - gbx0), gbh = std::min(GROUP_BLOCKS, yblocks - gby0);
      for (uint64_t by = gby0; by < gby0 + gbh; ++by) {
        for (uint64_t bx = gbx0; bx < gbx0 + gbw; ++bx) {
          if (!strategy.is_first(bx, by)) continue;
          const TransformLevels& t = transforms_at[by * xblocks + bx];
          const uint32_t kind = strategy_order_group(strategy_codestream_value(t.code));
          if (kind >= ORDER_KIND_COUNT) continue;
          const uint64_t n = strategy_coefficient_count(t.code);
          counted.count_transform(kind);
          for (size_t c = 0; c < 3; ++c) {
            counted.count_nonzeros(kind, c, std::span<const int32_t>(&ac_levels[c][t.offset], n));
          }
        }
      }
    };
    if (!quantise_frame(nullptr, orders, false, &count_group)) return *failure;
    CoeffOrderStats stats;
    for (const CoeffOrderStats& counted : group_stats) {
      for (size_t k = 0; k < ORDER_KIND_COUNT; ++k) stats.usage[k] += counted.usage[k];
      for (size_t slot = 0; slot < stats.counts.size(); ++slot) {
        const std::vector<uint32_t>& from = counted.counts[slot];
        std::vector<uint32_t>& to = stats.counts[slot];
        if (from.empty()) continue;
        if (to.empty()) {
          to = from;
        } else {
          for (size_t i = 0; i < to.size(); ++i) to[i] += from[i];
        }
      }
    }
    const double order_change = compute_coeff_orders(stats, orders);
    LfFrameScales lf_scales{{lf.value[0] / LF_DEQUANT_DEFAULT[0], lf.value[1] / LF_DEQUANT_DEFAULT[1],
                             lf.value[2] / LF_DEQUANT_DEFAULT[2]},
                            params.lf_scale};
    // The LF factors and steps read only the DC, and the trial code only the
    // AC levels, which the LF choice leaves as they are: with workers the
    // two are made side by side, the trial code's steps spread over them.
    const auto choose_lf_factors = [&] {
      // A frame whose DC goes into an LF frame of its own keeps both LF
      // factors at 0: the decoder takes every block's DC from that frame and
      // never reads them.
      if (!lf_image_frame) {
        const std::vector<LfGroup> groups = lf_groups_of_frame(dc_levels, dc_source, xblocks, yblocks);
        if (speed_profile_flag(tier, SpeedFlag::FullFrameCflFactor)) {
          const LfPlanesBits dc_coder_bits = [](std::span<const LfResidualPlane> planes) {
            DcTokenHistograms histograms;
            for (const LfResidualPlane& p : planes) {
              histogram_dc_group_tokens(histograms,
                                        DcPlaneView<int16_t>{p.values.data(), p.values.size(), p.w, p.h, p.w});
            }
            return token_histograms_cost_bits(histograms);
          };
          lf_factors.ytob = estimate_frame_cfl_factor(groups, cfl_params, lf_scales, kernels(), dc_coder_bits);
        } else {
          lf_factors.ytob = choose_frame_lf_ytob(groups, cfl_params, lf_scales, kernels());
        }
        // Finer Y and B LF steps where they pay; everything after codes and
        // signals them. An LF image sent as its own frame keeps its steps.
        lf_scales.scales = search_frame_lf_scales(groups, lf_factors.ytob, cfl_params, lf_scales, kernels());
        params.lf_mult_y = lf_scales.scales.y;
        params.lf_mult_b = lf_scales.scales.b;
        lf = lf_dequant_of(params);
        for (int c = 0; c < 3; ++c) dc_step[c] = lf.value[c] * (1.0f / 128.0f) * inv_qdc;
      }
      cfl_dc_factors[2] = lf_factor_correlation(cfl_params, 2, lf_factors.ytob);
    };
    // The slowest tier also prices the natural set refreshed from the
    // statistics and the plain natural one (one pass only).
    if (speed_profile_flag(tier, SpeedFlag::CoeffOrderCandidates) && num_passes == 1) {
      order_candidates = alternative_coeff_order_sets(stats, orders);
    }
    // The trial code learns from the first quantisation's tokens: scanned
    // again in the new orders where they save at least 0.35 of the coded
    // coefficients (at the slowest tier always), else as that quantisation
    // scanned them. Its tokens are read by nothing once it is priced.
    const bool rescan = order_change >= 0.35 || speed_profile_flag(tier, SpeedFlag::AcReencode);
    const EntropyPool trial_workers{&workers, threads};
    std::optional<TokenCostTable> trial_costs;
    const auto price_trial_code = [&](WorkerScratch& caller) {
      std::vector<AcGroupStreams> trial =
          tokenise(rescan ? orders : natural_coeff_order_set(), std::span<const uint32_t>(ONE_PASS), caller);
      std::vector<TokenStreamView> views;
      for (const AcGroupStreams& g : trial) views.push_back(g[0].view());
      const ClusteringOptions clustering{1, tier <= SpeedTier::Fastest ? uint64_t{16} : uint64_t{128},
                                         TwoSymbolCost::Shannon};
      const double factor = speed_profile_flag(tier, SpeedFlag::ExactClusterFactor) ? 1.0 : 0.995;
      const EntropyCode trial_code = build_clustered_entropy_code(views, AC_RAW_CONTEXT_LIMIT, caller, false, factor,
                                                                  clustering, &trial_workers);
      trial_costs = build_token_cost_table(trial_code);
    };
    if (threads >= 2) {
      // The colour counts the trellis reads (its transforms' codes are final
      // here) fill the workers the two leave idle, in bands of block rows:
      // each entry is what the trellis would count, so it finds them known.
      // So do the cleared planes of the reconstruction it makes, one task
      // each, which it then finds sized; not on a large frame, where they
      // would be held beside the trial code's buffers and raise the peak.
      constexpr uint64_t COLOUR_BAND_ROWS = 4;
      const size_t colour_bands =
          keep_colour_counts ? static_cast<size_t>((yblocks + COLOUR_BAND_ROWS - 1) / COLOUR_BAND_ROWS) : 0;
      const size_t recon_planes =
          reconstruction != nullptr && recon[0].empty() && w * h < RETURN_MEMORY_PIXELS ? recon.size() : 0;
      parallel_for(workers, threads, scratch, 2 + recon_planes + colour_bands, threads,
                   [&](size_t task, WorkerScratch& task_scratch) {
        if (task == 0) {
          choose_lf_factors();
        } else if (task == 1) {
          price_trial_code(task_scratch);
        } else if (task < 2 + recon_planes) {
          recon[task - 2].assign(pw * ph, 0.0f);
        } else {
          std::vector<uint64_t>& keys = task_scratch.part<GroupQuantBuffers>().colour_keys;
          const uint64_t by0 = (task - 2 - recon_planes) * COLOUR_BAND_ROWS;
          for (uint64_t by = by0; by < std::min(by0 + COLOUR_BAND_ROWS, yblocks); ++by) {
            for (uint64_t bx = 0; bx < xblocks; ++bx) {
              if (!strategy.is_first(bx, by)) continue;
              const uint8_t code = strategy.code_at(bx, by);
              const bool few = transform_has_few_colours(xyb, bx * 8, by * 8, STRATEGY_PIXEL_WIDTH[code],
                                                         STRATEGY_PIXEL_HEIGHT[code], keys);
              colour_counts[by * xblocks + bx] = static_cast<uint8_t>(2 * (code + 1) + (few ? 1 : 0));
            }
          }
        }
      });
    } else {
      choose_lf_factors();
      price_trial_code(scratch);
    }
    const TokenCostTable costs = std::move(*trial_costs);
    // Without the quantiser loop and the order candidates the final levels
    // are read only by their tokens, made group by group as they come; the
    // first quantisation's levels are read no more either.
    const bool tokens_early = !quant_field_loop && order_candidates.empty();
    if (tokens_early) {
      early_tokens.assign(num_groups, AcGroupStreams(num_passes));
      for (auto& v : ac_levels) release_frame_levels(v.data(), v.size());
    }
    const std::function<void(size_t, WorkerScratch&)>* final_done = tokens_early ? &tokenise_early : nullptr;
    if (!quantise_frame(&costs, orders, reconstruction != nullptr, final_done)) return *failure;
    if (speed_profile_flag(tier, SpeedFlag::CflMaps) && !lf_image_frame) {
      // The X factor on the final levels; a nonzero one requantises the X
      // DC (the AC levels come out as before). Where the levels stay in the
      // frame and nothing but the X DC is quantised again, the choice is the
      // DC task's first step, beside the AC coding (neither reads the
      // other); otherwise it is made here.
      if (!quant_field_loop && !give_back_levels && fixed.quantisation.x_dc_alone) {
        x_dc_factor_scales = lf_scales;
      } else if (choose_x_dc_factor(lf_scales, scratch)) {
        // The levels stay in the frame unless its early tokens gave them back.
        const bool levels_held = !tokens_early || !give_back_levels;
        if (levels_held && fixed.quantisation.x_dc_alone ? !requantise_x_dc(reconstruction != nullptr, scratch)
                        : !quantise_frame(&costs, orders, reconstruction != nullptr, final_done)) {
          return *failure;
        }
      }
    }
    // The slowest tier refines the quantiser bytes region by region against
    // the perceptual judge; the frame goes on with the accepted encode, on
    // which the filter setting is searched after the loop.
    if (quant_field_loop) {
      LoopFrameAccess access;
      access.width = w;
      access.height = h;
      access.xblocks = xblocks;
      access.yblocks = yblocks;
      access.group_columns = gx;
      access.group_count = num_groups;
      access.quant_field = &quant_field;
      access.source = &coded_image();
      access.encode_group = [&](uint64_t g, WorkerScratch& s) {
        TROVEX_CHECK(quantise_group(&costs, orders, true, g, s, 0, GROUP_BLOCKS, group_level_start[g]),
                     "a group's DC stays codable in the loop");
      };
      if (fixed.quantisation.block_memo) {
        access.encode_group_memo = [&](uint64_t g, WorkerScratch& s, GroupState& memo) {
          TROVEX_CHECK(quantise_group(&costs, orders, true, g, s, 0, GROUP_BLOCKS, group_level_start[g], &memo),
                       "a group's DC stays codable in the loop");
        };
      }
      access.group_bits = [&](uint64_t g, WorkerScratch& s, float* block_bits) {
        AcGroupStreams streams(1);
        std::vector<std::pair<uint64_t, size_t>> starts;
        tokenise_group(orders, std::span<const uint32_t>(ONE_PASS), g, s, streams, &starts);
        const std::vector<Token>& tokens = streams[0].wide_tokens;
        float bits = 0.0f;
        for (size_t i = 0; i < starts.size(); ++i) {
          const size_t end = i + 1 < starts.size() ? starts[i + 1].second : tokens.size();
          float block = 0.0f;
          for (size_t k = starts[i].second; k < end; ++k) {
            const float cost = token_cost_lookup(costs, tokens[k].context, tokens[k].value);
            bits += cost;
            block += cost;
          }
          if (block_bits != nullptr) block_bits[starts[i].first] = block;
        }
        return bits;
      };
      access.group_tokens = [&](uint64_t g, WorkerScratch& s) {
        AcGroupStreams streams(1);
        tokenise_group(orders, std::span<const uint32_t>(ONE_PASS), g, s, streams, nullptr);
        return streams;
      };
      access.group_token_spans = [&](uint64_t g, WorkerScratch& s) {
        AcGroupStreams streams(1);
        std::vector<std::pair<uint64_t, size_t>> starts;
        tokenise_group(orders, std::span<const uint32_t>(ONE_PASS), g, s, streams, &starts);
        std::vector<BlockSpan> spans;
        spans.reserve(starts.size());
        for (const auto& [block, first] : starts) {
          spans.push_back({static_cast<uint16_t>(block % xblocks % 256), static_cast<uint16_t>(block / xblocks % 256),
                           static_cast<uint32_t>(first)});
        }
        return std::pair{std::move(streams), std::move(spans)};
      };
      access.group_token_price = [&](uint64_t g, WorkerScratch& s, uint64_t first_block, float start,
                                     GroupState* memo) {
        AcGroupStreams& streams = s.part<LoopPriceTokens>().streams;
        streams.resize(1);
        streams[0].wide_tokens.clear();
        if (memo != nullptr) {
          MemoPrice price{memo, &costs, start};
          tokenise_group(orders, std::span<const uint32_t>(ONE_PASS), g, s, streams, nullptr, first_block, &price);
          compact_price_record(*memo);
          return price.bits;
        }
        tokenise_group(orders, std::span<const uint32_t>(ONE_PASS), g, s, streams, nullptr, first_block);
        float bits = start;
        for (const Token& t : streams[0].wide_tokens) bits += token_cost_lookup(costs, t.context, t.value);
        return bits;
      };
      access.costs = &costs;
      access.read_group = [&](uint64_t g, Image3& out) {
        const PixelRect r = loop_group_rect(access, g);
        for (size_t c = 0; c < 3; ++c) {
          for (uint64_t y = r.y0; y < r.y1; ++y) {
            std::copy(&recon[c][y * pw + r.x0], &recon[c][y * pw + r.x1], out.plane(c).row_f32(y) + r.x0);
          }
        }
      };
      access.read_group_pixels = [&](uint64_t g, Image3& out) {
        const PixelRect r = loop_group_rect(access, g);
        for (size_t c = 0; c < 3; ++c) {
          for (uint64_t y = r.y0; y < r.y1; ++y) {
            std::copy(&recon[c][y * pw + r.x0], &recon[c][y * pw + r.x1], out.plane(c).row_f32(y - r.y0));
          }
        }
      };
      access.strategy = &strategy;
      access.tile_pass = speed_profile_flag(tier, SpeedFlag::TileTransformPass);
      access.pair_pass = speed_profile_flag(tier, SpeedFlag::PairBlockPass);
      access.alternatives = &layout_alternatives;
      access.distance = distance;
      access.cv_judge_primary = plan != nullptr && plan->cv_judge_primary;
      access.x_qm_scale = params.x_qm_scale;
      access.b_qm_scale = b_qm_scale;
      access.secondary_cv_judge = speed_profile_flag(tier, SpeedFlag::SecondaryCvJudge);
      if (access.secondary_cv_judge) {
        access.polish_group = [&](uint64_t g, WorkerScratch& s, PerceptualArbiter& arbiter) {
          LentPolish& lent = s.part<LentPolish>();
          lent.arbiter = &arbiter;
          GroupQuantBuffers& buffers = s.part<GroupQuantBuffers>();
          buffers.polish = &lent;
          const bool ok = quantise_group(&costs, orders, true, g, s, 0, GROUP_BLOCKS, group_level_start[g]);
          buffers.polish = nullptr;
          lent.arbiter = nullptr;
          TROVEX_CHECK(ok, "a group's DC stays codable in the loop");
        };
      }
      access.set_qm_scales = [&](uint32_t x_qm, uint32_t b_qm) {
        params.x_qm_scale = x_qm;
        b_qm_scale = b_qm;
        channel_factor = {std::pow(1.25f, static_cast<float>(x_qm) - 2.0f), 1.0f,
                          std::pow(1.25f, static_cast<float>(b_qm) - 2.0f)};
        channel_ac_mult = {std::pow(1.0f / 1.25f, static_cast<float>(x_qm) - 2.0f), 1.0f,
                           std::pow(1.0f / 1.25f, static_cast<float>(b_qm) - 2.0f)};
      };
      if (fixed.quantisation.loop_outputs) {
        // The loop's result comes as the groups the frame writes: each
        // group's tokens in the frame's passes, then in each order set
        // priced beside the frame's own, and its quantised DC.
        access.output_tokens = [&](uint64_t g, WorkerScratch& s) {
          AcGroupStreams streams(num_passes);
          tokenise_group(orders, shifts, g, s, streams, nullptr);
          for (const CoeffOrderSet& candidate : order_candidates) {
            AcGroupStreams more(num_passes);
            tokenise_group(candidate, shifts, g, s, more, nullptr);
            for (AcTokenStream& stream : more) streams.push_back(std::move(stream));
          }
          return streams;
        };
        access.output_dc = [&](uint64_t g) {
          const uint64_t bx0 = (g % gx) * GROUP_BLOCKS, by0 = (g / gx) * GROUP_BLOCKS;
          GroupDc dc;
          dc.width = std::min(GROUP_BLOCKS, xblocks - bx0);
          dc.height = std::min(GROUP_BLOCKS, yblocks - by0);
          for (size_t c = 0; c < 3; ++c) {
            dc.planes[c].resize(dc.width * dc.height);
            for (uint64_t y = 0; y < dc.height; ++y) {
              for (uint64_t x = 0; x < dc.width; ++x) {
                // The group encoder keeps every DC level in 16 bits.
                dc.planes[c][y * dc.width + x] = static_cast<int16_t>(dc_levels[c][(by0 + y) * xblocks + bx0 + x]);
              }
            }
          }
          return dc;
        };
        access.output_priced_first = num_passes == 1 && shifts[0] == 0;
      }
      loop_report = run_quant_field_loop(access, workers, threads, scratch);
      if (loop_report.result && !search) {
        // The loop's encode is the frame's; without a filter search after
        // it, a reconstruction only for a caller that asked for one.
        if (reconstruction == &own_reconstruction) {
          reconstruction = nullptr;
          for (auto& p : recon) std::vector<float>().swap(p);
        }
      }
      // A step may end inside a transform; the transform was coded with its
      // first block's byte, which all its blocks now carry.
      for (uint64_t by = 0; by < yblocks; ++by) {
        for (uint64_t bx = 0; bx < xblocks; ++bx) {
          if (!strategy.is_first(bx, by)) continue;
          const uint8_t code = strategy.code_at(bx, by);
          const uint8_t q = quant_field[by * xblocks + bx];
          for (uint64_t y = by; y < std::min(by + strategy_covered_y(code), yblocks); ++y) {
            for (uint64_t x = bx; x < std::min(bx + strategy_covered_x(code), xblocks); ++x) quant_field[y * xblocks + x] = q;
          }
        }
      }
    }
  } else {
    // The first quantisation is the final one, with the frame's orders and
    // levels: each group's AC tokens are made as soon as its last band is
    // quantised, beside the bands still at work.
    early_tokens.assign(num_groups, AcGroupStreams(num_passes));
    if (!quantise_frame(nullptr, orders, reconstruction != nullptr, &tokenise_early)) return *failure;
  }
  // The levels are final: the tokens of each order set to be priced are made
  // now, and the levels' pages go back to the system before the DC decisions
  // and the filter search.
  std::vector<std::vector<AcGroupStreams>> candidate_tokens;
  if (!loop_report.outputs.empty()) {
    // The loop's groups as it committed them: their streams in the frame's
    // orders and in each other order set, and their DC levels.
    std::vector<LoopGroupOutput> outputs = std::move(loop_report.outputs);
    loop_report.outputs = {};
    TROVEX_CHECK(outputs.size() == num_groups, "the loop's result holds every group");
    early_tokens.assign(num_groups, AcGroupStreams());
    candidate_tokens.assign(order_candidates.size(), std::vector<AcGroupStreams>(num_groups));
    for (uint64_t g = 0; g < num_groups; ++g) {
      LoopGroupOutput& o = outputs[g];
      TROVEX_CHECK(o.tokens.size() == num_passes * (1 + order_candidates.size()),
                   "a group's streams in the loop's result");
      for (size_t k = 0; k <= order_candidates.size(); ++k) {
        AcGroupStreams& to = k == 0 ? early_tokens[g] : candidate_tokens[k - 1][g];
        for (uint64_t pass = 0; pass < num_passes; ++pass) to.push_back(std::move(o.tokens[k * num_passes + pass]));
      }
      const uint64_t bx0 = (g % gx) * GROUP_BLOCKS, by0 = (g / gx) * GROUP_BLOCKS;
      const GroupDc& dc = o.group_dc;
      TROVEX_CHECK(dc.width == std::min(GROUP_BLOCKS, xblocks - bx0) &&
                       dc.height == std::min(GROUP_BLOCKS, yblocks - by0),
                   "a group's DC in the loop's result");
      for (size_t c = 0; c < 3; ++c) {
        TROVEX_CHECK(dc.planes[c].size() == dc.width * dc.height, "a group's DC in the loop's result");
        for (uint64_t y = 0; y < dc.height; ++y) {
          for (uint64_t x = 0; x < dc.width; ++x) {
            dc_levels[c][(by0 + y) * xblocks + bx0 + x] = dc.planes[c][y * dc.width + x];
          }
        }
      }
      o = LoopGroupOutput{};
    }
    for (auto& v : ac_levels) release_frame_levels(v.data(), v.size());
  } else if (early_tokens.empty()) {
    early_tokens = tokenise(orders, shifts, scratch);
    for (const CoeffOrderSet& candidate : order_candidates) {
      candidate_tokens.push_back(tokenise(candidate, shifts, scratch));
    }
    for (auto& v : ac_levels) release_frame_levels(v.data(), v.size());
  }
  // The tier's block-context map and one entropy code per pass; the tokens
  // leave renumbered to their final contexts.
  const EntropyPool entropy_workers{&workers, threads};
  std::vector<AcGroupStreams> ac_groups;
  AcTokenCoding ac_coding;
  // The frame's sections: the LF global, one per LF group, the HF global,
  // then one per pass and group.
  std::vector<BitWriter> sections(2 + num_lf_groups + num_passes * num_groups);
  std::optional<ExtraChannelOutput> alpha_out;
  // The block-context map as the LF global section writes it.
  const auto write_context_map = [&](const BlockContextMap& map, WorkerScratch& scratch, BitWriter& w) {
    if (map == pair_block_context_map()) {
      w.write_bits(1, 1);  // the default block-context map is the pair map
    } else {
      write_block_context_map(map, scratch, w);
    }
  };
  // The HF global section: the dequantisation matrices, the histogram set,
  // and per pass the coefficient orders and the AC entropy code.
  const auto write_hf_global_of = [&](const CoeffOrderSet& set, const AcTokenCoding& coding, WorkerScratch& scratch,
                                      BitWriter& hf_global) {
    if (matrices != nullptr) {
      std::vector<uint8_t> codes(strategy.data.size());
      for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(strategy.data[i] >> 1);
      write_dequant_matrix_encodings(*matrices, collect_used_strategy_kinds(codes), hf_global);
    } else {
      hf_global.write_bits(1, 1);  // all dequantisation matrices default
    }
    const uint32_t histo_bits = ceil_log2(num_groups);
    if (histo_bits > 0) hf_global.write_bits(histo_bits, 0);  // one histogram set
    for (uint64_t pass = 0; pass < num_passes; ++pass) {
      write_coeff_orders(set, scratch, hf_global);
      hf_global.write_bits(1, 0);  // no LZ77
      write_entropy_code_header(coding.codes[pass].view(), scratch, hf_global);
    }
  };
  // One pass of one group's AC tokens.
  const auto write_group_tokens = [&](std::span<const AcGroupStreams> groups, const AcTokenCoding& coding,
                                      uint64_t pass, uint64_t gi, BitWriter& s) {
    write_ac_group_tokens(groups[gi][pass].wide_tokens, coding.codes[pass].view(), s);
  };
  // Set once the AC sections are written: by the order choice (the sections
  // it priced) or by the AC task.
  bool ac_sections_written = false;
  const auto write_hf_global = [&](WorkerScratch& scratch) {
    write_hf_global_of(orders, ac_coding, scratch, sections[1 + num_lf_groups]);
  };
  // One task per pass and group, each writing its own section.
  const auto write_ac_section = [&](size_t task, WorkerScratch&) {
    const uint64_t pass = task / num_groups, gi = task % num_groups;
    BitWriter& s = sections[2 + num_lf_groups + pass * num_groups + gi];
    if (!ac_sections_written) write_group_tokens(ac_groups, ac_coding, pass, gi, s);
    // The full-resolution extra channel belongs to the last pass.
    if (alpha_out && pass + 1 == num_passes) bit_writer_append(s, alpha_out->groups[gi]);
  };
  // The bits an order set's coding takes in the frame: its block-context
  // map, its HF global section and its pass-group sections, each of those
  // sections in whole bytes once the frame has two groups or more (a frame
  // of one group is stored as one section).
  const auto section_bits = [&](uint64_t map_bits, const BitWriter& hf_global, std::span<const BitWriter> passes) {
    const auto stored = [&](uint64_t bits) { return num_groups < 2 ? bits : (bits + 7) / 8 * 8; };
    uint64_t bits = map_bits + stored(hf_global.total);
    for (const BitWriter& s : passes) bits += stored(s.total);
    return bits;
  };
  // The AC codes are refined at the DC code's mode (none on the fastest
  // tiers); with order candidates each set's codes at mode 2, and on
  // the most thorough mode the sets within a thousandth of the smallest get
  // the closing configuration passes before the choice.
  const uint8_t ac_effort = dc_final_refine_mode(tier, distance);
  // The size of each priced order set (the computed set first) and the
  // index of the one kept, for the report.
  std::vector<uint64_t> order_set_bits;
  size_t order_set_kept = 0;
  const auto choose_ac_coding = [&](WorkerScratch& scratch) {
    ac_groups = std::move(early_tokens);
    const uint8_t effort = order_candidates.empty() || ac_effort == AC_NO_PREFIX_TRIAL ? ac_effort : 2;
    ac_coding = encode_ac_tokens(ac_groups, num_passes, qf_median, tier, scratch, &entropy_workers, effort);
    if (order_candidates.empty()) return;
    // Each candidate order set codes the same levels; each set's sections
    // are written, and the set whose map and sections take the fewest bits
    // wins (on equal bits a later set only when it signals no order). The
    // winner's sections are the frame's.
    struct OrderRecord {
      std::vector<AcGroupStreams> groups;
      AcTokenCoding coding;
      CoeffOrderSet* set;
      BitWriter hf_global;
      std::vector<BitWriter> passes;  // pass-major, then group
      uint64_t bits = 0;
    };
    const auto estimate_frame_bits = [&](OrderRecord& r) {
      BitWriter map;
      write_context_map(r.coding.map, scratch, map);
      r.hf_global = BitWriter{};
      write_hf_global_of(*r.set, r.coding, scratch, r.hf_global);
      r.passes.assign(num_passes * num_groups, BitWriter{});
      parallel_for(workers, threads, scratch, num_passes * num_groups, threads, [&](size_t task, WorkerScratch&) {
        write_group_tokens(r.groups, r.coding, task / num_groups, task % num_groups, r.passes[task]);
      });
      r.bits = section_bits(map.total, r.hf_global, r.passes);
    };
    std::vector<OrderRecord> records;
    records.push_back(OrderRecord{std::move(ac_groups), std::move(ac_coding), &orders, {}, {}, 0});
    estimate_frame_bits(records.back());
    for (size_t k = 0; k < order_candidates.size(); ++k) {
      CoeffOrderSet& candidate = order_candidates[k];
      std::vector<AcGroupStreams> groups = std::move(candidate_tokens[k]);
      AcTokenCoding coding =
          encode_ac_tokens(groups, num_passes, qf_median, tier, scratch, &entropy_workers, effort);
      records.push_back(OrderRecord{std::move(groups), std::move(coding), &candidate, {}, {}, 0});
      estimate_frame_bits(records.back());
    }
    if (ac_effort == 3) {
      uint64_t smallest = records[0].bits;
      for (const OrderRecord& r : records) smallest = std::min(smallest, r.bits);
      for (OrderRecord& r : records) {
        if (r.bits > smallest + smallest / 1000) continue;
        if (refine_ac_code_configs(r.groups, r.coding.codes, &entropy_workers, scratch)) estimate_frame_bits(r);
      }
    }
    size_t best = 0;
    for (size_t i = 1; i < records.size(); ++i) {
      if (records[i].bits < records[best].bits ||
          (records[i].bits == records[best].bits && records[i].set->used_kinds == 0)) {
        best = i;
      }
    }
    for (const OrderRecord& r : records) order_set_bits.push_back(r.bits);
    order_set_kept = best;
    if (best != 0) orders = std::move(*records[best].set);
    ac_groups = std::move(records[best].groups);
    ac_coding = std::move(records[best].coding);
    sections[1 + num_lf_groups] = std::move(records[best].hf_global);
    for (size_t task = 0; task < records[best].passes.size(); ++task) {
      sections[2 + num_lf_groups + task] = std::move(records[best].passes[task]);
    }
    ac_sections_written = true;
  };
  // The AC sections need nothing of the DC: without alpha they are written
  // while the DC is still being refined. Once they are, nothing reads the
  // tokens again: they go before the filter search's buffers come (or while
  // it runs).
  const auto code_ac = [&](WorkerScratch& scratch) {
    choose_ac_coding(scratch);
    if (!ac_sections_written) {
      write_hf_global(scratch);
      if (alpha != nullptr) return;
      parallel_for(workers, threads, scratch, num_passes * num_groups, threads, write_ac_section);
      ac_sections_written = true;
    }
    std::vector<AcGroupStreams>().swap(ac_groups);
    // On a large frame their memory goes back to the system at once: the
    // trim before the filter search may have come before this.
    return_free_memory(w * h);
  };
  // The DC, then the reconstruction and the filter search; none of them
  // reads the AC tokens, and the AC coding reads none of their results.
  BitWriter lf_frame_bits;
  bool use_lf_frame = false;
  const auto refine_dc_and_filters = [&](WorkerScratch& scratch) {
    // The DC: the LF image as a separate LF frame when the caller asks for one
    // and the LF image is large enough to squeeze (a decoder then takes every
    // block's DC from that frame), else the DC refinements, which may choose
    // finer X and B LF steps. The reconstruction follows the changed DC.
    std::array<std::vector<float>, 3> dc_delta;
    if (lf_image_frame) {
      Image3 lf_image = image3_new(xblocks, yblocks);
      for (size_t c = 0; c < 3; ++c) std::copy_n(dc_source[c].data(), nblocks, lf_image.plane(c).f32());
      const Image3 decoded = encode_lf_frame(lf_image, dc_step, tier, scratch, lf_frame_bits);
      if (lf_frame_bits.total > 0 && reconstruction != nullptr) {
        // The reconstruction holds each block's dequantised DC (X and B with
        // their share of the dequantised Y); the decoder reads the LF frame's.
        for (size_t c = 0; c < 3; ++c) {
          dc_delta[c].resize(nblocks);
          const float* d = decoded.plane(c).f32();
          for (uint64_t i = 0; i < nblocks; ++i) {
            const float cfl = c == 1 ? 0.0f : cfl_dc_factors[c] * static_cast<float>(dc_levels[1][i]) * dc_step[1];
            dc_delta[c][i] = d[i] - (static_cast<float>(dc_levels[c][i]) * dc_step[c] + cfl);
          }
        }
      }
    }
    use_lf_frame = lf_frame_bits.total > 0;
    // A frame that takes its DC from an LF frame is not smoothed by decoders.
    if (use_lf_frame) filters.dc_smoothing = false;
    FrameDcSmoothing dc_smoothing;
    if (!use_lf_frame) {
      FrameParams dc_params = params;
      dc_params.lf_mult_x = lf.value[0] / LF_DEQUANT_DEFAULT[0];
      dc_params.lf_mult_y = lf.value[1] / LF_DEQUANT_DEFAULT[1];
      dc_params.lf_mult_b = lf.value[2] / LF_DEQUANT_DEFAULT[2];
      const std::array<float, 3> old_step = dc_step;
      std::array<std::vector<int32_t>, 3> old_levels;
      if (reconstruction != nullptr) old_levels = dc_levels;
      const EntropyPool dc_workers{&workers, threads};
      refine_frame_dc_levels(tier, dc_source, coded_image(), xblocks, yblocks, dc_params, 0,
                             DcCflParams{cfl_dc_factors[0], cfl_dc_factors[2], CflParams{}.color_factor}, dc_levels,
                             &dc_workers, &scratch, fixed.dc_refinements);
      lf = lf_dequant_of(dc_params);
      for (int c = 0; c < 3; ++c) dc_step[c] = lf.value[c] * (1.0f / 128.0f) * inv_qdc;
      // The decoder's adaptive DC smoothing stays on where it brings the luma
      // DC closer to the source block means in total (measured with the LF
      // steps as signalled); the reconstruction then carries its effect.
      dc_params.lf_mult_x = lf.value[0] / LF_DEQUANT_DEFAULT[0];
      dc_params.lf_mult_y = lf.value[1] / LF_DEQUANT_DEFAULT[1];
      dc_params.lf_mult_b = lf.value[2] / LF_DEQUANT_DEFAULT[2];
      dc_smoothing = decide_frame_dc_smoothing(
          &workers, threads, scratch, coded_image(), xblocks, yblocks, dc_params, 0,
          DcCflParams{cfl_dc_factors[0], cfl_dc_factors[2], CflParams{}.color_factor}, dc_levels,
          reconstruction != nullptr);
      if (!fixed.loop_filters.has_value()) filters.dc_smoothing = !dc_smoothing.skip;
      if (reconstruction != nullptr) {
        for (size_t c : {size_t{0}, size_t{2}}) {
          dc_delta[c].resize(nblocks);
          for (uint64_t i = 0; i < nblocks; ++i) {
            dc_delta[c][i] = static_cast<float>(dc_levels[c][i]) * dc_step[c] -
                             static_cast<float>(old_levels[c][i]) * old_step[c];
          }
        }
      }
    }
    // Nothing reads the coded planes after the DC decisions and the filter
    // search: the frame's own copies of them are released (the caller's stay).
    std::array<bool, 3> coded_told{};
    const auto coded_plane_done = [&](size_t c) {
      if (plan != nullptr && plan->coded_plane_done != nullptr && !coded_told[c]) (*plan->coded_plane_done)(c);
      coded_told[c] = true;
    };
    const auto release_coded_planes = [&] {
      xyb_image.reset();
      for (XybPlanes* own : {&sharpened, &patch_left, &denoised}) {
        for (auto& p : own->planes) std::vector<float>().swap(p);
      }
      spline_residual.reset();
      for (size_t c = 0; c < 3; ++c) coded_plane_done(c);
    };
    if (!search) release_coded_planes();
    if (reconstruction != nullptr) {
      add_dc_changes(transforms, strategy, dc_delta, pw, recon);
    }
    if (reconstruction != nullptr) {
      // The padded planes become the reconstruction's: their rows close up in
      // place (each moves to a place before its own).
      reconstruction->width = w;
      reconstruction->height = h;
      for (int c = 0; c < 3; ++c) {
        std::vector<float>& plane = recon[c];
        if (pw != w) {
          for (uint64_t y = 1; y < h; ++y) std::copy_n(&plane[y * pw], w, &plane[y * w]);
        }
        plane.resize(w * h);
        reconstruction->planes[c] = std::move(plane);
      }
      if (filters.gaborish || filters.iterations > 0 || filters.dc_smoothing || search) {
        // The decoder's smoothing, the filter setting searched on the smoothed
        // reconstruction against the frame's source, then the decoder's
        // edge-preserving filter with every block's quantiser step.
        // The filters work on the reconstruction's own planes (the last one
        // into planes of its own, copied back).
        Image3 image = borrowed_image_of(*reconstruction);
        const FilterGroupMaps group_maps = filter_group_maps(strategy, quant_field);
        if (filters.dc_smoothing) {
          if (dc_smoothing.decoded.xsize() == 0) {
            // A test's filters leave the smoothing on against the decision.
            dc_smoothing.gathered = frame_dc_image(dc_levels, dc_step, cfl_dc_factors, xblocks, yblocks);
            dc_smoothing.decoded = smooth_dc_image(dc_smoothing.gathered, dc_step);
          }
          apply_dc_smoothing_correction(transforms, workers, threads, scratch, image, dc_smoothing.decoded,
                                        dc_smoothing.gathered, group_maps.groups);
        }
        if (filters.gaborish) gaborish_smooth_in_place(image);
        const EpfBlockMap map = build_epf_block_map(group_maps.groups, xblocks, yblocks, params.global_scale);
        if (search) {
          // The search reads the coded planes' second plane alone: the frame's
          // own first and third go before it (the image borrowing them is
          // reset with the rest right after).
          const Image3& coded = coded_image();
          for (XybPlanes* own : {&sharpened, &patch_left, &denoised}) {
            for (size_t c : {size_t{0}, size_t{2}}) std::vector<float>().swap(own->planes[c]);
          }
          if (spline_residual.has_value()) {
            for (size_t c : {size_t{0}, size_t{2}}) std::vector<float>().swap(spline_residual->planes[c]);
          }
          coded_plane_done(0);
          coded_plane_done(2);
          // The search's buffers are large: the heaps' free memory goes back
          // to the system first.
          return_free_memory(w * h);
          search_filter_setting(filters, coded, image, map, distance, workers, threads, scratch);
          release_coded_planes();
        }
        apply_epf(filters, map, image, workers, threads, scratch);
        for (size_t c = 0; c < 3; ++c) {
          if (image.plane(c).f32() != reconstruction->planes[c].data()) {
            std::copy_n(image.plane(c).f32(), w * h, reconstruction->planes[c].begin());
          }
        }
      }
      if (patches != nullptr) blend_patches(*patches, *reconstruction);
      if (splines != nullptr) *reconstruction = draw_splines_into(*reconstruction, *splines, 1.0f);
    }
  };
  // The DC and HF metadata of every LF group under one global tree and code,
  // and the tree and code as the LF global section carries them (written
  // once the code is final, in the task that made it final).
  DcCodingResult dc_code;
  BitWriter dc_tree_bits;
  // An LF group's section: its DC, the alpha's LF stream, and its HF
  // metadata. Each group writes its own section, so groups may run at once.
  const auto write_lf_group = [&](size_t li, WorkerScratch&) {
    BitWriter& s = sections[1 + li];
    const uint64_t bx0 = (li % lgx) * LF_GROUP_BLOCKS, by0 = (li / lgx) * LF_GROUP_BLOCKS;
    const uint64_t bw = std::min(LF_GROUP_BLOCKS, xblocks - bx0), bh = std::min(LF_GROUP_BLOCKS, yblocks - by0);
    if (!use_lf_frame) {
      s.write_bits(2, 0);  // extra precision of the DC
      write_dc_group_stream(dc_code.dc_tokens[li], dc_code.code, s);
    }
    if (alpha_out) bit_writer_append(s, alpha_out->lf_groups[li]);
    // HF metadata: the count of transforms, then the chroma-from-luma maps,
    // the transforms with their quantiser bytes, and the filter sharpness.
    uint64_t first_blocks = 0;
    for (uint64_t y = by0; y < by0 + bh; ++y) {
      for (uint64_t x = bx0; x < bx0 + bw; ++x) first_blocks += strategy.is_first(x, y) ? 1 : 0;
    }
    const uint32_t count_bits = ceil_log2(bw * bh);
    if (count_bits > 0) s.write_bits(count_bits, first_blocks - 1);
    write_dc_group_stream(dc_code.metadata_tokens[li], dc_code.code, s);
  };
  const auto code_dc = [&](WorkerScratch& scratch) {
    std::vector<DcGroupAnalysis> dc_groups;
    for (uint64_t li = 0; li < num_lf_groups; ++li) {
      const uint64_t bx0 = (li % lgx) * LF_GROUP_BLOCKS, by0 = (li / lgx) * LF_GROUP_BLOCKS;
      dc_groups.push_back(dc_group_from_frame(dc_levels, xblocks, strategy, quant_field, bx0, by0,
                                              std::min(LF_GROUP_BLOCKS, xblocks - bx0),
                                              std::min(LF_GROUP_BLOCKS, yblocks - by0), cfl_maps[li].ytox.data,
                                              cfl_maps[li].ytob.data, static_cast<uint8_t>(filters.sharpness)));
    }
    dc_code = encode_dc_groups(DcCoderSettings{tier, &workers, threads}, scratch, dc_groups,
                               static_cast<uint32_t>(num_lf_groups), distance,
                               static_cast<int32_t>(filters.sharpness), use_lf_frame);
    // The sample sets the DC tree learning keeps in this scratch for the
    // next learning go on a large frame: they would otherwise be held
    // through the rest of the frame and its score (a later learning faults
    // in its own).
    if (w * h >= RETURN_MEMORY_PIXELS) scratch.part<SampleSetCache>() = SampleSetCache{};
    // Without alpha the LF groups' sections and the tree and code need
    // nothing else: they are written at once.
    if (alpha == nullptr) {
      write_dc_tree_and_code(dc_code, static_cast<uint32_t>(num_lf_groups), scratch, dc_tree_bits);
      parallel_for(workers, threads, scratch, num_lf_groups, threads, write_lf_group);
    }
  };
  // The AC coding needs only the AC tokens, and the alpha's squeezed coding
  // only the alpha: both are built beside the DC refinement and the filter
  // search, each spreading its own steps over the same workers. The DC and
  // the filters are the caller's own task, the longest chain of the frame;
  // the DC code follows the filter search (which sets the sharpness it
  // codes) in the same task, beside what is left of the AC code.
  std::optional<FrameAlphaStart> alpha_start;
  bool x_dc_failed = false;
  // The alpha's second step needs the DC code and the alpha's first step
  // alone: the task that finishes the later of the two takes it, beside what
  // is left of the AC code.
  std::atomic<uint32_t> alpha_steps_done{0};
  const auto alpha_step_done = [&](WorkerScratch& scratch) {
    if (alpha_steps_done.fetch_add(1, std::memory_order_acq_rel) == 1) {
      alpha_out = finish_frame_alpha(*alpha_start, num_passes - 1, dc_code, scratch, &workers, threads);
      write_dc_tree_and_code(dc_code, static_cast<uint32_t>(num_lf_groups), scratch, dc_tree_bits);
    }
  };
  parallel_for(workers, threads, scratch, alpha != nullptr ? 3 : 2, threads,
               [&](size_t task, WorkerScratch& scratch) {
                 if (task == 0) {
                   if (x_dc_factor_scales.has_value() && choose_x_dc_factor(*x_dc_factor_scales, scratch) &&
                       !requantise_x_dc(reconstruction != nullptr, scratch)) {
                     x_dc_failed = true;
                     return;
                   }
                   refine_dc_and_filters(scratch);
                   code_dc(scratch);
                   if (alpha != nullptr) alpha_step_done(scratch);
                 } else if (task == 1) {
                   code_ac(scratch);
                 } else {
                   alpha_start =
                       start_frame_alpha(*alpha, alpha_options, w, h, true, scratch, &workers, threads, num_passes - 1);
                   alpha_step_done(scratch);
                 }
               });
  if (x_dc_failed) return *failure;

  // Sections.
  BitWriter& lf_global = sections[0];
  if (patches != nullptr) write_patch_dictionary(patches->entries, alpha != nullptr, scratch, lf_global);
  if (splines != nullptr) write_splines_section(*splines, scratch, lf_global);
  if (filters.noise) write_noise_params(*filters.noise, lf_global);
  lf_global.write_bits(1, lf.all_default ? 1 : 0);  // LF channel dequantisation
  if (!lf.all_default) {
    for (int c = 0; c < 3; ++c) lf_global.write_bits(16, lf.f16[c]);
  }
  write_u32(static_cast<uint32_t>(params.global_scale), {{{1, 11}, {2049, 11}, {4097, 12}, {8193, 16}}}, lf_global);
  write_u32(static_cast<uint32_t>(params.quant_lf), {{{16, 0}, {1, 5}, {1, 8}, {1, 16}}}, lf_global);
  write_context_map(ac_coding.map, scratch, lf_global);
  write_lf_channel_correlation(cfl_params, lf_factors.ytox, lf_factors.ytob, lf_global);
  // The alpha: global data behind the global tree and code, then a stream
  // per LF group and per group of the last pass (made above).
  bit_writer_append(lf_global, dc_tree_bits);
  if (alpha_out) bit_writer_append(lf_global, alpha_out->global);

  // With alpha the LF groups' sections wait for its streams.
  if (alpha != nullptr) parallel_for(workers, threads, scratch, num_lf_groups, threads, write_lf_group);
  // With alpha the AC sections of the last pass wait for its streams.
  if (alpha != nullptr) {
    parallel_for(workers, threads, scratch, num_passes * num_groups, threads, write_ac_section);
  }

  if (report != nullptr || fixed.report != nullptr) {
    VardctFrameReport r;
    r.loop_filters = filters;
    r.lf_factors = lf_factors;
    r.lf_frame = use_lf_frame;
    r.lf_scales = LfScales{lf.value[0] / LF_DEQUANT_DEFAULT[0], lf.value[1] / LF_DEQUANT_DEFAULT[1],
                           lf.value[2] / LF_DEQUANT_DEFAULT[2]};
    // The sections that grow with the frame's area: LF groups and pass
    // groups, and the LF frame.
    r.group_section_bits = lf_frame_bits.total;
    for (size_t i = 1; i < sections.size(); ++i) {
      if (i != 1 + num_lf_groups) r.group_section_bits += sections[i].total;
    }
    r.quant_field_loop = loop_report;
    r.chosen_layout = std::move(chosen_layout);
    r.order_set_bits = order_set_bits;
    r.order_set_kept = order_set_kept;
    BitWriter map;
    write_context_map(ac_coding.map, scratch, map);
    r.ac_section_bits =
        section_bits(map.total, sections[1 + num_lf_groups],
                     std::span<const BitWriter>(sections).subspan(2 + num_lf_groups, num_passes * num_groups));
    if (fixed.report != nullptr) *fixed.report = r;
    if (report != nullptr) *report = std::move(r);
  }
  // The LF frame goes ahead of the frame that takes its DC from it.
  if (use_lf_frame) bit_writer_append(out, lf_frame_bits);
  write_frame_header(alpha != nullptr, params.x_qm_scale, b_qm_scale, shifts, filters, is_last, use_lf_frame,
                     splines != nullptr, patches != nullptr, plan != nullptr ? plan->reference_slot : std::nullopt, w,
                     h, colour_mode, out);
  // The plan's group order stores the groups nearest the centre (or the
  // diagonals) first; a reference-only frame keeps the standard order.
  std::vector<uint64_t> section_order;
  if (plan != nullptr && plan->group_order != 0 && !plan->reference_slot.has_value()) {
    section_order = frame_section_order(plan->group_order, w, h, num_passes);
  }
  write_toc_and_sections(sections, section_order, scratch, out);
  out.zero_pad_to_byte();
  return std::nullopt;
}

}  // namespace trovex
