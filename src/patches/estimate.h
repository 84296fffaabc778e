// Quick size estimates that weigh alternative codings (patches, layers)
// before coding them: an image coded as one lossless modular frame. (Lossy
// candidates are estimated by estimate_variant_bits, frame/variants.h.)
#pragma once

#include <cstdint>
#include <optional>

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

}  // namespace trovex
