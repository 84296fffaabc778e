// Which patched coding of a lossy frame is coded in full: the size-estimate
// rules between the glyph, tile, lattice and region candidates and the frame
// without patches. The one chosen is then coded and weighed against the
// plain frame by its real size and score.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace trovex {

// The candidates of one frame, as indices into the caller's list.
struct PatchTrialMenu {
  std::optional<size_t> glyphs_over_tiles;
  std::optional<size_t> glyphs;
  std::optional<size_t> tiles;
  std::vector<size_t> lattice;  // the mean cell first, then the modulated cell
  std::optional<size_t> regions;
};

// The candidate to code, or none for the frame without patches.
// `estimate(i)` gives the estimated bits of candidate i (none: the plain
// frame); the caller caches them, this asks each at most once in the order
// the rules need them. `reference_bits(i)` is the size of candidate i's
// reference frames.
//   1. The first of glyphs over tiles, glyphs, tiles is the patched frame;
//      from distance 6 on a glyph frame whose reference frames exceed 35 %
//      of its estimate e1 gives way to the plain frame when e1 >= 1.1 times
//      the plain estimate.
//   2. With neither a lattice nor tiles nor regions that frame is coded
//      without estimates.
//   3. A lattice candidate replaces it only with an estimate below half of
//      its estimate (and of every lattice candidate taken before).
//   4. Without a lattice, a frame with tiles gives way to the glyphs alone
//      (or the plain frame) when its estimate is above 1.1 times theirs.
//   5. The regions replace the winner when their estimate is below its.
std::optional<size_t> choose_patch_trial(const PatchTrialMenu& menu, float distance,
                                         const std::function<double(std::optional<size_t>)>& estimate,
                                         const std::function<uint64_t(size_t)>& reference_bits);

}  // namespace trovex
