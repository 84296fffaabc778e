// The splines of a lossy frame, found just before the frame is written:
// strokes that pay for themselves become the frame's splines, dots become
// patches of a small reference frame of their own (encode_dots_pass), which
// goes ahead of the frame. What is looked for follows the library options,
// the decoding speed and the tier (see SplineSearchOptions); a test hook can
// hand the frame fixed splines instead.
#pragma once

#include <memory>
#include <optional>

#include "frame/vardct.h"
#include "lossy_settings.h"
#include "splines/dot_frame.h"
#include "splines/select.h"
#include "splines/splines.h"

namespace trovex {

// The settings a frame's spline search ran with; the dots pass codes the
// dots frame with them. Releases its worker pool when it goes.
struct FrameSplineSearch {
  std::unique_ptr<LossySettings> settings;  // null: nothing was looked for
  FrameSplineSearch() = default;
  FrameSplineSearch(FrameSplineSearch&&) = default;
  FrameSplineSearch& operator=(FrameSplineSearch&&) = default;
  ~FrameSplineSearch();
};

// Looks for the splines of the state's image at `distance` and `tier` as
// its search options allow and sets `state.splines` (absent when nothing
// pays); the image itself is left as it is (the frame takes the splines out
// as it codes). No spline changes an 8x8 cell that a patch entry of the
// state already covers. Dots are looked for only with `dots_allowed` (the frame must
// be able to draw their patches). When the state's controls fix splines,
// those are taken instead and nothing is searched. A search that runs (or
// takes fixed splines) reads the encode's lossy settings, which the state
// must then carry.
FrameSplineSearch search_frame_splines(FrameVariantState& state, float distance, SpeedTier tier,
                                       WorkerScratch& scratch, bool dots_allowed);

// How the search prices residual blocks: as the frame quantises an 8x8
// DCT, with the custom tables of `settings` where the frame quantises with
// them (a tier that has them, the options' custom switch on and the
// alternate one off, and a distance that has them), else the preset of the
// distance band, and the B channel at the options' B matrix scale level.
SplinePricingContext frame_spline_pricing(const LossySettings& settings, const SplineSearchOptions& options,
                                          SpeedTier tier, float distance);

}  // namespace trovex
