#include "patches/estimate.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "check.h"
#include "lossless/ma_learning.h"
#include "lossless/predictor/weighted_predictor.h"

namespace trovex {

namespace {

// Whether every alpha sample equals the first; also that first sample.
std::pair<bool, uint32_t> alpha_constant(const AlphaPlane& alpha) {
  if (alpha.size() == 0) return {false, 0};
  switch (alpha.kind) {
    case AlphaPlane::Kind::U8: {
      const uint8_t first = alpha.u8[0];
      return {std::all_of(alpha.u8.begin(), alpha.u8.end(), [&](uint8_t v) { return v == first; }), first};
    }
    case AlphaPlane::Kind::U16: {
      const uint16_t first = alpha.u16[0];
      return {std::all_of(alpha.u16.begin(), alpha.u16.end(), [&](uint16_t v) { return v == first; }), first};
    }
    case AlphaPlane::Kind::I32: {
      const int32_t first = alpha.i32[0];
      return {std::all_of(alpha.i32.begin(), alpha.i32.end(), [&](int32_t v) { return v == first; }),
              uint32_t(first)};
    }
  }
  return {false, 0};
}

}  // namespace

std::optional<double> estimate_modular_frame_bits(const Image3& image, const AlphaPlane* alpha,
                                                  uint32_t histogram_buckets, bool wp_flag, ThreadPool& pool,
                                                  WorkerScratch& scratch) {
  const auto [constant, first] = alpha != nullptr ? alpha_constant(*alpha) : std::pair<bool, uint32_t>{false, 0};
  ChannelViewList list = image3_channel_views(image, alpha, image.xsize(), 6, constant ? 1 : 0, first, 3);
  ChannelViewSet set;
  set.views = std::move(list.views);
  set.transform_code = 6;
  set.constant.assign(set.views.size(), 0);
  if (alpha != nullptr) set.constant.back() = constant ? 1 : 0;
  const std::optional<TreeLearningResult> learned =
      learn_trees_for_subsets(set, image.xsize(), image.ysize(), 3, histogram_buckets, WP_DEFAULT_PARAMS, wp_flag,
                              32, 0x200000, 0x400000, pool, scratch);
  if (!learned.has_value()) return std::nullopt;
  std::optional<double> best;
  for (const double e : {learned->tree.estimated_bits, learned->tree.baseline_bits}) {
    if (!std::isnan(e) && (!best || e < *best)) best = e;
  }
  return best;
}

LossyMosaic lossy_estimate_mosaic(uint64_t width, uint64_t height) {
  TROVEX_CHECK(width >= 1 && height >= 1, "an estimated frame has pixels");
  const uint64_t v = std::clamp<uint64_t>(std::min(width, height) / 2, 8, 128);
  uint64_t p = 1;
  while (p < v) p *= 2;
  LossyMosaic m;
  m.tile_width = std::min(width, p);
  m.tile_height = std::min(height, p);
  const uint64_t nx = (width + m.tile_width - 1) / m.tile_width, ny = (height + m.tile_height - 1) / m.tile_height;
  const uint64_t n = nx * ny;
  const uint64_t k = std::clamp<uint64_t>(n / 4, 1, 16);
  m.columns = std::min<uint64_t>(k, 4);
  m.rows = (k + m.columns - 1) / m.columns;
  const uint64_t slots = m.columns * m.rows;
  for (uint64_t s = 0; s < slots; ++s) {
    const uint64_t t = std::min((2 * s + 1) * n / (2 * slots), n - 1);
    m.tiles.push_back({std::min((t % nx) * m.tile_width, width - m.tile_width),
                       std::min((t / nx) * m.tile_height, height - m.tile_height)});
  }
  return m;
}

std::optional<double> estimate_lossy_frame_bits(const XybPlanes& coded, const std::vector<int32_t>* alpha,
                                                double fixed_bits, float distance, SpeedTier tier,
                                                const VardctFramePlan& plan, WorkerScratch& scratch) {
  const LossyMosaic m = lossy_estimate_mosaic(coded.width, coded.height);
  XybPlanes mosaic;
  mosaic.width = m.columns * m.tile_width;
  mosaic.height = m.rows * m.tile_height;
  for (auto& p : mosaic.planes) p.resize(mosaic.width * mosaic.height);
  std::vector<int32_t> mosaic_alpha(alpha != nullptr ? mosaic.width * mosaic.height : 0);
  for (size_t s = 0; s < m.tiles.size(); ++s) {
    const uint64_t mx = (s % m.columns) * m.tile_width, my = (s / m.columns) * m.tile_height;
    for (uint64_t y = 0; y < m.tile_height; ++y) {
      const uint64_t from = (m.tiles[s].y + y) * coded.width + m.tiles[s].x, to = (my + y) * mosaic.width + mx;
      for (size_t c = 0; c < 3; ++c) std::copy_n(&coded.planes[c][from], m.tile_width, &mosaic.planes[c][to]);
      if (alpha != nullptr) std::copy_n(alpha->data() + from, m.tile_width, &mosaic_alpha[to]);
    }
  }
  // The mosaic takes the frame's matrices and levels; its transforms and
  // quantiser bytes are its own.
  VardctFramePlan mosaic_plan;
  mosaic_plan.matrices = plan.matrices;
  mosaic_plan.qm_levels = plan.qm_levels;
  mosaic_plan.flat_content = plan.flat_content;
  BitWriter bits;
  if (encode_vardct_frame(mosaic, alpha != nullptr ? &mosaic_alpha : nullptr, distance, scratch, bits, nullptr,
                          &mosaic_plan, {}, tier)) {
    return std::nullopt;
  }
  const double scale = static_cast<double>(coded.width * coded.height) /
                       static_cast<double>(mosaic.width * mosaic.height);
  return fixed_bits + static_cast<double>(bits.total) * scale;
}

}  // namespace trovex
