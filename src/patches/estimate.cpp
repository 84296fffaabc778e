/*
 * Estimates the coded size of an image, with or without alpha, by learning a small tree on its
 * channels instead of coding it. The alpha plane is first scanned for a single repeated value, and
 * that result feeds both the channel views and their constant flags. The learner's two cost
 * figures are then reduced to the smaller usable one.
 */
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
  // An empty plane has no first sample to read, so it counts as not constant.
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
  // The flag is written to the last entry, which relies on alpha being the last view.
  if (alpha != nullptr) set.constant.back() = constant ? 1 : 0;
  const std::optional<LearnedTree> learned =
      learned_tree_for_subsets(set, image.xsize(), image.ysize(), 3, histogram_buckets, WP_DEFAULT_PARAMS, wp_flag,
                               32, 0x200000, 0x400000, pool, scratch);
  if (!learned.has_value()) return std::nullopt;
  std::optional<double> best;
  for (const double e : {learned->estimated_bits, learned->baseline_bits}) {
    // NaN costs are skipped: 900 and NaN give 900, 900 and 850 give 850, two NaN give none.
    if (!std::isnan(e) && (!best || e < *best)) best = e;
  }
  return best;
}

}  // namespace trovex
