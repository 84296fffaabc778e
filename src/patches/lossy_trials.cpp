#include "patches/lossy_trials.h"

#include <limits>
#include <utility>

#include "kernels.h"
#include "lossless/header.h"
#include "patches/estimate.h"
#include "patches/lossy_regions.h"
#include "splines/render.h"

namespace trovex {

LossyTrials trial_sources(const XybPlanes& image, const SplineSet* splines, const FramePatches* dots, float distance,
                          SpeedTier tier, bool has_alpha, WorkerScratch& scratch) {
  LossyTrials out;
  const bool with_splines = splines != nullptr && !splines->splines.empty();
  if (with_splines) {
    Image3 planes = image_of(image);
    draw_splines(kernels(), splines->splines, planes, -1.0f);
    out.picture = planes_of(planes);
  } else {
    out.picture = image;
  }
  if (dots != nullptr && !dots->entries.empty()) out.picture = patch_residual(out.picture, *dots);

  const XybPlanes& p = out.picture;
  std::vector<LossyPatchSources>& s = out.sources;
  if (auto g = lossy_glyph_sources(p, distance, tier, has_alpha, scratch)) {
    if (auto both = glyphs_over_tiles(p, *g, distance, tier, has_alpha, scratch)) {
      out.menu.glyphs_over_tiles = s.size();
      s.push_back(std::move(*both));
    }
    out.menu.glyphs = s.size();
    s.push_back(std::move(*g));
  }
  if (auto t = lossy_tile_sources(p, distance, tier, has_alpha, true, scratch)) {
    out.menu.tiles = s.size();
    s.push_back(std::move(*t));
  }
  for (LossyPatchSources& l : lossy_lattice_sources(p, distance, tier, has_alpha, scratch)) {
    if (with_splines && l.patches.coded.has_value()) continue;
    out.menu.lattice.push_back(s.size());
    s.push_back(std::move(l));
  }
  if (!with_splines) {
    if (auto r = lossy_region_sources(p, distance, tier, has_alpha, scratch)) {
      out.menu.regions = s.size();
      s.push_back(std::move(*r));
    }
  }
  return out;
}

double estimate_trial_bits(const LossyTrials& trials, std::optional<size_t> i, const std::vector<int32_t>* alpha,
                           float distance, SpeedTier tier, const VardctFramePlan& plan, WorkerScratch& scratch) {
  std::optional<double> bits;
  if (!i.has_value()) {
    bits = estimate_lossy_frame_bits(trials.picture, alpha, 0.0, distance, tier, plan, scratch);
  } else {
    const LossyPatchSources& s = trials.sources.at(*i);
    BitWriter dictionary;
    write_patch_dictionary(s.patches.entries, alpha != nullptr, scratch, dictionary);
    const double fixed = static_cast<double>(s.reference_frames.total + dictionary.total);
    if (s.patches.coded.has_value()) {
      bits = estimate_lossy_frame_bits(*s.patches.coded, alpha, fixed, distance, tier, plan, scratch);
    } else {
      bits = estimate_lossy_frame_bits(patch_residual(trials.picture, s.patches), alpha, fixed, distance, tier, plan,
                                       scratch);
    }
  }
  return bits.value_or(std::numeric_limits<double>::infinity());
}

}  // namespace trovex
