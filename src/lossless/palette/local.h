// Local palettes: every 256 x 256 group of a lossless colour frame chooses
// between a palette transform of its own and plain coding of its channels;
// all groups share one fixed channel tree and one entropy code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bit_writer.h"
#include "encoder_options.h"
#include "frame/modular.h"
#include "image.h"
#include "lossless/palette.h"
#include "lossless/predictor/cost_passes.h"
#include "lossless/predictor/predictors.h"

namespace trovex {

class ThreadPool;
struct WorkerScratch;

// The outcome of pricing one group both ways: whether its palette is strictly
// cheaper, and the predictor statistics of its index channel (empty on the
// tiers without predictor scoring).
struct GroupPaletteDecision {
  bool palette_wins = false;
  PredictorCostAccumulator index_stats;
};

// Prices the group at (x0, y0) (the palette's w x h, row stride `stride`)
// coded through `palette` and coded plainly, each as a stand-alone section.
GroupPaletteDecision decide_group_palette(const Palette& palette, const Image3& planes, const AlphaPlane* alpha,
                                          uint64_t x0, uint64_t y0, uint64_t stride, uint32_t min_symbol,
                                          GradientRowKernel kernel, SpeedTier tier, uint8_t use_wp,
                                          WorkerScratch& scratch);

// Encodes a frame of several groups (YCoCg planes, optional alpha, W x H,
// gx x gy groups of 256) with a palette per group where it pays; appends the
// complete modular frame to `out` and returns true when at least one group
// keeps its palette, else writes nothing and returns false.
bool try_local_palette(const Image3& planes, const AlphaPlane* alpha, uint64_t width, uint64_t height,
                       uint64_t groups_x, uint64_t groups_y, uint64_t num_lf_groups, uint32_t min_symbol,
                       GradientRowKernel kernel, SpeedTier tier, uint8_t use_wp, const ModularFrameKind& kind,
                       uint32_t upsampling, ThreadPool& pool, WorkerScratch& scratch, BitWriter& out);

}  // namespace trovex
