#include "patches/lossy_trials.h"

#include <utility>

#include "check.h"
#include "kernels.h"
#include "patches/lossy_regions.h"
#include "splines/render.h"

namespace trovex {

LossyTrials trial_sources(const XybPlanes& image, const SplineSet* splines, const FramePatches* dots, float distance,
                          SpeedTier tier, bool has_alpha, WorkerScratch& scratch, const LossySettings& lossy,
                          bool cv_judge_primary, ThreadPool* pool) {
  LossyTrials out;
  const bool with_splines = splines != nullptr && !splines->splines.empty();
  const bool with_dots = dots != nullptr && !dots->entries.empty();
  if (with_splines) {
    Image3 planes = image_of(image);
    draw_splines(kernels(), splines->splines, planes, -1.0f);
    out.picture = planes_of(planes);
    if (with_dots) out.picture = patch_residual(out.picture, *dots);
  } else if (with_dots) {
    out.picture = patch_residual(image, *dots);
  } else {
    out.borrowed = &image;  // the image's own planes, not a copy of them
  }

  const XybPlanes& p = out.planes();
  std::vector<LossyPatchSources>& s = out.sources;
  if (auto g = lossy_glyph_sources(p, distance, tier, has_alpha, scratch, lossy)) {
    if (auto both = glyphs_over_tiles(p, *g, distance, tier, has_alpha, scratch, lossy, cv_judge_primary, pool)) {
      out.menu.glyphs_over_tiles = s.size();
      s.push_back(std::move(*both));
    }
    out.menu.glyphs = s.size();
    s.push_back(std::move(*g));
  }
  if (auto t = lossy_tile_sources(p, distance, tier, has_alpha, true, scratch, lossy, cv_judge_primary, pool)) {
    out.menu.tiles = s.size();
    s.push_back(std::move(*t));
  }
  for (LossyPatchSources& l : lossy_lattice_sources(p, distance, tier, has_alpha, scratch, lossy, cv_judge_primary, pool)) {
    if (with_splines && l.patches.coded.has_value()) continue;
    out.menu.lattice.push_back(s.size());
    s.push_back(std::move(l));
  }
  if (!with_splines) {
    if (auto r = lossy_region_sources(p, distance, tier, has_alpha, scratch, lossy, cv_judge_primary, nullptr, pool)) {
      out.menu.regions = s.size();
      s.push_back(std::move(*r));
    }
  }
  return out;
}

std::variant<double, std::string> estimate_trial_bits(const LossyTrials& trials, std::optional<size_t> i,
                                                      const TrialEstimateInputs& in, WorkerScratch& scratch) {
  TROVEX_CHECK(in.plan != nullptr, "a candidate is estimated on the frame's plan");
  const XybPlanes* image = &trials.planes();
  XybPlanes residual;
  // Only the entries count here (the dictionary the frame writes): the
  // candidate's first, the dots drawn over them last.
  FramePatches patches;
  uint64_t reference_bits = in.dots_frame_bits;
  if (i.has_value()) {
    const LossyPatchSources& s = trials.sources.at(*i);
    if (s.patches.coded.has_value()) {
      image = &*s.patches.coded;
    } else {
      residual = patch_residual(trials.planes(), s.patches);
      image = &residual;
    }
    patches.entries = s.patches.entries;
    reference_bits += s.reference_frames.total;
  }
  if (in.plan->patches != nullptr) {
    patches.entries.insert(patches.entries.end(), in.plan->patches->entries.begin(), in.plan->patches->entries.end());
  }
  VardctFramePlan plan = *in.plan;
  plan.patches = patches.entries.empty() ? nullptr : &patches;
  FrameVariant variant;
  variant.image = image;
  variant.alpha = in.alpha;
  variant.reference_bits = reference_bits;
  variant.plan = &plan;
  return estimate_variant_bits(variant, in.context, scratch);
}

}  // namespace trovex
