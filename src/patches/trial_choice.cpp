/*
 * Picks one candidate by estimated bits: the menu supplies a starting frame, the lattice or the
 * tile fallback may displace it, and the regions are weighed last against the cost current by
 * then.
 */
#include "patches/trial_choice.h"

namespace trovex {

std::optional<size_t> choose_patch_trial(const PatchTrialMenu& menu, float distance,
                                         const std::function<double(std::optional<size_t>)>& estimate,
                                         const std::function<uint64_t(size_t)>& reference_bits) {
  // A glyph frame at large distances: its reference frames may cost more
  // than the glyphs save.
  const auto glyph_route = [&](std::optional<size_t> v) -> std::optional<size_t> {
    if (!v.has_value() || distance < 6.0f) return v;
    // With e1 = 1000 and 400 reference bits, above the limit of 350, the glyphs stay if the plain
    // estimate is 950 (1045 after scaling) and give way if it is 900 (990).
    const double e1 = estimate(v);
    if (static_cast<double>(reference_bits(*v)) <= 0.35 * e1) return v;
    return e1 >= 1.1 * estimate(std::nullopt) ? std::nullopt : v;
  };
  std::optional<size_t> best;
  bool with_tiles = false;
  if (menu.glyphs_over_tiles.has_value()) {
    best = glyph_route(menu.glyphs_over_tiles);
    with_tiles = true;
  } else if (menu.glyphs.has_value()) {
    best = glyph_route(menu.glyphs);
  } else if (menu.tiles.has_value()) {
    best = menu.tiles;
    with_tiles = true;
  }
  if (menu.lattice.empty() && !with_tiles && !menu.regions.has_value()) return best;

  double cost = estimate(best);
  if (!menu.lattice.empty()) {
    // Halving applies to the starting frame only: from a cost of 1000 a first cell at 480 is
    // taken, and the next must then beat 480, not 240.
    double threshold = 0.5 * cost;
    for (const size_t l : menu.lattice) {
      const double c = estimate(l);
      if (c < threshold) {
        best = l;
        threshold = c;
        cost = c;
      }
    }
  } else if (with_tiles) {
    const std::optional<size_t> alone = glyph_route(menu.glyphs);
    const double c = estimate(alone);
    if (cost > 1.1 * c) {
      best = alone;
      cost = c;
    }
  }
  if (menu.regions.has_value() && estimate(menu.regions) < cost) best = menu.regions;
  return best;
}

}  // namespace trovex
