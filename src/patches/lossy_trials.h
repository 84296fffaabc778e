// The patch candidates of one lossy frame and their size estimates: the
// glyphs, the repeated tiles, both together, the lattice and the busy regions
// of the picture the frame's patches must rebuild (the frame's planes without
// the splines and the dots a decoder draws over the patches).
#pragma once

#include <optional>
#include <vector>

#include "encoder_options.h"
#include "frame/vardct.h"
#include "patches/lossy_frame.h"
#include "patches/trial_choice.h"

namespace trovex {

struct WorkerScratch;

struct LossyTrials {
  XybPlanes picture;  // the planes without splines and dots
  std::vector<LossyPatchSources> sources;
  PatchTrialMenu menu;  // indices into `sources`
};

// Every candidate of `image` at distance d. `splines` (null or empty: none)
// and `dots` (null or no entries: none) are what the decoder draws after the
// candidates' patches. With splines the candidates whose frame codes planes
// made ahead of it (the modulated lattice, the regions) are left out: such a
// frame draws no splines.
LossyTrials trial_sources(const XybPlanes& image, const SplineSet* splines, const FramePatches* dots, float distance,
                          SpeedTier tier, bool has_alpha, WorkerScratch& scratch);

// The estimated bits (estimate_lossy_frame_bits) of candidate `i` of
// `trials` (none: the frame without patches) with its reference frames and
// its patch dictionary; infinity when the estimate cannot be made.
double estimate_trial_bits(const LossyTrials& trials, std::optional<size_t> i, const std::vector<int32_t>* alpha,
                           float distance, SpeedTier tier, const VardctFramePlan& plan, WorkerScratch& scratch);

}  // namespace trovex
