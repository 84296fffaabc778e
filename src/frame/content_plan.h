// The lines of a lossy frame's plan that its content analysis decides: the
// matrix set, the X and B matrix scale levels, the flat-content flag and the
// chroma-texture boost of the quantiser field.
#pragma once

#include "encoder_options.h"
#include "frame/vardct.h"

namespace trovex {

// Fills plan.matrices, plan.qm_levels, plan.flat_content and
// plan.chroma_texture_boost (the blue-edge or the alternate-set switch) from the
// content analysis of `image` at `distance` on `tier` (`grey`: greyscale
// input, no survey). The alternate set takes an X level of 3 or more.
// `cv_judge_primary` (the encode's settings) goes into the plan and picks the
// matrix set's distance bands with it. With a pool the analysis spreads its
// counting over the pool's threads.
void plan_from_content(VardctFramePlan& plan, const XybPlanes& image, float distance, SpeedTier tier, bool grey,
                       bool cv_judge_primary = false, ThreadPool* pool = nullptr);

}  // namespace trovex
