#include "frame/variants_strokes.h"

#include <utility>
#include <vector>

#include "check.h"
#include "frame/variants.h"
#include "image.h"
#include "kernels.h"
#include "splines/dots.h"
#include "splines/render.h"

namespace trovex {

std::optional<StrokesAfterTiles> strokes_after_tiles(const FrameVariantState& record, const SplineSet& first_strokes,
                                                     const FramePatches* dots, float distance, SpeedTier tier,
                                                     bool has_alpha, WorkerScratch& scratch, ThreadPool* pool) {
  const uint64_t w = record.image.width, h = record.image.height;
  XybPlanes picture = dots != nullptr && !dots->entries.empty() ? patch_residual(record.image, *dots) : record.image;

  // The tile-bearing candidate, as the frame's own trial ranks them: the
  // glyphs with the tiles under them, else the tiles alone. Glyphs without
  // tiles are no candidate here.
  std::optional<LossyPatchSources> tiles;
  TROVEX_CHECK(record.lossy != nullptr, "the tile candidate is coded with the encode's lossy settings");
  const LossySettings& lossy = *record.lossy;
  if (std::optional<LossyPatchSources> glyphs =
          lossy_glyph_sources(picture, distance, tier, has_alpha, scratch, lossy)) {
    tiles = glyphs_over_tiles(picture, *glyphs, distance, tier, has_alpha, scratch, lossy, record.cv_judge_primary,
                              pool);
  } else {
    tiles =
        lossy_tile_sources(picture, distance, tier, has_alpha, true, scratch, lossy, record.cv_judge_primary, pool);
  }
  if (!tiles.has_value()) return std::nullopt;

  StrokesAfterTiles out;
  // The strokes that change no patched cell, searched on the picture the
  // tiles were found on.
  FrameVariantState around;
  around.image = picture;
  // Cells that a replace patch covers are protected; the strokes may cross
  // glyphs, which are added over the frame's own picture.
  for (const PatchEntry& e : tiles->patches.entries) {
    if (e.blend == 0 && e.multiply == 0) around.patch_entries.push_back(e);
  }
  around.spline_search = record.spline_search;
  around.grey = record.grey;
  around.controls = record.controls;
  around.lossy = record.lossy;
  { const FrameSplineSearch search = search_frame_splines(around, distance, tier, scratch, false); }
  if (around.splines.has_value()) {
    std::vector<QuantizedSpline>& kept = around.splines->splines;
    std::erase_if(kept, [](const QuantizedSpline& s) { return s.control_points.size() < 2; });
    if (!kept.empty()) out.strokes.emplace().splines = std::move(kept);
  }

  const std::vector<uint8_t> mask = patch_cell_mask(tiles->patches.entries, w, h, true);
  std::vector<SplineCandidate> first;
  for (const QuantizedSpline& s : first_strokes.splines) {
    if (s.control_points.size() >= 2) first.push_back(SplineCandidate{{s}, 1.0f, 0});
  }
  out.strokes_touch_tiles = spline_touches_patch_cells(first, mask, (w + 7) / 8);

  // The candidate's estimate reads its picture without the strokes the frame
  // draws back.
  if (out.strokes.has_value()) {
    Image3 planes = image_of(picture);
    draw_splines(kernels(), out.strokes->splines, planes, -1.0f);
    picture = planes_of(planes);
  }
  out.trials.picture = std::move(picture);
  out.trials.menu.tiles = 0;
  out.trials.sources.push_back(std::move(*tiles));
  return out;
}

bool take_strokes_after_tiles(double after, std::optional<double> before, double plain) {
  if (before.has_value() && after > *before) return false;
  return !(after > 1.1 * plain);
}

}  // namespace trovex
