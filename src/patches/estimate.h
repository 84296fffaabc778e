// Quick size estimates that weigh alternative codings (patches, layers)
// before coding them: an image coded as one lossless modular frame, and a
// lossy frame with its reference frames, from a small mosaic of its tiles.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "frame/vardct.h"

#include "image.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {

// The estimated size in bits of `image` (three planes) and its optional
// alpha coded as one modular frame, from the costs of a small tree learned
// on its samples (1024-pixel groups, default weighted-predictor parameters,
// at most 32 leaves); none when learning gives no tree. `wp_flag` lets the
// tree use the weighted predictor. Estimates of different images share one
// scale, so they may be compared and added.
std::optional<double> estimate_modular_frame_bits(const Image3& image, const AlphaPlane* alpha,
                                                  uint32_t histogram_buckets, bool wp_flag, ThreadPool& pool,
                                                  WorkerScratch& scratch);

// The mosaic a lossy frame of width x height is estimated from: tiles of the
// power of two p >= clamp(min(width, height) / 2, 8, 128) (at most the frame
// a side), N = nx x ny of them over the frame, K = N / 4 of them sampled
// (at least 1, at most 16) into c = min(K, 4) columns and ceil(K / c) rows;
// slot k takes tile min((2k + 1) N / (2 c r), N - 1) in raster order (the
// last row and column of tiles pushed inside the frame).
struct LossyMosaic {
  uint64_t tile_width = 0;
  uint64_t tile_height = 0;
  uint64_t columns = 0;
  uint64_t rows = 0;
  std::vector<PatchPosition> tiles;  // top-left of each slot's tile, slot by slot
};
LossyMosaic lossy_estimate_mosaic(uint64_t width, uint64_t height);

// The estimated bits of a lossy frame that codes `coded` (with `alpha`,
// width x height samples, when given) on the plan's matrix set, plus
// `fixed_bits` (its reference frames, patch dictionary and other side
// information): the mosaic coded as one frame at `distance` on `tier`,
// scaled by the frame's area over the mosaic's. Runs on the calling thread.
// None when the mosaic cannot be coded.
std::optional<double> estimate_lossy_frame_bits(const XybPlanes& coded, const std::vector<int32_t>* alpha,
                                                double fixed_bits, float distance, SpeedTier tier,
                                                const VardctFramePlan& plan, WorkerScratch& scratch);

}  // namespace trovex
