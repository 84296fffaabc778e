// The patch candidates of one lossy frame and their size estimates: the
// glyphs, the repeated tiles, both together, the lattice and the busy regions
// of the picture the frame's patches must rebuild (the frame's planes without
// the splines and the dots a decoder draws over the patches).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "encoder_options.h"
#include "frame/vardct.h"
#include "frame/variants.h"
#include "patches/lossy_frame.h"
#include "patches/trial_choice.h"

namespace trovex {

struct WorkerScratch;

struct LossyTrials {
  // The planes without splines and dots: `picture`, or the caller's planes
  // that `borrowed` points to when they are those already (then `picture` is
  // empty), which must outlive the trials.
  XybPlanes picture;
  const XybPlanes* borrowed = nullptr;
  const XybPlanes& planes() const { return borrowed != nullptr ? *borrowed : picture; }
  std::vector<LossyPatchSources> sources;
  PatchTrialMenu menu;  // indices into `sources`
};

// Every candidate of `image` at distance d (the trials borrow `image` when
// there are no splines and no dots). `splines` (null or empty: none)
// and `dots` (null or no entries: none) are what the decoder draws after the
// candidates' patches. With splines the candidates whose frame codes planes
// made ahead of it (the modulated lattice, the regions) are left out: such a
// frame draws no splines. The candidates' reference frames are coded with
// the encode's lossy settings `lossy`; `cv_judge_primary` goes into the plan
// of every lossy one. With `pool` (the encode's) the tile, lattice and
// region searches and the candidates' lossy reference frames run on it, and
// on a picture of up to 1 MP the four searches (glyphs, tiles, lattice,
// regions) run side by side; the candidates do not depend on its thread
// count.
LossyTrials trial_sources(const XybPlanes& image, const SplineSet* splines, const FramePatches* dots, float distance,
                          SpeedTier tier, bool has_alpha, WorkerScratch& scratch, const LossySettings& lossy,
                          bool cv_judge_primary = false, ThreadPool* pool = nullptr);

// What every candidate's estimate shares: the plan of the frame without
// candidate patches (its matrices, its splines, the dots it draws last as its
// patches), the frame's alpha, the bits of the dots frame ahead of it, and
// how the mosaic is coded.
struct TrialEstimateInputs {
  const VardctFramePlan* plan = nullptr;
  const std::vector<int32_t>* alpha = nullptr;
  uint64_t dots_frame_bits = 0;
  VariantEstimateContext context;
};

// The estimated bits (estimate_variant_bits) of candidate `i` of `trials`
// (none: the frame without patches): its main frame with the candidate's
// patches ahead of the dots, its reference frames and the dots frame; the
// coding error when the mosaic cannot be coded.
std::variant<double, std::string> estimate_trial_bits(const LossyTrials& trials, std::optional<size_t> i,
                                                      const TrialEstimateInputs& in, WorkerScratch& scratch);

}  // namespace trovex
