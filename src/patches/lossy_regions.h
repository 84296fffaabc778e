// Region frames of a lossy frame: the busy areas of a mostly flat picture
// (a photo or chart on a screenshot, an illustration on a page) cut out into
// one lossy reference frame with their own content plan, and drawn back over
// the main frame by replace patches, while the main frame codes the picture
// with every area painted in the colour around it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "encoder_options.h"
#include "patches/lossy_frame.h"
#include "region_frames.h"
#include "thread_pool.h"

namespace trovex {

struct WorkerScratch;

// The regions the lossless layering would plan for the picture's XYB samples
// taken as integers (Y 512, X 4096, B 256, each divided by the glyph step of
// the distance so that noise below the step does not count), in the order
// they are drawn; empty below 64 x 64 or when nothing is worth a region.
// On `pool` with the caller's `scratch` when both are given (the plan does
// not depend on the pool's thread count). `colours`, when given, receives
// the integer samples the plan was made on (left as it was below 64 x 64).
std::vector<RegionPlan> plan_lossy_regions(const XybPlanes& image, float distance, ThreadPool* pool = nullptr,
                                           WorkerScratch* scratch = nullptr, Image3* colours = nullptr);

// The region frames of `image`: the bounding box of every planned region as
// one reference-only lossy frame at distance d (the regions' own samples,
// the rest of the box as in the picture) in slot 3, one replace patch per
// region, and the planes the main frame codes (the picture with each region
// painted in the colour of its surroundings). With alpha the reference frame
// carries an all-zero alpha. None without regions. `cv_judge_primary` and
// the encode's lossy settings `lossy` go into the reference frame's plan.
// `report`, when given, receives the reference frame's report. The regions
// are planned on `pool` when one is given (the encode's; the plan does not
// depend on its thread count).
std::optional<LossyPatchSources> lossy_region_sources(const XybPlanes& image, float distance, SpeedTier tier,
                                                      bool has_alpha, WorkerScratch& scratch,
                                                      const LossySettings& lossy, bool cv_judge_primary = false,
                                                      VardctFrameReport* report = nullptr, ThreadPool* pool = nullptr);

}  // namespace trovex
