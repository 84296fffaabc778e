// The order of a lossy frame's strokes and its repeated tiles. The frame
// normally looks for its strokes first and for its patches on what the
// strokes leave. The other order finds the tiles on the picture with its
// strokes still in, then keeps only the strokes that stay clear of every
// 8x8 cell a tile (a replace patch) covers. Where a stroke that pays crosses a patched cell, the
// second order had to give it up, and both frames are estimated.
#pragma once

#include <cstddef>
#include <optional>

#include "encoder_options.h"
#include "frame/vardct.h"
#include "patches/lossy_frame.h"
#include "patches/lossy_trials.h"
#include "splines/splines.h"

namespace trovex {

struct WorkerScratch;

// The frame with its tiles found first.
struct StrokesAfterTiles {
  // One candidate (index 0): the tiles, or the glyphs with the tiles of what
  // they leave; `picture` is the frame's picture without its dots and
  // without the strokes below.
  LossyTrials trials;
  // The strokes kept clear of the candidate's tile cells (none: no stroke
  // pays there).
  std::optional<SplineSet> strokes;
  // A stroke of the frame's own search (`first_strokes`) passes through a
  // tile cell.
  bool strokes_touch_tiles = false;
};

// The frame of `record` at distance d with its tiles found first, or none
// when the picture (its dots, `dots`, taken out) has no repeated tiles worth
// patching: neither tiles alone nor tiles under glyphs. `first_strokes` are
// the strokes the search kept on the whole picture; the search for the
// strokes around the tiles runs with the record's search options (and finds
// no dots: the frame's dots stay as they are). The tile search runs on
// `pool` when one is given (the encode's), as in lossy_tile_sources.
std::optional<StrokesAfterTiles> strokes_after_tiles(const FrameVariantState& record, const SplineSet& first_strokes,
                                                     const FramePatches* dots, float distance, SpeedTier tier,
                                                     bool has_alpha, WorkerScratch& scratch,
                                                     ThreadPool* pool = nullptr);

// Whether the tiles-first frame, estimated at `after`, is coded rather than
// the frame with its strokes found first. `before` is that frame's estimate,
// given only when a stroke crosses a patched cell: the smaller estimate wins
// (a tie keeps the tiles-first frame); without it the tiles-first frame is
// not weighed against the other order. Either way it must stay within 1.1
// times the estimate `plain` of the frame without patches.
bool take_strokes_after_tiles(double after, std::optional<double> before, double plain);

}  // namespace trovex
